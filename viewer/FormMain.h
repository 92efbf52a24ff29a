#pragma once
// The viewer's one window: toolbar with page navigation, zoom and search, and the page view
// in its scroll box. Handlers keep the names of the events they serve.

#include "Pdf.h"
#include "PdfView.h"
#include "ScrollBox.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace orvane {

class TFormMain : public QWidget {
public:
    // `pdfData` is the manual's file; `args` the command-line arguments after the program.
    TFormMain(QByteArray pdfData, QStringList args, QWidget* parent = nullptr);
    ~TFormMain() override;

    // The embedded manual.
    static QByteArray EmbeddedManual();

    // Fields
    bool Selecting = false;
    int SelectionStart = -1;
    int SelectionEnd = -1;
    bool Cancel = false;
    int SearchStart = -1;
    int SearchEnd = -1;
    int m_PassInPage = 0;

    // Controls
    QWidget* Panel;
    QWidget* PanelButtons;
    QToolButton* SpeedButtonFirstPage;
    QToolButton* SpeedButtonPreviousPage;
    QToolButton* SpeedButtonPageNumber;
    QToolButton* SpeedButtonNextPage;
    QToolButton* SpeedButtonLastPage;
    QToolButton* SpeedButtonZoomOut;
    QToolButton* SpeedButtonZoomIn;
    QComboBox* ComboBoxZoom;
    QLineEdit* EditSearch;
    QToolButton* SpeedButtonSearch;
    QWidget* PanelCancel;
    QProgressBar* ProgressBar;
    QPushButton* ButtonCancel;
    TScrollBox* ScrollBox;
    TPdfView* PdfView;
    TPdf Pdf;
    QTimer tmrGotoPage;
    QTimer tmrTerminate;

    // Handlers
    void PdfViewPageChange();
    void ApplyZoom();
    void SplitterMoved() { ApplyZoom(); }
    void SpeedButtonFirstPageClick();
    void SpeedButtonPreviousPageClick();
    void SpeedButtonNextPageClick();
    void SpeedButtonLastPageClick();
    void SpeedButtonPageNumberClick();
    void SpeedButtonZoomOutClick();
    void SpeedButtonZoomInClick();
    void ComboBoxZoomChange();
    void FormResize() { ApplyZoom(); }
    // True when the key was consumed.
    bool FormKeyDown(int key);
    void CMDialogKey(int key);
    void FormMouseWheel(int delta);
    void ScrollBoxClick();
    void PdfViewMouseDown(QMouseEvent* e, bool doubleClick);
    void PdfViewMouseMove(QMouseEvent* e);
    void PdfViewMouseUp(QMouseEvent* e);
    void PdfViewPaint(QPainter& painter);
    void EditSearchChange();
    void EditSearchKeyUp(int key);
    void SpeedButtonSearchClick();
    void ButtonCancelClick();
    void tmrGotoPageTimer();
    void tmrTerminateTimer();
    // The host's page command.
    void ViewerCommand(int command);

    bool Searching() const { return m_Searching; }
    double PixelsPerInch() const;

    // Dialogs, replaceable so that the window can be driven without a user. InputQuery
    // returns the text, or nothing when cancelled.
    std::function<std::optional<QString>(const QString& caption, const QString& prompt, const QString& value)> InputQuery;
    std::function<void(const QString&)> ShowMessage;
    std::function<void()> BringToFront;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void FormCreate(QByteArray pdfData, const QStringList& args);
    void DefaultBringToFront();
    void ShowPage(int page);

    bool m_Searching = false;
    bool m_CloseRequested = false;
    int m_PendingPage = 0;
};

}  // namespace orvane
