// Whole activations through the service over HTTPS, with the program's own
// card side driving emulated cards behind the testbed module.
#include <fstream>
#include <functional>
#include <thread>

#include <openssl/pem.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "ServiceFixture.h"
#include "service/TlsCredentials.h"
#include "testbed/protocol/ActivationRun.h"

namespace fenrola::testbed::service {
namespace {

using fenrola::testsupport::ProgramCard;
using fenrola::testsupport::TestbedReaders;

using PostFn = std::function<Reply(const std::string& path, const std::string& body)>;

// The engine interface on top of the service's HTTP calls, so that the card
// side runs exactly as against the engine in-process.
class HttpActivation : public Activation {
public:
    // Step percent-encodes the session id into every path.
    HttpActivation(PostFn post, std::string sessionId) : post_(std::move(post)), id_(std::move(sessionId)) {}

    // Posts to Session/<id>/<step>. No answer, an HTTP status other than 200, or a nonzero result
    // code each fail with a message in error. On success, out is replaced by the reply's string
    // members, and members of other types are dropped.
    bool Step(const std::string& step, const Fields& in, Fields& out, std::string& error) override {
        Reply r = post_("Session/" + PercentEncode(id_) + "/" + step, Body(step, in));
        if (!r.answered) {
            error = "no answer: " + httplib::to_string(r.error);
            return false;
        }
        if (r.status != 200 || r.Result() != 0) {
            error = "status " + std::to_string(r.status) + ": " + r.body;
            return false;
        }
        out.clear();
        for (auto& m : r.json.GetObject())
            if (m.value.IsString())
                out[m.name.GetString()] = std::string(m.value.GetString(), m.value.GetStringLength());
        // A successful step whose name ends in "/done" (e.g. "acos/done") marks completion; a
        // failed one never does.
        if (step.size() > 5 && step.compare(step.size() - 5, 5, "/done") == 0) completed_ = true;
        return true;
    }
    bool Completed() const override { return completed_; }
    // No certificates come back over HTTP, so the tests compare the service's stored PEM files
    // instead.
    std::vector<Bytes> IssuedCertificates() const override { return {}; }

private:
    // The program posts these steps without a body, the others as JSON ("{}" when empty).
    static std::string Body(const std::string& step, const Fields& in) {
        // Any fields passed for these steps are discarded.
        if (step == "acos/issue" || step == "acos/step20" || step == "acos/done" || step == "cardos/issue" ||
            step == "cardos/done")
            return "";
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        w.StartObject();
        for (const auto& m : in) {
            w.Key(m.first.c_str());
            w.String(m.second.c_str());
        }
        w.EndObject();
        return buf.GetString();
    }

    PostFn post_;
    std::string id_;
    bool completed_ = false;
};

// Body for the ACOS Contract call, with chip inserted as extCardNr.
std::string AcosContract(const std::string& chip) {
    return R"({"prefix": "UID", "number": "ATU12345678", "email": "kasse@example.at", "extCardNr": ")" + chip +
           R"(", "acosversion": 4.0})";
}
// Body for Contract2, used for CardOS; it adds chipType and chipVersion.
std::string CardosContract(const std::string& chip) {
    return R"({"prefix": "GLN", "number": "9012345000004", "email": "kasse@example.at", "extCardNr": ")" + chip +
           R"(", "chipType": "CARDOS", "chipVersion": "5.3"})";
}

// Returns empty when the file can't be read or holds no PEM certificate. i2d_X509 runs twice:
// first with nullptr to get the size, then to fill der through an advancing pointer.
Bytes PemFileToDer(const std::string& path) {
    std::string pem;
    if (!ReadWholeFile(path, pem)) return {};
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) return {};
    int len = i2d_X509(cert.get(), nullptr);
    Bytes der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(cert.get(), &p);
    return der;
}

class ActivationFlowTest : public ServiceFixture {
protected:
    PostFn Poster() {
        // Captures this, so the function must not outlive the fixture.
        return [this](const std::string& path, const std::string& body) { return Post(path, body); };
    }

    // Opens a session and makes the contract; empty when it was refused.
    std::string SessionWithContract(bool cardos, const std::string& chip, int& result) {
        // Each call opens a new session, so the same chip can be tried again and again.
        std::string id = OpenSession();
        Reply r = Post(SessionPath(id, cardos ? "Contract2" : "Contract"),
                       cardos ? CardosContract(chip) : AcosContract(chip));
        result = r.Result();
        // Refusals still answer 200; the outcome is carried in result.
        EXPECT_EQ(r.status, 200) << r.body;
        return result == 0 ? id : std::string();
    }

