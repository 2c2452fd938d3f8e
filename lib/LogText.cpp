#include "lib/LogText.h"

#include "lib/HexConversion.h"

namespace Quarvel {

std::string LogSafeText(const std::string& text, size_t limit) {
    size_t cut = text.size();
    if (cut > limit) {
        cut = limit;
        // Never split a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    }
    std::string out;
    out.reserve(cut + 32);
    for (size_t i = 0; i < cut; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // U+0080..U+009F (C2 80..C2 9F) are control characters too: a UTF-8
        // terminal takes C2 9B as the start of an escape sequence.
        const unsigned char next = i + 1 < cut ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += "\\xC2\\x";
            AppendHexByte(out, next);
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F || c == '\\') {
            out += "\\x";
            AppendHexByte(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    if (cut < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

} // namespace Quarvel
