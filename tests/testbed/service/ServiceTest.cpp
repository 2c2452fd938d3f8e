// The service's sessions, contracts, refusals and counters over HTTPS.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <openssl/ssl.h>

#include "ServiceFixture.h"
#include "service/TlsCredentials.h"

namespace fenrola::testbed::service {
namespace {

// %CHIP% is a placeholder that WithChip replaces with a chip id.
const std::string kAcosContract =
    R"({"prefix": "UID", "number": "ATU12345678", "email": "a@b.at", "extCardNr": "%CHIP%", "acosversion": 4.0})";
const std::string kCardosContract =
    R"({"prefix": "UID", "number": "ATU12345678", "email": "a@b.at", "extCardNr": "%CHIP%", "chipType": "CARDOS", "chipVersion": "5.3"})";

std::string WithChip(std::string body, const std::string& chip) {
    // Only the first "%CHIP%" is replaced, 6 being its length; without one, find gives npos and
    // replace throws std::out_of_range.
    body.replace(body.find("%CHIP%"), 6, chip);
    return body;
}

// One request written byte for byte, for what httplib's client cannot send.
std::string RawTlsRequest(int port, const std::string& caFile, const std::string& request) {
    // On failure this returns a short text such as "no connection" instead of an answer; a real
    // answer starts with "HTTP/".
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) return "no context";
    // Peer checking against caFile means the handshake fails unless the service's certificate
    // chains to that CA.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    BioPtr bio(BIO_new_ssl_connect(ctx.get()));
    std::string host = "127.0.0.1:" + std::to_string(port);
    BIO_set_conn_hostname(bio.get(), host.c_str());
    if (BIO_do_connect(bio.get()) != 1 || BIO_do_handshake(bio.get()) != 1) return "no connection";
    if (BIO_write(bio.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
        return "write failed";
    std::string answer;
    char buf[4096];
    int n;
    while ((n = BIO_read(bio.get(), buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    return answer;
}

class ServiceTest : public ServiceFixture {};

TEST_F(ServiceTest, OpenSessionAnswersAJsonObjectOverVerifiedTls) {
    StartService();
    Reply first = Post("Session");
    Reply second = Post("Session");
    for (const Reply* r : {&first, &second}) {
        ASSERT_TRUE(r->answered) << httplib::to_string(r->error);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(r->IsObject()) << r->body;
        EXPECT_EQ(r->Result(), 0) << r->body;
        // Session ids are 32 characters long.
        EXPECT_EQ(r->String("sessionid").size(), 32u) << r->body;
    }
    EXPECT_NE(first.String("sessionid"), second.String("sessionid"));
    std::vector<std::string> log = Log();
    // One log line per request, as "METHOD path status".
    EXPECT_EQ(std::count(log.begin(), log.end(), "POST /Fenrola/v1/Session 200"), 2);
}

TEST_F(ServiceTest, ClientTrustingAnotherCaGetsNoAnswer) {
    StartService();
    testsupport::TempDir other;
    TlsCredentials creds;
    std::string error;
    // Credentials made in another folder give a CA the service does not use.
    ASSERT_TRUE(LoadOrCreateTlsCredentials(other.path(), creds, error)) << error;
    auto cli = Client(other / kCaCertFile);
    auto res = cli->Post((std::string(kBasePath) + "Session").c_str());
    EXPECT_FALSE(res);
    EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
    // Verification fails before any request reaches the service, so no session is opened.
    EXPECT_EQ(Service().Counts().sessionsOpened, 0u);
}

TEST_F(ServiceTest, PostWithoutContentLengthHasAnEmptyBody) {
    // curl -X POST sends no Content-Length; the request must still work.
    StartService();
    std::string answer = RawTlsRequest(Service().Port(), Service().CaFile(),
                                       "POST /Fenrola/v1/Session HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Connection: close\r\n\r\n");
    // rfind(..., 0) == 0 means the answer starts with the status line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"sessionid\":\""), std::string::npos) << answer;
}

TEST_F(ServiceTest, DeleteSessionEndsIt) {
    StartService();
    std::string id = OpenSession();
    EXPECT_EQ(Delete("Session/" + id).status, 200);
    Reply again = Delete("Session/" + id);
    // A second delete finds no open session: 404 with the unknown-session result.
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.Result(), kResultUnknownSession);
    EXPECT_EQ(Post(SessionPath(id, "acos/issue")).status, 404);
    // A deleted session stays in the counts, marked closed; at() throws if the id was never
    // counted.
    EXPECT_FALSE(Service().Counts().sessions.at(id).open);
}

TEST_F(ServiceTest, UnknownSessionsAndPathsAre404) {
    StartService();
    std::string id = OpenSession();
    struct Case {
        const char* method;
        std::string path;
        // Unknown session ids give the unknown-session result for every call; a known id with a
        // wrong call, the wrong method or a wrong top path gives unknown-path.
        int result;
    } cases[] = {
        {"DELETE", "Session/0123456789abcdef0123456789abcdef", kResultUnknownSession},
        {"POST", "Session/nope/Contract", kResultUnknownSession},
        {"POST", "Session/nope/Contract2", kResultUnknownSession},
        {"POST", "Session/nope/acos/step0", kResultUnknownSession},
        {"POST", "Session/nope/cardos/done", kResultUnknownSession},
        {"POST", SessionPath(id, "acos/step99"), kResultUnknownPath},
        {"POST", SessionPath(id, "cardos/issue/x"), kResultUnknownPath},
        {"POST", SessionPath(id, "Contract3"), kResultUnknownPath},
        {"POST", "Sessions", kResultUnknownPath},
        {"GET", "Session", kResultUnknownPath},
    };
    for (const auto& c : cases) {
        Reply r = std::string(c.method) == "POST"  ? Post(c.path)
                  : std::string(c.method) == "GET" ? Get(c.path)
                                                   : Delete(c.path);
        EXPECT_EQ(r.status, 404) << c.method << " " << c.path << ": " << r.body;
        EXPECT_EQ(r.Result(), c.result) << c.method << " " << c.path << ": " << r.body;
    }
}

TEST_F(ServiceTest, StepsBeforeTheContractAreRefused) {
    StartService();
    std::string id = OpenSession();
    for (const char* step : {"acos/issue", "acos/done", "cardos/issue", "cardos/step90"}) {
        Reply r = Post(SessionPath(id, step));
        EXPECT_EQ(r.status, 200) << step;
        // Calls made before a contract answer 200 with the no-contract result, not an HTTP error.
        EXPECT_EQ(r.Result(), kResultNoContract) << step << ": " << r.body;
    }
    // Members the service does not know are ignored, as the client ignores ours.
    Reply r = Post(SessionPath(id, "cardos/step10"), R"({"AuthIcc": "00", "extra": 5})");
    EXPECT_EQ(r.Result(), kResultNoContract) << r.body;
}

TEST_F(ServiceTest, ContractRefusals) {
    {
        // A chip id activated in an earlier run, written in lower case.
        std::filesystem::create_directories(StateDir());
        // The temporary stream closes at the end of the statement, so the file is written before
        // the service starts and reads it.
        std::ofstream(StateDir() + "/" + kActivatedFile) << "00aa11bb\n";
    }
    ServiceOptions options;
    options.blockedNumbers = {"ATU99999999"};
    StartService(options);
    struct Case {
        const char* call;
        std::string body;
        int result;
    } cases[] = {
        {"Contract", WithChip(kAcosContract, "00AA11BB"), kResultAlreadyActivated},
        {"Contract2", WithChip(kCardosContract, "00aa11bb"), kResultAlreadyActivated},
        {"Contract", R"({"prefix": "VAT", "number": "1", "email": "e", "extCardNr": "0102", "acosversion": 4})",
         kResultUnknownPrefix},
        {"Contract2",
         R"({"prefix": "uid", "number": "1", "email": "e", "extCardNr": "0102", "chipType": "CARDOS", "chipVersion": "5.3"})",
         kResultUnknownPrefix},
        {"Contract",
         R"({"prefix": "UID", "number": "ATU99999999", "email": "e", "extCardNr": "0102", "acosversion": 4})",
         kResultBlockedNumber},
        {"Contract", WithChip(kAcosContract, "../../etc/x"), kResultContractRefused},
        {"Contract2", WithChip(kCardosContract, ""), kResultContractRefused},
    };
    for (const auto& c : cases) {
        // A fresh session for each case, so no contract from an earlier case carries over.
        std::string id = OpenSession();
        Reply r = Post(SessionPath(id, c.call), c.body);
        EXPECT_EQ(r.status, 200) << c.call << " " << c.body << ": " << r.body;
        EXPECT_EQ(r.Result(), c.result) << c.call << " " << c.body << ": " << r.body;
        // A refused contract leaves the session without one.
        EXPECT_EQ(Post(SessionPath(id, "acos/issue")).Result(), kResultNoContract) << c.body;
    }
}

TEST_F(ServiceTest, MalformedBodiesAre400) {
    StartService();
    std::string id = OpenSession();
    // Non-JSON, non-object, missing or wrongly typed members, and truncated JSON all get 400 with
    // the malformed result.
    struct Case {
        const char* call;
        std::string body;
    } cases[] = {
        {"Contract", "prefix=UID"},
        {"Contract", "[1, 2]"},
        {"Contract", "\"UID\""},
        {"Contract", "{}"},
        {"Contract", R"({"prefix": "UID", "number": 12345678, "email": "e", "extCardNr": "0102", "acosversion": 4})"},
        {"Contract", R"({"prefix": "UID", "number": "1", "email": "e", "extCardNr": "0102"})"},
        {"Contract", R"({"prefix": "UID", "number": "1", "email": "e", "extCardNr": "0102", "acosversion": "4.0"})"},
        {"Contract", R"({"prefix": "UID", "number": "1", "email": "e", "extCardNr": "0102", "acosversion": 4)"},
        {"Contract2", R"({"prefix": "UID", "number": "1", "email": "e", "extCardNr": "0102", "chipVersion": "5.3"})"},
        {"Contract2",
         R"({"prefix": "UID", "number": "1", "email": "e", "extCardNr": "0102", "chipType": "CARDOS", "chipVersion": 5.3})"},
        {"acos/step0", R"({"PK_ICC_AUTH_CV_Cert": "00", "RND_ICC": "00", "AUTH_ICC": "00", "RND_IFD": "00"})"},
        {"acos/step10", R"({"RESPONSE_RB": 9000, "RESPONSE_CP": "00"})"},
        {"acos/step30", R"(["VK_DEC", "RND_ICC"])"},
        {"cardos/step70", R"({"RND_ICC": null, "RND_IFD": "00"})"},
        {"cardos/step30", "{"},
    };
    for (const auto& c : cases) {
        Reply r = Post(SessionPath(id, c.call), c.body);
        // The session has no contract, yet these get 400 rather than the no-contract result: the
        // body is checked first.
        EXPECT_EQ(r.status, 400) << c.call << " " << c.body << ": " << r.body;
        EXPECT_EQ(r.Result(), kResultMalformed) << c.call << " " << c.body << ": " << r.body;
    }
}

TEST_F(ServiceTest, SessionIdsThatNeedPercentEncoding) {
    ServiceOptions options;
    // A space, '+' and '/' in the prefix make every id need percent-encoding in paths.
    options.sessionIdPrefix = "a b+/";
    StartService(options);
    std::string id = OpenSession();
    ASSERT_EQ(id.rfind("a b+/", 0), 0u) << id;
    EXPECT_EQ(Post(SessionPath(id, "acos/issue")).Result(), kResultNoContract);
    // Builds the path with PercentEncode directly, since SessionPath always appends a call.
    EXPECT_EQ(Delete("Session/" + PercentEncode(id)).status, 200);
    EXPECT_EQ(Post(SessionPath(id, "acos/issue")).status, 404);
}

TEST_F(ServiceTest, CountsConnectionsHandshakesAndRequestsPerSession) {
    StartService();
    std::string id = OpenSession();
    Post(SessionPath(id, "acos/issue"));
    Delete("Session/" + id);
    Post("Session/unknown/acos/issue");

    ServiceCounts counts = Service().Counts();
    // Each helper call builds a new client, so four requests mean four connections and four
    // handshakes.
    EXPECT_EQ(counts.connections, 4u);
    EXPECT_EQ(counts.handshakes, 4u);
    EXPECT_EQ(counts.requests, 4u);
    EXPECT_EQ(counts.sessionsOpened, 1u);
    ASSERT_EQ(counts.sessions.count(id), 1u);
    // Open, issue and delete count for the session; the request for "unknown" counts for no
    // session.
    EXPECT_EQ(counts.sessions[id].requests, 3u);
    EXPECT_EQ(counts.sessions[id].connections, 3u);
    EXPECT_EQ(counts.sessions[id].handshakes, 3u);
    EXPECT_FALSE(counts.sessions[id].open);

    // A TCP connection without TLS counts as accepted but not as a handshake.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(Service().Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    // The service counts the connection on its own, so this polls for up to 500 × 10 ms = 5 s.
    for (int i = 0; i < 500 && Service().Counts().connections < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Service().Counts().connections, 5u);
    EXPECT_EQ(Service().Counts().handshakes, 4u);

    // The status endpoint reports the same figures (its own request included).
    Reply status = Get("_status");
    ASSERT_EQ(status.status, 200);
    ASSERT_TRUE(status.IsObject()) << status.body;
    // The status request's own connection and handshake bring the totals to 6 and 5.
    EXPECT_EQ(status.json["connections"].GetUint64(), 6u) << status.body;
    EXPECT_EQ(status.json["handshakes"].GetUint64(), 5u) << status.body;
    EXPECT_EQ(status.json["sessions"][id.c_str()]["requests"].GetUint64(), 3u) << status.body;
}

// A client that keeps its connection gets all its answers over it, unless the
// service is told to close each one; the slow link relays either faithfully.
TEST_F(ServiceTest, KeptAliveConnectionsAreReusedUnlessClosedAfterEachAnswer) {
    struct Case {
        int rttMs;
        bool close;
    };
    // Each case restarts the service; the totals of 3 below show that each start counts anew.
    for (const Case c : {Case{0, false}, Case{0, true}, Case{20, false}, Case{20, true}}) {
        SCOPED_TRACE("rtt " + std::to_string(c.rttMs) + (c.close ? ", closing" : ", keeping"));
        ServiceOptions options;
        options.rttMs = c.rttMs;
        options.closeAfterEachAnswer = c.close;
        StartService(options);
        auto cli = Client();
        // Keep-alive lets the client send all three requests over one connection while the service
        // allows it.
        cli->set_keep_alive(true);
        std::vector<std::string> ids;
        for (int i = 0; i < 3; ++i) {
            auto res = cli->Post((std::string(kBasePath) + "Session").c_str());
            ASSERT_TRUE(res) << httplib::to_string(res.error());
            EXPECT_EQ(res->status, 200);
            // The service sends "Connection: close" exactly when closeAfterEachAnswer is set.
            EXPECT_EQ(res->get_header_value("Connection") == "close", c.close);
            Reply reply;
            Fill(reply, res);
            ids.push_back(reply.String("sessionid"));
        }
        // Closes the kept connection before the counts are read.
        cli->stop();
        ServiceCounts counts = Service().Counts();
        EXPECT_EQ(counts.requests, 3u);
        EXPECT_EQ(counts.sessionsOpened, 3u);
        // One connection and handshake when kept; one of each per answer when closed after each.
        EXPECT_EQ(counts.connections, c.close ? 3u : 1u);
        EXPECT_EQ(counts.handshakes, c.close ? 3u : 1u);
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
    }
}

TEST_F(ServiceTest, ConcurrentSessionsStayApart) {
    StartService();
    constexpr int kClients = 8;
    std::vector<std::string> ids(kClients);
    std::vector<int> stepResults(kClients, -1), deleteStatus(kClients, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        // Each thread writes only its own slot i, so the shared vectors need no lock, and join
        // makes the writes visible.
        threads.emplace_back([&, i] {
            Reply open = Post("Session");
            ids[i] = open.String("sessionid");
            stepResults[i] = Post(SessionPath(ids[i], "cardos/issue")).Result();
            deleteStatus[i] = Delete("Session/" + ids[i]).status;
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), static_cast<size_t>(kClients));
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(stepResults[i], kResultNoContract) << i;
        EXPECT_EQ(deleteStatus[i], 200) << i;
        // Open, step and delete: each session counts exactly its own three requests.
        EXPECT_EQ(Service().Counts().sessions[ids[i]].requests, 3u) << i;
    }
    EXPECT_EQ(Service().Counts().sessionsOpened, static_cast<uint64_t>(kClients));
}

} // namespace
} // namespace fenrola::testbed::service
