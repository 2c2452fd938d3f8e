/*
 * Checks the byte layout of ISO 7816-4 command APDUs, parses hex text into a command only when
 * both the hex and the layout pass, and gives the short Lc for a hex data field.
 */
#include "lib/CommandApdu.h"

#include <cstdio>

namespace Quarvel {

bool IsWellFormedCommandApdu(const std::vector<unsigned char>& apdu) {
    const size_t n = apdu.size();
    if (n < 4) return false;
    if (n == 4 || n == 5) return true; // case 1, case 2 short
    const size_t b5 = apdu[4];
    // A non-zero fifth byte is a short Lc: 00A40400 02 3F00 has 7 = 5 + 2 bytes (case 3), and one
    // more Le byte makes 8 (case 4).
    if (b5 != 0) return n == 5 + b5 || n == 6 + b5; // case 3 or 4 short
    // A zero byte plus a two-byte Le, with no data.
    if (n == 7) return true;                        // case 2 extended
    if (n < 7) return false;
    // The extended Lc is big-endian in bytes 5 and 6: 01 00 gives 256.
    const size_t lc = static_cast<size_t>(apdu[5]) << 8 | apdu[6];
    if (lc == 0) return false;
    return n == 7 + lc || n == 9 + lc; // case 3 or 4 extended
}

bool CommandApduFromHex(const std::string& text, std::vector<unsigned char>& out) {
    return StrictHexToBytes(text, out) && IsWellFormedCommandApdu(out);
}

std::string ShortLc(const std::string& hexData) {
    // 510 hex characters are 255 bytes, the most a short Lc can carry.
    if (hexData.empty() || hexData.size() > 510 || !IsHexText(hexData)) return "";
    char text[3];
    (void)std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(hexData.size() / 2)); // at most "ff"
    return text;
}

} // namespace Quarvel
