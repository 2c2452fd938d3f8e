#include "lib/http/ConnectionCache.h"

#include "lib/http/CurlShare.h"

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

void CurlShare::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->m_Locks[data].lock();
}

void CurlShare::Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->m_Locks[data].unlock();
}

} // namespace inner
} // namespace LibHttp2
