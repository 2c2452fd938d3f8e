#pragma once
// The CAs trusted for the service: the system's store (the file and folder
// libcurl was built to load) plus the certificates of FENROLA_CA_BUNDLE,
// built once per process instead of being parsed again for every connection.
#include <curl/curl.h>

#include <memory>
#include <thread>

typedef struct x509_store_st X509_STORE;

namespace LibHttp2 {
namespace inner {

// Makes handle verify the server against that store. store keeps it alive and
// must outlive the handle's transfer. Not CURLE_OK: the store cannot be built
// (a bundle without certificates is logged); the request must fail.
CURLcode UseTrustedCas(CURL* handle, std::shared_ptr<X509_STORE>& store);

} // namespace inner

// Builds the store on a thread of its own, so that it is ready before the
// first request (which waits for it when it comes sooner); what is trusted
// does not change. Joined on destruction.
class TrustedCaPreload {
public:
    TrustedCaPreload();
    ~TrustedCaPreload();
    TrustedCaPreload(const TrustedCaPreload&) = delete;
    TrustedCaPreload& operator=(const TrustedCaPreload&) = delete;

private:
    std::thread m_Thread;
};

} // namespace LibHttp2
