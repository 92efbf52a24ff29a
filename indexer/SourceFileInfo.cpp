/*
 * Holds what is known of one media file: a header of file-wide facts and a record for each of its
 * streams. Records come in either as delimited text through AddStreamData or in binary form
 * through LoadFromStream, and both ways end in AddRecord, which owns them in m_Records and files
 * plain pointers to them in index lists. SortRecords then puts the list of all records in order,
 * and the getters read from the lists. SaveToStream writes the binary form, which can go to a file
 * or to an entry of an archive. Setters and records share the flag m_NeedSave, which AutoSave
 * consults.
 */
#include "SourceFileInfo.h"
#include "SysUtils.h"
#include "ZipArchiver.h"

#include "ArchiveAutoSave.h"
#include "CommonLibs.h"
#include "StreamPath.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

namespace orvane {

namespace {

// Written first by SaveToStream and compared by LoadFromStream, which refuses a stream that starts
// with any other text. The stored form carries no other mark of its layout.
const char* const kMagic = "SOURCEINFO1";

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kUnixEpochDays = 25569;  // 1970-01-01 as days since 1899-12-30

// Changes the ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through
// unaltered and the locale has no influence.
std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// `from` must not be empty: an empty text is found at every position, so the loop would not end.
// The search goes on behind the text just put in, so a `to` that contains `from` is not replaced
// again.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
}

// Whole-text integer with an optional sign; nothing else may surround it but blanks.
template <typename T>
std::optional<T> ParseInt(const std::string& text)
{
    std::string s = Trim(text);
    // from_chars reads a minus sign but refuses a plus, so a leading plus is taken off first.
    if (!s.empty() && s[0] == '+')
        s.erase(0, 1);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end pointer must have reached the end of the text, which refuses "12a"; a number too
    // large for T comes back with an error code and is refused too.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
        return std::nullopt;
    return v;
}

template <typename T>
T IntDef(const std::string& text, T def)
{
    // The default stands in for text that is empty, malformed or out of T's range: "99999999999"
    // read as int32_t gives `def`.
    return ParseInt<T>(text).value_or(def);
}

// Decimal number with "." as separator, whatever the locale.
double FloatDef(const std::string& text, double def)
{
    std::string s = Trim(text);
    if (!s.empty() && s[0] == '+')
        s.erase(0, 1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars also accepts "inf" and "nan", which would spoil every time computed from them, so
    // these give the default as well.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v))
        return def;
    return v;
}

// Where a field that starts with a double quote at `i` ends when the writer enclosed it
// (as delimited text is): after the closing quote, which must be followed by one of
// `stops` or the end of the text. npos when the quote is not such an enclosure (no
// closing quote, or text after it); the field is then taken literally.
size_t QuotedFieldEnd(const std::string& s, size_t i, std::string_view stops)
{
    // Example with `stops` "|": in "a""b"|c, the quote at 2 is followed by another, so both are
    // passed over; the quote at 5 is followed by the separator, and the result is 6.
    for (size_t j = i + 1; j < s.size(); ++j) {
        if (s[j] != '"')
            continue;
        if (j + 1 < s.size() && s[j + 1] == '"') {
            ++j;  // a doubled quote inside
            continue;
        }
        // The first quote that is not doubled decides: if other text follows it, no later quote is
        // tried.
        return j + 1 == s.size() || stops.find(s[j + 1]) != std::string_view::npos ? j + 1 : std::string::npos;
    }
    return std::string::npos;
}

// Splits at the field separator; a field the writer enclosed in double quotes (because
// it holds the separator or a quote) is read whole, with doubled quotes made single.
// Any other quote is text, so that a stray one cannot swallow the fields after it.
std::vector<std::string> SplitFields(const std::string& s, char sep)
{
    const std::string_view stops(&sep, 1);
    std::vector<std::string> out;
    size_t i = 0;
    // Each turn adds one field, so the result holds at least one: an empty text gives a single
    // empty field, and "a|" gives "a" and an empty one.
    for (;;) {
        std::string field;
        const size_t end = i < s.size() && s[i] == '"' ? QuotedFieldEnd(s, i, stops) : std::string::npos;
        if (end != std::string::npos) {
            // `end` is one past the closing quote, so the loop stops before that quote.
            for (size_t j = i + 1; j + 1 < end; ++j) {
                field += s[j];
                if (s[j] == '"')
                    ++j;  // the second of a doubled quote
            }
            // QuotedFieldEnd has made sure that `end` is at a separator or at the end of the text,
            // just where the unquoted branch stops too.
            i = end;
        } else {
            while (i < s.size() && s[i] != sep)
                field += s[i++];
        }
        out.push_back(std::move(field));
        if (i >= s.size())
            break;
        ++i;  // the separator
    }
    return out;
}

// Position of the "~" that starts a description's metadata: the first one outside the
// fields the writer enclosed in quotes. npos when none.
size_t FindMetadataStart(const std::string& s)
{
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '"') {
            // "~" counts as a stop besides "|" because the last field may be enclosed and followed
            // directly by the metadata. In "a~b"|c~d, with the first field enclosed, the "~" at 2
            // is passed over and the one at 7 is returned.
            const size_t end = QuotedFieldEnd(s, i, "|~");
            if (end != std::string::npos)
                i = end;
        }
        while (i < s.size() && s[i] != '|' && s[i] != '~')
            ++i;
        if (i < s.size() && s[i] == '~')
            return i;
        if (i < s.size())
            ++i;  // the field separator
    }
    return std::string::npos;
}

