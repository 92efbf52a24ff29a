#pragma once
// What the orvane-zip commands share: their output's escaping, their messages, the options
// that decide how new entries are written, and the progress line.

#include "OutputFile.h"
#include "Stream.h"
#include "ToolProgress.h"
#include "ZAExcept.h"
#include "ZipArchiver.h"

#include <functional>
#include <string>

namespace orvane::zipcli {

// An entry name made safe for one tab-separated output line and for the terminal:
// backslash, tab, line breaks and NUL are written as C escapes (\\ \t \n \r \0), every
// other control character as \xHH (U+0080 to U+009F as \u00HH), so a hostile name can
// neither forge a column or a line nor send commands to the terminal.
std::string Escaped(const std::string& name);

// --password, --aes, --level, --zip64-always and --no-oem-names of the commands that add.
struct TWriteOptions {
    std::string password;
    int aes = 0;  // 0, 128, 192 or 256
    int level = -1;  // -1: the component's default
    bool zip64Always = false;
    bool oemNames = true;
};
void ApplyWriteOptions(TZipArchiver& z, const TWriteOptions& o);
// Takes the option at argv[i] when it is one of TWriteOptions: the number of arguments used,
// 0 when it is none of them, -1 with Problem set when its value is wrong or missing.
int ParseWriteOption(int argc, char** argv, int i, TWriteOptions& o, std::string& Problem);
// The value of the option at argv[i], or nothing (with Problem set) when it is the last.
const char* OptionValue(int argc, char** argv, int i, std::string& Problem);

// A wrong command line, told in one line on stderr; returns 2.
int UsageError(const std::string& what);
// A failure as one line on stderr: the native error number (0 for errors that are not the
// archive's), a tab and the message; returns 1.
int PrintFailure(const std::exception& e);

// An archive error with the system's reason added to the component's message, so that a
// missing file, a folder and an unreadable file are told apart.
class EZAFileError : public EZAException {
public:
    EZAFileError(int NativeErr, const std::string& Path, const std::string& Reason);
    const char* what() const noexcept override { return m_Text.c_str(); }

private:
    std::string m_Text;
};
// Tells on stderr what the archive's open found of an interrupted update, if anything.
void TellJournalNote(const TZipArchiver& z);
// Throws EZAFileError(NativeErr, Path, reason) unless Path opens for reading as a file.
void RequireReadableFile(const std::string& Path, int NativeErr);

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
