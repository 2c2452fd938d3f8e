// WebRequest against a scripted TLS server on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/http/CURL_HTTPClient.h"
#include "lib/http/HttpLogging.h"
#include "lib/http/TrustStore.h"
#include "lib/http/WebRequest.h"
#include "support/Ports.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"
#include "support/TestTls.h"

using fenrola::testsupport::ClosedPort;
using fenrola::testsupport::ScopedEnv;
using fenrola::testsupport::ScriptedServer;
using fenrola::testsupport::TempDir;
using fenrola::testsupport::TestCertificates;
using LibHttp2::eHttpMethod;

namespace {

// One line captured from the library's logging hooks, tagged by the hook it came through so tests
// can check both its text and its severity.
struct LogLine {
    char level; // 'E', 'M' or 'D'
    std::string text;
    // Used by std::find and by whole-vector comparisons in EXPECT_EQ, so a line matches only when
    // both level and text are equal.
    bool operator==(const LogLine& other) const { return level == other.level && text == other.text; }
};

// Lets gtest print a LogLine in a failed expectation, as the level followed by the quoted text.
std::ostream& operator<<(std::ostream& os, const LogLine& line) {
    return os << line.level << " \"" << line.text << "\"";
}

// Every read or write of g_Log takes g_LogMutex, so the hooks and the test reading the log never
// touch the vector at the same moment.
std::mutex g_LogMutex;
std::vector<LogLine> g_Log;

// The std::string is built from text at once, so the stored line holds its own copy and nothing
// that points into the caller's buffer.
void Collect(char level, const char* text) {
    std::lock_guard<std::mutex> lock(g_LogMutex);
    g_Log.push_back({level, text});
}
// One plain function per level, because each hook is set with a function taking one const char*;
// SetUp installs all three.
void CollectError(const char* text) { Collect('E', text); }
void CollectMessage(const char* text) { Collect('M', text); }
void CollectDebug(const char* text) { Collect('D', text); }

// Returns a copy taken under the lock, so callers can walk it while the library may still be
// logging.
std::vector<LogLine> Logged() {
    std::lock_guard<std::mutex> lock(g_LogMutex);
    return g_Log;
}

// What a JSON POST to url logs up to the transfer, then its outcome lines.
std::vector<LogLine> JsonPostLog(const std::string& url, const std::vector<LogLine>& outcome) {
    // The message lines, in order, that a POST carrying a JSON Content-Type header logs before its
    // transfer; the outcome lines are appended after the method line.
    std::vector<LogLine> lines = {
        {'M', "init HTTPClient CURL"},
        {'M', "SetUrl = " + url},
        {'M', "Add HttpHeaders:Content-Type: application/json"},
        {'M', "Begin execute HTTPClient CURL"},
        {'M', "CURL Method: POST"},
    };
    lines.insert(lines.end(), outcome.begin(), outcome.end());
    return lines;
}

// True when this exact level and text appear anywhere in the log; used where the full sequence of
// lines is not fixed.
bool HasLine(const LogLine& line) {
    const auto lines = Logged();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Spells each method the way the library's log texts do, so expected lines and trace labels can be
// built from it.
const char* Name(eHttpMethod method) {
    switch (method) {
    case LibHttp2::POST: return "POST";
    case LibHttp2::GET: return "GET";
    case LibHttp2::DELETE: return "DELETE";
    }
    return "?";
}

// Counts occurrences of part in text, overlapping ones included because each search resumes one
// past the last match: Count("aaa", "aa") is 2. Tests wrap header text in CRLF so a header is
// matched only as a whole line.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

// What Perform reads back from a request after Execute: whether it succeeded, the status code, the
// raw response header bytes and the body as text.
struct Outcome {
    bool executed;
    int status;
    std::string header;
    std::string body;
};

// Builds one request, runs it and reads back its results. With a cache the request is built from
// it, so it can reuse connections earlier requests over the same cache left open; without one the
// default constructor is used. The request is destroyed on return, so each call is a separate
// WebRequest.
Outcome Perform(const std::string& url, eHttpMethod method, const std::string* body = nullptr, bool jsonHeader = false,
                const LibHttp2::ConnectionCache* connections = nullptr) {
    std::unique_ptr<LibHttp2::WebRequest> owned =
        connections ? std::make_unique<LibHttp2::WebRequest>(*connections) : std::make_unique<LibHttp2::WebRequest>();
    LibHttp2::WebRequest& request = *owned;
    request.SetUri(url);
    request.SetMethod(method);
    // Body and JSON header are set only when asked for, so tests can check what a request carries
    // without them.
    if (body) request.SetRequestBody(*body);
    if (jsonHeader) request.AddHeader("Content-Type", "application/json");
    Outcome out;
    out.executed = request.Execute();
    out.status = request.GetStatusCode();
    const auto header = request.GetResponseHeader();
    // The header comes back as a byte container; it is copied into a string for text comparisons.
    out.header.assign(header.begin(), header.end());
    out.body = request.GetResponseBodyStr();
    // The text and byte forms of the body must have the same length, which catches a body cut
    // short at an embedded zero byte.
    EXPECT_EQ(out.body.size(), request.GetResponseBody().size());
    return out;
}

// Each test gets fresh hooks, an empty log, its own certificates and a running server; the members
// hold what must live for the whole test.
class WebRequestTest : public ::testing::Test {
protected:
    // Hooks are installed and the log emptied before anything is built, so no line from setup or
    // an earlier test is kept. Then a CA and a server certificate are made, the CA is written to a
    // file, the bundle variable is pointed at that file and the server is started.
    void SetUp() override {
        LibHttp2::SetErrorLoggingFunc(&CollectError);
        LibHttp2::SetMessageLoggingFunc(&CollectMessage);
        LibHttp2::SetDebugLoggingFunc(&CollectDebug);
        {
            std::lock_guard<std::mutex> lock(g_LogMutex);
            g_Log.clear();
        }
        // The certificate names both the host name and the loopback address, so tests can reach
        // the server either way.
        m_Certs = std::make_unique<TestCertificates>("Fenrola Test CA", "DNS:localhost,IP:127.0.0.1");
        m_Certs->WriteCaPem(m_Dir / "ca.pem");
        // Held in a member so it lives exactly as long as the test.
        m_Bundle = std::make_unique<ScopedEnv>("FENROLA_CA_BUNDLE", m_Dir / "ca.pem");
        m_Server = std::make_unique<ScriptedServer>(m_Certs->ServerCert(), m_Certs->ServerKey());
        m_Server->Start();
    }

    // Stops the server first, then puts the transfer and request limits back to fixed values,
    // because several tests lower them and the change would otherwise carry into the next test;
    // removing the hooks keeps anything logged between tests out of g_Log.
    void TearDown() override {
        m_Server->Stop();
        LibHttp2::SetTransferLimits(30, 30);
        LibHttp2::SetRequestLimits(60000, 15000, 1024 * 1024);
        LibHttp2::SetErrorLoggingFunc(nullptr);
        LibHttp2::SetMessageLoggingFunc(nullptr);
        LibHttp2::SetDebugLoggingFunc(nullptr);
    }

    // Builds an https URL to localhost on the server's port; the default path is the one most
    // tests use.
    std::string Url(const std::string& path = "/Fenrola/v1/Session") const {
        return "https://localhost:" + std::to_string(m_Server->Port()) + path;
    }

    // Declared first, so the directory exists before the members after it write into it, and, as
    // members are destroyed in reverse order, it outlives the server, the variable and the
    // certificates.
    TempDir m_Dir;
    std::unique_ptr<TestCertificates> m_Certs;
    std::unique_ptr<ScopedEnv> m_Bundle;
    std::unique_ptr<ScriptedServer> m_Server;
};

// A 200 answer to a JSON POST succeeds and logs message lines only: the five lines before the
// transfer, then the end line.
TEST_F(WebRequestTest, SuccessfulPostLogsItsStepsAsMessages) {
    m_Server->Push(ScriptedServer::Http(200, "OK", "{\"sessionid\": \"s1\"}"));
    const std::string body = "{}";
    const Outcome out = Perform(Url(), LibHttp2::POST, &body, true);
    ASSERT_TRUE(out.executed);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"sessionid\": \"s1\"}");
    // Comparing the whole log also proves a success logs no error and no debug line.
    EXPECT_EQ(Logged(), JsonPostLog(Url(), {{'M', "End execute HTTPClient CURL"}}));
}

// A transfer that completes counts as executed whatever the status, so 404, 201, 500 and 302 all
// return true. For POST each non-200 status here is logged as an error line, for GET and DELETE as
// a message, and a 200 GET logs no status line at all.
TEST_F(WebRequestTest, AnyStatusCompletesAndOnlyPostLogsItAsError) {
    struct Case {
        eHttpMethod method;
        int status;
        const char* reason;
        std::string extraHeaders;
        char level; // level of the status line, 0 for none
    };
    const Case cases[] = {
        {LibHttp2::POST, 404, "Not Found", "", 'E'},
        {LibHttp2::GET, 404, "Not Found", "", 'M'},
        {LibHttp2::DELETE, 404, "Not Found", "", 'M'},
        {LibHttp2::POST, 201, "Created", "", 'E'},
        {LibHttp2::POST, 500, "Internal Server Error", "", 'E'},
        {LibHttp2::GET, 200, "OK", "", 0},
        // The location is not followed: a second request would find no answer.
        {LibHttp2::GET, 302, "Found", "Location: /Fenrola/v1/elsewhere\r\n", 'M'},
        {LibHttp2::POST, 302, "Found", "Location: /Fenrola/v1/elsewhere\r\n", 'E'},
    };
    // Each case clears the log and pushes one answer, so its lines are checked on their own and
    // the server's request count must grow by exactly one.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Name(c.method)) + " " + std::to_string(c.status));
        {
            std::lock_guard<std::mutex> lock(g_LogMutex);
            g_Log.clear();
        }
        const size_t before = m_Server->Requests().size();
        m_Server->Push(ScriptedServer::Http(c.status, c.reason, "{\"detail\": \"x\"}", c.extraHeaders));
        const Outcome out = Perform(Url(), c.method);
        EXPECT_TRUE(out.executed);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.body, "{\"detail\": \"x\"}");
        // Exactly one more request also shows that a 302 is not followed.
        EXPECT_EQ(m_Server->Requests().size(), before + 1);
        const std::string text = std::string("Error in CURL ") + Name(c.method) + ": m_http_code return an error. (" +
                                 std::to_string(c.status) + ")";
        if (c.level) {
            EXPECT_TRUE(HasLine({c.level, text})) << text;
            // The status line must appear at its expected level and never at the other one.
            EXPECT_FALSE(HasLine({c.level == 'E' ? 'M' : 'E', text})) << text;
        } else {
            // With no status line expected, no logged line may mention m_http_code.
            for (const auto& line : Logged()) EXPECT_EQ(line.text.find("m_http_code"), std::string::npos);
        }
        EXPECT_TRUE(HasLine({'M', "End execute HTTPClient CURL"}));
    }
}

