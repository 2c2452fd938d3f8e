#pragma once
#include <string>

namespace Quarvel {

// Percent-encodes every byte except letters, digits and "-._~".
std::string urlEncode(const std::string& text);

} // namespace Quarvel
