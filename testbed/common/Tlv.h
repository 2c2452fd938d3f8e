#pragma once
// BER-TLV as cards use it: tags of one to three bytes, definite lengths up
// to 0xFFFF (forms 0x00-0x7F, 81 xx, 82 xx xx).
#include <cstdint>

#include "common/Hex.h"

namespace fenrola::testbed {

struct Tlv {
    std::uint32_t tag = 0;
    Bytes value;
};

Bytes EncodeLength(std::size_t length);
Bytes EncodeTlv(std::uint32_t tag, const Bytes& value);
// Parses one TLV at offset, moving offset past it. False on truncation.
bool ParseTlv(const Bytes& data, std::size_t& offset, Tlv& out);
// The whole input must be a sequence of TLVs.
bool ParseTlvList(const Bytes& data, std::vector<Tlv>& out);
// First TLV with the tag, or null.
const Tlv* FindTlv(const std::vector<Tlv>& list, std::uint32_t tag);

} // namespace fenrola::testbed
