/*
 * Checks the viewer's input helpers as plain function calls, with no window: keys become page
 * moves, text becomes page numbers, and a character index becomes the word around it. The cases
 * share no state, so their order is free.
 */
#include "Navigation.h"

#include <gtest/gtest.h>

using namespace orvane;

TEST(Navigation, KeysTurnPages)
{
    struct {
        int key;
        // The same key can give a different result depending on this flag: Home is First without
        // it and None with it.
        bool editFocused;
        TNavigation expected;
    } cases[] = {
        {Qt::Key_PageUp, false, TNavigation::Previous}, {Qt::Key_Left, false, TNavigation::Previous},
        {Qt::Key_Up, false, TNavigation::Previous},     {Qt::Key_PageDown, false, TNavigation::Next},
        {Qt::Key_Right, false, TNavigation::Next},      {Qt::Key_Down, false, TNavigation::Next},
        {Qt::Key_Home, false, TNavigation::First},      {Qt::Key_End, false, TNavigation::Last},
        {Qt::Key_A, false, TNavigation::None},          {Qt::Key_Return, false, TNavigation::None},
        // The search edit keeps the keys that move in its text, not the others.
        {Qt::Key_Home, true, TNavigation::None},        {Qt::Key_End, true, TNavigation::None},
        {Qt::Key_Left, true, TNavigation::None},        {Qt::Key_Right, true, TNavigation::None},
        {Qt::Key_Up, true, TNavigation::Previous},      {Qt::Key_PageDown, true, TNavigation::Next},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NavigationForKey(c.key, c.editFocused), c.expected) << "key " << c.key << " edit " << c.editFocused;
}

TEST(Navigation, PageArguments)
{
    EXPECT_EQ(ParsePassInPage(""), 0);
    EXPECT_EQ(ParsePassInPage("5"), 5);
    EXPECT_EQ(ParsePassInPage("36"), 36);
    EXPECT_EQ(ParsePassInPage("-2"), -2);
    EXPECT_EQ(ParsePassInPage("abc"), -1);
    EXPECT_EQ(ParsePassInPage("5x"), -1);
    // Eleven digits exceed a 32-bit int, so overflow must read as malformed text, not as a wrapped
    // page number.
    EXPECT_EQ(ParsePassInPage("99999999999"), -1);

    EXPECT_EQ(ParsePageInput("7", 3), 7);
    // Zero is a valid number and comes back unchanged; the second argument replaces only text that
    // does not parse.
    EXPECT_EQ(ParsePageInput("0", 3), 0);
    EXPECT_EQ(ParsePageInput("seven", 3), 3);
    EXPECT_EQ(ParsePageInput("", 3), 3);
}

TEST(Navigation, DoubleClickWord)
{
    const QString t = "See page 12b. Next";
    // Inside "12b", followed by a full stop: the word alone.
    auto r = WordAt(t, 10);
    // End is the last character's index, hence the + 1: index 10 gives 9 to 11, so three
    // characters are taken.
    EXPECT_EQ(t.mid(r.Start, r.End - r.Start + 1), "12b");
    r = WordAt(t, 0);
    EXPECT_EQ(t.mid(r.Start, r.End - r.Start + 1), "See");
    r = WordAt(t, t.size() - 1);
    EXPECT_EQ(t.mid(r.Start, r.End - r.Start + 1), "Next");
    // Both ends are -1 because 0 is a real position.
    EXPECT_EQ(WordAt(t, -1).Start, -1);
    EXPECT_EQ(WordAt(t, -1).End, -1);
}
