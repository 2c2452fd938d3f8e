#pragma once
// What the activation engine needs from a certificate authority; the test CA
// implements it.
#include <string>

#include "common/Hex.h"

namespace fenrola::testbed {

// Issues X.509 certificates for the card's keys (the service's test CA).
class CertificateIssuer {
public:
    virtual ~CertificateIssuer() = default;
    // spkiDer: the card key's SubjectPublicKeyInfo. signatureKey tells the
    // signature key (C.CH.SIG) from the secrecy key (C.CH.EKEY).
    virtual bool Issue(const Bytes& spkiDer, const std::string& subjectCommonName, bool signatureKey, Bytes& certDer,
                       std::string& error) = 0;
};

} // namespace fenrola::testbed
