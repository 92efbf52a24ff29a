// The named-stream helpers' promises under random sequences of writes, piecewise
// writes (committed or dropped), reads, size queries and deletes on a few files and
// stream names, checked after every step against a model: a stream holds exactly
// what was last committed to it, a dropped writer changes nothing, a deleted stream
// is gone, and no temporary file is ever left behind.

#include "FuzzCheck.h"
#include "StreamPath.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

using namespace orvane;
namespace fs = std::filesystem;

namespace {

const fs::path& Dir()
{
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "orvane-fuzz-streams-XXXXXX").string();
        FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
        std::atexit([] { std::error_code ec; fs::remove_all(Dir(), ec); });
        return fs::path(tmpl);
    }();
    return dir;
}

const char* const kFiles[] = {"clip.data", "b", "with space.data"};
const char* const kNames[] = {"Stream.Info", "Stream[0].Index", "File_a", "x"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    for (const auto& e : fs::directory_iterator(Dir()))
        fs::remove_all(e.path());

    std::map<std::string, std::string> model;
    std::unique_ptr<TStreamWriter> writer;
    std::string writerPath, writerData;
    bool writerOk = false;

    auto pick = [&] {
        const std::string file = (Dir() / kFiles[fdp.ConsumeIntegralInRange<size_t>(0, 2)]).string();
        return StreamPath(file, kNames[fdp.ConsumeIntegralInRange<size_t>(0, 3)]);
    };

    int steps = 0;
    while (fdp.remaining_bytes() > 0 && ++steps < 64) {
        const std::string path = pick();
        switch (fdp.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: {
            const std::string bytes = fdp.ConsumeRandomLengthString(512);
            std::string err;
            // A stream that this thread's open writer holds refuses a second writer at once.
            const bool held = writer && path == writerPath;
            FUZZ_CHECK(WriteStream(path, bytes, &err) != held);
            if (!held)
                model[path] = bytes;
            break;
        }
        case 1: {
            const std::optional<std::string> got = ReadStream(path);
            const auto it = model.find(path);
            FUZZ_CHECK(got.has_value() == (it != model.end()));
            FUZZ_CHECK(!got || *got == it->second);
            break;
        }
        case 2: {
            std::string err;
            // Refused too, unless there is nothing to delete.
            const bool held = writer && path == writerPath && model.count(path) != 0;
            FUZZ_CHECK(DeleteStream(path, &err) != held);
            if (!held) {
                model.erase(path);
                FUZZ_CHECK(!StreamExists(path));
            }
            break;
        }
        case 3: {
            const auto it = model.find(path);
            FUZZ_CHECK(StreamExists(path) == (it != model.end()));
            FUZZ_CHECK(StreamSize(path) == (it == model.end() ? -1 : static_cast<int64_t>(it->second.size())));
            break;
        }
        case 4:  // a new piecewise writer (dropping one still open)
            writer = std::make_unique<TStreamWriter>(path);
            writerPath = path;
            writerData.clear();
            writerOk = writer->Open();
            FUZZ_CHECK(writerOk);
            break;
        case 5:
            if (writer) {
                const std::string piece = fdp.ConsumeRandomLengthString(256);
                FUZZ_CHECK(writer->Write(piece.data(), piece.size()));
                writerData += piece;
            }
            break;
        default:
            if (writer) {
                // No other step could change the stream meanwhile: the commit puts
                // exactly this writer's bytes in place.
                FUZZ_CHECK(writer->Commit());
                model[writerPath] = writerData;
                writer.reset();
            }
            break;
        }
    }
    writer.reset();  // dropped before its commit: leaves nothing behind

    std::set<std::string> present;
    for (const auto& e : fs::directory_iterator(Dir()))
        present.insert(e.path().string());
    std::set<std::string> expected;
    for (const auto& [p, bytes] : model) {
        expected.insert(p);
        const std::optional<std::string> got = ReadStream(p);
        FUZZ_CHECK(got && *got == bytes);
    }
    FUZZ_CHECK(present == expected);
    return 0;
}
