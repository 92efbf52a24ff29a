#pragma once
// The one command-line parser of every tool and helper program: each keeps a declarative
// table of its options and commands, and every command of every tool follows the same rules.
//
//   --help, -h     the usage on standard output, exit 0, wherever it stands before "--"
//   --version      "NAME VERSION" on standard output, exit 0, the same
//   --             everything after it is an argument, even "-x" or "--help"
//   --NAME VALUE   an option's value is the next argument whatever it looks like;
//   --NAME=VALUE   or after "=" in the same argument
//   -              an argument (standard input or output), never an option
//   -5             an argument: a negative number is no option
//   -x, --other    not in the table, or not taken by the command: a usage error
//
// A tool with commands takes the first argument as its command word; options may stand
// before or after it. A usage error is one line "NAME: WHAT" and "Try 'NAME --help' for more
// information." on standard error, exit 2. Arguments are escaped before they are printed.

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

struct TToolOption {
    std::string Name;          // "--format"
    std::string Short = {};    // "-q", or empty
    std::string Value = {};    // "FMT" for an option that takes a value; empty for a flag
    bool Repeatable = false;   // a valued option that may be given more than once
};

struct TToolCommand {
    std::string Name;                       // the command word; empty for a tool without commands
    std::string Synopsis;                   // its arguments as the usage shows them
    std::vector<std::string> Options = {};  // the names of the options it takes
    size_t MinArguments = 0;                // after the command word
    size_t MaxArguments = std::numeric_limits<size_t>::max();
    std::vector<std::vector<std::string>> Exclusive = {};  // groups of options that exclude each other
    // Arguments of this command that start with "-" but are no options (attr's -r, -h, ...);
    // only before "--" and after the command word.
    std::function<bool(const std::string&)> DashArgument = {};
};

struct TToolTable {
    std::string Name;                     // as the program is called
    std::string Usage;                    // the --help text
    std::vector<TToolOption> Options;     // every option of every command
    std::vector<TToolCommand> Commands;   // one with an empty name for a tool without commands
    int WriteErrorExit = 1;               // exit code when standard output cannot be written
};

class TToolArgs {
public:
    std::string Command;
    std::vector<std::string> Arguments;  // after the command word
    // How many of Arguments stood before "--" (all of them without "--").
    size_t BeforeEndOfOptions = 0;

    bool Has(const std::string& Option) const { return m_Values.count(Option) > 0; }
    // The value given (the last for a repeatable option), or Default.
    std::string Value(const std::string& Option, const std::string& Default = {}) const;
    // Every value of a repeatable option, in order.
    std::vector<std::string> Values(const std::string& Option) const;

    void Add(const std::string& Option, const std::string& Value) { m_Values[Option].push_back(Value); }

private:
    std::map<std::string, std::vector<std::string>> m_Values;
};

// What a command line asks for, without a word printed.
struct TToolReading {
    enum TOutcome { Run, Help, Version, Wrong } Outcome = Wrong;
    TToolArgs Args;       // Run
    std::string Problem;  // Wrong: what was wrong, names escaped
};
TToolReading ReadToolArguments(const TToolTable& Table, const std::vector<std::string>& Arguments);

// The parsed command line, or the exit code once --help, --version or a usage error has
// been answered (on standard output, which is then closed, or standard error).
struct TToolParse {
    std::optional<TToolArgs> Args;
    int ExitCode = 0;
};
TToolParse ParseToolArguments(const TToolTable& Table, int argc, const char* const* argv);
TToolParse ParseToolArguments(const TToolTable& Table, const std::vector<std::string>& Arguments);

// A tool's main: parses the command line, runs Run with it, tells standard output that could
// not be written in one line (tooltext::EStandardOutput, Table.WriteErrorExit) and closes
// standard output. Any other failure is Run's to tell.
int RunToolMain(const TToolTable& Table, int argc, const char* const* argv,
                const std::function<int(const TToolArgs&)>& Run);

}  // namespace orvane
