/*
 * Serves scripted TLS answers from one background thread, which handles connections one at a time.
 * Start creates the socket and launches Run, which binds a free loopback port and signals
 * readiness through m_Ready. Run then polls accept every 50 ms until m_Stop is set, handing each
 * client to Serve along with the next reply from the script. Serve does the TLS handshake, records
 * each request and answers according to the reply's mode. The script, the requests and the
 * counters are shared with the test thread under m_Mutex, and Stop joins the thread.
 */
#include "support/ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace fenrola::testsupport {

namespace {

// Closes the descriptor when it goes out of scope unless it is negative, so a failed accept (-1)
// needs no special case.
class Fd {
public:
    explicit Fd(int fd) : m_Fd(fd) {}
    ~Fd() {
        if (m_Fd >= 0) close(m_Fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_Fd; }

private:
    int m_Fd;
};

// Header names compare case-insensitively: "Content-Length" becomes "content-length".
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Reads the head and, by Content-Length, the body of one request.
std::string ReadRequest(SSL* ssl) {
    // Stops reading once the head plus Content-Length bytes have arrived, when a read fails or
    // when the client closes; the result may be partial, or empty if nothing came.
    std::string data;
    size_t headEnd = std::string::npos;
    size_t wanted = std::string::npos;
    char buffer[4096];
    // Caps a request at 1 MiB.
    while (data.size() < (1u << 20)) {
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const std::string head = Lower(data.substr(0, headEnd));
                // The leading "\r\n" limits the match to the start of a header line, never the
                // request line.
                const size_t pos = head.find("\r\ncontent-length:");
                // 17 is the length of "\r\ncontent-length:", and stoul skips the space after the
                // colon. With no such header, the body length is taken as 0.
                const size_t length = pos == std::string::npos ? 0 : std::stoul(head.substr(pos + 17));
                // Example: a head ending at offset 100 with length 20 gives wanted = 100 + 4 + 20
                // = 124.
                wanted = headEnd + 4 + length;
            }
        }
        if (wanted != std::string::npos && data.size() >= wanted) break;
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

} // namespace

// The key must match the certificate, or construction throws.
ScriptedServer::ScriptedServer(X509* cert, EVP_PKEY* key) : m_Ctx(SSL_CTX_new(TLS_server_method())) {
    if (!m_Ctx || SSL_CTX_use_certificate(m_Ctx.get(), cert) != 1 || SSL_CTX_use_PrivateKey(m_Ctx.get(), key) != 1 ||
        SSL_CTX_check_private_key(m_Ctx.get()) != 1)
        throw std::runtime_error("scripted server: TLS context");
}

ScriptedServer::~ScriptedServer() { Stop(); }

void ScriptedServer::Start() {
    // A client that hangs up early must not kill the test process.
    signal(SIGPIPE, SIG_IGN);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("scripted server: socket");
    // Cleared before the thread starts so the accept loop runs.
    m_Stop = false;
    m_Thread = std::thread([this, fd] { Run(fd); });
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Waits up to 10 s for Run to report either a port or an error.
    const bool ready =
        m_Ready.wait_for(lock, std::chrono::seconds(10), [this] { return m_Listening || !m_StartError.empty(); });
    if (!ready || !m_StartError.empty()) {
        const std::string error = ready ? m_StartError : "not ready in time";
        // Unlocked before Stop because the joined thread may need m_Mutex, for example in
        // NextReply or when counting a close.
        lock.unlock();
        Stop();
        throw std::runtime_error("scripted server: " + error);
    }
}

// Run notices the flag within one 50 ms poll; a second call finds the thread already joined.
void ScriptedServer::Stop() {
    m_Stop = true;
    if (m_Thread.joinable()) m_Thread.join();
}

// Replies may be pushed before or after Start; each accepted connection takes the front one.
void ScriptedServer::Push(Reply reply) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Script.push_back(std::move(reply));
}

std::vector<std::string> ScriptedServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Requests;
}

int ScriptedServer::Connections() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Connections;
}

// Gives up after 10 s. Every accepted connection counts, including those that never finished the
// handshake.
bool ScriptedServer::WaitForClosedConnections(int count) const {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_ClosedChanged.wait_for(lock, std::chrono::seconds(10), [&] { return m_Closed >= count; });
}