// Each case checks the raw bytes the server received: the request line, the body after the blank
// line, and how often Content-Type and Content-Length appear in the head.
TEST_F(WebRequestTest, RequestsAreSentAsBuilt) {
    struct Case {
        const char* what;
        eHttpMethod method;
        bool hasBody;
        std::string body;
        bool jsonHeader;
        std::string requestLine;
        const char* contentLength; // nullptr: no Content-Length header expected
    };
    const Case cases[] = {
        {"json post", LibHttp2::POST, true, "{\n    \"a\": \"b\"\n}", true, "POST /Fenrola/v1/Session HTTP/1.1",
         "Content-Length: 16"},
        {"empty post", LibHttp2::POST, false, "", false, "POST /Fenrola/v1/Session HTTP/1.1", "Content-Length: 0"},
        {"post with zero bytes", LibHttp2::POST, true, std::string("a\0b\0c", 5), false,
         "POST /Fenrola/v1/Session HTTP/1.1", "Content-Length: 5"},
        {"get", LibHttp2::GET, false, "", false, "GET /Fenrola/v1/Session HTTP/1.1", nullptr},
        {"delete", LibHttp2::DELETE, false, "", false, "DELETE /Fenrola/v1/Session/a%20b HTTP/1.1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Requests() holds every request the server has seen in this test, so this case's request
        // lands at the count taken before it.
        const size_t index = m_Server->Requests().size();
        m_Server->Push(ScriptedServer::Http(200, "OK", "{}"));
        // The DELETE path holds %20 and must reach the server as written, not decoded.
        const std::string path = c.method == LibHttp2::DELETE ? "/Fenrola/v1/Session/a%20b" : "/Fenrola/v1/Session";
        const Outcome out = Perform(Url(path), c.method, c.hasBody ? &c.body : nullptr, c.jsonHeader);
        ASSERT_TRUE(out.executed);
        const auto requests = m_Server->Requests();
        ASSERT_EQ(requests.size(), index + 1);
        const std::string& raw = requests[index];
        EXPECT_EQ(raw.substr(0, c.requestLine.size()), c.requestLine) << raw;
        const size_t headEnd = raw.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << raw;
        // head keeps the CRLF that ends its last header, so every header in it sits between two
        // CRLFs for Count.
        const std::string head = raw.substr(0, headEnd + 2);
        // Everything after the blank line must equal the body exactly, zero bytes and newlines
        // included; with no body the rest is empty.
        EXPECT_EQ(raw.substr(headEnd + 4), c.body);
        EXPECT_EQ(Count(head, "\r\nContent-Type: application/json\r\n"), c.jsonHeader ? 1u : 0u) << head;
        // Every POST sends exactly one Content-Type, even without the JSON header, while GET and
        // DELETE send none.
        EXPECT_EQ(Count(head, "\r\nContent-Type:"), c.method == LibHttp2::POST ? 1u : 0u) << head;
        // A POST sends Content-Length even with no body, as 0; GET and DELETE send none.
        if (c.contentLength)
            EXPECT_EQ(Count(head, std::string("\r\n") + c.contentLength + "\r\n"), 1u) << head;
        else
            EXPECT_EQ(Count(head, "Content-Length"), 0u) << head;
    }
}

// Two headers travel as two lines, and the path as built (no "." or "..").
TEST_F(WebRequestTest, HeadersOnTheirOwnLinesAndThePathAsBuilt) {
    m_Server->Push(ScriptedServer::Http(200, "OK", "{}"));
    LibHttp2::WebRequest request;
    request.SetUri(Url("/Fenrola/./v1/x/../Session"));
    request.SetMethod(LibHttp2::POST);
    request.SetRequestBody(std::string("{}"));
    request.AddHeader("Content-Type", "application/json");
    request.AddHeader("X-Fenrola", "two");
    ASSERT_TRUE(request.Execute());
    const std::string raw = m_Server->Requests().back();
    // The request line is everything before the first CRLF, and its path must still hold the dot
    // segments.
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "POST /Fenrola/./v1/x/../Session HTTP/1.1");
    const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
    EXPECT_EQ(Count(head, "\r\nContent-Type: application/json\r\n"), 1u) << head;
    EXPECT_EQ(Count(head, "\r\nX-Fenrola: two\r\n"), 1u) << head;
}

