// The viewer's window driven in-process, checked against the manual as pdftotext reads it.

#include "FormMain.h"
#include "PageLayout.h"
#include "TestSupport.h"
#include "ViewerTestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <set>

using namespace orvane;
using namespace orvane::test;

namespace {

// Drives a real TFormMain inside the test process with synthetic clicks, keys, mouse and wheel
// events, and compares what it shows with what poppler's command-line tools read from the same
// manual. The fixture builds a shown, active window per test and swaps the message and raise hooks
// for recorders, so messages land in a list instead of a dialog. Helpers turn character indexes
// into view pixels, send events synchronously and repeat a search until it reports no further hit.
// Tests read the form's own fields, such as SearchStart, Selecting and the timers, right after an
// action. The tests at the end use no fixture, because they need other documents or the real
// message box.
class FormMainTest : public ::testing::Test {
protected:
    // The hooks are replaced before the window is shown, so a message raised from then on cannot
    // open a modal box and block the run. Activation and the wait for exposure come before the
    // tests because several of them depend on keyboard focus and on final widget geometry. A
    // failed wait is fatal, and gtest then skips the test body.
    void SetUp() override
    {
        ensureApplication();
        pdf = manualFile();
        form = std::make_unique<TFormMain>(TFormMain::EmbeddedManual(), QStringList{});
        form->ShowMessage = [this](const QString& m) { messages << m; };
        form->BringToFront = [this] { ++raised; };
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        QApplication::processEvents();
    }
    // Destroys the window while the fixture is still whole. The hooks capture `this`, and
    // `messages` and `raised` are declared after `form`, so plain member destruction would remove
    // them before the window that can still call the hooks.
    void TearDown() override { form.reset(); }

    TPdfView* view() { return form->PdfView; }

    // The centre of character `index` of the shown page, in view pixels.
    QPoint charCentre(int index)
    {
        const auto polys = form->Pdf.TextBounds(view()->PageNumber(), index, 1);
        EXPECT_FALSE(polys.isEmpty());
        return view()->FromPage(polys.first().boundingRect().center()).toPoint();
    }

