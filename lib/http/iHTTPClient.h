#pragma once
// The client interface behind WebRequest; CURL_HTTPClient is its only implementation.
#include <string>
#include <vector>

namespace LibHttp2 {

enum eHttpMethod {
    POST = 0,
    GET = 1,
    DELETE = 2
};

namespace inner {

class iHTTPClient {
public:
    virtual bool SetUri(std::string uri) = 0;
    virtual void SetMethod(eHttpMethod method) = 0;
    virtual void AddHeader(std::string name, std::string value) = 0;
    virtual void SetRequestBody(std::vector<unsigned char> body) = 0;
    virtual bool Execute() = 0;
    virtual int GetStatusCode() = 0;
    virtual std::vector<unsigned char> GetResponseHeader() = 0;
    virtual std::vector<unsigned char> GetResponseBody() = 0;
    virtual ~iHTTPClient() = default;
};

} // namespace inner
} // namespace LibHttp2