// A 100 Continue before the final answer must leave no trace in the header read back: it starts at
// the final status line, holds the final header and ends with its blank line.
TEST_F(WebRequestTest, InterimResponseHeadersAreDropped) {
    m_Server->Push("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n" +
                   ScriptedServer::Http(200, "OK", "{}", "X-Final: yes\r\n"));
    const std::string body = "{}";
    const Outcome out = Perform(Url(), LibHttp2::POST, &body, true);
    ASSERT_TRUE(out.executed);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out.header;
    EXPECT_EQ(out.header.find("X-Interim"), std::string::npos) << out.header;
    EXPECT_NE(out.header.find("X-Final: yes\r\n"), std::string::npos) << out.header;
    // The header read back keeps its closing blank line.
    EXPECT_EQ(out.header.substr(out.header.size() - 4), "\r\n\r\n");
    EXPECT_EQ(out.body, "{}");
}

// The callback itself, fed line by line as libcurl does.
TEST(HeaderCallbackTest, EveryStatusLineRestartsTheCollection) {
    using LibHttp2::inner::CURL_HTTPClient;
    // Each case feeds header lines to the callback one call at a time and names the header text
    // that must remain at the end.
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::string expected;
    };
    // A line starting with HTTP/ in any case restarts the collection; the same text inside a
    // header value does not, and short lines such as "X" are kept as they are.
    const Case cases[] = {
        {"upper case",
         {"HTTP/1.1 100 Continue\r\n", "A: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "B: 2\r\n", "\r\n"},
         "HTTP/1.1 200 OK\r\nB: 2\r\n\r\n"},
        {"lower case",
         {"http/1.1 100 continue\r\n", "A: 1\r\n", "\r\n", "http/1.1 200 ok\r\n", "\r\n"},
         "http/1.1 200 ok\r\n\r\n"},
        {"mixed case",
         {"HTTP/1.1 301 Moved\r\n", "\r\n", "Http/1.1 404 Not Found\r\n", "\r\n"},
         "Http/1.1 404 Not Found\r\n\r\n"},
        {"header value with HTTP/ inside",
         {"HTTP/1.1 200 OK\r\n", "Via: HTTP/1.1 proxy\r\n", "\r\n"},
         "HTTP/1.1 200 OK\r\nVia: HTTP/1.1 proxy\r\n\r\n"},
        {"short lines", {"HTTP/2 200\r\n", "X\r\n", "\r\n"}, "HTTP/2 200\r\nX\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer starts with leftover bytes, so each case also shows that the first status
        // line throws away what was there before.
        std::vector<unsigned char> header(5, 'x'); // left over from an earlier transfer
        std::vector<unsigned char> body;
        // The callback gets both buffers through this one struct, handed to it as its user
        // pointer.
        CURL_HTTPClient::ResponseBuffers buffers{&header, &body};
        for (std::string line : c.lines)
            EXPECT_EQ(CURL_HTTPClient::HeaderCallback(line.data(), 1, line.size(), &buffers), line.size());
        EXPECT_EQ(std::string(header.begin(), header.end()), c.expected);
        // Header lines never reach the body buffer.
        EXPECT_TRUE(body.empty());
    }
}

// A body with zero bytes inside must come back at its full length rather than end at the first
// zero.
TEST_F(WebRequestTest, BodyWithZeroBytesIsReturnedWhole) {
    // 8 bytes of JSON, a zero, "tail" and another zero make the 14 bytes; the length argument
    // keeps the zeros in the string.
    const std::string body("{\"a\": 1}\0tail\0", 14);
    m_Server->Push(ScriptedServer::Http(200, "OK", body));
    const Outcome out = Perform(Url(), LibHttp2::GET);
    ASSERT_TRUE(out.executed);
    EXPECT_EQ(out.body, body);
}

// Connecting to a closed port fails the request; every method logs the same start lines, then its
// own failure lines in a fixed order.
TEST_F(WebRequestTest, TransportFailureLogsInOrder) {
    const std::string url = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/Fenrola/v1/Session";
    // The expected text is libcurl's own for a failed connect, so the port must have nothing
    // listening.
    const std::string curlText = curl_easy_strerror(CURLE_COULDNT_CONNECT);
    struct Case {
        eHttpMethod method;
        std::vector<LogLine> failureLines;
    };
    // The status line of 0 is an error only for POST, as with completed transfers, and the DELETE
    // line words its res check the other way round.
    const Case cases[] = {
        {LibHttp2::POST,
         {{'E', "Error in CURL POST: m_http_code return an error. (0)"},
          {'E', "Error in CURL POST: CURLE_OK != res"},
          {'E', curlText},
          {'E', "Error in HTTPClient CURL Method: POST"}}},
        {LibHttp2::GET,
         {{'M', "Error in CURL GET: m_http_code return an error. (0)"},
          {'E', "Error in CURL GET: CURLE_OK != res"},
          {'E', curlText},
          {'E', "Error in HTTPClient CURL Method: GET"}}},
        {LibHttp2::DELETE,
         {{'M', "Error in CURL DELETE: m_http_code return an error. (0)"},
          {'E', "Error in CURL DELETE: res != CURLE_OK"},
          {'E', curlText},
          {'E', "Error in HTTPClient CURL Method: DELETE"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.method));
        {
            std::lock_guard<std::mutex> lock(g_LogMutex);
            g_Log.clear();
        }
        // libcurl's trace (DELETE only) goes to the debug hook, never to stderr.
        const std::string errFile = m_Dir / "stderr.txt";
        // stderr is flushed before each switch so buffered output goes to the descriptor it was
        // written for; fd 2 points at the file during the transfer and is restored from the saved
        // copy after.
        fflush(stderr);
        const int savedErr = dup(2);
        const int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(errFd, 2);
        close(errFd);
        const Outcome out = Perform(url, c.method);
        fflush(stderr);
        dup2(savedErr, 2);
        close(savedErr);
        std::ifstream errIn(errFile);
        const std::string errText((std::istreambuf_iterator<char>(errIn)), std::istreambuf_iterator<char>());
        // Nothing may reach stderr, for any method.
        EXPECT_EQ(errText, "");
        EXPECT_FALSE(out.executed);
        EXPECT_EQ(out.status, 0);
        std::vector<LogLine> expected = {
            {'M', "init HTTPClient CURL"},
            {'M', "SetUrl = " + url},
            {'M', "Begin execute HTTPClient CURL"},
            {'M', std::string("CURL Method: ") + Name(c.method)},
        };
        expected.insert(expected.end(), c.failureLines.begin(), c.failureLines.end());
        std::vector<LogLine> logged;
        std::vector<LogLine> trace;
        // Debug lines are the trace; they are split off so the remaining lines can be compared as
        // a whole sequence.
        for (const LogLine& line : Logged()) (line.level == 'D' ? trace : logged).push_back(line);
        EXPECT_EQ(logged, expected);
        // Only DELETE produces a trace, and each of its lines starts with "* ".
        EXPECT_EQ(trace.empty(), c.method != LibHttp2::DELETE);
        for (const LogLine& line : trace) EXPECT_EQ(line.text.rfind("* ", 0), 0u) << line;
    }
}

// Requests over one cache: the next request goes over the connection the
// last one left open, logs exactly what a request of its own logs, and finds
// a new connection when the old one was closed, cut short or broken.
TEST_F(WebRequestTest, SharedConnectionsCarryTheNextRequest) {
    using Mode = ScriptedServer::Mode;
    // The answer most scripts reuse; whether its connection stays open after it is decided by each
    // reply's mode.
    const std::string kept = ScriptedServer::HttpKeepAlive(200, "OK", "{\"n\": 1}");
    struct Case {
        const char* what;
        std::vector<ScriptedServer::Reply> script; // the first one answers request 1
        bool firstSucceeds;
        bool secondSucceeds;
        int connections; // after the third request
        size_t requests; // that the server received
    };
    // connections counts what the server accepted by the third request: 1 when both first replies
    // keep the connection open, 3 when each reply ends its connection, and 2 when the second
    // request is lost on the kept connection and the third opens a new one.
    const Case cases[] = {
        {"connection kept",
         {{kept, Mode::AnswerAndKeepOpen}, {kept, Mode::AnswerAndKeepOpen}, {kept}},
         true,
         true,
         1,
         3},
        {"Connection: close", {{ScriptedServer::Http(200, "OK", "{\"n\": 1}")}, {kept}, {kept}}, true, true, 3, 3},
        {"keep-alive dropped by the server", {{kept}, {kept}, {kept}}, true, true, 3, 3},
        {"answer cut short", {{kept.substr(0, kept.size() - 3)}, {kept}, {kept}}, false, true, 3, 3},
        // Not sent again over a new connection: the server may have acted on it.
        {"connection dropped after the request", {{kept, Mode::AnswerAndKeepOpen}, {""}, {kept}}, true, false, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(m_Certs->ServerCert(), m_Certs->ServerKey());
        server.Start();
        // Replies are queued up front and answer the requests in order.
        for (const auto& reply : c.script) server.Push(reply);
        const std::string url = "https://localhost:" + std::to_string(server.Port()) + "/Fenrola/v1/Session";
        const std::string body = "{}";
        // One cache for all three requests; each WebRequest in Perform is built from it.
        LibHttp2::ConnectionCache cache;

        // A server that closes a connection has done so before the next
        // request (a close racing with a request is not tried here).
        int closed = 0;
        // Waits for the server to have closed as many connections as replies so far that did not
        // keep theirs open; the count runs across calls, hence the shared counter.
        auto awaitClose = [&](const ScriptedServer::Reply& reply) {
            if (reply.mode != Mode::AnswerAndKeepOpen) {
                EXPECT_TRUE(server.WaitForClosedConnections(++closed));
            }
        };
        const Outcome first = Perform(url, LibHttp2::POST, &body, true, &cache);
        EXPECT_EQ(first.executed, c.firstSucceeds) << first.body;
        awaitClose(c.script[0]);
        {
            // The log is cleared after the first request, so the second's lines can be compared
            // whole, showing a reused connection adds no line of its own.
            std::lock_guard<std::mutex> lock(g_LogMutex);
            g_Log.clear();
        }
        const Outcome second = Perform(url, LibHttp2::POST, &body, true, &cache);
        EXPECT_EQ(second.executed, c.secondSucceeds);
        if (c.secondSucceeds) {
            EXPECT_EQ(second.body, "{\"n\": 1}");
            EXPECT_EQ(Logged(), JsonPostLog(url, {{'M', "End execute HTTPClient CURL"}}));
        } else {
            // The lost second request reports libcurl's empty-answer error instead of being sent
            // again.
            EXPECT_TRUE(HasLine({'E', curl_easy_strerror(CURLE_GOT_NOTHING)}));
            EXPECT_TRUE(HasLine({'E', "Error in HTTPClient CURL Method: POST"}));
        }
        awaitClose(c.script[1]);
        const Outcome third = Perform(url, LibHttp2::GET, nullptr, false, &cache);
        EXPECT_TRUE(third.executed);
        EXPECT_EQ(server.Connections(), c.connections);
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), c.requests);
        // Each request as it was built, whatever connection carried it.
        EXPECT_EQ(requests[1].substr(0, 30), "POST /Fenrola/v1/Session HTTP/");
        EXPECT_EQ(requests[1].substr(requests[1].size() - 6), "\r\n\r\n{}");
        EXPECT_EQ(requests[2].substr(0, 29), "GET /Fenrola/v1/Session HTTP/");
    }
}

// The server's certificate must chain to a trusted CA and name the host.
TEST_F(WebRequestTest, UntrustedServersAreRefused) {
    // A CA the client never trusts, and a separate CA with the test CA's name whose server
    // certificate names another host.
    TestCertificates otherCa("Unknown CA", "DNS:localhost,IP:127.0.0.1");
    TestCertificates otherHost("Fenrola Test CA", "DNS:other.example");
    // otherHost has a CA of its own; trust it to isolate the host-name check.
    otherHost.WriteCaPem(m_Dir / "other-host-ca.pem");
    struct Case {
        const char* what;
        X509* cert;
        EVP_PKEY* key;
        std::string bundle; // empty: variable unset
        const char* host;
    };
    const Case cases[] = {
        {"certificate from an unknown CA", otherCa.ServerCert(), otherCa.ServerKey(), m_Dir / "ca.pem", "localhost"},
        {"certificate for another host", otherHost.ServerCert(), otherHost.ServerKey(), m_Dir / "other-host-ca.pem",
         "localhost"},
        {"IP address not in the certificate", otherHost.ServerCert(), otherHost.ServerKey(),
         m_Dir / "other-host-ca.pem", "127.0.0.1"},
        {"self-signed certificate", otherCa.CaCert(), otherCa.CaKey(), m_Dir / "ca.pem", "localhost"},
        {"test CA without the bundle", m_Certs->ServerCert(), m_Certs->ServerKey(), "", "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.cert, c.key);
        server.Start();
        server.Push(ScriptedServer::Http(200, "OK", "{}"));
        // The bundle is set per case; for the empty case the variable is then unset, so no bundle
        // is named at all.
        ScopedEnv bundle("FENROLA_CA_BUNDLE", c.bundle);
        if (c.bundle.empty()) unsetenv("FENROLA_CA_BUNDLE");
        {
            std::lock_guard<std::mutex> lock(g_LogMutex);
            g_Log.clear();
        }
        const Outcome out =
            Perform("https://" + std::string(c.host) + ":" + std::to_string(server.Port()) + "/x", LibHttp2::GET);
        EXPECT_FALSE(out.executed);
        EXPECT_EQ(out.status, 0);
        // An empty request list shows the handshake failed before any request bytes reached the
        // server.
        EXPECT_TRUE(server.Requests().empty()) << "a request went to an unverified server";
        EXPECT_TRUE(HasLine({'E', curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)}));
        EXPECT_TRUE(HasLine({'E', "Error in HTTPClient CURL Method: GET"}));
    }
}

// With the test CA in the bundle, both names in the certificate reach the server.
TEST_F(WebRequestTest, TrustedServerIsReachedByNameAndAddress) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        m_Server->Push(ScriptedServer::Http(200, "OK", "{}"));
        const Outcome out =
            Perform("https://" + std::string(host) + ":" + std::to_string(m_Server->Port()) + "/x", LibHttp2::GET);
        EXPECT_TRUE(out.executed);
        EXPECT_EQ(out.status, 200);
    }
}

