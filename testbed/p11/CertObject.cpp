/*
 * Turns a card certificate (label plus DER) into a read-only PKCS#11 certificate object. FromCard
 * parses the DER once with OpenSSL to cache the encoded subject, issuer and serial. If parsing
 * fails those stay empty, while the label, ID and value are still served. Attribute gives the
 * bytes for a type, and Matches compares a search template against them byte for byte.
 */
#include "p11/CertObject.h"

#include <cstring>
#include <memory>

#include <openssl/x509.h>

#include "common/OpenSslPtr.h"

namespace fenrola::testbed::p11 {

namespace {

// Passes a null output pointer, so the i2d-style encoder allocates the buffer; it is then copied
// and freed with OPENSSL_free. A null input or a non-positive length gives empty bytes.
template <typename T, typename Encode>
Bytes Encoded(const T* value, Encode encode) {
    if (!value) return {};
    unsigned char* buffer = nullptr;
    int len = encode(const_cast<T*>(value), &buffer);
    if (len <= 0) return {};
    Bytes out(buffer, buffer + len);
    OPENSSL_free(buffer);
    return out;
}

// Returns the value's native bytes in host order and width, as a CK_ULONG attribute value.
Bytes Ulong(CK_ULONG value) {
    Bytes out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

} // namespace

CertObject CertObject::FromCard(const CertificateObject& cert) {
    CertObject o;
    o.label_ = cert.label;
    o.der_ = cert.der;
    // Both certificates of a card share its keys' numbering: 1 signature, 2 secrecy.
    o.id_ = Bytes{static_cast<std::uint8_t>(cert.label == "C.CH.SIG" ? 0x01 : 0x02)};
    const unsigned char* p = cert.der.data();
    X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())));
    if (x509) {
        o.subject_ = Encoded(X509_get_subject_name(x509.get()), i2d_X509_NAME);
        o.issuer_ = Encoded(X509_get_issuer_name(x509.get()), i2d_X509_NAME);
        o.serial_ = Encoded(X509_get0_serialNumber(x509.get()), i2d_ASN1_INTEGER);
    }
    return o;
}

bool CertObject::Attribute(CK_ATTRIBUTE_TYPE type, Bytes& out) const {
    switch (type) {
    case CKA_CLASS: out = Ulong(CKO_CERTIFICATE); return true;
    case CKA_CERTIFICATE_TYPE: out = Ulong(CKC_X_509); return true;
    case CKA_CERTIFICATE_CATEGORY: out = Ulong(1); return true; // token user
    case CKA_TOKEN: out = Bytes{CK_TRUE}; return true;
    case CKA_PRIVATE: out = Bytes{CK_FALSE}; return true;
    case CKA_MODIFIABLE: out = Bytes{CK_FALSE}; return true;
    case CKA_TRUSTED: out = Bytes{CK_FALSE}; return true;
    case CKA_LABEL: out.assign(label_.begin(), label_.end()); return true;
    case CKA_ID: out = id_; return true;
    case CKA_VALUE: out = der_; return true;
    case CKA_SUBJECT: out = subject_; return true;
    case CKA_ISSUER: out = issuer_; return true;
    case CKA_SERIAL_NUMBER: out = serial_; return true;
    default: return false;
    }
}

// Every template entry must name a known attribute with the same length and the same bytes. An
// unknown type fails the match and an empty template matches. A zero-length entry matches an empty
// attribute without reading pValue.
bool CertObject::Matches(const CK_ATTRIBUTE* templ, CK_ULONG count) const {
    for (CK_ULONG i = 0; i < count; ++i) {
        Bytes have;
        if (!Attribute(templ[i].type, have)) return false;
        if (have.size() != templ[i].ulValueLen) return false;
        if (!have.empty() && (!templ[i].pValue || std::memcmp(have.data(), templ[i].pValue, have.size()) != 0))
            return false;
    }
    return true;
}

} // namespace fenrola::testbed::p11
