/*
 * Runs a small X.509 certificate authority on a P-256 key. It creates a self-signed CA certificate
 * and keeps it in memory or as two PEM files in a directory. LoadOrCreate generates both files
 * when neither exists, or reloads and cross-checks them, and refuses a directory that holds only
 * one. Issue builds an end-entity certificate from a card's SPKI and a common name, marks it for
 * signature or for key agreement, and signs it with the CA key under a mutex. Helpers add
 * extensions, pick serials, build names and handle file and memory-BIO I/O.
 */
#include "common/TestCa.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/Crypto.h"

namespace fenrola::testbed {

namespace {

// The issuer is passed so that the key identifier extensions are computed from the right
// certificates; no configuration database is used.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// 16 random bytes become the serial; the leading byte ends up between 0x40 and 0x7F.
bool SetRandomSerial(X509* cert) {
    Bytes serial = RandomBytes(16);
    serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7F) | 0x40); // positive, full length
    BignumPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

X509NamePtr MakeName(const std::string& cn) {
    X509NamePtr name(X509_NAME_new());
    if (!name) return nullptr;
    // Each name holds the given CN plus a fixed organization; failing to add either entry gives
    // null.
    if (X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                   -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Fenrola Testbed"), -1, -1, 0) != 1)
        return nullptr;
    return name;
}

// Writes path.tmp and renames it over path, so readers see either the old file or the complete new
// one. On any failure the temporary file is removed and error names the path.
bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode, std::string& error) {
    std::string tmp = path + ".tmp";
    // Created with its final mode, so the key is never readable by others.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!f) {
        if (fd >= 0) ::close(fd);
        error = "cannot write " + tmp;
        return false;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> owner(f, &std::fclose);
    ::fchmod(fd, mode);
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size() && std::fflush(f) == 0;
    // The stream is closed before the rename so buffered data reaches the file first.
    owner.reset();
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    // Reads the whole file as binary; an empty file succeeds with an empty string.
    s << in.rdbuf();
    out = s.str();
    return true;
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    // Copies the memory BIO's current contents; an empty BIO gives an empty string.
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

} // namespace

std::unique_ptr<TestCa> TestCa::CreateInMemory(std::string& error) {
    std::unique_ptr<TestCa> ca(new TestCa());
    // On failure Generate has already set error, and the partly built object is discarded.
    if (!ca->Generate(error)) return nullptr;
    return ca;
}

bool TestCa::Generate(std::string& error) {
    key_ = EcKey::Generate();
    X509Ptr cert(X509_new());
    auto name = MakeName("Fenrola Testbed CA");
    // EcKey::Generate reports failure only through Valid(), which is checked here with the other
    // allocations.
    if (!key_.Valid() || !cert || !name) {
        error = "cannot create the CA key";
        return false;
    }
    // Version value 2 means X.509 v3, and the && chain stops at the first failing step. Validity
    // starts one hour back and lasts 20 years. Issuer equals subject and the certificate serves as
    // its own issuer for the extensions, so it is self-signed.
    bool ok = X509_set_version(cert.get(), 2) == 1 && SetRandomSerial(cert.get()) &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 20L * 365 * 24 * 3600) != nullptr &&
              X509_set_subject_name(cert.get(), name.get()) == 1 && X509_set_issuer_name(cert.get(), name.get()) == 1 &&
              X509_set_pubkey(cert.get(), key_.get()) == 1 &&
              AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
              AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
              AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") &&
              X509_sign(cert.get(), key_.get(), EVP_sha256()) > 0;
    if (!ok) {
        error = "cannot create the CA certificate";
        return false;
    }
    // cert_ is set only after every step succeeds.
    cert_ = std::move(cert);
    return true;
}

