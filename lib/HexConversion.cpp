#include "lib/HexConversion.h"

#include <cstdlib>

namespace Quarvel {

namespace {

const char kDigits[] = "0123456789ABCDEF";

unsigned char PairToByte(const char* pair) {
    const char text[3] = {pair[0], pair[1], '\0'};
    return static_cast<unsigned char>(std::strtol(text, nullptr, 16));
}

} // namespace

size_t BinData2HexStr(const std::vector<unsigned char>& bytes, std::string& out) {
    out.clear();
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out.size();
}

long BinData2HexStr(const unsigned char* bytes, size_t length, char* out, size_t& size) {
    const size_t needed = length * 2;
    if (!out || size == 0) return static_cast<long>(needed);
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
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(PairToByte(text.data() + i));
    return out.size();
}

long HexStr2BinData(const char* text, size_t length, unsigned char* out, size_t& size) {
    const size_t needed = length / 2;
    if (!out || size == 0) return static_cast<long>(needed);
    if (size < needed) return -1;
    for (size_t i = 0; i < needed; ++i) out[i] = PairToByte(text + 2 * i);
    size = needed;
    return static_cast<long>(needed);
}

long HexStr2BinData(const std::string& text, unsigned char* out, size_t& size) {
    return HexStr2BinData(text.data(), text.size(), out, size);
}

} // namespace Quarvel
