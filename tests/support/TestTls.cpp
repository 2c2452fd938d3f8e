/*
 * Builds a throwaway two-level PKI in memory for tests: a self-signed CA and a server certificate
 * that the CA signs, both on fresh P-256 keys. Each OpenSSL step passes through Check, so any
 * failure becomes a std::runtime_error and no half-built pair is returned. The CA must be finished
 * and signed before the server certificate is made, because the server's issuer name and key
 * identifier are taken from it.
 */
#include "support/TestTls.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace fenrola::testsupport {

namespace {

// Turns a failed OpenSSL call into an exception whose message names the step.
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

// Each call gives a new EC key on the P-256 curve, and a null result throws.
EvpPkeyPtr NewKey() {
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Check(key != nullptr, "key generation");
    return key;
}

// The context names both issuer and subject so that values such as "hash" and "keyid:always" can
// be worked out from their keys; -1 appends the extension after those already present.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Quarvel::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    Check(ext != nullptr, "extension");
    Check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

X509Ptr NewCert(const std::string& commonName, long serial, EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    Check(cert != nullptr, "X509_new");
    // The version field counts from zero, so 2 makes an X.509 v3 certificate, which extensions
    // need.
    Check(X509_set_version(cert.get(), 2) == 1, "version");
    Check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
    // The certificate is valid from one hour before creation until one day after it, so a test's
    // checks fall inside that window.
    Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
    Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600) != nullptr, "notAfter");
    Check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "common name");
    return cert;
}

} // namespace

TestCertificates::TestCertificates(const std::string& caName, const std::string& subjectAltName)
    : m_CaKey(NewKey()), m_ServerKey(NewKey()) {
    m_CaCert = NewCert(caName, 1, m_CaKey.get());
    // Issuer equals subject, so the CA is self-signed.
    Check(X509_set_issuer_name(m_CaCert.get(), X509_get_subject_name(m_CaCert.get())) == 1, "CA issuer");
    AddExtension(m_CaCert.get(), m_CaCert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(m_CaCert.get(), m_CaCert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(m_CaCert.get(), m_CaCert.get(), NID_subject_key_identifier, "hash");
    Check(X509_sign(m_CaCert.get(), m_CaKey.get(), EVP_sha256()) > 0, "CA signature");

    m_ServerCert = NewCert("test server", 2, m_ServerKey.get());
    Check(X509_set_issuer_name(m_ServerCert.get(), X509_get_subject_name(m_CaCert.get())) == 1, "issuer");
    AddExtension(m_ServerCert.get(), m_CaCert.get(), NID_basic_constraints, "CA:FALSE");
    AddExtension(m_ServerCert.get(), m_CaCert.get(), NID_key_usage, "critical,digitalSignature");
    AddExtension(m_ServerCert.get(), m_CaCert.get(), NID_ext_key_usage, "serverAuth");
    // keyid:always needs the CA's subject key identifier added above, and the call throws without
    // it.
    AddExtension(m_ServerCert.get(), m_CaCert.get(), NID_authority_key_identifier, "keyid:always");
    AddExtension(m_ServerCert.get(), m_CaCert.get(), NID_subject_alt_name, subjectAltName);
    // Signed with the CA key, not the server key, so it chains to the CA.
    Check(X509_sign(m_ServerCert.get(), m_CaKey.get(), EVP_sha256()) > 0, "server signature");
}

void TestCertificates::WriteCaPem(const std::string& path) const {
    Quarvel::BioPtr bio(BIO_new_file(path.c_str(), "w"));
    Check(bio != nullptr, "open CA file");
    Check(PEM_write_bio_X509(bio.get(), m_CaCert.get()) == 1, "write CA file");
}

} // namespace fenrola::testsupport
