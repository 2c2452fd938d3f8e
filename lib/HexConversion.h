#pragma once
// Bytes <-> hexadecimal text (two digits per byte, no separators).
#include <cstddef>
#include <string>
#include <vector>

namespace Quarvel {

// The value of one hexadecimal digit (either case), -1 for any other character.
int HexDigitValue(char c);

// Appends the byte as two upper-case digits.
void AppendHexByte(std::string& out, unsigned char byte);

// Whether the text is made of an even number of hex digits (empty allowed).
bool IsHexText(const std::string& text);

// An even number of hex digits (either case), at least one byte; nothing
// else (no blanks, signs, "0x" or NUL). out is replaced.
bool StrictHexToBytes(const std::string& text, std::vector<unsigned char>& out);

// Upper-case digits; returns the text's length (0 for no bytes).
size_t BinData2HexStr(const std::vector<unsigned char>& bytes, std::string& out);
// Writes the text plus a terminating NUL when the buffer holds both and
// stores the text's length in size; -1 (nothing written) when it is too
// small. A null buffer or a size of 0 only returns the text's length.
long BinData2HexStr(const unsigned char* bytes, size_t length, char* out, size_t& size);

// Appends one byte per pair of characters (strtol base 16 on each pair, so
// a pair that is not hex gives its valid leading part or 0); the output is
// not cleared. A trailing single character is ignored. Returns out.size().
size_t HexStr2BinData(const std::string& text, std::vector<unsigned char>& out);
// Buffer forms: copy the bytes when the buffer is large enough (size holds
// its capacity, then the byte count), else -1; null or 0 only counts.
long HexStr2BinData(const char* text, size_t length, unsigned char* out, size_t& size);
long HexStr2BinData(const std::string& text, unsigned char* out, size_t& size);

} // namespace Quarvel
