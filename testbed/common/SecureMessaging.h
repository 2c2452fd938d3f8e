#pragma once
// Secure messaging shared by the card emulators and the activation engine,
// so that both sides agree by construction.
//
// Protected command:  CLA|0x0C INS P1 P2 Lc [81 L data | 87 L 01 cryptogram]
//                     [97 01 Le] 8E m MAC 00
// Protected response: [81 L data] 99 02 SW1 SW2 8E m MAC SW1 SW2
// MAC = AES-CMAC(Kmac, SSC || input) cut to m bytes (4 ACOS, 8 CardOS);
// command input: the four header bytes as sent, then the data objects before
// 8E; response input: the data objects before 8E. SSC is a 16-byte big-endian
// counter, incremented before every command MAC and every response MAC.
// 87 carries AES-CBC(Kenc, IV = AES(Kenc, SSC), ISO padding) after 01.
#include <cstdint>
#include <string>

#include "common/Hex.h"

namespace fenrola::testbed {

class SmChannel {
public:
    SmChannel() = default;
    SmChannel(Bytes encKey, Bytes macKey, Bytes ssc, std::size_t macLength);
    // km = kIcc XOR kIfd; K = CMAC(km[0..16], label || 00 || km[16..] || rndIcc || rndIfd)
    // with the labels "SM ENC" and "SM MAC"; SSC starts at rndIcc || rndIfd.
    static SmChannel Derive(const Bytes& kIcc, const Bytes& kIfd, const Bytes& rndIcc, const Bytes& rndIfd,
                            std::size_t macLength);

    bool Active() const { return encKey_.size() == 16; }
    std::size_t MacLength() const { return macLength_; }
    const Bytes& Ssc() const { return ssc_; }
    const Bytes& EncKey() const { return encKey_; }
    const Bytes& MacKey() const { return macKey_; }

    // Terminal side. le < 0: no 97 object. encrypt puts data into 87, else 81.
    Bytes WrapCommand(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data,
                      bool encrypt, int le);
    // Card side: checks the body (command data field) of a protected command
    // and returns the plain command data and Le.
    enum class Unwrap { Ok, BadObjects, BadMac };
    Unwrap UnwrapCommand(const Bytes& header, const Bytes& body, Bytes& data, bool& hasLe, std::size_t& le);
    // Card side: the protected response, status word included.
    Bytes WrapResponse(const Bytes& data, std::uint16_t sw);
    // Terminal side: the MAC the card will send for this response.
    Bytes ResponseMac(const Bytes& data, std::uint16_t sw);
    // Terminal side: checks a protected response (with or without the
    // trailing status word); data is the value of 81, sw the value of 99.
    bool UnwrapResponse(const Bytes& response, Bytes& data, std::uint16_t& sw, std::string& error);

private:
    void Increment();
    Bytes Mac(const Bytes& input) const;
    Bytes Iv() const;

    Bytes encKey_;
    Bytes macKey_;
    Bytes ssc_;
    std::size_t macLength_ = 0;
};

// Authentication cryptograms: AES-CBC(Kenc, IV 0, plain) || CMAC(Kmac,
// cryptogram || macExtra) cut to macLength. plain is a multiple of 16 bytes.
Bytes SealAuthBlock(const Bytes& encKey, const Bytes& macKey, const Bytes& plain, const Bytes& macExtra,
                    std::size_t macLength);
bool OpenAuthBlock(const Bytes& encKey, const Bytes& macKey, const Bytes& block, std::size_t plainLength,
                   const Bytes& macExtra, std::size_t macLength, Bytes& plain);

} // namespace fenrola::testbed
