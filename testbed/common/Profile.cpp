/*
 * Derives every per-card secret from one fixed issuer secret, so emulators and the service compute
 * the same values from a chip ID alone. DeriveKey is the root: the key labels, the PIN and PUK
 * digit strings and the CIN all pass through it. CvcaKey is the same derivation with an empty chip
 * ID, so it is shared by all cards. PIN blocks are built and parsed in two formats, each parser
 * refusing anything its builder would not produce. Card-verifiable certificates are TLV structures
 * whose last object is an AES-CMAC under CvcaKey over the fields before it.
 */
#include "common/Profile.h"

#include "common/Crypto.h"
#include "common/Tlv.h"

namespace fenrola::testbed::profile {

Bytes IssuerSecret() { return Slice(Sha256(AsciiBytes("Fenrola testbed issuer secret 1")), 0, 16); }

Bytes DeriveKey(const std::string& label, const Bytes& chipId) {
    // The zero byte separates the label from the chip ID in the CMAC input.
    return AesCmac(IssuerSecret(), Concat({AsciiBytes(label), Bytes{0x00}, chipId}));
}

std::string DeriveDigits(const std::string& label, const Bytes& chipId, std::size_t count) {
    Bytes k = DeriveKey(label, chipId);
    unsigned long long value = 0;
    // AES-CMAC output is 16 bytes, so the first 8 always exist; they are read big-endian into one
    // 64-bit value.
    for (std::size_t i = 0; i < 8; ++i) value = value << 8 | k[i];
    unsigned long long modulus = 1;
    // A count above 18 keeps the modulus at 10^18, and the extra positions become leading zeros.
    for (std::size_t i = 0; i < count && i < 18; ++i) modulus *= 10;
    std::string digits = std::to_string(value % modulus);
    // Left-pads with zeros: with count 6, a value % 10^6 of 42 gives "000042".
    return std::string(count > digits.size() ? count - digits.size() : 0, '0') + digits;
}

Bytes CvcaKey() { return DeriveKey("CVCA", {}); }

// The 16 decimal digits are read as hex text, packing two digits per byte into 8 bytes.
Bytes CardCin(const Bytes& chipId) { return HexBytes(DeriveDigits("CIN", chipId, 16)); }

std::string AcosSigPuk(const Bytes& chipId) { return DeriveDigits("ACOS SIG PUK", chipId, 8); }
std::string AcosDecPin(const Bytes& chipId) { return DeriveDigits("ACOS DEC PIN", chipId, 6); }
std::string AcosDecPuk(const Bytes& chipId) { return DeriveDigits("ACOS DEC PUK", chipId, 8); }
std::string CardosSigPuk(const Bytes& chipId) { return DeriveDigits("CARDOS SIG PUK", chipId, 10); }
std::string CardosMfPin(const Bytes& chipId) { return DeriveDigits("CARDOS MF PIN", chipId, 6); }
std::string CardosMfPuk(const Bytes& chipId) { return DeriveDigits("CARDOS MF PUK", chipId, 10); }

namespace {
bool AllDigits(const std::string& s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
} // namespace

Bytes Format2Block(const std::string& digits) {
    // More than 14 digits cannot fit in the 16 nibbles beside the two header nibbles.
    if (digits.size() > 14 || !AllDigits(digits)) return {};
    std::string text = "2";
    // The count is written as one hex digit. "1234" gives 241234FFFFFFFFFF, that is bytes 24 12 34
    // FF FF FF FF FF; an empty string gives 20 followed by seven FF bytes.
    text.push_back("0123456789ABCDEF"[digits.size()]);
    text += digits;
    while (text.size() < 16) text.push_back('F');
    return HexBytes(text);
}

bool ParseFormat2Block(const Bytes& block, std::string& digits) {
    digits.clear();
    if (block.size() != 8) return false;
    std::string text = ToHex(block);
    if (text[0] != '2') return false;
    // The second nibble is the digit count; a value of F (15) fails the check below.
    std::size_t n = static_cast<std::size_t>(std::stoi(text.substr(1, 1), nullptr, 16));
    if (n > 14) return false;
    std::string value = text.substr(2, n);
    if (!AllDigits(value)) return false;
    // Every nibble after the digits must be F padding.
    for (std::size_t i = 2 + n; i < 16; ++i)
        if (text[i] != 'F') return false;
    digits = value;
    return true;
}

Bytes AsciiPinBlock(const std::string& digits, std::size_t size) {
    if (digits.size() > size || !AllDigits(digits)) return {};
    Bytes out = AsciiBytes(digits);
    // "123" with size 8 gives 31 32 33 followed by five zero bytes.
    out.resize(size, 0x00);
    return out;
}

bool ParseAsciiPinBlock(const Bytes& block, std::string& digits) {
    digits.clear();
    std::size_t n = 0;
    while (n < block.size() && block[n] != 0x00) ++n;
    for (std::size_t i = n; i < block.size(); ++i)
        if (block[i] != 0x00) return false;
    std::string value(block.begin(), block.begin() + static_cast<long>(n));
    if (!AllDigits(value)) return false;
    digits = value;
    return true;
}

Bytes BuildCardCvCert(const Bytes& chipId) {
    Bytes body = Concat({EncodeTlv(0x5F29, {0x01}), EncodeTlv(0x42, AsciiBytes("FNRCVCA1")), EncodeTlv(0x5F20, chipId),
                         EncodeTlv(0x5F25, {0x02, 0x06, 0x00, 0x01, 0x00, 0x01})});
    // Pad with a discretionary-data object so that the whole is 129 bytes.
    const std::size_t inner = 126;
    const std::size_t macObject = 3 + 16;
    // With an 8-byte chip ID the four fields total 34 bytes, so filler = 126 - 34 - 19 - 2 = 71.
    // The 2 is tag 53 plus its length byte, so the 53 object takes 73 bytes and the value reaches
    // 126. Wrapped as 7F21 7E, the whole is 129 bytes.
    std::size_t filler = inner - body.size() - macObject - 2;
    body = Concat({body, EncodeTlv(0x53, Bytes(filler, 0x00))});
    Bytes mac = AesCmac(CvcaKey(), body);
    return EncodeTlv(0x7F21, Concat({body, EncodeTlv(0x5F37, mac)}));
}

namespace {
bool OpenCvCert(const Bytes& cert, std::vector<Tlv>& fields) {
    std::size_t offset = 0;
    Tlv outer;
    if (!ParseTlv(cert, offset, outer) || offset != cert.size() || outer.tag != 0x7F21) return false;
    if (!ParseTlvList(outer.value, fields) || fields.empty() || fields.back().tag != 0x5F37) return false;
    // The MAC object is the final 3 + MAC-length bytes (two tag bytes, one length byte, the MAC).
    // What remains is exactly the body the builders fed to AesCmac.
    Bytes covered(outer.value.begin(), outer.value.end() - static_cast<long>(3 + fields.back().value.size()));
    return SameBytes(AesCmac(CvcaKey(), covered), fields.back().value);
}
} // namespace

bool CheckCardCvCert(const Bytes& cert, const Bytes& chipId, std::string& error) {
    std::vector<Tlv> fields;
    if (!OpenCvCert(cert, fields)) {
        error = "card CV certificate is malformed or its MAC does not verify";
        return false;
    }
    const Tlv* holder = FindTlv(fields, 0x5F20);
    // A valid MAC is not enough: the holder field must equal this chip ID, so a certificate built
    // for another chip is refused.
    if (!holder || holder->value != chipId) {
        error = "card CV certificate belongs to another chip";
        return false;
    }
    return true;
}

Bytes BuildTerminalCvCert() {
    // Unlike the card certificate, this one has no filler object.
    Bytes body = Concat({EncodeTlv(0x42, HexBytes(kCvcaKeyName)), EncodeTlv(0x5F20, HexBytes(kTerminalKeyName)),
                         EncodeTlv(0x5F4C, {0x01})});
    return EncodeTlv(0x7F21, Concat({body, EncodeTlv(0x5F37, AesCmac(CvcaKey(), body))}));
}

bool ParseTerminalCvCert(const Bytes& cert, Bytes& car, Bytes& chr) {
    std::vector<Tlv> fields;
    if (!OpenCvCert(cert, fields)) return false;
    const Tlv* a = FindTlv(fields, 0x42);
    const Tlv* h = FindTlv(fields, 0x5F20);
    // The references are returned once the MAC verifies; they are not compared here with
    // kCvcaKeyName or kTerminalKeyName.
    if (!a || !h) return false;
    car = a->value;
    chr = h->value;
    return true;
}

Bytes CorrespondenceMessage(const Bytes& chipId, const Bytes& rndIcc, const Bytes& rndIfd) {
    // The fields are joined with no length fields, so both sides must pass the same byte strings
    // in this order for a signature to match.
    return Concat({AsciiBytes("FENROLA CP"), chipId, rndIcc, rndIfd});
}

} // namespace fenrola::testbed::profile
