#pragma once
// iHTTPClient over libcurl's easy interface: one easy handle per transfer,
// joined to the activation's shared connections when it has some.
#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/http/iHTTPClient.h"

typedef struct x509_store_st X509_STORE;

namespace LibHttp2 {
namespace inner {

struct CurlSlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;

struct CurlEasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyFree>;

// The transport security of every request: HTTPS only, peer and host
// verified against the trusted CAs (the system's and FENROLA_CA_BUNDLE's).
// store keeps the CAs alive and must outlive the transfer.
CURLcode ApplyTlsSettings(CURL* handle, std::shared_ptr<X509_STORE>& store);

// What failed, by libcurl's result, with libcurl's detail when it gave one
// ("not an https URL: ...", "timed out: ...").
std::string DescribeFailure(CURLcode code, const std::string& detail);

class CurlShare;

class CURL_HTTPClient : public iHTTPClient {
public:
    // connections: shared with the other requests of an activation; null for
    // a connection of this request's own.
    explicit CURL_HTTPClient(std::shared_ptr<CurlShare> connections = nullptr);
    ~CURL_HTTPClient() override = default;
    CURL_HTTPClient(const CURL_HTTPClient&) = delete;
    CURL_HTTPClient& operator=(const CURL_HTTPClient&) = delete;

    bool SetUri(std::string uri) override;
    void SetMethod(eHttpMethod method) override;
    void AddHeader(std::string name, std::string value) override;
    void SetRequestBody(std::vector<unsigned char> body) override;
    void SetAbortCheck(std::function<bool()> abort) override;
    bool Execute() override;
    int GetStatusCode() override;
    std::vector<unsigned char> GetResponseHeader() override;
    std::vector<unsigned char> GetResponseBody() override;
    std::string GetFailure() override { return m_Failure; }
    bool UrlRefused() override { return m_UrlRefused; }
    bool Aborted() override { return m_Aborted; }

    // Where the libcurl callbacks write: (header bytes, body bytes).
    struct ResponseBuffers {
        std::vector<unsigned char>* header;
        std::vector<unsigned char>* body;
        // Header bytes and body bytes may each reach this size, no more.
        size_t limit = static_cast<size_t>(-1);
        bool tooLarge = false;                        // set when the answer passed the limit
        const std::function<bool()>* abort = nullptr; // the abort check, if any
        bool aborted = false;                         // set when the abort check ended the transfer
    };
    // userdata is a ResponseBuffers*. A status line ("HTTP/", any case)
    // starts the header collection afresh.
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* userdata);
    static size_t BodyCallback(char* data, size_t size, size_t count, void* userdata);
    // libcurl's progress callback (userdata a ResponseBuffers*): non-zero ends the transfer.
    static int ProgressCallback(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

private:
    bool Transfer();
    // Options shared by every method; stops at the first one libcurl refuses.
    CURLcode SetCommonOptions(CURL* handle, ResponseBuffers* buffers);

    std::string m_Uri;
    long m_HttpCode = 0;
    CurlSlistPtr m_HeaderList;
    eHttpMethod m_Method = GET;
    std::string m_HeaderText;
    std::vector<std::string> m_HeaderLines;
    std::vector<unsigned char> m_RequestBody;
    std::vector<unsigned char> m_ResponseHeader;
    std::vector<unsigned char> m_ResponseBody;
    std::shared_ptr<CurlShare> m_Connections;
    std::function<bool()> m_Abort;
    std::string m_Failure;
    bool m_UrlRefused = false;
    bool m_Aborted = false;
};

} // namespace inner
} // namespace LibHttp2
