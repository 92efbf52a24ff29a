#include "ZipText.h"

#include "ToolText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace orvane::zipcli {

namespace {

bool gQuiet = false;

}  // namespace

std::string Escaped(const std::string& name)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            // ESC, BEL, BS and the rest would act on the terminal instead of showing.
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            // The controls U+0080 to U+009F in UTF-8 (U+009B starts a terminal command too).
            const auto d = static_cast<unsigned char>(name[++i]);
            out += "\\u00";
            out += kHex[d >> 4];
            out += kHex[d & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void ApplyWriteOptions(TZipArchiver& z, const TWriteOptions& o)
{
    z.Options().OEMFileNames = o.oemNames;
    z.SetZip64Mode(o.zip64Always ? zmAlways : zmAuto);
    if (o.level >= 0)
        z.SetCompressionMode(uint8_t(o.level));
    z.SetPassword(o.password);
    if (o.aes)
        z.SetEncryptionMethod(o.aes == 128 ? caAES_128 : o.aes == 192 ? caAES_192 : caAES_256);
}

const char* OptionValue(int argc, char** argv, int i, std::string& Problem)
{
    if (i + 1 < argc)
        return argv[i + 1];
    Problem = std::string(argv[i]) + " needs a value";
    return nullptr;
}

int ParseWriteOption(int argc, char** argv, int i, TWriteOptions& o, std::string& Problem)
{
    const std::string arg = argv[i];
    if (arg == "--zip64-always") {
        o.zip64Always = true;
        return 1;
    }
    if (arg == "--no-oem-names") {
        o.oemNames = false;
        return 1;
    }
    if (arg != "--password" && arg != "--aes" && arg != "--level")
        return 0;
    const char* value = OptionValue(argc, argv, i, Problem);
    if (!value)
        return -1;
    const std::string v = value;
    if (arg == "--password") {
        o.password = v;
    } else if (arg == "--aes") {
        if (v != "128" && v != "192" && v != "256") {
            Problem = "--aes takes 128, 192 or 256, not '" + v + "'";
            return -1;
        }
        o.aes = std::atoi(v.c_str());
    } else {
        if (v.size() != 1 || v[0] < '0' || v[0] > '9') {
            Problem = "--level takes 0 to 9, not '" + v + "'";
            return -1;
        }
        o.level = v[0] - '0';
    }
    return 2;
}

int UsageError(const std::string& what)
{
    return tooltext::UsageError("orvane-zip", what);
}

int PrintFailure(const std::exception& e)
{
    const auto* z = dynamic_cast<const EZAException*>(&e);
    std::fprintf(stderr, "%d\t%s\n", z ? z->NativeError : 0, e.what());
    return 1;
}

EZAFileError::EZAFileError(int NativeErr, const std::string& Path, const std::string& Reason)
    : EZAException(NativeErr, {Path}), m_Text(std::string(EZAException::what()) + " (" + Reason + ")")
{
}

void TellJournalNote(const TZipArchiver& z)
{
    if (!z.JournalNote().empty())
        std::fprintf(stderr, "orvane-zip: %s\n", z.JournalNote().c_str());
}

void RequireReadableFile(const std::string& Path, int NativeErr)
{
    if (const auto reason = tooltext::UnreadableFileReason(Path))
        throw EZAFileError(NativeErr, Path, *reason);
}

std::string FileToReplace(const std::string& Path, int NativeErr)
{
    const TOutputTarget t = ResolveOutputTarget(Path);
    switch (t.Kind) {
    case TOutputTarget::New:
    case TOutputTarget::File:
        return t.Path;
    case TOutputTarget::Direct:
        throw EZAFileError(NativeErr, Path, "not a regular file: it is left as it is");
    case TOutputTarget::Refused:
        break;
    }
    throw EZAFileError(NativeErr, Path, t.Why);
}

bool WriteWholeFile(const std::string& Out, const std::function<void(const std::string&)>& Write)
{
    if (Out != "-" && ResolveOutputTarget(Out).Kind != TOutputTarget::Direct) {
        Write(FileToReplace(Out, 19));
        return false;
    }
    TOutputFile out(Out);
    // The archive is made whole in a folder of this run's own, then copied out as it is.
    std::string folder = (std::filesystem::temp_directory_path() / "orvane-zip-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        throw EZAFileError(19, folder, tooltext::SystemReason(errno));
    struct Removed {
        const std::string& folder;
        ~Removed()
        {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } removed{folder};
    const std::string made = folder + "/made.zip";
    Write(made);
    TFileStream in(made, TFileStream::fmOpenRead);
    std::vector<char> buf(1 << 20);
    for (int64_t n; (n = in.Read(buf.data(), static_cast<int64_t>(buf.size()))) > 0;)
        out.Write(buf.data(), static_cast<size_t>(n));
    out.Commit();
    return out.IsStandardOutput();
}

void SetQuiet(bool quiet)
{
    gQuiet = quiet;
}

bool Quiet()
{
    return gQuiet;
}

void ShowProgress(TZipArchiver& z, TToolProgress& progress)
{
    if (!progress.Enabled())
        return;
    auto count = std::make_shared<int>(0);
    z.OnFileProgress = [&progress, count](TZABaseArchiver&, const std::string& name, double percent, TZAProcessOperation,
                                          TZAProgressPhase phase, bool&) {
        if (phase == ppStart)
            ++*count;
        char head[48];
        std::snprintf(head, sizeof head, "file %d, %3.0f%%: ", *count, percent);
        progress.Show(head + name, phase == ppStart);
    };
}

int64_t TOutputFileStream::Read(void*, int64_t)
{
    throw EReadError("an output is written, not read");
}

int64_t TOutputFileStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    m_Out.Write(buffer, static_cast<size_t>(count));
    m_Position += count;
    return count;
}

int64_t TOutputFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int64_t target = origin == TSeekOrigin::soBeginning ? offset : m_Position + offset;
    if (target != m_Position)
        throw EWriteError("an output is written in order");
    return m_Position;
}

}  // namespace orvane::zipcli
