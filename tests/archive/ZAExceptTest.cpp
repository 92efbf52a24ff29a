/*
 * Checks how an EZAException turns a native error number into a message index and text, with
 * arguments filled in, an optional component name in front and the number at the end. The first
 * test compares whole messages of exceptions built by hand, the second walks the number-to-index
 * mapping through the static lookups, and the last makes a real archiver fail and looks at what
 * its exception carries.
 */
#include "ZAExcept.h"
#include "ZipArchiver.h"

#include "ArchiveTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvane {
namespace {

TEST(ZAException, MessageNumberAndComponent)
{
    struct Case {
        int native;
        std::vector<TZAFormatArg> args;
        std::string component;
        int index;
        std::string message;
    };
    // The number is padded as text to five characters, so -1 ends as "000-1", while 123456 is
    // longer and stays whole. Natives outside the table, here 99, -1 and 123456, share index 0 and
    // its "Unknown error" text.
    const std::vector<Case> cases = {
        {15, {std::string("x")}, "Z", 6, "Z: File \"x\" not found - Native error: 00015"},
        {15, {std::string("x")}, "", 6, "File \"x\" not found - Native error: 00015"},
        {99, {}, "", 0, "Unknown error - Native error: 00099"},
        {-1, {}, "", 0, "Unknown error - Native error: 000-1"},
        {35, {}, "", 18, "Invalid archive file. - Native error: 00035"},
        {34, {int64_t(7), int64_t(9)}, "Arc", 17, "Arc: Invalid compressed size, rfs.size = 7, count = 9 - Native error: 00034"},
        {61, {std::string("n")}, "", 36, "File name is too long: \r\n\"n\" - Native error: 00061"},
        {67, {}, "", 40, "Invalid password. Cannot decompress encrypted file. - Native error: 00067"},
        {123456, {}, "", 0, "Unknown error - Native error: 123456"},
    };
    for (const auto& c : cases) {
        const EZAException e(c.native, c.args, c.component);
        EXPECT_EQ(e.Message(), c.message);
        EXPECT_EQ(e.ErrorCode, c.index);
        EXPECT_EQ(e.NativeError, c.native);
    }
    // Without arguments "%s" stays in the text.
    EXPECT_EQ(EZAException(11).Message(), "File \"%s\" not found - Native error: 00011");
    // A braced path with no component is a message argument, never the component name.
    const std::string path = "/tmp/a.zip";
    EXPECT_EQ(EZAException(12, {path}).Message(), "File \"/tmp/a.zip\" not found - Native error: 00012");
    // A bare literal is taken as the component. Searching backwards from position 0 can match only
    // at the start, so this tests the prefix and leaves the rest of the message open.
    EXPECT_EQ(EZAException(13, "ZipArchiver").Message().rfind("ZipArchiver: ", 0), 0u);
}

TEST(ZAException, EveryNativeNumberHasItsMessage)
{
    // index -> natives, as the archive's vocabulary groups them
    const std::vector<std::pair<int, std::vector<int>>> table = {
        {0, {0}}, {1, {1, 2, 3, 4, 7, 16, 21, 24}}, {2, {5}}, {3, {6}}, {4, {8}}, {5, {9, 10, 29}},
        {6, {11, 12, 15, 18, 30, 31, 38, 42, 53, 54}}, {7, {13, 14}}, {8, {17}}, {9, {19, 23}}, {10, {20}},
        {11, {22, 25}}, {12, {33}}, {13, {26}}, {14, {27}}, {15, {28}}, {16, {32}}, {17, {34}}, {18, {35}},
        {19, {36}}, {20, {37}}, {21, {39}}, {22, {40}}, {23, {41, 43}}, {24, {44, 45}}, {25, {46}}, {26, {47}},
        {27, {48, 57}}, {28, {49}}, {29, {50}}, {30, {51}}, {31, {52}}, {32, {55}}, {33, {56}}, {34, {58, 59}},
        {35, {60}}, {36, {61}}, {37, {62}}, {38, {63, 64}}, {39, {65, 66}}, {40, {67}},
    };
    int seen = 0;
    for (const auto& [index, natives] : table)
        for (int n : natives) {
            EXPECT_EQ(EZAException::MessageIndexOf(n), index) << n;
            ++seen;
        }
    // The rows hold the natives 0 to 67 once each, which makes 68; a number dropped from a row
    // would otherwise go unnoticed. A new native needs both its row entry and a higher count.
    EXPECT_EQ(seen, 68);
    EXPECT_STREQ(EZAException::MessageText(20), "Archive is open. You should close it beore performing this operation.");
    EXPECT_STREQ(EZAException::MessageText(18), "Invalid archive file.");
}

// The archiver's own errors that know the system's reason keep it beside the message: the
// message stays the table's text, word for word.
TEST(ZAException, SystemReasonStaysBesideTheMessage)
{
    const std::filesystem::path dir = test::ScratchDir() / "except-reason";
    // The folder is removed and not made again, so creating the archive inside it must fail with
    // the system's "no such file" error, even after an earlier run left something there.
    std::filesystem::remove_all(dir);
    const std::string name = (dir / "a.zip").string();
    TZipArchiver z;
    z.SetFileName(name);
    try {
        z.OpenArchive(kFileModeCreate);
        ADD_FAILURE() << "created in a folder that is not there";
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 19);
        EXPECT_EQ(e.Message(), "ZipArchiver: Cannot create file \"" + name + "\" - Native error: 00019");
        EXPECT_EQ(e.Detail, "No such file or directory");
    }
}

}  // namespace
}  // namespace orvane
