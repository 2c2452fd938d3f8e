/*
 * Implements the testbed's symmetric primitives on OpenSSL. AES-CBC and the single-block ECB call
 * share RunCipher, which checks sizes and makes one pass with padding turned off, so callers pad
 * on their own with PadIso and UnpadIso. CMAC goes through the EVP_MAC interface with AES-128-CBC
 * as its cipher. Failures give an empty result or false and never throw.
 */
#include "common/Crypto.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "common/OpenSslPtr.h"

namespace fenrola::testbed {

namespace {

// Output is cleared first, so any false return leaves it empty. The key must be 16 bytes and the
// input whole blocks. An IV, when given, must also be 16 bytes; ECB passes none.
bool RunCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes* iv, const Bytes& in, bool encrypt, Bytes& out) {
    out.clear();
    if (key.size() != 16 || in.size() % 16 != 0) return false;
    if (iv && iv->size() != 16) return false;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv ? iv->data() : nullptr, encrypt ? 1 : 0, nullptr) != 1)
        return false;
    // Padding is off, so with whole-block input CipherFinal adds no bytes and the output has the
    // input's length.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // One spare block of room for whatever CipherFinal may write after Update.
    Bytes result(in.size() + 16);
    int len = 0;
    int total = 0;
    // Empty input skips Update; Final then yields zero bytes, giving an empty output and true.
    if (!in.empty() && EVP_CipherUpdate(ctx.get(), result.data(), &len, in.data(), static_cast<int>(in.size())) != 1)
        return false;
    total = len;
    if (EVP_CipherFinal_ex(ctx.get(), result.data() + total, &len) != 1) return false;
    total += len;
    result.resize(static_cast<std::size_t>(total));
    out.swap(result);
    return true;
}

} // namespace

Bytes RandomBytes(std::size_t count) {
    Bytes out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) out.assign(count, 0);
    return out;
}

Bytes Sha256(const Bytes& data) {
    Bytes out(32);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) return {};
    out.resize(len);
    return out;
}

bool AesCbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out) {
    return RunCipher(EVP_aes_128_cbc(), key, &iv, in, true, out);
}

bool AesCbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out) {
    return RunCipher(EVP_aes_128_cbc(), key, &iv, in, false, out);
}

Bytes AesEncryptBlock(const Bytes& key, const Bytes& block) {
    Bytes out;
    // Checked here because RunCipher alone would also accept 32 or more bytes.
    if (block.size() != 16 || !RunCipher(EVP_aes_128_ecb(), key, nullptr, block, true, out)) return {};
    return out;
}

Bytes AesCmac(const Bytes& key, const Bytes& data) {
    if (key.size() != 16) return {};
    MacPtr mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    if (!mac) return {};
    MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return {};
    // The array is not const because OSSL_PARAM_construct_utf8_string takes char*; length 0 lets
    // OpenSSL measure the string.
    char cipherName[] = "AES-128-CBC";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return {};
    if (!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) return {};
    Bytes out(16);
    std::size_t len = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) return {};
    out.resize(len);
    return out;
}

Bytes PadIso(const Bytes& data) {
    Bytes out = data;
    out.push_back(0x80);
    while (out.size() % 16 != 0) out.push_back(0x00);
    return out;
}

bool UnpadIso(const Bytes& padded, Bytes& out) {
    out.clear();
    if (padded.empty() || padded.size() % 16 != 0) return false;
    std::size_t i = padded.size();
    while (i > 0 && padded[i - 1] == 0x00) --i;
    // Example: 16 bytes AB 80 then 14 zeros leave i=2, padded[1] is 0x80, 15 bytes are stripped,
    // and out is AB. If 16 or more bytes would be stripped, the input is rejected.
    if (i == 0 || padded[i - 1] != 0x80 || padded.size() - i >= 16) return false;
    out.assign(padded.begin(), padded.begin() + static_cast<long>(i - 1));
    return true;
}

Bytes XorBytes(const Bytes& a, const Bytes& b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
    return out;
}

bool SameBytes(const Bytes& a, const Bytes& b) {
    // The emptiness test keeps CRYPTO_memcmp from being called on two empty buffers.
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

} // namespace fenrola::testbed
