/*
 * Implements both ends of a secure-messaging session built around a shared send sequence counter
 * (SSC). The terminal calls WrapCommand and then UnwrapResponse or ResponseMac; the card calls
 * UnwrapCommand and then WrapResponse. Each of these calls advances the counter once before
 * computing a MAC, so the two sides stay in step while commands and responses alternate. Derive
 * builds the session keys from two key parts and two 8-byte challenges; a default-constructed
 * channel has no keys and reports inactive. SealAuthBlock and OpenAuthBlock serve the
 * authentication exchange before a channel exists, with a zero IV and no counter.
 */
#include "common/SecureMessaging.h"

#include "common/Crypto.h"
#include "common/Tlv.h"

namespace fenrola::testbed {

SmChannel::SmChannel(Bytes encKey, Bytes macKey, Bytes ssc, std::size_t macLength)
    : encKey_(std::move(encKey)), macKey_(std::move(macKey)), ssc_(std::move(ssc)), macLength_(macLength) {}

SmChannel SmChannel::Derive(const Bytes& kIcc, const Bytes& kIfd, const Bytes& rndIcc, const Bytes& rndIfd,
                            std::size_t macLength) {
    // An XOR result shorter than 16 bytes, or challenges that are not 8 bytes, give a default
    // channel, which Active() reports as false.
    Bytes km = XorBytes(kIcc, kIfd);
    if (km.size() < 16 || rndIcc.size() != 8 || rndIfd.size() != 8) return {};
    Bytes base = Slice(km, 0, 16);
    // Key material past the first 16 bytes becomes context; with 32-byte parts the context is 16 +
    // 8 + 8 = 32 bytes.
    Bytes context = Concat({Slice(km, 16, km.size() - 16), rndIcc, rndIfd});
    Bytes enc = AesCmac(base, Concat({AsciiBytes("SM ENC"), Bytes{0x00}, context}));
    Bytes mac = AesCmac(base, Concat({AsciiBytes("SM MAC"), Bytes{0x00}, context}));
    // The initial SSC is the two challenges joined, 16 bytes.
    return SmChannel(enc, mac, Concat({rndIcc, rndIfd}), macLength);
}

void SmChannel::Increment() {
    // Big-endian increment with carry: ...00FF becomes ...0100, and all FF wraps to all zero.
    for (std::size_t i = ssc_.size(); i > 0; --i)
        if (++ssc_[i - 1] != 0) break;
}

Bytes SmChannel::Mac(const Bytes& input) const {
    Bytes full = AesCmac(macKey_, Concat({ssc_, input}));
    // Cuts the 16-byte CMAC down to the session's MAC length.
    full.resize(macLength_);
    return full;
}

Bytes SmChannel::Iv() const { return AesEncryptBlock(encKey_, ssc_); }

Bytes SmChannel::WrapCommand(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data,
                             bool encrypt, int le) {
    // The counter moves before both the IV and the MAC are computed, so one SSC value serves both
    // within this command.
    Increment();
    // The MAC covers this modified header, which is the header the card receives.
    Bytes header{static_cast<std::uint8_t>(cla | 0x0C), ins, p1, p2};
    Bytes objects;
    if (!data.empty()) {
        if (encrypt) {
            Bytes crypt;
            AesCbcEncrypt(encKey_, Iv(), PadIso(data), crypt);
            // The 01 byte comes before the cryptogram inside 87, which the card side requires.
            objects = EncodeTlv(0x87, Concat({Bytes{0x01}, crypt}));
        } else {
            objects = EncodeTlv(0x81, data);
        }
    }
    // Only the low byte is kept, so Le 256 is sent as 00.
    if (le >= 0) objects = Concat({objects, Bytes{0x97, 0x01, static_cast<std::uint8_t>(le & 0xFF)}});
    Bytes mac = Mac(Concat({header, objects}));
    Bytes body = Concat({objects, EncodeTlv(0x8E, mac)});
    // Lc is a single byte, so the body must stay under 256 bytes; the final 00 is the outer Le.
    return Concat({header, Bytes{static_cast<std::uint8_t>(body.size())}, body, Bytes{0x00}});
}

SmChannel::Unwrap SmChannel::UnwrapCommand(const Bytes& header, const Bytes& body, Bytes& data, bool& hasLe,
                                           std::size_t& le) {
    data.clear();
    hasLe = false;
    le = 0;
    std::vector<Tlv> list;
    // Structural problems return before the counter moves, so BadObjects leaves the SSC unchanged,
    // while BadMac has already advanced it.
    if (header.size() != 4 || !ParseTlvList(body, list) || list.empty()) return Unwrap::BadObjects;
    const Tlv& macObject = list.back();
    if (macObject.tag != 0x8E || macObject.value.size() != macLength_) return Unwrap::BadObjects;
    const Tlv* plain = nullptr;
    const Tlv* crypt = nullptr;
    const Tlv* leObject = nullptr;
    // Every object except the last must follow this order: at most one of 81 or 87, then at most
    // one 97 with a one-byte value. Any other tag, repeat or order gives BadObjects.
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        const Tlv& t = list[i];
        if (t.tag == 0x81 && !plain && !crypt && !leObject)
            plain = &t;
        else if (t.tag == 0x87 && !plain && !crypt && !leObject)
            crypt = &t;
        else if (t.tag == 0x97 && !leObject && t.value.size() == 1)
            leObject = &t;
        else
            return Unwrap::BadObjects;
    }
    Increment();
    // Strips the 8E tag, its length byte and the MAC, leaving the bytes the terminal MACed after
    // the header.
    Bytes covered(body.begin(), body.end() - static_cast<long>(2 + macLength_));
    if (!SameBytes(Mac(Concat({header, covered})), macObject.value)) return Unwrap::BadMac;
    if (plain) data = plain->value;
    if (crypt) {
        // The value needs the 01 byte plus at least one 16-byte block.
        if (crypt->value.size() < 17 || crypt->value[0] != 0x01) return Unwrap::BadObjects;
        Bytes padded;
        Bytes cryptogram(crypt->value.begin() + 1, crypt->value.end());
        if (!AesCbcDecrypt(encKey_, Iv(), cryptogram, padded) || !UnpadIso(padded, data)) return Unwrap::BadObjects;
    }
    if (leObject) {
        hasLe = true;
        // An Le byte of 00 means 256.
        le = leObject->value[0] == 0 ? 256 : leObject->value[0];
    }
    return Unwrap::Ok;
}