    // Sends one mouse event straight to the page view. Qt expects a move to carry no causing
    // button, while `buttons` is the state after the event: a press or drag keeps the default left
    // button, a release or a hover must pass Qt::NoButton.
    void mouse(QEvent::Type type, QPoint pos, Qt::MouseButtons buttons = Qt::LeftButton)
    {
        QMouseEvent e(type, QPointF(pos), view()->mapToGlobal(QPointF(pos)),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(view(), &e);
    }

    // Delivers a key press to the given widget whatever has the focus. Tests that care about focus
    // therefore set and assert it separately.
    void key(QWidget* target, int k)
    {
        QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
        QApplication::sendEvent(target, &e);
    }

    // Runs searches until "Text not found"; the pages and character indexes of the hits.
    std::vector<std::pair<int, int>> searchAll(const QString& text)
    {
        // The search continues from the page being shown, so callers go to page one first if they
        // want the hits of the whole document.
        form->EditSearch->setText(text);
        std::vector<std::pair<int, int>> hits;
        messages.clear();
        // The empty message list is what keeps the loop going, which is why it is cleared just
        // before. The guard ends the loop if a search keeps finding the same hit without ever
        // reporting the end.
        for (int guard = 0; guard < 2000 && messages.isEmpty(); ++guard) {
            form->SpeedButtonSearch->click();
            // The last click finds nothing and adds a message, so its position is not recorded as
            // a hit.
            if (messages.isEmpty())
                hits.emplace_back(view()->PageNumber(), form->SearchStart);
        }
        return hits;
    }

    std::filesystem::path pdf;
    std::unique_ptr<TFormMain> form;
    QStringList messages;
    int raised = 0;
};

}  // namespace

// Checks the state straight after start-up, before any input: page one, its navigation limits and
// the default zoom. The page count comes from pdftotext, not from the viewer, so a wrong count in
// the viewer cannot confirm itself.
TEST_F(FormMainTest, OpensOnPageOneInFitWidth)
{
    const int pages = static_cast<int>(pdftotextPages(pdf).size());
    ASSERT_GT(pages, 5);
    EXPECT_EQ(form->windowTitle(), "Orvane - Product Manual");
    EXPECT_EQ(view()->PageNumber(), 1);
    EXPECT_EQ(view()->PageCount(), pages);
    EXPECT_EQ(form->SpeedButtonPageNumber->text(), QString("1 of %1").arg(pages));
    EXPECT_EQ(form->ComboBoxZoom->currentText(), "Fit Width");
    EXPECT_FALSE(form->SpeedButtonFirstPage->isEnabled());
    EXPECT_FALSE(form->SpeedButtonPreviousPage->isEnabled());
    EXPECT_TRUE(form->SpeedButtonNextPage->isEnabled());
    EXPECT_TRUE(form->SpeedButtonLastPage->isEnabled());
    // Both zoom steps are off because Fit Width is not one of the percentage items they move
    // between.
    EXPECT_FALSE(form->SpeedButtonZoomIn->isEnabled());
    EXPECT_FALSE(form->SpeedButtonZoomOut->isEnabled());
    EXPECT_FALSE(form->SpeedButtonSearch->isEnabled());  // nothing typed yet

    // Fit Width as laid out by the rules for this scroll box and page.
    TScrollBoxModel expected(form->ScrollBox->width(), form->ScrollBox->height(), form->ScrollBox->Model().BarSize());
    // The expected rectangle comes from a fresh model with the same box size and bar size, so this
    // proves that the window passes the right page size, resolution and zoom item to the layout
    // rules. The width check below adds that room for one scroll bar is left free.
    ApplyZoomLayout(expected, kZoomFitWidth, view()->PageWidth(), view()->PageHeight(), form->PixelsPerInch());
    EXPECT_EQ(view()->geometry(), expected.Child());
    EXPECT_EQ(view()->width(), form->ScrollBox->width() - form->ScrollBox->Model().BarSize());
}

TEST_F(FormMainTest, ButtonsKeysAndDialogTurnPages)
{
    const int last = view()->PageCount();
    form->SpeedButtonNextPage->click();
    EXPECT_EQ(view()->PageNumber(), 2);
    form->SpeedButtonLastPage->click();
    EXPECT_EQ(view()->PageNumber(), last);
    EXPECT_FALSE(form->SpeedButtonNextPage->isEnabled());
    EXPECT_FALSE(form->SpeedButtonLastPage->isEnabled());
    form->SpeedButtonPreviousPage->click();
    EXPECT_EQ(view()->PageNumber(), last - 1);
    form->SpeedButtonFirstPage->click();
    EXPECT_EQ(view()->PageNumber(), 1);

    // Down on the page view scrolls one line and then turns the page.
    view()->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), view());
    key(view(), Qt::Key_Down);
    EXPECT_EQ(view()->PageNumber(), 2);
    // The page has turned, yet the scroll position is one increment from the top, so this turn
    // does not reset the scrolling.
    EXPECT_EQ(form->ScrollBox->Model().VPos(), form->ScrollBox->Model().Increment());
    key(view(), Qt::Key_End);
    EXPECT_EQ(view()->PageNumber(), last);
    key(view(), Qt::Key_PageDown);  // nothing after the last page
    EXPECT_EQ(view()->PageNumber(), last);
    key(view(), Qt::Key_Home);
    EXPECT_EQ(view()->PageNumber(), 1);

    // In the search edit End stays with the edit, Page Down does not.
    form->EditSearch->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), form->EditSearch);
    key(form->EditSearch, Qt::Key_End);
    EXPECT_EQ(view()->PageNumber(), 1);
    key(form->EditSearch, Qt::Key_PageDown);
    EXPECT_EQ(view()->PageNumber(), 2);

    // The page dialog: out-of-range and non-numbers change nothing.
    for (const char* typed : {"0", "abc", "999", "-3"}) {
        // The hook stands in for the input dialog. Its check of the proposed value also shows that
        // the previous bad entry left page 2 current, since the dialog offers the current page.
        form->InputQuery = [typed](const QString& caption, const QString& prompt, const QString& value) {
            EXPECT_EQ(caption, "Select page");
            EXPECT_EQ(prompt, "Page number: ");
            EXPECT_EQ(value, "2");
            return std::optional<QString>(typed);
        };
        form->SpeedButtonPageNumber->click();
        EXPECT_EQ(view()->PageNumber(), 2) << typed;
    }
    // Replaces the loop's hook, which would go on returning the last rejected entry.
    form->InputQuery = [](const QString&, const QString&, const QString&) { return std::optional<QString>("4"); };
    form->SpeedButtonPageNumber->click();
    EXPECT_EQ(view()->PageNumber(), 4);

    // The wheel scrolls by its delta.
    form->ComboBoxZoom->setCurrentIndex(7);  // 200%
    form->ComboBoxZoomChange();
    const int before = form->ScrollBox->Model().VPos();
    // The pixel delta is left null and only the angle delta is set, as for a plain mouse wheel.
    // One notch towards the user is -120 and moves the position by +120 pixels, for example from 0
    // to 120.
    QWheelEvent wheel(QPointF(10, 10), view()->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view(), &wheel);
    EXPECT_EQ(form->ScrollBox->Model().VPos(), before + 120);
    // The bar widget has to follow the model, since both hold a scroll position.
    EXPECT_EQ(form->ScrollBox->VertScrollBar()->value(), before + 120);
}