// A bundle path that does not exist fails the request with its own error line naming the path, and
// nothing reaches the server.
TEST_F(WebRequestTest, UnreadableCaBundleFailsTheRequest) {
    const std::string missing = m_Dir / "missing.pem";
    ScopedEnv bundle("FENROLA_CA_BUNDLE", missing);
    m_Server->Push(ScriptedServer::Http(200, "OK", "{}"));
    const Outcome out = Perform(Url(), LibHttp2::GET);
    EXPECT_FALSE(out.executed);
    EXPECT_TRUE(HasLine({'E', "Error in HTTPClient CURL: no CA certificate in " + missing}));
    EXPECT_TRUE(m_Server->Requests().empty());
}

// The CAs read ahead on their own thread trust what the request would have
// read itself: the bundle named when the request runs, and nothing when it
// cannot be read, which only the request reports (once).
TEST_F(WebRequestTest, PreloadedCasTrustWhatTheRequestWouldRead) {
    // A second CA in a file of its own, for the case where the bundle changes between preload and
    // request.
    TestCertificates otherCa("Other CA", "DNS:localhost,IP:127.0.0.1");
    otherCa.WriteCaPem(m_Dir / "other-ca.pem");
    const std::string missing = m_Dir / "missing.pem";
    struct Case {
        const char* what;
        std::string preloaded; // the bundle when the preload starts
        std::string requested; // the bundle when the request runs
        bool executed;
    };
    const Case cases[] = {
        {"same bundle", m_Dir / "ca.pem", m_Dir / "ca.pem", true},
        {"bundle changed after the preload", m_Dir / "ca.pem", m_Dir / "other-ca.pem", false},
        {"unreadable bundle", missing, missing, false},
        {"unreadable bundle, then a good one", missing, m_Dir / "ca.pem", true},
    };
    // Counts log lines with exactly this text, to show the unreadable-bundle error is reported
    // once.
    const auto count = [](const std::string& text) {
        std::lock_guard<std::mutex> lock(g_LogMutex);
        return std::count_if(g_Log.begin(), g_Log.end(), [&](const LogLine& line) { return line.text == text; });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(g_LogMutex);
            g_Log.clear();
        }
        {
            ScopedEnv bundle("FENROLA_CA_BUNDLE", c.preloaded);
            // The preload runs and is destroyed inside this block while the variable names the
            // preload bundle; the request after it runs with the other one.
            LibHttp2::TrustedCaPreload preload;
        }
        {
            std::lock_guard<std::mutex> lock(g_LogMutex);
            EXPECT_TRUE(g_Log.empty()) << "the preload logs nothing";
        }
        ScopedEnv bundle("FENROLA_CA_BUNDLE", c.requested);
        m_Server->Push(ScriptedServer::Http(200, "OK", "{}"));
        const size_t before = m_Server->Requests().size();
        const Outcome out = Perform(Url(), LibHttp2::GET);
        EXPECT_EQ(out.executed, c.executed);
        // Only a request that finds its bundle unreadable logs the error, once; the preload adds
        // no such line of its own.
        EXPECT_EQ(count("Error in HTTPClient CURL: no CA certificate in " + missing), c.requested == missing ? 1 : 0);
        // The server sees a request only when it succeeded.
        EXPECT_EQ(m_Server->Requests().size(), before + (c.executed ? 1 : 0));
    }
}

