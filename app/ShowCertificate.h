#pragma once
// The external certificate viewer "certViewerApp", started from the search path.
#include <string>

namespace Quarvel {

// Starts "certViewerApp <path>" and does not wait for it; a thread of its own
// reaps it when it ends. When it cannot be run, writes "ERROR: can not
// execute certViewerApp: <reason>" on standard error; false only when no
// process could be made at all (out of processes or memory).
bool ShowCertificate(const std::string& path);

// True when "certViewerApp" is an executable file in the search path.
bool CertificateViewerAvailable();

// Writes the bytes to a new file "<directory><prefix><six letters or
// digits>.tmp<suffix>" (mkstemps), created exclusively (never an existing file
// or link) and readable by the owner only.
// Returns its path, or an empty string when it could not be written.
std::string WritePrivateTempFile(const std::string& directory, const std::string& prefix, const std::string& suffix,
                                 const std::string& bytes);

} // namespace Quarvel
