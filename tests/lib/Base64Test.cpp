#include "lib/Base64.h"

#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace {

std::vector<unsigned char> Bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// One unbroken line from OpenSSL, as reference.
std::string Reference(const std::vector<unsigned char>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(len));
    return out;
}

TEST(Base64, Rfc4648VectorsInEveryLineMode) {
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
        {std::string("\xfb\xff\xfe", 3), "+//+"},
    };
    for (int mode : {0, 1, 2, 3}) {
        for (const Case& c : cases) {
            std::string out = "previous content";
            EXPECT_EQ(Quarvel::b64encode(Bytes(c.bytes), out, mode), c.text.size()) << c.bytes << " mode " << mode;
            EXPECT_EQ(out, c.text) << c.bytes << " mode " << mode;
        }
    }
}

TEST(Base64, LineBreaks) {
    struct Case {
        size_t bytes;
        int mode;
        std::vector<size_t> lines;  // lengths of the lines; "\r\n" after each full one
    };
    const Case cases[] = {
        {48, 1, {64}},       {49, 1, {64, 4}},   {96, 1, {64, 64}},  {47, 1, {64}},
        {57, 2, {76}},       {58, 2, {76, 4}},   {114, 2, {76, 76}}, {200, 0, {268}},
        {200, 7, {268}},     {300, 1, {64, 64, 64, 64, 64, 64, 16}},
    };
    std::mt19937 rng(1);
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes(c.bytes);
        for (auto& b : bytes) b = static_cast<unsigned char>(rng());
        std::string out;
        const size_t len = Quarvel::b64encode(bytes, out, c.mode);
        EXPECT_EQ(len, out.size());

        const std::string flat = Reference(bytes);
        std::string expected;
        size_t pos = 0;
        const size_t full = c.mode == 1 ? 64 : c.mode == 2 ? 76 : 0;
        for (size_t l : c.lines) {
            expected += flat.substr(pos, l);
            pos += l;
            if (l == full) expected += "\r\n";
        }
        EXPECT_EQ(pos, flat.size()) << "bad case " << c.bytes;
        EXPECT_EQ(out, expected) << c.bytes << " bytes, mode " << c.mode;
    }
}

TEST(Base64, MatchesOpenSslForEveryShortLength) {
    std::mt19937 rng(2);
    for (size_t n = 0; n < 100; ++n) {
        std::vector<unsigned char> bytes(n);
        for (auto& b : bytes) b = static_cast<unsigned char>(rng());
        std::string out;
        Quarvel::b64encode(bytes, out, 0);
        EXPECT_EQ(out, Reference(bytes)) << n << " bytes";
    }
}

} // namespace
