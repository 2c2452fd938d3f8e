#pragma once
// The client interface behind WebRequest; CURL_HTTPClient is its only implementation.
#include <functional>
#include <string>
#include <vector>

namespace LibHttp2 {

enum eHttpMethod { POST = 0, GET = 1, DELETE = 2 };

namespace inner {

class iHTTPClient {
public:
    virtual bool SetUri(std::string uri) = 0;
    virtual void SetMethod(eHttpMethod method) = 0;
    virtual void AddHeader(std::string name, std::string value) = 0;
    virtual void SetRequestBody(std::vector<unsigned char> body) = 0;
    // Asked while a transfer runs; true ends it at once (Execute fails).
    virtual void SetAbortCheck(std::function<bool()> abort) = 0;
    virtual bool Execute() = 0;
    virtual int GetStatusCode() = 0;
    virtual std::vector<unsigned char> GetResponseHeader() = 0;
    virtual std::vector<unsigned char> GetResponseBody() = 0;
    // Why the last Execute failed, in one line; empty after a completed transfer.
    virtual std::string GetFailure() = 0;
    // The last Execute failed because the URL cannot be used (not https, malformed).
    virtual bool UrlRefused() = 0;
    // The last Execute was ended by the abort check.
    virtual bool Aborted() = 0;
    virtual ~iHTTPClient() = default;
};

} // namespace inner
} // namespace LibHttp2