std::vector<std::string> SplitLines(const std::string& s)
{
    // Empty lines are kept, and a text without a line break gives one line. A carriage return is
    // dropped only at a line's end, so both line-ending styles give the same lines.
    std::vector<std::string> lines;
    size_t b = 0;
    for (;;) {
        size_t e = s.find('\n', b);
        std::string line = s.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        if (e == std::string::npos)
            break;
        b = e + 1;
    }
    return lines;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // The year is counted from March, which puts the leap day last and makes January and February
    // belong to the year before. Days then add up from 400-year eras of 146097 days. For
    // 1970-01-01 the year is 1969, the era 4, the year of the era 369 and the day of the year 306:
    // 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The -3 is converted to unsigned and wraps, so the sum is still m - 3: March becomes month 0,
    // while January becomes 10 and February 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same years starting in March; a change to one needs the
// matching change to the other.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    // Division truncates towards zero, so a negative day is first lowered by 146096 to get the era
    // below it. This keeps `doe` within 0..146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The divisions take out the leap days gathered so far in the era, leaving a count that 365
    // divides into whole years.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Months 0 to 9 are March to December; 10 and 11 are January and February, which belong to the
    // next calendar year, hence the step of `y` after this.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool IsLeap(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1..12, since it indexes the table directly; ParseDate tests the month before it
// calls this.
unsigned DaysInMonth(int64_t y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// A date-time keeps its time of day as a positive fraction also before 1899-12-30,
// so the integer part and the fraction are taken apart separately. A value outside
// the years 1 to 9999 (a damaged record's, or NaN) names no day: it is taken as the
// nearest of those bounds (NaN as day 0) rather than converted past int64's range.
int64_t DateTimeToMs(TDateTime v)
{
    constexpr double kFirstDay = -693593.0;  // 0001-01-01
    constexpr double kLastDay = 2958465.0;   // 9999-12-31
    // This has to come before the clamp, which would hand a NaN on unchanged because comparisons
    // with it are false, and converting a NaN to an integer is undefined.
    if (std::isnan(v))
        v = 0;
    // The part added to the last day keeps it short of a full day: 0.999999 of 86400000 ms rounds
    // to 86399914, so the result stays within 9999-12-31.
    v = std::clamp(v, kFirstDay, kLastDay + 0.999999);
    // Example: -1.25 is day -1 at 06:00, not a quarter day before it. The parts are -1 and 0.25,
    // giving -86400000 + 21600000 = -64800000 ms.
    const double day = std::trunc(v);
    const double frac = std::fabs(v - day);
    return static_cast<int64_t>(day) * kMsPerDay + static_cast<int64_t>(std::nearbyint(frac * kMsPerDay));
}

// The inverse of DateTimeToMs. The remainder is brought to 0..86399999 by borrowing a day:
// -64800000 ms becomes day -1 with 21600000 ms left, and the fraction 0.25 is subtracted because
// the day is negative, giving -1.25.
TDateTime MsToDateTime(int64_t ms)
{
    int64_t day = ms / kMsPerDay;
    int64_t rest = ms % kMsPerDay;
    if (rest < 0) {
        rest += kMsPerDay;
        --day;
    }
    const double frac = static_cast<double>(rest) / kMsPerDay;
    return day >= 0 ? static_cast<double>(day) + frac : static_cast<double>(day) - frac;
}

int CurrentYear()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_year + 1900;
}

// Reads year-month-day, or day-month-year with `dayFirst`. `days` counts from 1899-12-30, as the
// date-times here do, and is written only on success.
bool ParseDate(const std::string& s, bool dayFirst, int64_t& days)
{
    const std::vector<std::string> parts = SplitFields(s, '-');
    if (parts.size() != 3)
        return false;
    int64_t n[3];
    for (int i = 0; i < 3; ++i) {
        const std::string& p = parts[i];
        // At most four characters, all of them digits, also means that the conversion below cannot
        // throw.
        if (p.empty() || p.size() > 4 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        n[i] = std::stoll(p);
    }
    const int yi = dayFirst ? 2 : 0;
    int64_t y = n[yi];
    const int64_t m = n[1];
    const int64_t d = dayFirst ? n[0] : n[2];
    // The number of digits written decides, not the value, so "0099" stays the year 99.
    if (parts[yi].size() <= 2) {
        // Two-digit years fall within the 50 years before and after now.
        const int64_t base = CurrentYear() - 50;
        // The year is put into the hundred years that start at `base`. With a current year of 2030
        // the base is 1980: "80" becomes 1980, while "79" first becomes 1979, lies below the base
        // and moves to 2079.
        y += base / 100 * 100;
        if (y < base)
            y += 100;
    }
    // The tests run from left to right, so DaysInMonth sees only a valid month and year.
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, static_cast<unsigned>(m)))
        return false;
    days = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) + kUnixEpochDays;
    return true;
}

