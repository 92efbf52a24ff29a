/*
 * Runs the control window that steers a separate page window showing pictures, the rows of a
 * selection or annotations. The source is read by a job on m_Reader and arrives in SourceLoaded;
 * choosing a selection posts a packet query the same way, and its rows arrive in RowsLoaded, which
 * starts the decoding. The decoding works on m_Frames and the selection, so it is stopped before
 * the rows change. The sliders hold the current position, and moving one, by hand or by code,
 * shows that item. Timers refresh the geometry texts, repeat held arrow buttons and end the
 * program when the host window is gone.
 */
#include "DlgController.h"

#include "HostBinding.h"
#include "MonitorDpi.h"
#include "OverlayLibs.h"
#include "SelectionFrames.h"

#include <QApplication>
#include <QCloseEvent>
#include <QColorDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

#include <cstdio>
#include <filesystem>

namespace orvane {

namespace {

QSlider* TrackBar(QWidget* parent, int min, int max, int pos)
{
    auto* t = new QSlider(Qt::Horizontal, parent);
    // The range goes in before the value: a new QSlider spans 0 to 99 and would cut a larger start
    // value down to 99.
    t->setRange(min, max);
    t->setValue(pos);
    t->setFocusPolicy(Qt::NoFocus);
    t->setTickPosition(QSlider::NoTicks);
    return t;
}

QCheckBox* CheckBox(const QString& text, QWidget* parent, bool checked = false)
{
    auto* c = new QCheckBox(text, parent);
    c->setChecked(checked);
    c->setFocusPolicy(Qt::NoFocus);
    return c;
}

QLineEdit* ReadOnlyEdit(const QString& text, QWidget* parent)
{
    auto* e = new QLineEdit(text, parent);
    e->setReadOnly(true);
    return e;
}

}  // namespace

// The order of the steps matters: the page exists before the controls, because BuildControls
// already passes it the colour, and LoadSource comes last, because its answer fills the controls.
TdlgController::TdlgController(const std::vector<std::string>& Args, const TOverlaySettings& Settings,
                               std::unique_ptr<ISelectionPictures> Pictures)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint |
                           Qt::MSWindowsFixedSizeDialogHint),
      m_Settings(Settings),
      m_Pictures(std::move(Pictures)),
      m_Maker(std::make_unique<TPictureMaker>(this)),
      m_Reader(std::make_unique<TPictureMaker>(this))
{
    setObjectName("dlgController");
    setWindowTitle("Overlay Controller");

    // Command line and host binding.
    const TOverlayCommandLine cmd = ParseOverlayCommandLine(Args);
    m_SourceFile = cmd.SourceFile;
    // Without a usable host BindHost gives 0. The window still comes up, but the first tick of
    // tmrKill, half a second after the show, finds the 0 and ends the program.
    m_lOrvane = BindHost(cmd.Host, m_Settings);
    if (m_lOrvane == 0) {
        if (cmd.Host == 0)
            std::fprintf(stderr, "OrvaneOverlay: no host window given (the command line is SOURCE|WINDOW)\n");
        else
            std::fprintf(stderr, "OrvaneOverlay: window %u is no host window (missing, or its title lacks \"%s\")\n",
                         cmd.Host, m_Settings.HostTitleText.c_str());
    }

    // The page, owned here, reporting its wheel and Shift key back.
    m_dlgOverlayPage = std::make_unique<TdlgOverlayPage>();
    // The page hands the controller back as a plain QWidget, hence the casts. The second callback
    // asks for a toggle, so the false it passes as OnOff has no effect.
    m_dlgOverlayPage->SetParams(
        this, [](bool up, QWidget* form) { static_cast<TdlgController*>(form)->PageScrolled(up); },
        [](bool, QWidget* form) { static_cast<TdlgController*>(form)->SetClickThrough(false, true); });

    // The page shows what it has; a row still being decoded comes in when it is ready.
    if (m_Pictures)
        m_Pictures->SetRowReady([this](int64_t row) { RowReady(row); });

    new TMonitorDpiWatch(this, [this] { FormAfterMonitorDpiChanged(); });

    m_bmp = QImage();
    // The start values are set before any signal is connected, so they do not set off the
    // handlers.
    BuildControls();
    ConnectControls();
    LoadSource();
}