TEST_F(FormMainTest, ZoomModesOnScreen)
{
    // The page size is taken before any rotation, so W and H keep meaning the upright page and can
    // be swapped by hand for the turned one.
    const double W = view()->PageWidth(), H = view()->PageHeight(), ppi = form->PixelsPerInch();
    const auto expectLayout = [&](int index, double w, double h) {
        TScrollBoxModel m(form->ScrollBox->width(), form->ScrollBox->height(), form->ScrollBox->Model().BarSize());
        ApplyZoomLayout(m, index, w, h, ppi);
        EXPECT_EQ(view()->geometry(), m.Child()) << "zoom item " << index;
    };
    form->ComboBoxZoom->setCurrentIndex(0);
    form->ComboBoxZoomChange();
    expectLayout(0, W, H);
    // Page sizes are in points, 72 to the inch. A page 595 points wide at 96 pixels per inch is
    // 793.33 pixels at full size, so the 10% item gives 79.
    EXPECT_EQ(view()->width(), RoundEven(0.1 * W * ppi / 72));
    EXPECT_FALSE(form->SpeedButtonZoomOut->isEnabled());
    EXPECT_TRUE(form->SpeedButtonZoomIn->isEnabled());
    form->SpeedButtonZoomIn->click();
    EXPECT_EQ(form->ComboBoxZoom->currentText(), "25%");
    expectLayout(1, W, H);

    // The other end of the percentage list, 800%: there is no larger step to go to, and stepping
    // back must land on 400%. The page-fitting items lie outside this run of steps.
    form->ComboBoxZoom->setCurrentIndex(9);
    form->ComboBoxZoomChange();
    EXPECT_FALSE(form->SpeedButtonZoomIn->isEnabled());
    EXPECT_EQ(view()->width(), RoundEven(8 * W * ppi / 72));
    form->SpeedButtonZoomOut->click();
    EXPECT_EQ(form->ComboBoxZoom->currentText(), "400%");

    form->ComboBoxZoom->setCurrentIndex(kZoomToPage);
    form->ComboBoxZoomChange();
    expectLayout(kZoomToPage, W, H);
    EXPECT_EQ(view()->height(), form->ScrollBox->height());  // a tall page in a wide window
    EXPECT_FALSE(form->ScrollBox->VertScrollBar()->isVisible());
    EXPECT_FALSE(form->ScrollBox->HorzScrollBar()->isVisible());
    EXPECT_FALSE(form->SpeedButtonZoomIn->isEnabled());

    // Turned by 90 degrees, Fit Width lays the page down as wide as the client area.
    view()->SetRotation(90);
    form->ComboBoxZoom->setCurrentIndex(kZoomFitWidth);
    form->ComboBoxZoomChange();
    expectLayout(kZoomFitWidth, H, W);
    EXPECT_LT(view()->height(), view()->width());

    // Resizing the window lays the page out again.
    view()->SetRotation(0);
    form->resize(700, 500);
    // Lets pending resize and layout events run before the geometry is read.
    QApplication::processEvents();
    expectLayout(kZoomFitWidth, W, H);
}

