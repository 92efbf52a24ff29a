/*
 * Turns a task's option text into typed settings in three steps: the text is split into arguments,
 * a table of handlers keyed by option name is built, and the table is run over the arguments from
 * left to right. The handlers check their values and write through references into a local result.
 * That result is copied to the caller's struct only after the whole text was accepted, so a
 * refused text leaves the caller's settings as they were. Input and output options have separate
 * tables, so "-f" can mean a different thing in each.
 */
#include "FFOptionParser.h"

#include <charconv>
#include <functional>
#include <map>

namespace orvane {

// A quote only switches blank handling on or off and is itself dropped, wherever it stands: a"b
// c"d is the single argument ab cd. There is no escape for a literal quote, and an unclosed one
// makes the rest of the text part of the current argument.
std::vector<std::string> SplitOptionText(const std::string& text)
{
    std::vector<std::string> args;
    std::string cur;
    bool inArg = false, quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            // Marks an argument as begun even if nothing follows, so "" yields an empty argument
            // instead of vanishing.
            inArg = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
            if (inArg)
                args.push_back(cur);
            cur.clear();
            inArg = false;
        } else {
            cur += c;
            inArg = true;
        }
    }
    // The last argument usually has no blank behind it to end it.
    if (inArg)
        args.push_back(cur);
    return args;
}

namespace {

// True only when the whole text is one decimal int: "12x", " 12", "+12" and out-of-range numbers
// fail. For "12x" v has already been set to 12, so callers must not use v after false.
bool parseInt(const std::string& s, int& v)
{
    if (s.empty())
        return false;
    const char* end = s.data() + s.size();
    auto r = std::from_chars(s.data(), end, v);
    return r.ec == std::errc() && r.ptr == end;
}

// Walks the arguments: each option looks up its handler; a handler that needs a
// value takes the next argument.
struct OptionTable {
    struct Entry {
        bool takesValue;
        std::function<bool(const std::string& value, std::string& error)> apply;
    };
    std::map<std::string, Entry> entries;

    // Stops at the first failure. A repeated option runs its handler again, so whether the last
    // value wins or the repeat is refused is up to the handler.
    bool run(const std::string& text, std::string& error) const
    {
        const auto args = SplitOptionText(text);
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& name = args[i];
            auto it = entries.find(name);
            if (it == entries.end()) {
                // A lone "-" or an empty argument counts as an unexpected argument, not as an
                // option.
                error = name.size() > 1 && name[0] == '-' ? "Unrecognized option '" + name.substr(1) + "'."
                                                          : "Unexpected argument '" + name + "'.";
                return false;
            }
            std::string value;
            if (it->second.takesValue) {
                if (i + 1 >= args.size()) {
                    error = "Missing argument for option '" + name.substr(1) + "'.";
                    return false;
                }
                // The next argument is taken whatever it looks like, which is what lets "-vsync
                // -1" work.
                value = args[++i];
            }
            if (!it->second.apply(value, error))
                return false;
        }
        return true;
    }
};

std::string invalidValue(const std::string& option, const std::string& value)
{
    return "Invalid value '" + value + "' for option '" + option + "'.";
}

}  // namespace

bool ParseInputOptions(const std::string& text, TParsedInputOptions& out, std::string& error)
{
    TParsedInputOptions r;
    OptionTable t;
    t.entries["-f"] = {true, [&](const std::string& v, std::string& e) {
                           if (v.empty()) {
                               e = invalidValue("f", v);
                               return false;
                           }
                           r.ForcedFormat = v;
                           return true;
                       }};
    t.entries["-vsync"] = {true, [&](const std::string& v, std::string& e) {
                               static const std::map<std::string, TVideoSyncMethod> methods{
                                   {"auto", TVideoSyncMethod::Auto},         {"-1", TVideoSyncMethod::Auto},
                                   {"passthrough", TVideoSyncMethod::Passthrough}, {"0", TVideoSyncMethod::Passthrough},
                                   {"cfr", TVideoSyncMethod::Cfr},           {"1", TVideoSyncMethod::Cfr},
                                   {"vfr", TVideoSyncMethod::Vfr},           {"2", TVideoSyncMethod::Vfr},
                                   {"drop", TVideoSyncMethod::Drop}};
                               auto it = methods.find(v);
                               if (it == methods.end()) {
                                   e = invalidValue("vsync", v);
                                   return false;
                               }
                               // These names are recognized but refused, with a message that
                               // differs from the one for an unknown value.
                               if (it->second != TVideoSyncMethod::Auto &&
                                   it->second != TVideoSyncMethod::Passthrough) {
                                   e = "Unsupported value '" + v +
                                       "' for option 'vsync': the outputs take every frame as it comes "
                                       "(auto or passthrough).";
                                   return false;
                               }
                               r.VideoSync = it->second;
                               return true;
                           }};
    if (!t.run(text, error))
        return false;
    out = r;
    return true;
}