TdlgController::~TdlgController()
{
    // Nothing a worker uses may go while it runs: the reader and the picture maker first
    // (their jobs read the source's selections and the decoding's pictures), then the
    // decoding. A query still running is told to stop.
    m_Reader.reset();
    m_Maker.reset();
    if (m_Pictures)
        m_Pictures->Stop();
    for (QTimer* t : {tmrTracking, tmrPositions, tmrKill})
        t->stop();
    m_dlgOverlayPage.reset();
    m_Images.clear();
    m_Frames.Clear();
    // The selection belongs to the source, so the pointer is dropped before the source is
    // destroyed.
    m_oSelection = nullptr;
    m_oSource.reset();
}

void TdlgController::BuildControls()
{
    auto* top = new QVBoxLayout(this);
    top->setContentsMargins(6, 6, 6, 6);
    top->setSpacing(4);

    // Row 1: mode, geometry, arrows, page switches.
    auto* row1 = new QHBoxLayout;
    Label1 = new QLabel("Display Type:", this);
    rbPicture = new QRadioButton("Pictures", this);
    rbPicture->setChecked(true);
    rbSelection = new QRadioButton("Selections", this);
    // Stays disabled until SourceLoaded finds more than one selection; showEvent reads this state
    // to pick the starting mode.
    rbSelection->setEnabled(false);
    rbNone = new QRadioButton("None", this);
    rbNone->setVisible(false);
    for (QWidget* w : std::initializer_list<QWidget*>{Label1, rbPicture, rbSelection, rbNone})
        row1->addWidget(w);
    row1->addSpacing(8);
    row1->addWidget(new QLabel("Position", this));
    edtPosition = ReadOnlyEdit("0,0", this);
    edtPosition->setFixedWidth(70);
    row1->addWidget(edtPosition);
    row1->addWidget(new QLabel("Dimension", this));
    edtDimension = ReadOnlyEdit("800x600", this);
    edtDimension->setFixedWidth(70);
    row1->addWidget(edtDimension);
    lblDimension = new TClickLabel("0x0", this);
    lblDimension->setCursor(Qt::PointingHandCursor);
    lblDimension->setToolTip("Fit the page to the picture");
    row1->addWidget(lblDimension);
    auto arrow = [this](Qt::ArrowType icon, const char* name) {
        auto* b = new QToolButton(this);
        b->setObjectName(name);
        b->setArrowType(icon);
        b->setFixedSize(20, 20);
        b->setFocusPolicy(Qt::NoFocus);
        return b;
    };
    btnMoveUp = arrow(Qt::UpArrow, "btnMoveUp");
    btnMoveDown = arrow(Qt::DownArrow, "btnMoveDown");
    btnMoveLeft = arrow(Qt::LeftArrow, "btnMoveLeft");
    btnMoveRight = arrow(Qt::RightArrow, "btnMoveRight");
    btnSizeUp = arrow(Qt::UpArrow, "btnSizeUp");
    btnSizeDown = arrow(Qt::DownArrow, "btnSizeDown");
    btnSizeLeft = arrow(Qt::LeftArrow, "btnSizeLeft");
    btnSizeRight = arrow(Qt::RightArrow, "btnSizeRight");
    row1->addWidget(new QLabel("Move", this));
    for (QToolButton* b : {btnMoveLeft, btnMoveUp, btnMoveDown, btnMoveRight})
        row1->addWidget(b);
    row1->addWidget(new QLabel("Size", this));
    for (QToolButton* b : {btnSizeLeft, btnSizeUp, btnSizeDown, btnSizeRight})
        row1->addWidget(b);
    row1->addStretch(1);
    top->addLayout(row1);

    // Row 2: switches, opacity, colour.
    auto* row2 = new QHBoxLayout;
    chkMovable = CheckBox("Movable", this, true);
    chkResizable = CheckBox("Resizable", this, true);
    chkBW = CheckBox("B/W", this);
    chkEdges = CheckBox("Edges", this);
    chkClickThru = CheckBox("Click thru", this);
    chkCutOut = CheckBox("Cut out", this);
    for (QWidget* w : std::initializer_list<QWidget*>{chkMovable, chkResizable, chkBW, chkEdges})
        row2->addWidget(w);
    row2->addWidget(new QLabel("Opacity:", this));
    // The scale stops at 10 rather than 0, so the slider cannot fade the page out completely: 10
    // of 255 is about 4 per cent.
    tkOpacity = TrackBar(this, 10, 255, kPageAlpha);
    tkOpacity->setFixedWidth(110);
    row2->addWidget(tkOpacity);
    lblOpacity = new QLabel(QString("(%1)").arg(kPageAlpha), this);
    row2->addWidget(lblOpacity);
    row2->addWidget(new QLabel("Color", this));
    clrColor = new QPushButton(this);
    clrColor->setObjectName("clrColor");
    clrColor->setFixedSize(36, 18);
    clrColor->setToolTip("The color to use when displaying tagged item");
    row2->addWidget(clrColor);
    row2->addWidget(chkClickThru);
    row2->addWidget(chkCutOut);
    row2->addStretch(1);
    top->addLayout(row2);

    // Row 3: the three group boxes share one place.
    gbPictures = new QGroupBox("Pictures", this);
    {
        auto* l = new QHBoxLayout(gbPictures);
        l->setContentsMargins(4, 2, 4, 2);
        edtPicturesFolder = ReadOnlyEdit("", gbPictures);
        btnPictures = new QPushButton("...", gbPictures);
        btnPictures->setFixedWidth(28);
        tkPictures = TrackBar(gbPictures, 0, 0, 0);
        lblPicturesCurrent = new QLabel("(1)", gbPictures);
        l->addWidget(edtPicturesFolder, 2);
        l->addWidget(btnPictures);
        l->addWidget(tkPictures, 3);
        l->addWidget(lblPicturesCurrent);
    }
    gbSelections = new QGroupBox("Selections", this);
    {
        auto* l = new QHBoxLayout(gbSelections);
        l->setContentsMargins(4, 2, 4, 2);
        cmdSelections = new QComboBox(gbSelections);
        cmdSelections->setMinimumWidth(160);
        tkSelections = TrackBar(gbSelections, 0, 0, 0);
        lblSelectionsCurrent = new QLabel("(1)", gbSelections);
        l->addWidget(cmdSelections, 2);
        l->addWidget(tkSelections, 3);
        l->addWidget(lblSelectionsCurrent);
    }
    gbNone = new QGroupBox(this);
    {
        auto* l = new QHBoxLayout(gbNone);
        l->setContentsMargins(4, 2, 4, 2);
        auto button = [&](const char* name, const char* text, const char* hint) {
            auto* b = new QPushButton(text, gbNone);
            b->setObjectName(name);
            b->setToolTip(hint);
            l->addWidget(b);
            return b;
        };
        btnBoldArrow = button("btnBoldArrow", "Pointer", "Add a pointer");
        btnMarker = button("btnMarker", "Arrow", "Add an arrow with tail");
        Button3 = button("Button3", "Circle", "Add a circle");
        Button4 = button("Button4", "Square", "Add a square");
        btnText = button("btnText", "Text", "Add text");
        Button1 = button("Button1", "Ruler", "Add text");
    }
    auto* row3 = new QHBoxLayout;
    // All three start hidden. The first show calls rbPictureClick or rbSelectionClick, which makes
    // the matching box visible.
    for (QGroupBox* g : {gbPictures, gbSelections, gbNone}) {
        g->setVisible(false);
        row3->addWidget(g, 1);
    }
    top->addLayout(row3);

    lblFileName = new TClickLabel("", this);
    lblFileName->setCursor(Qt::PointingHandCursor);
    top->addWidget(lblFileName);

    // This must follow the making of the sliders: it ends in ShowCurrentItem, which reads the
    // value of tkPictures or tkSelections.
    SetChosenColor(m_Color);

    // The timers are only set up here. Tracking and the host check start with the first show,
    // tmrPositions with the press of an arrow button, after which it makes up to 20 steps a
    // second.
    tmrTracking = new QTimer(this);
    tmrTracking->setInterval(200);
    tmrPositions = new QTimer(this);
    tmrPositions->setInterval(50);
    tmrKill = new QTimer(this);
    tmrKill->setInterval(500);

    // Client area 673 x 116 where the font allows; the layout grows it where it does not.
    resize(673, 116);
}