Bytes SmChannel::WrapResponse(const Bytes& data, std::uint16_t sw) {
    Increment();
    Bytes objects = data.empty() ? Bytes{} : EncodeTlv(0x81, data);
    // 99 02 SW is always present, even with no data, so the MAC always covers the status.
    objects = Concat({objects, Bytes{0x99, 0x02}, U16(sw)});
    Bytes mac = Mac(objects);
    // The status word appears twice: inside 99 under the MAC, and in plain at the end.
    return Concat({objects, EncodeTlv(0x8E, mac), U16(sw)});
}

Bytes SmChannel::ResponseMac(const Bytes& data, std::uint16_t sw) {
    // Building the full response advances the counter exactly as the card's WrapResponse does,
    // keeping the terminal's SSC in step.
    Bytes response = WrapResponse(data, sw);
    return Bytes(response.end() - static_cast<long>(2 + macLength_), response.end() - 2);
}

bool SmChannel::UnwrapResponse(const Bytes& response, Bytes& data, std::uint16_t& sw, std::string& error) {
    data.clear();
    sw = 0;
    if (!Active()) {
        error = "no secure-messaging session";
        return false;
    }
    std::size_t offset = 0;
    Tlv t;
    Bytes value;
    if (!ParseTlv(response, offset, t)) {
        error = "protected response is not a TLV sequence";
        return false;
    }
    // The 81 data object is optional; without it, the first object must be 99.
    if (t.tag == 0x81) {
        value = t.value;
        if (!ParseTlv(response, offset, t)) {
            error = "protected response has no status object";
            return false;
        }
    }
    if (t.tag != 0x99 || t.value.size() != 2) {
        error = "protected response has no status object";
        return false;
    }
    std::uint16_t status = static_cast<std::uint16_t>(t.value[0] << 8 | t.value[1]);
    // The MAC covers everything up to the end of the 99 object.
    std::size_t macStart = offset;
    if (!ParseTlv(response, offset, t) || t.tag != 0x8E || t.value.size() != macLength_) {
        error = "protected response has no MAC object of the session's length";
        return false;
    }
    std::size_t rest = response.size() - offset;
    // After the MAC object, only nothing or two bytes equal to the 99 status may follow.
    if (rest != 0 && !(rest == 2 && response[offset] == (status >> 8) && response[offset + 1] == (status & 0xFF))) {
        error = "protected response has trailing bytes";
        return false;
    }
    // The counter moves only once the structure is accepted, so a malformed response leaves the
    // SSC where it was.
    Increment();
    Bytes covered(response.begin(), response.begin() + static_cast<long>(macStart));
    if (!SameBytes(Mac(covered), t.value)) {
        error = "protected response MAC does not verify";
        return false;
    }
    // The outputs are set only after the MAC verifies.
    data = value;
    sw = status;
    return true;
}

Bytes SealAuthBlock(const Bytes& encKey, const Bytes& macKey, const Bytes& plain, const Bytes& macExtra,
                    std::size_t macLength) {
    Bytes crypt;
    // Uses a fixed all-zero IV; unlike WrapCommand, no counter is involved.
    if (!AesCbcEncrypt(encKey, Bytes(16, 0), plain, crypt)) return {};
    Bytes mac = AesCmac(macKey, Concat({crypt, macExtra}));
    mac.resize(macLength);
    return Concat({crypt, mac});
}

bool OpenAuthBlock(const Bytes& encKey, const Bytes& macKey, const Bytes& block, std::size_t plainLength,
                   const Bytes& macExtra, std::size_t macLength, Bytes& plain) {
    plain.clear();
    // The block must be exactly cryptogram plus MAC; plainLength is the cryptogram length, so it
    // too is a multiple of 16.
    if (block.size() != plainLength + macLength) return false;
    Bytes crypt(block.begin(), block.begin() + static_cast<long>(plainLength));
    Bytes mac(block.begin() + static_cast<long>(plainLength), block.end());
    Bytes expected = AesCmac(macKey, Concat({crypt, macExtra}));
    expected.resize(macLength);
    // The MAC is checked before decryption, so a block that fails the MAC is never decrypted.
    if (!SameBytes(expected, mac)) return false;
    return AesCbcDecrypt(encKey, Bytes(16, 0), crypt, plain);
}

} // namespace fenrola::testbed
