/*
 * Builds a self-signed X.509 certificate on a new P-256 EC key and returns its DER bytes, or an
 * empty vector if key or certificate creation or signing fails. The subject, which is also the
 * issuer, holds only the given common name, and the certificate is valid from now for one day.
 */
#pragma once
// A small self-signed certificate (DER) for tests that need a real one.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "lib/OpenSslPtr.h"
#include "support/Certificates.h"

namespace fenrola::testsupport {

inline std::vector<unsigned char> MakeTestCertificateDer(const std::string& commonName, long serial) {
    Quarvel::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Quarvel::X509Ptr cert(X509_new());
    if (!key || !cert) return {};
    // The version field counts from zero, so 2 means an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // 86400 seconds makes the certificate valid for one day from the time it is built.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return {};
    return DerOf(cert.get());
}

} // namespace fenrola::testsupport