// Ties one button to one flag of m_Arrows through a member pointer, so that all eight arrows share
// this code. A release clears only its own flag; the timer is left running for other flags and
// stops itself in tmrPositionsTimer once there is nothing to do.
void TdlgController::ArrowButton(QToolButton* b, bool TArrowFlags::*Flag)
{
    connect(b, &QToolButton::pressed, this, [this, Flag] {
        m_Arrows.*Flag = true;
        tmrPositions->start();
    });
    connect(b, &QToolButton::released, this, [this, Flag] { m_Arrows.*Flag = false; });
}

void TdlgController::ConnectControls()
{
    connect(tmrTracking, &QTimer::timeout, this, &TdlgController::UpdatePositionInfo);
    connect(tmrPositions, &QTimer::timeout, this, &TdlgController::tmrPositionsTimer);
    connect(tmrKill, &QTimer::timeout, this, &TdlgController::tmrKillTimer);

    // The clicked signal comes from the user and not from setChecked, so code that switches the
    // mode must call the handler itself, as showEvent and SourceLoaded do.
    connect(rbPicture, &QRadioButton::clicked, this, &TdlgController::rbPictureClick);
    connect(rbSelection, &QRadioButton::clicked, this, &TdlgController::rbSelectionClick);
    connect(rbNone, &QRadioButton::clicked, this, &TdlgController::rbNoneClick);
    // This signal also comes when code fills the box or changes its index, which is why
    // SourceLoaded blocks it while it does so.
    connect(cmdSelections, &QComboBox::currentIndexChanged, this, &TdlgController::cmdSelectionsChange);
    // PageScrolled relies on this connection: it only moves the slider, and the change of value
    // shows the item.
    connect(tkSelections, &QSlider::valueChanged, this, [this](int pos) { ShowItem(pos, false); });
    connect(tkPictures, &QSlider::valueChanged, this, [this](int pos) { ShowItem(pos, false); });
    connect(tkOpacity, &QSlider::valueChanged, this, &TdlgController::tkOpacityChange);
    connect(clrColor, &QPushButton::clicked, this, [this] {
        const QColor c = QColorDialog::getColor(m_Color, this, "Color");
        if (c.isValid())
            SetChosenColor(c);
    });
    connect(chkBW, &QCheckBox::clicked, this, &TdlgController::ShowCurrentItem);
    connect(chkEdges, &QCheckBox::clicked, this, &TdlgController::ShowCurrentItem);
    connect(chkMovable, &QCheckBox::toggled, this, [this](bool on) { m_dlgOverlayPage->SetMovable(on); });
    connect(chkResizable, &QCheckBox::toggled, this, [this](bool on) { m_dlgOverlayPage->SetResizable(on); });
    connect(chkClickThru, &QCheckBox::toggled, this, [this](bool on) { SetClickThrough(on, false); });
    connect(chkCutOut, &QCheckBox::toggled, this, [this](bool on) { m_dlgOverlayPage->SetSeeThrough(on); });
    connect(btnPictures, &QPushButton::clicked, this, &TdlgController::btnPicturesClick);
    connect(lblDimension, &TClickLabel::clicked, this, &TdlgController::lblDimensionClick);
    connect(lblFileName, &TClickLabel::clicked, this, &TdlgController::lblFileNameClick);
    // Each lambda keeps the kind as a string of its own, because the loop's variables are gone by
    // the time a button is clicked.
    for (const auto& [b, kind] : {std::pair{btnBoldArrow, "arrow"}, std::pair{btnMarker, "line_arrow"},
                                  std::pair{Button3, "circle"}, std::pair{Button4, "square"},
                                  std::pair{btnText, "text"}, std::pair{Button1, "ruler"}})
        connect(b, &QPushButton::clicked, this, [this, k = std::string(kind)] { AddAnnotation(k); });

    ArrowButton(btnMoveLeft, &TArrowFlags::LDown);
    ArrowButton(btnMoveRight, &TArrowFlags::RDown);
    ArrowButton(btnMoveUp, &TArrowFlags::UDown);
    ArrowButton(btnMoveDown, &TArrowFlags::DDown);
    ArrowButton(btnSizeRight, &TArrowFlags::wAdd);
    ArrowButton(btnSizeLeft, &TArrowFlags::wSub);
    ArrowButton(btnSizeDown, &TArrowFlags::hAdd);
    ArrowButton(btnSizeUp, &TArrowFlags::hSub);
}

