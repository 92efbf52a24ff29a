#pragma once
// The archive's one exception: a native error number chosen by the raiser, mapped to one
// of the archive's message texts, optionally prefixed by the raising component's name.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace orvane {

// One argument of a message that holds "%s" or "%d".
using TZAFormatArg = std::variant<std::string, int64_t>;

class EZAException : public std::runtime_error {
public:
    // The message is used as it stands ("%s" stays in it). The component name is a plain
    // C string so that a braced argument list, EZAException(12, {path}), always picks the
    // formatting constructor below instead of becoming the component name.
    explicit EZAException(int NativeErr, const char* ComponentName = "");
    // The message is formatted with Args first.
    EZAException(int NativeErr, const std::vector<TZAFormatArg>& Args, const std::string& ComponentName = {});

    int ErrorCode = 0;
    int NativeError = 0;
    std::string Message() const { return what(); }
    // What the message leaves out when the raiser knows it: the file and the system's
    // reason ("a.zip: No space left on device"), or the reason alone when the message names
    // the file. Kept apart so that the message stays the archive's own text; whoever shows
    // the error to a person adds it (the tools print "MESSAGE (DETAIL)").
    std::string Detail;
    // Sets Detail to "File: REASON" (the system's text of Errno; File alone for 0, REASON
    // alone for an empty File) and returns the exception for a throw.
    EZAException& About(const std::string& File, int Errno = 0);
    // Sets Detail to Why (a stream's WriteFailure(), say) and returns the exception.
    EZAException& Because(const std::string& Why)
    {
        Detail = Why;
        return *this;
    }

    // Index of the message for a native number (0 outside 0-67).
    static int MessageIndexOf(int NativeErr);
    // The message text of an index 0-40 (empty outside).
    static const char* MessageText(int Index);
    static constexpr int MessageCount = 41;

private:
    static std::string Build(int NativeErr, const std::vector<TZAFormatArg>* Args, const std::string& ComponentName);
};

}  // namespace orvane
