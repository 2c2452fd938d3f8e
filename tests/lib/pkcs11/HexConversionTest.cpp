/*
 * Checks the hex helpers: bytes become upper-case text that replaces the output, text becomes
 * bytes appended to the output with each pair read on its own, digit lookup is strict, and the
 * buffer forms check capacity before writing.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "lib/HexConversion.h"

using Quarvel::BinData2HexStr;
using Quarvel::HexStr2BinData;
using Bytes = std::vector<unsigned char>;

TEST(HexConversion, BytesToUpperCaseText) {
    struct Case {
        Bytes bytes;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{0x0A, 0xFF}, "0AFF"},
        {{0x00, 0x01, 0x9F, 0xA0}, "00019FA0"},
    };
    for (const auto& c : cases) {
        // Starts non-empty to show the output is replaced, not appended to; the return value is
        // the text length.
        std::string out = "left over";
        EXPECT_EQ(BinData2HexStr(c.bytes, out), c.text.size()) << c.text;
        EXPECT_EQ(out, c.text);
    }
}

// The one strict digit check the card layer's comparisons and checks share:
// each end of the three digit ranges and the characters just outside them.
TEST(HexConversion, StrictDigitValues) {
    // Each range's ends sit next to their outside neighbours: '/' and ':' around the digits, '@'
    // and 'G' around upper case, '`' and 'g' around lower case.
    const std::pair<char, int> cases[] = {
        {'0', 0},  {'9', 9},  {'A', 10}, {'F', 15}, {'a', 10},  {'f', 15}, {'/', -1}, {':', -1},    {'@', -1},
        {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\0', -1}, {'x', -1}, {'+', -1}, {'\xB0', -1}, {'\xFF', -1},
    };
    for (const auto& [c, value] : cases)
        EXPECT_EQ(Quarvel::HexDigitValue(c), value) << "character " << static_cast<int>(static_cast<unsigned char>(c));

    std::string out = "x";
    for (unsigned char b : {0x00, 0x0A, 0xA0, 0xFF}) Quarvel::AppendHexByte(out, b);
    EXPECT_EQ(out, "x000AA0FF");
}

TEST(HexConversion, TextToBytesAppendsAndUsesStrtolPerPair) {
    struct Case {
        std::string text;
        Bytes bytes;
    } cases[] = {
        {"0aff", {0x0A, 0xFF}},
        {"0AFF", {0x0A, 0xFF}},
        {"", {}},
        // A pair that is not hex keeps its valid leading part, else 0.
        {"A?", {0x0A}},
        {"G1", {0x00}},
        // The odd last character has no partner and is left out.
        {"ABC", {0xAB}},
    };
    for (const auto& c : cases) {
        Bytes out;
        EXPECT_EQ(HexStr2BinData(c.text, out), c.bytes.size()) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
    }
    Bytes out = {0x01};
    // The count returned is the output's whole size, 3, not the two bytes added.
    EXPECT_EQ(HexStr2BinData("0203", out), 3u);
    EXPECT_EQ(out, (Bytes{0x01, 0x02, 0x03}));
}

TEST(HexConversion, BufferFormsCheckTheCapacity) {
    const unsigned char bytes[] = {0x0A, 0xFF};
    char text[8];
    size_t size = 0;
    EXPECT_EQ(BinData2HexStr(bytes, 2, text, size), 4) << "size 0 only counts";
    EXPECT_EQ(BinData2HexStr(bytes, 2, nullptr, size = 8), 4) << "null buffer only counts";
    std::memset(text, 'z', sizeof text);
    size = 4;
    // With capacity 4 the four digits fit but the terminator does not, so nothing is written, as
    // the untouched 'z' shows.
    EXPECT_EQ(BinData2HexStr(bytes, 2, text, size), -1) << "no room for the terminator";
    EXPECT_EQ(text[0], 'z');
    size = sizeof text;
    EXPECT_EQ(BinData2HexStr(bytes, 2, text, size), 4);
    EXPECT_STREQ(text, "0AFF");
    // On success size holds the text length without the terminator.
    EXPECT_EQ(size, 4u);

    unsigned char out[4] = {0, 0, 0, 0};
    size = 1;
    EXPECT_EQ(HexStr2BinData(std::string("0aff"), out, size), -1);
    EXPECT_EQ(out[0], 0);
    size = sizeof out;
    EXPECT_EQ(HexStr2BinData(std::string("0aff"), out, size), 2);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    size = 0;
    // With size 0 this form also returns the byte count, 2.
    EXPECT_EQ(HexStr2BinData("0aff", 4, out, size), 2);
}