// Takes hours and minutes with optional seconds, which may carry a decimal fraction of any length.
// `ms` is the time since midnight and is written only on success.
bool ParseTime(const std::string& s, int64_t& ms)
{
    const std::vector<std::string> parts = SplitFields(s, ':');
    if (parts.size() < 2 || parts.size() > 3)
        return false;
    auto digits = [](const std::string& p) {
        return !p.empty() && p.size() <= 2 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(parts[0]) || !digits(parts[1]))
        return false;
    const int h = std::stoi(parts[0]);
    const int n = std::stoi(parts[1]);
    int sec = 0;
    double frac = 0;
    if (parts.size() == 3) {
        const std::string& p = parts[2];
        const size_t dot = p.find('.');
        // Without a dot, `dot` is npos and the whole part is taken as the seconds.
        const std::string whole = p.substr(0, dot);
        if (!digits(whole))
            return false;
        sec = std::stoi(whole);
        if (dot != std::string::npos) {
            const std::string f = p.substr(dot + 1);
            if (f.empty() || !std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return false;
            double scale = 0.1;
            for (char c : f) {
                frac += (c - '0') * scale;
                scale /= 10;
            }
        }
    }
    if (h > 23 || n > 59 || sec > 59)
        return false;
    // The fraction is capped at 999 ms because rounding could reach 1000: 23:59:59.9999 stays at
    // 23:59:59.999 instead of running into the next day.
    ms = (static_cast<int64_t>(h) * 3600 + n * 60 + sec) * 1000 + std::min<int64_t>(999, std::llround(frac * 1000));
    return true;
}

// Bounds-checked reader of the stored form: every read says whether the data was there,
// so that a damaged stream can be refused before anything it claims is allocated.
class TInfoReader {
public:
    // Reading begins at the stream's current position, not at its start.
    explicit TInfoReader(TStream& s) : m_s(s) {}

    // T must be a plain type whose bytes can be copied directly, and the same one that the writer
    // used, since the value is taken as raw bytes. `out` keeps its old value when the read fails.
    template <typename T>
    bool Value(T& out)
    {
        if (m_s.Remaining() < static_cast<int64_t>(sizeof(T)))
            return false;
        T v{};
        if (m_s.Read(&v, sizeof v) != static_cast<int64_t>(sizeof v))
            return false;
        out = v;
        return true;
    }

    bool Bool(bool& out)
    {
        uint8_t b = 0;
        if (!Value(b))
            return false;
        // Any byte but 0 counts as true.
        out = b != 0;
        return true;
    }

    bool Str(std::string& out)
    {
        int64_t len = 0;
        // The byte count in front of the text is checked against what is left before the string is
        // made, so a damaged length cannot cause a huge allocation. The test for a negative count
        // also protects the conversion to size_t.
        if (!Value(len) || len < 0 || len > m_s.Remaining())
            return false;
        std::string s(static_cast<size_t>(len), '\0');
        if (len > 0 && m_s.Read(s.data(), len) != len)
            return false;
        out = std::move(s);
        return true;
    }

private:
    // Borrowed: the stream must outlive the reader, and each read moves its position.
    TStream& m_s;
};

void WriteBool(TStream& s, bool b)
{
    s.WriteValue<uint8_t>(b ? 1 : 0);
}

// The picture sizes as one text: joined by ",", a size that holds "," or starts with a
// double quote (or a single empty size) enclosed in quotes with its quotes doubled, so
// that SplitFields gives back exactly these texts. Ordinary sizes ("320x240") are
// written as they always were.
std::string JoinSizes(const std::vector<std::string>& v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i)
            out += ',';
        const std::string& t = v[i];
        // A lone empty size would give an empty text, which LoadFromStream takes as no sizes.
        // Enclosed, it is stored as two quotes and read back as one empty size. Two empty sizes
        // need no quotes, as the text "," already splits into two.
        if (t.find(',') != std::string::npos || (!t.empty() && t[0] == '"') || (t.empty() && v.size() == 1)) {
            out += '"';
            for (char c : t) {
                out += c;
                if (c == '"')
                    out += '"';
            }
            out += '"';
        } else {
            out += t;
        }
    }
    return out;
}

// Nothing is enclosed or escaped here, unlike in JoinSizes, so the result can be split again only
// if no item holds a comma.
std::string JoinComma(const std::vector<std::string>& v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i)
            out += ',';
        out += v[i];
    }
    return out;
}

}  // namespace

TDateTime NowDateTime()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    // The offset from UTC is added to the seconds, so the result shows local wall-clock time: two
    // hours east of UTC adds 7200.
    const int64_t localSec = static_cast<int64_t>(ts.tv_sec) + tm.tm_gmtoff;
    const int64_t ms = localSec * 1000 + ts.tv_nsec / 1000000 + kUnixEpochDays * kMsPerDay;
    return MsToDateTime(ms);
}

// Takes a date alone, which means midnight, or a date, a blank and a time. Example: "1900-01-01
// 06:00" is day 2 and 21600000 ms, hence 2.25. `result` is left as it was when either part is
// refused.
bool TryParseDateTime(const std::string& text, bool dayFirst, TDateTime& result)
{
    const std::string s = Trim(text);
    const size_t blank = s.find(' ');
    int64_t days = 0;
    if (!ParseDate(s.substr(0, blank), dayFirst, days))
        return false;
    int64_t ms = 0;
    if (blank != std::string::npos && !ParseTime(Trim(s.substr(blank)), ms))
        return false;
    result = MsToDateTime(days * kMsPerDay + ms);
    return true;
}

// Whole seconds are shown and milliseconds are cut off, not rounded. DateTimeToMs limits the value
// to the years 1 to 9999, so the year fits its four digits.
std::string FormatDateTime(TDateTime value)
{
    const int64_t ms = DateTimeToMs(value);
    int64_t day = ms / kMsPerDay;
    int64_t rest = ms % kMsPerDay;
    // The borrowed day makes times before 1899-12-30 come out right: -64800000 ms is day -1 with
    // 21600000 ms left, which prints as 1899-12-29 06:00:00.
    if (rest < 0) {
        rest += kMsPerDay;
        --day;
    }
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(day - kUnixEpochDays, y, m, d);
    const int64_t sec = rest / 1000;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                  static_cast<long long>(sec / 3600), static_cast<long long>(sec / 60 % 60),
                  static_cast<long long>(sec % 60));
    return buf;
}

// ---------------------------------------------------------------------------------
// TSourceFileInfoStream

TSourceFileInfoStream::TSourceFileInfoStream(bool* ptrBool) : m_NeedSave(ptrBool) {}