void TdlgController::LoadSource()
{
    if (m_SourceFile.empty())
        return;  // no source: only the picture folders work
    // Whatever lies under the streams' names (a pipe, a device, a huge index), the
    // user-interface thread and the host check on it never wait for it.
    m_Reader->Post(TPictureMaker::TLane::Source,
                   [this, file = m_SourceFile,
                    settings = m_Settings](const std::atomic<bool>&) -> TPictureMaker::TAnswer {
                       std::error_code ec;
                       // With an error code passed in, a missing or unreadable path gives false
                       // instead of throwing. The empty answer then leaves the controller without
                       // a source.
                       if (!std::filesystem::is_regular_file(file, ec))
                           return {};  // no source: only the picture folders work
                       // A lambda that owns a unique_ptr cannot be copied. The shared holder
                       // around it makes the answer copyable, and SourceLoaded moves the source
                       // out of it at the end.
                       auto source = std::make_shared<std::unique_ptr<TOrvaneSource>>(
                           std::make_unique<TOrvaneSource>(file, nullptr, settings));
                       TOrvaneSource& s = **source;
                       // A failed load is reported but does not end the job: the source is handed
                       // over all the same, and SourceLoaded goes by the number of selections it
                       // holds.
                       if (!s.Load())
                           std::fprintf(stderr, "OrvaneOverlay: %s\n", s.LastError().c_str());
                       s.IFrames.LoadFromFile(s.GetIFrameFile());
                       // Each row's key frame is looked up in the row's own stream.
                       s.IFrames.EnableMultipleStreamSearch();
                       return [this, source] { SourceLoaded(std::move(*source)); };
                   });
}

