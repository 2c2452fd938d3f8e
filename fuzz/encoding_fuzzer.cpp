// Hex, Base64/PEM, percent-encoding, log-safe text and the command check.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/Base64.h"
#include "lib/CommandApdu.h"
#include "lib/HexConversion.h"
#include "lib/LogText.h"
#include "lib/UrlCoding.h"

using fenrola::fuzz::Check;
using fenrola::fuzz::Upper;

namespace {

// The digit value 0 to 15 of a hex character in either case, or -1 for any other character.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A reference decoder for the check below: only a '%' followed by two hex digits decodes, so
// "a%2Fb" gives "a/b" while "%4" at the end stays as it is.
std::string UrlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            // For "%2F": 2 * 16 + 15 = 47, which is '/'.
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            // Skips the two digits; the loop's ++i then passes the last one.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void CheckHex(const std::string& text) {
    std::vector<unsigned char> strict;
    const bool ok = Quarvel::StrictHexToBytes(text, strict);
    // The empty text does not count as even hex, so the strict parser must refuse "".
    bool evenHex = !text.empty() && text.size() % 2 == 0;
    for (char c : text) evenHex = evenHex && HexValue(c) >= 0;
    Check(ok == evenHex, "strict hex accepts exactly even hex text");
    if (ok) {
        std::string back;
        Quarvel::BinData2HexStr(strict, back);
        // The encoder writes upper case, so "0a" must come back as "0A".
        Check(back == Upper(text), "hex round trip");
        std::vector<unsigned char> lenient;
        Quarvel::HexStr2BinData(text, lenient);
        Check(lenient == strict, "lenient and strict agree on hex text");
    }
    std::vector<unsigned char> lenient;
    // The lenient parser reports text.size() / 2 for any text, hex or not: five characters give 2.
    Check(Quarvel::HexStr2BinData(text, lenient) == text.size() / 2, "lenient byte count");
    std::vector<unsigned char> apdu;
    if (Quarvel::CommandApduFromHex(text, apdu)) Check(apdu == strict, "command bytes are the text");
    const std::string lc = Quarvel::ShortLc(text);
    // A non-empty Lc needs strictly parsed text of at most 255 bytes and must name that count:
    // "AABBCC" gives "03".
    if (!lc.empty()) Check(ok && strict.size() <= 255 && std::stoul(lc, nullptr, 16) == strict.size(), "Lc");
}

void CheckPem(const std::vector<unsigned char>& bytes) {
    const std::string pem = Quarvel::PemFromDer(bytes);
    Check(pem.find("\r\n\r\n") == std::string::npos, "empty line in PEM");
    const std::string begin = "-----BEGIN CERTIFICATE-----\r\n";
    const std::string end = "-----END CERTIFICATE-----";
    Check(pem.compare(0, begin.size(), begin) == 0 && pem.size() >= begin.size() + end.size() &&
              pem.compare(pem.size() - end.size(), end.size(), end) == 0,
          "PEM frame");
    // The text between the BEGIN and END lines; empty input has no body, so the loop is skipped.
    std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
    std::string joined;
    for (size_t at = 0; at < body.size();) {
        const size_t eol = body.find("\r\n", at);
        Check(eol != std::string::npos, "PEM line without its end");
        // Each body line holds between 1 and 64 characters before its "\r\n".
        Check(eol - at <= 64 && eol > at, "PEM line length");
        joined.append(body, at, eol - at);
        at = eol + 2;
    }
    // EVP_DecodeBlock writes three bytes for every four characters; three more bytes give slack.
    std::vector<unsigned char> decoded(joined.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(joined.data()),
                                  static_cast<int>(joined.size()));
    // EVP_DecodeBlock counts padded positions as zero bytes, so one input byte ("AQ==") decodes to
    // length 3; hence >= and the cut to the input's size below.
    Check(n >= 0 && static_cast<size_t>(n) >= bytes.size(), "Base64 decodes");
    decoded.resize(bytes.size());
    Check(decoded == bytes, "Base64 round trip");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<unsigned char> bytes(data, data + size);

    CheckHex(text);
    CheckPem(bytes);
    // Modes 0, 1 and 2 cover one line, 64-character lines and 76-character lines.
    for (int mode = 0; mode < 3; ++mode) {
        std::string out;
        Check(Quarvel::b64encode(bytes, out, mode) == out.size(), "b64encode length");
    }

    const std::string encoded = Quarvel::urlEncode(text);
    for (char c : encoded)
        Check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_' || c == '~' || c == '%',
              "percent-encoding leaves only unreserved characters");
    // The encoded text must decode back through the reference decoder above.
    Check(UrlDecode(encoded) == text, "percent-encoding round trip");

    const std::string safe = Quarvel::LogSafeText(text);
    for (unsigned char c : safe) Check(c >= 0x20 && c != 0x7F, "control character in log text");
    // The checks allow up to four output characters per input byte, as far as the length limit.
    Check(safe.size() <= 4 * Quarvel::kLogTextLimit + 40, "log text length");
    if (text.size() <= Quarvel::kLogTextLimit) Check(safe.size() <= 4 * text.size(), "a short text is not cut");
    return 0;
}
