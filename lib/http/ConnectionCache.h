#pragma once
// Connections, TLS sessions and name look-ups shared by the requests of one
// activation.
//
// Each request keeps its own client and libcurl easy handle (its options,
// buffers and log lines stay its own); the handles join one libcurl share
// handle, so a request finds the previous one's connection still open and
// sends over it: no new TCP connection, no new TLS handshake. Chosen over one
// easy handle kept for the activation because no option of one request can
// then leak into the next.
//
// Copies refer to the same cache, which ends with its last copy and the last
// request using it; the owner of an activation holds it, so nothing crosses
// into the next activation. libcurl puts a connection back only after a whole
// answer was read; one whose transfer failed half-way is closed. A connection
// the service closed (Connection: close, an idle keep-alive ended) is simply
// replaced by a new one on the next request.
#include <memory>

namespace LibHttp2 {

namespace inner {
class CurlShare;
}

class ConnectionCache {
public:
    ConnectionCache();
    const std::shared_ptr<inner::CurlShare>& Shared() const { return m_Share; }

private:
    std::shared_ptr<inner::CurlShare> m_Share;
};

} // namespace LibHttp2
