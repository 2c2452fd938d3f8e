#pragma once
// libcurl's share handle behind ConnectionCache, with the locks it needs.
#include <curl/curl.h>

#include <mutex>
#include <set>

namespace LibHttp2 {
namespace inner {

// libcurl's process-wide set-up, done once before the first handle.
void GlobalInit();

class CurlShare {
public:
    CurlShare();
    ~CurlShare();
    CurlShare(const CurlShare&) = delete;
    CurlShare& operator=(const CurlShare&) = delete;

    // Null when libcurl could not make one: requests then connect on their own.
    CURLSH* Handle() const { return m_Handle; }

    // Joins handle to the shared connections for one transfer; state lives
    // as long as the transfer.
    struct Transfer {
        CurlShare* share = nullptr;
        int sends = 0;
        bool closedBeforeSend = false;
        bool resendRefused = false;
        std::set<curl_socket_t> opened; // by this transfer: not kept ones
    };
    CURLcode Join(CURL* handle, Transfer& state);

private:
    static curl_socket_t OpenSocket(void* transfer, curlsocktype, curl_sockaddr* address);
    static int CloseSocket(void* self, curl_socket_t socket);
    static int BeforeSend(void* transfer, char*, char*, int, int localPort);
    bool KeptConnectionClosed(const Transfer& state, int localPort);

    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void Unlock(CURL*, curl_lock_data data, void* self);

    CURLSH* m_Handle = nullptr;
    std::mutex m_Locks[CURL_LOCK_DATA_LAST];
    std::mutex m_SocketsMutex;
    std::set<curl_socket_t> m_Sockets; // open sockets of the cached connections
};

} // namespace inner
} // namespace LibHttp2
