// Volumes: split archives (numbered files side by side) and spanned ones.
//
// Reading: the volumes of a set are opened together and read as one stream, their bytes
// one after another. The directory's (volume, offset) pairs become offsets in that stream,
// so extracting, testing and copying stored entries work as they do on a single file.
// Before the directory is trusted, every place it names is checked against the volume
// sizes, so that a missing or cut volume is reported by its name instead of showing up
// later as damaged entries.
//
// Writing: a commit builds the new archive as one file beside the last volume, then cuts it
// into volumes written under temporary names next to their own names. Only when every
// volume is complete and synced are they renamed, the last volume (the one that holds the
// directory and carries the archive's name) last of all; a journal written before the
// first rename lists them, so that an open after a crash finishes what was begun. A
// cancel or a failure before that removes what was written, and the files of an archive
// that was there before stay as they were. A set keeps the size of its volumes when it
// is written again (unless a size is asked for).
//
// Layout of a set: every local header lies whole on one volume (data run on across volume
// ends), every directory record too; the directory's entries and the end records name the
// volume an entry or the directory starts on and the offset within that volume; the end
// record (after the Zip64 pair when one is needed) is on the last volume, which carries the
// archive's own name.
//
// Spanning (one volume per removable disk) has no removable disks to work with here: the
// volumes become the same numbered files as a split archive, and the next-disk question
// (the blank-volume event) is asked for each of them, its answer naming the file; a volume
// to read that is not there is asked for as a disk to insert. Drive labels are not
// written, and free space is that of the file system the volume goes to.
#include "ZADialogs.h"
#include "ZAReadOnlyStream.h"
#include "ZATempFiles.h"
#include "ZipArchiver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace orvane {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kCopyPiece = 1000000;  // bytes copied across volumes at a time
constexpr int64_t kMinFreeSpace = 65536;

bool HasLowerLetter(const std::string& s)
{
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string AsciiLower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// The file that Path names, found as Windows finds it: the exact name first, then a name
// of the same folder that differs only in the case of ASCII letters. Empty when none.
std::string ExistingFile(const std::string& Path)
{
    std::error_code ec;
    if (Path.empty())
        return {};
    if (fs::is_regular_file(Path, ec))
        return Path;
    const fs::path p(Path);
    const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    const std::string want = AsciiLower(p.filename().string());
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (AsciiLower(it->path().filename().string()) == want && it->is_regular_file(ec))
            return p.has_parent_path() ? (folder / it->path().filename()).string() : it->path().filename().string();
    }
    return {};
}

void SyncFolderOf(const std::string& Path)
{
    const fs::path p(Path);
    const std::string folder = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A volume that is shorter than the directory says: the archive's message for a damaged
// archive, with the volume named.
// A volume shorter than the set's records say.
EZAException VolumeDamaged(const std::string& VolumeName)
{
    EZAException e(57, "ZipArchiver");
    e.Because("volume \"" + VolumeName + "\" is truncated");
    return e;
}

// The volumes of a set read as one stream, in volume order.
class TZAVolumeSetStream : public TZAReadOnlyStream {
public:
    explicit TZAVolumeSetStream(const std::vector<std::string>& Names)
    {
        int64_t at = 0;
        for (const std::string& n : Names) {
            try {
                m_Files.push_back(std::make_unique<TFileStream>(n, TFileStream::fmOpenRead));
            } catch (const EStreamError&) {
                throw EZAException(33, {n}, "ZipArchiver");
            }
            m_Starts.push_back(at);
            m_Sizes.push_back(m_Files.back()->Size());
            at += m_Sizes.back();
        }
        m_Size = at;
    }

    const std::vector<int64_t>& Starts() const { return m_Starts; }
    const std::vector<int64_t>& Sizes() const { return m_Sizes; }

private:
    int64_t ReadPiece(int64_t Pos, uint8_t* Out, int64_t Count) override
    {
        const size_t v = VolumeAt(Pos);
        const int64_t inVolume = Pos - m_Starts[v];
        m_Files[v]->SetPosition(inVolume);
        return m_Files[v]->Read(Out, std::min(Count, m_Sizes[v] - inVolume));
    }
    size_t VolumeAt(int64_t Pos) const
    {
        const auto it = std::upper_bound(m_Starts.begin(), m_Starts.end(), Pos);
        size_t v = size_t(it - m_Starts.begin()) - 1;
        while (v + 1 < m_Sizes.size() && m_Sizes[v] == 0)
            ++v;
        return v;
    }
    std::vector<std::unique_ptr<TFileStream>> m_Files;
    std::vector<int64_t> m_Starts, m_Sizes;
};

// The end records at the tail of one volume file.
struct TZATail {
    TZAZipCentralDirEnd End{};
    int64_t EndAt = -1;  // offset of the end record in the file
    bool Zip64 = false;
    TZAZip64CentralDirEndLocator Locator{};
};

bool ReadTail(TStream& S, uint32_t Signature, TZATail& Tail)
{
    const int64_t size = S.Size();
    const int64_t w = std::min<int64_t>(size, 65600);
    if (w < 22)
        return false;
    std::vector<uint8_t> buf(static_cast<size_t>(w));
    S.SetPosition(size - w);
    S.ReadBuffer(buf.data(), w);
    for (int64_t i = w - 22; i >= 0; --i) {
        uint32_t sig;
        std::memcpy(&sig, &buf[size_t(i)], 4);
        if (sig != Signature)
            continue;
        TZAZipCentralDirEnd e;
        std::memcpy(&e, &buf[size_t(i)], 22);
        if (e.startDiskNumber > e.diskNumber || e.entriesOnDisk > e.entriesCentralDir || e.commentLength > w - i - 22)
            continue;
        Tail.End = e;
        Tail.EndAt = size - w + i;
        if (i >= 20) {
            std::memcpy(&Tail.Locator, &buf[size_t(i - 20)], 20);
            Tail.Zip64 = Tail.Locator.signature == kZip64LocatorSig;
        }
        return true;
    }
    return false;
}

}  // namespace

