#pragma once
// A slow link in front of the service: a TCP relay on loopback that hands
// every byte on half a round trip after it arrived, in each direction, and
// holds a new connection's first client bytes back one more round trip for
// the TCP set-up the loopback kernel does at once. So the TCP set-up, each
// TLS handshake flight and each request and answer pay what they would over
// a link with that round-trip time, and bytes in flight overlap as on a real
// link (a delay line, not a sleep per read).
#include <atomic>
#include <string>
#include <thread>

namespace fenrola::testbed::service {

class LatencyLink {
public:
    LatencyLink() = default;
    ~LatencyLink() { Stop(); }
    LatencyLink(const LatencyLink&) = delete;
    LatencyLink& operator=(const LatencyLink&) = delete;

    // Listens on host:port (0: a free port) and relays every connection to
    // host:targetPort. Returns once connections are accepted.
    bool Start(const std::string& host, int port, int targetPort, int rttMs, std::string& error);
    // Closes the listener and every relayed connection; joins the thread.
    void Stop();
    int Port() const { return port_; }

private:
    void Run();

    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1}; // a byte on the pipe stops the relay thread
    int targetPort_ = 0;
    int rttMs_ = 0;
    std::string host_;
    std::atomic<int> port_{0};
    std::thread thread_;
};

} // namespace fenrola::testbed::service
