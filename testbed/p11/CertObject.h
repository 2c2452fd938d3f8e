#pragma once
// A certificate on the card seen as a PKCS#11 object.
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "emu/CardEmulator.h"

namespace fenrola::testbed::p11 {

class CertObject {
public:
    // Subject, issuer and serial come from the DER; a value that does not
    // parse still makes an object (with those three empty), as a card would.
    static CertObject FromCard(const CertificateObject& cert);

    const std::string& Label() const { return label_; }
    const Bytes& Value() const { return der_; }
    // False: the object has no such attribute.
    bool Attribute(CK_ATTRIBUTE_TYPE type, Bytes& out) const;
    // Every template attribute present with exactly these bytes.
    bool Matches(const CK_ATTRIBUTE* templ, CK_ULONG count) const;

private:
    std::string label_;
    Bytes der_;
    Bytes id_;
    Bytes subject_;
    Bytes issuer_;
    Bytes serial_;
};

} // namespace fenrola::testbed::p11
