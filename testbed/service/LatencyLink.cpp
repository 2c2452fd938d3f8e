/*
 * Relays TCP connections through one background thread and delays every chunk read from either
 * side before handing it on, which gives loopback traffic a chosen round-trip time. Start sets the
 * host, target port and delay, opens the listener and a wake pipe, and only then starts Run, which
 * reads those fields. Each pass of Run sends the chunks that are due, drops finished links, polls
 * until the next chunk is due or a socket is ready, queues what it reads, and accepts one new
 * connection. Stop writes a byte to the pipe, joins the thread and closes the listener and the
 * pipe. The links are local to Run, so they close when Run returns.
 */
#include "service/LatencyLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <vector>

namespace fenrola::testbed::service {
namespace {

using Clock = std::chrono::steady_clock;

// A relay stops reading a side that has this much waiting to be handed on.
constexpr size_t kQueueLimit = 4u << 20;

// ReadInto never queues a zero-length data chunk, because a read of 0 means end of stream. An
// empty chunk can therefore only be the close marker.
struct Chunk {
    Clock::time_point due;
    std::string bytes; // empty: the sender closed its side
};

// Bytes from one socket to the other, each chunk held until it is due.
struct Direction {
    // These are copies of the Link's descriptors. The Link owns and closes them.
    int from = -1;
    int to = -1;
    std::deque<Chunk> queue;
    // Counts the data bytes still in the queue. A chunk's bytes stay counted until the chunk has
    // been sent in full.
    size_t queuedBytes = 0;
    // Offset already sent from the front chunk. It lets a send that was cut short pick up where it
    // stopped.
    size_t written = 0; // of the front chunk
    bool readDone = false;
    // Set once the close marker has passed the other socket's write side on with shutdown.
    bool writeDone = false;
    // Flush clears this flag at its start and sets it on EAGAIN. While it is set, Run polls for
    // POLLOUT instead of timing the chunk.
    bool blocked = false; // the receiver's buffer was full at the last try

