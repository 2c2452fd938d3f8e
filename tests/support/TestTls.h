#pragma once
// Test certificates made in-process: a CA and a server certificate it signs.
#include <string>

#include "lib/OpenSslPtr.h"

namespace fenrola::testsupport {

using Quarvel::EvpPkeyPtr;
using Quarvel::X509Ptr;

class TestCertificates {
public:
    // subjectAltName in OpenSSL's text form, e.g. "DNS:localhost,IP:127.0.0.1".
    // Throws std::runtime_error when OpenSSL fails.
    TestCertificates(const std::string& caName, const std::string& subjectAltName);

    X509* CaCert() const { return m_CaCert.get(); }
    EVP_PKEY* CaKey() const { return m_CaKey.get(); }
    X509* ServerCert() const { return m_ServerCert.get(); }
    EVP_PKEY* ServerKey() const { return m_ServerKey.get(); }

    // The CA certificate as a PEM file.
    void WriteCaPem(const std::string& path) const;

private:
    EvpPkeyPtr m_CaKey;
    X509Ptr m_CaCert;
    EvpPkeyPtr m_ServerKey;
    X509Ptr m_ServerCert;
};

} // namespace fenrola::testsupport
