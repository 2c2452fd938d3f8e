#pragma once
// One owned X.509 certificate (OpenSSL X509).
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct x509_st;

namespace Quarvel {

enum HashAlgorithm : int { // fixed type: any int may arrive from callers
    HASH_SHA1 = 0,         // 20 bytes
    HASH_RIPEMD160 = 1,    // 20
    HASH_SHA224 = 2,       // 28
    HASH_SHA256 = 3,       // 32
    HASH_SHA512 = 4,       // 64
    HASH_MD5 = 5,          // 16
    HASH_MD4 = 6,          // 16 (needs OpenSSL's legacy provider)
    HASH_SHA384 = 8        // 48
};

class slCertificate {
public:
    slCertificate();
    ~slCertificate();
    // Copies hold an independent duplicate (DER round trip).
    slCertificate(const slCertificate& other);
    slCertificate& operator=(const slCertificate& other);
    slCertificate(slCertificate&& other) noexcept;
    slCertificate& operator=(slCertificate&& other) noexcept;
    // Identity of the held certificate, not its content.
    bool operator==(const slCertificate& other) const;

    // DER only; a failure leaves the object empty.
    bool LoadFromBuffer(const unsigned char* bytes, size_t length);
    bool LoadFromBuffer(const std::vector<unsigned char>& bytes);

    std::vector<unsigned char> ToBin() const;
    // "0x" + BN_bn2hex of the serial ("0x0A", "0x0", "0x-05"); "" when empty.
    std::string GetSerialNumber() const;
    // The serial in decimal ("10", "-5"); "" when empty.
    std::string GetSerialNumberDecimal() const;
    // notAfter as ISO 8601 UTC ("2030-01-31T23:59:59Z"); "" when empty.
    std::string GetNotAfter() const;
    // PEM with LF line ends; "" when empty.
    std::string ToPem() const;
    // flags: OpenSSL name print flags, e.g. XN_FLAG_RFC2253.
    std::string GetSubjectWithFormat(unsigned long flags) const;
    std::string GetIssuerWithFormat(unsigned long flags) const;
    std::string GetSubjectCN() const;
    // The subjectPublicKey BIT STRING's bytes (RSA: DER of RSAPublicKey).
    bool GetPublicKeyValue(std::vector<unsigned char>& value) const;
    bool GetThumbprint(std::vector<unsigned char>& digest, HashAlgorithm algorithm) const;

private:
    struct X509Deleter {
        void operator()(x509_st* cert) const;
    };
    std::unique_ptr<x509_st, X509Deleter> m_Cert;
};

} // namespace Quarvel
