#pragma once
// The testbed's certificate authority: an EC P-256 key with a self-signed
// certificate "CN=Fenrola Testbed CA", issuing X.509 v3 end-entity
// certificates for card keys.
#include <memory>
#include <mutex>
#include <string>

#include "common/CertificateIssuer.h"
#include "common/EcKey.h"
#include "common/OpenSslPtr.h"

namespace fenrola::testbed {

class TestCa : public CertificateIssuer {
public:
    // A new CA that lives only in memory.
    static std::unique_ptr<TestCa> CreateInMemory(std::string& error);
    // Loads dir/testca-key.pem and dir/testca-cert.pem; when neither exists,
    // creates a new CA and writes both (key with mode 0600, each written to a
    // temporary name and renamed). One file without the other is an error.
    static std::unique_ptr<TestCa> LoadOrCreate(const std::string& dir, std::string& error);

    // Subject "CN=<subjectCommonName>, O=Fenrola Testbed"; a random 16-byte
    // serial; valid from one hour ago for five years; key usage
    // digitalSignature + nonRepudiation (signature key) or keyAgreement +
    // dataEncipherment (secrecy key); ECDSA-SHA256.
    bool Issue(const Bytes& spkiDer, const std::string& subjectCommonName, bool signatureKey, Bytes& certDer,
               std::string& error) override;

    Bytes CertificateDer() const;
    std::string CertificatePem() const;

private:
    TestCa() = default;
    bool Generate(std::string& error);

    EcKey key_;
    X509Ptr cert_;
    std::mutex mutex_;
};

} // namespace fenrola::testbed