// The quotient uses the numerator held at this moment, so the numerator is to be set first, as
// AddStreamData does: 1 and 25 give 0.04. The flag marked at the end belongs to whoever made the
// record and must outlive it.
void TSourceFileInfoStream::Settime_base_dem(int64_t v)
{
    m_time_base_dem = v;
    // A zero denominator has no time base; 0 keeps every time computed from it at 0
    // rather than infinite.
    m_time_base = v != 0 ? static_cast<double>(m_time_base_num) / static_cast<double>(v) : 0.0;
    *m_NeedSave = true;
}

// Called per picture to gather statistics. Sizes 640x480, 320x240, 640x480 leave two entries in
// m_Dimensions but count two changes, since a return to an earlier size is a change too.
void TSourceFileInfoStream::AddPictureType(const std::string& val, int32_t Width, int32_t Height)
{
    if (val == "I")
        ++m_IFrames;
    else if (val == "B")
        ++m_BFrames;
    else if (val == "P")
        ++m_PFrames;
    else
        ++m_OFrames;
    const std::string dim = std::to_string(Width) + "x" + std::to_string(Height);
    // The sizes stay in the order of first appearance, which is the order GetDimensionByIndex
    // counts in.
    if (std::find(m_Dimensions.begin(), m_Dimensions.end(), dim) == m_Dimensions.end())
        m_Dimensions.push_back(dim);
    // The first picture has no size before it and counts as no change. The previous size is not
    // part of the stored form, so the same holds for the first picture after a load.
    if (!m_DimensionPrevious.empty() && m_DimensionPrevious != dim)
        ++m_DimensionChangeCount;
    m_DimensionPrevious = dim;
}

std::string TSourceFileInfoStream::CodecString() const
{
    return m_codec_id + " (" + m_fourcc + " / " + m_fourcc_hex + ")";
}

std::string TSourceFileInfoStream::Dimension() const
{
    return std::to_string(m_width) + "x" + std::to_string(m_height);
}

std::string TSourceFileInfoStream::GetDimensionByIndex(int32_t idx) const
{
    if (idx < 0 || idx >= DimensionCount())
        return {};
    return m_Dimensions[static_cast<size_t>(idx)];
}

// Looks for parts of the name in lower case, so a prefix or suffix around the number does no harm.
// A name with none of these parts, an empty one included, gives -1.
int32_t TSourceFileInfoStream::ColorSpaceNum() const
{
    const std::string cs = Lower(m_color_space);
    if (cs.find("709") != std::string::npos)
        return 1;
    if (cs.find("170") != std::string::npos)
        return 6;
    if (cs.find("240") != std::string::npos)
        return 7;
    if (cs.find("2020nc") != std::string::npos)
        return 9;
    if (cs.find("2020c") != std::string::npos)
        return 10;
    return -1;
}

// ---------------------------------------------------------------------------------
// TSourceFileInfo

TSourceFileInfo::TSourceFileInfo(TZipArchiver* oArchiver, const std::string& FileName)
    : m_FileName(FileName), m_Archiver(oArchiver), m_dtStartTime(NowDateTime()), m_dtEndTime(m_dtStartTime + 1.0)
{
}

TSourceFileInfo::~TSourceFileInfo()
{
    // The save must come before Clear, because it writes the records that Clear frees. It also
    // uses m_Archiver, which is not owned here, so an archiver still set must be alive at this
    // point.
    AutoSaveOnDestroy(this, "TSourceFileInfo", m_FileName, [this] { AutoSave(); });
    Clear();
}

// Redirects later Save and Load calls; the records and m_NeedSave are untouched. With a null
// archiver or an empty name both calls return false.
void TSourceFileInfo::UpdateInstance(TZipArchiver* oArchiver, const std::string& FileName)
{
    m_Archiver = oArchiver;
    m_FileName = FileName;
}

// The lists hold plain pointers into m_Records, so they are emptied before the records are freed.
// Pointers handed out by the getters are invalid afterwards. The header fields keep their values.
void TSourceFileInfo::Clear()
{
    m_SourceFileInfoStreams.Clear();
    m_VideoStreams.Clear();
    m_AudioStreams.Clear();
    m_Records.clear();
}

// Takes ownership; `rec` must not be null. The record is filed under the type and index it has
// now, so a later change of either would not move it. Types other than "Video" and "Audio" appear
// only in the list of all records.
void TSourceFileInfo::AddRecord(std::unique_ptr<TSourceFileInfoStream> rec)
{
    TSourceFileInfoStream* p = rec.get();
    m_Records.push_back(std::move(rec));
    if (p->stream_type() == "Video")
        m_VideoStreams.AddObject(p->stream_index(), p);
    else if (p->stream_type() == "Audio")
        m_AudioStreams.AddObject(p->stream_index(), p);
    m_SourceFileInfoStreams.AddObject(p->stream_index(), p);
}

