/*
 * Encodes and decodes BER-TLV byte strings. EncodeTlv writes the tag big-endian in one to three
 * bytes, then EncodeLength's short form or its 81/82 long form, then the value. ParseTlv reads the
 * same shape back and moves a caller-held offset only when it succeeds. ParseTlvList walks a whole
 * buffer with ParseTlv, and FindTlv searches the resulting list by tag.
 */
#include "common/Tlv.h"

namespace fenrola::testbed {

Bytes EncodeLength(std::size_t length) {
    // Short form below 0x80, then 81 nn up to 0xFF, then 82 hi lo; for example, 300 encodes as 82
    // 01 2C.
    if (length < 0x80) return {static_cast<std::uint8_t>(length)};
    if (length <= 0xFF) return {0x81, static_cast<std::uint8_t>(length)};
    return {0x82, static_cast<std::uint8_t>(length >> 8 & 0xFF), static_cast<std::uint8_t>(length & 0xFF)};
}

Bytes EncodeTlv(std::uint32_t tag, const Bytes& value) {
    Bytes out;
    // Leading zero bytes of the tag are not written, so 0x5F20 becomes 5F 20 and 0x9E stays a
    // single byte.
    if (tag > 0xFFFF) out.push_back(static_cast<std::uint8_t>(tag >> 16 & 0xFF));
    if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8 & 0xFF));
    out.push_back(static_cast<std::uint8_t>(tag & 0xFF));
    Bytes len = EncodeLength(value.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

bool ParseTlv(const Bytes& data, std::size_t& offset, Tlv& out) {
    // The parse works on a copy of offset, so a failure leaves both the caller's offset and out
    // untouched.
    std::size_t pos = offset;
    if (pos >= data.size()) return false;
    std::uint32_t tag = data[pos++];
    // If the low five bits are all set, the tag runs on into further bytes while bit 8 is set; a
    // third extra byte is rejected, so 5F 20 reads as 0x5F20.
    if ((tag & 0x1F) == 0x1F) {
        for (int extra = 0;; ++extra) {
            if (pos >= data.size() || extra >= 2) return false;
            std::uint8_t b = data[pos++];
            tag = tag << 8 | b;
            if ((b & 0x80) == 0) break;
        }
    }
    if (pos >= data.size()) return false;
    std::size_t length = data[pos++];
    if (length == 0x81) {
        if (pos + 1 > data.size()) return false;
        length = data[pos++];
    } else if (length == 0x82) {
        if (pos + 2 > data.size()) return false;
        length = static_cast<std::size_t>(data[pos]) << 8 | data[pos + 1];
        pos += 2;
    } else if (length > 0x80) {
        return false;
    } else if (length == 0x80) {
        return false; // indefinite length is not used on these cards
    }
    // Checking against the remaining size, rather than computing pos + length, keeps a large
    // length from wrapping.
    if (length > data.size() - pos) return false;
    out.tag = tag;
    out.value.assign(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + length));
    offset = pos + length;
    return true;
}

bool ParseTlvList(const Bytes& data, std::vector<Tlv>& out) {
    out.clear();
    std::size_t offset = 0;
    while (offset < data.size()) {
        Tlv t;
        if (!ParseTlv(data, offset, t)) {
            // A bad element empties the list, so callers never see a partial result.
            out.clear();
            return false;
        }
        out.push_back(std::move(t));
    }
    return true;
}

// This is a linear search; with duplicate tags, only the first one is returned.
const Tlv* FindTlv(const std::vector<Tlv>& list, std::uint32_t tag) {
    for (const Tlv& t : list)
        if (t.tag == tag) return &t;
    return nullptr;
}

} // namespace fenrola::testbed
