/*
 * Turns raw input into values the viewer can act on: a key into a page move, a typed or passed
 * string into a page number, and a clicked character into a word range. The functions keep no
 * state and do not check a page number against a document. Both page parsers share one strict
 * decimal test and differ in what they return when it fails.
 */
#include "Navigation.h"

#include <Qt>

namespace orvane {

TNavigation NavigationForKey(int qtKey, bool searchEditFocused)
{
    if (searchEditFocused &&
        (qtKey == Qt::Key_End || qtKey == Qt::Key_Home || qtKey == Qt::Key_Left || qtKey == Qt::Key_Right))
        return TNavigation::None;
    switch (qtKey) {
    case Qt::Key_PageUp:
    case Qt::Key_Left:
    case Qt::Key_Up:
        return TNavigation::Previous;
    case Qt::Key_PageDown:
    case Qt::Key_Right:
    case Qt::Key_Down:
        return TNavigation::Next;
    case Qt::Key_End:
        return TNavigation::Last;
    case Qt::Key_Home:
        return TNavigation::First;
    default:
        return TNavigation::None;
    }
}

namespace {

bool ParseDecimal(const QString& s, int& value)
{
    // A decimal integer: optional sign, digits, nothing else (no blanks, no hex).
    static const QString digits = "0123456789";
    if (s.isEmpty())
        return false;
    int i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size())
        return false;
    for (int k = i; k < s.size(); ++k)
        if (!digits.contains(s[k]))
            return false;
    // A string of digits too large for an int passes the loop but fails here, so it counts as no
    // number.
    bool ok = false;
    value = s.toInt(&ok, 10);
    return ok;
}

}  // namespace

int ParsePassInPage(const QString& arg)
{
    if (arg.isEmpty())
        return 0;
    int v = 0;
    return ParseDecimal(arg, v) ? v : -1;
}

int ParsePageInput(const QString& text, int current)
{
    int v = 0;
    return ParseDecimal(text, v) ? v : current;
}

bool IsWordCharacter(QChar c)
{
    return c.isLetterOrNumber();
}

TCharRange WordAt(const QString& text, int index)
{
    if (index < 0)
        return {};
    TCharRange r{index, index};
    if (index >= text.size())
        return r;
    // The character at index is not tested itself: in "ab cd", index 2 is the blank and yields 0
    // to 4.
    while (r.Start > 0 && IsWordCharacter(text[r.Start - 1]))
        --r.Start;
    while (r.End + 1 < text.size() && IsWordCharacter(text[r.End + 1]))
        ++r.End;
    return r;
}

}  // namespace orvane
