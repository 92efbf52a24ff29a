// The overlay's helpers: natural order, recursive listing, window existence on a real X
// server, and the file manager started without a shell.

#include "OverlayLibs.h"
#include "TestSupport.h"
#include "Xvfb.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace orvane;
using namespace orvane::test;
namespace fs = std::filesystem;

// Checks each helper on its own, so no test depends on another's state. The comparison and listing
// tests use fixed inputs and a temporary folder. The window test creates and destroys a real
// window over its own connection, while the helper gets just the window id and the display name.
// The last test swaps the file manager for a script that records its arguments, then reads that
// record back.
TEST(OverlayLibs, NaturalOrder)
{
    // Digit runs compare by value, so 9 sorts before 10 and img007 equals img7. The twenty-digit
    // number exceeds 64 bits, so converting runs to integers would overflow.
    const struct {
        const char *a, *b;
        int sign;
    } cases[] = {{"frame9.png", "frame10.png", -1}, {"A.png", "a.png", 0},   {"frame010", "frame9", 1},
                 {"x2y10", "x2y9", 1},              {"abc", "abcd", -1},     {"", "", 0},
                 {"B1", "a2", 1},                   {"img007", "img7", 0},   {"99999999999999999999", "1", 1}};
    for (const auto& c : cases) {
        // Only the sign of the result counts, so it is reduced to -1, 0 or 1. The swapped call
        // must give the opposite sign, which sorting relies on.
        const int r = CompareNaturalText(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        const int back = CompareNaturalText(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
    std::vector<std::string> list = {"f10.png", "F2.png", "f1.png"};
    EXPECT_LT(CompareNatural(list, 2, 1), 0);
    EXPECT_GT(CompareNatural(list, 0, 1), 0);
}

TEST(OverlayLibs, ListsFilesBeforeThoseOfSubfolders)
{
    TempDir dir;
    const fs::path root = dir / "pics";
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(root / ".hidden");
    writeFile(root / "a.PNG", "x");
    writeFile(root / "b.jpg", "x");
    writeFile(root / ".dot.png", "x");
    writeFile(root / "sub" / "c.png", "x");
    writeFile(root / "sub" / "deeper" / "d.png", "x");
    writeFile(root / ".hidden" / "e.png", "x");
    fs::create_directory_symlink(root, root / "sub" / "loop");  // must not recurse forever

    std::vector<std::string> all, slash, png, missing;
    ListFilesRecursive(all, root.string(), "");
    ListFilesRecursive(slash, root.string() + "/", "*.*");
    EXPECT_EQ(all, slash);
    std::vector<std::string> top(all.begin(), all.begin() + 3);
    // Order within one folder is left open; only files before subfolders is required.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{(root / ".dot.png").string(), (root / "a.PNG").string(),
                                             (root / "b.jpg").string()}));
    // Six files were written: .dot.png is listed, but .hidden/e.png is not, and the loop link adds
    // no duplicates.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[3], (root / "sub" / "c.png").string());
    EXPECT_EQ(all[4], (root / "sub" / "deeper" / "d.png").string());

    ListFilesRecursive(png, root.string(), "*.png");
    EXPECT_EQ(png.size(), 4u);  // a.PNG matches without regard to case; b.jpg does not
    ListFilesRecursive(missing, (root / "nope").string(), "*.*");
    EXPECT_TRUE(missing.empty());
}

TEST(OverlayLibs, WindowExistsOnlyWhileTheWindowDoes)
{
    EXPECT_FALSE(WindowExists(0, ":nodisplay"));
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 40, 30, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    // Requests are buffered and the helper does not use this connection. Waiting for a reply makes
    // the server process the creation first; the caller frees the reply.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_TRUE(WindowExists(w, x.display()));
    xcb_destroy_window(c, w);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_FALSE(WindowExists(w, x.display()));
    xcb_disconnect(c);
}

TEST(OverlayLibs, ShowInExplorerPassesTheFolderAsOneArgument)
{
    TempDir dir;
    // A shell would trip over the quote, split at the spaces or run the substitution.
    const fs::path folder = dir / "it's $(touch pwned) folder";
    fs::create_directories(folder);
    writeFile(folder / "a.png", "x");
    const fs::path record = dir / "args.txt";
    const fs::path opener = dir / "opener.sh";
    // Records the argument count, then the first argument, so a split path would show a count
    // above 1.
    writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + record.string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    TOverlaySettings settings;
    settings.FileManagerProgram = opener.string();
    settings.FileManagerBus = "unix:path=" + (dir / "no-bus").string();  // no file manager answers

    // The prefix and the file name must both be gone from what the opener receives.
    ASSERT_TRUE(ShowInExplorer("\\\\?\\" + (folder / "a.png").string(), settings));
    // The opener runs on its own after the call returns, so the record is polled for about two
    // seconds.
    for (int i = 0; i < 100 && readFile(record).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readFile(record), "1\n" + folder.string() + "\n");
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    // A missing file is refused even though its folder exists.
    EXPECT_FALSE(ShowInExplorer((folder / "missing.png").string(), settings));
    settings.FileManagerProgram = (dir / "no-such-program").string();
    EXPECT_FALSE(ShowInExplorer((folder / "a.png").string(), settings));
}
