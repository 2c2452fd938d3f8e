/*
 * Encodes bytes as standard padded Base64, either as one line or cut into lines each ended by
 * "\r\n", and builds a certificate's PEM from its DER. PemFromDer uses line mode 1 and adds the
 * "\r\n" that a shorter last line lacks, then puts the BEGIN and END lines around the text. The
 * encoder first builds the unwrapped text and only then cuts it into lines.
 */
#include "lib/Base64.h"

#include <algorithm>
#include <utility>

namespace Quarvel {

size_t b64encode(const std::vector<unsigned char>& bytes, std::string& out, int lineMode) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Four characters for every started group of three bytes: 4 bytes reserve 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text += alphabet[(v >> 18) & 0x3F];
        text += alphabet[(v >> 12) & 0x3F];
        text += alphabet[(v >> 6) & 0x3F];
        text += alphabet[v & 0x3F];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The one or two remaining bytes fill the top of a 24-bit group: the single byte 0xFF
        // gives 0xFF0000 and "/w==".
        const unsigned v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        text += alphabet[(v >> 18) & 0x3F];
        text += alphabet[(v >> 12) & 0x3F];
        text += rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
        text += '=';
    }

    const size_t lineLength = lineMode == 1 ? 64 : lineMode == 2 ? 76 : 0;
    if (lineLength == 0) {
        out = std::move(text);
        return out.size();
    }
    out.clear();
    // Two extra characters for each complete line's "\r\n".
    out.reserve(text.size() + text.size() / lineLength * 2);
    for (size_t pos = 0; pos < text.size(); pos += lineLength) {
        const size_t len = std::min(lineLength, text.size() - pos);
        out.append(text, pos, len);
        // Only complete lines get "\r\n": 100 characters in mode 1 give 64, "\r\n" and 36, 102 in
        // all.
        if (len == lineLength) out += "\r\n";
    }
    return out.size();
}

std::string PemFromDer(const std::vector<unsigned char>& der) {
    std::string base64;
    b64encode(der, base64, 1);
    // A last line of full length already ends in "\r\n".
    if (!base64.empty() && base64.compare(base64.size() - 2, 2, "\r\n") != 0) base64 += "\r\n";
    return "-----BEGIN CERTIFICATE-----\r\n" + base64 + "-----END CERTIFICATE-----";
}

} // namespace Quarvel