TEST_F(FormMainTest, CommandLinePageAndPageCommands)
{
    const int pages = view()->PageCount();
    {
        TFormMain f(TFormMain::EmbeddedManual(), {"5"});
        // The page argument is not applied in the constructor. A timer is armed instead, and the
        // page turns once the event loop runs, which the waiting macro below provides.
        EXPECT_EQ(f.PdfView->PageNumber(), 1);
        EXPECT_TRUE(f.tmrGotoPage.isActive());
        QTRY_COMPARE_WITH_TIMEOUT(f.PdfView->PageNumber(), 5, 10000);
        EXPECT_FALSE(f.tmrGotoPage.isActive());
    }
    {
        // A page command before the command-line page was shown: the host's page stays.
        TFormMain f(TFormMain::EmbeddedManual(), {"5"});
        f.BringToFront = [] {};
        // A valid page command must both show its page and disarm the timer, or the pending jump
        // to page 5 would later override the host's choice.
        f.ViewerCommand(7);
        EXPECT_EQ(f.PdfView->PageNumber(), 7);
        EXPECT_FALSE(f.tmrGotoPage.isActive());
        // Runs the event loop for a while, so that a jump to page 5 that was still pending would
        // show up in the next check.
        QTest::qWait(400);
        EXPECT_EQ(f.PdfView->PageNumber(), 7);
    }
    {
        // A command of 0 or out of range leaves the command-line page to come.
        TFormMain f(TFormMain::EmbeddedManual(), {"5"});
        f.BringToFront = [] {};
        f.ViewerCommand(0);
        f.ViewerCommand(pages + 1);
        QTRY_COMPARE_WITH_TIMEOUT(f.PdfView->PageNumber(), 5, 10000);
    }
    // Arguments that name no page arm no timer. Note that -1 is just a bad page here, while the
    // same number sent as a command starts the closing timer, as shown below.
    for (const QString& arg : {QString::number(pages + 1), QString("0"), QString("-1"), QString("five")}) {
        TFormMain f(TFormMain::EmbeddedManual(), {arg});
        EXPECT_FALSE(f.tmrGotoPage.isActive()) << arg.toStdString();
        EXPECT_EQ(f.PdfView->PageNumber(), 1);
    }

    form->ViewerCommand(3);
    EXPECT_EQ(view()->PageNumber(), 3);
    EXPECT_EQ(raised, 1);
    form->ViewerCommand(0);
    form->ViewerCommand(pages + 1);
    EXPECT_EQ(view()->PageNumber(), 3);
    // The window is raised for all three commands, including the two that turn no page.
    EXPECT_EQ(raised, 3);
    EXPECT_FALSE(form->tmrTerminate.isActive());
    form->ViewerCommand(-1);
    EXPECT_TRUE(form->tmrTerminate.isActive());
    EXPECT_EQ(form->tmrTerminate.interval(), 500);
    // Stopped at once so that the 500 ms do not run out while the test is finishing.
    form->tmrTerminate.stop();
}

