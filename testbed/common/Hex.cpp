/*
 * Converts between byte strings and upper-case hex text, and builds small byte strings. Parsing is
 * strict and all-or-nothing, while Slice and U16 clamp or truncate instead of failing.
 */
#include "common/Hex.h"

namespace fenrola::testbed {

namespace {
// Gives the value of one hex digit, or -1 for any other character, which FromHex treats as
// failure.
int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
} // namespace

std::string ToHex(const Bytes& data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        // The high nibble comes first, so 0x3A becomes "3A".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

bool FromHex(const std::string& text, Bytes& out) {
    out.clear();
    if (text.size() % 2 != 0) return false;
    Bytes result;
    result.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = Nibble(text[i]);
        int lo = Nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        result.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    // Bytes collect in a local and are swapped in only on success, so a bad digit halfway leaves
    // out empty.
    out.swap(result);
    return true;
}

Bytes HexBytes(const std::string& text) {
    Bytes out;
    // The success flag is dropped; bad text yields the empty vector FromHex left behind.
    FromHex(text, out);
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Slice(const Bytes& data, std::size_t offset, std::size_t length) {
    // An offset at or past the end gives empty, and the length is clipped: Slice of 10 bytes at
    // offset 8 for 5 returns 2 bytes.
    if (offset >= data.size()) return {};
    std::size_t end = offset + length > data.size() ? data.size() : offset + length;
    return Bytes(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(end));
}

Bytes AsciiBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes U16(unsigned value) {
    // Bits above 16 are dropped, so 0x12345 gives 23 45.
    return {static_cast<std::uint8_t>(value >> 8 & 0xFF), static_cast<std::uint8_t>(value & 0xFF)};
}

} // namespace fenrola::testbed