// Takes over the source and opens the selection mode if there is a choice to make. It can run
// before or after the first show: before it, the enabled rbSelection is enough for showEvent to
// choose the mode; after it, the switch is made here.
void TdlgController::SourceLoaded(std::unique_ptr<TOrvaneSource> Source)
{
    m_oSource = std::move(Source);
    // More than one selection is needed for the selection mode.
    if (m_oSource->SelectionCount() > 1) {
        rbSelection->setEnabled(true);
        // The first item added to an empty combo box becomes the current one. Unblocked, that
        // would call cmdSelectionsChange and start a query nobody asked for.
        const QSignalBlocker block(cmdSelections);
        cmdSelections->clear();
        m_SelectionItems.clear();
        for (int32_t i = 0; i < m_oSource->SelectionCount(); ++i) {
            TOrvaneSelection* s = m_oSource->GetSelection(i);
            if (s && !s->IsSystem()) {
                cmdSelections->addItem(QString::fromStdString(s->Name()));
                // Keeps step with the entries of the box, so that a box index finds its selection
                // although system selections are left out. If the second of three is a system
                // selection, box index 1 stands for the source's index 2.
                m_SelectionItems.push_back(s);
            }
        }
        // Goes back to no choice, so that picking the first entry is a change of index and gives a
        // signal.
        cmdSelections->setCurrentIndex(-1);
    }
    if (m_Pictures)
        m_Pictures->Open(*m_oSource);
    // A controller shown before the source was read starts in selection mode now, as it
    // would have at its show.
    if (m_Shown && rbSelection->isEnabled()) {
        rbSelection->setChecked(true);
        rbSelectionClick();
    }
}

void TdlgController::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // A show event comes each time the window is shown again; placing it, starting the timers and
    // choosing the mode belong to the first one only.
    if (m_Shown)
        return;
    m_Shown = true;
    if (const QScreen* s = screen())
        move(CentredOn(s->geometry().size(), frameGeometry().size()));
    m_dlgOverlayPage->show();
    tmrTracking->start();
    if (rbSelection->isEnabled()) {
        rbSelection->setChecked(true);
        rbSelectionClick();
    } else {
        rbPicture->setChecked(true);
        rbPictureClick();
    }
    tmrKill->start();
}

