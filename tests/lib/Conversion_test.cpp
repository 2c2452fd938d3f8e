/*
 * Checks that bin2hex turns bytes into uppercase hex, two digits per byte, and that hex2bin reads
 * it back, accepts lowercase, and refuses odd lengths, non-hex characters, spaces and a 0x prefix.
 */
#include "lib/Conversion.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Conversion, HexRoundTrip) {
    struct Case {
        std::vector<unsigned char> bytes;
        std::string hex;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x90, 0x00}, "9000"},
        {{0x0a, 0xbc, 0xde, 0xff}, "0ABCDEFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Quarvel::bin2hex(c.bytes), c.hex);
        // Prefilled with one byte, so the empty case shows that hex2bin replaces the output rather
        // than appending to it.
        std::vector<unsigned char> back{0x55};
        EXPECT_TRUE(Quarvel::hex2bin(c.hex, back)) << c.hex;
        EXPECT_EQ(back, c.bytes) << c.hex;
    }
    std::vector<unsigned char> lower;
    EXPECT_TRUE(Quarvel::hex2bin("0abcdeff", lower));
    EXPECT_EQ(lower, (std::vector<unsigned char>{0x0a, 0xbc, 0xde, 0xff}));
}

TEST(Conversion, BadHexIsRefused) {
    for (const std::string bad : {"0", "ABC", "0G", "9 00", "zz", "0x12"}) {
        std::vector<unsigned char> out{1, 2};
        EXPECT_FALSE(Quarvel::hex2bin(bad, out)) << bad;
        EXPECT_TRUE(out.empty()) << bad;
    }
}

} // namespace