// Adds a record from text of the form type|index|numerator|denominator|..., optionally followed by
// "~" and the metadata. Text without "|" or with fewer than three fields is ignored without
// notice.
void TSourceFileInfo::AddStreamData(const std::string& sStreamData)
{
    if (sStreamData.find('|') == std::string::npos)
        return;
    std::string fields = sStreamData;
    std::string metadata;
    // Everything after the separator is the metadata, which may itself hold "~".
    const size_t tilde = FindMetadataStart(sStreamData);
    if (tilde != std::string::npos) {
        fields = sStreamData.substr(0, tilde);
        metadata = sStreamData.substr(tilde + 1);
    }
    const std::vector<std::string> parts = SplitFields(fields, '|');
    if (parts.size() <= 2)
        return;
    // Missing trailing fields read as empty, so a short description falls back on the defaults
    // below instead of reading past the end.
    auto part = [&parts](size_t i) -> std::string { return i < parts.size() ? parts[i] : std::string(); };

    // The list keeps the order of arrival from here until SortAdded is called.
    m_SourceFileInfoStreams.SetSorted(false);

    auto rec = std::make_unique<TSourceFileInfoStream>(&m_NeedSave);
    TSourceFileInfoStream& r = *rec;
    // Fields that belong to one type only are blanked first, so a subtitle or data record ends up
    // with empty texts and zeros for them.
    r.Setpixel_format("");
    r.Setcolor_range("");
    r.Setcolor_space("");
    r.Setcolor_transfer("");
    r.Setcolor_primatives("");
    r.Setsar("");
    r.Setdar("");
    r.Setsample_rate(0);
    r.Setbit_depth(0);
    r.Setchannel(0);
    r.Setwidth(0);
    r.Setheight(0);

    r.Setmetadata(metadata);
    r.Setstream_type(part(0));
    r.Setstream_index(IntDef<int32_t>(part(1), 0));
    // The numerator goes before the denominator, whose setter computes the quotient. If neither
    // field is a number, the base is 1/10000.
    r.Settime_base_num(IntDef<int64_t>(part(2), 1));
    r.Settime_base_dem(IntDef<int64_t>(part(3), 10000));
    r.Setcodec_id(part(4));
    r.Setprofile(part(5));
    r.Setfourcc(part(6));
    r.Setfourcc_hex(part(7));
    r.Setbit_rate(part(8));
    r.Settbr(part(9));
    r.Settbn(part(10));
    r.Settbc(part(11));
    r.SetsStart(part(12));
    r.SetiStart(FloatDef(part(13), 0));
    r.SetsDuration(part(14));
    r.SetiDuration(FloatDef(part(15), 0));

    // The meaning of the fields from 16 on depends on the type: field 16 is the frame rate of a
    // video stream but the sample rate of an audio stream. Other types ignore them. The type names
    // are compared exactly, case included.
    if (r.stream_type() == "Video") {
        r.Setfps(part(16));
        r.Setpixel_format(part(17));
        r.Setcolor_range(part(18));
        r.Setcolor_space(part(19));
        r.Setcolor_transfer(part(20));
        r.Setcolor_primatives(part(21));
        r.Setwidth(IntDef<int32_t>(part(22), 1));
        r.Setheight(IntDef<int32_t>(part(23), 1));
        r.Setsar(part(24));
        r.Setdar(part(25));
    } else if (r.stream_type() == "Audio") {
        r.Setsample_rate(IntDef<int64_t>(part(16), 1));
        r.Setbit_depth(IntDef<int32_t>(part(17), 32));
        r.Setchannel(IntDef<int32_t>(part(18), 2));
    }

    // Only now, with type and index set, can the record be filed; the move leaves `rec` empty.
    AddRecord(std::move(rec));
    m_NeedSave = true;
}

// To be called after the last of a run of AddStreamData calls, which leave the list unsorted.
void TSourceFileInfo::SortAdded()
{
    SortRecords();
}

// Sorts the list of all records by stream index keeping records that share an index in
// the order they were added (the list's own sort would swap them), so that a saved
// stream loads back in the same order and the indexer always keeps the same record.
void TSourceFileInfo::SortRecords()
{
    TIntList& list = m_SourceFileInfoStreams;
    std::vector<std::pair<int64_t, void*>> items;
    for (int32_t i = 0; i < list.Count(); ++i)
        items.emplace_back(list.Get(i), list.GetObject(i));
    // Only the key is compared: records A, B and C with indexes 2, 0 and 2 become B, A, C.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    list.SetSorted(false);
    list.Clear();
    for (const auto& [key, object] : items)
        list.AddObject(key, object);
    // The order made above has to survive SetSorted, so the list is told first that it is in order
    // already. That mark is withdrawn at once so that it does not vouch for later additions.
    list.SetAlreadySorted(true);
    list.SetSorted(true);
    list.SetAlreadySorted(false);
}

// An index outside the list gives null, which lets GetStreamData pass on the result of its search
// unchecked. The record stays owned by m_Records, so callers must not delete it.
TSourceFileInfoStream* TSourceFileInfo::At(const TIntList& list, int32_t idx) const
{
    if (idx < 0 || idx >= list.Count())
        return nullptr;
    return list.ObjectAs<TSourceFileInfoStream>(idx);
}

TSourceFileInfoStream* TSourceFileInfo::GetStreamData(int32_t stream_index) const
{
    return At(m_SourceFileInfoStreams, m_SourceFileInfoStreams.IndexOf(stream_index));
}

TSourceFileInfoStream* TSourceFileInfo::GetStreamDataByIndex(int32_t idx) const
{
    return At(m_SourceFileInfoStreams, idx);
}

TSourceFileInfoStream* TSourceFileInfo::GetVideoStreamData(int32_t idx) const
{
    return At(m_VideoStreams, idx);
}

std::string TSourceFileInfo::GetStreamIndexes() const
{
    std::vector<std::string> v;
    for (int32_t i = 0; i < m_SourceFileInfoStreams.Count(); ++i)
        v.push_back(std::to_string(At(m_SourceFileInfoStreams, i)->stream_index()));
    return JoinComma(v);
}

// SortRecords rearranges only the list of all records and leaves this one as it is, so the two
// need not show the streams in the same order.
std::string TSourceFileInfo::GetVideoStreamIndexes() const
{
    std::vector<std::string> v;
    for (int32_t i = 0; i < m_VideoStreams.Count(); ++i)
        v.push_back(std::to_string(At(m_VideoStreams, i)->stream_index()));
    return JoinComma(v);
}

// The first in list order, hence the lowest stream index once the list is sorted. Null when no
// record has exactly this type.
TSourceFileInfoStream* TSourceFileInfo::FirstOfType(const std::string& type) const
{
    for (int32_t i = 0; i < m_SourceFileInfoStreams.Count(); ++i) {
        TSourceFileInfoStream* r = At(m_SourceFileInfoStreams, i);
        if (r->stream_type() == type)
            return r;
    }
    return nullptr;
}

