#include "service/Counters.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

#include <httplib.h>

namespace fenrola::testbed::service {
namespace {

// What the service knows about one TLS connection, hung on the SSL object.
struct ConnectionInfo {
    bool handshakeCounted = false;
    bool resumed = false;
    bool noDelay = false;
    std::set<std::string> sessions; // sessions whose requests came over it
};

void NewConnectionInfo(void*, void*, CRYPTO_EX_DATA* ad, int idx, long, void*) {
    CRYPTO_set_ex_data(ad, idx, new ConnectionInfo);
}

void FreeConnectionInfo(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<ConnectionInfo*>(ptr);
}

int ConnectionIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, NewConnectionInfo, nullptr, FreeConnectionInfo);
    return index;
}

int ContextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

ConnectionInfo* InfoOf(const SSL* ssl) {
    return ssl ? static_cast<ConnectionInfo*>(SSL_get_ex_data(ssl, ConnectionIndex())) : nullptr;
}

// httplib hands every accepted connection to its task queue: counting the
// hand-overs counts the accepted TCP connections.
class CountingQueue : public httplib::TaskQueue {
public:
    CountingQueue(size_t threads, std::atomic<std::uint64_t>& accepted) : pool_(threads), accepted_(accepted) {}
    void enqueue(std::function<void()> fn) override {
        ++accepted_;
        pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

private:
    httplib::ThreadPool pool_;
    std::atomic<std::uint64_t>& accepted_;
};

} // namespace

void ServiceCounters::Attach(httplib::Server& server, SSL_CTX* ctx, std::size_t threads) {
    ConnectionIndex(); // registered before the first connection gets its SSL object
    SSL_CTX_set_ex_data(ctx, ContextIndex(), this);
    SSL_CTX_set_info_callback(ctx, OnTlsInfo);
    server.new_task_queue = [this, threads] { return new CountingQueue(threads, connections_); };
}

void ServiceCounters::OnTlsInfo(const SSL* ssl, int where, int) {
    ConnectionInfo* info = InfoOf(ssl);
    if ((where & SSL_CB_HANDSHAKE_START) && info && !info->noDelay) {
        // An answer leaves at once instead of waiting for the client's delayed
        // acknowledgement of the one before, as production servers set it.
        // (httplib's own switch for it breaks its TLS server.)
        int on = 1;
        info->noDelay = ::setsockopt(SSL_get_fd(ssl), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    }
    if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
    // TLS 1.3 may report the end of a handshake more than once per connection.
    if (!info || info->handshakeCounted) return;
    info->handshakeCounted = true;
    info->resumed = SSL_session_reused(ssl) == 1;
    auto* counters = static_cast<ServiceCounters*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
    if (!counters) return;
    ++counters->handshakes_;
    if (info->resumed) ++counters->resumedHandshakes_;
}

void ServiceCounters::SessionOpened(const std::string& sessionId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SessionCounts& session = sessions_[sessionId];
        if (!session.open) peakOpen_ = std::max(peakOpen_, ++open_);
        session.open = true;
    }
    ++sessionsOpened_;
}

void ServiceCounters::SessionClosed(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end() || !it->second.open) return;
    it->second.open = false;
    --open_;
}

void ServiceCounters::Attribute(const std::string& sessionId, const SSL* ssl) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return; // unknown ids must not grow the table
    SessionCounts& c = it->second;
    ++c.requests;
    ConnectionInfo* info = InfoOf(ssl);
    if (info && info->sessions.insert(sessionId).second) {
        ++c.connections;
        if (info->handshakeCounted) ++c.handshakes;
        if (info->resumed) ++c.resumedHandshakes;
    }
}

ServiceCounts ServiceCounters::Snapshot() const {
    ServiceCounts c;
    c.connections = connections_;
    c.handshakes = handshakes_;
    c.resumedHandshakes = resumedHandshakes_;
    c.requests = requests_;
    c.sessionsOpened = sessionsOpened_;
    c.activations = activations_;
    c.certificatesIssued = certificatesIssued_;
    std::lock_guard<std::mutex> lock(mutex_);
    c.sessions = sessions_;
    c.openSessions = open_;
    c.peakOpenSessions = peakOpen_;
    return c;
}

} // namespace fenrola::testbed::service
