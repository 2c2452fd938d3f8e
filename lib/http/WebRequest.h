#pragma once
// One HTTP(S) request: configure, Execute once, read the answer, destroy.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/http/ConnectionCache.h"
#include "lib/http/iHTTPClient.h"

namespace LibHttp2 {

// Limits for every later request: connection set-up (TLS handshake included)
// and the time a transfer may move less than one byte per second.
void SetTransferLimits(long connectSeconds, long lowSpeedSeconds);
// The whole time one request may take (DELETE has its own, shorter limit)
// and the largest answer taken; defaults 60 s, 15 s and 1 MiB.
void SetRequestLimits(long requestMilliseconds, long deleteMilliseconds, size_t maxAnswerBytes);

class WebRequest {
public:
    // With a connection of its own, closed when the request ends.
    WebRequest();
    // Over the connections shared by the requests of one activation.
    explicit WebRequest(const ConnectionCache& connections);
    ~WebRequest();
    WebRequest(const WebRequest&) = delete;
    WebRequest& operator=(const WebRequest&) = delete;

    bool SetUri(std::string uri);
    void SetMethod(eHttpMethod method);
    void AddHeader(std::string name, std::string value);
    void SetRequestBody(std::vector<unsigned char> body);
    void SetRequestBody(std::string body);
    // Asked about once a second while the request runs (and before it
    // starts): true aborts it, Execute then fails and Aborted() is true.
    void SetAbortCheck(std::function<bool()> abort);
    // True when the transfer completed, whatever the HTTP status.
    bool Execute();
    // After a failed Execute: why, in one line; whether the URL itself was
    // refused (not https, malformed); whether the abort check ended it.
    std::string GetFailure();
    bool UrlRefused();
    bool Aborted();
    int GetStatusCode();
    std::vector<unsigned char> GetResponseHeader();
    std::vector<unsigned char> GetResponseBody();
    // Exactly the body bytes, zero bytes included.
    std::string GetResponseBodyStr();

private:
    std::unique_ptr<inner::iHTTPClient> m_Client;
};

} // namespace LibHttp2
