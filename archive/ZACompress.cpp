// The item compressor and decompressor: raw deflate through zlib or stored bytes, the
// CRC-32, the traditional PKWARE cipher or WinZip AES, Zip64 sizes, progress and cancel.
#include "ZABufferedStream.h"
#include "ZipArchiver.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <random>

namespace orvane {

namespace {

// Any value other than the two named ones gives 256, so callers test with IsAES first.
int KeyBitsOf(TZACryptoAlgorithm a)
{
    return a == caAES_128 ? 128 : a == caAES_192 ? 192 : 256;
}

bool IsAES(TZACryptoAlgorithm a)
{
    return a == caAES_128 || a == caAES_192 || a == caAES_256;
}

// Window bits of -15 ask zlib for raw deflate, with no zlib header or trailer, which is how ZIP
// entries hold it. ok guards deflateEnd and tells CompressItem whether there is a stream to work
// with.
struct TDeflater {
    z_stream z{};
    bool ok = false;
    explicit TDeflater(int level) { ok = deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~TDeflater()
    {
        if (ok)
            deflateEnd(&z);
    }
};

struct TInflater {
    z_stream z{};
    TInflater()
    {
        // A throw from the constructor means the destructor never runs, so inflateEnd only sees a
        // stream that was set up.
        if (inflateInit2(&z, -15) != Z_OK)
            throw EZAException(8, "ZipArchiver");
    }
    ~TInflater() { inflateEnd(&z); }
};

// CRC of the whole source, read once in pieces; the source is put back at 0.
uint32_t SourceCRC(TStream& Source, int64_t Size, int B)
{
    // At least one byte even for an empty source, so the buffer is never empty.
    std::vector<uint8_t> buf(size_t(std::min<int64_t>(B, std::max<int64_t>(Size, 1))));
    // The running value is kept uninverted here and in the callers; the finished CRC is its
    // complement, ~crc.
    uint32_t crc = 0xFFFFFFFF;
    Source.SetPosition(0);
    int64_t left = Size;
    while (left > 0) {
        const int64_t n = Source.Read(buf.data(), std::min<int64_t>(left, int64_t(buf.size())));
        if (n <= 0)
            break;
        crc = UpdateCRC32(crc, buf.data(), size_t(n));
        left -= n;
    }
    Source.SetPosition(0);
    return crc;
}

}  // namespace

// Writes all of Count or nothing that counts: a short write or a stream error goes to DoDiskFull,
// which decides between another try and cancelling. False is returned only after FProgressCancel
// is set, and CompressItem relies on that to tell a cancel from a failure.
bool TZABaseArchiver::WriteWithRetry(TStream& Stream, const void* Buffer, int64_t Count)
{
    if (Count <= 0)
        return true;
    const int64_t start = Stream.Position();
    for (;;) {
        int64_t written = 0;
        std::string why;
        try {
            written = Stream.Write(Buffer, Count);
            why = Stream.WriteFailure();
        } catch (const EStreamError& e) {
            // Count is above zero here, so -1 can never pass for a complete write.
            written = -1;
            why = e.what();
        }
        if (written == Count)
            return true;
        // Preset to true, so a DoDiskFull that leaves it alone ends the operation instead of
        // looping for ever.
        bool cancel = true;
        try {
            DoDiskFull(-1, FFileName, cancel);
        } catch (EZAException& e) {
            // An exception raised by DoDiskFull goes on to the caller, given the stream's reason,
            // or else the file name, if it has no detail yet.
            if (e.Detail.empty())
                e.Because(why.empty() ? FFileName : why);
            throw;
        }
        if (cancel) {
            FProgressCancel = true;
            return false;
        }
        // A partial write has moved the position; going back lets the next try overwrite it from
        // the first byte.
        Stream.SetPosition(start);
    }
}

// Sends Source through CRC, deflate, cipher and output in chunks. processed counts source bytes
// and written counts output bytes including encryption blocks; only processed == Size at the end
// means success. Otherwise the result is false after a cancel and exception 34 without one.
bool TZABaseArchiver::CompressItem(TStream& Source, TStream& Output, TDirItem& Entry, int64_t Size)
{
    Source.SetPosition(0);
    int64_t processed = 0, written = 0;
    uint32_t crc = 0xFFFFFFFF;
    // Header changes are made on this copy and reach the entry through writeBack, which replaces
    // the whole CentralDir; anything set directly in Entry.CentralDir before then is lost.
    TZAZipCentralDir cd = Entry.CentralDir;
    const int mode = Entry.CompressionMode;
    const int B = BufferSizeOfMode(mode);
    const bool encrypted = !Entry.Password.empty();
    std::unique_ptr<TAESCryptoTransform> aes;
    TZAPkKeys keys;
    if (encrypted && IsAES(FZACryptoAlgorithm)) {
        aes = std::make_unique<TAESCryptoTransform>(KeyBitsOf(FZACryptoAlgorithm), 2, Entry.CompressionMethod);
        // Method 99 marks a WinZip AES entry; the real method stays in Entry.CompressionMethod,
        // which the code below goes by.
        cd.compMethod = 99;
        Entry.ZAEncryptionAlgorithm = FZACryptoAlgorithm;
    }
    auto writeBack = [&] { Entry.CentralDir = cd; };
    try {
        if (isZIPFormat || FORVANEFormat) {
            std::vector<uint8_t> in(size_t(std::max<int64_t>(1, std::min<int64_t>(B, Size))));
            std::vector<uint8_t> out;
            TDeflater def(mode);
            if (def.ok) {
                if (encrypted) {
                    // The PKWARE header, written ahead of the data, holds two bytes of the CRC, so
                    // an encrypted source is read once beforehand. The main loop then leaves crc
                    // alone.
                    crc = SourceCRC(Source, Size, B);
                    if (aes) {
                        aes->Initialize(TZACryptMode::Encrypt, Entry);
                        aes->GenerateKey(FPassword.empty() ? Entry.Password : FPassword);
                        const std::vector<uint8_t> start = aes->GetFileStorageStartBlock();
                        // The exception leaves all the nested blocks at once; the catch below
                        // swallows it because WriteWithRetry has set FProgressCancel.
                        if (!WriteWithRetry(Output, start.data(), int64_t(start.size())))
                            throw std::runtime_error("cancelled");
                        written += int64_t(start.size());
                    } else {
                        keys.Init(Entry.Password);
                        std::random_device rd;
                        std::mt19937 gen(rd());
                        // Ten random bytes, then the two high bytes of the CRC, by which a reader
                        // can test a password. A CRC of 0x12345678 gives header[10] = 0x34 and
                        // header[11] = 0x12. Encrypting it also advances the keys, so the data
                        // must follow with the same keys object.
                        uint8_t header[12];
                        for (int i = 0; i < 10; ++i)
                            header[i] = uint8_t(gen());
                        const uint32_t c = ~crc;
                        header[10] = uint8_t(c >> 16);
                        header[11] = uint8_t(c >> 24);
                        keys.Encrypt(header, 12);
                        if (!WriteWithRetry(Output, header, 12))
                            throw std::runtime_error("cancelled");
                        written += 12;
                    }
                }
                // The loop runs only for a Size above zero, so the division by FProgressMax is
                // never by zero.
                FProgressMax = Size;
                while (processed < Size) {
                    FProgress = processed;
                    if (FProgressEnabled) {
                        DoFileProgress(Entry.SrcFileName, double(FProgress) / double(FProgressMax) * 100, Entry.Operation,
                                       ppProcess, FProgressCancel);
                        if (FProgressCancel)
                            break;
                        const double pct = FProcessedFilesTotalSize <= 0
                                               ? 50.0
                                               : double(FProcessedFilesSize + FProgress) / double(FProcessedFilesTotalSize) * 100;
                        DoOverallProgress(pct, Entry.Operation, ppProcess, FProgressCancel);
                        if (FProgressCancel)
                            break;
                    }
                    const int64_t n = std::min<int64_t>(B, Size - processed);
                    // A source shorter than Size stops here with processed too small, which ends
                    // in exception 34.
                    if (Source.Read(in.data(), n) != n)
                        break;
                    if (!encrypted)
                        crc = UpdateCRC32(crc, in.data(), size_t(n));
                    const bool last = n == Size - processed;
                    // The output bytes: the chunk itself when stored, else what deflate made
                    // of it (the buffer keeps its size from chunk to chunk; no copies).
                    uint8_t* outData = in.data();
                    size_t outLen = size_t(n);
                    if (Entry.CompressionMethod != 0) {
                        // One deflate call per chunk in the stored layout; a chunk that does
                        // not fit the first buffer goes on into a grown one, never cut.
                        const size_t want = size_t((n + n / 10 + 267) & ~int64_t(255));
                        if (out.size() < want)
                            out.resize(want);
                        def.z.next_in = in.data();
                        def.z.avail_in = uInt(n);
                        size_t have = 0;
                        // Z_SYNC_FLUSH brings out everything for this chunk and Z_FINISH closes
                        // the stream on the last one. A completely filled buffer may mean more
                        // output is waiting, so it is doubled and deflate called again; next_out
                        // is worked out afresh each pass because resize can move the data.
                        for (;;) {
                            def.z.next_out = out.data() + have;
                            def.z.avail_out = uInt(out.size() - have);
                            const int rc = deflate(&def.z, last ? Z_FINISH : Z_SYNC_FLUSH);
                            have = out.size() - def.z.avail_out;
                            if (rc == Z_STREAM_ERROR)
                                break;
                            if (def.z.avail_out != 0 || (last && rc == Z_STREAM_END))
                                break;
                            out.resize(out.size() * 2);
                        }
                        outData = out.data();
                        outLen = have;
                    }
                    processed += n;
                    // Encryption comes after compression and works in place. For stored data that
                    // overwrites the input buffer, which does no harm as the CRC was taken in the
                    // earlier pass.
                    if (encrypted) {
                        if (aes)
                            aes->EncryptBuffer(outData, 0, int64_t(outLen), outData, 0);
                        else
                            keys.Encrypt(outData, outLen);
                    }
                    if (!WriteWithRetry(Output, outData, int64_t(outLen))) {
                        // Taken back so that a failed write of the last chunk cannot leave
                        // processed equal to Size and pass for success.
                        processed -= n;
                        break;
                    }
                    written += int64_t(outLen);
                }
                FProcessedFilesSize += Size;
                // The closing AES block belongs only behind complete data. If it cannot be
                // written, -1 keeps processed from matching any Size, even zero.
                if (aes && processed == Size) {
                    const std::vector<uint8_t> end = aes->GetFileStorageEndBlock();
                    if (WriteWithRetry(Output, end.data(), int64_t(end.size())))
                        written += int64_t(end.size());
                    else
                        processed = -1;
                }
                // Provisional values, cut to 32 bits, for the paths that end without success; the
                // success path below sets them again with the Zip64 rules.
                cd.compSize = uint32_t(written);
                cd.unCompSize = uint32_t(Size);
                cd.crc32 = ~crc;
            }
        }
    } catch (const std::runtime_error& e) {
        // Only a plain runtime_error after a cancel is swallowed. An EZAException is always passed
        // on, with the entry's header brought up to date first.
        if (dynamic_cast<const EZAException*>(&e) || !FProgressCancel) {
            writeBack();
            throw;
        }
    }
    if (processed == Size) {
        // Each size is judged on its own: one at or over the limit goes to Zip64ExtInfo, and its
        // 32-bit field is filled with ones to point there. zmAlways does this for both, however
        // small.
        if (written >= m_Zip64Limit || FZip64Mode == zmAlways) {
            Entry.bHugeFile = true;
            cd.compSize = kAllOnes32;
            Entry.Zip64ExtInfo.compSize = written;
        } else {
            cd.compSize = uint32_t(written);
        }
        if (Size >= m_Zip64Limit || FZip64Mode == zmAlways) {
            Entry.bHugeFile = true;
            cd.unCompSize = kAllOnes32;
            Entry.Zip64ExtInfo.uncompSize = Size;
        } else {
            cd.unCompSize = uint32_t(Size);
        }
        cd.crc32 = ~crc;
        // The loop never ran for an empty source, so there is no deflate stream and the entry must
        // not claim one.
        if (Size == 0) {
            // Stored; an AES entry keeps its method 99 (the actual one is in its AES block),
            // or readers would take it for a PKWARE-encrypted one.
            Entry.CompressionMethod = 0;
            cd.compMethod = aes ? 99 : 0;
        }
        writeBack();
        // Whether Zip64 is needed depends on the compressed size, so this refusal comes only after
        // the data are written.
        if (Entry.bHugeFile && FZip64Mode == zmDisabled)
            throw EZAException(41, {Entry.SrcFileName}, "ZipArchiver");
        return true;
    }
    writeBack();
    if (!FProgressCancel)
        throw EZAException(34, {Size, processed}, "ZipArchiver");
    return false;
}

// Expects Archive at the entry's local header. Count 0 extracts and verifies the whole entry; a
// larger Count writes only that many bytes from StartPosition on. Bad or refused data give false,
// while method 9 throws.
bool TZABaseArchiver::DecompressItem(TStream& Archive, TStream& Output, TDirItem& Entry, int32_t Count, int64_t StartPosition)
{
    const TZAZipCentralDir cd = Entry.CentralDir;
    const bool encrypted = (cd.genPurposeFlag & kFlagEncrypted) != 0;
    std::unique_ptr<TAESCryptoTransform> aes;
    if (encrypted && cd.extractVersion < kVersionLegacy && IsAES(Entry.ZAEncryptionAlgorithm)) {
        aes = std::make_unique<TAESCryptoTransform>(KeyBitsOf(Entry.ZAEncryptionAlgorithm), 2, Entry.CompressionMethod);
        aes->Initialize(TZACryptMode::Decrypt, Entry);
    }
    int64_t produced = 0, read = 0;
    // The 30 bytes are the fixed part of the local header. Only its name and extra lengths and the
    // fields for the PKWARE password check are used; sizes and the final CRC come from Entry.
    TZAZipLocalHeader lh{};
    FSkipFile = false;
    if (Archive.Read(&lh, 30) != 30)
        return false;
    // The data start behind the name and the extra field; a seek that cannot get there
    // (lengths running past the archive) leaves nothing of this entry to read.
    if (!SeekExactly(Archive, Archive.Position() + int64_t(lh.nameLength) + lh.extraLength))
        return false;
    uint32_t crc = 0xFFFFFFFF;
    int64_t C = Entry.CompressedSize();
    const int64_t U = Entry.UncompressedSize();
    // In an unsplit archive the data cannot reach into the central directory: with 500 bytes
    // declared but 100 left before it, C becomes 100. A negative result is refused below.
    if (FSpanningMode == smNone && DMHandle)
        C = std::min<int64_t>(C, DMHandle->CentralDirOffset - Archive.Position());
    FProgressMax = StartPosition + Count;
    // Keeps the progress division away from zero, even for an empty entry.
    if (FProgressMax == 0)
        FProgressMax = U != 0 ? U : 2;
    const uint16_t M = Entry.CompressionMethod;
    if (M == 9)
        throw EZAException(55);
    if (M != 0 && M != 8)
        return false;
    // A declared size far beyond what the stored bytes could give is refused before any
    // output: deflate cannot expand more than about 1032 to 1.
    if (C < 0 || (M == 8 && U > C * 1100 + 1024) || (M == 0 && U > C))
        return false;

    bool result = true;
    TZAPkKeys keys;
    if (encrypted) {
        // From here on C counts data bytes alone, without the AES start and end blocks or the
        // 12-byte PKWARE header.
        C -= aes ? aes->GetFileStorageStartBlockSize() + aes->GetFileStorageEndBlockSize() : 12;
        if (C < 0)
            return false;
        // Each try has to read the encryption header from its beginning, so its position is kept.
        // The last try also leaves the cipher ready for the data.
        const int64_t H = Archive.Position();
        bool wrong = false;
        do {
            Archive.SetPosition(H);
            if (aes) {
                aes->LoadFileStorageStartBlock(Archive, 0);
                wrong = !aes->CheckPassword(FPassword, Entry);
            } else {
                wrong = FPassword.empty() || !CheckPKZipHeader(Archive, FPassword, lh.genPurposeFlag, lh.lastModTime, lh.crc32, keys);
            }
            // With the password event suppressed nobody can be asked, so there is one try;
            // otherwise the loop runs until the password fits or the file is skipped.
            if (FSuppressPasswordEvent)
                break;
            if (wrong)
                DoPassword(Entry.Name, FPassword, FSkipFile);
        } while (wrong && !FSkipFile);
        if (FSkipFile)
            return false;
    }
    TInflater inf;
    // 1 MiB each at most; a small entry gets buffers of its own size.
    std::vector<uint8_t> in(size_t(std::clamp<int64_t>(C, 1, 0x100000)));
    // The AES code covers the stored bytes, so it is checked over them first, before
    // anything is deciphered: a tampered entry hands the caller nothing.
    if (aes && cd.extractVersion < kVersionLegacy && !AuthenticateStoredData(Archive, *aes, C, in) &&
        !FExtractCorruptedFiles)
        return false;
    std::vector<uint8_t> out(size_t(std::clamp<int64_t>(U, 4096, 0x100000)));
    // Returns false once the user has cancelled. The overall figure counts files, not bytes: half
    // of the file after 2 finished ones out of 4 gives (2 + 0.5) / 4, or 62.5 percent.
    auto progress = [&](const std::string& name) {
        if (!FProgressEnabled)
            return true;
        DoFileProgress(name, double(FProgress) / double(FProgressMax) * 100, Entry.Operation, ppProcess, FProgressCancel);
        if (FProgressCancel)
            return false;
        const double pct = FProcessedFileCount > 0
                               ? (FProcessedFileNo + double(FProgress) / double(FProgressMax)) / FProcessedFileCount * 100
                               : 0;
        DoOverallProgress(pct, Entry.Operation, ppProcess, FProgressCancel);
        return !FProgressCancel;
    };
    // A part (Count > 0) ends where the range asked for ends: nothing behind it is
    // decompressed, and only the range itself is written, from the output's position on.
    const int64_t wanted = StartPosition + Count;
    const int64_t outStart = Output.Position();
    bool failed = false;   // the data are damaged or more than the entry declares
    bool stopped = false;  // a write failed
    auto enough = [&] { return Count > 0 && produced >= wanted; };
    // Bytes [produced, produced + n) of the entry's data.
    auto emit = [&](const uint8_t* p, int64_t n) {
        // Tested before writing, so the output never gets more than the declared size.
        if (produced + n > U) {
            failed = true;
            return;
        }
        if (Count == 0) {
            if (!WriteWithRetry(Output, p, n)) {
                stopped = true;
                return;
            }
            crc = UpdateCRC32(crc, p, size_t(n));
        } else {
            // Cuts the block down to the range. For StartPosition 100 and Count 50, a block of 100
            // bytes at produced = 80 gives from = 20 and to = 70, so 50 bytes are written.
            const int64_t from = std::clamp<int64_t>(StartPosition - produced, 0, n);
            const int64_t to = std::clamp<int64_t>(wanted - produced, 0, n);
            if (to > from && !WriteWithRetry(Output, p + from, to - from)) {
                stopped = true;
                return;
            }
        }
        // Bytes ahead of the range count too, as produced is the position within the entry and not
        // the amount written.
        produced += n;
    };
    bool ended = false;
    // A part also starts at the entry's first byte, since inflate and the PKWARE keys depend on
    // everything before it.
    while (read < C && !ended && !enough()) {
        const int64_t L = std::min<int64_t>(0x100000, C - read);
        if (Archive.Read(in.data(), L) != L)
            return false;
        if (encrypted) {
            if (aes)
                aes->DecryptBuffer(in.data(), 0, L, in.data(), 0);
            else
                keys.Decrypt(in.data(), size_t(L));
        }
        if (M == 8) {
            inf.z.next_in = in.data();
            inf.z.avail_in = uInt(L);
            for (;;) {
                FProgress = int64_t(inf.z.total_out);
                if (!progress(Entry.Name))
                    break;
                int64_t room = int64_t(out.size());
                // Inflate gets no more room than the range still needs. The room stays above zero
                // because enough() ends the loop first.
                if (Count > 0)
                    room = std::min(room, wanted - produced);
                inf.z.next_out = out.data();
                inf.z.avail_out = uInt(room);
                const int rc = inflate(&inf.z, Z_NO_FLUSH);
                // Z_BUF_ERROR with no input left is no damage: the previous call filled the buffer
                // exactly and inflate now needs the next chunk.
                if (rc < 0 && !(rc == Z_BUF_ERROR && inf.z.avail_in == 0)) {
                    failed = true;
                    break;
                }
                emit(out.data(), room - int64_t(inf.z.avail_out));
                if (failed || stopped)
                    break;
                if (rc == Z_STREAM_END) {
                    ended = true;
                    break;
                }
                // Spent input with space left in the buffer means inflate holds nothing back. If
                // the buffer is full, more output may be pending, so it goes round again.
                if (enough() || (inf.z.avail_out != 0 && inf.z.avail_in == 0))
                    break;
            }
        } else {
            // Pieces of at most 65535 bytes let progress and cancel be handled several times
            // within a 1 MiB chunk.
            for (int64_t off = 0; off < L && !enough();) {
                const int64_t n = std::min<int64_t>(65535, L - off);
                FProgress = read + off + n;
                if (!progress(Entry.Name))
                    break;
                emit(in.data() + off, n);
                if (failed || stopped)
                    break;
                off += n;
            }
        }
        if (failed)
            return false;
        read += L;
        if (stopped || FProgressCancel)
            break;
    }
    if (Count > 0) {
        // The caller finds the output positioned at the start of the range. The stored CRC covers
        // the whole entry, so none is compared for a part.
        Output.SetPosition(outStart);
        return result && !stopped;
    }
    // Also catches a whole extraction cut short by a cancel or a failed write.
    if (produced != U)
        result = false;
    // Entries of the legacy signature set carry no checksum this reader could check;
    // every other entry is checked, whatever version it claims.
    const bool unchecked = cd.extractVersion >= kVersionLegacy && cd.signature == kLegacyCentralSig;
    if (result && !FSkipFile && !unchecked) {
        if (aes) {
            // The end block lies behind all C data bytes, but deflate may have ended before the
            // last chunk was read, so the unread rest is skipped. Fewer than 10 bytes left cannot
            // hold the block.
            if (!SeekExactly(Archive, Archive.Position() + (C - read)) || Archive.Size() - Archive.Position() < 10)
                return false;
            aes->LoadFileStorageEndBlock(Archive, 0);
            result = !aes->IsDirItemCorrupted(Entry, ~crc);
        } else {
            result = cd.crc32 == ~crc;
        }
    }
    return result;
}

}  // namespace orvane
