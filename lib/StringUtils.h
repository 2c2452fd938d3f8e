#pragma once
#include <cstddef>
#include <string>

namespace Quarvel {

// Compares lower-cased copies: the first n characters, or all when n is 0.
// Zero means equal; the sign follows strncmp / strcmp.
int nocase_cmp(const std::string& a, const std::string& b, size_t n = 0);

} // namespace Quarvel