// With both transfer limits at 1, a server that stalls after reading the request, or before the
// TLS handshake, ends the POST with libcurl's timeout error.
TEST_F(WebRequestTest, StalledServerEndsTheRequest) {
    LibHttp2::SetTransferLimits(1, 1);
    const ScriptedServer::Mode modes[] = {ScriptedServer::Mode::StallAfterRequest,
                                          ScriptedServer::Mode::StallBeforeHandshake};
    for (const auto mode : modes) {
        SCOPED_TRACE(mode == ScriptedServer::Mode::StallAfterRequest ? "after request" : "before handshake");
        {
            std::lock_guard<std::mutex> lock(g_LogMutex);
            g_Log.clear();
        }
        // Only the mode matters here; the server sends no answer text.
        m_Server->Push({"", mode, ""});
        const std::string body = "{}";
        const Outcome out = Perform(Url(), LibHttp2::POST, &body, true);
        EXPECT_FALSE(out.executed);
        EXPECT_EQ(out.status, 0);
        EXPECT_TRUE(HasLine({'E', "Error in CURL POST: CURLE_OK != res"}));
        EXPECT_TRUE(HasLine({'E', curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)}));
        EXPECT_TRUE(HasLine({'E', "Error in HTTPClient CURL Method: POST"}));
    }
}