// --------------------------------------------------------------------------- names

bool TZABaseArchiver::SpansVolumes() const
{
    return FSpanningMode != smNone && !FInMemory && !IsCustomStream;
}

namespace {

struct TVolumeNaming {
    std::string Name, Base, Ext;
    bool Stub = false, LowerCase = false, F = false;

    std::string Suffix(const std::string& s) const { return LowerCase ? AsciiLower(s) : s; }
    std::string Advanced(int n) const
    {
        char b[32];
        std::snprintf(b, sizeof b, "_%.3u", unsigned(n + 1));
        return Base + b + Ext;
    }
    std::string Classic(int n) const
    {
        char b[32];
        std::snprintf(b, sizeof b, "%.2d", n + 1);
        return Base + Suffix(F ? ".F" : ".Z") + b;
    }
};

}  // namespace

std::string TZABaseArchiver::MakeVolumeFileName(const std::string& Name, int VolumeNumber, bool Check)
{
    const fs::path p(Name);
    TVolumeNaming v;
    v.Name = Name;
    v.Ext = p.extension().string();
    v.Base = (p.has_parent_path() ? (p.parent_path() / p.stem()).string() : p.stem().string());
    v.Stub = (DMHandle && DMHandle->StubSize > 0) || !FSFXStub.empty() || AsciiLower(v.Ext).find(".exe") != std::string::npos;
    // Windows does not tell "arc.Z01" from "arc.z01"; peers on file systems that do look for
    // the case of the archive's own extension, so the numbered names take that case.
    v.LowerCase = HasLowerLetter(v.Ext);
    v.F = FCompressionMethod > 251;
    const bool advanced = FSpanningOptions.AdvancedNaming;
    auto checked = [&](const std::string& first, const std::string& other) {
        if (!Check)
            return first;
        if (std::string found = ExistingFile(first); !found.empty())
            return found;
        const std::string found = ExistingFile(other);
        return found.empty() ? first : found;
    };
    if (FSpanningMode == smSpanning) {
        if (v.Stub)
            v.Ext = ".exe";
        if (VolumeNumber < 0)
            return Name;
        const std::string plain = v.Base + v.Ext, numbered = v.Advanced(VolumeNumber);
        return advanced ? checked(numbered, plain) : checked(plain, numbered);
    }
    if (FSpanningMode != smSplitting)
        return Name;
    if (VolumeNumber < 0)
        return v.Stub ? v.Base + v.Suffix(v.F ? ".ZA" : ".ZIP") : Name;
    if (VolumeNumber == 0 && v.Stub)
        return v.Base + ".exe";
    return advanced ? checked(v.Advanced(VolumeNumber), v.Classic(VolumeNumber))
                    : checked(v.Classic(VolumeNumber), v.Advanced(VolumeNumber));
}

// Volumes of a set sit side by side whatever the mode: here a spanned archive's volumes
// are numbered files as well.
std::string TZABaseArchiver::SetVolumeName(int VolumeNumber, bool Check)
{
    const TZASpanningMode mode = FSpanningMode;
    FSpanningMode = smSplitting;
    std::string name;
    try {
        name = MakeVolumeFileName(FFileName, VolumeNumber, Check);
        if (Check && VolumeNumber == 0 && ExistingFile(name).empty()) {
            // Opened from its last volume, a self-extracting set has its stub in NAME.exe.
            const fs::path p(FFileName);
            const std::string exe = ExistingFile((p.has_parent_path() ? (p.parent_path() / p.stem()).string()
                                                                      : p.stem().string()) + ".exe");
            if (!exe.empty())
                name = exe;
        }
    } catch (...) {
        FSpanningMode = mode;
        throw;
    }
    FSpanningMode = mode;
    return name;
}

int64_t TZABaseArchiver::DiskFreeSpace(const std::string& FileName)
{
    const fs::path p(FileName);
    const std::string folder = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0)
        return -1;
    return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

// --------------------------------------------------------------------------- events

// Without a handler, a spanned archive's disks are asked for with OK/Cancel questions where
// a Qt application with windows runs; elsewhere nobody can be asked to insert a disk: a
// blank volume is taken as offered, and a volume to read is taken when its file is there.
void TZABaseArchiver::DoRequestBlankVolume(int VolumeNumber, std::string& VolumeFileName, bool& Cancel)
{
    if (VolumeNumber < 0)
        VolumeNumber = 0;
    VolumeFileName = SetVolumeName(VolumeNumber, false);
    Cancel = false;
    m_VolumeAsked = false;
    if (OnRequestBlankVolume)
        OnRequestBlankVolume(*this, VolumeNumber + 1, VolumeFileName, Cancel);
    else if (const auto ok = AskForDisk("Please insert a blank disk #" + std::to_string(VolumeNumber + 1)))
        Cancel = !*ok;
}

