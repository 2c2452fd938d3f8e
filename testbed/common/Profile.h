#pragma once
// The testbed issuer's card profile: the fixed secret every card key derives
// from, the derivations, PIN block formats and the card-verifiable
// certificates. Emulators and activation engine both use these, so a card
// and the service agree on every key without sharing state.
#include <cstddef>
#include <string>

#include "common/Hex.h"

namespace fenrola::testbed::profile {

// Values the program sends in fixed form.
inline constexpr const char* kTransportPin = "47913";
inline constexpr const char* kProgramSigPin = "582604";
inline constexpr const char* kProgramRndIfd = "F69A7581B79E239F";
inline constexpr const char* kProgramIdIfd = "3130333031303031";
inline constexpr int kPinRetries = 3;

// Key names of MANAGE SECURITY ENVIRONMENT on ACOS cards.
inline constexpr const char* kCvcaKeyName = "A000000118454302";     // verifies PK_CGA_AUTH
inline constexpr const char* kTerminalKeyName = "A000000118454303"; // the service's authentication key
inline constexpr const char* kSigAid = "A0000001184543";            // CardOS signature application

// Labels of the per-card keys (each gives a 16-byte AES key).
inline constexpr const char* kAcosIccEnc = "ACOS ICC ENC";
inline constexpr const char* kAcosIccMac = "ACOS ICC MAC";
inline constexpr const char* kAcosDecEnc = "ACOS DEC ENC";
inline constexpr const char* kAcosDecMac = "ACOS DEC MAC";
inline constexpr const char* kCardosSigEnc = "CARDOS SIG ENC";
inline constexpr const char* kCardosSigMac = "CARDOS SIG MAC";
inline constexpr const char* kCardosDecEnc = "CARDOS DEC ENC";
inline constexpr const char* kCardosDecMac = "CARDOS DEC MAC";
inline constexpr const char* kCardosMfEnc = "CARDOS MF ENC";
inline constexpr const char* kCardosMfMac = "CARDOS MF MAC";

// SHA-256("Fenrola testbed issuer secret 1"), first 16 bytes.
Bytes IssuerSecret();
// AES-CMAC(IssuerSecret, ASCII(label) || 00 || chipId).
Bytes DeriveKey(const std::string& label, const Bytes& chipId);
// count decimal digits: the first 8 bytes of DeriveKey(label, chipId) as a
// big-endian number modulo 10^count, with leading zeros (count <= 18).
std::string DeriveDigits(const std::string& label, const Bytes& chipId, std::size_t count);
// The key that signs card-verifiable certificates: DeriveKey("CVCA", {}).
Bytes CvcaKey();
// The card's CIN: DeriveDigits("CIN", chipId, 16) as 8 BCD bytes.
Bytes CardCin(const Bytes& chipId);

// PINs and PUKs the service puts on the card.
std::string AcosSigPuk(const Bytes& chipId);   // DeriveDigits("ACOS SIG PUK", 8)
std::string AcosDecPin(const Bytes& chipId);   // DeriveDigits("ACOS DEC PIN", 6)
std::string AcosDecPuk(const Bytes& chipId);   // DeriveDigits("ACOS DEC PUK", 8)
std::string CardosSigPuk(const Bytes& chipId); // DeriveDigits("CARDOS SIG PUK", 10)
std::string CardosMfPin(const Bytes& chipId);  // DeriveDigits("CARDOS MF PIN", 6)
std::string CardosMfPuk(const Bytes& chipId);  // DeriveDigits("CARDOS MF PUK", 10)

// ISO 9564 format 2: 0x2N, the N digits as nibbles, F filling, 8 bytes.
// N may be 0 (the program's empty PUK) up to 14.
Bytes Format2Block(const std::string& digits);
bool ParseFormat2Block(const Bytes& block, std::string& digits);
// ASCII digits padded with zero bytes to size.
Bytes AsciiPinBlock(const std::string& digits, std::size_t size);
bool ParseAsciiPinBlock(const Bytes& block, std::string& digits);

// The ACOS card's CV certificate (file C001), 129 bytes:
// 7F21 7E { 5F29 01 01 | 42 08 "FNRCVCA1" | 5F20 08 chipId |
//   5F25 06 020601000101 | 53 47 <71 zero bytes> | 5F37 10 MAC }
// MAC = AES-CMAC(CvcaKey, the value of 7F21 before 5F37).
Bytes BuildCardCvCert(const Bytes& chipId);
bool CheckCardCvCert(const Bytes& cert, const Bytes& chipId, std::string& error);

// The service's CV certificate (PK_CGA_AUTH), 47 bytes:
// 7F21 2C { 42 08 A000000118454302 | 5F20 08 A000000118454303 | 5F4C 01 01 |
//   5F37 10 MAC } with MAC as above.
Bytes BuildTerminalCvCert();
// Checks structure and MAC; returns the certificate authority reference
// and the holder reference.
bool ParseTerminalCvCert(const Bytes& cert, Bytes& car, Bytes& chr);

// What the ACOS correspondence proof signs: "FENROLA CP" || chipId || RND_ICC || RND_IFD.
Bytes CorrespondenceMessage(const Bytes& chipId, const Bytes& rndIcc, const Bytes& rndIfd);

} // namespace fenrola::testbed::profile