    // The certificates on the card are the ones the service stored as PEM.
    void ExpectStoredCertificates(const CardEmulator& card) {
        std::vector<CertificateObject> onCard = card.Certificates();
        ASSERT_EQ(onCard.size(), 2u);
        // The files are named by the normalized chip id with "-sig" and "-enc" suffixes, in the
        // certs folder of the state directory.
        const std::string base = StateDir() + "/certs/" + NormalizeChipId(card.ChipIdHex());
        Bytes sig = PemFileToDer(base + "-sig.pem"), enc = PemFileToDer(base + "-enc.pem");
        ASSERT_FALSE(sig.empty());
        ASSERT_FALSE(enc.empty());
        // Each card certificate must match the file for its label, and any other label is a
        // failure.
        for (const auto& c : onCard) {
            if (c.label == "C.CH.SIG")
                EXPECT_EQ(c.der, sig);
            else if (c.label == "C.CH.EKEY")
                EXPECT_EQ(c.der, enc);
            else
                ADD_FAILURE() << "unexpected certificate " << c.label;
        }
    }
};

TEST_F(ActivationFlowTest, AcosAndCardosActivationsThenAlreadyActivatedAcrossARestart) {
    StartService();
    struct Case {
        CardKind kind;
        bool cardos;
    } cases[] = {{CardKind::AcosA04, false}, {CardKind::AcosA03, false}, {CardKind::CardOS53, true}};
    std::vector<std::string> chips;
    for (const auto& c : cases) {
        // Each case gets a reader with only its own card kind, and ProgramCard drives the
        // program's card side against it.
        TestbedReaders readers({c.kind});
        ProgramCard program;
        const std::string chip = program->GetChipId();
        int result = -1;
        std::string id = SessionWithContract(c.cardos, chip, result);
        ASSERT_EQ(result, 0) << CardKindName(c.kind);
        HttpActivation http(Poster(), id);
        testing::RunResult run = c.cardos ? testing::RunCardos(program, http) : testing::RunAcos(program, http);
        ASSERT_TRUE(run.ok) << CardKindName(c.kind) << ": " << run.where;
        // A client that lost the answer to "done" asks again: the same answer, nothing issued twice.
        const Reply again = Post(SessionPath(id, c.cardos ? "cardos/done" : "acos/done"));
        EXPECT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(again.Result(), 0) << again.body;
        // The session is deleted before the saved card's certificates are compared with the stored
        // files.
        EXPECT_EQ(Delete("Session/" + id).status, 200);
        ExpectStoredCertificates(*readers.Saved());

        // The same chip id once more: refused as already activated.
        SessionWithContract(c.cardos, chip, result);
        EXPECT_EQ(result, kResultAlreadyActivated) << CardKindName(c.kind);
        // This is reached only after every assertion passed, so chips[i] lines up with cases[i] in
        // the loop after the restart.
        chips.push_back(chip);
    }
    // Three successful cases give three activations; the refused second contracts add none.
    EXPECT_EQ(Service().Counts().activations, 3u);
    // Two certificates per card (signature and secrecy); the repeated "done" issued none.
    EXPECT_EQ(Service().Counts().certificatesIssued, 6u);

    // Starting the service again; the refusals below show the activated chips survived the
    // restart.
    StartService();
    for (size_t i = 0; i < chips.size(); ++i) {
        int result = -1;
        SessionWithContract(cases[i].cardos, chips[i], result);
        EXPECT_EQ(result, kResultAlreadyActivated) << chips[i];
    }
}

TEST_F(ActivationFlowTest, EngineRefusalsAndFamilyRules) {
    StartService();
    TestbedReaders readers({CardKind::AcosA05});
    ProgramCard acos;
    const std::string acosChip = acos->GetChipId();
    auto cardos = CreateBlankCard(CardKind::CardOS53); // only its chip id is used
    int result = -1;

    // Steps the engine refuses, each on a fresh contract.
    struct Case {
        const char* call;
        std::string body;
    } engineCases[] = {
        {"acos/step20", ""}, // out of order
        {"acos/done", ""},
        {"acos/step0",
         R"({"PK_ICC_AUTH_CV_Cert": "zz", "RND_ICC": "00", "AUTH_ICC": "00", "RND_IFD": "00", "ID_IFD": "00"})"},
    };
    // Each refused step gets its own session and contract, so one refusal cannot affect the next
    // case.
    for (const auto& c : engineCases) {
        std::string id = SessionWithContract(false, acosChip, result);
        ASSERT_EQ(result, 0);
        Reply r = Post(SessionPath(id, c.call), c.body);
        EXPECT_EQ(r.status, 200) << c.call << ": " << r.body;
        EXPECT_EQ(r.Result(), kResultStepRefused) << c.call << " " << c.body << ": " << r.body;
        EXPECT_TRUE(r.HasString("message")) << r.body;
    }

    // The service's own refusals leave the engine alone: the activation
    // still completes afterwards.
    std::string id = SessionWithContract(false, acosChip, result);
    ASSERT_EQ(result, 0);
    // These target the other family or repeat a contract; serviceResults pairs with them by index.
    const Case serviceCases[] = {
        {"cardos/step0",
         R"({"EF_Version": "00", "C_X509_CH_DS": "00", "C_X509_CA_CS": "00", "RND_ICC": "00", "RND_IFD": "00"})"},
        {"cardos/issue", ""},
        {"Contract", AcosContract(acosChip)},
        {"Contract2", CardosContract(cardos->ChipIdHex())},
    };
    const int serviceResults[] = {kResultWrongFamily, kResultWrongFamily, kResultContractExists, kResultContractExists};
    for (size_t i = 0; i < std::size(serviceCases); ++i) {
        Reply r = Post(SessionPath(id, serviceCases[i].call), serviceCases[i].body);
        EXPECT_EQ(r.status, 200) << serviceCases[i].call << ": " << r.body;
        EXPECT_EQ(r.Result(), serviceResults[i]) << serviceCases[i].call << ": " << r.body;
    }
    HttpActivation http(Poster(), id);
    testing::RunResult run = testing::RunAcos(acos, http);
    EXPECT_TRUE(run.ok) << run.where;

    // Contract data the engine cannot use: chip ids of the other family.
    SessionWithContract(false, cardos->ChipIdHex(), result);
    EXPECT_EQ(result, kResultContractRefused);
    SessionWithContract(true, "0102030405060708", result);
    EXPECT_EQ(result, kResultContractRefused);
}

