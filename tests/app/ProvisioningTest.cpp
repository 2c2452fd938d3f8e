// The provisioning station as processes against the testbed: --card among
// several cards, runs of one user side by side, --all-cards over a mixed
// desk, --wait-card --count, --batch with good, bad and done lines and a
// batch resumed after its station was killed.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/ProcessHarness.h"
#include "lib/http/WebRequest.h"
#include "lib/p11fake/SimCards.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "support/TestServiceProcess.h"
#include "support/Text.h"
#include "workflow/DetailRecord.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fenrola::testsupport::ReadFile;
using fenrola::testsupport::ScopedEnv;
using fenrola::testsupport::SimCards;
using fenrola::testsupport::SplitLines;
using fenrola::testsupport::TempDir;
using fenrola::testsupport::TestServiceProcess;

namespace {

constexpr auto kExitTimeout = 240s; // generous: the sanitizer build is slow
const char* const kEmail = "kasse@example.at";

struct RunResult {
    std::optional<int> status;
    std::string out, err;
    std::string Describe() const {
        return "status " + (status ? std::to_string(*status) : std::string("none")) + "\nstdout: " + out +
               "\nstderr: " + err;
    }
};

// One JSON object per line of a station's stdout, by token serial.
struct CardLine {
    std::string result;
    int code = -1; // -1: activated
    std::string family = "<none>";
    std::string certificateSerial;
    std::string subject;
};

std::map<std::string, CardLine> CardLines(const std::string& out) {
    std::map<std::string, CardLine> lines;
    for (const std::string& text : SplitLines(out)) {
        rapidjson::Document json;
        json.Parse(text.c_str());
        if (json.HasParseError() || !json.IsObject()) {
            ADD_FAILURE() << "not a JSON object: " << text;
            continue;
        }
        CardLine line;
        line.result = json["result"].GetString();
        if (json.HasMember("error")) line.code = json["error"]["code"].GetInt();
        if (json.HasMember("certificate") && json["certificate"].IsObject()) {
            line.certificateSerial = json["certificate"]["serialHex"].GetString();
            line.subject = json["certificate"]["subject"].GetString();
        }
        std::string serial = "<no card>";
        if (json.HasMember("card")) {
            serial = json["card"]["tokenSerial"].GetString();
            line.family = json["card"]["family"].IsNull() ? "<null>" : json["card"]["family"].GetString();
        }
        EXPECT_EQ(lines.count(serial), 0u) << "two lines for " << serial;
        lines[serial] = line;
    }
    return lines;
}

// What the service counted so far.
struct ServiceCounts {
    long requests = -1;
    long activations = -1;
};

class ProvisioningTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_Temp = std::make_unique<TempDir>();
        s_Service = std::make_unique<TestServiceProcess>(*s_Temp / "service");
        if (s_Service->Started()) s_Bundle = std::make_unique<ScopedEnv>("FENROLA_CA_BUNDLE", s_Service->CaFile());
    }
    static void TearDownTestSuite() {
        s_Bundle.reset();
        s_Service.reset();
        s_Temp.reset();
    }
    void SetUp() override { ASSERT_TRUE(s_Service->Started()) << s_Service->Error(); }

    // No display, a HOME and system root of the test's own (shared by the
    // runs of one test, as one user's at one desk).
    std::map<std::string, std::string> Environment() {
        fs::create_directories(m_Temp / "home");
        fs::create_directories(m_Temp / "sysroot");
        return {{"DISPLAY", ""},
                {"WAYLAND_DISPLAY", ""},
                {"HOME", m_Temp / "home"},
                {"FENROLA_SYSROOT", m_Temp / "sysroot"},
                {"FENROLA_SERVICE_URL", s_Service->BaseUrl()},
                {"FENROLA_CA_BUNDLE", s_Service->CaFile()}};
    }
    std::unique_ptr<apptest::ChildProcess> Start(const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> argv{apptest::ProgramPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<apptest::ChildProcess>(argv, Environment(), m_Temp / (name + ".out"),
                                                       m_Temp / (name + ".err"));
    }
    RunResult Finish(const std::string& name, apptest::ChildProcess& process) {
        RunResult result;
        result.status = process.WaitExit(kExitTimeout);
        result.out = ReadFile(m_Temp / (name + ".out"));
        result.err = ReadFile(m_Temp / (name + ".err"));
        return result;
    }
    RunResult Run(const std::string& name, const std::vector<std::string>& args) {
        auto process = Start(name, args);
        return Finish(name, *process);
    }
    static ServiceCounts Counts() {
        ServiceCounts counts;
        LibHttp2::WebRequest request;
        request.SetUri(s_Service->BaseUrl() + "_status");
        request.SetMethod(LibHttp2::GET);
        if (!request.Execute() || request.GetStatusCode() != 200) return counts;
        rapidjson::Document json;
        json.Parse(request.GetResponseBodyStr().c_str());
        if (!json.IsObject()) return counts;
        // Our own status request is the only one counted besides the runs'.
        counts.requests = json["requests"].GetInt64() - 1;
        counts.activations = json["activations"].GetInt64();
        return counts;
    }
    // A call to the service's fault endpoint.
    static void ServiceFault(LibHttp2::eHttpMethod method, const std::string& body = "") {
        LibHttp2::WebRequest request;
        request.SetUri(s_Service->BaseUrl() + "_fault");
        request.SetMethod(method);
        if (!body.empty()) {
            request.SetRequestBody(body);
            request.AddHeader("Content-Type", "application/json");
        }
        EXPECT_TRUE(request.Execute());
        EXPECT_EQ(request.GetStatusCode(), 200) << request.GetResponseBodyStr();
    }
    // Whether a program log under the test's system root holds the text.
    bool ProgramLogsSay(const std::string& text) {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(m_Temp / "sysroot", error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error))
            if (it->is_regular_file() && ReadFile(it->path()).find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<ActivationDetail> DetailRecords() {
        ScopedEnv sysroot("FENROLA_SYSROOT", Environment().at("FENROLA_SYSROOT"));
        return ReadDetailRecords(DetailRecordPath());
    }
    std::string WriteBatch(const std::string& name, const std::string& text) {
        const std::string path = m_Temp / name;
        std::ofstream(path) << text;
        return path;
    }

    TempDir m_Temp;
    static std::unique_ptr<TempDir> s_Temp;
    static std::unique_ptr<TestServiceProcess> s_Service;
    static std::unique_ptr<ScopedEnv> s_Bundle;
};

std::unique_ptr<TempDir> ProvisioningTest::s_Temp;
std::unique_ptr<TestServiceProcess> ProvisioningTest::s_Service;
std::unique_ptr<ScopedEnv> ProvisioningTest::s_Bundle;

std::string CardFile(const SimCards& cards, int reader) {
    return ReadFile(cards.Dir() / ("cards/reader" + std::to_string(reader) + ".card"));
}

// --card among three cards: the named one is activated whatever its slot and
// however its serial's letters are written; the others stay blank. A serial
// that no reader holds fails with code 1 before any card command or request.
TEST_F(ProvisioningTest, CardPicksTheNamedCardAmongThreeAndRefusesAnAbsentOne) {
    const std::vector<std::string> serials = {"FNRA0001", "fnrb0002", "FnRc0003"};
    struct Case {
        int target;
        std::string given;
    };
    const Case cases[] = {{0, "fnra0001"}, {1, "FNRB0002"}, {2, "fNrC0003"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        SimCards cards;
        ASSERT_TRUE(cards.Tool("init 3"));
        const char* kinds[] = {"acos-a04", "cardos53", "acos-a05"};
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(cards.Tool("create " + std::to_string(i) + " " + kinds[i] + " --serial " + serials[i]));
        const RunResult run =
            Run("card-" + c.given, {"-UID", "ATU12345675", "-Email", kEmail, "--card", c.given, "--json"});
        ASSERT_EQ(run.status, 0) << run.Describe();
        EXPECT_EQ(run.err, "");
        const auto lines = CardLines(run.out);
        ASSERT_EQ(lines.count(serials[c.target]), 1u) << run.out;
        EXPECT_EQ(lines.at(serials[c.target]).result, "activated");
        for (int i = 0; i < 3; ++i) EXPECT_EQ(cards.SigningCertificate(i).empty(), i != c.target) << "reader " << i;
    }

    SimCards cards;
    ASSERT_TRUE(cards.Tool("init 2"));
    ASSERT_TRUE(cards.Tool("create 0 acos-a04 --serial FNRA0001"));
    ASSERT_TRUE(cards.Tool("create 1 acos-a04"));
    const std::string before0 = CardFile(cards, 0), before1 = CardFile(cards, 1);
    const ServiceCounts countsBefore = Counts();
    const RunResult absent =
        Run("card-absent", {"-UID", "ATU12345675", "-Email", kEmail, "--card", "FNRA0009", "--json"});
    EXPECT_EQ(absent.status, 255) << absent.Describe();
    EXPECT_EQ(absent.err, "quarvel-fenrola: Die Karte mit der Seriennummer FNRA0009 ist nicht eingelegt.\n");
    rapidjson::Document json;
    json.Parse(absent.out.c_str());
    ASSERT_TRUE(json.IsObject()) << absent.out;
    EXPECT_EQ(json["error"]["code"].GetInt(), 1);
    EXPECT_EQ(Counts().requests, countsBefore.requests);
    EXPECT_EQ(CardFile(cards, 0), before0);
    EXPECT_EQ(CardFile(cards, 1), before1);
}

// One user, two --card runs at once: on two cards both succeed (each holds
// only its card's instance lock); on one card, one succeeds and the other
// finds the card busy (6).
TEST_F(ProvisioningTest, TwoNamedRunsOfOneUserAtOnce) {
    {
        SimCards cards;
        ASSERT_TRUE(cards.Tool("create-many 2 mixed --latency 20"));
        const std::string a = cards.CardIn(0)->CinHex(), b = cards.CardIn(1)->CinHex();
        auto first = Start("two-a", {"-UID", "ATU12345675", "-Email", kEmail, "--card", a});
        auto second = Start("two-b", {"-GLN", "4099876543212", "-Email", kEmail, "--card", b});
        const RunResult ra = Finish("two-a", *first), rb = Finish("two-b", *second);
        EXPECT_EQ(ra.status, 0) << ra.Describe();
        EXPECT_EQ(rb.status, 0) << rb.Describe();
        EXPECT_FALSE(cards.SigningCertificate(0).empty());
        EXPECT_FALSE(cards.SigningCertificate(1).empty());
    }
    {
        SimCards cards;
        ASSERT_TRUE(cards.Tool("create-many 1 acos-a04 --latency 20"));
        const std::string serial = cards.CardIn(0)->CinHex();
        auto first = Start("same-1", {"-UID", "ATU12345675", "-Email", kEmail, "--card", serial, "--json"});
        auto second = Start("same-2", {"-UID", "ATU12345675", "-Email", kEmail, "--card", serial, "--json"});
        const RunResult r1 = Finish("same-1", *first), r2 = Finish("same-2", *second);
        std::vector<int> statuses{r1.status.value_or(-1), r2.status.value_or(-1)};
        std::sort(statuses.begin(), statuses.end());
        EXPECT_EQ(statuses, (std::vector<int>{0, 255})) << r1.Describe() << "\n" << r2.Describe();
        const RunResult& refused = r1.status == 255 ? r1 : r2;
        rapidjson::Document json;
        json.Parse(refused.out.c_str());
        ASSERT_TRUE(json.IsObject()) << refused.out;
        EXPECT_EQ(json["error"]["code"].GetInt(), 6) << refused.out;
    }
}

// --all-cards over a blank ACOS and a blank CardOS card, one activated before
// and a card of another kind: each card's own result, and the exit status
// fails for any card not activated; --skip-activated lets activated ones pass.
TEST_F(ProvisioningTest, AllCardsOverAMixedSet) {
    SimCards cards;
    ASSERT_TRUE(cards.Tool("init 4"));
    ASSERT_TRUE(cards.Tool("create 2 acos-a05"));
    const std::string activated = cards.CardIn(2)->CinHex();
    ASSERT_EQ(Run("before", {"-UID", "ATU12345675", "-Email", kEmail}).status, 0);
    ASSERT_TRUE(cards.Tool("create 0 acos-a04"));
    ASSERT_TRUE(cards.Tool("create 1 cardos53"));
    ASSERT_TRUE(cards.Tool("create 3 other4"));
    const std::string acos = cards.CardIn(0)->CinHex(), cardos = cards.CardIn(1)->CinHex(),
                      other = cards.CardIn(3)->CinHex();
    const std::vector<unsigned char> activatedCertificate = cards.SigningCertificate(2);

    const RunResult run = Run("mixed", {"--all-cards", "-GLN", "4099876543212", "-Email", kEmail, "--json"});
    EXPECT_EQ(run.status, 255) << run.Describe();
    const auto lines = CardLines(run.out);
    struct Expected {
        std::string serial;
        const char* result;
        int code;
        const char* family;
    };
    const Expected expected[] = {{acos, "activated", -1, "ACOS"},
                                 {cardos, "activated", -1, "CardOS"},
                                 {activated, "failed", 100, "ACOS"},
                                 {other, "failed", 2, "<null>"}};
    ASSERT_EQ(lines.size(), 4u) << run.out;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.serial);
        ASSERT_EQ(lines.count(e.serial), 1u) << run.out;
        EXPECT_EQ(lines.at(e.serial).result, e.result);
        EXPECT_EQ(lines.at(e.serial).code, e.code);
        EXPECT_EQ(lines.at(e.serial).family, e.family);
    }
    EXPECT_EQ(lines.at(acos).subject, "O=Fenrola Testbed,CN=GLN:4099876543212");
    EXPECT_EQ(cards.SigningCertificate(2), activatedCertificate);
    EXPECT_TRUE(cards.SigningCertificate(3).empty());
    // The summary: a row per card with its certificate serial where there is one.
    const std::vector<std::string> err = SplitLines(run.err);
    auto row = [&](const std::string& serial) {
        for (const std::string& line : err)
            if (line.rfind(serial + " ", 0) == 0 && line.find("GLN 4099876543212") != std::string::npos) return line;
        return std::string();
    };
    EXPECT_NE(std::find_if(err.begin(), err.end(),
                           [](const std::string& l) {
                               return l.rfind("card ", 0) == 0 && l.find("certificate serial") != std::string::npos;
                           }),
              err.end())
        << run.err;
    EXPECT_NE(row(acos).find(" activated "), std::string::npos) << run.err;
    EXPECT_NE(row(acos).find(lines.at(acos).certificateSerial), std::string::npos) << run.err;
    EXPECT_NE(row(activated).find("already activated (100)"), std::string::npos) << run.err;
    EXPECT_NE(row(other).find("failed (2)"), std::string::npos) << run.err;

    // Only activated cards left: they pass with --skip-activated, not without.
    ASSERT_TRUE(cards.Tool("remove 3"));
    const RunResult strict = Run("strict", {"--all-cards", "-GLN", "4099876543212", "-Email", kEmail, "--json"});
    EXPECT_EQ(strict.status, 255) << strict.Describe();
    const RunResult lenient =
        Run("lenient", {"--all-cards", "-GLN", "4099876543212", "-Email", kEmail, "--json", "--skip-activated"});
    EXPECT_EQ(lenient.status, 0) << lenient.Describe();
    const auto skipped = CardLines(lenient.out);
    ASSERT_EQ(skipped.size(), 3u) << lenient.out;
    for (const auto& [serial, line] : skipped) EXPECT_EQ(line.code, 100) << serial;
}

