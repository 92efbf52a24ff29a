/*
 * Turns parsed options into archiver settings, finds and opens the files to read or replace, and
 * formats entries, progress and errors for printing. ReadWriteOptions checks the options into a
 * TWriteOptions, which ApplyWriteOptions then copies to an archiver. OpenExisting and
 * WriteWholeFile report trouble by throwing; PrintFailure turns the exception into one line on
 * stderr and an exit code, with MessageOf adding the system's reason. The quiet flag is the one
 * piece of state kept here between calls.
 */
#include "ZipText.h"

#include "ToolText.h"

#include <cerrno>
#include <cinttypes>
#include <termios.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace orvane::zipcli {

namespace {

bool gQuiet = false;

}  // namespace

void ApplyWriteOptions(TZipArchiver& z, const TWriteOptions& o)
{
    z.Options().OEMFileNames = o.oemNames;
    z.SetZip64Mode(o.zip64Always ? zmAlways : zmAuto);
    // Level 0 is a real choice and passes this test; -1 leaves the archiver's own mode alone.
    if (o.level >= 0)
        z.SetCompressionMode(uint8_t(o.level));
    z.SetPassword(o.password);
    // With aes 0 the method is not touched. Any value other than 128 and 192 ends as AES-256, so
    // the range must have been checked before, as ReadWriteOptions does.
    if (o.aes)
        z.SetEncryptionMethod(o.aes == 128 ? caAES_128 : o.aes == 192 ? caAES_192 : caAES_256);
}

namespace {

// A password typed on the terminal, without echo, twice; empty when not typed alike.
std::string AskPassword()
{
    // This handle serves for reading and for switching echo; the prompts go to stderr. The "e"
    // closes it in programs this process starts.
    FILE* tty = std::fopen("/dev/tty", "r+e");
    if (!tty)
        return {};
    auto ask = [&](const char* prompt) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        termios old {};
        // If the settings cannot be read, old holds nothing real, so echo is neither changed nor
        // restored.
        const bool quiet = ::tcgetattr(fileno(tty), &old) == 0;
        if (quiet) {
            termios silent = old;
            silent.c_lflag &= ~tcflag_t(ECHO);
            ::tcsetattr(fileno(tty), TCSAFLUSH, &silent);
        }
        char line[1024];
        // End of input or a read error gives an empty password, which ends the questions.
        std::string typed = std::fgets(line, sizeof line, tty) ? line : "";
        if (quiet)
            ::tcsetattr(fileno(tty), TCSAFLUSH, &old);
        // With echo off the user's Enter does not show, so the line is ended here.
        std::fputc('\n', stderr);
        while (!typed.empty() && (typed.back() == '\n' || typed.back() == '\r'))
            typed.pop_back();
        return typed;
    };
    const std::string first = ask("Enter password: ");
    // An empty first answer skips the second question; both are then empty and the result is
    // empty, just as for a mismatch.
    const std::string again = first.empty() ? std::string() : ask("Verify password: ");
    std::fclose(tty);
    return first == again ? first : std::string();
}

}  // namespace

std::string PasswordOf(const TToolArgs& Args)
{
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    const char* env = std::getenv("ORVANE_ZIP_PASSWORD");
    return Args.Value("--password", env ? env : "");
}

