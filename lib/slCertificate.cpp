/*
 * Wraps one OpenSSL X509, held by a unique_ptr that frees it with X509_free, and exposes it as
 * DER, PEM, names, serial, expiry, key bits and digests. Loading parses DER through a memory BIO.
 * Each getter returns an empty string, an empty vector or false when no certificate is held or an
 * OpenSSL call fails, so callers need not check for emptiness first. A copy is made by encoding
 * with ToBin and parsing again with LoadFromBuffer, which gives it its own X509.
 */
#include "lib/slCertificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <ctime>

#include "lib/OpenSslPtr.h"

namespace Quarvel {

namespace {

// The memory BIO's data has no terminator, so the returned length bounds the copy; the text is
// copied out before the caller's BioPtr frees the BIO.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return len > 0 && data ? std::string(data, static_cast<size_t>(len)) : std::string();
}

std::string PrintName(const X509_NAME* name, unsigned long flags) {
    if (!name) return std::string();
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Only a negative return counts as failure; an empty name writes nothing and yields an empty
    // string.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return std::string();
    return BioText(bio.get());
}

// Any other int, including 7, which the enum leaves out, gives nullptr, and GetThumbprint then
// returns false.
const EVP_MD* DigestFor(HashAlgorithm algorithm) {
    switch (algorithm) {
    case HASH_SHA1: return EVP_sha1();
    case HASH_RIPEMD160: return EVP_ripemd160();
    case HASH_SHA224: return EVP_sha224();
    case HASH_SHA256: return EVP_sha256();
    case HASH_SHA512: return EVP_sha512();
    case HASH_MD5: return EVP_md5();
    case HASH_MD4: return EVP_md4();
    case HASH_SHA384: return EVP_sha384();
    }
    return nullptr;
}

} // namespace

void slCertificate::X509Deleter::operator()(x509_st* cert) const { X509_free(cert); }

slCertificate::slCertificate() = default;
slCertificate::~slCertificate() = default;

slCertificate::slCertificate(const slCertificate& other) { *this = other; }

slCertificate& slCertificate::operator=(const slCertificate& other) {
    if (this == &other) return *this;
    // The source is encoded before this object is touched. An empty source, or one that cannot be
    // encoded, leaves this object empty rather than keeping its old certificate.
    const std::vector<unsigned char> der = other.ToBin();
    if (der.empty())
        m_Cert.reset();
    else
        LoadFromBuffer(der);
    return *this;
}

slCertificate::slCertificate(slCertificate&& other) noexcept = default;
slCertificate& slCertificate::operator=(slCertificate&& other) noexcept = default;

// Compares pointers: two separately loaded copies of the same DER are unequal, and two empty
// objects are equal.
bool slCertificate::operator==(const slCertificate& other) const { return m_Cert.get() == other.m_Cert.get(); }

bool slCertificate::LoadFromBuffer(const unsigned char* bytes, size_t length) {
    // Reset first, so every failure below leaves the object empty.
    m_Cert.reset();
    // The upper bound keeps the length within the int that BIO_new_mem_buf takes.
    if (!bytes || length == 0 || length > static_cast<size_t>(INT_MAX)) return false;
    BioPtr bio(BIO_new_mem_buf(bytes, static_cast<int>(length)));
    if (!bio) return false;
    m_Cert.reset(d2i_X509_bio(bio.get(), nullptr));
    return m_Cert != nullptr;
}

bool slCertificate::LoadFromBuffer(const std::vector<unsigned char>& bytes) {
    return LoadFromBuffer(bytes.data(), bytes.size());
}

std::vector<unsigned char> slCertificate::ToBin() const {
    if (!m_Cert) return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    // i2d_X509_bio returns 1 on success; anything else gives an empty vector.
    if (!bio || i2d_X509_bio(bio.get(), m_Cert.get()) != 1) return {};
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    if (len <= 0 || !data) return {};
    const auto* begin = reinterpret_cast<const unsigned char*>(data);
    return std::vector<unsigned char>(begin, begin + len);
}

std::string slCertificate::GetSerialNumber() const {
    if (!m_Cert) return std::string();
    // Converted through a BIGNUM, so serials of any length, negative ones included, convert;
    // OpenSslString frees the text that BN_bn2hex allocates.
    BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(m_Cert.get()), nullptr));
    if (!bn) return std::string();
    OpenSslString hex(BN_bn2hex(bn.get()));
    if (!hex) return std::string();
    return std::string("0x") + hex.get();
}

std::string slCertificate::GetSerialNumberDecimal() const {
    if (!m_Cert) return std::string();
    BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(m_Cert.get()), nullptr));
    if (!bn) return std::string();
    OpenSslString dec(BN_bn2dec(bn.get()));
    return dec ? std::string(dec.get()) : std::string();
}

std::string slCertificate::GetNotAfter() const {
    std::tm when{};
    // ASN1_TIME_to_tm accepts both UTCTime and GeneralizedTime and fills a UTC struct tm; no
    // local-time conversion follows.
    if (!m_Cert || ASN1_TIME_to_tm(X509_get0_notAfter(m_Cert.get()), &when) != 1) return std::string();
    char text[32];
    // The fixed format takes 20 characters plus the terminator for a four-digit year, well inside
    // 32; strftime returns 0 only if the text does not fit.
    return std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &when) > 0 ? std::string(text) : std::string();
}

std::string slCertificate::ToPem() const {
    if (!m_Cert) return std::string();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), m_Cert.get()) != 1) return std::string();
    return BioText(bio.get());
}

std::string slCertificate::GetSubjectWithFormat(unsigned long flags) const {
    return m_Cert ? PrintName(X509_get_subject_name(m_Cert.get()), flags) : std::string();
}

std::string slCertificate::GetIssuerWithFormat(unsigned long flags) const {
    return m_Cert ? PrintName(X509_get_issuer_name(m_Cert.get()), flags) : std::string();
}

std::string slCertificate::GetSubjectCN() const {
    if (!m_Cert) return std::string();
    // Copies the first commonName entry, cut to fit the 1024-byte buffer and terminated; a
    // certificate without one returns -1 and gives an empty string.
    char buffer[1024];
    const int len =
        X509_NAME_get_text_by_NID(X509_get_subject_name(m_Cert.get()), NID_commonName, buffer, sizeof buffer);
    return len > 0 ? std::string(buffer) : std::string();
}

bool slCertificate::GetPublicKeyValue(std::vector<unsigned char>& value) const {
    if (!m_Cert) return false;
    // The bit string belongs to the certificate; its bytes are copied out, and the unused-bits
    // count is not part of them.
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(m_Cert.get());
    if (!key) return false;
    const unsigned char* data = ASN1_STRING_get0_data(key);
    value.assign(data, data + ASN1_STRING_length(key));
    return true;
}

bool slCertificate::GetThumbprint(std::vector<unsigned char>& digest, HashAlgorithm algorithm) const {
    if (!m_Cert) return false;
    const EVP_MD* md = DigestFor(algorithm);
    if (!md) return false;
    unsigned char buffer[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Hashes the certificate's whole DER encoding; len becomes the digest size, for example 32
    // with HASH_SHA256.
    if (X509_digest(m_Cert.get(), md, buffer, &len) != 1) return false;
    digest.assign(buffer, buffer + len);
    return true;
}

} // namespace Quarvel
