#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace Quarvel {

// Standard Base64 with "=" padding into out; returns out's length.
// lineMode 1: lines of 64 characters, 2: lines of 76, else one line.
// "\r\n" follows every complete line.
size_t b64encode(const std::vector<unsigned char>& bytes, std::string& out, int lineMode = 0);

// The certificate's PEM text as CertStore keeps it: 64-character lines, each
// ended by "\r\n", and the END line without a line break after it.
std::string PemFromDer(const std::vector<unsigned char>& der);

} // namespace Quarvel