// extraHeaders is inserted right after the status line, so each header in it must end with "\r\n".
// Example: Http(200, "OK", "{}") carries "Content-Length: 2".
std::string ScriptedServer::Http(int status, const std::string& reason, const std::string& body,
                                 const std::string& extraHeaders) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extraHeaders +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string ScriptedServer::HttpKeepAlive(int status, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void ScriptedServer::Run(int listenFd) {
    Fd listener(listenFd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads back the chosen number.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd, 16) != 0 ||
            getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            m_StartError = "bind/listen";
        } else {
            m_Port = ntohs(addr.sin_port);
            m_Listening = true;
        }
    }
    m_Ready.notify_all();
    if (!m_Listening) return;

    while (!m_Stop) {
        pollfd p{listenFd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        {
            // The inner scope closes the client before m_Closed grows, so a waiter sees the
            // connection already closed.
            Fd client(accept(listenFd, nullptr, nullptr));
            if (client.get() < 0) continue;
            // With an empty script, the default Reply (no bytes, Mode::Answer) completes the
            // handshake, reads the request and closes without answering.
            Serve(client.get(), NextReply());
        }
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_Closed;
        }
        m_ClosedChanged.notify_all();
    }
}

ScriptedServer::Reply ScriptedServer::NextReply() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    Reply reply;
    if (!m_Script.empty()) {
        reply = std::move(m_Script.front());
        m_Script.pop_front();
    }
    return reply;
}

// The 5 s socket timeouts bound blocking TLS reads and writes.
void ScriptedServer::Serve(int fd, Reply reply) {
    // Bounded blocking I/O: a client that stops talking cannot hold the thread.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // No SSL object is made, so this connection never counts in m_Connections.
    if (reply.mode == Mode::StallBeforeHandshake) {
        WaitForClientToLeave(fd);
        return;
    }
    Quarvel::SslPtr ssl(SSL_new(m_Ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Connections;
    }
    // Writes until every byte is out, returning false when SSL_write fails.
    auto send = [&](const char* data, size_t size) {
        size_t sent = 0;
        while (sent < size) {
            const int n = SSL_write(ssl.get(), data + sent, static_cast<int>(size - sent));
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    };
    // Loops only for AnswerAndKeepOpen, where several requests arrive on one connection.
    for (;;) {
        const std::string request = ReadRequest(ssl.get());
        // A client that rejects the certificate may still finish the handshake
        // and then hang up without a request.
        if (request.empty()) return;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Requests.push_back(request);
        }
        if (reply.mode == Mode::StallAfterRequest) {
            WaitForClientToLeave(fd);
            return;
        }
        if (reply.mode == Mode::Trickle) {
            // One byte every 500 ms, stopping early on Stop.
            for (size_t i = 0; i < reply.bytes.size() && !m_Stop; ++i) {
                if (!send(&reply.bytes[i], 1)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        } else if (!send(reply.bytes.data(), reply.bytes.size())) {
            return;
        }
        if (reply.mode == Mode::Endless) {
            // Until the client hangs up; bounded so that a client without a cap
            // ends the test instead of filling the machine.
            const size_t limit = 512u * 1024u * 1024u;
            // Sends the filler repeatedly until 512 MiB have been counted, a write fails or Stop
            // is called.
            for (size_t total = 0; total < limit && !m_Stop; total += reply.filler.size())
                if (!send(reply.filler.data(), reply.filler.size())) return;
        }
        if (reply.mode != Mode::AnswerAndKeepOpen) break;
        // The next scripted reply answers the next request on this same connection, and its mode
        // decides what follows.
        reply = NextReply();
    }
    // Reached only after a complete answer; the early returns skip the TLS close notice.
    SSL_shutdown(ssl.get());
}

// Polls before reading so read never blocks; discards data until end of stream, an error or Stop.
void ScriptedServer::WaitForClientToLeave(int fd) const {
    char buffer[1024];
    while (!m_Stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        if (read(fd, buffer, sizeof buffer) <= 0) return;
    }
}

} // namespace fenrola::testsupport
