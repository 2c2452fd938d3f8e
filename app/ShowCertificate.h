#pragma once
// The external certificate viewer "certViewerApp", started from the search path.
#include <string>

namespace Quarvel {

// Starts "certViewerApp <path>" and does not wait for it. False when the
// process could not be forked. The viewer runs as a grandchild that init
// adopts, so no finished viewer stays behind as a zombie of this process and
// no SIGCHLD handler is needed (it would steal other children's statuses).
bool ShowCertificate(const std::string& path);

// True when "certViewerApp" is an executable file in the search path.
bool CertificateViewerAvailable();

// Writes the bytes to a new file "<directory><prefix><N>.tmp<suffix>", created
// exclusively (never an existing file or link) and readable by the owner only.
// Returns its path, or an empty string when it could not be written.
std::string WritePrivateTempFile(const std::string& directory, const std::string& prefix,
                                 const std::string& suffix, const std::string& bytes);

} // namespace Quarvel
