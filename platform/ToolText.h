#pragma once
// What every program of the project says about itself on the command line, the same way
// everywhere: the usage on --help, the version on --version, and a wrong command line
// told in one line with a pointer to --help.

#include <optional>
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

}  // namespace orvane::tooltext
