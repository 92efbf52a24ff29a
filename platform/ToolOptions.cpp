/*
 * Turns a command line into a command, its arguments and its options, and then into a run or an
 * exit code. Tokens sorts the words by the table and the command's DashArgument and keeps the
 * first problem. ReadToolArguments answers help or version first, then that problem, and only then
 * checks the tokens against the chosen command; nothing is printed up to there. ParseToolArguments
 * prints the answer to everything but a run, and RunToolMain calls the tool's function only when
 * arguments came back.
 */
#include "ToolOptions.h"

#include "ToolText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace orvane {

// A flag that was given yields the empty string stored for it, not Default, so Has is the way to
// ask for a flag.
std::string TToolArgs::Value(const std::string& Option, const std::string& Default) const
{
    const auto it = m_Values.find(Option);
    return it == m_Values.end() || it->second.empty() ? Default : it->second.back();
}

std::vector<std::string> TToolArgs::Values(const std::string& Option) const
{
    const auto it = m_Values.find(Option);
    return it == m_Values.end() ? std::vector<std::string>{} : it->second;
}

namespace {

// One argument as the table reads it.
struct TToken {
    enum TKind { Argument, Option, Help, Version } Kind = Argument;
    std::string Text;                  // the argument, or the option's name
    std::string Value;                 // the option's value
    bool AfterEndOfOptions = false;
};

// Either spelling finds the same entry, and Tokens goes on with its Name, so later checks need to
// know only that one. The pointer leads into Table.
const TToolOption* FindOption(const TToolTable& Table, const std::string& Name)
{
    for (const TToolOption& o : Table.Options)
        if (o.Name == Name || (!o.Short.empty() && o.Short == Name))
            return &o;
    return nullptr;
}

const TToolCommand* FindCommand(const TToolTable& Table, const std::string& Name)
{
    for (const TToolCommand& c : Table.Commands)
        if (c.Name == Name)
            return &c;
    return nullptr;
}

// An empty command list counts as having commands too, so callers reach Commands.front() only when
// there is an entry.
bool HasCommands(const TToolTable& Table)
{
    return !(Table.Commands.size() == 1 && Table.Commands[0].Name.empty());
}

std::string Quoted(const std::string& Text)
{
    return "'" + tooltext::Escaped(Text) + "'";
}

std::string CommandList(const TToolTable& Table)
{
    std::string list;
    // Three names give "add, list or show", two give "add or list".
    for (size_t i = 0; i < Table.Commands.size(); ++i)
        list += (i == 0 ? "" : i + 1 == Table.Commands.size() ? " or " : ", ") + Table.Commands[i].Name;
    return list;
}

// Reads the arguments into tokens; the first problem found goes to Problem. The command
// (known once its word was read) decides which dash-words are its arguments.
std::vector<TToken> Tokens(const TToolTable& Table, const std::vector<std::string>& Args, std::string& Problem)
{
    std::vector<TToken> tokens;
    const bool commands = HasCommands(Table);
    const TToolCommand* command = commands ? nullptr : &Table.Commands.front();
    bool commandRead = !commands;
    bool endOfOptions = false;
    // Later problems are dropped but the reading goes on, because a --help further along still
    // wins over this one.
    auto problem = [&](const std::string& What) {
        if (Problem.empty())
            Problem = What;
    };
    for (size_t i = 0; i < Args.size(); ++i) {
        const std::string& a = Args[i];
        TToken t;
        t.Text = a;
        t.AfterEndOfOptions = endOfOptions;
        const bool dashWord = a.size() > 1 && a[0] == '-';
        const bool number = dashWord && (std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '.');
        // Tested before "--", --help and the table, so a command's DashArgument can claim -h as an
        // argument. In `tool -h attr` no command is known yet at -h, and it means help.
        if (endOfOptions || !dashWord || (command && command->DashArgument && command->DashArgument(a))) {
            if (!commandRead) {
                commandRead = true;
                // An unknown word leaves command null without a complaint; ReadToolArguments looks
                // it up again and reports it.
                command = endOfOptions ? nullptr : FindCommand(Table, a);
            }
            tokens.push_back(t);
            continue;
        }
        if (a == "--") {
            endOfOptions = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            t.Kind = TToken::Help;
            tokens.push_back(t);
            continue;
        }
        if (a == "--version") {
            t.Kind = TToken::Version;
            tokens.push_back(t);
            continue;
        }
        std::string name = a, value;
        // Tells an empty value from none: --format= has one and must not take the next argument.
        bool inline_ = false;
        if (a.rfind("--", 0) == 0) {
            // Only the first "=" splits, so --format=a=b has the value a=b. A word with a single
            // dash is looked up whole.
            if (const size_t eq = a.find('='); eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                inline_ = true;
            }
        }
        const TToolOption* option = FindOption(Table, name);
        if (!option) {
            // The table was asked first, so an option named -1 would win over the number.
            if (number) {
                tokens.push_back(t);  // a negative number
                continue;
            }
            problem("unknown option " + Quoted(name));
            continue;
        }
        t.Kind = TToken::Option;
        t.Text = option->Name;
        if (option->Value.empty()) {
            if (inline_)
                problem(option->Name + " takes no value");
        } else if (!inline_) {
            if (i + 1 >= Args.size()) {
                problem(option->Name + " needs a value (" + option->Value + ")");
                continue;
            }
            // Stepping i here keeps the loop from reading the value as a word of its own:
            // `--format --help` stores --help as the value and shows no usage.
            value = Args[++i];
        }
        t.Value = value;
        tokens.push_back(t);
    }
    return tokens;
}

// Moves Out away, so a caller has to return the result at once.
TToolReading Wrong(TToolReading& Out, const std::string& Problem)
{
    Out.Outcome = TToolReading::Wrong;
    Out.Problem = Problem;
    return std::move(Out);
}

}  // namespace

