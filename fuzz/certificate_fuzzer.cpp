// The certificate object over any DER bytes, and its PEM read back by OpenSSL.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/Base64.h"
#include "lib/slCertificate.h"

using fenrola::fuzz::Check;

namespace {

// Declared ahead so the entry point above its body can call it.
int Run(const uint8_t* data, size_t size);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int result = Run(data, size);
    // OpenSSL's error queue would otherwise grow with every refused input.
    ERR_clear_error();
    return result;
}

namespace {

int Run(const uint8_t* data, size_t size) {
    Quarvel::slCertificate cert;
    // Bytes the certificate object refuses end the run at once; only inputs it loads reach the
    // checks below.
    if (!cert.LoadFromBuffer(data, size)) return 0;
    const std::vector<unsigned char> der = cert.ToBin();
    Check(!der.empty(), "a loaded certificate has DER");
    // The results of these getters are dropped: they are called only so that their parsing runs
    // over every loaded certificate.
    cert.GetSerialNumber();
    cert.GetSubjectWithFormat(0);
    cert.GetIssuerWithFormat(0);
    cert.GetSubjectCN();
    std::vector<unsigned char> value;
    cert.GetPublicKeyValue(value);
    cert.GetThumbprint(value, Quarvel::HASH_SHA256);

    Quarvel::slCertificate copy;
    // A second object loaded from the emitted DER must emit the same bytes, so ToBin gives a fixed
    // point after one load.
    Check(copy.LoadFromBuffer(der) && copy.ToBin() == der, "DER round trip");

    const std::string pem = Quarvel::PemFromDer(der);
    // The BIO only reads from the PEM string; it is freed once PEM_read_bio_X509 has built its own
    // X509.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* read = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    Check(read != nullptr, "OpenSSL reads the stored PEM");
    unsigned char* out = nullptr;
    // With out starting null, i2d_X509 allocates the buffer, which is released with OPENSSL_free;
    // re-encoding the parsed certificate shows the PEM carried exactly the DER.
    const int length = i2d_X509(read, &out);
    Check(length > 0 && std::vector<unsigned char>(out, out + length) == der, "PEM holds the DER");
    OPENSSL_free(out);
    X509_free(read);
    return 0;
}

} // namespace