void TdlgController::closeEvent(QCloseEvent* e)
{
    // The workers test the stop request after every picture; the close waits for them.
    if (m_Pictures)
        m_Pictures->Stop();
    e->accept();
}

// Ends the event loop once; the flag turns any further call into a no-op.
void TdlgController::Terminate()
{
    if (Terminated)
        return;
    Terminated = true;
    tmrKill->stop();
    QCoreApplication::quit();
}

void TdlgController::tmrKillTimer()
{
    if (m_lOrvane == 0 || !WindowExists(m_lOrvane))
        Terminate();
}

// Called five times a second by tmrTracking, so the texts follow the page however it was moved or
// sized.
void TdlgController::UpdatePositionInfo()
{
    const QRect g = m_dlgOverlayPage->geometry();
    edtPosition->setText(QString("%1,%2").arg(g.left()).arg(g.top()));
    edtDimension->setText(QString("%1x%2").arg(g.width()).arg(g.height()));
}

// Drops the rows of the old selection and asks for those of the new one. Until RowsLoaded runs,
// m_Frames is empty and the track bar spans 0 to 0. An index of -1, or one outside the list,
// clears the rows and posts no query.
void TdlgController::cmdSelectionsChange(int Index)
{
    if (Index == m_CurrentSelectionIndex)
        return;
    m_CurrentSelectionIndex = Index;
    m_oSelection = Index >= 0 && Index < static_cast<int>(m_SelectionItems.size())
                       ? m_SelectionItems[static_cast<size_t>(Index)]
                       : nullptr;
    // A running worker uses the rows: it stops before they are rebuilt. Rows still being read
    // for an earlier choice are not wanted any more.
    if (m_Pictures)
        m_Pictures->Stop();
    m_Frames.Clear();
    // Raised for every change, also to no selection at all. A query posted under 4 finds 5 in
    // RowsLoaded after the next change, and its rows are thrown away.
    ++m_RowsSerial;
    {
        // Without the block, pulling the slider back to 0 would call ShowItem while there are no
        // rows.
        const QSignalBlocker block(tkSelections);
        tkSelections->setRange(0, 0);
        tkSelections->setValue(0);
    }
    if (!m_oSelection || !m_oSource)
        return;
    // The packet query runs on the reader's thread; a newer choice stops it.
    m_Reader->Post(TPictureMaker::TLane::Source,
                   [this, serial = m_RowsSerial, database = m_oSource->GetSQLiteFile(),
                    selection = m_oSelection](const std::atomic<bool>& Superseded) -> TPictureMaker::TAnswer {
                       auto rows = std::make_shared<TFrameRecords>();
                       std::string error;
                       // Only a failure caused by a newer request is dropped in silence. Any other
                       // failure still gives an answer, with empty rows and the error text, so
                       // that RowsLoaded can report it and show an empty selection.
                       if (!LoadSelectionFrames(database, *selection, *rows, &error, &Superseded) && Superseded)
                           return {};
                       return [this, serial, rows, error] { RowsLoaded(serial, *rows, error); };
                   });
}

void TdlgController::RowsLoaded(uint64_t Serial, TFrameRecords& Rows, const std::string& Error)
{
    // A query may finish just as another selection is chosen, too late to be stopped; the number
    // catches that case.
    if (Serial != m_RowsSerial)
        return;  // another selection was chosen meanwhile
    if (!Error.empty())
        std::fprintf(stderr, "OrvaneOverlay: %s\n", Error.c_str());
    // The workers were stopped when the selection was chosen and start again below.
    m_Frames = std::move(Rows);
    // The rows run from the start picture to the end picture, both included; the track bar
    // spans exactly the rows, so every row can be shown.
    const int rows = m_Frames.Count();
    {
        const QSignalBlocker block(tkSelections);
        // With 100 rows the slider runs from 0 to 99. With none, the lower bound of 0 keeps the
        // maximum from becoming -1.
        tkSelections->setRange(0, std::max(0, rows - 1));
        tkSelections->setValue(0);
    }
    gbSelections->setTitle(QString("Selection (%1)").arg(rows));
    // The decoding gets m_Frames itself, so it starts only after the new rows are in place, and
    // not at all when there are none.
    if (m_Pictures && rows > 0)
        m_Pictures->Start(*m_oSource, *m_oSelection, m_Frames);
    // The slider was set with its signals blocked, so the first row has to be shown by a call.
    ShowItem(0, false);
}