void TZABaseArchiver::DoRequestFirstVolume(std::string& VolumeFileName, bool& Cancel)
{
    VolumeFileName = SetVolumeName(0, !OnRequestFirstVolume);
    Cancel = false;
    m_VolumeAsked = false;
    if (OnRequestFirstVolume) {
        OnRequestFirstVolume(*this, 1, VolumeFileName, Cancel);
    } else if (const auto ok = AskForDisk("Please insert the first disk")) {
        Cancel = !*ok;
        VolumeFileName = SetVolumeName(0, true);
    } else {
        Cancel = ExistingFile(VolumeFileName).empty() && FileOpenMode != kFileModeCreate;
    }
}

void TZABaseArchiver::DoRequestLastVolume(std::string& VolumeFileName, bool& Cancel)
{
    VolumeFileName = SetVolumeName(-1, true);
    Cancel = false;
    m_VolumeAsked = false;
    if (OnRequestLastVolume) {
        OnRequestLastVolume(*this, FVolumeNumberInfo.FLastVolumeNumber + 1, VolumeFileName, Cancel);
        return;
    }
    auto ok = AskForDisk("Please insert the last disk");
    if (!ok) {
        Cancel = ExistingFile(VolumeFileName).empty();
        return;
    }
    // Asked until the file is on the disk inserted or the user gives up.
    while (*ok && ExistingFile(VolumeFileName = SetVolumeName(-1, true)).empty()) {
        ok = AskForDisk("File '" + VolumeFileName +
                        "' not found on inserted disk. Please insert last disk with required file");
        if (!ok)
            break;  // the application went while the question waited
    }
    Cancel = !ok || !*ok;
}

void TZABaseArchiver::DoRequestMiddleVolume(int VolumeNumber, std::string& VolumeFileName, bool& Cancel)
{
    VolumeFileName = SetVolumeName(VolumeNumber, !OnRequestMiddleVolume);
    Cancel = false;
    m_VolumeAsked = false;
    if (OnRequestMiddleVolume) {
        OnRequestMiddleVolume(*this, VolumeNumber + 1, VolumeFileName, Cancel);
    } else if (const auto ok = AskForDisk("Please insert disk #" + std::to_string(VolumeNumber + 1))) {
        Cancel = !*ok;
        VolumeFileName = SetVolumeName(VolumeNumber, true);
    } else {
        Cancel = ExistingFile(VolumeFileName).empty();
    }
}

std::optional<bool> TZABaseArchiver::AskForDisk(const std::string& Text)
{
    if (FSpanningMode != smSpanning)
        return std::nullopt;
    const auto ok = AskOkCancel(Text);
    m_VolumeAsked = ok.has_value();
    return ok;
}

// --------------------------------------------------------------------------- reading

