#pragma once
// Key, page-number and word rules of the viewer, free of widgets.

#include <QString>

namespace orvane {

enum class TNavigation { None, First, Previous, Next, Last };

// What a key does to the page. While the search edit has the focus, Home, End, Left and
// Right belong to the edit.
TNavigation NavigationForKey(int qtKey, bool searchEditFocused);

// The page asked for on the command line: 0 when the argument is empty, -1 when it is not
// a decimal integer, else the number (range checks are the caller's).
int ParsePassInPage(const QString& arg);

// The page typed into the page dialog: the number, or `current` when the text is not one.
int ParsePageInput(const QString& text, int current);

// A letter or digit, as a word of the text is made of.
bool IsWordCharacter(QChar c);

// The selection a double click on character `index` of `text` makes: from `index` back over
// the letters and digits before it and forward over those after it, both ends inclusive;
// (-1, -1) for a negative index.
struct TCharRange {
    int Start = -1;
    int End = -1;
};
TCharRange WordAt(const QString& text, int index);

}  // namespace orvane