std::string ReadWriteOptions(const TToolArgs& Args, TWriteOptions& o)
{
    o.password = PasswordOf(Args);
    o.zip64Always = Args.Has("--zip64-always");
    o.oemNames = !Args.Has("--no-oem-names");
    if (Args.Has("--level")) {
        const std::string v = Args.Value("--level");
        // Exactly one digit passes: "7" gives 7, while "", "10" and "-1" are refused. On an error
        // o may already be partly filled, so callers must not use it then.
        if (v.size() != 1 || v[0] < '0' || v[0] > '9')
            return "--level takes 0 to 9, not '" + Escaped(v) + "'";
        o.level = v[0] - '0';
    }
    if (Args.Has("--aes")) {
        const std::string v = Args.Value("--aes");
        if (v != "128" && v != "192" && v != "256")
            return "--aes takes 128, 192 or 256, not '" + Escaped(v) + "'";
        o.aes = std::atoi(v.c_str());
        if (o.password.empty() && tooltext::IsTerminal(STDIN_FILENO) && tooltext::IsTerminal(STDERR_FILENO)) {
            o.password = AskPassword();
            if (o.password.empty())
                return "--aes needs a password: none was typed, or the two did not match";
        }
        if (o.password.empty())
            return "--aes needs a password (--password PW or ORVANE_ZIP_PASSWORD)";
    }
    return {};
}

std::optional<TZAOverwriteMode> OverwriteModeOf(const std::string& Value)
{
    if (Value == "always")
        return omAlways;
    if (Value == "never")
        return omNever;
    if (Value == "newer")
        return omIfNewer;
    if (Value == "older")
        return omIfOlder;
    return std::nullopt;
}

int UsageError(const std::string& what)
{
    return tooltext::UsageError("orvane-zip", what);
}

std::string FailureText(int NativeError, const std::string& Message)
{
    return std::to_string(NativeError) + "\t" + Escaped(Message);
}

int PrintFailure(const std::exception& e)
{
    // Tested first, because a failed standard output has its own wording and exit code; the rest
    // print a native number, 0 when the exception is not an EZAException.
    if (const auto* out = dynamic_cast<const tooltext::EStandardOutput*>(&e))
        return tooltext::WriteError("orvane-zip", out->SystemError, kWriteErrorExit);
    const auto* z = dynamic_cast<const EZAException*>(&e);
    std::fprintf(stderr, "%s\n", FailureText(z ? z->NativeError : 0, MessageOf(e)).c_str());
    return 1;
}

std::string WithDetail(const std::string& Message, const std::string& Detail)
{
    return Detail.empty() ? Message : Message + " (" + Detail + ")";
}

std::string MessageOf(const std::exception& e)
{
    const auto* z = dynamic_cast<const EZAException*>(&e);
    return WithDetail(e.what(), z ? z->Detail : std::string());
}

EZAFileError::EZAFileError(int NativeErr, const std::string& Path, const std::string& Reason)
    : EZAException(NativeErr, {Path})
{
    Detail = Reason;
}

void TellJournalNote(const TZipArchiver& z)
{
    // The note names the archive's journal, a name from outside.
    if (!z.JournalNote().empty())
        std::fprintf(stderr, "orvane-zip: %s\n", Escaped(z.JournalNote()).c_str());
}

// The reason arrives as text, so a missing file is recognised by comparing it with the text for
// ENOENT. With NativeErr 12, a missing path throws 12 and a folder throws 33.
void RequireReadableFile(const std::string& Path, int NativeErr)
{
    // "not found" only for what is not there; a file that is there but cannot be read is
    // one that cannot be opened.
    if (const auto reason = tooltext::UnreadableFileReason(Path))
        throw EZAFileError(*reason == tooltext::SystemReason(ENOENT) ? NativeErr : 33, Path, *reason);
}

void OpenExisting(TZipArchiver& z, const std::string& Path, bool Product, uint16_t Mode)
{
    RequireReadableFile(Path, 12);
    z.SetFileName(Path);
    z.SetOpenCorruptedArchives(false);
    z.SetORVANEFormat(Product);
    auto open = [&] {
        try {
            z.OpenArchive(Mode);
        } catch (const EStreamError&) {
            // Given an archive error number so that the retry below can judge it: 33 is neither 48
            // nor 35, so it goes straight to the caller.
            throw EZAException(33, std::vector<TZAFormatArg>{Path}).About("", errno);
        }
    };
    try {
        open();
    } catch (const EZAException& e) {
        // Only errors 48 and 35 lead to a second try in the product format. If that fails too, the
        // caller sees the second error.
        if (Product || (e.NativeError != 48 && e.NativeError != 35))
            throw;
        z.SetORVANEFormat(true);
        open();
    }
    TellJournalNote(z);
}

