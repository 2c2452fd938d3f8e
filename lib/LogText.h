#pragma once
// Text from outside (the service's answers and headers, the PKCS#11 module's
// labels, serials and models) made safe for one log line.
#include <cstddef>
#include <string>

namespace Quarvel {

const size_t kLogTextLimit = 4096;

// Control characters (C0, DEL, the C1 range U+0080..U+009F in UTF-8, and
// the backslash that introduces the escapes) become "\xNN"; a text beyond
// limit bytes is cut there, on a character boundary, and followed by
// "... (<total> bytes)".
std::string LogSafeText(const std::string& text, size_t limit = kLogTextLimit);

} // namespace Quarvel