// Without such a stream this gives 1000.0, as the three getters below do. A stream whose
// denominator is zero gives 0, not the default.
double TSourceFileInfo::GetFirstVideoStreamTimeBase() const
{
    const TSourceFileInfoStream* r = FirstVideoStream();
    return r ? r->time_base() : 1000.0;
}

double TSourceFileInfo::GetFirstAudioStreamTimeBase() const
{
    const TSourceFileInfoStream* r = FirstAudioStream();
    return r ? r->time_base() : 1000.0;
}

double TSourceFileInfo::GetFirstDataStreamTimeBase() const
{
    const TSourceFileInfoStream* r = FirstOfType("Data");
    return r ? r->time_base() : 1000.0;
}

double TSourceFileInfo::GetFirstSubtitleStreamTimeBase() const
{
    const TSourceFileInfoStream* r = FirstOfType("Subtitle");
    return r ? r->time_base() : 1000.0;
}

int32_t TSourceFileInfo::SubtitleStreamCount() const
{
    int32_t n = 0;
    for (int32_t i = 0; i < m_SourceFileInfoStreams.Count(); ++i)
        n += At(m_SourceFileInfoStreams, i)->stream_type() == "Subtitle";
    return n;
}

// Whatever is not one of the three named types counts here, "Data" and an empty type included.
int32_t TSourceFileInfo::OhterStreamCount() const
{
    int32_t n = 0;
    for (int32_t i = 0; i < m_SourceFileInfoStreams.Count(); ++i) {
        const std::string& t = At(m_SourceFileInfoStreams, i)->stream_type();
        n += t != "Video" && t != "Audio" && t != "Subtitle";
    }
    return n;
}

// One letter per record in list order: a video, two audio and a data stream give "VAAD". Every
// type without a letter of its own also becomes D.
std::string TSourceFileInfo::StreamNames() const
{
    std::string out;
    for (int32_t i = 0; i < m_SourceFileInfoStreams.Count(); ++i) {
        const std::string& t = At(m_SourceFileInfoStreams, i)->stream_type();
        out += t == "Video" ? 'V' : t == "Audio" ? 'A' : t == "Subtitle" ? 'S' : 'D';
    }
    return out;
}

std::string TSourceFileInfo::StreamNamesLong() const
{
    std::vector<std::string> v;
    for (int32_t i = 0; i < m_SourceFileInfoStreams.Count(); ++i)
        v.push_back(At(m_SourceFileInfoStreams, i)->stream_type());
    return JoinComma(v);
}

TSourceFileInfoStream* TSourceFileInfo::FirstVideoStream() const
{
    return At(m_VideoStreams, 0);
}

TSourceFileInfoStream* TSourceFileInfo::FirstAudioStream() const
{
    return At(m_AudioStreams, 0);
}

TSourceFileInfoStream* TSourceFileInfo::FirstSubtitleStream() const
{
    return FirstOfType("Subtitle");
}

// Besides storing the text, picks the creation time out of the first line that names it. The
// search runs on a lower-case copy, so the time is kept in lower case too, with "t" and "z";
// UpdateEndTime allows for that.
void TSourceFileInfo::SetMetadata(const std::string& v)
{
    Store(m_metadata, v);
    const std::string text = Lower(Trim(v));
    const std::string key = "creation_time:";
    if (text.find(key) == std::string::npos)
        return;
    for (std::string line : SplitLines(text)) {
        if (line.find(key) == std::string::npos)
            continue;
        ReplaceAll(line, key, "");
        m_creation_time = Trim(line);
        UpdateEndTime();
        return;
    }
}

void TSourceFileInfo::SetCreationTime(const std::string& v)
{
    Store(m_creation_time, v);
    UpdateEndTime();
}

// A duration of 0 switches m_SearchByPos on and any other switches it off. The end time is not
// computed here, so the duration has to be set before SetMetadata or SetCreationTime for them to
// do so.
void TSourceFileInfo::SetlDuration(int64_t v)
{
    m_lDuration = v;
    m_SearchByPos = v == 0;
    m_NeedSave = true;
}

void TSourceFileInfo::UpdateEndTime()
{
    if (m_creation_time.empty() || m_lDuration == 0)
        return;
    std::string text = Lower(m_creation_time);
    // Only a time marked with "z" is used; without the mark the start and end times stay as they
    // were. The time is taken as written, with no conversion to local time.
    if (text.find('z') == std::string::npos)
        return;
    // Turns 2000-01-01t06:00:00z into 2000-01-01 06:00:00, since TryParseDateTime expects a blank
    // between date and time.
    std::replace(text.begin(), text.end(), 't', ' ');
    text.erase(std::remove(text.begin(), text.end(), 'z'), text.end());
    if (text.find('-') == std::string::npos)
        return;
    TDateTime start = 0;
    // Year first is tried before day first, so 01-02-03 is read with 01 as the year. 31-12-2000
    // fails the first attempt, as 2000 is no day, and passes the second.
    if (!TryParseDateTime(text, false, start) && !TryParseDateTime(text, true, start))
        return;
    m_dtStartTime = start;
    // The duration is in microseconds: 1500600 becomes 1501 ms.
    const int64_t addMs = static_cast<int64_t>(std::nearbyint(static_cast<double>(m_lDuration) / 1000.0));
    m_dtEndTime = MsToDateTime(DateTimeToMs(start) + addMs);
    m_creation_end_time = FormatDateTime(m_dtEndTime);
}

// ---------------------------------------------------------------------------------
// Stored form

