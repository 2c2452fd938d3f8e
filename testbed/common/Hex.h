#pragma once
// Byte strings and their hexadecimal text, as cards and the service exchange them.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace fenrola::testbed {

using Bytes = std::vector<std::uint8_t>;

// Upper-case hex, two digits per byte, no separators.
std::string ToHex(const Bytes& data);
// Strict: even length, hex digits only (either case). False leaves out empty.
bool FromHex(const std::string& text, Bytes& out);
// For literals in code: bad text gives an empty result.
Bytes HexBytes(const std::string& text);
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes Slice(const Bytes& data, std::size_t offset, std::size_t length);
Bytes AsciiBytes(const std::string& text);
// Two bytes, big-endian.
Bytes U16(unsigned value);

} // namespace fenrola::testbed
