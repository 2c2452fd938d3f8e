#include "lib/http/ConnectionCache.h"

#include "lib/http/CurlShare.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace LibHttp2 {

ConnectionCache::ConnectionCache() : m_Share(std::make_shared<inner::CurlShare>()) {}

namespace inner {

CurlShare::CurlShare() {
    GlobalInit();
    m_Handle = curl_share_init();
    if (!m_Handle) return;
    bool ok = curl_share_setopt(m_Handle, CURLSHOPT_LOCKFUNC, &CurlShare::Lock) == CURLSHE_OK &&
              curl_share_setopt(m_Handle, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock) == CURLSHE_OK &&
              curl_share_setopt(m_Handle, CURLSHOPT_USERDATA, static_cast<void*>(this)) == CURLSHE_OK;
    for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
        ok = ok && curl_share_setopt(m_Handle, CURLSHOPT_SHARE, data) == CURLSHE_OK;
    if (!ok) {
        curl_share_cleanup(m_Handle);
        m_Handle = nullptr;
    }
}

// Closes the cached connections.
CurlShare::~CurlShare() {
    if (m_Handle) curl_share_cleanup(m_Handle);
}

// A request goes over a kept connection only once: libcurl would send it
// again over a new one when the kept one ended before any answer came, but
// the service may have acted on it, so that second send is refused and the
// request fails. Only a connection that was already closed by the service
// before the request was sent (an ended keep-alive whose close libcurl did
// not notice) is known not to have carried it: then the second send is the
// request's first, and allowed.
CURLcode CurlShare::Join(CURL* handle, Transfer& state) {
    state.share = this;
    CURLcode res = curl_easy_setopt(handle, CURLOPT_SHARE, m_Handle);
    if (res == CURLE_OK) res = curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &CurlShare::OpenSocket);
    if (res == CURLE_OK) res = curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&state));
    if (res == CURLE_OK) res = curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &CurlShare::CloseSocket);
    if (res == CURLE_OK) res = curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    if (res == CURLE_OK) res = curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &CurlShare::BeforeSend);
    if (res == CURLE_OK) res = curl_easy_setopt(handle, CURLOPT_PREREQDATA, static_cast<void*>(&state));
    return res;
}

int CurlShare::BeforeSend(void* transfer, char*, char*, int, int localPort) {
    auto& state = *static_cast<Transfer*>(transfer);
    if (++state.sends == 1) {
        state.closedBeforeSend = state.share->KeptConnectionClosed(state, localPort);
        return CURL_PREREQFUNC_OK;
    }
    if (state.sends == 2 && state.closedBeforeSend) return CURL_PREREQFUNC_OK;
    state.resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
}

// A kept HTTP connection has nothing to read unless the server is closing
// it (a TLS close alert, end of file, a reset). Such a connection is shut
// here, so the request cannot reach the server over it. (A new one may hold
// the TLS session tickets that follow the handshake.)
bool CurlShare::KeptConnectionClosed(const Transfer& state, int localPort) {
    std::lock_guard<std::mutex> lock(m_SocketsMutex);
    for (curl_socket_t socket : m_Sockets) {
        if (state.opened.count(socket)) continue;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        int port = -1;
        if (address.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        if (address.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
        if (port != localPort) continue;
        pollfd pending{socket, POLLIN | POLLRDHUP, 0};
        if (poll(&pending, 1, 0) <= 0) return false;
        shutdown(socket, SHUT_RDWR);
        return true;
    }
    return false;
}

curl_socket_t CurlShare::OpenSocket(void* transfer, curlsocktype, curl_sockaddr* address) {
    auto& state = *static_cast<Transfer*>(transfer);
    // Refused before a connection is made for a send that would be refused.
    if (state.sends > 0 && !state.closedBeforeSend) {
        state.resendRefused = true;
        return CURL_SOCKET_BAD;
    }
    const curl_socket_t fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    state.opened.insert(fd);
    std::lock_guard<std::mutex> lock(state.share->m_SocketsMutex);
    state.share->m_Sockets.insert(fd);
    return fd;
}

int CurlShare::CloseSocket(void* self, curl_socket_t fd) {
    auto* share = static_cast<CurlShare*>(self);
    {
        std::lock_guard<std::mutex> lock(share->m_SocketsMutex);
        share->m_Sockets.erase(fd);
    }
    return close(fd);
}

void CurlShare::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->m_Locks[data].lock();
}

void CurlShare::Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->m_Locks[data].unlock();
}

} // namespace inner
} // namespace LibHttp2