void TdlgController::tkOpacityChange()
{
    const int v = tkOpacity->value();
    lblOpacity->setText(QString("(%1)").arg(v));
    m_dlgOverlayPage->SetAlphaBlendValue(v);
}

void TdlgController::SetChosenColor(const QColor& c)
{
    m_Color = c;
    clrColor->setStyleSheet(QString("background-color: %1; border: 1px solid #5a6070;").arg(c.name()));
    if (m_dlgOverlayPage)
        clrColorChange();
}

void TdlgController::clrColorChange()
{
    m_dlgOverlayPage->SetColor(m_Color);
    ShowCurrentItem();
}

void TdlgController::ShowCurrentItem()
{
    ShowItem(SelectionMode() ? tkSelections->value() : tkPictures->value(), false);
}

// With Toggle set, only the check box is changed. Its toggled signal comes back here with Toggle
// false and the new state, and that second call sets the page, so box and page stay in agreement.
void TdlgController::SetClickThrough(bool OnOff, bool Toggle)
{
    if (Toggle) {
        // The box's handler sets the page.
        chkClickThru->setChecked(!chkClickThru->isChecked());
        return;
    }
    m_dlgOverlayPage->SetClickThrough(OnOff);
}

// Moves the slider of the current mode by one step and stops at either end without wrapping: with
// a maximum of 9, a step up from 9 does nothing. Annotation mode and an empty list ignore the
// wheel.
void TdlgController::PageScrolled(bool Up)
{
    if (AnnotationMode())
        return;
    QSlider* t = nullptr;
    if (SelectionMode()) {
        if (m_Frames.Count() > 0)
            t = tkSelections;
    } else if (!m_Images.empty()) {
        t = tkPictures;
    }
    if (!t)
        return;
    if (Up && t->value() < t->maximum())
        t->setValue(t->value() + 1);
    else if (!Up && t->value() > 0)
        t->setValue(t->value() - 1);
}

void TdlgController::rbPictureClick()
{
    gbPictures->setVisible(true);
    gbSelections->setVisible(false);
    gbNone->setVisible(false);
    m_dlgOverlayPage->SetAnnotatable(false);
    m_dlgOverlayPage->ImageEnView1->setVisible(true);
    // With no pictures loaded the call is skipped, and the page keeps what it showed before.
    if (!m_Images.empty())
        ShowItem(tkPictures->value(), false);
}

void TdlgController::rbSelectionClick()
{
    gbPictures->setVisible(false);
    gbSelections->setVisible(true);
    gbNone->setVisible(false);
    m_dlgOverlayPage->ImageEnView1->setVisible(true);
    m_dlgOverlayPage->SetAnnotatable(false);
    if (m_oSelection)
        ShowItem(tkSelections->value(), false);
}

void TdlgController::rbNoneClick()
{
    // The width of 680 is meant for a scale of 1 and grows with the monitor: a scale of 1.25 gives
    // 850 pixels.
    resize(static_cast<int>(std::lround(FPERCENT * 680)), height());
    gbNone->setVisible(true);
    m_dlgOverlayPage->SetAnnotatable(true);
    lblDimension->setText("0x0");
    lblFileName->setText("");
}

void TdlgController::FormAfterMonitorDpiChanged()
{
    // Only the factor is stored here; a new scale takes effect on the width the next time
    // rbNoneClick runs.
    FPERCENT = MonitorScale(this);
}

void TdlgController::tmrPositionsTimer()
{
    // The geometry is read afresh at every tick, so a step builds on where the page is now, even
    // if it was dragged in between.
    QRect g = m_dlgOverlayPage->geometry();
    // GeometryStep works on g in place, under the limits of the Movable and Resizable boxes. When
    // it returns false the timer stops, and the next press of an arrow starts it again.
    if (!GeometryStep(m_Arrows, chkMovable->isChecked(), chkResizable->isChecked(), g)) {
        tmrPositions->stop();
        return;
    }
    m_dlgOverlayPage->setGeometry(g);
}

}  // namespace orvane