// A peer that never ends its answer, or trickles it at two bytes per second
// (fast enough for the low-speed limit): every request ends, and no more
// than the cap is kept.
TEST_F(WebRequestTest, EndlessOrTricklingAnswersEndTheRequest) {
    // The answer cap every case uses; neither the header nor the body read back may exceed it.
    const size_t cap = 64 * 1024;
    // The overall limit is long for everything but DELETE: a DELETE that
    // ends shows that it has a limit of its own.
    struct Case {
        const char* name;
        ScriptedServer::Reply reply;
        eHttpMethod method;
        long requestMs;
        long deleteMs;
        const char* reason; // libcurl's text, or our own line
    };
    // A header with Connection: close and no length, so the body lasts until the connection ends.
    const std::string bodyHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    const std::string tooLarge = "Error in HTTPClient CURL: answer larger than " + std::to_string(cap) + " bytes";
    // Endless replies repeat their third field after the first, the oversize answer announces one
    // byte more than the cap, and the trickle cases get past the speed limit but must end on the
    // 1500 ms limit of the method under test.
    const Case cases[] = {
        {"endless body, POST",
         {bodyHead + "{\"a\": \"", ScriptedServer::Mode::Endless, std::string(4096, 'x')},
         LibHttp2::POST,
         60000,
         60000,
         tooLarge.c_str()},
        {"endless body, DELETE",
         {bodyHead, ScriptedServer::Mode::Endless, std::string(4096, ' ')},
         LibHttp2::DELETE,
         60000,
         60000,
         tooLarge.c_str()},
        {"endless header",
         {"HTTP/1.1 200 OK\r\n", ScriptedServer::Mode::Endless, "X-Filler: abcdefghij\r\n"},
         LibHttp2::POST,
         60000,
         60000,
         tooLarge.c_str()},
        {"announced oversize body",
         {ScriptedServer::Http(200, "OK", std::string(cap + 1, ' ')), ScriptedServer::Mode::Answer, ""},
         LibHttp2::POST,
         60000,
         60000,
         tooLarge.c_str()},
        {"trickle, POST",
         {ScriptedServer::Http(200, "OK", std::string(200, ' ')), ScriptedServer::Mode::Trickle, ""},
         LibHttp2::POST,
         1500,
         60000,
         curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)},
        {"trickle, DELETE",
         {ScriptedServer::Http(200, "OK", std::string(200, ' ')), ScriptedServer::Mode::Trickle, ""},
         LibHttp2::DELETE,
         60000,
         1500,
         curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(g_LogMutex);
            g_Log.clear();
        }
        // Arguments are the overall limit for other methods, the one for DELETE, then the cap.
        LibHttp2::SetRequestLimits(c.requestMs, c.deleteMs, cap);
        m_Server->Push(c.reply);
        const std::string body = "{}";
        // Only POST carries a body, and no JSON header is added.
        const Outcome out = Perform(Url(), c.method, c.method == LibHttp2::POST ? &body : nullptr, false);
        EXPECT_FALSE(out.executed);
        EXPECT_LE(out.body.size(), cap);
        EXPECT_LE(out.header.size(), cap);
        EXPECT_TRUE(HasLine({'E', c.reason})) << ::testing::PrintToString(Logged());
    }
}