bool TZABaseArchiver::OpenVolumeSet()
{
    m_VolumeNames.clear();
    const uint32_t endSig = SignatureSetOf(isZIPFormat, FORVANEFormat).End;
    TZATail tail;
    std::string lastName = FFileName;
    std::unique_ptr<TFileStream> lastFile;
    bool found = ReadTail(*FCompressedStream, endSig, tail);
    if (!found && AsciiLower(fs::path(FFileName).extension().string()).find(".exe") != std::string::npos) {
        // The self-extracting first volume of a split set: the directory is in the last one.
        lastName = ExistingFile(SetVolumeName(-1, true));
        if (!lastName.empty() && lastName != FFileName) {
            try {
                lastFile = std::make_unique<TFileStream>(lastName, TFileStream::fmOpenRead);
            } catch (const EStreamError&) {
                throw EZAException(33, {lastName}, "ZipArchiver");
            }
            found = ReadTail(*lastFile, endSig, tail);
        }
        if (!found)
            return false;
    }
    TStream& last = lastFile ? *lastFile : *FCompressedStream;
    if (!found) {
        // No end record of any variant: a cut last volume of a set whose first volume lies
        // beside it.
        TZATail other;
        if (!ReadTail(last, kZipEndSig, other) && !ReadTail(last, kOrvaneEndSig, other) &&
            !ReadTail(last, kLegacyEndSig, other)) {
            const bool advanced = FSpanningOptions.AdvancedNaming;
            bool beside = false;
            for (const bool naming : {false, true}) {
                FSpanningOptions.AdvancedNaming = naming;
                const std::string first = ExistingFile(SetVolumeName(0, false));
                beside = beside || (!first.empty() && first != FFileName);
            }
            FSpanningOptions.AdvancedNaming = advanced;
            if (beside)
                throw VolumeDamaged(FFileName);
        }
        return false;
    }
    TZAZip64CentralDirEnd z64{};
    int64_t z64At = -1;
    int64_t lastDisk = tail.End.diskNumber;
    if (tail.Zip64) {
        lastDisk = int64_t(tail.Locator.totalNumberOfDisks) - 1;
        if (tail.Locator.startDiskNumber == uint32_t(lastDisk)) {
            const uint64_t at = tail.Locator.offsetStartDirEnd;
            if (at <= uint64_t(tail.EndAt) - 20 && uint64_t(tail.EndAt) - 20 - at >= 56) {
                last.SetPosition(int64_t(at));
                last.ReadBuffer(&z64, 56);
                z64At = int64_t(at);
            }
        }
    }
    if (lastDisk <= 0 || (tail.End.diskNumber == 0 && !tail.Zip64))
        return false;
    if (lastDisk > 0xFFFFF)
        throw EZAException(57, "ZipArchiver");

    // Split when the volume before the last is a file beside it; else the volumes were
    // spanned over disks, and the volume requests say where each one is.
    const std::string beforeLast = ExistingFile(SetVolumeName(int(lastDisk - 1), true));
    FSpanningMode = beforeLast.empty() ? smSpanning : smSplitting;
    if (!beforeLast.empty()) {
        // The set's own naming names its volumes from here on (requests, errors, rewrites).
        bool advanced = FSpanningOptions.AdvancedNaming;
        FSpanningOptions.AdvancedNaming = !advanced;
        if (ExistingFile(SetVolumeName(int(lastDisk - 1), false)) == beforeLast)
            advanced = !advanced;
        FSpanningOptions.AdvancedNaming = advanced;
    }
    FVolumeNumberInfo.Init();
    FVolumeNumberInfo.FLastVolumeNumber = int32_t(lastDisk);
    FVolumeNumberInfo.SetLastVolume(true);

    std::vector<std::string> names(size_t(lastDisk) + 1);
    names.back() = lastName;
    for (int64_t n = 0; n < lastDisk; ++n) {
        std::string previous;
        for (;;) {
            std::string name;
            bool cancel = false;
            if (n == 0)
                DoRequestFirstVolume(name, cancel);
            else
                DoRequestMiddleVolume(int(n), name, cancel);
            const std::string found = ExistingFile(name);
            if (!cancel && !found.empty()) {
                names[size_t(n)] = found;
                break;
            }
            // A user asked on the screen is asked again until the disk is there or the
            // question is cancelled. Otherwise a volume that is not there is named; a request
            // cancelled by its handler, or answered twice with the same missing file, ends
            // the open.
            if (cancel && m_VolumeAsked)
                throw EZAException(45, "ZipArchiver");
            if (m_VolumeAsked)
                continue;
            if (cancel && !name.empty() && ((n == 0 && !OnRequestFirstVolume) || (n > 0 && !OnRequestMiddleVolume)))
                throw EZAException(12, {name}, "ZipArchiver");
            if (cancel || name.empty())
                throw EZAException(45, "ZipArchiver");
            if (name == previous)
                throw EZAException(12, {name}, "ZipArchiver");
            previous = name;
        }
    }

    uint32_t startDisk = tail.End.startDiskNumber;
    int64_t dirOffset = tail.End.offsetStartDir, dirSize = tail.End.centralDirSize;
    int64_t recordAt = tail.EndAt;  // where the directory ends, in the last volume
    if (z64At >= 0 && z64.signature == kZip64EndSig) {
        if (tail.End.startDiskNumber == kAllOnes16)
            startDisk = z64.startDiskNumber;
        if (tail.End.offsetStartDir == kAllOnes32)
            dirOffset = int64_t(z64.offsetStartDir);
        if (tail.End.centralDirSize == kAllOnes32)
            dirSize = int64_t(z64.centralDirSize);
        recordAt = z64At;
    } else if (tail.Zip64) {
        recordAt = tail.EndAt - 20;
    }
    LoadVolumeSet(names, startDisk, dirOffset, dirSize, recordAt);
    return true;
}

