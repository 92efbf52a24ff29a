#pragma once
// The overlay's main window, the controller: reads the command line, binds to the host window
// (the program ends within a second of it), loads the source model, owns the one overlay page
// and steers it: display mode, position and size, opacity, colour, effects, click-through and
// cut-out, and the two ways of choosing what the page shows (a folder of pictures, or the
// frames of a selection). Its display half (ShowItem and the folder mode) lives in
// DlgControllerDisplay.cpp.

#include "ClickLabel.h"
#include "DlgOverlayPage.h"
#include "FrameRecords.h"
#include "ImageEffects.h"
#include "OrvaneSource.h"
#include "OverlaySettings.h"
#include "PageGeometry.h"
#include "PictureMaker.h"
#include "SelectionPictures.h"
#include "X11Window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace orvane {

class TdlgController : public QWidget {
    Q_OBJECT
public:
    // Args: the program's arguments after its name. Pictures: the decoding of selections;
    // without it selections list their rows but show no picture.
    explicit TdlgController(const std::vector<std::string>& Args,
                            const TOverlaySettings& Settings = DefaultOverlaySettings(),
                            std::unique_ptr<ISelectionPictures> Pictures = nullptr);
    ~TdlgController() override;

    // State (the controller's own fields).
    double FPERCENT = 1.0;
    TXWindowId m_lOrvane = 0;
    std::unique_ptr<TOrvaneSource> m_oSource;
    TOrvaneSelection* m_oSelection = nullptr;
    int m_CurrentSelectionIndex = -2;
    std::string m_SourceFile;
    std::unique_ptr<TdlgOverlayPage> m_dlgOverlayPage;
    std::vector<std::string> m_Images;
    TFrameRecords m_Frames;
    QImage m_bmp;
    bool m_PictureLoaded = false;
    TArrowFlags m_Arrows;
    // Set once the program has been told to end (host gone or refused).
    bool Terminated = false;

    // Controls.
    QLabel* Label1 = nullptr;
    QRadioButton *rbPicture = nullptr, *rbSelection = nullptr, *rbNone = nullptr;
    QLineEdit *edtPosition = nullptr, *edtDimension = nullptr;
    TClickLabel* lblDimension = nullptr;
    QToolButton *btnMoveUp = nullptr, *btnMoveDown = nullptr, *btnMoveLeft = nullptr, *btnMoveRight = nullptr;
    QToolButton *btnSizeUp = nullptr, *btnSizeDown = nullptr, *btnSizeLeft = nullptr, *btnSizeRight = nullptr;
    QCheckBox *chkMovable = nullptr, *chkResizable = nullptr, *chkBW = nullptr, *chkEdges = nullptr;
    QSlider* tkOpacity = nullptr;
    QLabel* lblOpacity = nullptr;
    QPushButton* clrColor = nullptr;
    QCheckBox *chkClickThru = nullptr, *chkCutOut = nullptr;
    QGroupBox* gbPictures = nullptr;
    QLineEdit* edtPicturesFolder = nullptr;
    QPushButton* btnPictures = nullptr;
    QSlider* tkPictures = nullptr;
    QLabel* lblPicturesCurrent = nullptr;
    QGroupBox* gbSelections = nullptr;
    QComboBox* cmdSelections = nullptr;
    QSlider* tkSelections = nullptr;
    QLabel* lblSelectionsCurrent = nullptr;
    QGroupBox* gbNone = nullptr;
    // The annotation buttons: Pointer, Arrow, Circle, Square, Text, Ruler.
    QPushButton *btnBoldArrow = nullptr, *btnMarker = nullptr, *Button3 = nullptr, *Button4 = nullptr,
                *btnText = nullptr, *Button1 = nullptr;
    TClickLabel* lblFileName = nullptr;
    QTimer *tmrTracking = nullptr, *tmrPositions = nullptr, *tmrKill = nullptr;

    // The colour button's choice.
    QColor ChosenColor() const { return m_Color; }
    void SetChosenColor(const QColor& c);

    // Handlers and routines.
    void tmrKillTimer();
    void UpdatePositionInfo();
    void cmdSelectionsChange(int Index);
    void tkOpacityChange();
    void clrColorChange();
    void SetClickThrough(bool OnOff, bool Toggle);
    void PageScrolled(bool Up);
    void rbPictureClick();
    void rbSelectionClick();
    void rbNoneClick();
    void tmrPositionsTimer();
    // The monitor's scale changed, or the controller went to another monitor.
    void FormAfterMonitorDpiChanged();

    // Display (DlgControllerDisplay.cpp).
    void ShowItem(int Index, bool Fit);
    void ShowSelectionFrame(int Index, bool Fit);
    // A row asked for has been handled by the decoding: shown when it is still the one
    // the track bar stands on.
    void RowReady(int64_t Row);
    // The chosen effects, which the picture maker applies to each picture before the page
    // shows it.
    TEffects Effects() const;
    void btnPicturesClick();
    // The folder half of btnPicturesClick, after the folder was chosen. The folder is listed
    // on the picture maker's thread; a folder that holds no file at all changes nothing.
    void LoadPicturesFolder(const std::string& Folder);
    // Whether every picture and folder asked for has been made, the source and the chosen
    // selection's rows read, and all of it taken in (tests wait on it).
    bool PicturesIdle() const { return m_Maker->Idle() && m_Reader->Idle(); }
    void lblDimensionClick();
    void lblFileNameClick();
    // Annotation mode: adds one layer of a kind ("arrow", "line_arrow", "circle", "square",
    // "text", "line"; "ruler" adds nothing) in the chosen colour at the top left of the
    // picture area.
    void AddAnnotation(const std::string& Kind);

protected:
    void showEvent(QShowEvent*) override;
    void closeEvent(QCloseEvent*) override;

private:
    void BuildControls();
    void ConnectControls();
    // Reads the source's streams on the reader's thread; SourceLoaded takes them in.
    void LoadSource();
    void SourceLoaded(std::unique_ptr<TOrvaneSource> Source);
    // The rows of the choice numbered Serial, read on the reader's thread (Error: why there
    // are none, when the query failed).
    void RowsLoaded(uint64_t Serial, TFrameRecords& Rows, const std::string& Error);
    void ShowCurrentItem();
    // The folder's pictures as the picture maker found them.
    void PicturesListed(const std::string& Folder, const std::vector<std::string>& Pictures);
    bool SelectionMode() const { return rbSelection->isChecked(); }
    bool AnnotationMode() const { return rbNone->isChecked(); }
    void ArrowButton(QToolButton* b, bool TArrowFlags::*Flag);
    void Terminate();

    TOverlaySettings m_Settings;
    std::unique_ptr<ISelectionPictures> m_Pictures;
    // Makes every picture the page shows; after m_Pictures, which its jobs use, so that it
    // goes first.
    std::unique_ptr<TPictureMaker> m_Maker;
    // Reads what the source's streams hold (the source at start, a chosen selection's rows)
    // on a thread of its own: nothing under their names holds up the user-interface thread,
    // and a long packet query holds up no picture.
    std::unique_ptr<TPictureMaker> m_Reader;
    // Numbers the selections chosen: rows read for an earlier choice are dropped.
    uint64_t m_RowsSerial = 0;
    // Numbers the items asked for: a picture that comes after another was asked is dropped.
    uint64_t m_ShowSerial = 0;
    std::vector<TOrvaneSelection*> m_SelectionItems;
    QColor m_Color = QColor::fromRgb(kPageColor);
    bool m_Shown = false;
    // The row waited for was to be fitted once shown.
    bool m_FitPending = false;
};

}  // namespace orvane
