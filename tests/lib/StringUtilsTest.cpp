/*
 * Checks nocase_cmp by the sign of its result over a table of string pairs, and that leaving out
 * the length compares the whole strings.
 */
#include "lib/StringUtils.h"

#include <string>

#include <gtest/gtest.h>

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(StringUtils, NocaseCmp) {
    struct Case {
        std::string a, b;
        size_t n;
        int sign;
    };
    // A nonzero n compares only the first n characters: "ABCx" against "abcy" ties at 3 and
    // differs at 4, while an n of 0 compares the whole strings.
    const Case cases[] = {
        {"ACOS", "acos", 0, 0},
        {"CardOS 5.3", "cardos", 6, 0},
        {"CardOS 5.3", "cardos", 0, 1},
        {"cardos", "CardOS 5.3", 0, -1},
        {"abc", "ABD", 0, -1},
        {"b", "A", 0, 1},
        {"ABCx", "abcy", 3, 0},
        {"ABCx", "abcy", 4, -1},
        {"", "", 0, 0},
        {"", "a", 0, -1},
        {"HTTP/1.1 200 OK", "http/", 5, 0},
        {"1234abcd", "1234ABCD", 0, 0},
        {"\xC4", "\xE4", 0, -1}, // only ASCII letters fold in the C locale
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(Quarvel::nocase_cmp(c.a, c.b, c.n)), c.sign) << "'" << c.a << "' vs '" << c.b << "' n=" << c.n;
    }
    EXPECT_EQ(Quarvel::nocase_cmp("ACOS", "acos"), 0) << "n defaults to 0";
}

} // namespace
