/*
 * Checks how String splits, compares, searches, edits and converts text, much of it through tables
 * of inputs and expected values. A char separator merges runs, while a text separator keeps the
 * empty pieces between neighbours, so the two kinds of getter have separate tables. Results are
 * mostly converted to std::string before a comparison, because String's own == ignores ASCII case
 * and would accept a result in the wrong case.
 */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "XString.h"

namespace {

// One row for the char getters. Tokens count from 1, and a to of -1 means up to the last token.
struct CharTokenCase {
    const char* text;
    int from;
    int to;  // 0 selects the single-token getter GetToken(from, sep)
    char sep;
    const char* expected;
};

class CharTokens : public ::testing::TestWithParam<CharTokenCase> {};

TEST_P(CharTokens, Get) {
    const CharTokenCase& c = GetParam();
    String s(c.text);
    // Since 0 is the marker here, this table cannot test the range getter with 0 as its upper end.
    String got = c.to == 0 ? s.GetToken(c.from, c.sep) : s.GetToken(c.from, c.to, c.sep);
    EXPECT_EQ(std::string(got), c.expected)
        << "text=\"" << c.text << "\" from=" << c.from << " to=" << c.to;
}

// A range comes back joined by single separators: "||a||b||c" holds a, b and c, and tokens 2 to 3
// give "b|c" although two bars stand between them.
INSTANTIATE_TEST_SUITE_P(
    Table, CharTokens,
    ::testing::Values(
        // Runs of separators count as one; no empty tokens at either end.
        CharTokenCase{"Name:   My   Package ", 2, -1, ' ', "My Package"},
        CharTokenCase{"Name:   My   Package ", 1, 0, ' ', "Name:"},
        CharTokenCase{"Name:   My   Package ", 3, 0, ' ', "Package"},
        CharTokenCase{"Name:   My   Package ", 4, 0, ' ', ""},
        CharTokenCase{"|a|b|", 1, 0, '|', "a"}, CharTokenCase{"|a|b|", 2, 0, '|', "b"},
        CharTokenCase{"||a||b||c", 2, 3, '|', "b|c"}, CharTokenCase{"a b c d", 2, 3, ' ', "b c"},
        CharTokenCase{"a b c d", 0, 2, ' ', "a b"},  // from below 1 acts as 1
        CharTokenCase{"a b c d", -7, -1, ' ', "a b c d"},
        CharTokenCase{"a b c d", 3, 2, ' ', ""},      // to below from
        CharTokenCase{"a b c d", 1, -2, ' ', ""},     // to below 1 other than -1
        CharTokenCase{"a b c d", 3, 99, ' ', "c d"},  // to beyond the last token
        CharTokenCase{"a b", 0, 0, ' ', ""}, CharTokenCase{"a b", -1, 0, ' ', ""},
        CharTokenCase{"", 1, 0, ' ', ""}, CharTokenCase{"   ", 1, -1, ' ', ""},
        CharTokenCase{"file..txt", 2, 0, '.', "txt"}));

TEST(StringTokens, NumTokenMatchesLastTokenAndSplit) {
    const std::vector<std::pair<const char*, int>> cases = {
        {"", 0}, {"   ", 0}, {"a", 1}, {" a ", 1}, {"a  b   c", 3}, {"file..txt", 2}, {"|a|b|", 2}};
    for (const auto& [text, n] : cases) {
        String s(text);
        // The separator comes from the text, so a row holding both a bar and a dot is split at the
        // bar.
        const char sep = std::string(text).find('|') != std::string::npos   ? '|'
                         : std::string(text).find('.') != std::string::npos ? '.'
                                                                            : ' ';
        EXPECT_EQ(s.NumToken(sep), n) << text;
        // Starts at -1 so that a SplitToken that leaves the count alone fails even the rows
        // expecting 0.
        int count = -1;
        std::unique_ptr<String[]> parts(s.SplitToken(sep, &count));
        // Stops the test on a wrong count, since the loop below uses it as the bound for parts.
        ASSERT_EQ(count, n) << text;
        for (int i = 0; i < count; ++i) EXPECT_EQ(std::string(parts[i]), s.GetToken(i + 1, sep));
        if (n > 0) {
            EXPECT_EQ(std::string(s.GetToken(n, sep)), s.GetToken(n, -1, sep));
        }
    }
}

TEST(StringTokens, LongLineIsSplitQuickly) {
    // A huge line of tokens must not take quadratic time.
    String line;
    for (int i = 0; i < 200000; ++i) line += "ab  ";
    EXPECT_EQ(line.NumToken(' '), 200000);
    // 200000 two-letter tokens with one space between them make 200000 * 3 - 1 = 599999 bytes;
    // starting at token 2 drops "ab ", which leaves 599996.
    EXPECT_EQ(std::string(line.GetToken(2, -1, ' ')).size(), 200000u * 3 - 1 - 3);
    int n = 0;
    std::unique_ptr<String[]> parts(line.SplitToken(' ', &n));
    EXPECT_EQ(n, 200000);
    EXPECT_EQ(std::string(parts[n - 1]), "ab");
    // The text separator matches each of the 200000 pairs of spaces, and the empty piece after the
    // last pair counts too, unlike with the char separator above.
    EXPECT_EQ(line.NumToken("  "), 200001);
}

struct TextTokenCase {
    const char* text;
    const char* sep;
    int from;
    int to;
    const char* expected;
};

// Pieces are cut left to right, so "a:::b" gives "a" and ":b". A range drops empty pieces at its
// start but keeps later ones: 1 to -1 of "::b" is "b", while "a::::b" comes back whole. An empty
// separator cuts nothing.
TEST(StringTokens, TextSeparator) {
    const TextTokenCase cases[] = {
        {"name.", ".", 2, 2, ""},  // ends with the separator: empty last token
        {"name.", ".", 1, 1, "name"},
        {"a::b::c", "::", 2, -1, "b::c"},
        {"a::b::c", "::", 1, 2, "a::b"},
        {"a::b::c", "::", 3, 3, "c"},
        {"a::b::c", "::", 4, 4, ""},
        {"a::b::c", "::", 0, 1, "a"},
        {"a::b::c", "::", 2, 1, ""},
        {"a::b::c", "::", 1, 0, ""},
        {"::b", "::", 1, 1, ""},    // starts with the separator: empty first token
        {"::b", "::", 1, -1, "b"},  // no separator before the first non-empty piece
        {"a::::b", "::", 1, -1, "a::::b"},
        {"a:::b", "::", 2, 2, ":b"},  // cut left to right without overlap
        {"", "::", 1, -1, ""},
        {"abc", "", 1, -1, "abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(String(c.text).GetToken(c.sep, c.from, c.to)), c.expected)
            << c.text << " sep=" << c.sep << " " << c.from << ".." << c.to;
    }
}

// A text with k separators has k + 1 pieces, so ".." has 3, but an empty text has 0 rather than 1.
TEST(StringTokens, TextSeparatorCount) {
    const std::vector<std::pair<const char*, int>> cases = {{"", 0},  {"a", 1},     {"a.", 2},
                                                            {".", 2}, {"a.b.c", 3}, {"..", 3}};
    for (const auto& [text, n] : cases) {
        String s(text);
        EXPECT_EQ(s.NumToken("."), n) << text;
        if (n > 0) {
            EXPECT_EQ(std::string(s.GetToken(".", n, n)), s.GetToken(".", n, -1)) << text;
        }
    }
    EXPECT_EQ(String("a||b||").NumToken("||"), 3);
}

TEST(StringCompare, CaseInsensitiveEquality) {
    String a("AllowSelection");
    EXPECT_TRUE(a == "allowselection");
    EXPECT_TRUE("ALLOWSELECTION" == a);
    EXPECT_TRUE(a == String("aLLOWsELECTION"));
    EXPECT_TRUE(a == std::string("allowSelection"));
    EXPECT_TRUE(std::string("allowSelection") == a);
    EXPECT_FALSE(a != "allowselection");
    EXPECT_FALSE("allowselection" != a);
    // Never equal to a longer text that begins with it, or a shorter one.
    EXPECT_TRUE(a != "AllowSelectionX");
    EXPECT_TRUE(a != "Allow");
    EXPECT_FALSE(String("") == "a");
    EXPECT_TRUE(String("") == "");
    // Only A-Z fold: '@' (0x40) and '`' (0x60) differ by 32 but are not letters.
    EXPECT_FALSE(String("@") == "`");
    EXPECT_FALSE(String("[") == "{");
    EXPECT_FALSE(String("\xC4") == "\xE4");
    EXPECT_TRUE(String("\xC4") == "\xC4");
    const char* null_text = nullptr;
    EXPECT_TRUE(String("") == null_text);
}

// std::map orders its keys with <, which does not fold case, so "b" and "B" stay two keys even
// though == calls them equal. Folding in < would merge such entries.
TEST(StringCompare, OrderingStaysByteWise) {
    std::map<String, int> m;
    m["b"] = 1;
    m["B"] = 2;
    EXPECT_EQ(m.size(), 2u);
    EXPECT_TRUE(String("A") < String("a"));
}

// The search ignores case and must retry after a partial match: in "text<<br>more" the match
// starts at the second '<'. An empty search text is found in "abc" but not in an empty text.
TEST(StringSearch, IsIn) {
    EXPECT_TRUE(String("text<<br>more").IsIn("<br>"));
    EXPECT_TRUE(String("data//disabled/x").IsIn("/disabled/"));
    EXPECT_TRUE(String("Data/DISABLED/x").IsIn(String("/disabled/")));
    EXPECT_FALSE(String("abc").IsIn("abcd"));
    EXPECT_TRUE(String("abc").IsIn(""));
    EXPECT_FALSE(String("").IsIn(""));
}

// Both return offsets from the start of the text, not from the starting position: in "a/b/c" a
// search from 2 gives 3. On no match FindPos returns -1 and GetNextPos the text's length, here 5.
TEST(StringSearch, FindPosAndGetNextPos) {
    String s("a/b/c");
    EXPECT_EQ(s.FindPos("/", 0), 1);
    EXPECT_EQ(s.FindPos("/", 2), 3);
    EXPECT_EQ(s.FindPos("/", 4), -1);
    EXPECT_EQ(s.FindPos("x", 0), -1);
    EXPECT_EQ(s.FindPos("", 0), -1);
    EXPECT_EQ(s.FindPos("/", -1), -1);
    EXPECT_EQ(s.FindPos("/", 99), -1);
    EXPECT_EQ(s.FindPos("B", 0), -1);  // exact
    EXPECT_EQ(s.GetNextPos("/", 0), 1u);
    EXPECT_EQ(s.GetNextPos("/", 2), 3u);
    EXPECT_EQ(s.GetNextPos("/", 4), 5u);
    EXPECT_EQ(s.GetNextPos("/", 100), 5u);
    EXPECT_EQ(s.GetNextPos("", 0), 5u);
}

struct ReplaceCase {
    const char* text;
    const char* what;
    const char* with;
    const char* expected;
};

// A match may begin inside inserted text but must take in at least one byte after it. So "///"
// becomes "//" and then "/", while the $N inside "my $N name" is not replaced again, which would
// otherwise go on without end.
TEST(StringReplace, FindReplaceEndsAndReplaces) {
    const ReplaceCase cases[] = {
        {"a//b///c////", "//", "/", "a/b/c/"},                           // runs collapse
        {"$N and $N", "$N", "my $N name", "my $N name and my $N name"},  // contains what
        {"aaa", "a", "aa", "aaaaaa"},
        {"abc", "", "x", "abc"},  // empty search text
        {"", "a", "b", ""},
        {"abc", "b", "", "ac"},
        {"xyz", "Y", "q", "xyz"},  // exact, case-sensitive
        {"<br><br>", "<br>", "\n", "\n\n"},
        {"abb", "ab", "xa", "xxa"},  // match formed by inserted text + following byte
        {"aabb", "ab", "b", "abb"},  // search never goes back before the insertion
    };
    for (const auto& c : cases) {
        String s(c.text);
        String copy = s.FindReplace(c.what, c.with);
        EXPECT_EQ(std::string(s), c.expected) << c.text << " / " << c.what << " -> " << c.with;
        EXPECT_EQ(std::string(copy), c.expected);
    }
    String s("a.b");
    s.FindReplace(String("."), String("::"));
    EXPECT_EQ(std::string(s), "a::b");
    s.FindReplace("::", String("-"));
    EXPECT_EQ(std::string(s), "a-b");
}

TEST(StringReplace, LongRunCollapses) {
    String s(std::string(100000, '/'));
    s.FindReplace("//", "/");
    EXPECT_EQ(std::string(s), "/");
}

TEST(StringCut, LeftRightRemove) {
    String s("abc");
    // A negative count drops that many bytes from the end: 3 - 2 leaves 1 byte. Dropping as many
    // as there are, or more, gives an empty text.
    EXPECT_EQ(std::string(s.Left(-2)), "a");
    EXPECT_EQ(std::string(s.Left(-3)), "");
    EXPECT_EQ(std::string(s.Left(-5)), "");
    EXPECT_EQ(std::string(s.Left(0)), "");
    EXPECT_EQ(std::string(s.Left(2)), "ab");
    EXPECT_EQ(std::string(s.Left(10)), "abc");
    // LONG_MIN has no positive counterpart in a long, so code that negates the count would
    // overflow here.
    EXPECT_EQ(std::string(s.Left(LONG_MIN)), "");
    EXPECT_EQ(std::string(s.Right(2)), "bc");
    EXPECT_EQ(std::string(s.Right(0)), "");
    EXPECT_EQ(std::string(s.Right(10)), "abc");

    String p("a\\b\\c");
    EXPECT_EQ(std::string(p.Remove('\\')), "abc");
    EXPECT_EQ(std::string(p), "a\\b\\c");
    p.RemoveChar('\\');
    EXPECT_EQ(std::string(p), "abc");
}

TEST(StringCase, UpperLower) {
    // The '@' ends the \xE4 escape; a hex digit in its place would be read as part of it.
    String s("aZ\xE4@1");
    EXPECT_EQ(std::string(s.upper()), "AZ\xE4@1");
    EXPECT_EQ(std::string(s.lower()), "az\xE4@1");
    EXPECT_EQ(std::string(s), "aZ\xE4@1");
    s.ToUpper();
    EXPECT_EQ(std::string(s), "AZ\xE4@1");
    s.ToLower();
    EXPECT_EQ(std::string(s), "az\xE4@1");
}

struct NumberCase {
    const char* text;
    int as_int;
    bool as_bool;
};

// Parsing skips leading spaces, takes a sign and stops at the first byte that does not fit. Values
// out of range are clamped: 4294967296 is 2 to the power of 32, and cutting it to 32 bits would
// give 0 and make ToBool false.
TEST(StringNumbers, ToIntAndToBool) {
    const NumberCase cases[] = {
        {"0", 0, false},
        {"2", 2, true},
        {"1", 1, true},
        {"  -42x", -42, true},
        {"+7", 7, true},
        {"abc", 0, false},
        {"", 0, false},
        {"12 34", 12, true},
        {"99999999999999999999", INT_MAX, true},
        {"-99999999999999999999", INT_MIN, true},
        {"4294967296", INT_MAX, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(String(c.text).ToInt(), c.as_int) << c.text;
        EXPECT_EQ(String(c.text).ToBool(), c.as_bool) << c.text;
    }
    EXPECT_EQ(String("-123456").ToLong(), -123456L);
    EXPECT_EQ(String("99999999999999999999999").ToLong(), INT64_MAX);
    EXPECT_FLOAT_EQ(String(" 1.5e2abc").ToFloat(), 150.0f);
    EXPECT_FLOAT_EQ(String("x").ToFloat(), 0.0f);
}

TEST(StringNumbers, DecimalForms) {
    String s("old");
    EXPECT_EQ(std::string(s.FromInt(-5)), "-5");
    EXPECT_EQ(std::string(s), "-5");
    EXPECT_EQ(std::string(String::Number(0)), "0");
    EXPECT_EQ(std::string(String::Number(LONG_MIN)), std::to_string(LONG_MIN));
    EXPECT_EQ(std::string(String(12L)), "12");
    // 0 is also a null pointer constant, so this checks that the number constructor is chosen and
    // not one taking a pointer.
    String zero = 0;
    EXPECT_EQ(std::string(zero), "0");
}

TEST(StringJoin, OperatorsKeepOperandAndPickTheRightOverload) {
    String s("v");
    EXPECT_EQ(std::string(s + 5), "v5");
    // A char joins as a character; picked up as an int it would give "v99".
    EXPECT_EQ(std::string(s + 'c'), "vc");
    EXPECT_EQ(std::string(s + -3L), "v-3");
    EXPECT_EQ(std::string(s + size_t{7}), "v7");
    EXPECT_EQ(std::string(s + "x"), "vx");
    EXPECT_EQ(std::string(s + String("y")), "vy");
    EXPECT_EQ(std::string("x" + s), "xv");
    String prefixed = 'c' + s;
    EXPECT_EQ(std::string(prefixed), "cv");
    EXPECT_EQ(std::string(s), "v");

    s += 1;
    s += 'c';
    s += 20L;
    s += "d";
    s += String("e");
    s += std::string("f");
    EXPECT_EQ(std::string(s), "v1c20def");

    s = "plain";
    EXPECT_EQ(std::string(s), "plain");
    s = 'q';
    EXPECT_EQ(std::string(s), "q");
    const char* null_text = nullptr;
    s = null_text;
    EXPECT_EQ(std::string(s), "");
}

}  // namespace