// --wait-card --count: cards put into the readers while the station waits are
// activated, and the station ends after the count; with a limit and no card
// it ends saying so.
TEST_F(ProvisioningTest, WaitCardCountPicksUpCardsCreatedWhileWaiting) {
    SimCards cards;
    ASSERT_TRUE(cards.Tool("init 2"));
    auto station = Start(
        "wait", {"--all-cards", "-UID", "ATU12345675", "-Email", kEmail, "--wait-card=120", "--count", "2", "--json"});
    ASSERT_TRUE(apptest::WaitUntil(
        [&] { return ReadFile(m_Temp / "wait.err").find("watching the readers") != std::string::npos; }, 60s))
        << ReadFile(m_Temp / "wait.err");
    ASSERT_TRUE(cards.Tool("create 0 acos-a04"));
    ASSERT_TRUE(apptest::WaitUntil([&] { return SplitLines(ReadFile(m_Temp / "wait.out")).size() == 1; }, 120s))
        << ReadFile(m_Temp / "wait.err");
    EXPECT_TRUE(station->Running());
    ASSERT_TRUE(cards.Tool("create 1 cardos53"));
    const RunResult run = Finish("wait", *station);
    ASSERT_EQ(run.status, 0) << run.Describe();
    const auto lines = CardLines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    for (int reader : {0, 1}) {
        const std::string serial = cards.CardIn(reader)->CinHex();
        ASSERT_EQ(lines.count(serial), 1u) << run.out;
        EXPECT_EQ(lines.at(serial).result, "activated");
    }

    SimCards empty;
    ASSERT_TRUE(empty.Tool("init 1"));
    const RunResult none = Run("none", {"--all-cards", "-UID", "ATU12345675", "-Email", kEmail, "--wait-card=1"});
    EXPECT_EQ(none.status, 255) << none.Describe();
    EXPECT_NE(none.err.find("quarvel-fenrola: no blank card was inserted\n"), std::string::npos) << none.err;
}

