/*
 * Compares strings ignoring case by lower-casing whole copies byte by byte under the current
 * locale, then using strcmp or strncmp.
 */
#include "lib/StringUtils.h"

#include <cctype>
#include <cstring>

namespace Quarvel {

namespace {
std::string Lower(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
} // namespace

int nocase_cmp(const std::string& a, const std::string& b, size_t n) {
    const std::string la = Lower(a);
    const std::string lb = Lower(b);
    // c_str stops both comparisons at an embedded NUL.
    return n != 0 ? std::strncmp(la.c_str(), lb.c_str(), n) : std::strcmp(la.c_str(), lb.c_str());
}

} // namespace Quarvel
