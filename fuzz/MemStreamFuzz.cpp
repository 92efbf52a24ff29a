// The read-only memory stream over a borrowed block and the stored-string reader: a
// program of seeks, reads and size changes from the input runs over the input's own
// bytes; every read stays inside the block and gives the bytes a model says.

#include "CommonLibs.h"
#include "FuzzCheck.h"
#include "QVMemStream.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace orvane;

// Checks the string reader first, then runs the remaining input as steps against the borrowed
// stream. The model is just pos and visible; block must outlive qs and stay unchanged, since the
// expected bytes are taken from it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const std::vector<uint8_t> block = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 4096));

    // The string reader over a growable stream holding the block.
    {
        TMemoryStream ms(std::string(block.begin(), block.end()));
        while (ms.Remaining() > 0) {
            const int64_t before = ms.Position();
            const std::string s = ReadUTF8String(ms);
            // An empty stored string still moves the position by its eight-byte prefix, so an
            // unmoved position means that nothing could be read. Without the break the loop would
            // never end.
            if (ms.Position() == before) {
                FUZZ_CHECK(s.empty());
                break;
            }
            FUZZ_CHECK(ms.Position() == before + 8 + static_cast<int64_t>(s.size()));
            FUZZ_CHECK(std::memcmp(s.data(), block.data() + before + 8, s.size()) == 0);
        }
        ms.SetPosition(0);
        // Half the block is always there to be read; a block of 0 or 1 bytes gives 0 and skips the
        // check.
        const int32_t count = static_cast<int32_t>(block.size() / 2);
        if (count > 0)
            FUZZ_CHECK(ReadUTF8String(ms, count) == std::string(block.begin(), block.begin() + count));
    }

    TQVMemStream qs;
    qs.SetPointer(block.data(), static_cast<int64_t>(block.size()));
    int64_t pos = 0;
    int64_t visible = static_cast<int64_t>(block.size());
    // Choosing a step uses up at least one byte, so the loop ends.
    while (fdp.remaining_bytes() > 0) {
        switch (fdp.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: {
            // Positions before the start and past the end are kept as given, not clamped.
            const int64_t to = fdp.ConsumeIntegralInRange<int64_t>(-16, visible + 16);
            FUZZ_CHECK(qs.Seek(to, TSeekOrigin::soBeginning) == to);
            pos = to;
            break;
        }
        case 1: {
            const int64_t by = fdp.ConsumeIntegralInRange<int64_t>(-64, 64);
            pos += by;
            FUZZ_CHECK(qs.Seek(by, TSeekOrigin::soCurrent) == pos);
            break;
        }
        case 2: {
            const int64_t count = fdp.ConsumeIntegralInRange<int64_t>(-4, 600);
            // The extra byte guards the end: after a full or a short read, the first byte past the
            // n returned must still be 0xEE.
            std::vector<uint8_t> buf(static_cast<size_t>(std::max<int64_t>(count, 0)) + 1, 0xEE);
            const int64_t n = qs.Read(buf.data(), count);
            // With 100 visible bytes, a read of 50 at position 90 must give 10.
            const int64_t expect = (pos < 0 || count < 0 || pos >= visible) ? 0 : std::min(count, visible - pos);
            FUZZ_CHECK(n == expect);
            FUZZ_CHECK(n == 0 || std::memcmp(buf.data(), block.data() + pos, static_cast<size_t>(n)) == 0);
            FUZZ_CHECK(buf[static_cast<size_t>(n)] == 0xEE);
            pos += n;
            break;
        }
        case 3: {
            std::vector<uint8_t> buf(fdp.ConsumeIntegralInRange<size_t>(0, 64));
            // Offset and count may lie outside the buffer; what was read must still fit in it.
            const int64_t offset = fdp.ConsumeIntegralInRange<int64_t>(-4, 70);
            const int64_t count = fdp.ConsumeIntegralInRange<int64_t>(-4, 70);
            const int64_t n = qs.Read(buf, offset, count);
            FUZZ_CHECK(n >= 0 && (n == 0 || offset + n <= static_cast<int64_t>(buf.size())));
            pos += n;
            break;
        }
        default: {
            const int64_t to = fdp.ConsumeIntegralInRange<int64_t>(-8, static_cast<int64_t>(block.size()) + 8);
            qs.SetDataSize(to);
            // The size is clamped to the block, but the position stays, so it may now lie past the
            // end.
            visible = std::min<int64_t>(std::max<int64_t>(to, 0), static_cast<int64_t>(block.size()));
            FUZZ_CHECK(qs.Size() == visible);
            break;
        }
        }
        FUZZ_CHECK(qs.Position() == pos);
    }
    TMemoryStream copy;
    qs.SaveToStream(copy);
    FUZZ_CHECK(copy.Size() == visible);
    return 0;
}