TToolReading ReadToolArguments(const TToolTable& Table, const std::vector<std::string>& Args)
{
    TToolReading out;
    std::string problem;
    const std::vector<TToken> tokens = Tokens(Table, Args, problem);
    // --help and --version are answered wherever they stand, before any other complaint.
    for (const TToken& t : tokens) {
        if (t.Kind == TToken::Help || t.Kind == TToken::Version) {
            out.Outcome = t.Kind == TToken::Help ? TToolReading::Help : TToolReading::Version;
            return out;
        }
    }
    if (!problem.empty())
        return Wrong(out, problem);
    TToolArgs args;
    const TToolCommand* command = nullptr;
    if (!HasCommands(Table))
        command = &Table.Commands.front();
    for (const TToken& t : tokens) {
        if (t.Kind != TToken::Argument)
            continue;
        if (!command) {
            command = FindCommand(Table, t.Text);
            // A command word has to stand before "--": `tool -- list` is refused even when the
            // table has list.
            if (!command || t.AfterEndOfOptions)
                return Wrong(out, "unknown command " + Quoted(t.Text) + " (" + CommandList(Table) + ")");
            args.Command = command->Name;
            continue;
        }
        args.Arguments.push_back(t.Text);
        // Arguments after "--" come last, so this count marks a prefix: `a -- b c` gives three
        // arguments and a count of 1.
        if (!t.AfterEndOfOptions)
            args.BeforeEndOfOptions = args.Arguments.size();
    }
    if (!command)
        return Wrong(out, "missing command (" + CommandList(Table) + ")");
    const std::string who = command->Name.empty() ? Table.Name : command->Name;
    // A second pass, since options may stand before the command word: in `--quiet list` the
    // command that must accept --quiet is known only now.
    for (const TToken& t : tokens) {
        if (t.Kind != TToken::Option)
            continue;
        if (std::find(command->Options.begin(), command->Options.end(), t.Text) == command->Options.end())
            return Wrong(out, who + " takes no option " + t.Text);
        // Never null, because Tokens makes an option token only from a table entry and stores that
        // entry's Name.
        const TToolOption& option = *FindOption(Table, t.Text);
        // A repeated flag passes and just adds another empty value; only a valued option has to be
        // Repeatable.
        if (!option.Value.empty() && !option.Repeatable && args.Has(t.Text))
            return Wrong(out, t.Text + " is given more than once");
        args.Add(t.Text, t.Value);
    }
    for (const auto& group : command->Exclusive) {
        std::vector<std::string> given;
        for (const std::string& o : group)
            if (args.Has(o))
                given.push_back(o);
        // Names the first two in the group's order, which need not be the order typed.
        if (given.size() > 1)
            return Wrong(out, given[0] + " and " + given[1] + " exclude each other");
    }
    const std::string synopsis = (command->Name.empty() ? "" : command->Name + " ") + command->Synopsis;
    if (args.Arguments.size() < command->MinArguments)
        return Wrong(out, "missing arguments: " + synopsis);
    // The index is that of the first argument too many: with a maximum of 2, `a b c` names c.
    if (args.Arguments.size() > command->MaxArguments)
        return Wrong(out, "too many arguments (" + Quoted(args.Arguments[command->MaxArguments]) + "): " + synopsis);
    out.Outcome = TToolReading::Run;
    out.Args = std::move(args);
    return out;
}

TToolParse ParseToolArguments(const TToolTable& Table, const std::vector<std::string>& Args)
{
    TToolReading reading = ReadToolArguments(Table, Args);
    TToolParse out;
    switch (reading.Outcome) {
    // Args is set in this case alone, and that is how callers tell a run from an exit code.
    case TToolReading::Run: out.Args = std::move(reading.Args); break;
    case TToolReading::Help:
        out.ExitCode = tooltext::WriteStandardOutput(Table.Name, Table.Usage, Table.WriteErrorExit);
        break;
    case TToolReading::Version:
        out.ExitCode = tooltext::WriteStandardOutput(Table.Name, Table.Name + " " + tooltext::Version() + "\n",
                                                     Table.WriteErrorExit);
        break;
    case TToolReading::Wrong: out.ExitCode = tooltext::UsageError(Table.Name, reading.Problem); break;
    }
    return out;
}

TToolParse ParseToolArguments(const TToolTable& Table, int argc, const char* const* argv)
{
    std::vector<std::string> args;
    // Skips the program's own name in argv[0]; messages take theirs from the table.
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return ParseToolArguments(Table, args);
}

}  // namespace orvane

namespace orvane {

int RunToolMain(const TToolTable& Table, int argc, const char* const* argv,
                const std::function<int(const TToolArgs&)>& Run)
{
    const TToolParse parsed = ParseToolArguments(Table, argc, argv);
    // Help and version have closed standard output already, so this return has to come before
    // FinishStandardOutput, which would close it again.
    if (!parsed.Args)
        return parsed.ExitCode;
    int rc = 0;
    try {
        rc = Run(*parsed.Args);
    } catch (const tooltext::EStandardOutput& e) {
        // WriteError notes that the failure was told, so the closing call below adds no second
        // message and returns this code.
        rc = tooltext::WriteError(Table.Name, e.SystemError, Table.WriteErrorExit);
    }
    // Buffered output may fail only at this flush or close: a run that returned 0 then ends with
    // Table.WriteErrorExit, while another code is kept.
    return tooltext::FinishStandardOutput(Table.Name, rc, Table.WriteErrorExit);
}

}  // namespace orvane
