// The tools' option parser on any command line (arguments split at NUL bytes): it never
// fails silently, a usage error is one line without a byte that acts on a terminal, and
// what it lets through is what the command's table row allows.

#include "FuzzCheck.h"
#include "ToolOptions.h"

#include <algorithm>

using namespace orvane;

namespace {

const TToolTable& Table()
{
    static const TToolTable table{
        "tool",
        "usage: tool\n",
        {{"--product"}, {"--password", "", "PW"}, {"--quiet", "-q"}, {"--exclude", "", "MASK", true},
         {"--byte", "", "POS"}, {"--time", "", "S"}, {"--strict"}},
        {
            {"list", "ARCHIVE", {"--product", "--strict", "--quiet"}, 1, 1},
            {"seek", "SOURCE", {"--byte", "--time", "--quiet"}, 1, 1, {{"--byte", "--time"}}},
            {"attr", "ARCHIVE CHANGE... [--] MASK...", {"--product", "--password", "--exclude"}, 3, 64, {},
             [](const std::string& a) { return a == "-r" || a == "-h"; }},
        },
    };
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::AsString(data, size);
    std::vector<std::string> args;
    for (size_t at = 0; at <= text.size() && args.size() < 64;) {
        const size_t nul = std::min(text.find('\0', at), text.size());
        args.push_back(text.substr(at, nul - at));
        at = nul + 1;
    }
    const TToolReading r = ReadToolArguments(Table(), args);
    switch (r.Outcome) {
    case TToolReading::Wrong:
        FUZZ_CHECK(!r.Problem.empty());
        for (const char c : r.Problem)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        break;
    case TToolReading::Help:
    case TToolReading::Version:
        FUZZ_CHECK(std::any_of(args.begin(), args.end(),
                               [](const std::string& a) { return a == "--help" || a == "-h" || a == "--version"; }));
        break;
    case TToolReading::Run: {
        const auto command = std::find_if(Table().Commands.begin(), Table().Commands.end(),
                                          [&](const TToolCommand& c) { return c.Name == r.Args.Command; });
        FUZZ_CHECK(command != Table().Commands.end());
        FUZZ_CHECK(r.Args.Arguments.size() >= command->MinArguments && r.Args.Arguments.size() <= command->MaxArguments);
        FUZZ_CHECK(r.Args.BeforeEndOfOptions <= r.Args.Arguments.size());
        for (const TToolOption& o : Table().Options)
            if (r.Args.Has(o.Name))
                FUZZ_CHECK(std::find(command->Options.begin(), command->Options.end(), o.Name) != command->Options.end());
        FUZZ_CHECK(!(r.Args.Has("--byte") && r.Args.Has("--time")));
        // Every argument let through was given as it is.
        for (const std::string& a : r.Args.Arguments)
            FUZZ_CHECK(std::find(args.begin(), args.end(), a) != args.end());
        break;
    }
    }
    return 0;
}
