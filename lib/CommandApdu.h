#pragma once
// Strict checks for what may go to a card: hex text without slack and the
// ISO 7816-4 command layout (cases 1 to 4, short and extended length).
#include <string>
#include <vector>

#include "lib/HexConversion.h" // StrictHexToBytes, IsHexText

namespace Quarvel {

// Header of four bytes, then nothing (case 1), Le (case 2), Lc and exactly
// Lc data bytes (case 3) or Lc, data and Le (case 4); Lc 00 introduces the
// extended forms, whose Lc is not zero.
bool IsWellFormedCommandApdu(const std::vector<unsigned char>& apdu);

// StrictHexToBytes and IsWellFormedCommandApdu in one.
bool CommandApduFromHex(const std::string& text, std::vector<unsigned char>& out);

// Lc of a short command for a hex data field: two lower-case digits; empty
// when the field is empty, odd, not hex or longer than 255 bytes.
std::string ShortLc(const std::string& hexData);

} // namespace Quarvel