void TZABaseArchiver::LoadVolumeSet(const std::vector<std::string>& Names, uint32_t StartDisk, int64_t DirOffset,
                                    int64_t DirSize, int64_t RecordAt)
{
    auto set = std::make_unique<TZAVolumeSetStream>(Names);
    const std::vector<int64_t> starts = set->Starts(), sizes = set->Sizes();
    const size_t lastDisk = Names.size() - 1;

    // A cut volume moves everything behind it: the bytes of the volumes between two places
    // the directory names no longer add up. The shortest of those volumes is the cut one.
    auto culprit = [&](size_t from, size_t to) {
        size_t best = from;
        for (size_t v = from; v <= to && v < sizes.size(); ++v)
            if (sizes[v] < sizes[best])
                best = v;
        return Names[best];
    };
    // Values from the archive: compared without sums that could overflow.
    if (StartDisk > lastDisk || DirOffset < 0 || DirSize < 0 || RecordAt < 0)
        throw EZAException(57, "ZipArchiver");
    if (DirOffset > sizes[StartDisk])
        throw VolumeDamaged(Names[StartDisk]);
    const int64_t dirAt = starts[StartDisk] + DirOffset;
    const int64_t dirEnd = starts[lastDisk] + RecordAt;
    if (StartDisk < lastDisk && (dirEnd < dirAt || dirEnd - dirAt != DirSize))
        throw VolumeDamaged(culprit(StartDisk, lastDisk - 1));

    // Written again, the set keeps the size of its volumes (all but the last are full)
    // unless a size is asked for: without one it would come back as a single volume.
    if (FSpanningMode == smSplitting && FSpanningOptions.VolumeSize == vsAutoDetect && sizes.size() > 1) {
        FSpanningOptions.VolumeSize = vsCustom;
        FSpanningOptions.SetCustomVolumeSize(*std::max_element(sizes.begin(), sizes.end() - 1));
    }
    FOwnedStream = std::move(set);
    FCompressedStream = FOwnedStream.get();
    TZADirManager& dm = *DMHandle;
    dm.SetCompressedStream(*FCompressedStream);
    dm.Settings().VolumeStarts = starts;
    dm.OpenDir();

    // Offsets within volumes become offsets in the set.
    struct TPlace {
        int64_t At;
        size_t Disk;
        int Index;
    };
    std::vector<TPlace> places;
    for (int i = 0; i < dm.CDir.Count(); ++i) {
        TDirItem& it = *dm.CDir.GetItemPtr(i);
        const uint32_t disk = it.CentralDir.diskNumberStart == kAllOnes16 ? it.Zip64ExtInfo.diskNumberStart
                                                                          : it.CentralDir.diskNumberStart;
        const int64_t rel = it.LocalHeaderOffset();
        if (disk > lastDisk || rel < 0)
            throw EZAException(57, "ZipArchiver");
        if (rel > sizes[disk] - 30)
            throw VolumeDamaged(Names[disk]);
        const int64_t at = starts[disk] + rel;
        if (at < int64_t(kAllOnes32) && it.CentralDir.relOffsetLH != kAllOnes32) {
            it.CentralDir.relOffsetLH = uint32_t(at);
        } else {
            it.CentralDir.relOffsetLH = kAllOnes32;
            it.Zip64ExtInfo.relOffsetLH = at;
            it.bHugeFile = true;
        }
        places.push_back({at, disk, i});
    }
    std::sort(places.begin(), places.end(), [](const TPlace& a, const TPlace& b) { return a.At < b.At; });
    for (size_t k = 0; k < places.size(); ++k) {
        const TDirItem& it = *dm.CDir.GetItemPtr(places[k].Index);
        TZAZipLocalHeader lh{};
        FCompressedStream->SetPosition(places[k].At);
        FCompressedStream->ReadBuffer(&lh, 30);
        const uint64_t length = 30ull + lh.nameLength + lh.extraLength + uint64_t(it.CompressedSize());
        const int64_t next = k + 1 < places.size() ? places[k + 1].At : dirAt;
        const size_t nextDisk = k + 1 < places.size() ? places[k + 1].Disk : StartDisk;
        if (!IsLocalSignature(lh.signature))
            throw VolumeDamaged(culprit(0, places[k].Disk));
        // The next record (or the directory) on a later volume must not begin inside this one.
        if (nextDisk > places[k].Disk && next >= places[k].At && uint64_t(next - places[k].At) < length)
            throw VolumeDamaged(culprit(places[k].Disk, nextDisk - 1));
    }

    // The end record in memory describes the set as one stream, as the commit reads it.
    dm.CentralDirOffset = dirAt;
    if (dirAt < int64_t(kAllOnes32))
        dm.CentralDirEnd.offsetStartDir = uint32_t(dirAt);
    else
        dm.CentralDirEnd.offsetStartDir = kAllOnes32, dm.Zip64CentralDirEnd.offsetStartDir = uint64_t(dirAt);
    m_VolumeNames = Names;
}

// --------------------------------------------------------------------------- writing

namespace {

// Writes the volumes of one commit under temporary names; they get their own names only
// when all are complete.
class TZAVolumeWriter {
public:
    TZAVolumeWriter(TZABaseArchiver& A, const std::string& TempPrefix) : m_A(A), m_Prefix(TempPrefix) {}
    ~TZAVolumeWriter() { Discard(); }

    int Volume() const { return m_Volume; }
    const std::vector<std::string>& Names() const { return m_Names; }
    int64_t VolumeBytes() const { return m_Bytes; }

    // Room left on the current volume: the free space of its file system, capped by the
    // volume size when one applies.
    int64_t Room()
    {
        int64_t free = m_A.DiskFreeSpace(m_Temps.back());
        if (free < 0)
            free = INT64_MAX / 2;
        const int64_t limit = Limit(m_Volume);
        if (limit > 0)
            free = std::min(free, limit - m_Bytes);
        return free;
    }

    // Writes Count bytes; with Reserve -1 they may be cut at any byte, otherwise they go
    // whole onto a volume that has room for them and Reserve more. False: cancelled.
    bool Write(const void* Data, int64_t Count, int64_t Reserve)
    {
        const auto* p = static_cast<const uint8_t*>(Data);
        if (m_Volume < 0 && !Next())
            return false;
        while (Count > 0) {
            const int64_t free = Room();
            if (free < 0)
                throw EZAException(46);
            if (Reserve == -1 || free >= Count + Reserve) {
                const int64_t n = std::min(Count, free);
                Put(p, n);
                p += n;
                Count -= n;
            } else if (m_Bytes == 0 && Limit(m_Volume) > 0 && Limit(m_Volume) < Count + Reserve) {
                throw EZAException(46);  // a piece that no volume of this size can hold
            }
            if (Count > 0 && !Next())
                return false;
        }
        return true;
    }

    // Written on the current volume whatever its size (the end record with its comment).
    void WriteDirect(const void* Data, int64_t Count) { Put(static_cast<const uint8_t*>(Data), Count); }

    bool Copy(TStream& From, int64_t Offset, int64_t Count, bool Progress)
    {
        if (Count <= 0)
            return true;
        bool cancel = false;
        if (Progress) {
            m_A.DoCopyTempFileProgress(0, ppStart, cancel);
            if (cancel)
                return false;
        }
        std::vector<uint8_t> buf(size_t(std::min(Count, kCopyPiece)));
        From.SetPosition(Offset);
        const int64_t total = Count;
        while (Count > 0) {
            const int64_t n = std::min<int64_t>(Count, int64_t(buf.size()));
            From.ReadBuffer(buf.data(), n);
            if (!Write(buf.data(), n, -1))
                return false;
            Count -= n;
            if (Progress) {
                m_A.DoCopyTempFileProgress(double(total - Count) * 100.0 / double(total), ppProcess, cancel);
                if (cancel)
                    return false;
            }
        }
        if (Progress) {
            m_A.DoCopyTempFileProgress(100, ppEnd, cancel);
            if (cancel)
                return false;
        }
        return true;
    }

