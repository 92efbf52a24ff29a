// The one rule by which the decoder and the transcoder hand a name to libavformat.

#include "MediaUrl.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

using namespace orvane;
using namespace orvane::test;

TEST(MediaUrl, PathsAreFilesUrlsAndDevicesStayAsTheyAre)
{
    TempDir dir;
    writeFile(dir / "a:b.mp4", "x");
    writeFile(dir / "http:odd.ts", "x");
    const std::string existing = (dir / "a:b.mp4").string();
    const std::string odd = (dir / "http:odd.ts").string();
    const struct {
        std::string name;
        const char* format;
        std::string url;
    } cases[] = {
        {existing, nullptr, "file:" + existing},
        {odd, nullptr, "file:" + odd},                           // a file, although it looks like a URL
        {"a:missing.mp4", nullptr, "file:a:missing.mp4"},        // reported missing, not "Protocol not found"
        {"video.data:File_a.wav", nullptr, "file:video.data:File_a.wav"},
        {"plain.mp4", nullptr, "file:plain.mp4"},
        {"http://example.invalid/a.ts", nullptr, "http://example.invalid/a.ts"},
        {"pipe:0", nullptr, "pipe:0"},
        {"frames%03d.png", "image2", "frames%03d.png"},  // the format opens its files itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AVInputFormat* fmt = c.format ? av_find_input_format(c.format) : nullptr;
        if (c.format) {
            ASSERT_NE(fmt, nullptr);
        }
        EXPECT_EQ(MediaUrl(c.name, fmt), c.url);
    }
}
