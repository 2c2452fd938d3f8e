/*
 * Wraps one OpenSSL EVP_PKEY that is held only if it is on the P-256 curve. Keys come in by
 * generation or from PKCS#8 DER, and go out as PKCS#8 or SubjectPublicKeyInfo DER. They sign with
 * ECDSA-SHA256, and Verify works straight from SPKI bytes without an EcKey. Every import runs
 * through IsP256, so a key of another type or curve is refused rather than stored. Failures show
 * as a null key, an empty byte string or false.
 */
#include "common/EcKey.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace fenrola::testbed {

namespace {

// Both group names are accepted because the same curve goes by either name.
bool IsP256(EVP_PKEY* key) {
    if (!key || !EVP_PKEY_is_a(key, "EC")) return false;
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
    return std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0;
}

// Parsing must consume every byte, so DER followed by trailing data is refused, as is any key that
// is not P-256.
EvpPkeyPtr ParseSpki(const Bytes& spki) {
    const unsigned char* p = spki.data();
    EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    if (!key || p != spki.data() + spki.size() || !IsP256(key.get())) return nullptr;
    return key;
}

} // namespace

EcKey EcKey::Generate() {
    EcKey k;
    // If generation fails key_ stays null, which callers detect through Valid().
    k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    return k;
}

bool EcKey::FromPkcs8(const Bytes& der, EcKey& out) {
    const unsigned char* p = der.data();
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    // Trailing bytes after the PKCS#8 structure fail the import, and out is untouched on every
    // failure path.
    if (!info || p != der.data() + der.size()) return false;
    EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
    if (!IsP256(key.get())) return false;
    out.key_ = std::move(key);
    return true;
}

Bytes EcKey::Pkcs8() const {
    if (!key_) return {};
    Pkcs8Ptr info(EVP_PKEY2PKCS8(key_.get()));
    if (!info) return {};
    unsigned char* buf = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &buf);
    if (len <= 0) return {};
    Bytes out(buf, buf + len);
    // The buffer holds private key material, so it is wiped before release.
    OPENSSL_clear_free(buf, static_cast<std::size_t>(len));
    return out;
}

Bytes EcKey::Spki() const {
    if (!key_) return {};
    unsigned char* buf = nullptr;
    int len = i2d_PUBKEY(key_.get(), &buf);
    if (len <= 0) return {};
    Bytes out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

bool EcKey::Sign(const Bytes& message, Bytes& signature) const {
    // Cleared first so every failure returns an empty signature; the result is swapped in only
    // after both signing calls succeed.
    signature.clear();
    if (!key_) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) return false;
    std::size_t len = 0;
    // This first call, with a null buffer, only reports the maximum signature size.
    if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) return false;
    Bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) return false;
    // DER ECDSA signatures vary in length, so the buffer is trimmed to what the second call
    // actually wrote.
    sig.resize(len);
    signature.swap(sig);
    return true;
}

bool EcKey::IsP256Spki(const Bytes& spki) { return ParseSpki(spki) != nullptr; }

bool EcKey::Verify(const Bytes& spki, const Bytes& message, const Bytes& signature) {
    EvpPkeyPtr key = ParseSpki(spki);
    // An empty signature is rejected before it reaches OpenSSL.
    if (!key || signature.empty()) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
    // Only a return of 1 means a valid signature; 0 and negative error codes both give false.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

} // namespace fenrola::testbed