// NativeErr 12 is kept only for a path that does not exist and becomes 33 otherwise; other
// numbers, such as the 19 from WriteWholeFile, pass unchanged.
std::string FileToReplace(const std::string& Path, int NativeErr)
{
    const TOutputTarget t = ResolveOutputTarget(Path);
    switch (t.Kind) {
    case TOutputTarget::New:
    case TOutputTarget::File:
        return t.Path;
    case TOutputTarget::Direct:
        throw EZAFileError(NativeErr == 12 ? 33 : NativeErr, Path, "not a regular file: it is left as it is");
    case TOutputTarget::Refused:
        break;
    }
    // "not found" only for what is not there.
    throw EZAFileError(NativeErr == 12 && t.Errno != ENOENT ? 33 : NativeErr, Path, t.Why);
}

bool WriteWholeFile(const std::string& Out, const std::function<void(const std::string&)>& Write)
{
    if (Out != "-" && ResolveOutputTarget(Out).Kind != TOutputTarget::Direct) {
        Write(FileToReplace(Out, 19));
        return false;
    }
    // Created before the archive is made, so an output that cannot be opened is told before the
    // work is done.
    TOutputFile out(Out);
    // The archive is made whole in a folder of this run's own, then copied out as it is.
    std::string folder = (std::filesystem::temp_directory_path() / "orvane-zip-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so folder is the true path from here on.
    if (!::mkdtemp(folder.data()))
        throw EZAFileError(19, folder, tooltext::SystemReason(errno));
    // Removes the folder on return and on an exception alike. The error_code form is used because
    // a throw from a destructor during unwinding would end the program.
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
    // Declared after removed, so it is destroyed first and the file is closed before its folder
    // goes.
    TFileStream in(made, TFileStream::fmOpenRead);
    std::vector<char> buf(1 << 20);
    for (int64_t n; (n = in.Read(buf.data(), static_cast<int64_t>(buf.size()))) > 0;)
        out.Write(buf.data(), static_cast<size_t>(n));
    out.Commit();
    return out.IsStandardOutput();
}

std::string ListLine(const TDirItem& it)
{
    // The numbers need at most 94 characters with tabs, line end and terminator; the name has no
    // such bound and is joined outside the buffer.
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "\t%" PRId64 "\t%" PRId64 "\t%08" PRIx32 "\t%u\t%04x\t%" PRId64 "\n",
                  it.UncompressedSize(), it.CompressedSize(), uint32_t{it.CentralDir.crc32},
                  unsigned{it.CompressionMethod}, unsigned{it.CentralDir.genPurposeFlag}, it.LocalHeaderOffset());
    return Escaped(it.Name) + numbers;
}

std::string EntryLine(const std::string& What, const std::string& Name)
{
    return What + "\t" + Escaped(Name) + "\n";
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
    // Shared, because the handler outlives this call and its copies must count together. progress
    // is held by reference and must live as long as the handler can be called.
    auto count = std::make_shared<int>(0);
    z.OnFileProgress = [&progress, count](TZABaseArchiver&, const std::string& name, double percent, TZAProcessOperation,
                                          TZAProgressPhase phase, bool&) {
        if (phase == ppStart)
            ++*count;
        char head[48];
        std::snprintf(head, sizeof head, "file %d, %3.0f%%: ", *count, percent);
        progress.Show(head + Escaped(name), phase == ppStart);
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
    // Other origins count from the current position, which is also the end, since Size is
    // m_Position. After 100 bytes, seeking to 100 from the beginning returns 100, and seeking to
    // 50 throws.
    const int64_t target = origin == TSeekOrigin::soBeginning ? offset : m_Position + offset;
    if (target != m_Position)
        throw EWriteError("an output is written in order");
    return m_Position;
}

}  // namespace orvane::zipcli
