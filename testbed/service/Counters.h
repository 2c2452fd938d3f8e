#pragma once
// The service's counters for benchmarks and tests: accepted connections, TLS
// handshakes, requests, sessions and activations, and per session the
// connections that carried its requests.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

namespace httplib {
class Server;
}

namespace fenrola::testbed::service {

struct SessionCounts {
    std::uint64_t requests = 0;
    std::uint64_t connections = 0; // distinct connections that carried this session's requests
    std::uint64_t handshakes = 0;  // of those, TLS handshakes completed (all of them)
    std::uint64_t resumedHandshakes = 0;
    bool open = false;
};

struct ServiceCounts {
    std::uint64_t connections = 0; // accepted TCP connections
    std::uint64_t handshakes = 0;  // completed TLS handshakes
    std::uint64_t resumedHandshakes = 0;
    std::uint64_t requests = 0;
    std::uint64_t sessionsOpened = 0;
    std::uint64_t activations = 0;        // completed activations recorded in this run
    std::uint64_t certificatesIssued = 0; // certificates the CA issued to cards in this run
    std::uint64_t openSessions = 0;       // sessions open now
    std::uint64_t peakOpenSessions = 0;   // most sessions open at one time
    std::map<std::string, SessionCounts> sessions;
};

class ServiceCounters {
public:
    // Counts the server's accepted connections and the handshakes on ctx
    // (the server's own TLS context), and has answers leave without delay.
    // Call before the server accepts; the counters must outlive the server.
    void Attach(httplib::Server& server, SSL_CTX* ctx, std::size_t threads);

    void RequestArrived() { ++requests_; }
    void SessionOpened(const std::string& sessionId);
    void SessionClosed(const std::string& sessionId);
    void ActivationRecorded() { ++activations_; }
    void CertificateIssued() { ++certificatesIssued_; }
    // One request of an open or closed session over this connection (ssl
    // null: not over TLS). Ids the service never gave out are not counted.
    void Attribute(const std::string& sessionId, const SSL* ssl);

    ServiceCounts Snapshot() const;

private:
    static void OnTlsInfo(const SSL* ssl, int where, int ret);

    std::atomic<std::uint64_t> connections_{0}, handshakes_{0}, resumedHandshakes_{0};
    std::atomic<std::uint64_t> requests_{0}, sessionsOpened_{0}, activations_{0}, certificatesIssued_{0};
    mutable std::mutex mutex_;
    std::map<std::string, SessionCounts> sessions_;
    std::uint64_t open_ = 0, peakOpen_ = 0; // guarded by mutex_
};

} // namespace fenrola::testbed::service