    // Opens the next volume (a cancelled request raises native 45).
    bool Next()
    {
        m_File.reset();
        ++m_Volume;
        m_Info.SetVolumeNumber(m_Volume);
        std::string name;
        for (;;) {
            bool cancel = false;
            m_A.DoRequestBlankVolume(m_Volume, name, cancel);
            if (cancel || name.empty())
                throw EZAException(45, "ZipArchiver");
            const int64_t free = m_A.DiskFreeSpace(name);
            const int64_t limit = Limit(m_Volume);
            if (free < 0 || (free > kMinFreeSpace && (limit < 1 || m_A.SpanningMode() != smSpanning || free >= limit)))
                break;
            m_A.DoDiskFull(m_Volume, name, cancel);  // without a handler: native 65
            if (cancel)
                throw EZAException(45, "ZipArchiver");
        }
        const fs::path p(name);
        const std::string folder = p.has_parent_path() ? p.parent_path().string() : std::string(".");
        // A fresh file, locked while it is ours: a killed commit's volumes are cleared
        // with the archive's other temporaries at its next open for writing.
        m_Locks.push_back(std::make_unique<TZALockedTempFile>());
        const std::string templ = m_Locks.back()->Create(folder, m_Prefix);
        // The permissions a new file gets (the process's umask applies).
        ::chmod(templ.c_str(), 0666 & ~CreationMask());
        m_Temps.push_back(templ);
        m_Names.push_back(name);
        m_File = std::make_unique<TFileStream>(templ, TFileStream::fmOpenReadWrite);
        m_Bytes = 0;
        return true;
    }

    // Renames the volumes to their names, the last one to LastName (the real file behind
    // the archive's name), and removes the old volumes Removals, under a journal; returns
    // the names. LastLock receives the locked descriptor of the new last volume.
    std::vector<std::string> Finish(const std::string& LastName, const std::vector<std::string>& Removals, int& LastLock,
                                    int OldLastFd)
    {
        m_File.reset();
        m_Names.back() = LastName;
        for (const std::string& t : m_Temps) {
            const int fd = ::open(t.c_str(), O_RDWR | O_CLOEXEC);
            const bool synced = fd >= 0 && ::fsync(fd) == 0;
            const int err = errno;
            if (fd >= 0)
                ::close(fd);
            if (!synced)
                throw EZAException(46).About(t, err);
        }
        // The journal names the volumes within the set's folder only. Volumes that went to
        // other folders (other disks of a spanned set) take their names first.
        std::vector<std::pair<std::string, std::string>> renames, local;
        for (size_t i = 0; i < m_Temps.size(); ++i)
            renames.emplace_back(fs::absolute(m_Temps[i]).string(), fs::absolute(m_Names[i]).string());
        renames.back().second = LastName;
        const fs::path folder = fs::path(LastName).parent_path();
        std::vector<bool> inFolder(renames.size());
        for (size_t i = 0; i < renames.size(); ++i) {
            const fs::path from(renames[i].first), to(renames[i].second);
            inFolder[i] = from.parent_path() == folder && to.parent_path() == folder;
            if (inFolder[i]) {
                local.emplace_back(from.filename().string(), to.filename().string());
                continue;
            }
            std::error_code ec;
            fs::rename(from, to, ec);
            if (ec)
                throw EZAException(19, {m_Names[i]}, "ZipArchiver").Because(ec.message());
            m_Temps[i].clear();
            SyncFolderOf(to.string());
        }
        std::vector<std::string> localRemovals;
        for (const std::string& r : Removals)
            if (fs::path(r).parent_path() == folder)
                localRemovals.push_back(fs::path(r).filename().string());
        struct stat oldLast {}, newLast {};
        if (OldLastFd >= 0)
            ::fstat(OldLastFd, &oldLast);
        ::fstat(m_Locks.back()->Fd(), &newLast);
        // The writer's lock goes with the new last volume; readers of the set wait while its
        // volumes change names, and find the new set once they may go on.
        if (!TryLockFile(m_Locks.back()->Fd()))
            throw EZAException(32, "ZipArchiver");
        TZACommitLock readersWait;
        readersWait.Acquire(OldLastFd, 0);
        TZAJournal journal;
        journal.BeginSet(LastName, oldLast, newLast, local, localRemovals);
        for (size_t i = 0; i < m_Temps.size(); ++i) {
            if (!inFolder[i])
                continue;
            std::error_code ec;
            fs::rename(renames[i].first, renames[i].second, ec);
            if (ec)
                throw EZAException(19, {m_Names[i]}, "ZipArchiver").Because(ec.message());
            m_Temps[i].clear();
            SyncFolderOf(renames[i].second);
        }
        LastLock = m_Locks.back()->Detach();
        m_Locks.clear();
        m_Temps.clear();
        for (const std::string& r : Removals) {
            std::error_code ec;
            if (fs::remove(r, ec))
                SyncFolderOf(r);
        }
        journal.Finish();
        return m_Names;
    }

