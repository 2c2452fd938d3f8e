#include "lib/http/TrustStore.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/Environment.h"
#include "lib/OpenSslPtr.h"
#include "lib/http/CURL_HTTPClient.h"
#include "lib/http/CurlShare.h"
#include "lib/http/HttpLogging.h"

namespace LibHttp2 {
namespace inner {
namespace {

const char* const kCaBundleVariable = "FENROLA_CA_BUNDLE";

// Our store goes into libcurl's OpenSSL context, so this needs that backend.
bool LibcurlUsesOpenSsl() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && info->ssl_version && std::strncmp(info->ssl_version, "OpenSSL", 7) == 0;
}

// The CA file and folder libcurl loads by default.
void SystemCaPaths(std::string& file, std::string& folder) {
    CurlEasyPtr probe(curl_easy_init());
    char* value = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &value) == CURLE_OK && value) file = value;
    value = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &value) == CURLE_OK && value) folder = value;
}

CURLcode Build(const std::string& bundle, bool logFailure, std::shared_ptr<X509_STORE>& out) {
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (!store) return CURLE_OUT_OF_MEMORY;
    std::string file, folder;
    SystemCaPaths(file, folder);
    // As libcurl does: a system file or folder that cannot be used fails the request.
    CURLcode res = CURLE_OK;
    if (!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1) res = CURLE_SSL_CACERT_BADFILE;
    if (res == CURLE_OK && !folder.empty() && X509_STORE_load_path(store.get(), folder.c_str()) != 1)
        res = CURLE_SSL_CACERT_BADFILE;
    if (res == CURLE_OK && !bundle.empty()) {
        Quarvel::BioPtr bio(BIO_new_file(bundle.c_str(), "r"));
        int added = 0;
        while (bio) {
            Quarvel::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            if (!cert) break;
            // A certificate already in the store is no reason to fail.
            X509_STORE_add_cert(store.get(), cert.get());
            ++added;
        }
        if (added == 0) {
            if (logFailure) LogError("Error in HTTPClient CURL: no CA certificate in " + bundle);
            res = CURLE_SSL_CACERT_BADFILE;
        }
    }
    // Reading stops at the end of a file with an error entry; libcurl reads
    // the same thread's queue for its own messages.
    ERR_clear_error();
    if (res != CURLE_OK) return res;
    // The flags libcurl puts on the store it fills itself.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    out = std::move(store);
    return CURLE_OK;
}

// The store for this bundle, built once: again only when the variable names
// another file, which only tests do. A failure is not kept, so the request
// that needs the store builds it again and logs why it failed.
CURLcode CurrentStore(const std::string& bundle, bool logFailure, std::shared_ptr<X509_STORE>& store) {
    static std::mutex mutex;
    static std::string builtFor;
    static std::shared_ptr<X509_STORE> built;
    std::lock_guard<std::mutex> lock(mutex);
    if (!built || builtFor != bundle) {
        std::shared_ptr<X509_STORE> fresh;
        const CURLcode res = Build(bundle, logFailure, fresh);
        if (res != CURLE_OK) return res;
        built = std::move(fresh);
        builtFor = bundle;
    }
    store = built;
    return CURLE_OK;
}

CURLcode InstallStore(CURL*, void* sslCtx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

} // namespace

CURLcode UseTrustedCas(CURL* handle, std::shared_ptr<X509_STORE>& store) {
    const std::string bundle = Quarvel::EnvironmentValue(kCaBundleVariable);
    if (!LibcurlUsesOpenSsl()) {
        // libcurl then loads the system's CAs itself, as it always did.
        if (bundle.empty()) return CURLE_OK;
        LogError("Error in HTTPClient CURL: the CA bundle needs libcurl with OpenSSL");
        return CURLE_NOT_BUILT_IN;
    }
    const CURLcode built = CurrentStore(bundle, true, store);
    if (built != CURLE_OK) return built;
    // Without a file or folder libcurl loads nothing; the context then gets
    // the built store, which carries the trust.
    CURLcode res = curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    if (res == CURLE_OK) res = curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (res == CURLE_OK) res = curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (res == CURLE_OK) res = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &InstallStore);
    if (res == CURLE_OK) res = curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(store.get()));
    return res;
}

} // namespace inner

TrustedCaPreload::TrustedCaPreload() {
    // The variable is read here, on the thread that creates the preload.
    const std::string bundle = Quarvel::EnvironmentValue(inner::kCaBundleVariable);
    if (!inner::LibcurlUsesOpenSsl()) return;
    inner::GlobalInit(); // before a second thread may call into libcurl
    m_Thread = std::thread([bundle] {
        std::shared_ptr<X509_STORE> store;
        inner::CurrentStore(bundle, false, store);
    });
}

TrustedCaPreload::~TrustedCaPreload() {
    if (m_Thread.joinable()) m_Thread.join();
}

} // namespace LibHttp2
