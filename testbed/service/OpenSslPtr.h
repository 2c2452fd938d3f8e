/*
 * Deleters that let std::unique_ptr own OpenSSL handles. Each one calls the matching OpenSSL free
 * function when its owner is destroyed.
 */
#pragma once
// Owners for the OpenSSL handles the service keeps.
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fenrola::testbed::service {

struct EvpPkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
// BIO_free_all frees the whole BIO chain, not only the first BIO.
struct BioFree { void operator()(BIO* p) const { BIO_free_all(p); } };
struct X509ExtensionFree { void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); } };
struct BignumFree { void operator()(BIGNUM* p) const { BN_free(p); } };

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, X509ExtensionFree>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;

} // namespace fenrola::testbed::service