    // Back-pressure: reading stops at 4 MiB queued. One read can overshoot that by up to its 64
    // KiB buffer.
    bool WantsRead() const { return !readDone && queuedBytes < kQueueLimit; }
};

struct Link {
    // up runs from the client to the server and down from the server to the client. opened is the
    // start point for the set-up delay that client bytes pay.
    Link(int clientFd, int serverFd) : client(clientFd), server(serverFd), opened(Clock::now()) {
        up.from = client;
        up.to = server;
        down.from = server;
        down.to = client;
    }
    // A Link owns both sockets. That is why copying is deleted: a copy would close them twice.
    ~Link() {
        ::close(client);
        ::close(server);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // A link whose two sides never both close stays until it fails or the relay stops.
    bool Finished() const { return failed || (up.writeDone && down.writeDone); }

    int client;
    int server;
    Clock::time_point opened;
    Direction up;   // client to service
    Direction down; // service to client
    bool failed = false;
};

// Turns off Nagle's algorithm so that small chunks leave at their due time instead of being held
// and merged. The result of the call is ignored.
void NoDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Accepts only IPv4 dotted text and does no name lookup. The port is cut to 16 bits.
bool Resolve(const std::string& host, int port, sockaddr_in& addr) {
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
}

// Reads what the socket has; false when the link has to be torn down.
bool ReadInto(Direction& d, Clock::time_point notBefore, Clock::duration delay) {
    char buf[64 * 1024];
    const ssize_t n = ::recv(d.from, buf, sizeof buf, MSG_DONTWAIT);
    // EAGAIN and EINTR keep the link. Any other receive error tears it down.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // Due times in a queue never go down, so Flush can stop at the first chunk that is not due.
    // Example with a 100 ms RTT: client bytes read 10 ms after opening are due at opened+150 ms.
    // Bytes read later than opened+100 ms are due at now+50 ms.
    const Clock::time_point due = std::max(Clock::now(), notBefore) + delay;
    // End of stream queues the close marker with the same delay, so the other side sees EOF only
    // after the bytes read before it.
    if (n == 0) {
        d.readDone = true;
        d.queue.push_back({due, std::string()});
        return true;
    }
    d.queue.push_back({due, std::string(buf, static_cast<size_t>(n))});
    d.queuedBytes += static_cast<size_t>(n);
    return true;
}

// Hands on every chunk that is due; false when the link has to be torn down.
bool Flush(Direction& d, Clock::time_point now) {
    d.blocked = false;
    while (!d.queue.empty() && d.queue.front().due <= now) {
        Chunk& chunk = d.queue.front();
        // Half-close: the peer sees EOF but can still send the other way.
        if (chunk.bytes.empty()) {
            ::shutdown(d.to, SHUT_WR);
            d.writeDone = true;
            d.queue.pop_front();
            continue;
        }
        // Sends what is left of the front chunk. MSG_NOSIGNAL turns a closed peer into an error
        // return instead of SIGPIPE.
        const ssize_t n =
            ::send(d.to, chunk.bytes.data() + d.written, chunk.bytes.size() - d.written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            // Keeps the chunk and its offset. Run then waits for POLLOUT on the receiving socket.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                d.blocked = true;
                return true;
            }
            return false;
        }
        d.written += static_cast<size_t>(n);
        // A partial send loops to try the rest at once, until the socket reports it is full.
        if (d.written < chunk.bytes.size()) continue;
        d.queuedBytes -= chunk.bytes.size();
        d.written = 0;
        d.queue.pop_front();
    }
    return true;
}

} // namespace

// The fields are set before any failure return, and before the thread that reads them starts.
bool LatencyLink::Start(const std::string& host, int port, int targetPort, int rttMs, std::string& error) {
    host_ = host;
    targetPort_ = targetPort;
    rttMs_ = rttMs;
    sockaddr_in addr;
    if (!Resolve(host, port, addr)) {
        error = "slow link: not an IPv4 address: " + host;
        return false;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // One failure check covers socket, SO_REUSEADDR, bind, listen and the wake pipe. Stop then
    // closes whatever did open; no thread is running yet.
    if (listenFd_ < 0 || ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, SOMAXCONN) != 0 || ::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("slow link: cannot listen: ") + std::strerror(errno);
        Stop();
        return false;
    }
    // With port 0 the kernel picks a free port, and getsockname reads it back for Port. Its result
    // is not checked.
    socklen_t length = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, after the listener and the pipe exist.
    thread_ = std::thread([this] { Run(); });
    return true;
}

// Safe to call more than once: the second call finds no joinable thread and every descriptor
// already set to -1.
void LatencyLink::Stop() {
    if (thread_.joinable()) {
        const char stop = 's';
        // Retries on EINTR so the wake byte is surely written before the join waits on the thread.
        while (::write(wakeFds_[1], &stop, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int* fd : {&listenFd_, &wakeFds_[0], &wakeFds_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void LatencyLink::Run() {
    // Half the RTT in microseconds. For example, 30 ms gives 15000 µs.
    const Clock::duration half = std::chrono::microseconds(static_cast<long long>(rttMs_) * 500);
    // A whole RTT, held on a new connection's first client bytes for the TCP set-up.
    const Clock::duration setUp = std::chrono::milliseconds(rttMs_);
    std::list<std::unique_ptr<Link>> links;

    for (;;) {
        const Clock::time_point now = Clock::now();
        // Finished links are erased before the poll set is built, so the descriptor entries line
        // up with the list.
        for (auto it = links.begin(); it != links.end();) {
            Link& link = **it;
            if (!Flush(link.up, now) || !Flush(link.down, now)) link.failed = true;
            it = link.Finished() ? links.erase(it) : std::next(it);
        }

        // Entry 0 is the pipe and entry 1 the listener. After them come two entries per link,
        // client then server, in list order. The read loop below walks the same order.
        std::vector<pollfd> fds = {{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        Clock::time_point next = Clock::time_point::max();
        for (const auto& link : links) {
            // A socket is polled for reading when the direction leaving it wants input. It is
            // polled for writing when the direction into it is blocked.
            const auto events = [](const Direction& reading, const Direction& writing) {
                return static_cast<short>((reading.WantsRead() ? POLLIN : 0) | (writing.blocked ? POLLOUT : 0));
            };
            // Nothing to wait for on a socket: leave it out, or its hang-up
            // would wake the loop again and again.
            const short clientEvents = events(link->up, link->down);
            const short serverEvents = events(link->down, link->up);
            // poll ignores a negative descriptor and reports no events for it.
            fds.push_back({clientEvents ? link->client : -1, clientEvents, 0});
            fds.push_back({serverEvents ? link->server : -1, serverEvents, 0});
            // Blocked directions do not set the timeout, because they wait for POLLOUT instead.
            for (const Direction* d : {&link->up, &link->down})
                if (!d->queue.empty() && !d->blocked) next = std::min(next, d->queue.front().due);
        }
        int timeoutMs = -1;
        if (next != Clock::time_point::max()) {
            // Rounding up avoids waking just before the due time and spinning. For example, 2.3 ms
            // becomes 3 ms, and a past due time gives 0.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
            timeoutMs = static_cast<int>(std::max<long long>(0, wait));
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) break;
        // Any event on the wake pipe ends the thread, POLLHUP included.
        if (fds[0].revents) break;

        size_t index = 2;
        for (auto& link : links) {
            const short clientEvents = fds[index++].revents;
            const short serverEvents = fds[index++].revents;
            // Hang-up and error count as readable, so recv can report the EOF or the error.
            const short readable = POLLIN | POLLHUP | POLLERR;
            // Client bytes are held until one RTT after opening, for the set-up. Server bytes
            // start their delay at once.
            if ((clientEvents & readable) && link->up.WantsRead() && !ReadInto(link->up, link->opened + setUp, half))
                link->failed = true;
            if ((serverEvents & readable) && link->down.WantsRead() && !ReadInto(link->down, Clock::now(), half))
                link->failed = true;
        }

        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) continue;
            sockaddr_in target;
            // The result is ignored. host_ already passed Resolve in Start.
            Resolve(host_, targetPort_, target);
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The server socket is still blocking here, so the loop stalls until connect ends. On
            // failure the accepted client is closed, so the client sees its connection end.
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
                if (server >= 0) ::close(server);
                ::close(client);
                continue;
            }
            ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
            NoDelay(client);
            NoDelay(server);
            links.push_back(std::make_unique<Link>(client, server));
        }
    }
}

} // namespace fenrola::testbed::service
