#pragma once
// Reading certificates with OpenSSL directly, to check what the program's own
// certificate code reports.
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "lib/OpenSslPtr.h"

namespace fenrola::testsupport {

// The DER encoding of a certificate; empty when it cannot be encoded.
inline std::vector<unsigned char> DerOf(X509* cert) {
    unsigned char* der = nullptr;
    const int length = cert ? i2d_X509(cert, &der) : 0;
    if (length <= 0) return {};
    Quarvel::OpenSslString owner(reinterpret_cast<char*>(der));
    return std::vector<unsigned char>(der, der + length);
}

// DER of the one certificate in PEM text, empty when it does not parse.
inline std::vector<unsigned char> DerFromPem(const std::string& pem) {
    Quarvel::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Quarvel::X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    return DerOf(cert.get());
}

// The serial of a DER certificate as hex ("0x" + upper case) and decimal.
struct SerialTexts {
    std::string hex;
    std::string dec;
};
inline SerialTexts SerialOf(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    Quarvel::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return {"unparsable", "unparsable"};
    Quarvel::BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    Quarvel::OpenSslString hex(BN_bn2hex(bn.get()));
    Quarvel::OpenSslString dec(BN_bn2dec(bn.get()));
    return {std::string("0x") + hex.get(), dec.get()};
}

} // namespace fenrola::testsupport
