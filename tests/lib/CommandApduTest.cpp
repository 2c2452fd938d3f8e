#include "lib/CommandApdu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/LogText.h"

namespace {

TEST(CommandApdu, HexTextAndCommandLayout) {
    struct Case {
        std::string text;
        bool hex;     // StrictHexToBytes
        bool command; // CommandApduFromHex
    } cases[] = {
        {"00A4000C02DF01", true, true},         // case 3 short
        {"00a4000c02df01", true, true},         // either case
        {"00A40000", true, true},               // case 1
        {"00B0000000", true, true},             // case 2 short, Le 256
        {"0088110002AABB00", true, true},       // case 4 short
        {"00B00000000100", true, true},         // case 2 extended
        {"00D60000000002AABB", true, true},     // case 3 extended
        {"00D60000000002AABB0000", true, true}, // case 4 extended
        {"", false, false},
        {"00A4000C02DF0", false, false}, // odd: the last digit would be dropped
        {"00A4000C02DFZ0", false, false},
        {"00A4000C02DF-1", false, false},
        {"00A4000C020x01", false, false},
        {"00A4000C02D 01", false, false},
        {std::string("00A4000C02DF\0"
                     "1",
                     14),
         false, false},
        {"00A400", true, false},             // no whole header
        {"00A4000C03DF01", true, false},     // Lc 3, two data bytes
        {"00A4000C01DF0102", true, false},   // Lc 1 and two bytes left
        {"00A4000C02DF010000", true, false}, // one byte too many for case 4
        {"00A4000000", true, true},          // Le 00
        {"00A400000000", true, false},       // extended marker without length
        {"00D60000000000AA", true, false},   // extended Lc 0
        {"00D60000000003AABB", true, false}, // extended Lc 3, two bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        std::vector<unsigned char> bytes = {0xEE};
        EXPECT_EQ(Quarvel::StrictHexToBytes(c.text, bytes), c.hex);
        if (c.hex) {
            EXPECT_EQ(bytes.size(), c.text.size() / 2);
        }
        EXPECT_EQ(Quarvel::CommandApduFromHex(c.text, bytes), c.command);
    }
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(Quarvel::StrictHexToBytes("0aFf", bytes));
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0x0A, 0xFF}));
}

TEST(CommandApdu, ShortLcComesFromTheData) {
    struct Case {
        std::string data;
        std::string lc;
    } cases[] = {
        {"AB", "01"},
        {std::string(2 * 10, 'A'), "0a"},
        {std::string(2 * 255, 'A'), "ff"},
        {std::string(2 * 256, 'A'), ""}, // would need three digits
        {"", ""},
        {"ABC", ""},
        {"ZZ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.data.size()) + " digits");
        EXPECT_EQ(Quarvel::ShortLc(c.data), c.lc);
    }
}

TEST(LogText, ControlCharactersEscapedAndLongTextsCut) {
    struct Case {
        std::string text;
        std::string logged;
    } cases[] = {
        {"abc 123", "abc 123"},
        {"a\nERROR forged", "a\\x0AERROR forged"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\r\t\x1b\x7f", "\\x0D\\x09\\x1B\\x7F"},
        {"back\\slash", "back\\x5Cslash"},
        {"\xC3\xA4", "\xC3\xA4"}, // UTF-8 stays
        // C1 controls in UTF-8 (C2 9B is a terminal's CSI); other C2 characters stay.
        {"a\xC2\x9B"
         "31m\xC2\x85",
         "a\\xC2\\x9B31m\\xC2\\x85"},
        {"\xC2\xA9 \xC2\x7F", "\xC2\xA9 \xC2\\x7F"},
        {std::string(4096, 'x'), std::string(4096, 'x')},
        {std::string(4097, 'x'), std::string(4096, 'x') + "... (4097 bytes)"},
        {std::string(10 * 1024 * 1024, 'x'), std::string(4096, 'x') + "... (10485760 bytes)"},
        // Not in the middle of a character: "ä" at 4095..4096 is left out whole.
        {std::string(4095, 'x') + "\xC3\xA4" + "yy", std::string(4095, 'x') + "... (4099 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        EXPECT_EQ(Quarvel::LogSafeText(c.text), c.logged);
    }
}

} // namespace
