/*
 * Converts between bytes and hexadecimal text in three ways: strict parsing that rejects anything
 * but hex digits, lenient pair-by-pair parsing through strtol, and upper-case encoding into a
 * string or a caller's buffer. The buffer forms share one protocol. A null buffer or a size of 0
 * only reports the length needed, too small a buffer gives -1, and on success size is set to what
 * was written.
 */
#include "lib/HexConversion.h"

#include <cstdlib>

namespace Quarvel {

namespace {

const char kDigits[] = "0123456789ABCDEF";

unsigned char PairToByte(const char* pair) {
    // The pair is copied into a NUL-terminated text so strtol reads at most two characters; "4G"
    // gives 4 and "zz" gives 0.
    const char text[3] = {pair[0], pair[1], '\0'};
    return static_cast<unsigned char>(std::strtol(text, nullptr, 16));
}

} // namespace

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void AppendHexByte(std::string& out, unsigned char byte) {
    // High nibble first: byte 0x3C appends '3' then 'C'.
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
}

bool IsHexText(const std::string& text) {
    // An odd length fails before any character is examined.
    if (text.size() % 2 != 0) return false;
    for (char c : text)
        if (HexDigitValue(c) < 0) return false;
    return true;
}

bool StrictHexToBytes(const std::string& text, std::vector<unsigned char>& out) {
    out.clear();
    // Empty text is refused here although IsHexText accepts it; out was cleared first, so any
    // failure leaves it empty.
    if (text.empty() || !IsHexText(text)) return false;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(HexDigitValue(text[i]) << 4 | HexDigitValue(text[i + 1])));
    return true;
}

size_t BinData2HexStr(const std::vector<unsigned char>& bytes, std::string& out) {
    out.clear();
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) AppendHexByte(out, b);
    return out.size();
}

long BinData2HexStr(const unsigned char* bytes, size_t length, char* out, size_t& size) {
    const size_t needed = length * 2;
    if (!out || size == 0) return static_cast<long>(needed);
    // Room for the NUL is required too: 3 bytes need a size of at least 7.
    if (size < needed + 1) return -1;
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[needed] = '\0';
    size = needed;
    return static_cast<long>(needed);
}

size_t HexStr2BinData(const std::string& text, std::vector<unsigned char>& out) {
    // The i + 1 test stops before a lone last character, so "ABC" yields one byte.
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(PairToByte(text.data() + i));
    return out.size();
}

long HexStr2BinData(const char* text, size_t length, unsigned char* out, size_t& size) {
    const size_t needed = length / 2;
    if (!out || size == 0) return static_cast<long>(needed);
    // No terminator is written, so needed bytes suffice; a length of 5 gives 2 bytes and leaves
    // the fifth character unread.
    if (size < needed) return -1;
    for (size_t i = 0; i < needed; ++i) out[i] = PairToByte(text + 2 * i);
    size = needed;
    return static_cast<long>(needed);
}

long HexStr2BinData(const std::string& text, unsigned char* out, size_t& size) {
    return HexStr2BinData(text.data(), text.size(), out, size);
}

} // namespace Quarvel
