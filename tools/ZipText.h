#pragma once
// What the orvane-zip commands share: their output's escaping, their messages, the options
// that decide how new entries are written, and the progress line.

#include "OutputFile.h"
#include "Stream.h"
#include "ToolOptions.h"
#include "ToolProgress.h"
#include "ToolText.h"
#include "ZAExcept.h"
#include "ZipArchiver.h"

#include <functional>
#include <optional>
#include <string>

namespace orvane::zipcli {

// Entry names are printed as the tools print every name from outside.
using tooltext::Escaped;

// --password, --aes, --level, --zip64-always and --no-oem-names of the commands that add.
struct TWriteOptions {
    std::string password;
    int aes = 0;  // 0, 128, 192 or 256
    int level = -1;  // -1: the component's default
    bool zip64Always = false;
    bool oemNames = true;
};
void ApplyWriteOptions(TZipArchiver& z, const TWriteOptions& o);
// --password's value, else ORVANE_ZIP_PASSWORD's, else empty.
std::string PasswordOf(const TToolArgs& Args);
// The password (--password, else ORVANE_ZIP_PASSWORD) and the options of TWriteOptions that
// Args holds. Encryption asked for without a password is asked for on a terminal (standard
// input and standard error) and a usage error elsewhere: nothing is stored in the clear that
// was meant to be sealed. The problem with them, if any.
std::string ReadWriteOptions(const TToolArgs& Args, TWriteOptions& o);
// --overwrite's value: always, never, newer or older.
std::optional<TZAOverwriteMode> OverwriteModeOf(const std::string& Value);

// Standard output that could not be written: 1, an error (4 is "nothing matched").
constexpr int kWriteErrorExit = 1;
// Masks (or an entry name of attr and comment) that matched nothing.
constexpr int kNothingMatched = 4;

// A wrong command line, told in one line on stderr; returns 2.
int UsageError(const std::string& what);
// A failure as one line on stderr: the native error number (0 for errors that are not the
// archive's), a tab and the message (names escaped, the file and the system's reason added
// when the archive gave them); returns 1, or the tool's write-error exit for standard output
// that could not be written.
int PrintFailure(const std::exception& e);
// The line PrintFailure prints, without its line end.
std::string FailureText(int NativeError, const std::string& Message);
// An error's message as it is printed: Message, then the file and the system's reason that
// the archive kept beside it (EZAException::Detail) in brackets, when there are any.
std::string WithDetail(const std::string& Message, const std::string& Detail);
std::string MessageOf(const std::exception& e);

// An archive error with the system's reason beside the component's message (its Detail),
// so that a missing file, a folder and an unreadable file are told apart.
class EZAFileError : public EZAException {
public:
    EZAFileError(int NativeErr, const std::string& Path, const std::string& Reason);
};
// Tells on stderr what the archive's open found of an interrupted update, if anything.
void TellJournalNote(const TZipArchiver& z);
// Throws EZAFileError(NativeErr, Path, reason) unless Path opens for reading as a file.
void RequireReadableFile(const std::string& Path, int NativeErr);
// Opens the existing archive Path in Mode: the ZIP variant first, then the product variant
// (the product variant alone with Product). A damaged directory is an error, never rebuilt
// behind the caller's back. What the open found of an interrupted update is told.
void OpenExisting(TZipArchiver& z, const std::string& Path, bool Product, uint16_t Mode);

// The name to hand the component for a file it changes or creates whole (it writes aside
// and renames into place), by the rules of TOutputFile: Path itself when it is a regular
// file or names nothing yet, the file a symbolic link leads to when that is a regular
// file, so that the link stays a link. What is no regular file (a folder, a device, a
// pipe, a socket, a link to nothing) is never replaced: EZAFileError(NativeErr, Path, why).
std::string FileToReplace(const std::string& Path, int NativeErr);

// Has Write make the file Out whole, given the name to create: Out's own file as
// FileToReplace gives it, or, for standard output ("-"), a terminal, a pipe or another
// character device, a new name in a private temporary folder (under TMPDIR) whose bytes
// then go there as they are. True when they went to standard output.
bool WriteWholeFile(const std::string& Out, const std::function<void(const std::string&)>& Write);

// One line of list: name, sizes, CRC-32, method, flags and local header offset.
std::string ListLine(const TDirItem& Item);
// "WHAT\tNAME\n", the name escaped.
std::string EntryLine(const std::string& What, const std::string& Name);

// -q: no progress line even on a terminal.
void SetQuiet(bool quiet);
bool Quiet();
// Shows the archiver's progress on the line (when it is shown at all).
void ShowProgress(TZipArchiver& z, TToolProgress& progress);

// The stream an entry is extracted into when it goes to a TOutputFile: written in order,
// never read or moved back.
class TOutputFileStream : public TStream {
public:
    explicit TOutputFileStream(TOutputFile& out) : m_Out(out) {}
    int64_t Read(void*, int64_t) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return m_Position; }

private:
    TOutputFile& m_Out;
    int64_t m_Position = 0;
};

}  // namespace orvane::zipcli
