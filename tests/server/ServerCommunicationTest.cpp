// ServerCommunication against a scripted TLS server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/Logging.h"
#include "lib/http/HttpLogging.h"
#include "server/ServerCommunication.h"
#include "support/AppLog.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"
#include "support/TestTls.h"

using namespace fenrola::testsupport;
using Quarvel::DebugLevel;

namespace {

// Keeps the start line and headers up to the CRLF that ends the last header. Header checks can
// then search for "\r\nName: value\r\n", and the last header still matches.
std::string Head(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }
// Everything after the blank line; for a request sent without a body this is empty.
std::string BodyOf(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }
// The first line of a request, for example "POST /Fenrola/v1/Session HTTP/1.1".
std::string RequestLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

// The search restarts one character past each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

// A 200 reply with the given body, in the form the scripted server sends back.
std::string Ok(const std::string& body) { return ScriptedServer::Http(200, "OK", body); }

// A pretty-printed JSON object; values are given as JSON text.
std::string Pretty(const std::vector<std::pair<std::string, std::string>>& members) {
    if (members.empty()) return "{}";
    std::string out = "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
        out += "    \"" + members[i].first + "\": " + members[i].second;
        out += i + 1 < members.size() ? ",\n" : "\n";
    }
    return out + "}";
}

// Members whose string value is their own name.
std::vector<std::pair<std::string, std::string>> Named(const std::vector<std::string>& names) {
    // For example {"RND_ICC"} gives the member RND_ICC with the string value "RND_ICC". The
    // operation lambdas pass each input's own name as its value, so the expected request body
    // follows from the name list alone.
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& name : names) members.emplace_back(name, "\"" + name + "\"");
    return members;
}

class ServerCommunicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Log = std::make_unique<RoutedAppLog>(m_Dir / "server", 100000);
        // Short waits between "done" retries keep the retry tests fast. TearDown puts back 2000
        // and 5000 so later tests see the usual values.
        ServerCommunication::SetDoneRetryWaits(10, 20);

        m_Certs = std::make_unique<TestCertificates>("Fenrola Test CA", "DNS:localhost,IP:127.0.0.1");
        m_Certs->WriteCaPem(m_Dir / "ca.pem");
        // The CA that signed the server certificate is handed to the client through this variable,
        // so the TLS handshake with the scripted server can succeed.
        m_Bundle = std::make_unique<ScopedEnv>("FENROLA_CA_BUNDLE", m_Dir / "ca.pem");
        m_Server = std::make_unique<ScriptedServer>(m_Certs->ServerCert(), m_Certs->ServerKey());
        m_Server->Start();
        m_ServiceUrl = std::make_unique<ScopedEnv>(
            "FENROLA_SERVICE_URL", "https://localhost:" + std::to_string(m_Server->Port()) + "/Fenrola/v1/");
    }

    // The server stops first, so no connection is still being served when the retry waits are
    // reset and the log is closed.
    void TearDown() override {
        m_Server->Stop();
        ServerCommunication::SetDoneRetryWaits(2000, 5000);
        m_Log.reset();
    }

    // Matches a whole log line exactly at the given level, not a substring.
    static bool Logged(DebugLevel level, const std::string& text) {
        const auto lines = AppLogLines(level);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    void ClearLog() { Logger()->ClearLogBuffer(); }

    // Counts every request the scripted server has received since it started, so tests compare
    // before and after values rather than absolute counts.
    size_t RequestCount() const { return m_Server->Requests().size(); }
    std::string LastRequest() const {
        const auto requests = m_Server->Requests();
        return requests.empty() ? "" : requests.back();
    }

    // Queues one reply with the given id, opens the session and clears the log. Later checks then
    // see only the step under test, and every later request path carries this id.
    void OpenSession(ServerCommunication& server, const std::string& id = "s1") {
        m_Server->Push(Ok("{\"sessionid\": \"" + id + "\"}"));
        ASSERT_TRUE(server.CreateSession());
        ASSERT_EQ(server.GetSessionId(), id);
        ClearLog();
    }

    std::string Base() const { return "https://localhost:" + std::to_string(m_Server->Port()) + "/Fenrola/v1/"; }

    // Declared first, so it is destroyed last, after the log, certificates and server that use
    // files in it.
    TempDir m_Dir;
    std::unique_ptr<RoutedAppLog> m_Log;
    std::unique_ptr<TestCertificates> m_Certs;
    std::unique_ptr<ScopedEnv> m_Bundle;
    std::unique_ptr<ScriptedServer> m_Server;
    std::unique_ptr<ScopedEnv> m_ServiceUrl;
    // Used by the table of operations.
    std::unique_ptr<ServerCommunication> m_Client;
    // Eight slots, the most outputs any operation has (Acos40). Slots an operation does not use
    // must stay "old".
    std::vector<std::string> m_Outs;
};

// Both an unset variable and an empty one fall back to the built-in address; only a non-empty
// value replaces it.
TEST_F(ServerCommunicationTest, BaseUrlIsBuiltInUnlessConfigured) {
    struct Case {
        const char* value; // nullptr: unset
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, "https://aktivierung.quarvel.at/Fenrola/v1/"},
        {"", "https://aktivierung.quarvel.at/Fenrola/v1/"},
        {"https://service.test:8443/Fenrola/v1/", "https://service.test:8443/Fenrola/v1/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnv env("FENROLA_SERVICE_URL", c.value ? c.value : "");
        // ScopedEnv has just set the variable to empty, so the unset case removes it again before
        // the client is built.
        if (!c.value) unsetenv("FENROLA_SERVICE_URL");
        ClearLog();
        ServerCommunication server;
        EXPECT_EQ(server.GetBaseUrl(), c.expected);
        EXPECT_TRUE(server.GetSessionId().empty());
        // The base URL in use is logged once at construction as a DBG_MESSAGE line.
        EXPECT_TRUE(Logged(Quarvel::DBG_MESSAGE, "BaseUrl: " + c.expected));
    }
}