TEST_F(ActivationFlowTest, FaultsOnSteps) {
    StartService();
    TestbedReaders readers({CardKind::AcosA04});
    ProgramCard card;
    int result = -1;
    std::string id = SessionWithContract(false, card->GetChipId(), result);
    ASSERT_EQ(result, 0);

    // A status fault answers without carrying the step out: the client gives
    // up; the card is untouched by the server side.
    Post("_fault", R"({"target": "acos/issue", "kind": "status", "value": 500})");
    HttpActivation first(Poster(), id);
    testing::RunResult run = testing::RunAcos(card, first);
    EXPECT_FALSE(run.ok);
    // where contains the step name followed by HttpActivation's "status 500" error.
    EXPECT_NE(run.where.find("acos/issue: status 500"), std::string::npos) << run.where;
    // Step 10 went through, so a retry of the issue step is in order now.
    Reply issue = Post(SessionPath(id, "acos/issue"));
    EXPECT_EQ(issue.Result(), 0) << issue.body;

    // A missing member: the step was carried out, so it cannot be repeated.
    Post("_fault", R"({"target": "acos/step20", "kind": "missing", "value": "sig_pin_puk_resp"})");
    // The fault removes one member from the reply even though step 20 ran, so repeating the step
    // is refused.
    Reply step20 = Post(SessionPath(id, "acos/step20"));
    EXPECT_EQ(step20.Result(), 0);
    EXPECT_TRUE(step20.HasString("sig_pin_puk_apdu")) << step20.body;
    EXPECT_FALSE(step20.json.HasMember("sig_pin_puk_resp")) << step20.body;
    EXPECT_EQ(Post(SessionPath(id, "acos/step20")).Result(), kResultStepRefused);
}

TEST_F(ActivationFlowTest, ConcurrentActivations) {
    StartService();
    const std::vector<CardKind> kinds = {CardKind::AcosA03, CardKind::AcosA04, CardKind::CardOS53, CardKind::CardOS53};
    TestbedReaders readers(kinds);
    std::vector<std::string> outcome(kinds.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kinds.size(); ++i) {
        // i is captured by value because the loop variable keeps changing. Each thread writes only
        // outcome[i], so the vector needs no lock.
        threads.emplace_back([&, i] {
            // Catching here keeps an exception from leaving the thread, which would terminate the
            // process.
            try {
                bool cardos = kinds[i] == CardKind::CardOS53;
                ProgramCard card(static_cast<int>(i));
                int result = -1;
                std::string id = SessionWithContract(cardos, card->GetChipId(), result);
                if (result != 0) {
                    outcome[i] = "contract " + std::to_string(result);
                    return;
                }
                HttpActivation http(Poster(), id);
                testing::RunResult run = cardos ? testing::RunCardos(card, http) : testing::RunAcos(card, http);
                outcome[i] = run.ok ? "ok" : run.where;
            } catch (const std::exception& e) {
                outcome[i] = e.what();
            }
        });
    }
    // Outcomes are read only after every thread has joined.
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(outcome[i], "ok") << CardKindName(kinds[i]);
    // Four cards in four threads must give exactly four activations.
    EXPECT_EQ(Service().Counts().activations, kinds.size());
    std::string error;
    ServiceState state;
    // Reopens the state from StateDir separately, so the count of activated chips is taken from
    // what was stored.
    ASSERT_TRUE(state.Open(StateDir(), error)) << error;
    EXPECT_EQ(state.ActivatedChips().size(), kinds.size());
}

} // namespace
} // namespace fenrola::testbed::service
