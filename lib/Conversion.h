#pragma once
#include <string>
#include <vector>

namespace Quarvel {

// Upper-case hex, two digits per byte, no separators.
std::string bin2hex(const std::vector<unsigned char>& bytes);
// Accepts upper and lower case; false (out emptied) for odd length or a non-hex digit.
bool hex2bin(const std::string& hex, std::vector<unsigned char>& out);

} // namespace Quarvel
