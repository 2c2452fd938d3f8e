// Fault injection: the option forms, the table, and each kind over HTTPS.
#include "ServiceFixture.h"

namespace fenrola::testbed::service {
namespace {

// "@n" sets times, 1 when absent; kinds without a value leave number 0 and member empty.
TEST(FaultSpecTest, ParsesTheCommandLineForm) {
    struct Case {
        const char* spec;
        std::string target;
        FaultKind kind;
        // Numeric value of the kind (status code, result, delay in ms); member holds text values
        // instead: member names, a comma list, or result text.
        int number;
        std::string member;
        int times;
    } cases[] = {
        {"acos/step20:status=503", "acos/step20", FaultKind::Status, 503, "", 1},
        {"Contract:result=7@3", "Contract", FaultKind::Result, 7, "", 3},
        {"cardos/step30:missing=sig_puk@0", "cardos/step30", FaultKind::MissingMember, 0, "sig_puk", 0},
        {"Session:notjson", "Session", FaultKind::NotJson, 0, "", 1},
        {"*:delay=250", "*", FaultKind::Delay, 250, "", 1},
        {"Delete:drop@0", "Delete", FaultKind::Drop, 0, "", 0},
        {"cardos/step60:empty=enc_key_apdu,enc_key_resp", "cardos/step60", FaultKind::EmptyMember, 0,
         "enc_key_apdu,enc_key_resp", 1},
        {"Contract:resulttext=1e999", "Contract", FaultKind::ResultText, 0, "1e999", 1},
    };
    for (const auto& c : cases) {
        Fault f;
        std::string error;
        // ASSERT because the field checks below mean nothing for a spec that failed to parse.
        ASSERT_TRUE(ParseFaultSpec(c.spec, f, error)) << c.spec << ": " << error;
        EXPECT_EQ(f.target, c.target) << c.spec;
        EXPECT_EQ(f.kind, c.kind) << c.spec;
        EXPECT_EQ(f.number, c.number) << c.spec;
        EXPECT_EQ(f.member, c.member) << c.spec;
        EXPECT_EQ(f.times, c.times) << c.spec;
    }
}

TEST(FaultSpecTest, RefusesBadSpecs) {
    // Refused: no kind, a kind missing its value, a value on a valueless kind, status outside
    // 100..599 as 99 and 600 show, an unknown kind, negative delay or times, an empty target,
    // empty member lists, a result too large for an int, and empty or malformed result text.
    for (const char* spec :
         {"acos/step20", "acos/step20:status", "x:drop=1", "x:notjson=", "x:status=abc", "x:status=99", "x:status=600",
          "x:teleport", "x:delay=-1", "x:result=1@-1", "x:result=1@", ":drop", "x:missing=", "x:empty=", "x:empty",
          "x:result=99999999999", "x:resulttext=", "x:resulttext", "x:resulttext=1,\"a\":2"}) {
        Fault f;
        std::string error;
        EXPECT_FALSE(ParseFaultSpec(spec, f, error)) << spec;
        // Each refusal must come with an error message.
        EXPECT_FALSE(error.empty()) << spec;
    }
}

// Spec to Fault to JSON to Fault to JSON must give the same JSON text, which covers every field
// without listing them.
TEST(FaultSpecTest, JsonFormRoundTripsAndRefusesWrongTypes) {
    for (const char* spec : {"acos/step20:status=503@2", "cardos/step30:missing=sig_puk@0", "Session:drop",
                             "acos/step40:empty=dec_cert_apdu,dec_cert_resp", "Contract2:resulttext=-2147483649"}) {
        Fault f, back;
        std::string error;
        ASSERT_TRUE(ParseFaultSpec(spec, f, error)) << error;
        ASSERT_TRUE(ParseFaultJson(FaultToJson(f), back, error)) << spec << ": " << error;
        EXPECT_EQ(FaultToJson(back), FaultToJson(f)) << spec;
    }
    // Refused JSON: a string status, a numeric member name, a value on drop, result without a
    // value, no target, times as a string, an array, and text that is not JSON.
    for (const char* json :
         {R"({"target": "Session", "kind": "status", "value": "503"})",
          R"({"target": "Session", "kind": "missing", "value": 3})",
          R"({"target": "Session", "kind": "drop", "value": 1})", R"({"target": "Session", "kind": "result"})",
          R"({"kind": "drop"})", R"({"target": "Session", "kind": "drop", "times": "1"})", "[]", "drop"}) {
        Fault f;
        std::string error;
        EXPECT_FALSE(ParseFaultJson(json, f, error)) << json;
    }
}

TEST(FaultTableTest, DelaysAddUpAndTheFirstOtherFaultWins) {
    FaultTable table;
    // Faults go in in this order, and the order decides which action a Take picks.
    auto add = [&](const char* spec) {
        Fault f;
        std::string error;
        ASSERT_TRUE(ParseFaultSpec(spec, f, error)) << error;
        table.Add(f);
    };
    add("acos/step0:delay=100");
    add("*:delay=20@0");
    add("acos/step0:result=3");
    add("acos/step0:status=500@2");

    // Delays from every matching fault add up (100 + 20 = 120), and the first non-delay fault
    // added for the target (result=3) is used up.
    FaultTable::Plan p = table.Take("acos/step0");
    EXPECT_EQ(p.delayMs, 120);
    ASSERT_TRUE(p.action);
    EXPECT_EQ(p.action->kind, FaultKind::Result);

    p = table.Take("acos/step0");
    // The 100 ms delay had times 1 and is gone; the @0 wildcard delay stays, and status@2 now acts
    // for the first time.
    EXPECT_EQ(p.delayMs, 20);
    ASSERT_TRUE(p.action);
    EXPECT_EQ(p.action->kind, FaultKind::Status);

    p = table.Take("Session");
    // Only the wildcard delay matches "Session", so there is a delay but no action.
    EXPECT_EQ(p.delayMs, 20);
    EXPECT_FALSE(p.action);

    p = table.Take("acos/step0");
    ASSERT_TRUE(p.action);
    // The second and last use of status@2; after it no action is left for acos/step0.
    EXPECT_EQ(p.action->kind, FaultKind::Status);
    EXPECT_FALSE(table.Take("acos/step0").action);
    // Faults whose uses ran out leave the list; only the "@0" delay remains.
    EXPECT_EQ(table.List().size(), 1u); // only the persistent delay is left
}

class ServiceFaultTest : public ServiceFixture {
protected:
    // Faults go to the control endpoint _fault as JSON, which must accept them with status 200 and
    // result 0.
    void AddFault(const std::string& json) {
        Reply r = Post("_fault", json);
        ASSERT_EQ(r.status, 200) << json << ": " << r.body;
        ASSERT_EQ(r.Result(), 0) << r.body;
    }
};

// Each case adds a one-shot fault, sends one request that must show it, then a second that must be
// served normally.
TEST_F(ServiceFaultTest, EachKindOnOpeningASession) {
    StartService();
    struct Case {
        std::string fault;
        bool answered;
        int status;
        bool json;
        int result; // -1: no "result"
        bool sessionid;
    } cases[] = {
        {R"({"target": "Session", "kind": "status", "value": 503})", true, 503, true, 0, false},
        {R"({"target": "Session", "kind": "result", "value": 7})", true, 200, true, 7, false},
        {R"({"target": "Session", "kind": "missing", "value": "sessionid"})", true, 200, true, 0, false},
        {R"({"target": "Session", "kind": "missing", "value": "result"})", true, 200, true, -1, true},
        {R"({"target": "Session", "kind": "notjson"})", true, 200, false, -1, false},
        {R"({"target": "Session", "kind": "delay", "value": 50})", true, 200, true, 0, true},
        {R"({"target": "Session", "kind": "drop"})", false, 0, false, -1, false},
        {R"({"target": "*", "kind": "status", "value": 500})", true, 500, true, 0, false},
    };
    for (const auto& c : cases) {
        AddFault(c.fault);
        Reply r = Post("Session");
        // A dropped request gets no HTTP answer, so status stays at the Reply default of 0 and the
        // body is not JSON.
        EXPECT_EQ(r.answered, c.answered) << c.fault;
        EXPECT_EQ(r.status, c.status) << c.fault << ": " << r.body;
        EXPECT_EQ(r.IsObject(), c.json) << c.fault << ": " << r.body;
        // For example missing=result answers 200 with an object that has a sessionid but no
        // "result", which Result() reports as -1.
        EXPECT_EQ(r.Result(), c.result) << c.fault << ": " << r.body;
        EXPECT_EQ(r.HasString("sessionid"), c.sessionid) << c.fault << ": " << r.body;
        // One-shot: the next request is served as usual.
        Reply next = Post("Session");
        EXPECT_EQ(next.status, 200) << c.fault;
        EXPECT_TRUE(next.HasString("sessionid")) << c.fault << ": " << next.body;
    }
}

TEST_F(ServiceFaultTest, FaultsHitOnlyTheirTarget) {
    StartService();
    std::string id = OpenSession();
    // "times": 0 keeps the fault active, as the two 502 answers below show.
    AddFault(R"({"target": "cardos/step30", "kind": "status", "value": 502, "times": 0})");
    AddFault(R"({"target": "Contract", "kind": "result", "value": 100})");
    // A step the faults do not target gets the service's usual no-contract answer.
    EXPECT_EQ(Post(SessionPath(id, "acos/step20")).Result(), kResultNoContract);
    EXPECT_EQ(Post(SessionPath(id, "cardos/step30"), "{}").status, 502);
    EXPECT_EQ(Post(SessionPath(id, "cardos/step30"), "{}").status, 502);
    // The fault answers before the body is looked at.
    Reply contract = Post(SessionPath(id, "Contract"), "not even JSON");
    EXPECT_EQ(contract.status, 200);
    EXPECT_EQ(contract.Result(), 100);
    // The one-shot fault is used up, so the same non-JSON body now gets 400.
    EXPECT_EQ(Post(SessionPath(id, "Contract"), "not even JSON").status, 400);
    // The control endpoints are never faulted.
    AddFault(R"({"target": "*", "kind": "drop", "times": 0})");
    // _status is answered despite the wildcard drop, while Session is dropped.
    EXPECT_EQ(Get("_status").status, 200);
    EXPECT_FALSE(Post("Session").answered);
}

TEST_F(ServiceFaultTest, CountsAndClearing) {
    // Faults can also come from ServiceOptions at start; GET _fault lists them.
    ServiceOptions options;
    Fault f;
    std::string error;
    ASSERT_TRUE(ParseFaultSpec("Session:status=503@2", f, error)) << error;
    options.faults.push_back(f);
    StartService(options);

    Reply list = Get("_fault");
    ASSERT_TRUE(list.IsObject()) << list.body;
    ASSERT_EQ(list.json["faults"].Size(), 1u) << list.body;
    EXPECT_STREQ(list.json["faults"][0]["kind"].GetString(), "status");

    EXPECT_EQ(Post("Session").status, 503);
    EXPECT_EQ(Post("Session").status, 503);
    // "@2" means two faulted answers, then normal service.
    EXPECT_EQ(Post("Session").status, 200);

    AddFault(R"({"target": "Session", "kind": "drop", "times": 0})");
    EXPECT_FALSE(Post("Session").answered);
    EXPECT_FALSE(Post("Session").answered);
    // DELETE _fault removes every fault, the persistent drop included.
    EXPECT_EQ(Delete("_fault").status, 200);
    EXPECT_EQ(Post("Session").status, 200);
    EXPECT_EQ(Get("_fault").json["faults"].Size(), 0u);

    Reply bad = Post("_fault", R"({"target": "Session", "kind": "teleport"})");
    EXPECT_EQ(bad.status, 400);
    // An unknown kind through the endpoint is a 400 with the malformed result, like a bad body.
    EXPECT_EQ(bad.Result(), kResultMalformed);
}

TEST_F(ServiceFaultTest, DelayOutlastsAClientTimeout) {
    StartService();
    AddFault(R"({"target": "Session", "kind": "delay", "value": 3000})");
    auto cli = Client();
    // Zero seconds plus 300000 µs gives a 300 ms read timeout, well under the 3000 ms delay.
    cli->set_read_timeout(0, 300 * 1000);
    auto res = cli->Post((std::string(kBasePath) + "Session").c_str());
    EXPECT_FALSE(res);
    // A read timeout, not a connection or TLS error: the connection and handshake succeeded.
    EXPECT_EQ(res.error(), httplib::Error::Read);
}

TEST_F(ServiceFaultTest, DroppedRequestIsLoggedAndNotCarriedOut) {
    StartService();
    AddFault(R"({"target": "Session", "kind": "drop"})");
    EXPECT_FALSE(Post("Session").answered);
    EXPECT_EQ(Service().Counts().sessionsOpened, 0u);
    std::vector<std::string> log = Log();
    // A dropped request is logged with status 444.
    EXPECT_NE(std::find(log.begin(), log.end(), "POST /Fenrola/v1/Session 444"), log.end());
}

// A slow answer arrives whole for a patient client, the call carried out;
// an endless one goes on for as long as the client reads, the call not
// carried out.
TEST_F(ServiceFaultTest, TrickleAndEndlessAnswers) {
    StartService();
    // The default client's 20 s read timeout is patient enough to receive the trickled answer
    // whole.
    AddFault(R"({"target": "Session", "kind": "trickle", "value": 1000})");
    Reply slow = Post("Session");
    EXPECT_EQ(slow.status, 200);
    EXPECT_TRUE(slow.HasString("sessionid")) << slow.body;
    EXPECT_EQ(Service().Counts().sessionsOpened, 1u);

    AddFault(R"({"target": "Session", "kind": "endless"})");
    // 4 MiB; once received reaches it the receiver returns false, httplib stops reading and send()
    // returns false.
    const size_t enough = 4 * 1024 * 1024;
    size_t received = 0;
    httplib::Request req;
    req.method = "POST";
    req.path = std::string(kBasePath) + "Session";
    req.content_receiver = [&](const char*, size_t length, uint64_t, uint64_t) {
        received += length;
        return received < enough;
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    EXPECT_FALSE(Client()->send(req, res, error));
    EXPECT_GE(received, enough);
    // Still one: the endless answer opened no session.
    EXPECT_EQ(Service().Counts().sessionsOpened, 1u);
}

} // namespace
} // namespace fenrola::testbed::service