// Every failing reply leaves the previously stored id "first" in place. The "result" member is not
// examined: a result of 5 beside a valid id still opens the session.
TEST_F(ServerCommunicationTest, CreateSessionStoresTheIdOrKeepsTheOldOne) {
    ServerCommunication server;
    OpenSession(server, "first");
    struct Case {
        const char* what;
        std::string reply;
        std::string error; // empty: success
        std::string id;    // stored afterwards
    };
    const Case cases[] = {
        {"id not a string", Ok("{\"sessionid\": 42}"), "error json object has no sessionid", "first"},
        {"no id", Ok("{\"result\": 0}"), "error json object has no sessionid", "first"},
        {"status 201", ScriptedServer::Http(201, "Created", "{\"sessionid\": \"x\"}"),
         "error in webcall create session invalid statuscode=201", "first"},
        {"empty body", Ok(""), "error parsing json", "first"},
        {"not json", Ok("<html>busy</html>"), "error parsing json", "first"},
        {"array", Ok("[\"sessionid\"]"), "error json root is not an object", "first"},
        {"no answer", "", "error in webcall create session", "first"},
        {"result is not looked at", Ok("{\"result\": 5, \"sessionid\": \"a b\"}"), "", "a b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        m_Server->Push(c.reply);
        // The call succeeds exactly when no error text is expected.
        EXPECT_EQ(server.CreateSession(), c.error.empty());
        EXPECT_EQ(server.GetSessionId(), c.id);
        const std::string raw = LastRequest();
        EXPECT_EQ(RequestLine(raw), "POST /Fenrola/v1/Session HTTP/1.1");
        EXPECT_EQ(BodyOf(raw), "");
        // Creating a session sends an empty body and no JSON content type.
        EXPECT_EQ(Count(Head(raw), "application/json"), 0u) << raw;
        if (c.error.empty()) {
            EXPECT_TRUE(AppLogLines(Quarvel::DBG_ERROR).empty());
            // On success the last log line names the stored id.
            EXPECT_EQ(AppLogEntries().back().message, "CreateSession: " + c.id);
        } else {
            EXPECT_EQ(LastAppError(), c.error);
        }
    }
    // The new id travels encoded in the path.
    m_Server->Push(Ok("{}"));
    // "a b" is the id stored by the last case; its space reaches the path as %20.
    EXPECT_TRUE(server.DeleteSession());
    EXPECT_EQ(RequestLine(LastRequest()), "DELETE /Fenrola/v1/Session/a%20b HTTP/1.1");
}

// Without a session, deleting counts as success, sends no request and logs only one debug line.
TEST_F(ServerCommunicationTest, DeleteSessionWithoutSessionSendsNothing) {
    ServerCommunication server;
    EXPECT_TRUE(server.DeleteSession());
    EXPECT_EQ(RequestCount(), 0u);
    EXPECT_EQ(AppLogLines(Quarvel::DBG_DEBUG), std::vector<std::string>{"DeleteSession: no open session"});
    EXPECT_TRUE(AppLogLines(Quarvel::DBG_ERROR).empty());
}

// Only the HTTP status decides: a 200 with a body that is not JSON still counts as deleted.
// Neither outcome clears the stored id "s/1", whose slash is sent as %2F.
TEST_F(ServerCommunicationTest, DeleteSessionJudgesOnlyTheStatus) {
    ServerCommunication server;
    OpenSession(server, "s/1");
    struct Case {
        const char* what;
        std::string reply;
        bool ok;
        std::string text;
    };
    const Case cases[] = {
        {"200 with any body", Ok("not json"), true, "Delete Session OK"},
        {"404", ScriptedServer::Http(404, "Not Found", "{}"), false,
         "error in webcall delete session invalid statuscode=404"},
        {"no answer", "", false, "error in webcall delete session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        m_Server->Push(c.reply);
        EXPECT_EQ(server.DeleteSession(), c.ok);
        EXPECT_EQ(RequestLine(LastRequest()), "DELETE /Fenrola/v1/Session/s%2F1 HTTP/1.1");
        EXPECT_EQ(BodyOf(LastRequest()), "");
        // Success is logged as a message and failure as an error, with the texts from the table.
        EXPECT_EQ(AppLogEntries().back().type, c.ok ? Quarvel::DBG_MESSAGE : Quarvel::DBG_ERROR);
        EXPECT_EQ(AppLogEntries().back().message, c.text);
        EXPECT_EQ(server.GetSessionId(), "s/1");
    }
}

TEST_F(ServerCommunicationTest, ContractBodiesAreWrittenExactly) {
    ServerCommunication server;
    OpenSession(server);
    int result = -7;
    m_Server->Push(Ok("{\"result\": 0}"));
    // The email's quote and backslash must be JSON-escaped in the body, and the version 4 must be
    // written as the number 4.0.
    ASSERT_TRUE(server.CreateContract("UID", "ATU12345678", "a\"b\\c@example.at", "0011AABB", 4, result));
    EXPECT_EQ(BodyOf(LastRequest()),
              "{\n"
              "    \"prefix\": \"UID\",\n"
              "    \"number\": \"ATU12345678\",\n"
              "    \"email\": \"a\\\"b\\\\c@example.at\",\n"
              "    \"extCardNr\": \"0011AABB\",\n"
              "    \"acosversion\": 4.0\n"
              "}");
    EXPECT_EQ(Count(Head(LastRequest()), "\r\nContent-Type: application/json\r\n"), 1u);
    // A second count over any Content-Type header shows that the JSON type is the only content
    // type sent.
    EXPECT_EQ(Count(Head(LastRequest()), "\r\nContent-Type:"), 1u);

    m_Server->Push(Ok("{\"result\": 0}"));
    ASSERT_TRUE(server.CreateContract2("Steuernummer", "12-345/6789", "x@y.at", "CAFE", "CARDOS", "5.3", result));
    EXPECT_EQ(BodyOf(LastRequest()),
              "{\n"
              "    \"prefix\": \"Steuernummer\",\n"
              "    \"number\": \"12-345/6789\",\n"
              "    \"email\": \"x@y.at\",\n"
              "    \"extCardNr\": \"CAFE\",\n"
              "    \"chipType\": \"CARDOS\",\n"
              "    \"chipVersion\": \"5.3\"\n"
              "}");
}

// The versions the cards give (3.0, 4.0) go out exactly so; any other
// number at least reads back to the same double.
TEST_F(ServerCommunicationTest, AcosVersionIsAJsonNumberThatReadsBack) {
    ServerCommunication server;
    OpenSession(server);
    // Integral values get ".0", other values their shortest decimal text. 1e21 switches to
    // exponent form, while 3e20 is still written in full digits with ".0". Rows with nullptr check
    // only that the text reads back to the same double.
    const std::pair<double, const char*> cases[] = {
        {3, "3.0"},
        {4, "4.0"},
        {0, "0.0"},
        {4.5, "4.5"},
        {0.1, "0.1"},
        {10.25, "10.25"},
        {1.0 / 3, "0.3333333333333333"},
        {-0.001, "-0.001"},
        {1e21, "1e21"},
        {3e20, "300000000000000000000.0"},
        // Digits that may come out one longer than the shortest form.
        {46.35773195876288, nullptr},
        {1.706777165336792e-7, nullptr},
        {DBL_MAX, nullptr},
        {DBL_TRUE_MIN, nullptr},
    };
    for (const auto& [version, text] : cases) {
        SCOPED_TRACE(version);
        int result = -7;
        m_Server->Push(Ok("{\"result\": 0}"));
        ASSERT_TRUE(server.CreateContract("GLN", "9012345678901", "a@b.at", "01", version, result));
        const std::string body = BodyOf(LastRequest());
        const std::string member = "\"acosversion\": ";
        const size_t start = body.find(member);
        ASSERT_NE(start, std::string::npos) << body;
        ASSERT_EQ(body.substr(body.size() - 2), "\n}") << body;
        // acosversion is the last member, so its text runs from the member name to the closing
        // "\n}". For a body ending "4.0\n}" this is "4.0".
        const std::string written = body.substr(start + member.size(), body.size() - 2 - start - member.size());
        if (text) {
            EXPECT_EQ(written, text);
        }
        char* end = nullptr;
        // strtod must return exactly the sent double and consume the whole text, so neither
        // rounding nor trailing characters pass.
        EXPECT_EQ(std::strtod(written.c_str(), &end), version) << written;
        EXPECT_EQ(*end, '\0') << written;
    }
}

// NaN and infinity have no JSON form: the call fails while building the body, sends nothing and
// leaves result as it was.
TEST_F(ServerCommunicationTest, VersionThatJsonCannotHoldSendsNothing) {
    ServerCommunication server;
    OpenSession(server);
    const size_t before = RequestCount();
    for (const double version : {std::nan(""), HUGE_VAL}) {
        int result = -7;
        EXPECT_FALSE(server.CreateContract("UID", "ATU1", "a@b.at", "01", version, result));
        EXPECT_EQ(LastAppError(), "error create json");
        EXPECT_EQ(result, -7);
    }
    EXPECT_EQ(RequestCount(), before);
}

// A reply is accepted only when "result" is a JSON integer equal to 0. Any other integer within 32
// bits, INT_MIN included, is a refusal that is stored in result. A number with a fraction, an
// exponent or a value outside int32 is a refusal that leaves result untouched. A non-number or
// missing result, JSON that does not parse, a non-object root and duplicate member names each have
// their own error text.
TEST_F(ServerCommunicationTest, ContractAnswersAreJudgedStrictly) {
    ServerCommunication server;
    OpenSession(server);
    struct Case {
        const char* what;
        std::string reply;
        bool ok;
        int result; // -7: left untouched
        std::string text;
    };
    const Case cases[] = {
        {"accepted", Ok("{\"result\": 0}"), true, 0, "Create Contract OK"},
        {"unknown members, any order", Ok("{\"extra\": [1, {}], \"result\": 0, \"more\": null}"), true, 0,
         "Create Contract OK"},
        {"already activated", Ok("{\"result\": 100}"), false, 100, "error create contract"},
        {"negative code", Ok("{\"result\": -1}"), false, -1, "error create contract"},
        {"result as text", Ok("{\"result\": \"0\"}"), false, -7, "error json object has no result"},
        // A number that is no 32-bit code is no acceptance: a refusal, never "no answer".
        {"result with fraction", Ok("{\"result\": 0.0}"), false, -7, "error create contract"},
        {"result with exponent", Ok("{\"result\": 0e0}"), false, -7, "error create contract"},
        {"result beyond int32", Ok("{\"result\": 3000000000}"), false, -7, "error create contract"},
        {"result just beyond int32", Ok("{\"result\": 2147483648}"), false, -7, "error create contract"},
        {"result below int32", Ok("{\"result\": -2147483649}"), false, -7, "error create contract"},
        {"result beyond double", Ok("{\"result\": 1e999}"), false, -7, "error create contract"},
        {"smallest int32", Ok("{\"result\": -2147483648}"), false, INT_MIN, "error create contract"},
        {"no result", Ok("{\"status\": 0}"), false, -7, "error json object has no result"},
        {"status 201", ScriptedServer::Http(201, "Created", "{\"result\": 0}"), false, -7,
         "error in webcall create contract invalid statuscode=201"},
        {"empty body", Ok(""), false, -7, "error parsing json"},
        {"not json", Ok("result=0"), false, -7, "error parsing json"},
        {"zero byte after the object", Ok(std::string("{\"result\": 0}\0{\"x\": 1}", 23)), false, -7,
         "error parsing json"},
        {"array", Ok("[{\"result\": 0}]"), false, -7, "error json root is not an object"},
        {"number", Ok("0"), false, -7, "error json root is not an object"},
        {"deeply nested array", Ok(std::string(500000, '[') + std::string(500000, ']')), false, -7,
         "error json root is not an object"},
        {"unclosed nesting", Ok(std::string(1000000, '[')), false, -7, "error parsing json"},
        // An answer that says two things is not taken, whichever comes first.
        {"duplicate result, success first", Ok("{\"result\": 0, \"result\": 7}"), false, -7,
         "error json object has duplicate member"},
        {"duplicate result, refusal first", Ok("{\"result\": 7, \"result\": 0}"), false, -7,
         "error json object has duplicate member"},
        {"duplicate unknown member", Ok("{\"result\": 0, \"x\": 1, \"x\": 1}"), false, -7,
         "error json object has duplicate member"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        int result = -7;
        m_Server->Push(c.reply);
        // A version of 1 and the other fixed inputs keep the request the same, so only the reply
        // decides the outcome.
        EXPECT_EQ(server.CreateContract("UID", "ATU1", "a@b.at", "01", 1, result), c.ok);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(AppLogEntries().back().type, c.ok ? Quarvel::DBG_MESSAGE : Quarvel::DBG_ERROR);
        EXPECT_EQ(AppLogEntries().back().message, c.text);
    }
}

// Every operation: path, body, texts, outputs.
TEST_F(ServerCommunicationTest, EveryOperationFollowsTheRequestPattern) {
    using Outs = std::vector<std::string>;
    using Invoke = std::function<bool(ServerCommunication&, Outs&, int&)>;
    enum Body { NoBody, Json };
    // Each row describes one operation completely. It gives how to call it, the path after the
    // session id, whether a JSON body is sent and its exact text, the output member names in
    // parameter order, and whether the outputs are emptied before anything is sent. It also gives
    // the five log texts expected for no session, a failed call, a bad status (with the status
    // appended), a refusal and success. An empty success text means the HTTP client's closing line
    // ends the log.
    struct Case {
        const char* name;
        Invoke invoke;
        std::string path;
        Body body;
        std::string requestBody; // for Json
        std::vector<std::string> outputs;
        bool emptiesFirst;
        std::string noSession, callFailure, badStatus, refusal, success;
    };
    const std::vector<std::string> acos0In = {"PK_ICC_AUTH_CV_Cert", "RND_ICC", "AUTH_ICC", "RND_IFD", "ID_IFD"};
    const std::vector<std::string> cardos0In = {"EF_Version", "C_X509_CH_DS", "C_X509_CA_CS", "RND_ICC", "RND_IFD"};
    const std::vector<std::string> cardos40In = {"C_X509_CH_AUT", "C_X509_CA_CS", "RND_ICC", "RND_IFD"};
    auto contractMembers = Named({"prefix", "number", "email", "extCardNr"});
    auto contract1 = contractMembers;
    // The lambda passes the version 2, which must be written as 2.0.
    contract1.emplace_back("acosversion", "2.0");
    auto contract2 = contractMembers;
    contract2.emplace_back("chipType", "\"chipType\"");
    contract2.emplace_back("chipVersion", "\"chipVersion\"");

    const Case cases[] = {
        {"CreateContract",
         [](ServerCommunication& s, Outs&, int& r) {
             return s.CreateContract("prefix", "number", "email", "extCardNr", 2, r);
         },
         "/Contract",
         Json,
         Pretty(contract1),
         {},
         false,
         "CreateContract: no open session",
         "error in webcall create contract",
         "error in webcall create contract invalid statuscode=",
         "error create contract",
         "Create Contract OK"},
        {"CreateContract2",
         [](ServerCommunication& s, Outs&, int& r) {
             return s.CreateContract2("prefix", "number", "email", "extCardNr", "chipType", "chipVersion", r);
         },
         "/Contract2",
         Json,
         Pretty(contract2),
         {},
         false,
         "CreateContract: no open session",
         "error in webcall create contract2",
         "error in webcall create contract invalid statuscode=",
         "error create contract",
         "Create Contract OK"},
        {"Acos0",
         [](ServerCommunication& s, Outs& o, int&) {
             return s.Acos0("PK_ICC_AUTH_CV_Cert", "RND_ICC", "AUTH_ICC", "RND_IFD", "ID_IFD", o[0], o[1], o[2], o[3]);
         },
         "/acos/step0",
         Json,
         Pretty(Named(acos0In)),
         {"PK_CGA_AUTH", "AUTH_IFD", "MAC_RB", "MAC_CP"},
         false,
         "Acos0: no open session",
         "error in webcall Acos0",
         "error in webcall Acos0 invalid statuscode=",
         "error acos 0",
         "Acos0 OK"},
        {"Acos10",
         [](ServerCommunication& s, Outs&, int&) { return s.Acos10("RESPONSE_RB", "RESPONSE_CP"); },
         "/acos/step10",
         Json,
         Pretty(Named({"RESPONSE_RB", "RESPONSE_CP"})),
         {},
         false,
         "Acos10: no open session",
         "error in webcall Acos10",
         "error in webcall Acos 10 invalid statuscode=",
         "error acos 10",
         ""},
        {"IssueCerts",
         [](ServerCommunication& s, Outs&, int&) { return s.IssueCerts(); },
         "/acos/issue",
         NoBody,
         "",
         {},
         false,
         "IssueCerts: no open session",
         "error in webcall acos issue",
         "error in webcall Acos issue invalid statuscode=",
         "error acos issue",
         ""},
        {"Acos20",
         [](ServerCommunication& s, Outs& o, int&) { return s.Acos20(o[0], o[1], o[2], o[3]); },
         "/acos/step20",
         NoBody,
         "",
         {"sig_cert_apdu", "sig_cert_resp", "sig_pin_puk_apdu", "sig_pin_puk_resp"},
         false,
         "Acos20: no open session",
         "error in webcall acos 20",
         "error in webcall Acos 20 invalid statuscode=",
         "error acos step 20",
         ""},
        {"Acos30",
         [](ServerCommunication& s, Outs& o, int&) { return s.Acos30("VK_DEC", "RND_ICC", o[0]); },
         "/acos/step30",
         Json,
         Pretty(Named({"VK_DEC", "RND_ICC"})),
         {"AUTH_IFD"},
         false,
         "Acos30: no open session",
         "error in webcall acos 30",
         "error in webcall Acos 30 invalid statuscode=",
         "error acos 30",
         ""},
        {"Acos40",
         [](ServerCommunication& s, Outs& o, int&) {
             return s.Acos40("AUTH_ICC_DEC", o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7]);
         },
         "/acos/step40",
         Json,
         Pretty(Named({"AUTH_ICC_DEC"})),
         {"dec_cert_apdu", "dec_cert_resp", "dec_data_apdu", "dec_data_resp", "dec_pin_puk_apdu", "dec_pin_puk_resp",
          "dec_infobox_apdu", "dec_infobox_resp"},
         false,
         "Acos40: no open session",
         "error in webcall acos 40",
         "error in webcall Acos 40 invalid statuscode=",
         "error acos 40",
         ""},
        {"AcosDone",
         [](ServerCommunication& s, Outs&, int&) { return s.AcosDone(); },
         "/acos/done",
         NoBody,
         "",
         {},
         false,
         "AcosDone: no open session",
         "error in webcall acos done",
         "error in webcall AcosDone invalid statuscode=",
         "error acos done",
         ""},
        {"Cardos0",
         [](ServerCommunication& s, Outs& o, int&) {
             return s.Cardos0("EF_Version", "C_X509_CH_DS", "C_X509_CA_CS", "RND_ICC", "RND_IFD", o[0]);
         },
         "/cardos/step0",
         Json,
         Pretty(Named(cardos0In)),
         {"AUTH_IFD"},
         false,
         "Cardos0: no open session",
         "error in webcall Cardos0",
         "error in webcall Cardos0 invalid statuscode=",
         "error acos 0",
         "Cardos0 OK"},
        {"Cardos10",
         [](ServerCommunication& s, Outs& o, int&) { return s.Cardos10("AuthIcc", o[0]); },
         "/cardos/step10",
         Json,
         Pretty(Named({"AuthIcc"})),
         {"MacRequest"},
         false,
         "Cardos10: no open session",
         "error in webcall Cardos10",
         "error in webcall Cardos10 invalid statuscode=",
         "error acos 10",
         "Cardos10 OK"},
        {"Cardos20",
         [](ServerCommunication& s, Outs&, int&) { return s.Cardos20("SMPuKSS"); },
         "/cardos/step20",
         Json,
         Pretty(Named({"SMPuKSS"})),
         {},
         false,
         "Cardos20: no open session",
         "error in webcall Cardos20",
         "error in webcall Cardos20 invalid statuscode=",
         "error acos 20",
         "Cardos20 OK"},
        {"IssueCertsCardos",
         [](ServerCommunication& s, Outs&, int&) { return s.IssueCertsCardos(); },
         "/cardos/issue",
         NoBody,
         "",
         {},
         false,
         "IssueCertsCardos: no open session",
         "error in webcall cardos issue",
         "error in webcall cardos issue invalid statuscode=",
         "error cardos issue",
         ""},
        {"Cardos30",
         [](ServerCommunication& s, Outs& o, int&) { return s.Cardos30(o[0], o[1], o[2], o[3], o[4]); },
         "/cardos/step30",
         Json,
         "{}",
         {"sig_cert_apdu", "sig_cert_resp", "sig_set_tpin_apdu", "sig_set_tpin_resp", "sig_puk"},
         false,
         "Cardos30: no open session",
         "error in webcall Cardos30",
         "error in webcall Cardos30 invalid statuscode=",
         "error acos 30",
         "Cardos30 OK"},
        {"Cardos40",
         [](ServerCommunication& s, Outs& o, int&) {
             return s.Cardos40("C_X509_CH_AUT", "C_X509_CA_CS", "RND_ICC", "RND_IFD", o[0]);
         },
         "/cardos/step40",
         Json,
         Pretty(Named(cardos40In)),
         {"AUTH_IFD"},
         false,
         "Cardos40: no open session",
         "error in webcall Cardos40",
         "error in webcall Cardos40 invalid statuscode=",
         "error acos 40",
         "Cardos40 OK"},
        {"Cardos50",
         [](ServerCommunication& s, Outs&, int&) { return s.Cardos50("AuthIcc"); },
         "/cardos/step50",
         Json,
         Pretty(Named({"AuthIcc"})),
         {},
         false,
         "Cardos50: no open session",
         "error in webcall Cardos50",
         "error in webcall Cardos50 invalid statuscode=",
         "error acos 50",
         "Cardos50 OK"},
        {"Cardos60",
         [](ServerCommunication& s, Outs& o, int&) { return s.Cardos60(o[0], o[1], o[2], o[3]); },
         "/cardos/step60",
         Json,
         "{}",
         {"enc_cert_apdu", "enc_cert_resp", "enc_key_apdu", "enc_key_resp"},
         true,
         "Cardos60: no open session",
         "error in webcall Cardos60",
         "error in webcall Cardos60 invalid statuscode=",
         "error acos 60",
         "Cardos60 OK"},
        {"Cardos70",
         [](ServerCommunication& s, Outs& o, int&) { return s.Cardos70("RND_ICC", "RND_IFD", o[0]); },
         "/cardos/step70",
         Json,
         Pretty(Named({"RND_ICC", "RND_IFD"})),
         {"AUTH_IFD"},
         true,
         "Cardos70: no open session",
         "error in webcall Cardos70",
         "error in webcall Cardos70 invalid statuscode=",
         "error acos 70",
         "Cardos70 OK"},
        {"Cardos80",
         [](ServerCommunication& s, Outs& o, int&) { return s.Cardos80("AuthIcc", o[0]); },
         "/cardos/step80",
         Json,
         Pretty(Named({"AuthIcc"})),
         {"PersData"},
         true,
         "Cardos80: no open session",
         "error in webcall Cardos80",
         "error in webcall Cardos80 invalid statuscode=",
         "error acos 80",
         "Cardos80 OK"},
        {"Cardos90",
         [](ServerCommunication& s, Outs& o, int&) { return s.Cardos90(o[0], o[1]); },
         "/cardos/step90",
         Json,
         "{}",
         {"card_set_pin", "card_set_puk"},
         true,
         "Cardos90: no open session",
         "error in webcall Cardos90",
         "error in webcall Cardos90 invalid statuscode=",
         "error cardos 90",
         "Cardos90 OK"},
        {"CardosDone",
         [](ServerCommunication& s, Outs&, int&) { return s.CardosDone(); },
         "/cardos/done",
         NoBody,
         "",
         {},
         false,
         "CardosDone: no open session",
         "error in webcall cardos done",
         "error in webcall CardosDone invalid statuscode=",
         "error CardosDone",
         ""},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Operations that empty their outputs first leave "" behind on every failure, even without
        // a session. The others must leave the callers' "old" values in place.
        const std::string untouched = c.emptiesFirst ? "" : "old";
        // The second loop checks the slots past this operation's outputs, so no operation writes
        // more outputs than it declares.
        auto expectOutputs = [&](const std::vector<std::string>& expected) {
            for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(m_Outs[i], expected[i]) << c.outputs[i];
            for (size_t i = c.outputs.size(); i < m_Outs.size(); ++i) EXPECT_EQ(m_Outs[i], "old") << "unused " << i;
        };
        const std::vector<std::string> allUntouched(c.outputs.size(), untouched);
        int result = -7;
        // Resets all eight slots, the result and the log before each call, so every phase sees
        // only its own effects.
        auto call = [&] {
            m_Outs.assign(8, "old");
            result = -7;
            ClearLog();
            return c.invoke(*m_Client, m_Outs, result);
        };
        std::string allOutputs;
        std::vector<std::string> filled;
        // Members are appended in reverse, so replies list outputs opposite to the parameter
        // order. Filling them all correctly shows that they are read by name, not by position.
        for (auto it = c.outputs.rbegin(); it != c.outputs.rend(); ++it)
            allOutputs += ", \"" + *it + "\": \"val-" + *it + "\"";
        for (const auto& name : c.outputs) filled.push_back("val-" + name);

        // Without a session nothing is sent.
        m_Client = std::make_unique<ServerCommunication>();
        const size_t before = RequestCount();
        EXPECT_FALSE(call());
        EXPECT_EQ(AppLogLines(Quarvel::DBG_ERROR), std::vector<std::string>{c.noSession});
        EXPECT_EQ(RequestCount(), before);
        // Outputs must already be in their failure state when the call stops for lack of a
        // session.
        expectOutputs(allUntouched);

        // The id "s 1" shows up as s%201 in every later path.
        OpenSession(*m_Client, "s 1");

        // "done" is tried three times where the service may have carried it out.
        const int tries = c.path.size() > 5 && c.path.compare(c.path.size() - 5, 5, "/done") == 0 ? 3 : 1;

        // The request as sent; the connection closes without an answer.
        for (int i = 0; i < tries; ++i) m_Server->Push("");
        // Even operations without a body go out as POST, and the HTTP client logs that method in
        // the error line just before the operation's own error.
        EXPECT_FALSE(call());
        const auto errors = AppLogLines(Quarvel::DBG_ERROR);
        ASSERT_GE(errors.size(), 2u);
        EXPECT_EQ(errors[errors.size() - 2], "Error in HTTPClient CURL Method: POST");
        EXPECT_EQ(errors.back(), c.callFailure);
        const std::string raw = LastRequest();
        EXPECT_EQ(RequestLine(raw), "POST /Fenrola/v1/Session/s%201" + c.path + " HTTP/1.1");
        EXPECT_EQ(BodyOf(raw), c.body == Json ? c.requestBody : "");
        EXPECT_EQ(Count(Head(raw), "\r\nContent-Type: application/json\r\n"), c.body == Json ? 1u : 0u) << raw;
        EXPECT_EQ(Count(Head(raw), "\r\nContent-Type:"), 1u) << raw;
        if (c.body == NoBody) {
            // A request without a body still carries one Content-Type header that is not JSON,
            // plus an explicit Content-Length of 0.
            EXPECT_EQ(Count(Head(raw), "\r\nContent-Length: 0\r\n"), 1u) << raw;
        }
        expectOutputs(allUntouched);

        // A bad status fails whatever the body says.
        for (int i = 0; i < tries; ++i)
            m_Server->Push(ScriptedServer::Http(500, "Internal Server Error", "{\"result\": 0" + allOutputs + "}"));
        EXPECT_FALSE(call());
        // The error text is the row's prefix followed by the status number, here "500".
        EXPECT_EQ(LastAppError(), c.badStatus + "500");
        expectOutputs(allUntouched);

        // Refused by the server.
        const std::string refusal = "{\"result\": 5" + allOutputs + "}";
        m_Server->Push(Ok(refusal));
        EXPECT_FALSE(call());
        EXPECT_EQ(LastAppError(), c.refusal);
        const auto lines = AppLogEntries();
        // The body logged before the refusal error has the form "ResponseBody_ACOS ... \n"
        // followed by the reply. Only Acos0 writes it, so the check requires it there and its
        // absence everywhere else.
        const bool bodyLogged = lines.size() >= 2 && lines[lines.size() - 2].type == Quarvel::DBG_MESSAGE &&
                                lines[lines.size() - 2].message == "ResponseBody_ACOS ... \n" + refusal;
        EXPECT_EQ(bodyLogged, std::string(c.name) == "Acos0");
        // Only the two contract operations copy the refusal code 5 into result; every other
        // operation leaves it at -7.
        EXPECT_EQ(result, c.name == std::string("CreateContract") || c.name == std::string("CreateContract2") ? 5 : -7);
        expectOutputs(allUntouched);

        // Accepted: every output filled, whatever the order of the members.
        m_Server->Push(Ok("{\"result\": 0" + allOutputs + "}"));
        EXPECT_TRUE(call());
        // The accepting reply lists outputs in reverse order, yet each parameter gets "val-" plus
        // its own member name.
        expectOutputs(filled);
        EXPECT_TRUE(AppLogLines(Quarvel::DBG_ERROR).empty());
        EXPECT_EQ(AppLogEntries().back().message, c.success.empty() ? "End execute HTTPClient CURL" : c.success);

        // The last output not a string: the ones before it are kept.
        if (!c.outputs.empty()) {
            std::string answer = "{\"result\": 0";
            for (size_t i = 0; i + 1 < c.outputs.size(); ++i)
                answer += ", \"" + c.outputs[i] + "\": \"val-" + c.outputs[i] + "\"";
            // The last output is the number 17 instead of a string. The error names that member,
            // the outputs before it are filled, and the last one stays in its failure state.
            answer += ", \"" + c.outputs.back() + "\": 17}";
            m_Server->Push(Ok(answer));
            EXPECT_FALSE(call());
            EXPECT_EQ(LastAppError(), "error json object has no " + c.outputs.back());
            std::vector<std::string> partly = filled;
            partly.back() = untouched;
            expectOutputs(partly);
        }
    }
}

// "done" after a lost answer: tried again after a transport failure, a 5xx
// status or an unreadable answer, at most three times in all; a refusal or
// another status is final.
TEST_F(ServerCommunicationTest, DoneIsRepeatedWhileItsOutcomeIsUnknown) {
    const std::string ok = Ok("{\"result\": 0}");
    const std::string unavailable = ScriptedServer::Http(503, "Service Unavailable", "{\"result\": 0}");
    const std::string notJson = Ok("<html>busy</html>");
    struct Case {
        const char* name;
        std::vector<std::string> answers; // "" closes without an answer
        bool succeeds;
        size_t requests;
    };
    // Retries follow a transport failure, a 503, an answer that is not JSON or an answer without
    // "result". A refusal or a 404 ends at once. The third unavailable answer also ends it, with
    // failure.
    const Case cases[] = {
        {"answered at once", {ok}, true, 1},
        {"dropped, then answered", {"", ok}, true, 2},
        {"503, unreadable, then answered", {unavailable, notJson, ok}, true, 3},
        {"no result member, then answered", {Ok("{}"), ok}, true, 2},
        {"three times unavailable", {unavailable, unavailable, unavailable}, false, 3},
        {"refused", {Ok("{\"result\": 6}")}, false, 1},
        {"404", {ScriptedServer::Http(404, "Not Found", "{\"result\": 9}")}, false, 1},
    };
    for (const Case& c : cases) {
        // Both "done" operations share the same retry rules, so every case runs against each of
        // them.
        for (const bool cardos : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (cardos ? " (CardOS)" : " (ACOS)"));
            ServerCommunication server;
            OpenSession(server);
            for (const auto& answer : c.answers) m_Server->Push(answer);
            const size_t before = RequestCount();
            EXPECT_EQ(cardos ? server.CardosDone() : server.AcosDone(), c.succeeds);
            EXPECT_EQ(RequestCount() - before, c.requests);
            const std::string path = cardos ? "/cardos/done" : "/acos/done";
            // Each retry sends the same path again, with the session id unchanged.
            EXPECT_EQ(RequestLine(LastRequest()), "POST /Fenrola/v1/Session/s1" + path + " HTTP/1.1");
            // Each retry logs exactly one warning, so warnings are one fewer than requests.
            EXPECT_EQ(AppLogLines(Quarvel::DBG_WARNING).size(), c.requests - 1);
        }
    }
}

// Outputs are read in parameter order and reading stops at the first missing one, regardless of
// the order of members in the reply.
TEST_F(ServerCommunicationTest, OutputsAreReadInOrderUpToTheFirstMissingOne) {
    ServerCommunication server;
    OpenSession(server);

    std::string pk = "old", auth = "old", macRb = "old", macCp = "old";
    m_Server->Push(Ok("{\"result\": 0, \"MAC_CP\": \"4\", \"AUTH_IFD\": \"2\", \"PK_CGA_AUTH\": \"1\"}"));
    // MAC_RB is missing, so PK_CGA_AUTH and AUTH_IFD are filled while MAC_RB and MAC_CP keep
    // "old", although MAC_CP is present.
    EXPECT_FALSE(server.Acos0("a", "b", "c", "d", "e", pk, auth, macRb, macCp));
    EXPECT_EQ(LastAppError(), "error json object has no MAC_RB");
    EXPECT_EQ(pk, "1");
    EXPECT_EQ(auth, "2");
    EXPECT_EQ(macRb, "old");
    EXPECT_EQ(macCp, "old");

    std::string certApdu = "old", certResp = "old", keyApdu = "old", keyResp = "old";
    m_Server->Push(Ok("{\"result\": 0, \"enc_cert_apdu\": \"1\", \"enc_cert_resp\": \"2\", \"enc_key_resp\": \"4\"}"));
    // Cardos60 empties its outputs first, so the outputs after the missing enc_key_apdu read "",
    // even enc_key_resp, which the reply does hold.
    EXPECT_FALSE(server.Cardos60(certApdu, certResp, keyApdu, keyResp));
    EXPECT_EQ(LastAppError(), "error json object has no enc_key_apdu");
    EXPECT_EQ(certApdu, "1");
    EXPECT_EQ(certResp, "2");
    EXPECT_EQ(keyApdu, "");
    EXPECT_EQ(keyResp, "");
}

TEST_F(ServerCommunicationTest, StringValuesArePassedAsTheyAre) {
    ServerCommunication server;
    OpenSession(server);
    struct Case {
        const char* what;
        std::string json; // value as JSON text
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "\"\"", ""},
        {"hex", "\"00A4040C|9000;x\"", "00A4040C|9000;x"},
        {"escapes", "\"a\\\"b\\\\c\\n\\u00e4\"", "a\"b\\c\n\xc3\xa4"},
        {"escaped zero ends the text", "\"AB\\u0000CD\"", "AB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        std::string auth = "old";
        m_Server->Push(Ok("{\"result\": 0, \"AUTH_IFD\": " + c.json + "}"));
        EXPECT_TRUE(server.Cardos0("1", "2", "3", "4", "5", auth));
        EXPECT_EQ(auth, c.expected);
        // Each of these values counts as a normal success, not an error.
        EXPECT_EQ(AppLogEntries().back().message, "Cardos0 OK");
    }
}

// The session id goes into every later path and into the log: ids that
// could leave Session/<id>/, cut the text or forge log lines are refused;
// any other id is kept and percent-encoded.
TEST_F(ServerCommunicationTest, SessionIdsAreCheckedAndEncoded) {
    ServerCommunication server;
    OpenSession(server, "first");
    struct Case {
        const char* what;
        std::string json; // the id as JSON text
        bool ok;
        std::string id;
        std::string path; // of a later step
    } cases[] = {
        {"empty", "\"\"", false, "first", ""},
        {"dot", "\".\"", false, "first", ""},
        {"dot dot", "\"..\"", false, "first", ""},
        {"NUL", "\"a\\u0000b\"", false, "first", ""},
        {"newline", "\"a\\nERROR forged\"", false, "first", ""},
        {"tab", "\"a\\tb\"", false, "first", ""},
        {"DEL", "\"a\\u007fb\"", false, "first", ""},
        {"2000 bytes", "\"" + std::string(2000, 'a') + "\"", false, "first", ""},
        {"duplicate", "\"a\", \"sessionid\": \"b\"", false, "first", ""},
        {"1024 bytes", "\"" + std::string(1024, 'a') + "\"", true, std::string(1024, 'a'),
         "/Fenrola/v1/Session/" + std::string(1024, 'a') + "/cardos/step20"},
        {"service characters", "\"S 7/q+z~a.b_c-d\"", true, "S 7/q+z~a.b_c-d",
         "/Fenrola/v1/Session/S%207%2Fq%2Bz~a.b_c-d/cardos/step20"},
        {"dots inside", "\"a/../b\"", true, "a/../b", "/Fenrola/v1/Session/a%2F..%2Fb/cardos/step20"},
        {"three dots", "\"...\"", true, "...", "/Fenrola/v1/Session/.../cardos/step20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        m_Server->Push(Ok("{\"sessionid\": " + c.json + "}"));
        EXPECT_EQ(server.CreateSession(), c.ok);
        EXPECT_EQ(server.GetSessionId(), c.id);
        if (!c.ok) {
            // A duplicate sessionid member has its own error text; every other refusal reports
            // that there is no usable sessionid.
            EXPECT_EQ(LastAppError(), c.what == std::string("duplicate") ? "error json object has duplicate member"
                                                                         : "error json object has no sessionid");
            continue;
        }
        EXPECT_EQ(AppLogEntries().back().message, "CreateSession: " + c.id);
        m_Server->Push(Ok("{\"result\": 0}"));
        // Cardos20 serves as the later step because it sends a JSON body and has no outputs, so
        // only its request line matters here.
        EXPECT_TRUE(server.Cardos20("00"));
        EXPECT_EQ(RequestLine(LastRequest()), "POST " + c.path + " HTTP/1.1");
    }
}

// The path reaches the service as built: no dot segment is resolved away.
TEST_F(ServerCommunicationTest, RequestPathIsSentAsBuilt) {
    // This override replaces the fixture's service URL for this test only. It must come before the
    // client is built, because the client reads the URL at construction.
    ScopedEnv url("FENROLA_SERVICE_URL",
                  "https://localhost:" + std::to_string(m_Server->Port()) + "/a/./b/../Fenrola/v1/");
    ServerCommunication server;
    m_Server->Push(Ok("{\"sessionid\": \"s\"}"));
    ASSERT_TRUE(server.CreateSession());
    // The "." and ".." segments of the configured URL reach the server unchanged.
    EXPECT_EQ(RequestLine(LastRequest()), "POST /a/./b/../Fenrola/v1/Session HTTP/1.1");
}

// Service text in the log: control characters escaped, cut at 4 KiB with the
// total length noted.
TEST_F(ServerCommunicationTest, ServiceTextInTheLogIsEscapedAndCut) {
    ServerCommunication server;
    OpenSession(server);
    // 50000 "y" characters plus 22 characters of surrounding JSON make the 50022 bytes noted in
    // the log after the first 4096.
    const std::string big = "{\"result\": 3, \"x\": \"" + std::string(50000, 'y') + "\"}";
    struct Case {
        const char* what;
        std::string body;
        std::string logged;
    } cases[] = {
        {"line breaks", "{\"result\": 3,\n\"x\": \"y\"}", "{\"result\": 3,\\x0A\"x\": \"y\"}"},
        {"50 KB", big, big.substr(0, 4096) + "... (50022 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        std::string a = "a", b = "b", d = "d", e = "e";
        m_Server->Push(Ok(c.body));
        EXPECT_FALSE(server.Acos0("1", "2", "3", "4", "5", a, b, d, e));
        // Both replies refuse with result 3. Acos0 logs the body before reporting the refusal, so
        // the escaped and shortened form shows up as a message line.
        EXPECT_TRUE(Logged(Quarvel::DBG_MESSAGE, "ResponseBody_ACOS ... \n" + c.logged));
        EXPECT_EQ(LastAppError(), "error acos 0");
    }

    // A backslash is escaped too, so an escape in the log is always ours.
    ClearLog();
    // The JSON text holds an escaped backslash, so the id is a, a real backslash, then "x0Ab". It
    // contains no newline.
    m_Server->Push(Ok("{\"sessionid\": \"a\\\\x0Ab\"}"));
    ASSERT_TRUE(server.CreateSession());
    EXPECT_EQ(server.GetSessionId(), "a\\x0Ab");
    // The backslash is logged as \x5C, so the id cannot pass for the escaped newline \x0A in the
    // log.
    EXPECT_EQ(AppLogEntries().back().message, "CreateSession: a\\x5Cx0Ab");
}

} // namespace
