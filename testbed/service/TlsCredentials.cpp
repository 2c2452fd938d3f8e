/*
 * Loads, or creates on first use, a private CA and a localhost server certificate signed by it,
 * stored as PEM files in one folder. It also holds the whole-file read and atomic write helpers
 * used elsewhere. LoadOrCreateTlsCredentials loads the CA pair or creates and saves a new one. It
 * then loads the server pair, but only for an old CA. It makes a new server pair when none is
 * found, when the pair does not verify against the CA, or when it ends within a week. Each key is
 * written before its certificate.
 */
#include "service/TlsCredentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace fenrola::testbed::service {
namespace {

// Takes the oldest queued OpenSSL error for the text and clears the rest of the queue.
std::string OpenSslError(const std::string& what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return what + ": " + buf;
}

EvpPkeyPtr NewEcKey() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }

// The context names both issuer and subject, so values such as "hash" and "keyid:always" can be
// worked out. With no config, each value must stand on its own.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// 16 random bytes. Clearing the top bit keeps the DER integer positive. Setting the low bit of the
// first byte keeps that byte non-zero, so the serial keeps 16 bytes: a first byte of 0x80 becomes
// 0x01.
bool SetRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    bytes[0] &= 0x7F; // positive
    bytes[0] |= 0x01; // and of full length
    BignumPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Sets version, serial, validity, subject (O and CN) and public key. The caller sets the issuer,
// adds extensions and signs.
X509Ptr NewCertificate(const std::string& commonName, EVP_PKEY* subjectKey, long days) {
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !SetRandomSerial(cert.get())) return nullptr;
    // A little back-dating tolerates clocks that differ between processes.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600))
        return nullptr;
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Fenrola testbed"),
                                   -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) != 1)
        return nullptr;
    if (X509_set_pubkey(cert.get(), subjectKey) != 1) return nullptr;
    return cert;
}

// Self-signed for 3650 days: the issuer is its own subject, and it is signed with its own key.
// pathlen:0 lets it sign only end-entity certificates.
bool CreateCa(TlsCredentials& out, std::string& error) {
    out.caKey = NewEcKey();
    if (!out.caKey) {
        error = OpenSslError("cannot create the CA key");
        return false;
    }
    X509Ptr cert = NewCertificate("Fenrola testbed service CA", out.caKey.get(), 3650);
    if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
        !AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
        !AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(cert.get(), out.caKey.get(), EVP_sha256()) == 0) {
        error = OpenSslError("cannot create the CA certificate");
        return false;
    }
    out.caCert = std::move(cert);
    return true;
}

// Needs caCert and caKey already set. The authority key id is copied from the CA certificate given
// to the context as issuer.
bool CreateServerCertificate(TlsCredentials& out, std::string& error) {
    out.serverKey = NewEcKey();
    if (!out.serverKey) {
        error = OpenSslError("cannot create the server key");
        return false;
    }
    X509Ptr cert = NewCertificate("localhost", out.serverKey.get(), 825);
    if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(out.caCert.get())) != 1 ||
        !AddExtension(cert.get(), out.caCert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(cert.get(), out.caCert.get(), NID_key_usage, "critical,digitalSignature,keyAgreement") ||
        !AddExtension(cert.get(), out.caCert.get(), NID_ext_key_usage, "serverAuth") ||
        !AddExtension(cert.get(), out.caCert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") ||
        !AddExtension(cert.get(), out.caCert.get(), NID_subject_key_identifier, "hash") ||
        !AddExtension(cert.get(), out.caCert.get(), NID_authority_key_identifier, "keyid:always") ||
        X509_sign(cert.get(), out.caKey.get(), EVP_sha256()) == 0) {
        error = OpenSslError("cannot create the server certificate");
        return false;
    }
    out.serverCert = std::move(cert);
    return true;
}

// Writes the key without encryption, since no cipher is given. Failure gives an empty string.
std::string KeyToPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