bool ParseOutputOptions(const std::string& text, TParsedOutputOptions& out, std::string& error)
{
    TParsedOutputOptions r;
    OptionTable t;
    // "0:a:1" gives type 'a' and index 1; "0:3" gives type 0 and index 3. Without the "0:" prefix
    // rest stays empty, and the number check then refuses the value, as it does for "0:v".
    t.entries["-map"] = {true, [&](const std::string& v, std::string& e) {
                             // Input file 0 is the only input a task has.
                             TStreamMap m;
                             std::string rest;
                             if (v.rfind("0:", 0) == 0)
                                 rest = v.substr(2);
                             if (rest.size() > 2 && (rest[0] == 'v' || rest[0] == 'a') && rest[1] == ':') {
                                 m.MediaType = rest[0];
                                 rest = rest.substr(2);
                             }
                             if (!parseInt(rest, m.Index) || m.Index < 0 || r.Map) {
                                 e = r.Map ? "Only one stream can be mapped." : invalidValue("map", v);
                                 return false;
                             }
                             r.Map = m;
                             return true;
                         }};
    // The assignment's value, true, doubles as the handler's success result.
    t.entries["-vn"] = {false, [&](const std::string&, std::string&) { return r.DisableVideo = true; }};
    t.entries["-an"] = {false, [&](const std::string&, std::string&) { return r.DisableAudio = true; }};
    t.entries["-sn"] = {false, [&](const std::string&, std::string&) { return r.DisableSubtitle = true; }};
    // Builds a handler that parses straight into the given field of r. A refused number may remain
    // there, but r is then discarded.
    auto positive = [](const char* option, int& field) {
        return [option, &field](const std::string& v, std::string& e) {
            if (!parseInt(v, field) || field <= 0) {
                e = invalidValue(option, v);
                return false;
            }
            return true;
        };
    };
    t.entries["-ar"] = {true, positive("ar", r.SampleRate)};
    t.entries["-ac"] = {true, positive("ac", r.Channels)};
    auto codec = [&](const std::string& v, std::string& e) {
        if (v != "pcm_s16le") {
            e = "Unknown encoder '" + v + "'";
            return false;
        }
        r.AudioCodec = v;
        return true;
    };
    // Shared by "-vf" and "-filter:v", so giving one of each is refused like giving one twice.
    auto filter = [&](const std::string& v, std::string& e) {
        if (v.empty() || !r.VideoFilter.empty()) {
            e = v.empty() ? invalidValue("vf", v) : "Only one video filter graph can be given.";
            return false;
        }
        r.VideoFilter = v;
        return true;
    };
    t.entries["-vf"] = {true, filter};
    t.entries["-filter:v"] = {true, filter};
    t.entries["-c:a"] = {true, codec};
    t.entries["-acodec"] = {true, codec};
    t.entries["-f"] = {true, [&](const std::string& v, std::string& e) {
                           if (v == "null")
                               r.Format = TOutputFormat::Null;
                           else if (v == "wav")
                               r.Format = TOutputFormat::Wav;
                           else {
                               e = "Requested output format '" + v + "' is not a suitable output format";
                               return false;
                           }
                           return true;
                       }};
    if (!t.run(text, error))
        return false;
    out = r;
    return true;
}

}  // namespace orvane
