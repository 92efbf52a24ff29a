// The tools' one option parser: the rules every command of every tool follows, read from a
// small table of its own (the tools' tables are driven end to end in ToolTableTest).
#include "ToolOptions.h"

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

const TToolTable& Table()
{
    static const TToolTable table{
        "tool",
        "usage: tool\n",
        {{"--format", "", "FMT"}, {"--quiet", "-q"}, {"--exclude", "", "MASK", true}, {"--byte", "", "POS"},
         {"--time", "", "S"}},
        {
            {"list", "ARCHIVE", {"--quiet"}, 1, 1},
            {"seek", "SOURCE", {"--format", "--byte", "--time", "--quiet"}, 1, 1, {{"--byte", "--time"}}},
            {"attr", "ARCHIVE CHANGE... [--] MASK...", {"--exclude"}, 2, SIZE_MAX, {},
             [](const std::string& a) { return a == "-r" || a == "-h"; }},
        },
    };
    return table;
}

struct Row {
    std::vector<std::string> args;
    TToolReading::TOutcome outcome;
    std::string command = {};
    std::vector<std::string> arguments = {};
    std::vector<std::pair<std::string, std::string>> values = {};  // option, its (last) value
    std::string problem = {};                                      // held by the message
};

TEST(ToolOptions, EveryCommandFollowsTheSameRules)
{
    using R = TToolReading;
    const std::vector<Row> rows = {
        // Options before, between and after the arguments; both forms of a value.
        {{"-q", "list", "a.zip"}, R::Run, "list", {"a.zip"}, {{"--quiet", ""}}},
        {{"seek", "x.ts", "--format=mpegts", "--byte", "-5"}, R::Run, "seek", {"x.ts"}, {{"--format", "mpegts"}, {"--byte", "-5"}}},
        // "--" ends the options; "-" and a negative number are arguments.
        {{"list", "--", "--help"}, R::Run, "list", {"--help"}},
        {{"list", "-"}, R::Run, "list", {"-"}},
        {{"list", "-3"}, R::Run, "list", {"-3"}},
        // --help and --version anywhere before "--", even behind an error.
        {{"list", "a.zip", "--help"}, R::Help},
        {{"--bogus", "-h"}, R::Help},
        {{"seek", "--version"}, R::Version},
        // A command's own dash-words are arguments (attr's -h is "hidden off"), only after it.
        {{"attr", "a.zip", "-h", "-r", "--", "-h"}, R::Run, "attr", {"a.zip", "-h", "-r", "-h"}},
        {{"attr", "a.zip", "+r", "--exclude", "x", "--exclude", "y", "m"}, R::Run, "attr", {"a.zip", "+r", "m"},
         {{"--exclude", "y"}}},
        // Usage errors, each saying what was wrong.
        {{}, R::Wrong, "", {}, {}, "missing command (list, seek or attr)"},
        {{"lists"}, R::Wrong, "", {}, {}, "unknown command 'lists'"},
        {{"--", "list", "a.zip"}, R::Wrong, "", {}, {}, "unknown command 'list'"},
        {{"list", "a.zip", "--bogus"}, R::Wrong, "", {}, {}, "unknown option '--bogus'"},
        {{"list", "a.zip", "-x"}, R::Wrong, "", {}, {}, "unknown option '-x'"},
        {{"list", "a.zip", "--format", "x"}, R::Wrong, "", {}, {}, "list takes no option --format"},
        {{"seek", "x.ts", "--format"}, R::Wrong, "", {}, {}, "--format needs a value"},
        {{"list", "a.zip", "--quiet=1"}, R::Wrong, "", {}, {}, "--quiet takes no value"},
        {{"seek", "x.ts", "--byte", "1", "--byte", "2"}, R::Wrong, "", {}, {}, "--byte is given more than once"},
        {{"seek", "x.ts", "--byte", "1", "--time", "1"}, R::Wrong, "", {}, {}, "--byte and --time exclude each other"},
        {{"list"}, R::Wrong, "", {}, {}, "missing arguments: list ARCHIVE"},
        {{"list", "a", "b"}, R::Wrong, "", {}, {}, "too many arguments ('b')"},
        // What the user typed is escaped before it reaches the terminal.
        {{"list", "a", "--\x1b[2J"}, R::Wrong, "", {}, {}, "unknown option '--\\x1b[2J'"},
    };
    for (const Row& row : rows) {
        std::string line;
        for (const std::string& a : row.args)
            line += " " + a;
        SCOPED_TRACE(line);
        const TToolReading r = ReadToolArguments(Table(), row.args);
        EXPECT_EQ(r.Outcome, row.outcome) << r.Problem;
        if (row.outcome == R::Wrong) {
            EXPECT_NE(r.Problem.find(row.problem), std::string::npos) << r.Problem;
        }
        if (row.outcome != R::Run)
            continue;
        EXPECT_EQ(r.Args.Command, row.command);
        EXPECT_EQ(r.Args.Arguments, row.arguments);
        for (const auto& [option, value] : row.values) {
            EXPECT_TRUE(r.Args.Has(option)) << option;
            EXPECT_EQ(r.Args.Value(option), value) << option;
        }
    }
}

TEST(ToolOptions, RepeatedValuesAndTheEndOfOptionsAreKept)
{
    const TToolReading r = ReadToolArguments(Table(), {"attr", "a.zip", "--exclude", "x", "-h", "--", "-r", "--exclude=y"});
    ASSERT_EQ(r.Outcome, TToolReading::Run) << r.Problem;
    EXPECT_EQ(r.Args.Values("--exclude"), std::vector<std::string>{"x"});
    // attr tells its changes from its masks by "--": two arguments stood before it.
    EXPECT_EQ(r.Args.Arguments, (std::vector<std::string>{"a.zip", "-h", "-r", "--exclude=y"}));
    EXPECT_EQ(r.Args.BeforeEndOfOptions, 2u);
    // A tool without commands takes its arguments straight away.
    const TToolTable plain{"send", "usage: send\n", {}, {{"", "COMMAND", {}, 1, 1}}};
    const TToolReading n = ReadToolArguments(plain, {"--", "-1"});
    ASSERT_EQ(n.Outcome, TToolReading::Run) << n.Problem;
    EXPECT_EQ(n.Args.Arguments, std::vector<std::string>{"-1"});
    EXPECT_EQ(ReadToolArguments(plain, {"-1"}).Args.Arguments, std::vector<std::string>{"-1"});
}

}  // namespace
}  // namespace orvane::test