// A mistyped service URL must not send PIN data in clear.
TEST_F(WebRequestTest, PlainHttpIsRefusedBeforeConnecting) {
    // Were the request sent, it would wait for an answer that never comes.
    LibHttp2::SetTransferLimits(1, 1);
    // A plain listening socket that never accepts; any connection the client opened would wait in
    // its backlog.
    struct Listener {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // Closes the socket on every way out of the test, a failed ASSERT included.
        ~Listener() { close(fd); }
    } listener;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The zeroed address leaves port 0, so the system picks a free port, read back by getsockname.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener.fd, 4), 0);
    ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    const std::string url =
        "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/Fenrola/v1/Session/s/cardos/step90";
    const std::string body = "{\n    \"card_set_pin\": \"123456\"\n}";
    const Outcome out = Perform(url, LibHttp2::POST, &body, true);
    EXPECT_FALSE(out.executed);
    EXPECT_EQ(out.status, 0);
    // The whole log is fixed: libcurl's unsupported-protocol error, with the status line at error
    // level as for any failed POST.
    const std::vector<LogLine> expected =
        JsonPostLog(url, {
                             {'E', "Error in CURL POST: m_http_code return an error. (0)"},
                             {'E', "Error in CURL POST: CURLE_OK != res"},
                             {'E', curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)},
                             {'E', "Error in HTTPClient CURL Method: POST"},
                         });
    EXPECT_EQ(Logged(), expected);
    // A poll with zero timeout returns 0 only when no connection waits in the backlog, showing
    // nothing was opened.
    pollfd pending{listener.fd, POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 0), 0) << "a connection was opened";
}

// The abort check ends a request in flight within about a second (the held
// answer would last the whole request limit), keeps one from starting at
// all, and leaves a request alone while it says no.
TEST_F(WebRequestTest, AbortCheckEndsTheRequest) {
    // Never lets the request run, Always says yes from the first check, and OnceSent says yes once
    // the server has seen the request.
    enum class Abort { Never, Always, OnceSent };
    struct Case {
        const char* name;
        ScriptedServer::Reply reply;
        Abort abort;
        bool executed;
        int connections;
    };
    // connections is 0 only when the check stops the request before it starts; the other two cases
    // each open one.
    const Case cases[] = {
        {"held answer", {"", ScriptedServer::Mode::StallAfterRequest, ""}, Abort::OnceSent, false, 1},
        {"before the start", {ScriptedServer::Http(200, "OK", "{}")}, Abort::Always, false, 0},
        {"never", {ScriptedServer::Http(200, "OK", "{}")}, Abort::Never, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(m_Certs->ServerCert(), m_Certs->ServerKey());
        server.Start();
        server.Push(c.reply);
        LibHttp2::WebRequest request;
        request.SetUri("https://localhost:" + std::to_string(server.Port()) + "/Fenrola/v1/Session");
        request.SetMethod(LibHttp2::POST);
        // Holds the first moment the check said yes, to time how soon the request ends after it.
        std::chrono::steady_clock::time_point abortedAt{};
        request.SetAbortCheck([&] {
            const bool abort = c.abort == Abort::Always || (c.abort == Abort::OnceSent && !server.Requests().empty());
            if (abort && abortedAt == std::chrono::steady_clock::time_point{})
                abortedAt = std::chrono::steady_clock::now();
            return abort;
        });
        EXPECT_EQ(request.Execute(), c.executed);
        if (!c.executed) {
            ASSERT_NE(abortedAt, std::chrono::steady_clock::time_point{});
            // Checked about once a second while nothing moves.
            EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - abortedAt).count(), 3.0);
        }
        // Aborted is true exactly when the check ended the request, and an abort is never counted
        // as a refused URL.
        EXPECT_EQ(request.Aborted(), !c.executed);
        EXPECT_FALSE(request.UrlRefused());
        EXPECT_EQ(server.Connections(), c.connections);
        if (!c.executed) {
            // An abort is a message line, and libcurl's own abort text is never logged as an
            // error.
            EXPECT_TRUE(HasLine({'M', "HTTPClient CURL: request aborted, the activation was cancelled"}));
            EXPECT_FALSE(HasLine({'E', curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK)}));
        }
        // Each case has its own server, stopped before the next one starts.
        server.Stop();
    }
}

