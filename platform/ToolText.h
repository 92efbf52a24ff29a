#pragma once
// What every program of the project says about itself on the command line, the same way
// everywhere: the usage on --help, the version on --version, and a wrong command line
// told in one line with a pointer to --help.

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane::tooltext {

// The project's version ("0.1.0"), one for every program.
const char* Version();

// --help or -h prints Usage on standard output, --version prints "NAME VERSION"; both
// give exit code 0. They count as the first argument, or as the second after a command
// word ("orvane-zip list --help"), so that a file named "-h" elsewhere stays a file.
// Nothing for any other command line.
std::optional<int> AnswerHelpOrVersion(int argc, char** argv, const std::string& Name, const std::string& Usage);

// A wrong command line: "NAME: WHAT" and "Try 'NAME --help' for more information." on
// standard error. Returns 2, the exit code of a usage error.
int UsageError(const std::string& Name, const std::string& What);

// The system's text for an errno value ("No such file or directory").
std::string SystemReason(int Errno);

// Why PATH cannot be read as a file: the system's reason ("No such file or directory",
// "Is a directory", "Permission denied", ...), or nothing when it opens for reading as a
// regular file.
std::optional<std::string> UnreadableFileReason(const std::string& Path);

// True when the descriptor is a terminal (progress and questions go only there).
bool IsTerminal(int Fd);

// A name from outside (a file, an entry, an argument) made safe for one tab-separated line
// and for the terminal, on any stream: backslash, tab, line breaks and NUL are written as C
// escapes (\\ \t \n \r \0), every other control character as \xHH (U+0080 to U+009F as
// \u00HH), so that a hostile name can neither forge a column or a line nor send commands to
// the terminal.
std::string Escaped(const std::string& Name);

// Standard output that could not be written (a full disk, a closed pipe, /dev/full).
class EStandardOutput : public std::runtime_error {
public:
    explicit EStandardOutput(int Errno);
    int SystemError = 0;
};
// Writes Text to standard output; throws EStandardOutput as soon as a write failed, so
// that a long run stops at the first lost line.
void Out(const std::string& Text);
// Out for a callback that must not throw (a decoder's walk): a lost line cancels the walk
// through Cancel instead; CheckStandardOutput then throws.
void OutOrCancel(const std::string& Text, std::atomic<bool>& Cancel);
// Flushes standard output now (a line a reader waits for); throws EStandardOutput.
void FlushOut();
// Throws EStandardOutput when an earlier write to standard output was lost.
void CheckStandardOutput();
// Ends a run's standard output: flushes and closes it. When anything written there was
// lost, says "NAME: write error: REASON" on standard error and returns WriteErrorExit;
// else ExitCode.
int FinishStandardOutput(const std::string& Name, int ExitCode, int WriteErrorExit);
// "NAME: write error: REASON" on standard error; returns WriteErrorExit.
int WriteError(const std::string& Name, int Errno, int WriteErrorExit);
// Text on standard output, then FinishStandardOutput (for --help and --version).
int WriteStandardOutput(const std::string& Name, const std::string& Text, int WriteErrorExit);

}  // namespace orvane::tooltext
