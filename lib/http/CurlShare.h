#pragma once
// libcurl's share handle behind ConnectionCache, with the locks it needs.
#include <curl/curl.h>

#include <mutex>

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

private:
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void Unlock(CURL*, curl_lock_data data, void* self);

    CURLSH* m_Handle = nullptr;
    std::mutex m_Locks[CURL_LOCK_DATA_LAST];
};

} // namespace inner
} // namespace LibHttp2