X509Ptr PemToCertificate(const std::string& pem) {
    // The memory BIO reads the string in place, and only the first PEM block is parsed.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

EvpPkeyPtr PemToKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return EvpPkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Reads a certificate and its key; absent files are not an error (found=false).
bool LoadPair(const std::string& certPath, const std::string& keyPath, X509Ptr& cert, EvpPkeyPtr& key, bool& found,
              std::string& error) {
    std::error_code ec;
    bool haveCert = std::filesystem::exists(certPath, ec);
    bool haveKey = std::filesystem::exists(keyPath, ec);
    // One file without the other counts as not found. The caller then makes a new pair over it.
    found = haveCert && haveKey;
    if (!found) return true;
    std::string certPem, keyPem;
    if (!ReadWholeFile(certPath, certPem) || !ReadWholeFile(keyPath, keyPem)) {
        error = "cannot read " + certPath + " or " + keyPath;
        return false;
    }
    cert = PemToCertificate(certPem);
    key = PemToKey(keyPem);
    if (!cert || !key) {
        error = OpenSslError("cannot parse " + certPath + " or " + keyPath);
        return false;
    }
    // Rejects a key that does not match the certificate's public key.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        error = OpenSslError(keyPath + " does not belong to " + certPath);
        return false;
    }
    return true;
}

// Verifying with the CA's public key rejects a server certificate that this CA did not sign. The
// error queue is cleared so the failure leaves nothing behind.
bool ServerCertificateUsable(const TlsCredentials& creds) {
    EVP_PKEY* caPublic = X509_get0_pubkey(creds.caCert.get());
    if (!caPublic || X509_verify(creds.serverCert.get(), caPublic) != 1) {
        ERR_clear_error();
        return false;
    }
    // Renew a week before the end rather than fail clients half-way through a run.
    time_t soon = time(nullptr) + 7 * 24 * 3600;
    return X509_cmp_time(X509_get0_notAfter(creds.serverCert.get()), &soon) > 0;
}

} // namespace

// On failure the content is left untouched. bad() catches a read error that happens part-way.
bool ReadWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return false;
    content = buf.str();
    return true;
}

// Writes path.tmp, fsyncs it, closes it and renames it over path, so readers see either the old
// file or the new one whole. privateFile gives mode 0600 instead of 0644. On any failure the
// temporary file is removed and error is set. On success error is cleared.
bool WriteFileAtomically(const std::string& path, const std::string& content, bool privateFile, std::string& error) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, privateFile ? 0600 : 0644);
    if (fd < 0) {
        error = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    const char* p = content.data();
    size_t left = content.size();
    bool ok = true;
    while (left > 0) {
        // Loops over short writes and retries on EINTR.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (ok)
        error.clear();
    else
        error = "cannot write " + tmp + ": " + std::strerror(errno);
    // A close failure is only reported when every earlier step succeeded.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = "cannot close " + tmp;
    }
    // The temporary file sits in the same folder, so rename replaces the target in one step.
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = "cannot rename " + tmp + ": " + std::strerror(errno);
    }
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// Failure gives an empty string.
std::string CertificateToPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// The credentials are built in a local value and moved out only on success, so out is untouched on
// failure.
bool LoadOrCreateTlsCredentials(const std::string& dir, TlsCredentials& out, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir + ": " + ec.message();
        return false;
    }
    const std::string caCertPath = dir + "/" + kCaCertFile, caKeyPath = dir + "/" + kCaKeyFile;
    const std::string certPath = dir + "/" + kServerCertFile, keyPath = dir + "/" + kServerKeyFile;

    TlsCredentials creds;
    bool found = false;
    if (!LoadPair(caCertPath, caKeyPath, creds.caCert, creds.caKey, found, error)) return false;
    // A new CA skips loading the old server pair, since that pair would not verify against it.
    // serverFound stays false, and a new server certificate follows.
    bool newCa = !found;
    if (newCa) {
        if (!CreateCa(creds, error)) return false;
        // Key before certificate: a certificate on disk always has its key.
        if (!WriteFileAtomically(caKeyPath, KeyToPem(creds.caKey.get()), true, error) ||
            !WriteFileAtomically(caCertPath, CertificateToPem(creds.caCert.get()), false, error))
            return false;
    }

    bool serverFound = false;
    if (!newCa && !LoadPair(certPath, keyPath, creds.serverCert, creds.serverKey, serverFound, error)) return false;
    // The usable check runs only for a server pair that was found, because of the short-circuit.
    if (!serverFound || !ServerCertificateUsable(creds)) {
        if (!CreateServerCertificate(creds, error)) return false;
        if (!WriteFileAtomically(keyPath, KeyToPem(creds.serverKey.get()), true, error) ||
            !WriteFileAtomically(certPath, CertificateToPem(creds.serverCert.get()), false, error))
            return false;
    }
    out = std::move(creds);
    return true;
}

} // namespace fenrola::testbed::service