std::unique_ptr<TestCa> TestCa::LoadOrCreate(const std::string& dir, std::string& error) {
    const std::string keyPath = dir + "/testca-key.pem";
    const std::string certPath = dir + "/testca-cert.pem";
    std::error_code ec;
    // An error from exists() lands in ec and the file counts as missing.
    bool haveKey = std::filesystem::exists(keyPath, ec);
    bool haveCert = std::filesystem::exists(certPath, ec);
    if (!haveKey && !haveCert) {
        // If the directory cannot be created, the failure surfaces as a write error below.
        std::filesystem::create_directories(dir, ec);
        auto ca = CreateInMemory(error);
        if (!ca) return nullptr;
        BioPtr keyBio(BIO_new(BIO_s_mem()));
        if (!keyBio ||
            PEM_write_bio_PrivateKey(keyBio.get(), ca->key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            error = "cannot encode the CA key";
            return nullptr;
        }
        // The key is written readable by the owner only, the certificate readable by all.
        if (!WriteFileAtomically(keyPath, BioText(keyBio.get()), 0600, error) ||
            !WriteFileAtomically(certPath, ca->CertificatePem(), 0644, error))
            return nullptr;
        return ca;
    }
    // Exactly one file present is an error, not a reason to regenerate, so an existing key file is
    // never overwritten.
    if (!haveKey || !haveCert) {
        error = "test CA in " + dir + " is incomplete (key and certificate must both exist)";
        return nullptr;
    }
    std::string keyPem, certPem;
    if (!ReadFile(keyPath, keyPem) || !ReadFile(certPath, certPem)) {
        error = "cannot read the test CA files in " + dir;
        return nullptr;
    }
    BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    BioPtr certBio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    EvpPkeyPtr pkey(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Key and certificate must match, so files from two different CAs are refused.
    if (!pkey || !cert || X509_check_private_key(cert.get(), pkey.get()) != 1) {
        error = "test CA files in " + dir + " are corrupt or do not belong together";
        return nullptr;
    }
    std::unique_ptr<TestCa> ca(new TestCa());
    // Re-read the key through PKCS#8 so that only P-256 keys are accepted.
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey.get());
    Bytes der;
    if (info) {
        unsigned char* buf = nullptr;
        int len = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
        if (len > 0) der.assign(buf, buf + len);
        // Wiped because it holds the private key; if encoding failed, der stays empty and
        // FromPkcs8 rejects it below.
        OPENSSL_clear_free(buf, len > 0 ? static_cast<std::size_t>(len) : 0);
        PKCS8_PRIV_KEY_INFO_free(info);
    }
    if (!EcKey::FromPkcs8(der, ca->key_)) {
        error = "test CA key in " + dir + " is not an EC P-256 key";
        return nullptr;
    }
    ca->cert_ = std::move(cert);
    return ca;
}

bool TestCa::Issue(const Bytes& spkiDer, const std::string& subjectCommonName, bool signatureKey, Bytes& certDer,
                   std::string& error) {
    certDer.clear();
    // Serializes issuing, since every call reads cert_ and signs with the shared key_.
    std::lock_guard<std::mutex> lock(mutex_);
    const unsigned char* p = spkiDer.data();
    EvpPkeyPtr subjectKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())));
    // The SPKI must parse and be consumed in full; no curve check is made here.
    if (!subjectKey || p != spkiDer.data() + spkiDer.size()) {
        error = "the card key is not a valid SubjectPublicKeyInfo";
        return false;
    }
    if (subjectCommonName.empty() || subjectCommonName.size() > 64) {
        error = "the subject name must have 1 to 64 characters";
        return false;
    }
    X509Ptr cert(X509_new());
    auto name = MakeName(subjectCommonName);
    if (!cert || !name) {
        error = "cannot build the subject name";
        return false;
    }
    // Signature keys get digitalSignature and nonRepudiation, others keyAgreement and
    // dataEncipherment, both marked critical.
    const char* usage =
        signatureKey ? "critical,digitalSignature,nonRepudiation" : "critical,keyAgreement,dataEncipherment";
    // Validity runs from one hour back to five years ahead, and the issuer name is the CA's
    // subject. cert_ serves as issuer for the extensions, so the authority key identifier refers
    // to the CA key.
    bool ok = X509_set_version(cert.get(), 2) == 1 && SetRandomSerial(cert.get()) &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 5L * 365 * 24 * 3600) != nullptr &&
              X509_set_subject_name(cert.get(), name.get()) == 1 &&
              X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get())) == 1 &&
              X509_set_pubkey(cert.get(), subjectKey.get()) == 1 &&
              AddExtension(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE") &&
              AddExtension(cert.get(), cert_.get(), NID_key_usage, usage) &&
              AddExtension(cert.get(), cert_.get(), NID_subject_key_identifier, "hash") &&
              AddExtension(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid:always") &&
              X509_sign(cert.get(), key_.get(), EVP_sha256()) > 0;
    if (!ok) {
        error = "cannot sign the certificate";
        return false;
    }
    unsigned char* buf = nullptr;
    int len = i2d_X509(cert.get(), &buf);
    if (len <= 0) {
        error = "cannot encode the certificate";
        return false;
    }
    // certDer is filled only here, so every failure leaves it empty, as it was cleared at the top.
    certDer.assign(buf, buf + len);
    OPENSSL_free(buf);
    return true;
}

// Returns the CA certificate as DER, or empty if encoding fails.
Bytes TestCa::CertificateDer() const {
    unsigned char* buf = nullptr;
    int len = i2d_X509(cert_.get(), &buf);
    if (len <= 0) return {};
    Bytes out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

std::string TestCa::CertificatePem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Gives empty text if the BIO cannot be made or PEM encoding fails.
    if (!bio || PEM_write_bio_X509(bio.get(), cert_.get()) != 1) return {};
    return BioText(bio.get());
}

} // namespace fenrola::testbed
