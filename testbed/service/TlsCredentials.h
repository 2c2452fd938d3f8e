#pragma once
// The service's own TLS set-up: a test CA that clients trust and a server
// certificate for localhost/127.0.0.1 signed by it, kept in the state folder
// so that a restarted service presents the same CA.
#include <string>

#include "common/OpenSslPtr.h"

namespace fenrola::testbed::service {

// File names inside the state folder.
inline constexpr const char* kCaCertFile = "ca.pem";
inline constexpr const char* kCaKeyFile = "ca-key.pem";
inline constexpr const char* kServerCertFile = "server.pem";
inline constexpr const char* kServerKeyFile = "server-key.pem";

struct TlsCredentials {
    EvpPkeyPtr caKey;
    X509Ptr caCert;
    EvpPkeyPtr serverKey;
    X509Ptr serverCert;
};

// Loads the four files from dir, creating what is missing: a new CA when the
// CA files are absent, a new server certificate when the server files are
// absent, do not match the CA or have expired. False with a reason when the
// files exist but cannot be read, or the folder cannot be written.
bool LoadOrCreateTlsCredentials(const std::string& dir, TlsCredentials& out, std::string& error);

// Small helpers the state folder code shares.
bool WriteFileAtomically(const std::string& path, const std::string& content, bool privateFile, std::string& error);
bool ReadWholeFile(const std::string& path, std::string& content);
std::string CertificateToPem(X509* cert);

} // namespace fenrola::testbed::service
