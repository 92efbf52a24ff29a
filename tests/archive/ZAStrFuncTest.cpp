/*
 * Pins the name helpers of the archive code with fixed examples: mask matching, ASCII case
 * changes, character tables, entry-name encoding and the string hash. The mask matcher is checked
 * three ways: against a table of cases, against a slow recursive rule on short inputs, and on long
 * names where backtracking would be ruinous. Codec and hash tests run in statement order on shared
 * locals, so later expectations rely on what earlier calls left behind.
 */
#include "ZANameCodec.h"
#include "ZAStrFunc.h"
#include "ZAStringHash.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace orvane {
namespace {

TEST(WildcardMatch, Rule)
{
    struct Case {
        const char* name;
        const char* mask;
        bool ignoreCase;
        bool match;
    };
    // "*.*" accepts a name with no dot, yet "*." still demands one. "a.b.c" with "*.c" needs a
    // retry: the first dot is followed by "b", so the star has to stretch to the second.
    const Case cases[] = {
        {"readme", "*.*", false, true},      {"readme", "*.", false, false},   {"a/b/c.txt", "*.txt", false, true},
        {"ABC", "a?c", true, true},          {"ABC", "a?c", false, false},     {"", "*", false, true},
        {"", "?", false, false},             {"a", "a*", false, true},         {"", "*a", false, false},
        {"abc", "*c", false, true},          {"abc", "*b", false, false},      {"a.b.c", "*.c", false, true},
        {"abc", "abc", false, true},         {"abcd", "abc", false, false},    {"abc", "abcd", false, false},
        {"x/y", "x?y", false, true},         {"\xc3\xa9t\xc3\xa9", "?t?", false, true},  // one character, two bytes
        {"\xc3\x89", "\xc3\xa9", true, false},  // non-ASCII letters keep their case
        {"data.BIN", "*.bin", true, true},   {"a", "", false, false},          {"", "", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WildcardMatch(c.name, c.mask, c.ignoreCase), c.match) << c.name << " ~ " << c.mask;
}

// The rule as stated, one recursion per "*": the oracle for the matcher on every short
// name and mask over a small alphabet (the quirks of "*.*" and of a "*" that must leave a
// character included).
bool RuleMatch(std::string_view n, std::string_view m)
{
    // Tested on entry only, so it holds for the whole mask or for what follows a star. In "a*.*"
    // it is reached inside the loop instead, and "ab" then fails for want of a dot.
    if (m == "*.*")
        return true;
    // A final star is accepted before the empty-name test, so it may match nothing: "a" fits "a*".
    while (m != "*") {
        if (n.empty())
            return m.empty();
        if (m.empty())
            return false;
        if (m.front() == '*') {
            // k stops short of n.size(), so a star that is not last must leave a character: ""
            // fits "*" but not "**".
            for (size_t k = 0; k < n.size(); ++k)
                if (RuleMatch(n.substr(k), m.substr(1)))
                    return true;
            return false;
        }
        // Here "?" takes one byte, which equals one character only because the test alphabet is
        // ASCII.
        if (m.front() != '?' && m.front() != n.front())
            return false;
        n.remove_prefix(1);
        m.remove_prefix(1);
    }
    return true;
}

TEST(WildcardMatch, SameAsTheRuleOnEveryShortCase)
{
    const std::string nameChars = "ab.", maskChars = "ab.*?";
    auto all = [](const std::string& chars, size_t maxLen) {
        std::vector<std::string> out{""};
        for (size_t begin = 0, len = 1; len <= maxLen; ++len) {
            // end is fixed before the pushes, so this round extends just the strings of the
            // previous length and not its own output.
            const size_t end = out.size();
            for (size_t i = begin; i < end; ++i)
                for (char c : chars)
                    out.push_back(out[i] + c);
            begin = end;
        }
        return out;
    };
    // 364 names by 781 masks, about 284,000 pairs; longer limits multiply this quickly.
    const auto names = all(nameChars, 5), masks = all(maskChars, 4);
    int differ = 0;
    for (const auto& m : masks)
        for (const auto& n : names)
            if (WildcardMatch(n, m, false) != RuleMatch(n, m) && ++differ <= 10)
                ADD_FAILURE() << "name \"" << n << "\" mask \"" << m << "\": rule says " << RuleMatch(n, m);
    EXPECT_EQ(differ, 0);
}

TEST(WildcardMatch, LongNamesDoNotTakeExponentialTime)
{
    // With a "*" per split of the name these would not finish; each is one pass or two.
    const std::string name(60000, 'a');
    EXPECT_FALSE(WildcardMatch(name, "*a*b", false));
    EXPECT_FALSE(WildcardMatch(name, "*a*a*b", true));
    EXPECT_TRUE(WildcardMatch(name + "b", "*a*a*b", false));
    EXPECT_TRUE(WildcardMatch(name, "*a**", false));
    EXPECT_FALSE(WildcardMatch(name, "*?*?*c*", false));
}

TEST(NameCase, OnlyAsciiLettersChange)
{
    EXPECT_EQ(LowerCaseName("AbC/\xc3\x89T\xc3\x89.TXT"), "abc/\xc3\x89t\xc3\x89.txt");
    EXPECT_EQ(UpperCaseName("abc/\xc3\xa9.txt"), "ABC/\xc3\xa9.TXT");
}

TEST(CharTables, CaseMapsAndOrder)
{
    const auto& t = ZACharTables();
    // The round trip over all 256 bytes proves that no two share a sort position.
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(t.InverseOrder[t.SortOrder[c]], c);
    // The case maps take and give sort positions, not bytes, so both sides go through SortOrder.
    EXPECT_EQ(t.UpperCase[t.SortOrder['a']], t.SortOrder['A']);
    EXPECT_EQ(t.LowerCase[t.SortOrder[0xC9]], t.SortOrder[0xE9]);
    EXPECT_EQ(t.UpperCase[t.SortOrder['1']], t.SortOrder['1']);
}

TEST(NameCodec, EntryNamesChooseAnsiOrUtf8)
{
    const TZANameCodec codec;
    std::string bytes;
    // The result tells whether the bytes are UTF-8 (true) or ANSI (false); bytes is replaced on
    // each call.
    EXPECT_FALSE(codec.EncodeEntryName("plain/name.txt", bytes));
    EXPECT_EQ(bytes, "plain/name.txt");
    EXPECT_FALSE(codec.EncodeEntryName("caf\xc3\xa9 \xe2\x82\xac", bytes));  // é and the euro sign are in 1252
    EXPECT_EQ(bytes, "caf\xe9 \x80");
    EXPECT_TRUE(codec.EncodeEntryName("\xe6\x97\xa5\xe6\x9c\xac.txt", bytes));
    EXPECT_EQ(bytes, "\xe6\x97\xa5\xe6\x9c\xac.txt");
    EXPECT_TRUE(codec.EncodeEntryName("\xc4\x81", bytes));  // a with macron: not in 1252

    EXPECT_EQ(codec.DecodeEntryName("caf\xe9"), "caf\xc3\xa9");
    EXPECT_EQ(codec.DecodeEntryName("caf\xc3\xa9"), "caf\xc3\xa9");  // valid UTF-8 with a high byte
    EXPECT_EQ(codec.DecodeEntryName("\x81"), "\xc2\x81");            // a byte 1252 leaves undefined
    // DecodeAnsi does not look for UTF-8, so the two bytes become two characters, where
    // DecodeEntryName gave one.
    EXPECT_EQ(codec.DecodeAnsi("caf\xc3\xa9"), "caf\xc3\x83\xc2\xa9");

    // OEM 437 and back: é is 0x82 there, the euro sign has no place and becomes "?".
    EXPECT_EQ(codec.AnsiToOem("caf\xe9\x80"), "caf\x82?");
    EXPECT_EQ(codec.OemToAnsi("caf\x82"), "caf\xe9");

    EXPECT_THROW(TZANameCodec("NO-SUCH-CODEPAGE", "CP437"), std::runtime_error);
    const TZANameCodec cyrillic("WINDOWS-1251", "CP866");
    EXPECT_FALSE(cyrillic.EncodeEntryName("\xd0\xb4", bytes));
    EXPECT_EQ(bytes, "\xe4");
}

TEST(StringHash, RotateXorBucketsNewestFirst)
{
    TZAStringHash h(7);
    // From 0, "a" gives 97; then 97 shifted left by 2 is 388, and 388 xor 98 is 486.
    EXPECT_EQ(h.HashOf("ab"), ((97u << 2) ^ 98u));
    EXPECT_EQ(h.HashOf(""), 0u);
    h.Add("k", 1);
    h.Add("k", 2);  // the later item stands at the head
    EXPECT_EQ(h.ValueOf("k"), 2);
    EXPECT_TRUE(h.Modify("k", 3));
    EXPECT_EQ(h.ValueOf("k"), 3);
    // Takes away just the newest "k", so the older value 1, untouched by Modify, shows again.
    h.Remove("k");
    EXPECT_EQ(h.ValueOf("k"), 1);
    EXPECT_EQ(h.ValueOf("K"), -1);
    EXPECT_FALSE(h.Modify("none", 1));
    h.Clear();
    EXPECT_EQ(h.ValueOf("k"), -1);
    EXPECT_EQ(TZAStringHash(0).Size(), 1u);
}

TEST(StringHash, LongChainIsFreedWithoutRecursion)
{
    // One bucket forces every item into a single chain, and freeing that node by node through
    // recursion could exhaust the stack.
    TZAStringHash h(1);
    for (int i = 0; i < 200000; ++i)
        h.Add(std::string("k").append(std::to_string(i)), i);
    // The first item added is at the far end, so this lookup walks the whole chain.
    EXPECT_EQ(h.ValueOf("k0"), 0);
}

}  // namespace
}  // namespace orvane