TEST_F(FormMainTest, SearchFindsWhatPdftotextShows)
{
    const auto pages = pdftotextPages(pdf);
    // One word in lower case and one in upper case, to cover searching without regard to case.
    for (const std::string word : {"viewer", "STREAM"}) {
        SCOPED_TRACE(word);
        std::vector<int> expected;
        // Builds the page list a full search should produce, with a page repeated once per
        // occurrence. Three matches on page 2 and one on page 4 give 2, 2, 2, 4.
        for (size_t p = 0; p < pages.size(); ++p)
            for (int n = countWord(pages[p], word); n > 0; --n)
                expected.push_back(static_cast<int>(p + 1));
        ASSERT_GT(expected.size(), 3u);

        // Needed for the second word as well, because the first run of searches leaves the viewer
        // further on in the document.
        form->SpeedButtonFirstPage->click();
        const auto hits = searchAll(QString::fromStdString(word));
        std::vector<int> hitPages;
        int lastPage = 0, lastIndex = -1;
        for (const auto& [page, index] : hits) {
            hitPages.push_back(page);
            // In order: on later pages, or further on the same page.
            EXPECT_TRUE(page > lastPage || index > lastIndex);
            lastPage = page;
            lastIndex = index;
        }
        EXPECT_EQ(hitPages, expected);
        EXPECT_EQ(messages, QStringList{"Text not found"});
        EXPECT_TRUE(form->PanelButtons->isVisible());
        EXPECT_FALSE(form->PanelCancel->isVisible());
    }

    // Each hit marks the found text.
    form->SpeedButtonFirstPage->click();
    form->EditSearch->setText("VIEWER");
    form->SpeedButtonSearch->click();
    ASSERT_GE(form->SearchStart, 0);
    // SearchEnd is the index of the last character, not one past it: a hit starting at 10 ends at
    // 15, and 15 - 10 + 1 = 6.
    EXPECT_EQ(form->SearchEnd - form->SearchStart + 1, 6);
    EXPECT_EQ(view()->Text(form->SearchStart, 6).toLower(), "viewer");
    // A new text clears the hit; Enter in the edit searches once, as the button does.
    form->EditSearch->setText("manual");
    EXPECT_EQ(form->SearchStart, -1);
    const int page = view()->PageNumber();
    // The new text is looked up from the start of the current page, so the hit may lie before the
    // old one. Expecting the first occurrence also shows that Enter searched once, as a second run
    // would have moved on to a later hit.
    const int first = static_cast<int>(form->Pdf.PageText(page).indexOf("manual", 0, Qt::CaseInsensitive));
    ASSERT_GE(first, 0);
    // The edit reacts to the release of Enter, so no press is sent.
    QKeyEvent enter(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(form->EditSearch, &enter);
    EXPECT_EQ(view()->PageNumber(), page);
    EXPECT_EQ(form->SearchStart, first);
}

TEST_F(FormMainTest, SearchFromTheLastPageReportsAtOnce)
{
    form->SpeedButtonLastPage->click();
    const int last = view()->PageNumber();
    form->EditSearch->setText("Quernix");  // not on the last page
    // Makes sure the word is missing from this page. Otherwise the search would succeed and the
    // checks below would mean nothing.
    ASSERT_EQ(form->Pdf.PageText(last).indexOf("Quernix", 0, Qt::CaseInsensitive), -1);
    form->SpeedButtonSearch->click();
    EXPECT_EQ(messages, QStringList{"Text not found"});
    // The progress range is the number of pages still to come, which is zero on the last page.
    EXPECT_EQ(form->ProgressBar->maximum(), 0);
    EXPECT_EQ(form->ProgressBar->value(), 0);
    EXPECT_EQ(view()->PageNumber(), last);
}

// Uses the progress bar's signal as a window into the running search, because the click on the
// search button returns only when the search is over. Cancelling must leave the page alone,
// restore the normal button panel and report nothing.
TEST_F(FormMainTest, CancelStopsTheSearchSilently)
{
    form->EditSearch->setText("no such text anywhere");
    bool panelShown = false;
    QObject::connect(form->ProgressBar, &QProgressBar::valueChanged, form.get(), [this, &panelShown](int v) {
        panelShown = form->PanelCancel->isVisible() && !form->PanelButtons->isVisible();
        // The cancel click is queued, so it arrives when the search next lets events through, as a
        // user's click would, and not from inside the progress signal. The bar then stays at 2.
        if (v == 2)
            QMetaObject::invokeMethod(form->ButtonCancel, "click", Qt::QueuedConnection);
    });
    form->SpeedButtonSearch->click();
    EXPECT_TRUE(panelShown);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(form->ProgressBar->value(), 2);
    EXPECT_LT(form->ProgressBar->value(), form->ProgressBar->maximum());
    EXPECT_EQ(view()->PageNumber(), 1);
    EXPECT_FALSE(form->Searching());
    EXPECT_TRUE(form->PanelButtons->isVisible());
}

// Actions that arrive while a search is processing events fall into two groups. A second search
// and a page key are dropped, while a page command or a close stops the search and is carried out
// after it has returned.
TEST_F(FormMainTest, NothingReentersARunningSearch)
{
    form->EditSearch->setText("no such text anywhere");
    int nested = 0;
    // While the search lets events through: another search, a key, a page command, a close.
    QObject::connect(form->ProgressBar, &QProgressBar::valueChanged, form.get(), [&](int v) {
        if (v == 1) {
            form->SpeedButtonSearchClick();  // ignored
            ++nested;
            key(view(), Qt::Key_End);  // ignored
            EXPECT_EQ(view()->PageNumber(), 1);
        }
        if (v == 2)
            form->ViewerCommand(4);  // stops the search, shown when it has returned
    });
    form->SpeedButtonSearch->click();
    // A nested search that really ran would report progress 1 again and raise this count to 2.
    EXPECT_EQ(nested, 1);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(view()->PageNumber(), 4);
    EXPECT_EQ(raised, 1);

    // Closing during a search closes once the search has returned.
    form->SpeedButtonFirstPage->click();
    // Removes the first handler, which would otherwise send its page command during this search
    // too.
    QObject::disconnect(form->ProgressBar, nullptr, form.get(), nullptr);
    QObject::connect(form->ProgressBar, &QProgressBar::valueChanged, form.get(), [&](int v) {
        if (v == 1)
            form->close();
        // Checked at each progress step, so a window that vanished while the search was still on
        // the stack would fail here.
        EXPECT_TRUE(form->isVisible());
    });
    form->SpeedButtonSearch->click();
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(FormMainTest, DragSelectionCopiesTheText)
{
    form->ViewerCommand(5);
    // The whole page as one string, so offsets found by the regular expression can be used
    // directly as character indexes in the view.
    const QString text = view()->Text(0, view()->CharacterCount());
    const QRegularExpression re("\\b(transcoding task)\\b");
    const auto m = re.match(text);
    ASSERT_TRUE(m.hasMatch()) << text.toStdString();
    // `b` is the index of the last character, while capturedEnd is one past it. The phrase has 16
    // characters, so a start of 100 gives an end of 116 and b = 115.
    const int a = static_cast<int>(m.capturedStart(1)), b = static_cast<int>(m.capturedEnd(1)) - 1;
    const QString wanted = m.captured(1);

    // Dragging from the last character to the first has to copy the same text in reading order.
    for (const bool backwards : {false, true}) {
        // A known marker, so that the later check cannot pass on text left over from the previous
        // pass.
        QGuiApplication::clipboard()->setText("before");
        const QPoint from = charCentre(backwards ? b : a), to = charCentre(backwards ? a : b);
        EXPECT_EQ(view()->CharacterIndexAtPos(from, 2, 2), backwards ? b : a);
        mouse(QEvent::MouseButtonPress, from);
        EXPECT_TRUE(form->Selecting);
        mouse(QEvent::MouseMove, from);
        mouse(QEvent::MouseMove, (from + to) / 2);
        mouse(QEvent::MouseMove, to);
        EXPECT_EQ(view()->cursor().shape(), Qt::IBeamCursor);
        mouse(QEvent::MouseButtonRelease, to, Qt::NoButton);
        EXPECT_FALSE(form->Selecting);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), wanted) << "backwards " << backwards;
    }

    // A click without moving copies nothing.
    QGuiApplication::clipboard()->setText("before");
    // Press and release on the same character: without a move between them there is no selection
    // to copy.
    mouse(QEvent::MouseButtonPress, charCentre(a));
    mouse(QEvent::MouseButtonRelease, charCentre(a), Qt::NoButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    // Off the text the pointer is the arrow.
    mouse(QEvent::MouseMove, QPoint(2, 2), Qt::NoButton);
    EXPECT_EQ(view()->cursor().shape(), Qt::ArrowCursor);
}

// The word is chosen with a full stop right behind it, to test where the marking ends. For
// "manual." starting at 40, the mark runs from 40 to 45.
TEST_F(FormMainTest, DoubleClickMarksAWordWithoutCopying)
{
    form->ViewerCommand(5);
    const QString text = view()->Text(0, view()->CharacterCount());
    const auto m = QRegularExpression("\\b([A-Za-z]{5,})\\.").match(text);
    ASSERT_TRUE(m.hasMatch());
    const int start = static_cast<int>(m.capturedStart(1)), end = static_cast<int>(m.capturedEnd(1)) - 1;
    QGuiApplication::clipboard()->setText("before");
    // Two characters into a word of at least five, so the click is inside the word and not at its
    // edge.
    mouse(QEvent::MouseButtonDblClick, charCentre(start + 2));
    mouse(QEvent::MouseButtonRelease, charCentre(start + 2), Qt::NoButton);
    EXPECT_EQ(form->SelectionStart, start);
    EXPECT_EQ(form->SelectionEnd, end);  // the full stop stays out
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    // A page change clears the mark.
    form->SpeedButtonNextPage->click();
    EXPECT_EQ(form->SelectionStart, -1);
    EXPECT_EQ(form->SelectionEnd, -1);
}

TEST_F(FormMainTest, ContentsLinksJumpToTheirHeadings)
{
    const auto pages = pdftotextPages(pdf);
    // The contents page: the page whose text starts with "Contents".
    int contents = 0;
    // rfind with position 0 tests for a prefix without searching the rest of the page. Page
    // numbers start at 1, so 0 can stand for "not found yet".
    for (size_t p = 0; p < pages.size() && !contents; ++p)
        if (pages[p].rfind("Contents", 0) == 0)
            contents = static_cast<int>(p + 1);
    ASSERT_GT(contents, 0);
    const auto& links = form->Pdf.Links(contents);
    int jumps = 0;
    for (const TPdfLinkInfo& l : links) {
        // Links without a target page, such as web addresses, are left out.
        if (l.Page < 1)
            continue;
        ++jumps;
        // What the link covers, read by pdftotext, is the heading on the target page.
        const std::string label = pdftotextArea(pdf, contents, l.Rects.first());
        ASSERT_FALSE(label.empty());
        EXPECT_NE(pages[static_cast<size_t>(l.Page - 1)].find(label), std::string::npos)
            << label << " -> page " << l.Page;
    }
    EXPECT_GE(jumps, 20);

    // poppler reads the same jumps: the pages its HTML export links to from that page.
    const CommandResult html = run({"pdftohtml", "-xml", "-i", "-stdout", "-f", std::to_string(contents), "-l",
                                    std::to_string(contents), pdf.string()});
    ASSERT_EQ(html.exitCode, 0) << html.err;
    // Sets, because several headings can share a page and the two readers need only agree on which
    // pages are reached.
    std::set<int> popplerTargets, ourTargets;
    // Captures the number after the # at the end of the address: "manual.html#12" gives 12. An
    // address without such an ending does not match.
    const QRegularExpression href("<a href=\"[^\"#]*#(\\d+)\"");
    for (auto it = href.globalMatch(QString::fromStdString(html.out)); it.hasNext();)
        popplerTargets.insert(it.next().captured(1).toInt());
    for (const TPdfLinkInfo& l : links)
        if (l.Page >= 1)
            ourTargets.insert(l.Page);
    EXPECT_EQ(ourTargets, popplerTargets);
    // Two empty sets would also be equal, so this makes the comparison above count.
    EXPECT_GE(ourTargets.size(), 5u);

    // Clicking the last entry shows its page; the pointer over it is the hand.
    form->ViewerCommand(contents);
    const TPdfLinkInfo* target = nullptr;
    // Runs on without a break, so the last entry that jumps to a page is kept.
    for (const TPdfLinkInfo& l : links)
        if (l.Page >= 1)
            target = &l;
    const QPoint at = view()->FromPage(target->Rects.first().center()).toPoint();
    mouse(QEvent::MouseMove, at, Qt::NoButton);
    EXPECT_EQ(view()->cursor().shape(), Qt::PointingHandCursor);
    mouse(QEvent::MouseButtonPress, at);
    mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
    EXPECT_EQ(view()->PageNumber(), target->Page);
    EXPECT_FALSE(form->Selecting);

    // The web address is a link too, but clicking it turns no page.
    bool web = false;
    for (int p = 1; p <= view()->PageCount() && !web; ++p) {
        for (const TPdfLinkInfo& l : form->Pdf.Links(p)) {
            if (l.Url.scheme() != "https")
                continue;
            web = true;
            EXPECT_NE(pages[static_cast<size_t>(p - 1)].find(l.Url.toString().toStdString()), std::string::npos);
            // The page must be shown before the link's position is converted to view pixels.
            form->ViewerCommand(p);
            const QPoint w = view()->FromPage(l.Rects.first().center()).toPoint();
            mouse(QEvent::MouseButtonPress, w);
            mouse(QEvent::MouseButtonRelease, w, Qt::NoButton);
            EXPECT_EQ(view()->PageNumber(), p);
            break;
        }
    }
    EXPECT_TRUE(web);
}

// A page argument is given on purpose: with no document loaded it must not arm the timer. The
// message hook is set after construction and still receives exactly one message, so the failure is
// reported from the event loop, not from the constructor.
TEST(FormMainLoad, ADocumentThatCannotLoadLeavesEverythingOff)
{
    ensureApplication();
    QStringList messages;
    TFormMain f(QByteArray("%PDF-1.4 this is no document"), {"3"});
    f.ShowMessage = [&](const QString& m) { messages << m; };
    QApplication::processEvents();
    EXPECT_FALSE(f.PdfView->Active());
    EXPECT_FALSE(f.tmrGotoPage.isActive());
    for (QWidget* w : std::initializer_list<QWidget*>{f.SpeedButtonFirstPage, f.SpeedButtonNextPage, f.SpeedButtonPageNumber,
                                                      f.SpeedButtonZoomIn, f.ComboBoxZoom, f.EditSearch, f.SpeedButtonSearch})
        EXPECT_FALSE(w->isEnabled());
    EXPECT_EQ(messages.size(), 1);
    // Direct calls reach these handlers even though their controls are disabled.
    f.ViewerCommand(2);  // nothing to show, no crash
    f.SpeedButtonSearchClick();
}

TEST(FormMainLinks, OnlyJumpsToPagesOfTheDocumentTurnThePage)
{
    ensureApplication();
    TFormMain f(linkTestPdf(), {});
    // No link in this document may lead to a message, so one fails the test.
    f.ShowMessage = [](const QString& m) { ADD_FAILURE() << m.toStdString(); };
    f.BringToFront = [] {};
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    ASSERT_EQ(f.PdfView->PageCount(), 3);
    const auto mouse = [&](QEvent::Type type, QPoint pos) {
        QMouseEvent e(type, QPointF(pos), f.PdfView->mapToGlobal(QPointF(pos)),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(f.PdfView, &e);
    };
    int row = 0;
    for (const LinkCase& c : kLinkCases) {
        SCOPED_TRACE(c.label);
        // Goes back to the page that holds the links, since the case before may have turned it.
        f.PdfView->SetPageNumber(1);
        ASSERT_EQ(f.PdfView->PageNumber(), 1);
        // Inside the link, to the right of its label's text.
        const QPoint at = f.PdfView->FromPage(QPointF(300, 792 - (linkTestRowBaseline(row++) + 5))).toPoint();
        mouse(QEvent::MouseMove, at);
        EXPECT_EQ(f.PdfView->cursor().shape(), Qt::PointingHandCursor);
        QGuiApplication::clipboard()->setText("before");
        mouse(QEvent::MouseButtonPress, at);
        EXPECT_FALSE(f.Selecting);  // a link starts no selection, whatever it does
        // A small slip of three pixels between press and release still has to count as a click on
        // the link and copy nothing.
        mouse(QEvent::MouseMove, at + QPoint(0, 3));
        mouse(QEvent::MouseButtonRelease, at + QPoint(0, 3));
        // A jump case with page 2 expects page 2; a case of another kind, or a jump whose page is
        // below 1, expects to stay on page 1.
        const int expected = c.kind == TPdfLinkKind::Jump && c.page >= 1 ? c.page : 1;
        EXPECT_EQ(f.PdfView->PageNumber(), expected);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    }
}

// Leaves ShowMessage as the form sets it, so the real box appears.
TEST(FormMainMessage, TextNotFoundIsCentredOnTheScreen)
{
    ensureApplication();
    TFormMain f(TFormMain::EmbeddedManual(), {});
    f.BringToFront = [] {};
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    f.SpeedButtonLastPage->click();
    f.EditSearch->setText("no such text anywhere");
    QString text;
    QRect shown;
    QTimer poll;
    // The box is modal and holds up the click that opened it, so it can only be examined from a
    // timer running in its own event loop. The timer is started before the click for that reason.
    // Accepting the box lets the click return.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box && box->isVisible()) {
            text = box->text();
            shown = box->frameGeometry();
            box->accept();
        }
    });
    poll.start(10);
    f.SpeedButtonSearch->click();  // returns when the box is closed
    poll.stop();
    EXPECT_EQ(text, "Text not found");
    // A default QRect is invalid, so this fails if the timer saw no box.
    ASSERT_TRUE(shown.isValid());
    const QPoint centre = QGuiApplication::primaryScreen()->geometry().center();
    // The horizontal and vertical distances are added, so one pixel off in both directions still
    // passes. Integer centres of even-sized rectangles cannot be exact.
    EXPECT_LE((shown.center() - centre).manhattanLength(), 2) << shown.x() << "," << shown.y() << " "
                                                                << shown.width() << "x" << shown.height();
}