// A batch with bad lines starts nothing and names each line; a sound one
// activates the cards present, skips a card this machine activated with the
// service's confirmation, and reports a card that is not present.
TEST_F(ProvisioningTest, BatchWithGoodBadAndDoneLines) {
    SimCards cards;
    ASSERT_TRUE(cards.Tool("create-many 2 acos-a04"));
    const std::string a = cards.CardIn(0)->CinHex(), b = cards.CardIn(1)->CinHex();
    const std::string before0 = CardFile(cards, 0), before1 = CardFile(cards, 1);

    const ServiceCounts countsBefore = Counts();
    const std::string bad = WriteBatch("bad.csv",
                                       "kind;number;email;token serial\n"
                                       "# the shop\n"
                                       "UID;ATU12345675;" +
                                           std::string(kEmail) + ";" + a +
                                           "\n"
                                           "UID;ATU12345675;" +
                                           kEmail +
                                           "\n"
                                           "VAT;ATU12345675;" +
                                           kEmail + ";" + b +
                                           "\n"
                                           "GLN;4099876543213;" +
                                           kEmail + ";" + b +
                                           "\n"
                                           "UID;ATU12345675;kasse@example;0000000000000009\n"
                                           "UID;ATU12345675;" +
                                           kEmail + ";" + a + "\n");
    const RunResult refused = Run("bad", {"--batch", bad, "--json"});
    EXPECT_EQ(refused.status, 255) << refused.Describe();
    EXPECT_EQ(refused.out, "");
    for (int line : {4, 5, 6, 7, 8})
        EXPECT_NE(refused.err.find(bad + ":" + std::to_string(line) + ": "), std::string::npos) << line << "\n"
                                                                                                << refused.err;
    EXPECT_EQ(refused.err.find(bad + ":3: "), std::string::npos) << refused.err;
    EXPECT_EQ(Counts().requests, countsBefore.requests);
    EXPECT_EQ(CardFile(cards, 0), before0);
    EXPECT_EQ(CardFile(cards, 1), before1);

    // Card a has a confirmed record on this machine (from an earlier batch).
    {
        ScopedEnv sysroot("FENROLA_SYSROOT", Environment().at("FENROLA_SYSROOT"));
        ActivationDetail done;
        done.time = DetailRecordTime();
        done.prefix = "UID";
        done.number = "ATU12345675";
        done.result = "activated";
        done.tokenSerial = a;
        done.pinChangeReached = true;
        done.doneConfirmed = true;
        fs::create_directories(fs::path(DetailRecordPath()).parent_path());
        ASSERT_TRUE(AppendDetailRecordTo(DetailRecordPath(), done));
    }
    const std::string good =
        WriteBatch("good.csv", "UID;ATU12345675;" + std::string(kEmail) + ";" + a + "\n" + "GLN;4099876543212;" +
                                   kEmail + ";" + b + "\n" + "STR;98765/4321;" + kEmail + ";NOTHERE1\n");
    const RunResult run = Run("good", {"--batch", good, "--json"});
    EXPECT_EQ(run.status, 255) << run.Describe(); // the absent card fails the whole
    const auto lines = CardLines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    ASSERT_EQ(lines.count(b), 1u) << run.out;
    EXPECT_EQ(lines.at(b).subject, "O=Fenrola Testbed,CN=GLN:4099876543212");
    ASSERT_EQ(lines.count("NOTHERE1"), 1u) << run.out;
    EXPECT_EQ(lines.at("NOTHERE1").code, 1);
    EXPECT_EQ(CardFile(cards, 0), before0) << "a card done before is not touched";
    EXPECT_NE(run.err.find("done before"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("not present (1)"), std::string::npos) << run.err;
}

// A batch whose station is killed after its first card: run again, it skips
// the first card for its confirmed detail record (reported as done before,
// not as refused by the service), activates the rest and leaves the first
// card's certificate as it was; every card is activated exactly once.
TEST_F(ProvisioningTest, BatchResumesAfterItsStationWasKilled) {
    SimCards cards;
    ASSERT_TRUE(cards.Tool("create-many 3 acos-a04 --latency 10"));
    std::string text;
    for (int i = 0; i < 3; ++i)
        text += "UID;ATU12345675;" + std::string(kEmail) + ";" + cards.CardIn(i)->CinHex() + "\n";
    const std::string batch = WriteBatch("batch.csv", text);
    const ServiceCounts countsBefore = Counts();

    auto station = Start("killed", {"--batch", batch, "--jobs", "1", "--json"});
    ASSERT_TRUE(apptest::WaitUntil([&] { return !SplitLines(ReadFile(m_Temp / "killed.out")).empty(); }, 120s))
        << ReadFile(m_Temp / "killed.err");
    const pid_t group = station->Pid();
    kill(group, SIGKILL);
    station->WaitExit(10s); // reaped, so that only its runs are left in its process group
    // The runs it started end with it; none may be left working on a card.
    EXPECT_TRUE(apptest::WaitUntil([&] { return kill(-group, 0) != 0; }, 60s));
    const auto first = CardLines(ReadFile(m_Temp / "killed.out"));
    ASSERT_EQ(first.size(), 1u);
    const std::string firstSerial = first.begin()->first;
    int firstReader = -1;
    for (int i = 0; i < 3; ++i)
        if (cards.CardIn(i)->CinHex() == firstSerial) firstReader = i;
    ASSERT_GE(firstReader, 0);
    const std::vector<unsigned char> firstCertificate = cards.SigningCertificate(firstReader);
    ASSERT_FALSE(firstCertificate.empty());

    // The run the kill caught may have been past its PIN change and finished.
    std::set<std::string> confirmed;
    for (const ActivationDetail& record : DetailRecords())
        if (record.doneConfirmed) confirmed.insert(record.tokenSerial);
    ASSERT_EQ(confirmed.count(firstSerial), 1u);

    const ServiceCounts countsBetween = Counts();
    const RunResult resumed = Run("resumed", {"--batch", batch, "--json"});
    ASSERT_EQ(resumed.status, 0) << resumed.Describe();
    const auto rest = CardLines(resumed.out);
    EXPECT_EQ(rest.size(), 3 - confirmed.size()) << resumed.out;
    for (const std::string& serial : confirmed) {
        EXPECT_NE(resumed.err.find(serial + ": done before, skipped"), std::string::npos) << resumed.err;
        EXPECT_EQ(rest.count(serial), 0u) << "a card done before is not run again:\n" << resumed.out;
    }
    for (const auto& [serial, line] : rest) EXPECT_EQ(line.result, "activated") << serial;
    EXPECT_EQ(Counts().activations - countsBetween.activations, static_cast<long>(3 - confirmed.size()));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(cards.SigningCertificate(i).empty()) << i;
    EXPECT_EQ(cards.SigningCertificate(firstReader), firstCertificate);
    EXPECT_EQ(Counts().activations - countsBefore.activations, 3);
}

// Ctrl-C to the station right after it started its first run: that run gets
// the signal as its cancel (7, named by its card, the card untouched) however
// early it comes, cards not started yet stay untouched and are reported as
// cancelled (7), and the station waits for its runs.
TEST_F(ProvisioningTest, InterruptForwardsToTheRunsAndStartsNoMore) {
    SimCards cards;
    ASSERT_TRUE(cards.Tool("create-many 3 acos-a04 --latency 30"));
    std::string text;
    std::vector<std::string> serials;
    for (int i = 0; i < 3; ++i) {
        serials.push_back(cards.CardIn(i)->CinHex());
        text += "UID;ATU12345675;" + std::string(kEmail) + ";" + serials.back() + "\n";
    }
    const std::string batch = WriteBatch("batch.csv", text);
    const std::string before0 = CardFile(cards, 0), before1 = CardFile(cards, 1), before2 = CardFile(cards, 2);

    auto station = Start("interrupted", {"--batch", batch, "--jobs", "1", "--json"});
    ASSERT_TRUE(apptest::WaitUntil(
        [&] { return ReadFile(m_Temp / "interrupted.err").find(serials[0] + " in ") != std::string::npos; }, 60s))
        << ReadFile(m_Temp / "interrupted.err");
    kill(station->Pid(), SIGINT);
    const RunResult run = Finish("interrupted", *station);
    EXPECT_EQ(run.status, 255) << run.Describe();
    // The station ended only after its run did.
    EXPECT_NE(kill(-station->Pid(), 0), 0);
    EXPECT_NE(run.err.find("interrupted: runs before the point of no return are cancelled"), std::string::npos)
        << run.err;
    const auto lines = CardLines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    for (int i : {0, 1, 2}) {
        ASSERT_EQ(lines.count(serials[i]), 1u) << run.out;
        EXPECT_EQ(lines.at(serials[i]).result, "failed") << i;
        EXPECT_EQ(lines.at(serials[i]).code, 7) << i << "\n" << run.Describe();
    }
    EXPECT_EQ(CardFile(cards, 0), before0);
    EXPECT_EQ(CardFile(cards, 1), before1);
    EXPECT_EQ(CardFile(cards, 2), before2);
    EXPECT_NE(run.err.find("not started (7)"), std::string::npos) << run.err;
}

// Ctrl-C during a batch with one run past its card's PIN change (its "done"
// held by the service) and one still far before it (a slow card): the first
// finishes activated, the second is cancelled (7) with its card untouched,
// and each leaves one detail record that says so.
TEST_F(ProvisioningTest, InterruptCancelsRunsBeforeThePinChangeAndLetsTheOthersFinish) {
    SimCards cards;
    ASSERT_TRUE(cards.Tool("create-many 2 acos-a04"));
    ASSERT_TRUE(cards.Tool("fault 1 --latency 300"));
    const std::string fast = cards.CardIn(0)->CinHex(), slow = cards.CardIn(1)->CinHex();
    const std::string slowBefore = CardFile(cards, 1);
    const std::string batch = WriteBatch("batch.csv", "UID;ATU12345675;" + std::string(kEmail) + ";" + fast + "\n" +
                                                          "GLN;4099876543212;" + kEmail + ";" + slow + "\n");
    ServiceFault(LibHttp2::DELETE);
    ServiceFault(LibHttp2::POST, R"({"target": "acos/done", "kind": "delay", "value": 3000, "times": 1})");

    auto station = Start("interrupted", {"--batch", batch, "--json"});
    const bool pastPinChange = apptest::WaitUntil([&] { return ProgramLogsSay("point of no return"); }, 120s);
    kill(station->Pid(), SIGINT);
    const RunResult run = Finish("interrupted", *station);
    ServiceFault(LibHttp2::DELETE);
    ASSERT_TRUE(pastPinChange) << run.Describe();

    EXPECT_EQ(run.status, 255) << run.Describe();
    const auto lines = CardLines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    ASSERT_EQ(lines.count(fast), 1u) << run.out;
    ASSERT_EQ(lines.count(slow), 1u) << run.out;
    EXPECT_EQ(lines.at(fast).result, "activated") << run.out;
    EXPECT_EQ(lines.at(fast).subject, "O=Fenrola Testbed,CN=UID:ATU12345675");
    EXPECT_FALSE(cards.SigningCertificate(0).empty());
    EXPECT_EQ(lines.at(slow).result, "failed") << run.out;
    EXPECT_EQ(lines.at(slow).code, 7) << run.out;
    EXPECT_EQ(CardFile(cards, 1), slowBefore);

    std::map<std::string, std::vector<ActivationDetail>> records;
    for (const ActivationDetail& record : DetailRecords()) records[record.tokenSerial].push_back(record);
    ASSERT_EQ(records[fast].size(), 1u);
    EXPECT_EQ(records[fast][0].result, "activated");
    EXPECT_TRUE(records[fast][0].pinChangeReached);
    EXPECT_TRUE(records[fast][0].doneConfirmed);
    EXPECT_EQ(records[fast][0].certificateSerialHex, lines.at(fast).certificateSerial);
    ASSERT_EQ(records[slow].size(), 1u);
    EXPECT_EQ(records[slow][0].result, "failed");
    EXPECT_EQ(records[slow][0].errorCode, 7);
    EXPECT_FALSE(records[slow][0].pinChangeReached);
    EXPECT_FALSE(records[slow][0].doneConfirmed);
    EXPECT_EQ(records.size(), 2u);
}

} // namespace