// A URL that cannot be used is told apart from a service that cannot be reached.
TEST_F(WebRequestTest, RefusedUrlsSayWhy) {
    // failure is the start of GetFailure, which goes on with details; refused is true for URLs
    // that cannot be used at all.
    struct Case {
        std::string url;
        bool refused;
        const char* failure; // the start of GetFailure()
    };
    // URLs that are not https, file URLs included, and an unclosed bracketed address are refused;
    // a closed port is a connection failure instead.
    const Case cases[] = {
        {"http://127.0.0.1:1/Fenrola/v1/Session", true, "not an https URL: "},
        {"file:///etc/hostname", true, "not an https URL: "},
        {"https://[::1/Fenrola/v1/Session", true, "malformed URL: "},
        {"https://127.0.0.1:" + std::to_string(fenrola::testsupport::ClosedPort()) + "/", false, "connection failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        LibHttp2::WebRequest request;
        request.SetUri(c.url);
        request.SetMethod(LibHttp2::POST);
        EXPECT_FALSE(request.Execute());
        EXPECT_EQ(request.UrlRefused(), c.refused);
        EXPECT_FALSE(request.Aborted());
        EXPECT_EQ(request.GetFailure().rfind(c.failure, 0), 0u) << request.GetFailure();
    }
}

// With every hook removed the log calls do nothing, and a hook set again afterwards works, so the
// log holds just the one debug line.
TEST_F(WebRequestTest, HooksCanBeRemoved) {
    LibHttp2::SetErrorLoggingFunc(nullptr);
    LibHttp2::SetMessageLoggingFunc(nullptr);
    LibHttp2::SetDebugLoggingFunc(nullptr);
    LibHttp2::LogError("e");
    LibHttp2::LogMessage("m");
    LibHttp2::LogDebug("d");
    LibHttp2::SetDebugLoggingFunc(&CollectDebug);
    LibHttp2::LogDebug("debug line");
    const std::vector<LogLine> expected = {{'D', "debug line"}};
    EXPECT_EQ(Logged(), expected);
}

} // namespace

// The DELETE's trace holds the peer's header lines: a CR, an escape sequence
// or a C1 control in a header must neither forge a log line nor reach the
// terminal of whoever reads the log; a huge header is cut.
TEST_F(WebRequestTest, TracedHeadersAreEscapedAndCut) {
    // A header value holding a carriage return and control bytes, each of which must come out as
    // escaped text in the trace.
    const std::string forged =
        "X-Evil: a\r*** Card activation successful ***\x1b[2J\xc2\x9b"
        "31m";
    // 6000 filler bytes plus the 8-byte name make a 6008-byte line; the trace keeps its first 4096
    // bytes, 8 of them the name, then the full length.
    const std::string huge = "X-Huge: " + std::string(6000, 'h');
    m_Server->Push(ScriptedServer::Http(200, "OK", "", forged + "\r\n" + huge + "\r\n"));
    ASSERT_TRUE(Perform(Url(), LibHttp2::DELETE).executed);
    std::vector<std::string> trace;
    for (const LogLine& line : Logged()) {
        if (line.level == 'D') trace.push_back(line.text);
        // No logged line at any level may hold a byte below 0x20, so escaping covers every control
        // character.
        for (char c : line.text) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << "control in " << line;
    }
    const auto has = [&](const std::string& text) {
        return std::find(trace.begin(), trace.end(), text) != trace.end();
    };
    // Bytes are escaped as \x and two uppercase hex digits, those at 0x80 and above included,
    // while printable text, brackets too, is kept.
    EXPECT_TRUE(has("< X-Evil: a\\x0D*** Card activation successful ***\\x1B[2J\\xC2\\x9B31m"));
    EXPECT_TRUE(has("< X-Huge: " + std::string(4096 - 8, 'h') + "... (6008 bytes)"));
    // Outgoing lines carry "> " and incoming ones "< ".
    EXPECT_TRUE(has("> DELETE /Fenrola/v1/Session HTTP/1.1"));
}

// The header text goes to the log once per request, however many headers
// were added, and escaped like any text that may come from outside.
TEST_F(WebRequestTest, HeaderTextIsLoggedOncePerRequest) {
    // Two headers are added, yet one log line holds both, joined with nothing between them, and
    // the escape byte in a value appears as \x1B.
    m_Server->Push(ScriptedServer::Http(200, "OK", "{}"));
    LibHttp2::WebRequest request;
    request.SetUri(Url());
    request.SetMethod(LibHttp2::POST);
    request.SetRequestBody(std::string("{}"));
    request.AddHeader("Content-Type", "application/json");
    request.AddHeader("X-Fenrola", "two\x1b");
    ASSERT_TRUE(request.Execute());
    std::vector<std::string> headerLines;
    for (const LogLine& line : Logged())
        if (line.text.rfind("Add HttpHeaders:", 0) == 0) headerLines.push_back(line.text);
    EXPECT_EQ(headerLines,
              std::vector<std::string>{"Add HttpHeaders:Content-Type: application/jsonX-Fenrola: two\\x1B"});
}

// Feeds LogTraceText directly: CRLF or a lone LF ends an entry, a CR inside a line is escaped, a
// blank line logs the bare prefix, and text with no line end is logged as it is.
TEST(TraceTextTest, OneEntryPerLineEachEscaped) {
    // Static, because the hook is a lambda without captures, which can still refer to a static
    // local.
    static std::vector<std::string> lines;
    lines.clear();
    LibHttp2::SetDebugLoggingFunc([](const char* text) { lines.emplace_back(text); });
    struct Case {
        std::string text;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", {"< HTTP/1.1 200 OK"}},
        {"A: 1\r\nB: 2\r\n\r\n", {"< A: 1", "< B: 2", "< "}},
        {"lone\nfeed\r\n", {"< lone", "< feed"}},
        {"cr\rinside\r\n", {"< cr\\x0Dinside"}},
        {"no end", {"< no end"}},
    };
    for (const Case& c : cases) {
        lines.clear();
        LibHttp2::LogTraceText("< ", c.text);
        EXPECT_EQ(lines, c.logged) << c.text;
    }
    // The hook is removed at the end, since it writes into this test's static vector.
    LibHttp2::SetDebugLoggingFunc(nullptr);
}
