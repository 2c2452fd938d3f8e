#pragma once
// The external certificate viewer "certViewerApp", started from the search path.
#include <string>

namespace Quarvel {

// Starts "certViewerApp <path>" and does not wait for it. False when the
// process could not be forked. The viewer runs as a grandchild that init
// adopts, so no finished viewer stays behind as a zombie of this process and
// no SIGCHLD handler is needed (it would steal other children's statuses).
bool ShowCertificate(const std::string& path);

} // namespace Quarvel
