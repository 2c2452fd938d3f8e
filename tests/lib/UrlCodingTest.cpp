/*
 * Checks urlEncode against a table: ASCII letters, digits and -._~ pass through, and every other
 * byte, zero and bytes above 0x7F included, becomes one uppercase %XX group.
 */
#include "lib/UrlCoding.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(UrlCoding, UrlEncode) {
    struct Case {
        std::string text, encoded;
    };
    const Case cases[] = {
        {"a b+c", "a%20b%2Bc"},
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"/?=&%#", "%2F%3F%3D%26%25%23"},
        {"\xC3\xA4", "%C3%A4"}, // UTF-8 "ä": one group per byte
        {std::string("a\0b", 3), "a%00b"},
        {"\n\xff", "%0A%FF"},
        {"3f2a-9c1e", "3f2a-9c1e"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Quarvel::urlEncode(c.text), c.encoded) << "'" << c.text << "'";
    }
}

} // namespace
