/*
 * Tests of the input checks and formatters: each Format function rewrites its string in place, and
 * each Check function judges a string exactly as given, so most tests format a copy first and then
 * check it. Every test runs a table of inputs with their expected outcome and names the input in
 * any failure message. The Austrian check-digit test takes only numbers that already pass the
 * format check.
 */
#include "app/InputChecking.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One input and whether the check under test should accept it; shared by the table-driven tests
// below.
struct CheckCase {
    std::string input;
    bool valid;
};

TEST(InputCheckingTest, EMail) {
    using namespace std::string_literals;
    // The NUL case needs the string_literals suffix: a plain literal would end at the NUL, so the
    // tail "x" would never reach the check. The long cases pin the length limit: 64 + 1 + 186 + 3
    // = 254 characters pass, and one more 'b' makes 255, which fails.
    const CheckCase cases[] = {
        {"a@b.at", true},
        {"first.last-name@mail-server.example.co.at", true},
        {"a_b@c-d.de", true},
        {"A1@B2.C3", true},
        {"a\\b@c.de", true}, // backslash belongs to the set
        {"a-@-b.at", true},  // hyphen belongs to the set
        {"a@b.c", false},    // top-level label of one character
        {"a@b", false},
        {"@b.at", false},
        {"a@.at", false},
        {"a b@c.de", false},
        {"a@b.at ", false},
        {"a@b@c.de", false},
        {"a+b@c.de", false},
        {"a@b.a-t", false},       // no hyphen in the top-level label
        {"\xC3\xA4@b.at", false}, // non-ASCII letter in each part
        {"a@b\xC3\xA4.at", false},
        {"a@b.\xC3\xA4t", false},
        {"a@b.at\0x"s, false}, // an embedded NUL must not hide the tail
        {"", false},
        {std::string(64, 'a') + "@" + std::string(186, 'b') + ".at", true},  // 254 characters
        {std::string(64, 'a') + "@" + std::string(187, 'b') + ".at", false}, // 255
        {std::string(131072, 'a') + "@b.at", false},
    };
    for (const CheckCase& c : cases) {
        EXPECT_EQ(InputChecking::CheckEMail(c.input), c.valid) << "e-mail: " << c.input;
    }
}

// Formatting removes white space only, so the prefix keeps its case. The cases give the digit
// counts: ATU, SI and HU eight, DE nine, SK ten, IT eleven, CZ eight to ten; FR is refused.
TEST(InputCheckingTest, VatNumberAfterFormatting) {
    const CheckCase cases[] = {
        {"ATU98765432", true},       {"ATU 9876 5432", true},
        {"ATU\t9876\n5432\r", true}, {"atu98765432", false}, // prefix is case-sensitive
        {"AT98765432", false},       {"ATU9876543", false},
        {"ATU987654321", false},     {"ATU9876543a", false},
        {"FR98765432109", false},    {"ATU9", false}, // shorter than 5 bytes
        {"CZ98765432", true},        {"CZ987654321", true},
        {"CZ9876543210", true},      {"CZ9876543", false},
        {"CZ98765432101", false},    {"DE987654321", true},
        {"DE98765432", false},       {"IT98765432109", true},
        {"IT9876543210", false},     {"SK9876543210", true},
        {"SK987654321", false},      {"SI98765432", true},
        {"SI987654321", false},      {"HU98765432", true},
        {"HU9876543", false},        {"", false},
    };
    for (const CheckCase& c : cases) {
        // FormatVatNumber rewrites its argument, so it works on a copy of the const case.
        std::string text = c.input;
        InputChecking::FormatVatNumber(text);
        EXPECT_EQ(InputChecking::CheckVatNumber(text), c.valid) << "UID: " << c.input;
    }
}

// The Austrian check digit, after the format check has passed; the doubled
// positions carry (9 doubles to 18, digit sum 9) and a sum that needs no
// correction gives 0.
TEST(InputCheckingTest, AustrianUidCheckDigit) {
    const CheckCase cases[] = {
        {"ATU12345675", true},
        {"ATU12345678", false},
        {"ATU13585627", true},
        {"ATU13585626", false},
        {"ATU98765434", true},
        {"ATU98765432", false},
        {"ATU09090909", true},
        {"ATU09090900", false},
        {"ATU00000060", true},
        {"ATU00000061", false},
        // No check digit is verified for other countries.
        {"DE987654321", true},
        {"CZ98765432", true},
        {"HU98765432", true},
    };
    for (const CheckCase& c : cases) {
        // The check digit is only judged after the format has passed, so a case with a bad format
        // stops the test instead of counting as a check-digit result.
        ASSERT_TRUE(InputChecking::CheckVatNumber(c.input)) << c.input;
        EXPECT_EQ(InputChecking::CheckVatCheckDigit(c.input), c.valid) << "UID: " << c.input;
    }
}