bool TSourceFileInfo::SaveToStream(TStream& ms)
{
    // The order and types of these writes are the stored form. LoadFromStream reads the same
    // sequence without field names, so a field added, removed or retyped here needs the same
    // change there.
    WriteUTF8String(ms, kMagic);
    WriteUTF8String(ms, m_QuickHash);
    WriteBool(ms, m_EditList);
    WriteUTF8String(ms, m_ForceFormat);
    WriteUTF8String(ms, m_format_name);
    WriteUTF8String(ms, m_format_long_name);
    WriteUTF8String(ms, m_containers);
    WriteUTF8String(ms, m_metadata);
    WriteUTF8String(ms, m_size);
    ms.WriteValue<int64_t>(m_FileSize);
    WriteUTF8String(ms, m_duration);
    ms.WriteValue<int64_t>(m_lDuration);
    WriteUTF8String(ms, m_start);
    WriteUTF8String(ms, m_bitrate);
    WriteUTF8String(ms, m_creation_time);
    WriteUTF8String(ms, m_creation_end_time);
    ms.WriteValue<double>(m_dtStartTime);
    ms.WriteValue<double>(m_dtEndTime);
    WriteBool(ms, m_SearchByPos);
    // The count tells the loader how many records follow; it is taken from the same list as the
    // records, so the two agree.
    ms.WriteValue<int32_t>(m_SourceFileInfoStreams.Count());
    for (int32_t i = 0; i < m_SourceFileInfoStreams.Count(); ++i) {
        const TSourceFileInfoStream& r = *At(m_SourceFileInfoStreams, i);
        WriteUTF8String(ms, r.m_stream_type);
        ms.WriteValue<int32_t>(r.m_stream_index);
        ms.WriteValue<int64_t>(r.m_first_frame);
        ms.WriteValue<int64_t>(r.m_last_frame);
        ms.WriteValue<double>(r.m_iStart);
        WriteUTF8String(ms, r.m_sStart);
        WriteUTF8String(ms, r.m_sDuration);
        ms.WriteValue<double>(r.m_iDuration);
        WriteUTF8String(ms, r.m_sSampleDuration);
        ms.WriteValue<double>(r.m_iSampleDuration);
        ms.WriteValue<double>(r.m_time_base);
        ms.WriteValue<int64_t>(r.m_time_base_num);
        ms.WriteValue<int64_t>(r.m_time_base_dem);
        for (const std::string* s : {&r.m_codec_id, &r.m_profile, &r.m_fourcc, &r.m_fourcc_hex, &r.m_pixel_format,
                                     &r.m_color_range, &r.m_color_space, &r.m_color_transfer, &r.m_color_primatives})
            WriteUTF8String(ms, *s);
        ms.WriteValue<int32_t>(r.m_width);
        ms.WriteValue<int32_t>(r.m_height);
        for (const std::string* s : {&r.m_sar, &r.m_dar, &r.m_bit_rate, &r.m_fps, &r.m_tbr, &r.m_tbn, &r.m_tbc})
            WriteUTF8String(ms, *s);
        ms.WriteValue<int32_t>(r.m_bit_depth);
        ms.WriteValue<int64_t>(r.m_sample_rate);
        ms.WriteValue<int32_t>(r.m_channel);
        WriteUTF8String(ms, r.m_metadata);
        for (int64_t v : {r.m_FrameCount, r.m_DataSize, r.m_IFrames, r.m_BFrames, r.m_PFrames, r.m_OFrames})
            ms.WriteValue<int64_t>(v);
        ms.WriteValue<int32_t>(r.m_DimensionChangeCount);
        WriteUTF8String(ms, JoinSizes(r.m_Dimensions));
    }
    return true;
}

