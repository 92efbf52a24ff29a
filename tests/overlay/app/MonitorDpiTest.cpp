// The monitor's resolution changed while the overlay runs: the controller's and the page's
// display scale follow it (pixels per inch x 100 / 9600) and the page lays its picture area
// out again. The change is made the way a desktop makes it: the XSETTINGS manager of the X
// server (here the test itself) announces a new Xft/DPI. The toolkit reads the manager when
// it starts, so this test runs with an X server and an application of its own.

#include "DlgController.h"
#include "OverlayTestSupport.h"
#include "Xvfb.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

using namespace orvane;
using namespace orvane::test;

namespace {

// Owner of the X screen's settings selection, holding one setting: Xft/DPI.
class XSettingsManager {
public:
    XSettingsManager(const std::string& display, int dpi) : m_Conn(xcb_connect(display.c_str(), nullptr))
    {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_Conn)).data;
        m_Window = xcb_generate_id(m_Conn);
        xcb_create_window(m_Conn, XCB_COPY_FROM_PARENT, m_Window, screen->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        m_Settings = Atom("_XSETTINGS_SETTINGS");
        Set(dpi);
        xcb_set_selection_owner(m_Conn, m_Window, Atom("_XSETTINGS_S0"), XCB_CURRENT_TIME);
        xcb_flush(m_Conn);
        free(xcb_get_input_focus_reply(m_Conn, xcb_get_input_focus(m_Conn), nullptr));  // all of it arrived
    }
    ~XSettingsManager() { xcb_disconnect(m_Conn); }

    // The settings in their wire form: byte order, serial, one integer setting in 1/1024 dpi.
    void Set(int dpi)
    {
        std::string v;
        auto u32 = [&](uint32_t x) { v.append(reinterpret_cast<const char*>(&x), 4); };
        v.append("\0\0\0\0", 4);  // little-endian, padding
        u32(++m_Serial);
        u32(1);
        const std::string name = "Xft/DPI";
        v.push_back(0);  // integer
        v.push_back(0);
        const uint16_t length = static_cast<uint16_t>(name.size());
        v.append(reinterpret_cast<const char*>(&length), 2);
        v += name;
        v.append((4 - name.size() % 4) % 4, '\0');
        u32(m_Serial);
        u32(static_cast<uint32_t>(dpi * 1024));
        xcb_change_property(m_Conn, XCB_PROP_MODE_REPLACE, m_Window, m_Settings, m_Settings, 8,
                            static_cast<uint32_t>(v.size()), v.data());
        xcb_flush(m_Conn);
    }

private:
    xcb_atom_t Atom(const char* name)
    {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
            m_Conn, xcb_intern_atom(m_Conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        free(r);
        return a;
    }

    xcb_connection_t* m_Conn;
    xcb_window_t m_Window = 0;
    xcb_atom_t m_Settings = XCB_ATOM_NONE;
    uint32_t m_Serial = 0;
};

}  // namespace

TEST(MonitorDpi, ControllerAndPageFollowTheMonitorsResolution)
{
    if (QCoreApplication::instance())
        GTEST_SKIP() << "needs a process of its own: the toolkit is already running";
    XvfbServer x(false, 1280, 1024);
    ASSERT_TRUE(x.ok()) << "no X server";
    XSettingsManager settings(x.display(), 96);
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "overlay_dpi_tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    {
        TdlgController controller(std::vector<std::string>{});
        controller.show();
        controller.tmrKill->stop();
        TdlgOverlayPage* page = controller.m_dlgOverlayPage.get();
        ASSERT_TRUE(waitFor([&] { return page->isVisible(); }));
        EXPECT_DOUBLE_EQ(controller.FPERCENT, 1.0);
        EXPECT_DOUBLE_EQ(page->FPERCENT, 1.0);

        settings.Set(120);
        EXPECT_TRUE(waitFor([&] { return controller.FPERCENT == 1.25 && page->FPERCENT == 1.25; }))
            << controller.FPERCENT << " " << page->FPERCENT;
        EXPECT_EQ(page->ImageEnView1->geometry(), QRect(2, 2, page->width() - 4, page->height() - 4));

        settings.Set(96);
        EXPECT_TRUE(waitFor([&] { return controller.FPERCENT == 1.0 && page->FPERCENT == 1.0; }))
            << controller.FPERCENT << " " << page->FPERCENT;
    }
}