    void Discard()
    {
        m_File.reset();
        for (const std::string& t : m_Temps) {
            std::error_code ec;
            if (!t.empty())
                fs::remove(t, ec);
        }
        m_Temps.clear();
        m_Locks.clear();
    }

private:
    int64_t Limit(int Volume)
    {
        TZAVolumeNumberInfo info;
        info.SetVolumeNumber(Volume);
        return m_A.SpanningOptions().GetVolumeSize(info);
    }
    void Put(const uint8_t* p, int64_t n)
    {
        if (n <= 0)
            return;
        if (m_File->Write(p, n) != n)
            throw EZAException(46).Because(m_File->WriteFailure());
        m_Bytes += n;
    }

    TZABaseArchiver& m_A;
    std::string m_Prefix;
    std::unique_ptr<TFileStream> m_File;
    std::vector<std::string> m_Temps, m_Names;
    std::vector<std::unique_ptr<TZALockedTempFile>> m_Locks;
    int m_Volume = -1;
    int64_t m_Bytes = 0;
    TZAVolumeNumberInfo m_Info;
};

}  // namespace

void TZABaseArchiver::WriteVolumesFrom(const std::string& ImageName)
{
    TZADirManager& dm = *DMHandle;
    TFileStream image(ImageName, TFileStream::fmOpenRead);
    const int64_t dirStart = dm.CentralDirOffset;
    struct TRecord {
        int Index;
        int64_t At, Header, Data;
    };
    std::vector<TRecord> records;
    for (int i = 0; i < dm.CDir.Count(); ++i) {
        const TDirItem& it = *dm.CDir.GetItemPtr(i);
        TZAZipLocalHeader lh{};
        image.SetPosition(it.LocalHeaderOffset());
        image.ReadBuffer(&lh, 30);
        records.push_back({i, it.LocalHeaderOffset(), 30 + int64_t(lh.nameLength) + lh.extraLength, it.CompressedSize()});
    }
    std::sort(records.begin(), records.end(), [](const TRecord& a, const TRecord& b) { return a.At < b.At; });

    const int64_t firstLimit = [&] {
        TZAVolumeNumberInfo first;
        first.SetFirstVolume(true);
        return FSpanningOptions.GetVolumeSize(first);
    }();
    if (dm.StubSize > 0 && firstLimit != -1 && firstLimit < dm.StubSize)
        throw EZAException(47);

    const std::string lastName = SetVolumeName(-1, false);
    const std::string lastReal = RealFileName(lastName);
    TZAVolumeWriter w(*this, CommitTempPrefix(lastReal));
    struct TRebind {
        TZABaseArchiver& A;
        ~TRebind() { A.RebindDirStream(); }
    } rebind{*this};
    auto cancelled = [&] {
        FProgressCancel = true;
        w.Discard();
    };

    // Entries: each local header whole on one volume, the data cut wherever a volume ends.
    int64_t pos = 0;
    for (const TRecord& r : records) {
        if (r.At < pos)
            throw EZAException(57, "ZipArchiver");
        if (!w.Copy(image, pos, r.At - pos, false))
            return cancelled();
        std::vector<uint8_t> header(size_t(r.Header));
        image.SetPosition(r.At);
        image.ReadBuffer(header.data(), r.Header);
        if (!w.Write(header.data(), r.Header, 0))
            return cancelled();
        TDirItem& it = *dm.CDir.GetItemPtr(r.Index);
        const int disk = w.Volume();
        const int64_t rel = w.VolumeBytes() - r.Header;
        FVolumeNumberInfo.SetVolumeNumber(disk);
        if (disk > 0xFFFE) {
            it.CentralDir.diskNumberStart = kAllOnes16;
            it.Zip64ExtInfo.diskNumberStart = uint32_t(disk);
        } else {
            it.CentralDir.diskNumberStart = uint16_t(disk);
        }
        if (rel >= int64_t(kAllOnes32) || it.CentralDir.relOffsetLH == kAllOnes32) {
            it.CentralDir.relOffsetLH = kAllOnes32;
            it.Zip64ExtInfo.relOffsetLH = rel;
            it.bHugeFile = true;
        } else {
            it.CentralDir.relOffsetLH = uint32_t(rel);
        }
        if (!w.Copy(image, r.At + r.Header, r.Data, true))
            return cancelled();
        pos = r.At + r.Header + r.Data;
    }
    if (dirStart > pos && !w.Copy(image, pos, dirStart - pos, false))
        return cancelled();

    // The directory, each entry's record whole on one volume.
    TMemoryStream dir;
    dm.SaveDir(true, &dir);
    const int64_t count = dm.CDir.Count();
    int64_t at = 0, dirSize = 0, dirRel = -1;
    int dirDisk = -1;
    const std::string& bytes = dir.Data();
    for (int64_t i = 0; i < count; ++i) {
        TZAZipCentralDir cd;
        std::memcpy(&cd, bytes.data() + at, 46);
        const int64_t n = 46 + int64_t(cd.nameLength) + cd.extraLength + cd.commentLength;
        if (!w.Write(bytes.data() + at, n, 0))
            return cancelled();
        if (dirDisk < 0)
            dirDisk = w.Volume(), dirRel = w.VolumeBytes() - n;
        at += n;
        dirSize += n;
    }
    if (dirDisk < 0) {
        if (w.Volume() < 0)
            w.Next();
        dirDisk = w.Volume(), dirRel = w.VolumeBytes();
    }

    // End records: the Zip64 pair whole on one volume; the end record and the comment go
    // behind it on the same volume whatever its size.
    const bool zip64 = count > 0xFFFE || dirRel > int64_t(0xFFFFFFFE) || dirSize > int64_t(0xFFFFFFFE) ||
                       dirDisk > 0xFFFE || w.Volume() > 0xFFFE || w.VolumeBytes() > int64_t(0xFFFFFFFE);
    TZAZipCentralDirEnd end = dm.CentralDirEnd;
    if (zip64) {
        TZAZip64CentralDirEnd z{};
        TZAZip64CentralDirEndLocator loc{};
        uint8_t pair[76];
        if (w.Room() < 76)
            w.Next();
        const uint32_t disk = uint32_t(w.Volume());
        z.signature = kZip64EndSig;
        z.centralDirEndSize = 44;
        z.versionMadeBy = z.versionNeededToExtract = kVersionZip64;
        z.diskNumber = disk;
        z.startDiskNumber = uint32_t(dirDisk);
        z.entriesOnDisk = z.entriesCentralDir = uint64_t(count);
        z.centralDirSize = uint64_t(dirSize);
        z.offsetStartDir = uint64_t(dirRel);
        loc.signature = kZip64LocatorSig;
        loc.startDiskNumber = disk;
        loc.offsetStartDirEnd = uint64_t(w.VolumeBytes());
        loc.totalNumberOfDisks = disk + 1;
        std::memcpy(pair, &z, 56);
        std::memcpy(pair + 56, &loc, 20);
        if (!w.Write(pair, 76, 0))
            return cancelled();
    }
    const int64_t lastDisk = w.Volume();
    end.diskNumber = lastDisk > 0xFFFE ? kAllOnes16 : uint16_t(lastDisk);
    end.startDiskNumber = dirDisk > 0xFFFE ? kAllOnes16 : uint16_t(dirDisk);
    end.entriesOnDisk = end.entriesCentralDir = count > 0xFFFE ? kAllOnes16 : uint16_t(count);
    end.centralDirSize = dirSize > int64_t(0xFFFFFFFE) ? kAllOnes32 : uint32_t(dirSize);
    end.offsetStartDir = dirRel > int64_t(0xFFFFFFFE) ? kAllOnes32 : uint32_t(dirRel);
    end.commentLength = uint16_t(dm.ArchiveComment.size());
    w.WriteDirect(&end, 22);
    w.WriteDirect(dm.ArchiveComment.data(), int64_t(dm.ArchiveComment.size()));

    // All volumes are complete: they take their names, and the set is read from them.
    // Volumes of the set this one replaces that the new set does not reuse (it has fewer
    // volumes, or other names) would only mislead: they go with the same journal.
    std::vector<std::string> reused;
    for (size_t v = 0; v + 1 < w.Names().size(); ++v)
        reused.push_back(fs::absolute(w.Names()[v]).string());
    std::vector<std::string> gone;
    for (const std::string& old : m_VolumeNames) {
        std::error_code ec;
        const std::string full = fs::absolute(old).string();
        if (std::find(reused.begin(), reused.end(), full) == reused.end() && !fs::equivalent(old, lastName, ec))
            gone.push_back(full);
    }
    // The set is read anew from its volumes below. What this update did to each entry (that
    // it wrote it, how, and from which file) is not in the volumes: it is kept, as a commit
    // of a single file keeps it, for the steps after the commit (a move removes the sources
    // of the entries it wrote by it).
    struct TDone {
        std::string Name, SrcFileName;
        TZAProcessOperation Operation;
    };
    std::vector<std::optional<TDone>> done(size_t(dm.CDir.Count()));
    for (int i = 0; i < dm.CDir.Count(); ++i)
        if (const TDirItem& it = *dm.CDir.GetItemPtr(i); it.Modified)
            done[size_t(i)] = TDone{it.Name, it.SrcFileName, it.Operation};
    int lastLock = -1;
    const std::vector<std::string> names = w.Finish(lastReal, gone, lastLock, m_WriterLock.Fd());
    m_WriterLock.Adopt(lastLock);
    FVolumeNumberInfo.FLastVolumeNumber = int32_t(lastDisk);
    FVolumeNumberInfo.SetLastVolume(true);
    FOwnedStream.reset();
    FCompressedStream = nullptr;
    const int64_t recordAt = zip64 ? int64_t(std::filesystem::file_size(lastName)) - 22 - end.commentLength - 76
                                   : int64_t(std::filesystem::file_size(lastName)) - 22 - end.commentLength;
    dm.Settings().VolumeStarts.clear();
    LoadVolumeSet(names, uint32_t(dirDisk), dirRel, dirSize, recordAt);
    VolumeFileName = lastName;
    // The directory was written in the order of the array and read back in it: an entry
    // takes back its marks only where the same name stands at the same place.
    if (size_t(dm.CDir.Count()) == done.size())
        for (int i = 0; i < dm.CDir.Count(); ++i)
            if (TDirItem& it = *dm.CDir.GetItemPtr(i); done[size_t(i)] && it.Name == done[size_t(i)]->Name) {
                it.Modified = true;
                it.Operation = done[size_t(i)]->Operation;
                it.SrcFileName = done[size_t(i)]->SrcFileName;
            }
}

}  // namespace orvane