bool TSourceFileInfo::LoadFromStream(TStream& ms)
{
    try {
        TInfoReader rd(ms);
        std::string magic;
        if (!rd.Str(magic) || magic != kMagic)
            return false;

        // Everything is read aside first: a damaged stream changes nothing.
        struct {
            std::string QuickHash, ForceFormat, format_name, format_long_name, containers, metadata, size;
            std::string duration, start, bitrate, creation_time, creation_end_time;
            bool EditList = false, SearchByPos = false;
            int64_t FileSize = 0, lDuration = 0;
            double dtStart = 0, dtEnd = 0;
        } h;
        // The chain stops at the first read that fails, so nothing after a gap is read from the
        // wrong place.
        bool ok = rd.Str(h.QuickHash) && rd.Bool(h.EditList) && rd.Str(h.ForceFormat) && rd.Str(h.format_name) &&
                  rd.Str(h.format_long_name) && rd.Str(h.containers) && rd.Str(h.metadata) && rd.Str(h.size) &&
                  rd.Value(h.FileSize) && rd.Str(h.duration) && rd.Value(h.lDuration) && rd.Str(h.start) &&
                  rd.Str(h.bitrate) && rd.Str(h.creation_time) && rd.Str(h.creation_end_time) &&
                  rd.Value(h.dtStart) && rd.Value(h.dtEnd) && rd.Bool(h.SearchByPos);
        int32_t count = 0;
        if (!ok || !rd.Value(count) || count < 0)
            return false;

        // Records are created one at a time as their bytes arrive, so a count that the
        // data cannot hold fails at the end of the data instead of being reserved.
        std::vector<std::unique_ptr<TSourceFileInfoStream>> records;
        for (int32_t i = 0; i < count; ++i) {
            auto rec = std::make_unique<TSourceFileInfoStream>(&m_NeedSave);
            TSourceFileInfoStream& r = *rec;
            std::string dims;
            // The fields are filled directly rather than through setters, so reading a stream that
            // is refused later does not mark this object as changed.
            ok = rd.Str(r.m_stream_type) && rd.Value(r.m_stream_index) && rd.Value(r.m_first_frame) &&
                 rd.Value(r.m_last_frame) && rd.Value(r.m_iStart) && rd.Str(r.m_sStart) && rd.Str(r.m_sDuration) &&
                 rd.Value(r.m_iDuration) && rd.Str(r.m_sSampleDuration) && rd.Value(r.m_iSampleDuration) &&
                 rd.Value(r.m_time_base) && rd.Value(r.m_time_base_num) && rd.Value(r.m_time_base_dem);
            for (std::string* s : {&r.m_codec_id, &r.m_profile, &r.m_fourcc, &r.m_fourcc_hex, &r.m_pixel_format,
                                   &r.m_color_range, &r.m_color_space, &r.m_color_transfer, &r.m_color_primatives})
                ok = ok && rd.Str(*s);
            ok = ok && rd.Value(r.m_width) && rd.Value(r.m_height);
            for (std::string* s : {&r.m_sar, &r.m_dar, &r.m_bit_rate, &r.m_fps, &r.m_tbr, &r.m_tbn, &r.m_tbc})
                ok = ok && rd.Str(*s);
            ok = ok && rd.Value(r.m_bit_depth) && rd.Value(r.m_sample_rate) && rd.Value(r.m_channel) &&
                 rd.Str(r.m_metadata);
            for (int64_t* v : {&r.m_FrameCount, &r.m_DataSize, &r.m_IFrames, &r.m_BFrames, &r.m_PFrames, &r.m_OFrames})
                ok = ok && rd.Value(*v);
            ok = ok && rd.Value(r.m_DimensionChangeCount) && rd.Str(dims);
            if (!ok)
                return false;
            // SplitFields would turn an empty text into one empty size, so an empty text is left
            // as no sizes.
            if (!dims.empty())
                r.m_Dimensions = SplitFields(dims, ',');
            records.push_back(std::move(rec));
        }

        // Everything has been read, so the object may change now. The header fields are replaced
        // while the records join those already held; a caller who wants only the stream's records
        // calls Clear first.
        m_QuickHash = std::move(h.QuickHash);
        m_EditList = h.EditList;
        m_ForceFormat = std::move(h.ForceFormat);
        m_format_name = std::move(h.format_name);
        m_format_long_name = std::move(h.format_long_name);
        m_containers = std::move(h.containers);
        m_metadata = std::move(h.metadata);
        m_size = std::move(h.size);
        m_FileSize = h.FileSize;
        m_duration = std::move(h.duration);
        m_lDuration = h.lDuration;
        m_start = std::move(h.start);
        m_bitrate = std::move(h.bitrate);
        m_creation_time = std::move(h.creation_time);
        m_creation_end_time = std::move(h.creation_end_time);
        m_dtStartTime = h.dtStart;
        m_dtEndTime = h.dtEnd;
        m_SearchByPos = h.SearchByPos;
        // Appended after what is here (a sorted list would drop a repeated index).
        m_SourceFileInfoStreams.SetSorted(false);
        for (auto& rec : records) {
            AddRecord(std::move(rec));
            // The records' texts arrive through their setters, which mark the owner changed.
            m_NeedSave = true;
        }
        SortRecords();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A path that is given is remembered, even if the write then fails; an empty one means the path
// remembered last, and false if there is none. m_NeedSave is not touched, so AutoSave still writes
// the archive entry.
bool TSourceFileInfo::SaveToFile(const std::string& FilePath)
{
    if (!FilePath.empty())
        m_LastSavedFile = FilePath;
    const std::string path = m_LastSavedFile;
    if (path.empty())
        return false;
    try {
        TMemoryStream ms;
        SaveToStream(ms);
        // Replaced whole or not at all: a failed write keeps the previous stream.
        return WriteStream(path, ms.Data());
    } catch (const std::exception&) {
        return false;
    }
}

// The path is not remembered, so a later SaveToFile with an empty path does not go to the file
// loaded here.
bool TSourceFileInfo::LoadFromFile(const std::string& FilePath)
{
    if (!StreamExists(FilePath))
        return false;
    std::optional<std::string> data = ReadStream(FilePath);
    if (!data)
        return false;
    TMemoryStream ms(std::move(*data));
    return LoadFromStream(ms);
}

// The stream as entry m_FileName of the open archive; AddFromStream commits at once.
bool TSourceFileInfo::Save()
{
    if (m_FileName.empty() || !m_Archiver || !m_Archiver->Active())
        return false;
    // The buffer is a member and could hold data if an earlier call ended in an exception, so it
    // is emptied before use as well as after.
    m_ms.Clear();
    SaveToStream(m_ms);
    m_Archiver->AddFromStream(m_FileName, m_ms, true, 0, 0, 32, 0);
    m_ms.Clear();
    return true;
}

bool TSourceFileInfo::Load()
{
    if (m_FileName.empty() || !m_Archiver)
        return false;
    TZAArchiveItem item;
    // Looked up first, so a missing entry returns false and leaves the object as it is.
    if (!m_Archiver->FindFirst(m_FileName, item, 10431, ""))
        return false;
    m_ms.Clear();
    m_Archiver->ExtractToStream(m_FileName, m_ms);
    // Reading must start at the first byte, wherever the extraction left the position.
    m_ms.SetPosition(0);
    LoadFromStream(m_ms);
    m_ms.Clear();
    return true;
}

// Returns false both when there was nothing to save and when Save could not write, so the result
// alone does not tell a failure.
bool TSourceFileInfo::AutoSave()
{
    if (!m_NeedSave)
        return false;
    const bool saved = Save();
    // Reset only after Save has returned; if it throws, the flag stays set.
    m_NeedSave = false;
    return saved;
}

}  // namespace orvane
