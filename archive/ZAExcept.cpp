/*
 * Turns a native error number into the text and message index that an exception carries. The
 * number is mapped through one constant table to an index and through a second to a text, which is
 * then formatted if arguments were given, prefixed with the component name and closed with the
 * native number itself. A number outside the table falls back to index 0, so an unknown error
 * still yields a complete message.
 */
#include "ZAExcept.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace orvane {

namespace {

// The position in this list is the message index, so inserting or swapping texts changes what
// kNativeToIndex must hold and the ErrorCode that callers see. A surplus text fails to compile,
// but a missing one leaves a null pointer at the end, which Build cannot turn into a string.
constexpr std::array<const char*, EZAException::MessageCount> kMessages = {
    "Unknown error",
    "Index out of bounds",
    "Invalid compression mode. Mode must be in [0-9] range",
    "Unexpected nil pointer",
    "Invalid size or check sum of file or unsupported compression format",
    "File name is blank. Specify appropriate file name",
    "File \"%s\" not found",
    "Archive is not open",
    "SFXStub property is not specified",
    "Cannot create file \"%s\"",
    "Cannot create directory \"%s\"",
    "Internal error. Update is not started",
    "Cannot open file \"%s\"",
    "Cannot proceed when update is not ended. Preceding EndUpdate call is required.",
    "Cannot delete file \"%s\"",
    "In-memory archive can be created only",
    "File is open in read-only mode",
    "Invalid compressed size, rfs.size = %d, count = %d",
    "Invalid archive file.",
    "Cannot create output file. Probably file is locked by another process. FileName = '%s'.",
    "Archive is open. You should close it beore performing this operation.",
    "Unable to create directory",
    "Cannot find 64-bit directory end record",
    "Cannot compress file '%s'. Zip64 mode is not enabled",
    "Cannot open archive file. Opening aborted or invalid file",
    "Write to stream error",
    "Cannot place SFX stub on volume. Volume size limit is too small",
    "Archive is damaged. Open failed",
    "MakeSFX is not allowed for splitted or spanned archives. Set SFXStub before archive creation instead of MakeSFX",
    "Archive already has SFX stub",
    "Multi-volume archive is not allowed for custom stream",
    "Multi-spanned archive is not allowed for modification. Use BeginUpdate/EndUpdate methods to add files several times",
    "Deflate64 compression method is not supported",
    "MakeSFX error",
    "Hashed list of file names is invalid",
    "Cannot delete folder \"%s\"",
    "File name is too long: \r\n\"%s\"",
    "Multiple transactions are not supported for multi-volume archives",
    "Invalid InitVector index = %d. Index should be >= 0 and < %d",
    "Disk is full. There is not enough free space on disk.",
    "Invalid password. Cannot decompress encrypted file.",
};

// Message index of every native number 0-67.
constexpr std::array<int, 68> kNativeToIndex = {
    0,  1,  1,  1,  1,  2,  3,  1,  4,  5,   // 0-9
    5,  6,  6,  7,  7,  6,  1,  8,  6,  9,   // 10-19
    10, 1,  11, 9,  1,  11, 13, 14, 15, 5,   // 20-29
    6,  6,  16, 12, 17, 18, 19, 20, 6,  21,  // 30-39
    22, 23, 6,  23, 24, 24, 25, 26, 27, 28,  // 40-49
    29, 30, 31, 6,  6,  32, 33, 27, 34, 34,  // 50-59
    35, 36, 37, 38, 38, 39, 39, 40,          // 60-67
};

// The platform's Format for the two conversions the messages use.
std::string FormatMessage(const std::string& text, const std::vector<TZAFormatArg>& args)
{
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == 'd')) {
            // The argument's own type picks the rendering, not the letter after the percent sign.
            // Once the arguments run out, a placeholder is dropped from the text; surplus
            // arguments are ignored.
            if (next < args.size()) {
                const auto& a = args[next++];
                if (const auto* s = std::get_if<std::string>(&a))
                    out += *s;
                else
                    out += std::to_string(std::get<int64_t>(a));
            }
            // Steps over the conversion letter. Inserted text is not scanned again, so a path that
            // itself holds "%s" stays intact.
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace

int EZAException::MessageIndexOf(int NativeErr)
{
    if (NativeErr < 0 || NativeErr >= static_cast<int>(kNativeToIndex.size()))
        return 0;
    return kNativeToIndex[static_cast<size_t>(NativeErr)];
}

const char* EZAException::MessageText(int Index)
{
    if (Index < 0 || Index >= MessageCount)
        return "";
    return kMessages[static_cast<size_t>(Index)];
}

// Native 12 with the argument a.zip maps to index 6 and gives: File "a.zip" not found - Native
// error: 00012.
std::string EZAException::Build(int NativeErr, const std::vector<TZAFormatArg>* Args, const std::string& ComponentName)
{
    std::string text = MessageText(MessageIndexOf(NativeErr));
    // A null Args keeps the placeholders, while an empty vector removes them. The component name
    // is added afterwards, so a percent sign in it is left alone.
    if (Args)
        text = FormatMessage(text, *Args);
    if (!ComponentName.empty())
        text = ComponentName + ": " + text;
    char number[32];
    // Pads to five characters with spaces that the loop turns into zeros, so 65 becomes 00065;
    // longer numbers are not cut.
    std::snprintf(number, sizeof number, "%5d", NativeErr);
    for (char* p = number; *p; ++p)
        if (*p == ' ')
            *p = '0';
    return text + " - Native error: " + number;
}

EZAException& EZAException::About(const std::string& File, int Errno)
{
    char buf[256];
    // The GNU strerror_r returns its text, which need not be the buffer.
    const std::string reason = Errno != 0 ? ::strerror_r(Errno, buf, sizeof buf) : "";
    // Replaces any earlier Detail, and leaves it empty when there is neither a file nor an error
    // number.
    Detail = File.empty() ? reason : reason.empty() ? File : File + ": " + reason;
    return *this;
}

// Build is static because it runs before the base class exists. A null component name counts as
// empty.
EZAException::EZAException(int NativeErr, const char* ComponentName)
    : std::runtime_error(Build(NativeErr, nullptr, ComponentName ? ComponentName : "")),
      ErrorCode(MessageIndexOf(NativeErr)),
      NativeError(NativeErr)
{
}

EZAException::EZAException(int NativeErr, const std::vector<TZAFormatArg>& Args, const std::string& ComponentName)
    : std::runtime_error(Build(NativeErr, &Args, ComponentName)),
      ErrorCode(MessageIndexOf(NativeErr)),
      NativeError(NativeErr)
{
}

}  // namespace orvane
