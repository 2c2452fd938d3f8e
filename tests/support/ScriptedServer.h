#pragma once
// A TLS server on 127.0.0.1 for tests: it answers each connection with the
// next scripted raw bytes and records the raw request it read.
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "lib/OpenSslPtr.h"

namespace fenrola::testsupport {

class ScriptedServer {
public:
    enum class Mode {
        Answer,               // read the request, send the bytes, close
        AnswerAndKeepOpen,    // read the request, send the bytes, serve the next reply on this connection
        StallAfterRequest,    // read the request, then send nothing until the client leaves
        StallBeforeHandshake, // accept the connection and never speak TLS
        Endless,              // read the request, send the bytes, then the filler again and again
        Trickle               // read the request, send the bytes at two per second
    };
    struct Reply {
        Reply() = default;
        Reply(std::string b, Mode m = Mode::Answer, std::string f = std::string())
            : bytes(std::move(b)), mode(m), filler(std::move(f)) {}
        std::string bytes;
        Mode mode = Mode::Answer;
        std::string filler; // Endless only
    };

    // The server presents cert (signed for whatever names the test chose).
    ScriptedServer(X509* cert, EVP_PKEY* key);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // Listens on a free loopback port; returns once connections are accepted.
    // Throws std::runtime_error when that fails.
    void Start();
    void Stop();
    int Port() const { return m_Port; }

    // Connections beyond the script are closed without an answer.
    void Push(Reply reply);
    void Push(std::string bytes) { Push(Reply(std::move(bytes))); }

    // The raw requests received, in order.
    std::vector<std::string> Requests() const;
    // Connections that completed the TLS handshake.
    int Connections() const;
    // Waits (at most a few seconds) until this many connections were closed.
    bool WaitForClosedConnections(int count) const;

    // A complete HTTP/1.1 answer with Content-Length and "Connection: close".
    static std::string Http(int status, const std::string& reason, const std::string& body,
                            const std::string& extraHeaders = "");
    // The same without "Connection: close": the client may keep the connection.
    static std::string HttpKeepAlive(int status, const std::string& reason, const std::string& body);

private:
    void Run(int listenFd);
    Reply NextReply();
    void Serve(int fd, Reply reply);
    void WaitForClientToLeave(int fd) const;

    Quarvel::SslCtxPtr m_Ctx;
    std::thread m_Thread;
    std::atomic<bool> m_Stop{false};
    int m_Port = 0;

    mutable std::mutex m_Mutex;
    std::condition_variable m_Ready;
    bool m_Listening = false;
    std::string m_StartError;
    std::deque<Reply> m_Script;
    std::vector<std::string> m_Requests;
    int m_Connections = 0;
    int m_Closed = 0;
    mutable std::condition_variable m_ClosedChanged;
};

} // namespace fenrola::testsupport
