/*
 * Shows the product manual in a window with a toolbar, page and zoom controls, text selection and
 * a search that runs across pages. User actions reach the form through signal bindings, callbacks
 * of the view and scroll box, and an event filter on the whole application; most page turns go
 * through ShowPage. A page change resets the marks, refreshes the buttons and lays the page out
 * again. The search lets events run between pages, so m_Searching holds back whatever would
 * disturb it, while m_PendingPage and m_CloseRequested keep what must happen once it has ended.
 */
#include "FormMain.h"

#include "Navigation.h"
#include "PageLayout.h"
#include "X11Window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

namespace orvane {

namespace {

// Buttons start disabled and are enabled by PdfViewPageChange once a document is active. They take
// no focus, so a click on one leaves the keyboard with the page or the search field.
QToolButton* MakeSpeedButton(QWidget* parent, const QString& caption, const QString& hint)
{
    auto* b = new QToolButton(parent);
    b->setText(caption);
    b->setToolTip(hint);
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setEnabled(false);
    b->setMinimumWidth(27);
    return b;
}

QIcon SvgIcon(const QString& resource, int size)
{
    QSvgRenderer svg(resource);
    QPixmap pm(size, size);
    // A new pixmap has undefined contents, so it is cleared before the drawing leaves parts of it
    // untouched.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    svg.render(&p);
    return QIcon(pm);
}

// Colours as the class library writes them: blue in the low byte.
QColor FromBGR(unsigned v)
{
    // For 0xF0C080 this gives red 0x80, green 0xC0 and blue 0xF0, a light blue; read the usual way
    // round it would be orange.
    return QColor(v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff);
}

// Keeps the scroll box from drawing while the page is laid out, whatever happens meanwhile.
class TRedrawOff {
public:
    TRedrawOff(TScrollBox* box, TPdfView* view) : m_Box(box), m_View(view) { m_Box->setUpdatesEnabled(false); }
    // Updates are switched on again before the repaints are requested, since a widget with updates
    // disabled ignores update(). Being a destructor, it also runs when the layout throws.
    ~TRedrawOff()
    {
        m_Box->setUpdatesEnabled(true);
        m_Box->update();
        m_View->update();
    }

private:
    TScrollBox* m_Box;
    TPdfView* m_View;
};

// A message box in the middle of the screen. The box takes its size only when it is shown,
// so it is placed then, before its window appears.
class TCentredMessageBox : public QMessageBox {
public:
    explicit TCentredMessageBox(const QString& text)
        : QMessageBox(QMessageBox::NoIcon, QGuiApplication::applicationName(), text, QMessageBox::Ok)
    {
    }

protected:
    void showEvent(QShowEvent* e) override
    {
        QMessageBox::showEvent(e);
        if (QScreen* s = QGuiApplication::primaryScreen()) {
            const QRect frame = frameGeometry();
            // Moves the box by the distance between the two centres. With the screen's centre at
            // (960, 540) and the frame's at (700, 400), a box at (600, 350) shifts by (260, 140)
            // to (860, 490).
            move(pos() + s->geometry().center() - frame.center());
        }
    }
};

// True for widgets that use the arrow keys themselves: text fields, combo boxes and sliders or
// scroll bars. A null widget casts to null and gives false, so the arrows scroll the page when
// nothing has the focus.
bool TakesArrowKeys(QWidget* w)
{
    return qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSlider*>(w);
}

}  // namespace

// Returns empty data when the resource cannot be opened; there is no other sign of failure.
QByteArray TFormMain::EmbeddedManual()
{
    QFile f(":/manual/Orvane_Manual.pdf");
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Builds the widgets, connects them and installs the default dialogs before FormCreate loads the
// document at the very end. Loading raises page changes and may need a message, so the controls
// and callbacks those use must exist by then.
TFormMain::TFormMain(QByteArray pdfData, QStringList args, QWidget* parent) : QWidget(parent)
{
    setWindowTitle("Orvane - Product Manual");
    resize(876, 678);
    if (QScreen* s = screen()) {
        const QRect avail = s->availableGeometry();
        // Centres the window using half its set size, 438 by 339, because the frame is not known
        // before the window is shown.
        move(avail.center() - QPoint(876 / 2, 678 / 2));
    }

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    Panel = new QWidget(this);
    Panel->setFixedHeight(31);
    auto* panelLayout = new QHBoxLayout(Panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->setSpacing(0);

    PanelButtons = new QWidget(Panel);
    auto* bl = new QHBoxLayout(PanelButtons);
    bl->setContentsMargins(2, 2, 2, 2);
    bl->setSpacing(2);
    SpeedButtonFirstPage = MakeSpeedButton(PanelButtons, "|<", "First Page");
    SpeedButtonPreviousPage = MakeSpeedButton(PanelButtons, "<", "Previous Page");
    SpeedButtonPageNumber = MakeSpeedButton(PanelButtons, "0 of 0", "Select Page");
    SpeedButtonPageNumber->setMinimumWidth(80);
    SpeedButtonNextPage = MakeSpeedButton(PanelButtons, ">", "Next Page");
    SpeedButtonLastPage = MakeSpeedButton(PanelButtons, ">|", "Last Page");
    SpeedButtonZoomOut = MakeSpeedButton(PanelButtons, "-", "Zoom Out");
    SpeedButtonZoomIn = MakeSpeedButton(PanelButtons, "+", "Zoom In");
    ComboBoxZoom = new QComboBox(PanelButtons);
    ComboBoxZoom->addItems(ZoomItems());
    ComboBoxZoom->setCurrentIndex(kZoomFitWidth);
    ComboBoxZoom->setToolTip("Zoom");
    ComboBoxZoom->setFocusPolicy(Qt::ClickFocus);
    ComboBoxZoom->setEnabled(false);
    EditSearch = new QLineEdit(PanelButtons);
    EditSearch->setToolTip("Text to search");
    EditSearch->setFocusPolicy(Qt::ClickFocus);
    EditSearch->setEnabled(false);
    EditSearch->setMaximumWidth(220);
    SpeedButtonSearch = MakeSpeedButton(PanelButtons, QString(), "Search");
    SpeedButtonSearch->setIcon(SvgIcon(":/viewer/search.svg", 18));
    for (QWidget* w : {static_cast<QWidget*>(SpeedButtonFirstPage), static_cast<QWidget*>(SpeedButtonPreviousPage),
                       static_cast<QWidget*>(SpeedButtonPageNumber), static_cast<QWidget*>(SpeedButtonNextPage),
                       static_cast<QWidget*>(SpeedButtonLastPage)})
        bl->addWidget(w);
    bl->addSpacing(12);
    bl->addWidget(SpeedButtonZoomOut);
    bl->addWidget(SpeedButtonZoomIn);
    bl->addWidget(ComboBoxZoom);
    bl->addStretch(1);
    bl->addWidget(EditSearch);
    bl->addWidget(SpeedButtonSearch);

    PanelCancel = new QWidget(Panel);
    auto* cl = new QHBoxLayout(PanelCancel);
    cl->setContentsMargins(4, 3, 4, 3);
    ProgressBar = new QProgressBar(PanelCancel);
    ProgressBar->setTextVisible(false);
    ButtonCancel = new QPushButton("Cancel", PanelCancel);
    cl->addWidget(ProgressBar, 1);
    cl->addWidget(ButtonCancel);
    // The two panels share the toolbar's place and take turns: the search hides the buttons and
    // shows this one, then swaps them back.
    PanelCancel->hide();

    panelLayout->addWidget(PanelButtons);
    panelLayout->addWidget(PanelCancel);
    outer->addWidget(Panel);

    ScrollBox = new TScrollBox(this);
    PdfView = new TPdfView;
    PdfView->setAutoFillBackground(false);
    ScrollBox->SetChild(PdfView);
    outer->addWidget(ScrollBox, 1);
    PdfView->SetPdf(&Pdf);

    // Both timers repeat, so each handler stops its own timer first; otherwise the jump or the
    // quit would come again at every interval.
    tmrGotoPage.setInterval(200);
    tmrGotoPage.setSingleShot(false);
    tmrTerminate.setInterval(500);
    tmrTerminate.setSingleShot(false);

    // Bindings
    connect(SpeedButtonFirstPage, &QToolButton::clicked, this, [this] { SpeedButtonFirstPageClick(); });
    connect(SpeedButtonPreviousPage, &QToolButton::clicked, this, [this] { SpeedButtonPreviousPageClick(); });
    connect(SpeedButtonNextPage, &QToolButton::clicked, this, [this] { SpeedButtonNextPageClick(); });
    connect(SpeedButtonLastPage, &QToolButton::clicked, this, [this] { SpeedButtonLastPageClick(); });
    connect(SpeedButtonPageNumber, &QToolButton::clicked, this, [this] { SpeedButtonPageNumberClick(); });
    connect(SpeedButtonZoomOut, &QToolButton::clicked, this, [this] { SpeedButtonZoomOutClick(); });
    connect(SpeedButtonZoomIn, &QToolButton::clicked, this, [this] { SpeedButtonZoomInClick(); });
    connect(ComboBoxZoom, &QComboBox::activated, this, [this](int) { ComboBoxZoomChange(); });
    connect(EditSearch, &QLineEdit::textChanged, this, [this](const QString&) { EditSearchChange(); });
    connect(SpeedButtonSearch, &QToolButton::clicked, this, [this] { SpeedButtonSearchClick(); });
    connect(ButtonCancel, &QPushButton::clicked, this, [this] { ButtonCancelClick(); });
    connect(&tmrGotoPage, &QTimer::timeout, this, [this] { tmrGotoPageTimer(); });
    connect(&tmrTerminate, &QTimer::timeout, this, [this] { tmrTerminateTimer(); });
    ScrollBox->OnResize = [this] { FormResize(); };
    ScrollBox->OnClick = [this] { ScrollBoxClick(); };
    PdfView->OnPageChange = [this] { PdfViewPageChange(); };
    PdfView->OnPaint = [this](QPainter& p) { PdfViewPaint(p); };
    PdfView->OnMouseDown = [this](QMouseEvent* e, bool dbl) { PdfViewMouseDown(e, dbl); };
    PdfView->OnMouseMove = [this](QMouseEvent* e) { PdfViewMouseMove(e); };
    PdfView->OnMouseUp = [this](QMouseEvent* e) { PdfViewMouseUp(e); };
    qApp->installEventFilter(this);  // the window previews keys and the wheel, and sees the edit's keys

    // The prompt, the message and the raising of the window are held as callable members, so they
    // can be replaced without touching the code that uses them. An empty optional means the user
    // cancelled, which differs from an empty text.
    InputQuery = [this](const QString& caption, const QString& prompt, const QString& value) -> std::optional<QString> {
        bool ok = false;
        const QString t = QInputDialog::getText(this, caption, prompt, QLineEdit::Normal, value, &ok);
        if (!ok)
            return std::nullopt;
        return t;
    };
    ShowMessage = [](const QString& text) {
        TCentredMessageBox box(text);
        box.exec();
    };
    BringToFront = [this] { DefaultBringToFront(); };

    FormCreate(std::move(pdfData), args);
}

TFormMain::~TFormMain()
{
    // The filter comes off first, so events delivered while the members and child widgets are torn
    // down no longer reach this form.
    qApp->removeEventFilter(this);
}

// Loads the document, shows page 1 and arranges the jump to a page given as the first argument.
// That jump waits for tmrGotoPage, and a page outside 1 to the page count never starts it, so page
// 1 stays.
void TFormMain::FormCreate(QByteArray pdfData, const QStringList& args)
{
    try {
        Pdf.SetActive(false);
        Pdf.LoadDocument(pdfData, QString());
        PdfView->SetPageNumber(1);
        PdfView->SetActive(true);
    } catch (const std::exception& e) {
        // As the class library does with a failing create handler: report and go on
        // without a document.
        const QString text = QString::fromUtf8(e.what());
        // Shown from the event loop, because this runs inside the constructor and a modal box here
        // would hold up the window's creation. The text is copied into the lambda since the
        // exception is gone by then.
        QTimer::singleShot(0, this, [this, text] { ShowMessage(text); });
    }
    m_PassInPage = 0;
    if (!args.isEmpty() && !args.first().isEmpty()) {
        m_PassInPage = ParsePassInPage(args.first());
        if (m_PassInPage >= 1 && m_PassInPage <= PdfView->PageCount())
            tmrGotoPage.start();
    }
}

double TFormMain::PixelsPerInch() const
{
    const QScreen* s = screen();
    return s ? s->logicalDotsPerInchY() : 96.0;
}

// Brings the toolbar in line with the view after a page change. Without an active document
// everything is disabled and the page text is empty. On page 1 of 5 the first two buttons are off
// and the last two on.
void TFormMain::PdfViewPageChange()
{
    const bool active = PdfView->Active();
    const int page = PdfView->PageNumber();
    const int count = PdfView->PageCount();
    SpeedButtonFirstPage->setEnabled(active && page > 1);
    SpeedButtonPreviousPage->setEnabled(active && page > 1);
    SpeedButtonPageNumber->setEnabled(active && count > 1);
    SpeedButtonPageNumber->setText(active ? QString("%1 of %2").arg(page).arg(count) : QString());
    SpeedButtonNextPage->setEnabled(active && page < count);
    SpeedButtonLastPage->setEnabled(active && page < count);
    SpeedButtonZoomOut->setEnabled(active);
    SpeedButtonZoomIn->setEnabled(active);
    ComboBoxZoom->setEnabled(active);
    SpeedButtonSearch->setEnabled(active && !EditSearch->text().isEmpty());
    EditSearch->setEnabled(active);

    // The marks are character indexes within one page and mean nothing on another, so they go with
    // the old page. Code that wants a mark on a new page has to set it after ShowPage.
    Selecting = false;
    SelectionStart = SelectionEnd = -1;
    SearchStart = SearchEnd = -1;

    // Has to follow the enabling above: it narrows the two zoom buttons to what the current zoom
    // entry allows.
    ApplyZoom();
    PdfView->update();
}

// Lays the page out for the chosen zoom entry and the page's size. It runs on page changes, and
// after a zoom click or choice, and does nothing without an active document.
void TFormMain::ApplyZoom()
{
    if (!PdfView->Active())
        return;
    TRedrawOff redraw(ScrollBox, PdfView);
    double W = PdfView->PageWidth();
    double H = PdfView->PageHeight();
    // A quarter turn exchanges width and height: a page of 595 by 842 is laid out as 842 by 595.
    if (PdfView->Rotation() == 90 || PdfView->Rotation() == 270)
        std::swap(W, H);
    const int index = ComboBoxZoom->currentIndex();
    ApplyZoomLayout(ScrollBox->Model(), index, W, H, PixelsPerInch());
    ScrollBox->Sync();
    SpeedButtonZoomIn->setEnabled(ZoomInEnabled(index));
    SpeedButtonZoomOut->setEnabled(ZoomOutEnabled(index));
}

// Checks no range itself. Callers test the number first or rely on a button being disabled where
// the page would not exist.
void TFormMain::ShowPage(int page)
{
    PdfView->SetPageNumber(page);
}

void TFormMain::SpeedButtonFirstPageClick()
{
    ShowPage(1);
}

void TFormMain::SpeedButtonPreviousPageClick()
{
    ShowPage(PdfView->PageNumber() - 1);
}

void TFormMain::SpeedButtonNextPageClick()
{
    ShowPage(PdfView->PageNumber() + 1);
}

void TFormMain::SpeedButtonLastPageClick()
{
    ShowPage(PdfView->PageCount());
}

void TFormMain::SpeedButtonPageNumberClick()
{
    const int current = PdfView->PageNumber();
    const auto text = InputQuery("Select page", "Page number: ", QString::number(current));
    if (!text)
        return;
    // The current page is passed along with the text for the parser to use; whatever it returns,
    // only a page the document has is shown.
    const int page = ParsePageInput(*text, current);
    if (page >= 1 && page <= PdfView->PageCount())
        ShowPage(page);
}

void TFormMain::SpeedButtonZoomOutClick()
{
    // Setting the index from code does not raise the combo box's activated signal, so the zoom is
    // applied by hand. The button is enabled only where ZoomOutEnabled allows the step, which
    // guards the lower end.
    ComboBoxZoom->setCurrentIndex(ComboBoxZoom->currentIndex() - 1);
    ApplyZoom();
}

void TFormMain::SpeedButtonZoomInClick()
{
    ComboBoxZoom->setCurrentIndex(ComboBoxZoom->currentIndex() + 1);
    ApplyZoom();
}

void TFormMain::ComboBoxZoomChange()
{
    ApplyZoom();
    // Focus leaves the combo box, which would otherwise keep taking the arrow keys and change the
    // zoom instead of scrolling.
    PdfView->setFocus();
}

// Returns true when the key is used up. An arrow key scrolls first and is then still looked up as
// a navigation key; when it is none, false lets it travel on to the focused widget.
bool TFormMain::FormKeyDown(int key)
{
    QWidget* focus = QApplication::focusWidget();
    const bool arrow = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
    if (arrow && !TakesArrowKeys(focus))
        CMDialogKey(key);

    const TNavigation nav = NavigationForKey(key, focus == EditSearch);
    if (nav == TNavigation::None)
        return false;
    if (m_Searching)
        return true;  // the search owns the page until it ends
    QToolButton* button = nullptr;
    switch (nav) {
    case TNavigation::First: button = SpeedButtonFirstPage; break;
    case TNavigation::Previous: button = SpeedButtonPreviousPage; break;
    case TNavigation::Next: button = SpeedButtonNextPage; break;
    case TNavigation::Last: button = SpeedButtonLastPage; break;
    case TNavigation::None: break;
    }
    // Going through the button reuses its enabled state as the range check: on the first page the
    // key for the previous page is swallowed and nothing moves.
    if (button && button->isEnabled())
        button->click();
    return true;
}

void TFormMain::CMDialogKey(int key)
{
    TScrollBoxModel& m = ScrollBox->Model();
    if (key == Qt::Key_Left || key == Qt::Key_Up)
        ScrollBox->SetVPos(m.VPos() - m.Increment());
    else if (key == Qt::Key_Right || key == Qt::Key_Down)
        ScrollBox->SetVPos(m.VPos() + m.Increment());
}

void TFormMain::FormMouseWheel(int delta)
{
    if (!PdfView->Active())
        return;
    // A positive delta means the wheel was turned away from the user, so the position falls: a
    // common notch of 120 takes it from 500 to 380.
    ScrollBox->SetVPos(ScrollBox->Model().VPos() - delta);
}

void TFormMain::ScrollBoxClick()
{
    PdfView->setFocus();
}

// A press is tried as a link first, then as a double click that marks a word, and otherwise begins
// a drag selection. The order matters: a press on a link never starts a selection.
void TFormMain::PdfViewMouseDown(QMouseEvent* e, bool doubleClick)
{
    if (!PdfView->Active())
        return;
    PdfView->setFocus();
    if (m_Searching)
        return;  // no page changes under a running search
    const QPoint pos = e->position().toPoint();
    if (const auto link = PdfView->LinkAnnotationAtPos(pos)) {
        // Only a jump to a page of this document turns the page; any other action, or a
        // destination that is no page of it, does nothing.
        if (link->Kind == TPdfLinkKind::Jump && link->Page >= 1 && link->Page <= PdfView->PageCount())
            ShowPage(link->Page);
        return;
    }
    if (doubleClick) {
        const int index = PdfView->CharacterIndexAtPos(pos, 2.0, 2.0);
        // If no character lies under the pointer the index is negative and both ends stay unset. A
        // hit is widened to the word around it, found in the text of the whole page.
        SelectionStart = SelectionEnd = index;
        if (index >= 0) {
            const TCharRange word = WordAt(PdfView->Text(0, PdfView->CharacterCount()), index);
            SelectionStart = word.Start;
            SelectionEnd = word.End;
            PdfView->update();
        }
        return;
    }
    // The drag has no anchor yet; PdfViewMouseMove sets it at the first character it meets, so a
    // drag may begin in an empty margin.
    Selecting = true;
    SelectionStart = SelectionEnd = -1;
}

void TFormMain::PdfViewMouseMove(QMouseEvent* e)
{
    if (!PdfView->Active())
        return;
    const QPoint pos = e->position().toPoint();
    const int index = PdfView->CharacterIndexAtPos(pos, 2.0, 2.0);
    Qt::CursorShape shape = index >= 0 ? Qt::IBeamCursor : Qt::ArrowCursor;
    // The hand is shown only outside a drag, so that passing over a link while selecting keeps the
    // text cursor.
    if (!Selecting && (PdfView->WebLinkAtPos(pos) || PdfView->LinkAnnotationAtPos(pos)))
        shape = Qt::PointingHandCursor;
    PdfView->setCursor(shape);

    if (Selecting && index >= 0) {
        bool changed = false;
        // The first character becomes the fixed end and the other end follows the pointer. The
        // view is redrawn only when an end moved, not for each mouse event.
        if (SelectionStart == -1) {
            SelectionStart = index;
            changed = true;
        }
        if (SelectionEnd != index) {
            SelectionEnd = index;
            changed = true;
        }
        if (changed)
            PdfView->update();
    }
}

void TFormMain::PdfViewMouseUp(QMouseEvent*)
{
    if (!Selecting)
        return;
    Selecting = false;
    // A click without movement leaves both ends at -1 and the clipboard untouched. A drag may run
    // backwards: from 20 to 12 gives a = 12 and b = 20, and 9 characters are copied, both ends
    // included.
    if (SelectionStart >= 0 && SelectionEnd >= 0) {
        const int a = std::min(SelectionStart, SelectionEnd);
        const int b = std::max(SelectionStart, SelectionEnd);
        QGuiApplication::clipboard()->setText(PdfView->Text(a, b - a + 1));
    }
}

void TFormMain::PdfViewPaint(QPainter& painter)
{
    if (SelectionStart >= 0 && SelectionEnd >= 0)
        PdfView->PaintSelection(painter, SelectionStart, SelectionEnd, FromBGR(0xF0C080));
    // Drawn after the selection, so a search hit lies on top where the two overlap.
    if (SearchStart >= 0 && SearchEnd >= 0)
        PdfView->PaintSelection(painter, SearchStart, SearchEnd, FromBGR(0x00E000));
}

void TFormMain::EditSearchChange()
{
    // A mark belongs to the old text. Clearing it also makes the next search start at the
    // beginning of the current page rather than behind the former hit.
    if (SearchStart >= 0 || SearchEnd >= 0) {
        SearchStart = SearchEnd = -1;
        PdfView->repaint();
    }
    SpeedButtonSearch->setEnabled(PdfView->Active() && !EditSearch->text().isEmpty());
}

void TFormMain::EditSearchKeyUp(int key)
{
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        SpeedButtonSearchClick();
}

// Searches from the current page to the last one without wrapping round. Pages are tried one at a
// time, with events handled in between so that Cancel and the host's commands get through. The
// panels and m_Searching are restored before any outcome is shown, because a message box or page
// change must find the form in its normal state.
void TFormMain::SpeedButtonSearchClick()
{
    // The search lets the event loop run between pages; a click, key or command that would
    // start another one meanwhile is ignored.
    if (m_Searching || EditSearch->text().isEmpty() || !PdfView->Active())
        return;
    m_Searching = true;
    Cancel = false;
    const int count = PdfView->PageCount();
    int page = PdfView->PageNumber();
    // One step for each page after the current one: from page 3 of 10 that is 7.
    ProgressBar->setRange(0, count - page);
    ProgressBar->setValue(0);
    PanelButtons->hide();
    PanelCancel->show();

    const QString text = EditSearch->text();
    Pdf.SetPageNumber(page);
    // With a hit still marked, the search goes on behind it: a five-letter hit at 10 ends at 14,
    // so the next look starts at 15.
    int hit = SearchStart < 0 ? Pdf.FindFirst(text, 0) : Pdf.FindFirst(text, SearchEnd + 1);
    SearchStart = SearchEnd = -1;
    bool cancelled = false;
    while (hit < 0) {
        if (page >= count)
            break;
        ProgressBar->setValue(ProgressBar->value() + 1);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // The flag is tested straight after the events ran, so a request to stop takes effect
        // before another page is searched.
        if (Cancel) {
            cancelled = true;
            break;
        }
        ++page;
        Pdf.SetPageNumber(page);
        hit = Pdf.FindFirst(text, 0);
    }
    PanelCancel->hide();
    PanelButtons->show();
    m_Searching = false;

    if (hit < 0) {
        PdfView->repaint();
        // A stopped search says nothing, since it cannot tell whether the text occurs further on.
        if (!cancelled)
            ShowMessage("Text not found");
    } else {
        // The page is shown before the hit is stored, because a page change clears the search
        // marks.
        ShowPage(page);
        SearchStart = hit;
        SearchEnd = hit + static_cast<int>(text.size()) - 1;
        PdfView->repaint();
    }

    // What arrived while the search ran and had to wait for it.
    if (m_CloseRequested) {
        close();
        return;
    }
    if (m_PendingPage > 0) {
        // The value is taken and reset to 0 in one step, so a later search does not jump to it
        // again.
        const int pending = std::exchange(m_PendingPage, 0);
        ShowPage(pending);
    }
}

void TFormMain::ButtonCancelClick()
{
    Cancel = true;
}

void TFormMain::tmrGotoPageTimer()
{
    tmrGotoPage.stop();
    if (m_Searching) {
        // The page is kept for the end of the search, and Cancel brings that end about.
        m_PendingPage = m_PassInPage;
        Cancel = true;
        return;
    }
    ShowPage(m_PassInPage);
}

void TFormMain::tmrTerminateTimer()
{
    tmrTerminate.stop();
    if (m_Searching) {
        Cancel = true;
        // closeEvent refuses to close during a search, so the wish is noted here and carried out
        // when the search returns.
        m_CloseRequested = true;
    }
    QCoreApplication::quit();
}

// Takes a command from the host: a negative number ends the viewer after tmrTerminate's delay, and
// a number from 1 to the page count shows that page. Zero or a page beyond the end changes no
// page. In every case the window comes to the front.
void TFormMain::ViewerCommand(int command)
{
    if (command < 0) {
        tmrTerminate.start();
    } else if (command > 0 && command <= PdfView->PageCount()) {
        // The host's page is newer than the one of the command line: a jump to that one still
        // waiting must not undo it.
        tmrGotoPage.stop();
        if (m_Searching) {
            // The host's page wins: the search stops and the page is shown after it.
            m_PendingPage = command;
            Cancel = true;
        } else {
            ShowPage(command);
        }
    }
    BringToFront();
}

void TFormMain::DefaultBringToFront()
{
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
    // The window id is an X11 window only on this platform, so the direct request is made nowhere
    // else.
    if (QGuiApplication::platformName() == "xcb") {
        TX11Window x11;
        x11.Activate(static_cast<TXWindowId>(winId()));
    }
}

// Sees every event of the application, so it first sorts out those of this window; keys typed in a
// dialog belong to another window and pass through. Returning true keeps the event from its
// receiver.
bool TFormMain::eventFilter(QObject* watched, QEvent* event)
{
    // Returning false lets the field handle the key release as well.
    if (watched == EditSearch && event->type() == QEvent::KeyRelease) {
        EditSearchKeyUp(static_cast<QKeyEvent*>(event)->key());
        return false;
    }
    auto* w = qobject_cast<QWidget*>(watched);
    if (!w || w->window() != this)
        return false;
    if (event->type() == QEvent::KeyPress) {
        // Only the first delivery of a key press counts (it also travels to the parents).
        auto* ke = static_cast<QKeyEvent*>(event);
        if (w != QApplication::focusWidget() && QApplication::focusWidget())
            return false;
        return FormKeyDown(ke->key());
    }
    if (event->type() == QEvent::Wheel) {
        auto* we = static_cast<QWheelEvent*>(event);
        // Over the toolbar the wheel is left alone, so the zoom box can still use it.
        if (w != PdfView && !ScrollBox->isAncestorOf(w) && w != ScrollBox)
            return false;
        FormMouseWheel(we->angleDelta().y());
        return true;
    }
    return false;
}

void TFormMain::closeEvent(QCloseEvent* e)
{
    if (m_Searching) {
        // Closing now would pull the window from under the running search: stop the search
        // and close when it has returned.
        Cancel = true;
        m_CloseRequested = true;
        e->ignore();
        return;
    }
    // The close requested during a search arrives here on its second try, when m_Searching is
    // false again.
    QWidget::closeEvent(e);
}

}  // namespace orvane
