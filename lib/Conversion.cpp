/*
 * Converts bytes to upper-case hex and parses hex in either case back to bytes. hex2bin decodes
 * into a local vector and moves it into out only on success, so out is left empty after any
 * failure.
 */
#include "lib/Conversion.h"

#include <utility>

namespace Quarvel {

std::string bin2hex(const std::vector<unsigned char>& bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High nibble first: 0x3C gives "3C".
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}

namespace {
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
} // namespace

bool hex2bin(const std::string& hex, std::vector<unsigned char>& out) {
    // Cleared first, so every failing return leaves out empty.
    out.clear();
    if (hex.size() % 2 != 0) return false;
    std::vector<unsigned char> bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexValue(hex[i]);
        const int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // "a5" gives 0xA5.
        bytes.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    out = std::move(bytes);
    return true;
}

} // namespace Quarvel
