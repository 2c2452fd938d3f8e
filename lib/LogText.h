#pragma once
// Text from outside (the service's answers) made safe for one log line.
#include <cstddef>
#include <string>

namespace Quarvel {

const size_t kLogTextLimit = 4096;

// Control characters (and the backslash that introduces the escapes) become
// "\xNN"; a text beyond limit bytes is cut there, on a character boundary,
// and followed by "... (<total> bytes)".
std::string LogSafeText(const std::string& text, size_t limit = kLogTextLimit);

} // namespace Quarvel