// The Check functions do no formatting of their own: a space, a trailing blank or a missing "/"
// fails until the matching Format call has run.
TEST(InputCheckingTest, ChecksDoNotNormalise) {
    EXPECT_FALSE(InputChecking::CheckVatNumber("ATU 9876 5432"));
    EXPECT_FALSE(InputChecking::CheckGlnNumber("4099876543212 "));
    EXPECT_FALSE(InputChecking::CheckStNrNumber("987654321"));
}

// The sums follow from weights 1 and 3 alternating over the first twelve digits: 4099876543212
// gives 4+0+9+27+8+21+6+15+4+9+2+3 = 108, and 10 - 8 = 2; a sum of 120 needs nothing added, so 0.
TEST(InputCheckingTest, GlnNumberAfterFormatting) {
    const CheckCase cases[] = {
        {"4099876543212", true}, // sum 108, check digit 2
        {"4099876543250", true}, // sum 120, check digit 0
        {"0000000000000", true},   {"4099 8765 4321 2", true}, {"4099876543213", false},
        {"4099876543211", false},  {"409987654321", false}, // 12 digits
        {"40998765432120", false},                          // 14 digits
        {"409987654321a", false},  {"-099876543212", false},   {"", false},
    };
    for (const CheckCase& c : cases) {
        std::string text = c.input;
        InputChecking::FormatGlnNumber(text);
        EXPECT_EQ(InputChecking::CheckGlnNumber(text), c.valid) << "GLN: " << c.input;
    }
}

// Both number formatters must remove the same characters: ASCII white space goes, while bytes
// outside ASCII stay as they are.
TEST(InputCheckingTest, WhiteSpaceRemoval) {
    struct FormatCase {
        std::string input;
        std::string expected;
    };
    const FormatCase cases[] = {
        {" A T\tU\n1\v2\f3\r4 ", "ATU1234"},
        {"atu 1", "atu1"}, // letters keep their case
        {"AB\xC2\xA0"
         "CD",
         "AB\xC2\xA0"
         "CD"}, // only ASCII white space goes
        {"   ", ""},
        {"", ""},
    };
    for (const FormatCase& c : cases) {
        std::string vat = c.input;
        InputChecking::FormatVatNumber(vat);
        EXPECT_EQ(vat, c.expected) << "input: " << c.input;
        std::string gln = c.input;
        InputChecking::FormatGlnNumber(gln);
        EXPECT_EQ(gln, c.expected) << "input: " << c.input;
    }
}

// The cases fit this order: spaces go, then the first "/" and the first "\", then a "/" goes in
// after the fifth character if at least five remain. So "98/765/4321" becomes "98765/4321" and
// then "98765//4321", which fails; "1234" is too short and stays as it is.
TEST(InputCheckingTest, SteuernummerNormalisationAndCheck) {
    struct StNrCase {
        std::string input;
        std::string formatted;
        bool valid;
    };
    const StNrCase cases[] = {
        {"98765/4321", "98765/4321", true},
        {"98 765/4321", "98765/4321", true},
        {"987654321", "98765/4321", true},
        {"9876/54321", "98765/4321", true},
        {"98765\\4321", "98765/4321", true},
        {"98765\\43/21", "98765/4321", true},  // first "/" and first "\" both go
        {"98/765/4321", "98765//4321", false}, // only the first slash is removed
        {"98765/432", "98765/432", false},
        {"9876a/4321", "9876a/4321", false},
        {"12345", "12345/", false},
        {"1234", "1234", false}, // too short for the "/"
        {" / ", "", false},
        {"", "", false},
    };
    for (const StNrCase& c : cases) {
        std::string text = c.input;
        InputChecking::FormatStNrNumber(text);
        EXPECT_EQ(text, c.formatted) << "Steuernummer: " << c.input;
        EXPECT_EQ(InputChecking::CheckStNrNumber(text), c.valid) << "Steuernummer: " << c.input;
    }
}

// Without formatting, only five digits, a "/" and four digits pass. Another separator, a slash in
// another place, a letter or an extra digit fails.
TEST(InputCheckingTest, SteuernummerCheckAlone) {
    const CheckCase cases[] = {
        {"98765/4321", true},  {"98765-4321", false}, {"98765/43210", false},
        {"9876/54321", false}, {"98765/432a", false},
    };
    for (const CheckCase& c : cases) {
        EXPECT_EQ(InputChecking::CheckStNrNumber(c.input), c.valid) << "Steuernummer: " << c.input;
    }
}

} // namespace
