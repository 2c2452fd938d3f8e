#pragma once
// An EC P-256 key pair (a card's signature or decryption key) with
// ECDSA-SHA256, and its DER forms: PKCS#8 for the private key,
// SubjectPublicKeyInfo for the public key.
#include <memory>

#include "common/Hex.h"
#include "common/OpenSslPtr.h"

namespace fenrola::testbed {

class EcKey {
public:
    EcKey() = default;
    static EcKey Generate();
    // False unless the DER is an EC P-256 private key.
    static bool FromPkcs8(const Bytes& der, EcKey& out);

    bool Valid() const { return key_ != nullptr; }
    Bytes Pkcs8() const;
    Bytes Spki() const;
    // ECDSA over SHA-256 of message; DER signature.
    bool Sign(const Bytes& message, Bytes& signature) const;
    EVP_PKEY* get() const { return key_.get(); }

    // True when spki is the DER SubjectPublicKeyInfo of an EC P-256 key.
    static bool IsP256Spki(const Bytes& spki);
    static bool Verify(const Bytes& spki, const Bytes& message, const Bytes& signature);

private:
    EvpPkeyPtr key_;
};

} // namespace fenrola::testbed
