#pragma once
// Symmetric primitives of the testbed: AES-128 (ECB block, CBC without
// padding), AES-CMAC, SHA-256, ISO 9797-1 method 2 padding, randomness.
#include <cstddef>

#include "common/Hex.h"

namespace fenrola::testbed {

Bytes RandomBytes(std::size_t count);
Bytes Sha256(const Bytes& data);

// key 16 bytes; in a multiple of 16 bytes. False on wrong sizes.
bool AesCbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out);
bool AesCbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out);
// One block (16 bytes) with AES-128 in ECB mode; empty on wrong sizes.
Bytes AesEncryptBlock(const Bytes& key, const Bytes& block);
// Full 16-byte AES-CMAC; empty on a key that is not 16 bytes.
Bytes AesCmac(const Bytes& key, const Bytes& data);

// Appends 0x80 and zeros up to a multiple of 16.
Bytes PadIso(const Bytes& data);
// False when the padding is missing or malformed.
bool UnpadIso(const Bytes& padded, Bytes& out);
// a XOR b over the shorter length of the two.
Bytes XorBytes(const Bytes& a, const Bytes& b);
// Comparison whose time does not depend on where the inputs differ.
bool SameBytes(const Bytes& a, const Bytes& b);

} // namespace fenrola::testbed
