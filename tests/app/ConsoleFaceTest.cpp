// The program's console face as a process, without any display: command
// lines against the testbed module and activation service, with the exit
// status, standard output (JSON parsed) and standard error checked.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ProcessHarness.h"
#include "emu/CardEmulator.h"
#include "lib/p11fake/SimCards.h"
#include "support/Certificates.h"
#include "support/Files.h"
#include "support/Ports.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"
#include "support/TestServiceProcess.h"
#include "support/TestTls.h"
#include "support/Text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fenrola::testsupport::ClosedPort;
using fenrola::testsupport::DerFromPem;
using fenrola::testsupport::ReadFile;
using fenrola::testsupport::ScriptedServer;
using fenrola::testsupport::SerialOf;
using fenrola::testsupport::SimCards;
using fenrola::testsupport::TempDir;
using fenrola::testsupport::TestServiceProcess;

namespace {

constexpr auto kExitTimeout = 120s; // generous: the sanitizer build is slow
// The e-mail address of every activation below; log and CSV lines are matched against it.
const char* const kEmail = "kasse@example.at";

// Exact stderr for a run that finds no card, prefix and trailing newline included.
const char* const kNoCard =
    "quarvel-fenrola: Es wurde keine Karte gefunden! Bitte stellen Sie sicher, dass genau eine Karte eingelegt ist.\n";
// Used whole, and also with its "quarvel-fenrola: " prefix cut off as the tail of the wait-limit
// message.
const char* const kSeveralCards =
    "quarvel-fenrola: Es ist mehr als eine Karte eingelegt. Bitte lassen Sie nur die "
    "Karte eingesteckt, die aktiviert werden soll.\n";

std::vector<std::string> Lines(const std::string& text) { return fenrola::testsupport::SplitLines(text); }

// A suffix match on each line, so log lines can be checked without knowing the prefix each line
// carries. For example, "x MESSAGE ok" matches the tail " MESSAGE ok". Empty text has no lines and
// gives false.
bool HasLineEndingWith(const std::string& text, const std::string& tail) {
    for (const std::string& line : Lines(text)) {
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) return true;
    }
    return false;
}

// Gives "<missing>" for a non-object, an absent member or a non-string value, so a wrong document
// fails the comparison with a readable value instead of asserting inside GetString. For example,
// {"a":1} with "a" gives "<missing>".
std::string JsonText(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject() || !object.HasMember(name) || !object[name].IsString()) return "<missing>";
    return object[name].GetString();
}

// Everything one child run leaves behind; status stays empty when WaitExit reports no exit.
struct RunResult {
    std::optional<int> status;
    std::string out;
    std::string err;
    std::string log; // the run's log file, empty without one
    // The issuance CSV under the run's system root, read after the run.
    std::string csv;
    // Used as the failure message of status checks, so a failed check shows stdout and stderr at
    // once.
    std::string Describe() const {
        return "status " + (status ? std::to_string(*status) : std::string("none")) + "\nstdout: " + out +
               "\nstderr: " + err;
    }
};

// The service process and its directory are shared by the whole suite; m_Temp is a fresh directory
// per test, holding each run's output files, HOME and system root.
class ConsoleFaceTest : public ::testing::Test {
protected:
    // The suite's temporary directory is made first because the service keeps its files inside it.
    static void SetUpTestSuite() {
        s_Temp = std::make_unique<TempDir>();
        // ATU98765434 is blocked for the suite; the "refused" failure case relies on this to get
        // the service's result 7.
        s_Service = std::make_unique<TestServiceProcess>(*s_Temp / "service",
                                                         std::vector<std::string>{"--blocked-number", "ATU98765434"});
    }
    static void TearDownTestSuite() {
        // Reversed order: the service stops before its directory is removed.
        s_Service.reset();
        s_Temp.reset();
    }

    // Every test stops at once with the service's own error if it did not start, instead of
    // failing later on connections.
    void SetUp() override { ASSERT_TRUE(s_Service->Started()) << s_Service->Error(); }

    // The environment of a run: no display, its own HOME and system root,
    // the testbed service trusted.
    std::map<std::string, std::string> Environment(const std::string& name) {
        // Paths come from the name alone, so calling this again with the same name gives the same
        // HOME and system root. Tests use that to find files after a run, and runs sharing a name
        // share those directories. create_directories is harmless on existing ones.
        const std::string home = m_Temp / (name + "-home");
        const std::string sysroot = m_Temp / (name + "-sysroot");
        fs::create_directories(home);
        fs::create_directories(sysroot);
        // Empty DISPLAY and WAYLAND_DISPLAY keep every run on the console face; the service URL
        // and CA file point the run at the suite's service.
        return {{"DISPLAY", ""},
                {"WAYLAND_DISPLAY", ""},
                {"HOME", home},
                {"FENROLA_SYSROOT", sysroot},
                {"FENROLA_SERVICE_URL", s_Service->BaseUrl()},
                {"FENROLA_CA_BUNDLE", s_Service->CaFile()}};
    }

    // Returns as soon as the child is started, so a test can act while it runs (insert a card,
    // send a signal). stdout and stderr go to "<name>.out" and "<name>.err" in m_Temp, and argv[0]
    // is the program's path.
    std::unique_ptr<apptest::ChildProcess> Start(const std::string& name, const std::vector<std::string>& args,
                                                 std::map<std::string, std::string> env) {
        std::vector<std::string> argv{apptest::ProgramPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<apptest::ChildProcess>(argv, env, m_Temp / (name + ".out"), m_Temp / (name + ".err"));
    }

    RunResult Finish(const std::string& name, apptest::ChildProcess& process,
                     const std::map<std::string, std::string>& env) {
        RunResult result;
        // Waits at most kExitTimeout; the files are read afterwards either way.
        result.status = process.WaitExit(kExitTimeout);
        result.out = ReadFile(m_Temp / (name + ".out"));
        result.err = ReadFile(m_Temp / (name + ".err"));
        const std::string logDir = env.at("FENROLA_SYSROOT") + "/var/log/quarvel/Fenrola";
        // The error_code overload yields no entries for a missing log directory instead of
        // throwing, so runs that write no log give an empty log.
        std::error_code ec;
        // Every file in the log directory is concatenated, in directory order.
        for (const auto& entry : fs::directory_iterator(logDir, ec)) result.log += ReadFile(entry.path().string());
        result.csv = ReadFile(env.at("FENROLA_SYSROOT") + "/etc/Quarvel GmbH/Fenrola/Ausstellungen.csv");
        return result;
    }

    // Environment, then overrides, then start and wait; the overrides are applied last so they
    // replace the defaults, e.g. an empty FENROLA_CA_BUNDLE.
    RunResult Run(const std::string& name, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& overrides = {}) {
        auto env = Environment(name);
        for (const auto& [key, value] : overrides) env[key] = value;
        auto process = Start(name, args, env);
        return Finish(name, *process, env);
    }

    TempDir m_Temp;
    static std::unique_ptr<TempDir> s_Temp;
    static std::unique_ptr<TestServiceProcess> s_Service;
};

std::unique_ptr<TempDir> ConsoleFaceTest::s_Temp;
std::unique_ptr<TestServiceProcess> ConsoleFaceTest::s_Service;

// Checks the JSON of a successful run against the card's own certificate.
void ExpectActivatedJson(const RunResult& run, const std::vector<unsigned char>& cardCertificate, const char* family,
                         const char* model, const std::string& tokenSerial) {
    // The card's certificate is read from the card after the run, so an empty one would make every
    // later comparison meaningless. stdout must be exactly one JSON object. The expected number is
    // written without blanks even when it was typed with them.
    ASSERT_FALSE(cardCertificate.empty());
    rapidjson::Document json;
    json.Parse(run.out.c_str());
    ASSERT_FALSE(json.HasParseError()) << run.out;
    ASSERT_TRUE(json.IsObject());
    EXPECT_EQ(JsonText(json, "result"), "activated");
    EXPECT_EQ(JsonText(json, "prefix"), "UID");
    EXPECT_EQ(JsonText(json, "number"), "ATU12345675");
    EXPECT_FALSE(json.HasMember("error"));
    ASSERT_TRUE(json.HasMember("certificate") && json["certificate"].IsObject()) << run.out;
    const rapidjson::Value& cert = json["certificate"];

    const std::string pem = JsonText(cert, "pem");
    // The PEM must use LF line ends only.
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    EXPECT_EQ(DerFromPem(pem), cardCertificate) << pem;

    const unsigned char* p = cardCertificate.data();
    // d2i_X509 advances p past the parsed bytes; the parsed certificate is needed only for its
    // notAfter.
    Quarvel::X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(cardCertificate.size())));
    ASSERT_TRUE(x509);
    const fenrola::testsupport::SerialTexts serial = SerialOf(cardCertificate);
    // SerialOf's hex carries a "0x" that the JSON's serialHex lacks, hence the prefix added here.
    EXPECT_EQ("0x" + JsonText(cert, "serialHex"), serial.hex);
    EXPECT_EQ(JsonText(cert, "serialDecimal"), serial.dec);
    EXPECT_EQ(JsonText(cert, "subject"), "O=Fenrola Testbed,CN=UID:ATU12345675");
    const std::string notAfter = JsonText(cert, "notAfter");
    std::tm expected{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x509.get()), &expected), 1);
    char text[32];
    // Builds the expected notAfter in the JSON's form: UTC with a 'T' between date and time and a
    // trailing 'Z', taken from the certificate itself. 32 bytes leave room for the 20 characters.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &expected);
    EXPECT_EQ(notAfter, text);

    ASSERT_TRUE(json.HasMember("card") && json["card"].IsObject()) << run.out;
    EXPECT_EQ(JsonText(json["card"], "family"), family);
    EXPECT_EQ(JsonText(json["card"], "model"), model);
    // The reported token serial is the card's CIN in hex.
    EXPECT_EQ(JsonText(json["card"], "tokenSerial"), tokenSerial);
}

// Both families end to end without a display: JSON with the certificate the
// card now holds, the CertStore file, the log and issuance-log lines; the
// same card again is refused as already activated.
TEST_F(ConsoleFaceTest, ActivatesBothFamiliesAndRefusesTheSameCardAgain) {
    // kind is the card tool's name for "create"; family and model are what the JSON must report.
    struct Family {
        const char* kind;
        const char* family;
        const char* model;
    };
    const Family families[] = {{"acos-a05", "ACOS", "ACOS EMV-A05"}, {"cardos53", "CardOS", "CardOS 5.3"}};
    // A fresh set of cards per family, and run names prefixed by the kind, so the two passes share
    // no files.
    for (const Family& f : families) {
        SCOPED_TRACE(f.kind);
        SimCards cards;
        // One reader, with a card of this family in slot 0.
        ASSERT_TRUE(cards.Tool("init 1"));
        ASSERT_TRUE(cards.Tool(std::string("create 0 ") + f.kind));
        const std::string cin = cards.CardIn(0)->CinHex();

        // The number is typed with blanks; the JSON and log must show it without them, while the
        // CertStore file name keeps it as typed.
        const RunResult run = Run(std::string("first-") + f.kind,
                                  {"-UID", "ATU 1234 5675", "-Email", kEmail, "--json", "--save-certificate"});
        // Success means exit 0 and nothing at all on stderr.
        ASSERT_EQ(run.status, 0) << run.Describe();
        EXPECT_EQ(run.err, "");
        const std::vector<unsigned char> cardCertificate = cards.SigningCertificate(0);
        ExpectActivatedJson(run, cardCertificate, f.family, f.model, cin);
        EXPECT_TRUE(
            HasLineEndingWith(run.log, " MESSAGE Aktiviere Karte für UID: ATU12345675; E-Mail: kasse@example.at"));
        EXPECT_TRUE(HasLineEndingWith(run.log, " MESSAGE Die Aktivierung war erfolgreich, exit(0)"));
        // The last CSV line records the success.
        EXPECT_TRUE(HasLineEndingWith(run.csv, ";Erfolgreich")) << run.csv;
        // libcurl's trace of the session's DELETE is in the log, not on stderr.
        EXPECT_NE(run.log.find(" DEBUG * "), std::string::npos);

        // CertStore as the window writes it: the typed number in the name.
        const std::string store = Environment(std::string("first-") + f.kind).at("HOME") + "/CertStore";
        // Environment is called again only to get the HOME path that the run used.
        std::vector<fs::path> files;
        std::error_code ec;
        // A missing CertStore gives no entries, and the size check then fails with the path.
        for (const auto& entry : fs::directory_iterator(store, ec)) files.push_back(entry.path());
        ASSERT_EQ(files.size(), 1u) << store;
        EXPECT_EQ(files[0].filename().string().rfind("Registrierkasse_ATU 1234 5675_", 0), 0u) << files[0];
        std::string pem;
        // CRs are stripped and blank lines dropped before decoding, so a CRLF file compares the
        // same as an LF one.
        for (std::string line : Lines(ReadFile(files[0].string()))) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) pem += line + "\n";
        }
        const std::vector<unsigned char> stored = DerFromPem(pem);
        EXPECT_EQ(stored, cardCertificate);

        // The same card, now activated, must be refused with exit 255, code 100 and service result
        // 100; the card is still described, but no certificate is included.
        const RunResult again =
            Run(std::string("again-") + f.kind, {"-UID", "ATU12345675", "-Email", kEmail, "--json"});
        EXPECT_EQ(again.status, 255) << again.Describe();
        EXPECT_EQ(again.err, "quarvel-fenrola: Die eingelegte Karte ist bereits aktiviert.\n");
        rapidjson::Document json;
        json.Parse(again.out.c_str());
        ASSERT_FALSE(json.HasParseError()) << again.out;
        EXPECT_EQ(JsonText(json, "result"), "failed");
        ASSERT_TRUE(json.HasMember("error"));
        EXPECT_EQ(json["error"]["code"].GetInt(), 100);
        ASSERT_TRUE(json["error"].HasMember("serviceResult")) << again.out;
        EXPECT_EQ(json["error"]["serviceResult"].GetInt(), 100);
        EXPECT_EQ(JsonText(json["error"], "message"), "Die eingelegte Karte ist bereits aktiviert.");
        EXPECT_EQ(JsonText(json["card"], "family"), f.family);
        EXPECT_FALSE(json.HasMember("certificate"));
    }
}

// Several cash registers of one business: cards of the same number one after
// the other, as fast as the program runs. Each leaves its own file with its
// own card's certificate, no earlier file changes, and the detail record
// names each file beside its card.
TEST_F(ConsoleFaceTest, SameNumberAgainKeepsEveryCertificateFile) {
    // One reader whose card is replaced three times. Every run is named "same", so all three share
    // HOME and system root, and CertStore and the detail record build up across the runs.
    SimCards cards;
    ASSERT_TRUE(cards.Tool("init 1"));
    const std::string home = Environment("same").at("HOME");
    const std::string store = home + "/CertStore";
    std::vector<std::string> chipIds;
    std::vector<std::vector<unsigned char>> certificates;
    // Bytes of each file as first seen, so a later run that rewrites an earlier file is caught.
    std::map<std::string, std::string> files; // name -> bytes, as first seen
    for (int card = 0; card < 3; ++card) {
        SCOPED_TRACE("card " + std::to_string(card));
        // --force replaces the card in slot 0 with a new one, whose chip ID is taken right after.
        ASSERT_TRUE(cards.Tool("create 0 acos-a04 --force"));
        chipIds.push_back(cards.CardIn(0)->ChipIdHex());
        const RunResult run = Run("same", {"-GLN", "4099876543212", "-Email", kEmail, "--save-certificate"});
        ASSERT_EQ(run.status, 0) << run.Describe();
        certificates.push_back(cards.SigningCertificate(0));

        const std::vector<std::string> names = fenrola::testsupport::FilesIn(store);
        // After the run for card k (counting from 0) there are exactly k + 1 files.
        ASSERT_EQ(names.size(), static_cast<size_t>(card + 1));
        for (const std::string& name : names) {
            const std::string bytes = ReadFile(store + "/" + name);
            // A known file must be unchanged byte for byte; the one new file must hold the
            // certificate of the card just activated.
            if (files.count(name)) {
                EXPECT_EQ(bytes, files[name]) << name << " changed";
            } else {
                files[name] = bytes;
                std::string pem;
                for (std::string line : Lines(bytes)) {
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (!line.empty()) pem += line + "\n";
                }
                EXPECT_EQ(DerFromPem(pem), certificates.back()) << name << " is not this card's certificate";
            }
        }
    }
    // One JSON object per line, in run order, so line i is checked against card i.
    const auto lines =
        Lines(ReadFile(Environment("same").at("FENROLA_SYSROOT") + "/var/lib/quarvel-fenrola/activations.jsonl"));
    ASSERT_EQ(lines.size(), 3u);
    std::set<std::string> recorded;
    for (size_t i = 0; i < lines.size(); ++i) {
        rapidjson::Document json;
        json.Parse(lines[i].c_str());
        ASSERT_FALSE(json.HasParseError()) << lines[i];
        EXPECT_EQ(JsonText(json, "chipId"), chipIds[i]);
        // The recorded serial is hex without the "0x".
        EXPECT_EQ(JsonText(json, "certificateSerial"), SerialOf(certificates[i]).hex.substr(2));
        const std::string path = JsonText(json, "certStorePath");
        // The recorded path must lie in this CertStore and name a file seen above, and it must
        // decode to that card's certificate.
        ASSERT_EQ(path.rfind(store + "/", 0), 0u) << path;
        ASSERT_TRUE(files.count(path.substr(store.size() + 1))) << path;
        recorded.insert(path);
        std::string pem;
        for (std::string line : Lines(ReadFile(path))) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) pem += line + "\n";
        }
        EXPECT_EQ(DerFromPem(pem), certificates[i]) << path;
    }
    // Three distinct paths: no two records name the same file.
    EXPECT_EQ(recorded.size(), 3u);
}

// Failed runs: one line on stderr with the window's message, the code in the
// JSON, exit 255.
TEST_F(ConsoleFaceTest, FailuresSayWhyOnStderrAndInJson) {
    // A URL on a port nothing listens on, so the connection is refused.
    const std::string stopped = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/Fenrola/v1/";
    // One failing run: the card tool commands that set it up, the arguments, environment overrides
    // and the expected code, stderr and card description.
    struct Case {
        const char* name;
        std::vector<std::string> tool; // card tool commands
        std::vector<std::string> args; // besides --json
        std::map<std::string, std::string> env;
        int code; // error.code
        std::string stderrText;
        const char* family; // "card" member: family, "-" none, "null" a null family
    };
    // Shared by "stopped" and "untrusted": a refused connection and a failed TLS check give the
    // same message and code 3.
    const std::string service =
        "quarvel-fenrola: Fehler bei der Kommunikation zum Quarvel Server. Bitte stellen Sie "
        "sicher, dass eine Internetverbindung besteht.\n";
    // In this table, code 0 goes with bad input (check digit, UID format, e-mail, GLN) and no card
    // member; 1 with no card or two cards, also without one; 2 with a card of another kind, whose
    // family is null; 3 with the service not reachable or not trusted; 4 with a refusal. "refused"
    // uses the number the suite's service blocks. An empty CA bundle makes the service's
    // certificate untrusted.
    const Case cases[] = {
        {"refused",
         {"init 1", "create 0 acos-a04"},
         {"-UID", "ATU98765434", "-Email", kEmail},
         {},
         4,
         "quarvel-fenrola: Die eingelegte Karte kann nicht aktiviert werden. Der Quarvel Server hat den Vertrag "
         "abgelehnt: Ergebnis 7 (Nummer gesperrt).\n",
         "ACOS"},
        {"checkdigit",
         {"init 1", "create 0 acos-a04"},
         {"-UID", "ATU 1234 5678", "-Email", kEmail},
         {},
         0,
         "quarvel-fenrola: Die Prüfziffer der UID ATU 1234 5678 stimmt nicht. Bitte prüfen Sie die Nummer; mit "
         "--accept-check-digit wird die Karte trotzdem aktiviert.\n",
         "-"},
        {"uidformat",
         {"init 1", "create 0 acos-a04"},
         {"-UID", "ATU1234567", "-Email", kEmail, "--accept-check-digit"},
         {},
         0,
         "quarvel-fenrola: Die eingegebene Umsatzsteuer-Identifikations-Nummer hat ein falsches Format!\n",
         "-"},
        {"stopped",
         {"init 1", "create 0 cardos53"},
         {"-UID", "ATU12345675", "-Email", kEmail},
         {{"FENROLA_SERVICE_URL", stopped}},
         3,
         service,
         "CardOS"},
        {"untrusted",
         {"init 1", "create 0 acos-a03"},
         {"-UID", "ATU12345675", "-Email", kEmail},
         {{"FENROLA_CA_BUNDLE", ""}},
         3,
         service,
         "ACOS"},
        {"nocard", {"init 2"}, {"-GLN", "4099876543212", "-Email", kEmail}, {}, 1, kNoCard, "-"},
        {"twocards",
         {"init 2", "create 0 acos-a04", "create 1 cardos53"},
         {"-UID", "ATU12345675", "-Email", kEmail},
         {},
         1,
         kSeveralCards,
         "-"},
        {"otherkind",
         {"init 1", "create 0 other4"},
         {"-STR", "98765/4321", "-Email", kEmail},
         {},
         2,
         "quarvel-fenrola: Die ausgewählte Karte kann nicht aktiviert werden (Kartentyp)\n",
         "null"},
        {"bademail",
         {"init 1", "create 0 acos-a04"},
         {"-UID", "ATU12345675", "-Email", "kasse@example"},
         {},
         0,
         "quarvel-fenrola: Die eingegebene e-Mail ist ungültig!\n",
         "-"},
        {"badgln",
         {"init 1", "create 0 acos-a04"},
         {"-GLN", "4099876543213", "-Email", kEmail},
         {},
         0,
         "quarvel-fenrola: Die eingegebene Global Location Number stimmt nicht (Format/Prüfziffer)!\n",
         "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimCards cards;
        for (const std::string& command : c.tool) ASSERT_TRUE(cards.Tool(command)) << command;
        // --json is added to every case, so each run's stdout is parsed.
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        const RunResult run = Run(c.name, args, c.env);
        EXPECT_EQ(run.status, 255) << run.Describe();
        EXPECT_EQ(run.err, c.stderrText);
        rapidjson::Document json;
        json.Parse(run.out.c_str());
        ASSERT_FALSE(json.HasParseError()) << run.out;
        EXPECT_EQ(JsonText(json, "result"), "failed");
        ASSERT_TRUE(json.HasMember("error") && json["error"].IsObject()) << run.out;
        EXPECT_EQ(json["error"]["code"].GetInt(), c.code);
        // Only a contract the service judged has its result to report.
        EXPECT_EQ(json["error"].HasMember("serviceResult"), c.code == 4) << run.out;
        // stderr is the JSON message with the program prefix and a newline, e.g. the "bademail"
        // message.
        EXPECT_EQ("quarvel-fenrola: " + JsonText(json["error"], "message") + "\n", c.stderrText);
        // "-STR" is reported as "Steuernummer", the others as the option without its dash, e.g.
        // "-GLN" as "GLN".
        EXPECT_EQ(JsonText(json, "prefix"), c.args[0] == "-STR" ? "Steuernummer" : c.args[0].substr(1));
        EXPECT_FALSE(json.HasMember("certificate"));
        const std::string family = c.family;
        if (family == "-") {
            EXPECT_FALSE(json.HasMember("card")) << run.out;
        } else {
            ASSERT_TRUE(json.HasMember("card")) << run.out;
            if (family == "null")
                EXPECT_TRUE(json["card"]["family"].IsNull()) << run.out;
            else
                EXPECT_EQ(JsonText(json["card"], "family"), family);
        }
        // A run of the worker leaves its "Fehler" line; a refused input none.
        EXPECT_EQ(HasLineEndingWith(run.csv, ";Fehler"), c.code != 0) << run.csv;
    }
}

// --version and --help whose text cannot be written (a full disk) fail.
TEST_F(ConsoleFaceTest, HelpAndVersionThatCannotBeWrittenFail) {
    // stdout is /dev/full, so every write fails with "No space left on device"; an option that
    // otherwise exits 0 must then exit 255.
    for (const char* option : {"--version", "--help"}) {
        SCOPED_TRACE(option);
        apptest::ChildProcess process({apptest::ProgramPath(), option}, Environment(std::string("full") + option),
                                      "/dev/full", m_Temp / "full.err");
        EXPECT_EQ(process.WaitExit(kExitTimeout), 255);
    }
}

// A refused contract names the service's result after the refusal text, on
// stderr and in the JSON, in the run's language.
TEST_F(ConsoleFaceTest, RefusedContractNamesTheServiceResult) {
    // Each case runs its own service, made to give one contract result through a fault or a
    // blocked number, and a language for the run.
    struct Case {
        const char* name;
        const char* card;
        std::vector<std::string> serviceArgs;
        const char* language;
        int serviceResult;
        std::string message;
    };
    // Results 4 and 7 carry a description in parentheses after the number, 99 only the number; the
    // last case expects the same refusal in English.
    const Case cases[] = {
        {"result4",
         "acos-a04",
         {"--fault", "Contract:result=4@0"},
         "",
         4,
         "Die eingelegte Karte kann nicht aktiviert werden. Der Quarvel Server hat den Vertrag abgelehnt: Ergebnis 4 "
         "(Kartendaten abgelehnt)."},
        {"result7",
         "cardos53",
         {"--blocked-number", "ATU12345675"},
         "",
         7,
         "Die eingelegte Karte kann nicht aktiviert werden. Der Quarvel Server hat den Vertrag abgelehnt: Ergebnis 7 "
         "(Nummer gesperrt)."},
        {"result99",
         "cardos53",
         {"--fault", "Contract2:result=99@0"},
         "",
         99,
         "Die eingelegte Karte kann nicht aktiviert werden. Der Quarvel Server hat den Vertrag abgelehnt: Ergebnis "
         "99."},
        {"result7en",
         "acos-a04",
         {"--blocked-number", "ATU12345675"},
         "en_US.UTF-8",
         7,
         "The inserted card cannot be activated. The Quarvel server refused the contract: result 7 (number blocked)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate directory per case keeps each service's files apart from the suite's service.
        TestServiceProcess service(m_Temp / (std::string(c.name) + "-service"), c.serviceArgs);
        ASSERT_TRUE(service.Started()) << service.Error();
        SimCards cards;
        ASSERT_TRUE(cards.Tool("init 1"));
        ASSERT_TRUE(cards.Tool(std::string("create 0 ") + c.card));
        // LC_ALL is emptied so that LANG alone picks the language; an empty LANG gives German.
        const RunResult run = Run(c.name, {"-UID", "ATU12345675", "-Email", kEmail, "--json"},
                                  {{"FENROLA_SERVICE_URL", service.BaseUrl()},
                                   {"FENROLA_CA_BUNDLE", service.CaFile()},
                                   {"LANG", c.language},
                                   {"LC_ALL", ""}});
        EXPECT_EQ(run.status, 255) << run.Describe();
        EXPECT_EQ(run.err, "quarvel-fenrola: " + c.message + "\n");
        rapidjson::Document json;
        json.Parse(run.out.c_str());
        ASSERT_FALSE(json.HasParseError()) << run.out;
        ASSERT_TRUE(json.HasMember("error") && json["error"].IsObject()) << run.out;
        // The code is 4 whatever the service's own result was; that result goes only into
        // serviceResult and the text.
        EXPECT_EQ(json["error"]["code"].GetInt(), 4) << run.out;
        EXPECT_EQ(JsonText(json["error"], "message"), c.message);
        ASSERT_TRUE(json["error"].HasMember("serviceResult") && json["error"]["serviceResult"].IsInt()) << run.out;
        EXPECT_EQ(json["error"]["serviceResult"].GetInt(), c.serviceResult);
    }
}

// Without --json nothing goes to stdout; the usage names the arguments;
// --version and --help leave no log file.
TEST_F(ConsoleFaceTest, PlainRunsHelpVersionAndCommandLineMistakes) {
    // One reader and no card: the plain activation fails on the missing card.
    SimCards cards;
    ASSERT_TRUE(cards.Tool("init 1"));

    const RunResult plain = Run("plain", {"-UID", "ATU12345675", "-Email", kEmail});
    EXPECT_EQ(plain.status, 255) << plain.Describe();
    // Without --json stdout stays empty even when the run fails.
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, kNoCard);
    EXPECT_TRUE(HasLineEndingWith(plain.log, " ERROR ErrorCode: 1"));
    EXPECT_TRUE(HasLineEndingWith(plain.log, " ERROR Es ist ein Fehler aufgetreten, exit(-1)"));

    for (const char* option : {"--version", "--help", "-h"}) {
        SCOPED_TRACE(option);
        // A display that does not exist would stop the program if it tried one.
        const RunResult run = Run(std::string("info") + option, {option}, {{"DISPLAY", ":4711"}});
        // These options must succeed without stderr, write no log and not even create the var
        // directory under the system root.
        EXPECT_EQ(run.status, 0) << run.Describe();
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.log, "");
        EXPECT_FALSE(fs::exists(Environment(std::string("info") + option).at("FENROLA_SYSROOT") + "/var"));
        if (std::string(option) == "--version") {
            // The version line is compared exactly.
            EXPECT_EQ(run.out, "quarvel-fenrola 1.6.1.0\n");
        } else {
            // Help shows the German synopsis and the main options.
            EXPECT_NE(run.out.find("-UID|-GLN|-STR <Nummer> -Email <Adresse>"), std::string::npos) << run.out;
            for (const char* documented : {"--json", "--save-certificate", "--wait-card[=SEKUNDEN]", "--list-readers",
                                           "--check-service", "--version"})
                EXPECT_NE(run.out.find(documented), std::string::npos) << documented;
        }
    }

    // Each line must be refused with exit 255, nothing on stdout, a stderr that starts with the
    // program name and holds the German usage, and a "parameter input wrong" error in the log.
    // They include an unknown option, missing values, a doubled or second number option, a doubled
    // --json, actions mixed with flags they do not take, a wait limit that is not a number, --json
    // alone and a stray word.
    const std::vector<std::vector<std::string>> mistakes = {
        {"-foo"},
        {"-UID"},
        {"-UID", "ATU12345675"},
        {"-GLN", "4099876543212", "-GLN", "4099876543250", "-Email", kEmail},
        {"-UID", "ATU12345675", "-GLN", "4099876543212", "-Email", kEmail},
        {"-UID", "ATU12345675", "-Email", kEmail, "--json", "--json"},
        {"--list-readers", "--save-certificate"},
        {"--check-service", "-UID", "ATU12345675", "-Email", kEmail},
        {"-UID", "ATU12345675", "-Email", kEmail, "--wait-card=soon"},
        {"--json"},
        {"extra"},
    };
    // A counter names each run, so outputs and directories of different mistakes do not mix.
    int index = 0;
    for (const auto& args : mistakes) {
        std::string what;
        for (const std::string& a : args) what += " " + a;
        SCOPED_TRACE(what);
        const RunResult run = Run("mistake" + std::to_string(index++), args);
        EXPECT_EQ(run.status, 255) << run.Describe();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("quarvel-fenrola: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("Aufruf: "), std::string::npos);
        EXPECT_NE(run.err.find("<Nummer>"), std::string::npos);
        EXPECT_TRUE(HasLineEndingWith(run.log, " ERROR parameter input wrong")) << run.log;
        // The log must not hold "program use parameter" for a refused command line.
        EXPECT_EQ(run.log.find("program use parameter"), std::string::npos);
    }
}

// One language per run: German unless the locale asks for English, for
// usage, help, input checks, failures and listings alike.
TEST_F(ConsoleFaceTest, EveryMessageInTheRunsLanguage) {
    struct Language {
        std::map<std::string, std::string> env;
        const char* help;       // start of --help
        const char* mistake;    // stderr of an unknown option, first line
        const char* usage;      // the usage after it
        const char* gln;        // a GLN with a wrong check digit
        const char* checkDigit; // start of an Austrian UID with a wrong check digit
        const char* noCard;
        const char* noReader;
    };
    // No language and "de_AT" both give German and "en_US" English; the last row sets both, and
    // English wins.
    const Language languages[] = {
        {{{"LANG", ""}, {"LC_ALL", ""}},
         "Aufruf: quarvel-fenrola  das Fenster öffnen\n",
         "quarvel-fenrola: unbekannte Option --bogus\n",
         "Aufruf: ",
         "quarvel-fenrola: Die eingegebene Global Location Number stimmt nicht (Format/Prüfziffer)!\n",
         "quarvel-fenrola: Die Prüfziffer der UID ATU12345678 stimmt nicht.",
         kNoCard,
         "Kein Kartenleser gefunden.\n"},
        {{{"LANG", "de_AT.UTF-8"}, {"LC_ALL", ""}},
         "Aufruf: quarvel-fenrola  das Fenster öffnen\n",
         "quarvel-fenrola: unbekannte Option --bogus\n",
         "Aufruf: ",
         "quarvel-fenrola: Die eingegebene Global Location Number stimmt nicht (Format/Prüfziffer)!\n",
         "quarvel-fenrola: Die Prüfziffer der UID ATU12345678 stimmt nicht.",
         kNoCard,
         "Kein Kartenleser gefunden.\n"},
        {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}},
         "Usage: quarvel-fenrola  open the window\n",
         "quarvel-fenrola: unknown option --bogus\n",
         "Usage: ",
         "quarvel-fenrola: The Global Location Number entered is wrong (format/check digit)!\n",
         "quarvel-fenrola: The check digit of the UID ATU12345678 is wrong.",
         "quarvel-fenrola: No card was found! Please make sure that exactly one card is inserted.\n",
         "No card reader found.\n"},
        // LC_ALL wins over LANG, as for the C library.
        {{{"LANG", "de_AT.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}},
         "Usage: quarvel-fenrola  open the window\n",
         "quarvel-fenrola: unknown option --bogus\n",
         "Usage: ",
         "quarvel-fenrola: The Global Location Number entered is wrong (format/check digit)!\n",
         "quarvel-fenrola: The check digit of the UID ATU12345678 is wrong.",
         "quarvel-fenrola: No card was found! Please make sure that exactly one card is inserted.\n",
         "No card reader found.\n"},
    };
    int index = 0;
    for (const Language& l : languages) {
        const std::string name = "language" + std::to_string(index++);
        SCOPED_TRACE(name + " LANG=" + l.env.at("LANG") + " LC_ALL=" + l.env.at("LC_ALL"));
        SimCards cards;
        // No readers at all, so --list-readers reports none; one empty reader is added near the
        // end of the pass.
        ASSERT_TRUE(cards.Tool("init 0"));

        const RunResult help = Run(name + "-help", {"--help"}, l.env);
        EXPECT_EQ(help.status, 0) << help.Describe();
        EXPECT_EQ(help.out.rfind(l.help, 0), 0u) << help.out;

        const RunResult mistake = Run(name + "-mistake", {"--bogus"}, l.env);
        EXPECT_EQ(mistake.status, 255) << mistake.Describe();
        // The error line must be followed at once by the usage, which starts with its translated
        // header.
        EXPECT_EQ(mistake.err.rfind(std::string(l.mistake) + l.usage, 0), 0u) << mistake.err;

        // 4099876543213 differs from the GLN accepted elsewhere only in its last digit; the whole
        // stderr is compared.
        const RunResult gln = Run(name + "-gln", {"-GLN", "4099876543213", "-Email", kEmail}, l.env);
        EXPECT_EQ(gln.err, l.gln);

        const RunResult uid = Run(name + "-uid", {"-UID", "ATU12345678", "-Email", kEmail}, l.env);
        EXPECT_EQ(uid.status, 255) << uid.Describe();
        // The check-digit message starts with the translated text, names --accept-check-digit and
        // stays on one line.
        EXPECT_EQ(uid.err.rfind(l.checkDigit, 0), 0u) << uid.err;
        EXPECT_NE(uid.err.find("--accept-check-digit"), std::string::npos) << uid.err;
        EXPECT_EQ(Lines(uid.err).size(), 1u) << uid.err;

        const RunResult readers = Run(name + "-readers", {"--list-readers"}, l.env);
        EXPECT_EQ(readers.status, 0) << readers.Describe();
        EXPECT_EQ(readers.out, l.noReader);
        // With no readers, the JSON list is an empty array on a line of its own.
        const RunResult readersJson = Run(name + "-readers-json", {"--list-readers", "--json"}, l.env);
        EXPECT_EQ(readersJson.status, 0) << readersJson.Describe();
        EXPECT_EQ(readersJson.out, "[]\n");

        // An empty reader, so the activation below fails on the missing card, not on a missing
        // reader.
        ASSERT_TRUE(cards.Tool("add-reader 1"));
        const RunResult noCard = Run(name + "-nocard", {"-UID", "ATU12345675", "-Email", kEmail}, l.env);
        EXPECT_EQ(noCard.err, l.noCard);
    }
}

// A wrong check digit is activated only when the caller says so.
TEST_F(ConsoleFaceTest, AcceptCheckDigitActivatesAnyway) {
    // ATU12345678 fails its check digit (see the language test), yet with the flag the card is
    // activated with the number exactly as typed.
    SimCards cards;
    ASSERT_TRUE(cards.Tool("init 1"));
    ASSERT_TRUE(cards.Tool("create 0 acos-a04"));
    const RunResult run = Run("accept", {"-UID", "ATU12345678", "-Email", kEmail, "--accept-check-digit", "--json"});
    ASSERT_EQ(run.status, 0) << run.Describe();
    rapidjson::Document json;
    json.Parse(run.out.c_str());
    ASSERT_FALSE(json.HasParseError()) << run.out;
    EXPECT_EQ(JsonText(json, "result"), "activated");
    EXPECT_EQ(JsonText(json, "number"), "ATU12345678");
    // The leading "\n" requires the record not to be the CSV's first line.
    EXPECT_NE(run.csv.find("\nUID;ATU12345678;kasse@example.at;"), std::string::npos) << run.csv;
    EXPECT_TRUE(HasLineEndingWith(run.csv, ";Erfolgreich")) << run.csv;
}

// The readers as they are: an empty one, a blank ACOS card, an activated
// CardOS card with its certificate, and a card of another kind; nothing on
// the cards changes.
TEST_F(ConsoleFaceTest, ListReadersShowsEachSlotAndChangesNothing) {
    // Slot 0 gets an activated CardOS card through a real activation, so it holds a signing
    // certificate. Then three more readers: slot 1 renamed and left empty, slot 2 a blank ACOS
    // card with an all-zero serial, and slot 3 a card of another kind.
    SimCards cards;
    ASSERT_TRUE(cards.Tool("init 1"));
    ASSERT_TRUE(cards.Tool("create 0 cardos53"));
    const RunResult activation = Run("activate", {"-UID", "ATU12345675", "-Email", kEmail});
    ASSERT_EQ(activation.status, 0) << activation.Describe();
    ASSERT_TRUE(cards.Tool("add-reader 3"));
    ASSERT_TRUE(cards.Tool("set 1 --name 'Kasse rechts'"));
    ASSERT_TRUE(cards.Tool("create 2 acos-a04 --serial 0000000000000000"));
    ASSERT_TRUE(cards.Tool("create 3 other4"));

    const fenrola::testsupport::SerialTexts serial = SerialOf(cards.SigningCertificate(0));
    ASSERT_EQ(serial.hex.rfind("0x", 0), 0u) << serial.hex;
    // The listings show the certificate serial as hex without the "0x".
    const std::string serialHex = serial.hex.substr(2);
    const std::string cardosCin = cards.CardIn(0)->CinHex();
    const std::string otherCin = cards.CardIn(3)->CinHex();
    std::vector<std::string> before;
    // The occupied slots' card files are read before both listings, and after them each must be
    // byte for byte the same.
    for (int i : {0, 2, 3}) before.push_back(ReadFile(cards.Dir() / ("cards/reader" + std::to_string(i) + ".card")));

    const RunResult json = Run("list-json", {"--list-readers", "--json"});
    ASSERT_EQ(json.status, 0) << json.Describe();
    EXPECT_EQ(json.err, "");
    rapidjson::Document list;
    list.Parse(json.out.c_str());
    ASSERT_FALSE(list.HasParseError()) << json.out;
    ASSERT_TRUE(list.IsArray());
    ASSERT_EQ(list.Size(), 4u) << json.out;
    // One slot's expected values; a null pointer or an empty string means JSON null.
    struct Expected {
        const char* reader;
        bool present;
        const char* model;       // null: JSON null
        std::string serial;      // empty: JSON null
        const char* family;      // null: JSON null
        std::string certificate; // empty: JSON null
    };
    const Expected expected[] = {
        {"Simulated Reader 0", true, "CardOS 5.3", cardosCin, "CardOS", serialHex},
        {"Kasse rechts", false, nullptr, "", nullptr, ""},
        {"Simulated Reader 2", true, "ACOS EMV-A04", "0000000000000000", "ACOS", ""},
        {"Simulated Reader 3", true, "Other 4", otherCin, nullptr, ""},
    };
    // Tells an absent member, a JSON null and a non-string value apart, so a null where text is
    // expected fails visibly.
    auto textOrNull = [](const rapidjson::Value& v, const char* name) -> std::string {
        if (!v.HasMember(name)) return "<missing>";
        if (v[name].IsNull()) return "<null>";
        return v[name].IsString() ? v[name].GetString() : "<not text>";
    };
    for (rapidjson::SizeType i = 0; i < 4; ++i) {
        SCOPED_TRACE("slot " + std::to_string(i));
        const rapidjson::Value& slot = list[i];
        const Expected& e = expected[i];
        ASSERT_TRUE(slot.IsObject());
        // The slot ID must equal the slot's position in the list.
        EXPECT_EQ(slot["slotId"].GetUint(), i);
        EXPECT_EQ(textOrNull(slot, "reader"), e.reader);
        EXPECT_EQ(slot["tokenPresent"].GetBool(), e.present);
        EXPECT_EQ(textOrNull(slot, "model"), e.model ? e.model : "<null>");
        EXPECT_EQ(textOrNull(slot, "tokenSerial"), e.serial.empty() ? "<null>" : e.serial);
        EXPECT_EQ(textOrNull(slot, "family"), e.family ? e.family : "<null>");
        EXPECT_EQ(textOrNull(slot, "certificateSerialHex"), e.certificate.empty() ? "<null>" : e.certificate);
    }

    const RunResult text = Run("list-text", {"--list-readers"});
    ASSERT_EQ(text.status, 0) << text.Describe();
    const std::vector<std::string> lines = Lines(text.out);
    // One line per slot. An empty slot shows only "token=absent". A null family or certificate
    // prints "none", and names are quoted because they may hold blanks.
    ASSERT_EQ(lines.size(), 4u) << text.out;
    EXPECT_EQ(lines[0], "slot 0 reader=\"Simulated Reader 0\" token=present model=\"CardOS 5.3\" serial=" + cardosCin +
                            " family=CardOS C.CH.SIG=" + serialHex);
    EXPECT_EQ(lines[1], "slot 1 reader=\"Kasse rechts\" token=absent");
    EXPECT_EQ(lines[2],
              "slot 2 reader=\"Simulated Reader 2\" token=present model=\"ACOS EMV-A04\" "
              "serial=0000000000000000 family=ACOS C.CH.SIG=none");
    EXPECT_EQ(lines[3], "slot 3 reader=\"Simulated Reader 3\" token=present model=\"Other 4\" serial=" + otherCin +
                            " family=none C.CH.SIG=none");

    int index = 0;
    for (int i : {0, 2, 3})
        EXPECT_EQ(ReadFile(cards.Dir() / ("cards/reader" + std::to_string(i) + ".card")), before[index++]) << i;

    // No module: the reason, exit 255.
    const RunResult missing = Run("list-nomodule", {"--list-readers"}, {{"LD_LIBRARY_PATH", m_Temp / "nowhere"}});
    // With LD_LIBRARY_PATH pointing at a directory that does not exist, the module cannot be
    // loaded; the run fails with one line on stderr that names the module file, and nothing goes
    // to stdout.
    EXPECT_EQ(missing.status, 255) << missing.Describe();
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err.rfind("quarvel-fenrola: Das PKCS#11-Modul kann nicht verwendet werden: ", 0), 0u)
        << missing.err;
    EXPECT_NE(missing.err.find("libSelvioP11.so"), std::string::npos) << missing.err;
    EXPECT_EQ(Lines(missing.err).size(), 1u) << missing.err;
}

// A reachable service prints one line on stdout with the HTTP status, here 404, and exits 0; each
// failure gives exit 255 and one stderr line that starts with the URL and its cause. No session
// may be opened in any case.
TEST_F(ConsoleFaceTest, CheckServiceReportsTheOutcomeInOneLine) {
    const std::string base = s_Service->BaseUrl();
    const std::string stopped = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/Fenrola/v1/";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        int status;
        std::string out;
        std::string errStart; // the line must start with it
    };
    const std::map<std::string, std::string> english{{"LANG", "en_US.UTF-8"}};
    // "dns" uses the reserved .invalid top-level domain, so name resolution fails. "cleartext"
    // gives an http URL and must be refused as not https. The "untrusted" cases expect curl's "SSL
    // certificate problem" text after the translated cause.
    const Case cases[] = {
        {"verified", {}, 0, "Dienst " + base + " erreichbar, TLS geprüft, HTTP 404\n", ""},
        {"verified-en", english, 0, "service " + base + " reachable, TLS verified, HTTP 404\n", ""},
        {"untrusted",
         {{"FENROLA_CA_BUNDLE", ""}},
         255,
         "",
         "quarvel-fenrola: Dienst " + base + ": TLS-Prüfung fehlgeschlagen: SSL certificate problem"},
        {"untrusted-en",
         {{"FENROLA_CA_BUNDLE", ""}, {"LANG", "en_US.UTF-8"}},
         255,
         "",
         "quarvel-fenrola: service " + base + ": TLS verification failed: SSL certificate problem"},
        {"stopped",
         {{"FENROLA_SERVICE_URL", stopped}},
         255,
         "",
         "quarvel-fenrola: Dienst " + stopped + ": Verbindung fehlgeschlagen: "},
        {"dns",
         {{"FENROLA_SERVICE_URL", "https://fenrola-check.invalid/Fenrola/v1/"}},
         255,
         "",
         "quarvel-fenrola: Dienst https://fenrola-check.invalid/Fenrola/v1/: Namensauflösung fehlgeschlagen: "},
        {"cleartext",
         {{"FENROLA_SERVICE_URL", "http://127.0.0.1:1/Fenrola/v1/"}},
         255,
         "",
         "quarvel-fenrola: Dienst http://127.0.0.1:1/Fenrola/v1/: keine https-Adresse: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Run names are prefixed so they do not collide with the activation runs' names.
        const RunResult run = Run(std::string("check-") + c.name, {"--check-service"}, c.env);
        EXPECT_EQ(run.status, c.status) << run.Describe();
        EXPECT_EQ(run.out, c.out);
        if (c.errStart.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << run.err;
            EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
        }
        EXPECT_EQ(run.log.find("Session"), std::string::npos) << "no session may be opened";
    }
}

// --wait-card: a card inserted while waiting is activated; a limit ends the
// wait; Ctrl-C ends it cleanly without any card command.
TEST_F(ConsoleFaceTest, WaitCardWaitsForExactlyOneCard) {
    {
        // One reader and no card: the run must report that it is waiting, stay running, and
        // activate the card inserted while it waits.
        SimCards cards;
        ASSERT_TRUE(cards.Tool("init 1"));
        auto env = Environment("wait-insert");
        auto process =
            Start("wait-insert", {"-UID", "ATU12345675", "-Email", kEmail, "--wait-card=100", "--json"}, env);
        // A full line on stderr means the program has reached its wait; the card is inserted only
        // then.
        ASSERT_TRUE(apptest::WaitUntil(
            [&] { return ReadFile(m_Temp / "wait-insert.err").find('\n') != std::string::npos; }, 60s));
        EXPECT_EQ(ReadFile(m_Temp / "wait-insert.err"),
                  "quarvel-fenrola: Warte auf genau eine Karte (keine Karte eingelegt)\n");
        EXPECT_TRUE(process->Running());
        ASSERT_TRUE(cards.Tool("create 0 acos-a04"));
        const RunResult run = Finish("wait-insert", *process, env);
        ASSERT_EQ(run.status, 0) << run.Describe();
        ExpectActivatedJson(run, cards.SigningCertificate(0), "ACOS", "ACOS EMV-A04", cards.CardIn(0)->CinHex());
    }
    {
        // Two cards and a 1-second limit: the wait line, then the timeout line, which ends with
        // the several-cards message without its prefix.
        SimCards cards;
        ASSERT_TRUE(cards.Tool("init 2"));
        ASSERT_TRUE(cards.Tool("create 0 acos-a04"));
        ASSERT_TRUE(cards.Tool("create 1 cardos53"));
        const RunResult run = Run("wait-limit", {"-UID", "ATU12345675", "-Email", kEmail, "--wait-card=1"});
        EXPECT_EQ(run.status, 255) << run.Describe();
        EXPECT_EQ(run.err, std::string("quarvel-fenrola: Warte auf genau eine Karte (mehr als eine Karte eingelegt)\n"
                                       "quarvel-fenrola: Das Warten auf genau eine Karte wurde nach 1 s beendet. ") +
                               (kSeveralCards + std::string("quarvel-fenrola: ").size()));
        EXPECT_EQ(run.log.find("program use parameter"), std::string::npos);
    }
    {
        // Two cards and no limit: the run waits until it is interrupted, and neither card may
        // change.
        SimCards cards;
        ASSERT_TRUE(cards.Tool("init 2"));
        ASSERT_TRUE(cards.Tool("create 0 acos-a04"));
        ASSERT_TRUE(cards.Tool("create 1 acos-a04"));
        const std::string card0 = ReadFile(cards.Dir() / "cards/reader0.card");
        const std::string card1 = ReadFile(cards.Dir() / "cards/reader1.card");
        auto env = Environment("wait-interrupt");
        auto process = Start("wait-interrupt", {"-UID", "ATU12345675", "-Email", kEmail, "--wait-card", "--json"}, env);
        ASSERT_TRUE(apptest::WaitUntil(
            [&] { return ReadFile(m_Temp / "wait-interrupt.err").find('\n') != std::string::npos; }, 60s));

        // The waiting run holds the user's instance lock: a second one is refused.
        auto second = Start("wait-second", {"-UID", "ATU12345675", "-Email", kEmail}, env);
        const RunResult refused = Finish("wait-second", *second, env);
        EXPECT_EQ(refused.status, 255) << refused.Describe();
        EXPECT_EQ(refused.err, "quarvel-fenrola: Quarvel Fenrola läuft bereits.\n");
        EXPECT_TRUE(HasLineEndingWith(refused.log, " ERROR another instance is running"));

        // SIGINT must end the wait with exit 255, the cancellation line and a failed JSON result.
        kill(process->Pid(), SIGINT);
        const RunResult run = Finish("wait-interrupt", *process, env);
        EXPECT_EQ(run.status, 255) << run.Describe();
        EXPECT_EQ(run.err,
                  "quarvel-fenrola: Warte auf genau eine Karte (mehr als eine Karte eingelegt)\n"
                  "quarvel-fenrola: Das Warten auf die Karte wurde abgebrochen.\n");
        rapidjson::Document json;
        json.Parse(run.out.c_str());
        ASSERT_FALSE(json.HasParseError()) << run.out;
        EXPECT_EQ(JsonText(json, "result"), "failed");
        EXPECT_EQ(run.log.find("program use parameter"), std::string::npos);
        // The CSV has a single line: no record is added, unlike the two lines a cancelled
        // activation leaves in the signal test.
        EXPECT_EQ(Lines(run.csv).size(), 1u) << run.csv;
        EXPECT_EQ(ReadFile(cards.Dir() / "cards/reader0.card"), card0);
        EXPECT_EQ(ReadFile(cards.Dir() / "cards/reader1.card"), card1);
    }
}

// Exact stderr of a run stopped before the card is written; the JSON message of such runs has the
// same text.
const char* const kCancelled =
    "quarvel-fenrola: Die Aktivierung wurde abgebrochen. Die Karte kann erneut aktiviert werden.\n";
// Exact stderr the moment a stop signal arrives once writing has begun; the run then goes on to
// succeed.
const char* const kDeferred =
    "quarvel-fenrola: Die Karte wird gerade beschrieben; die Aktivierung kann jetzt nicht mehr abgebrochen werden und "
    "wird zu Ende geführt.\n";

// The program's log so far (the run is still going).
std::string LogSoFar(const std::map<std::string, std::string>& env) {
    // Same collection as in Finish, but usable while the child is still running, so WaitUntil can
    // poll for a log mark.
    std::string log;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(env.at("FENROLA_SYSROOT") + "/var/log/quarvel/Fenrola", ec))
        log += ReadFile(entry.path().string());
    return log;
}

// SIGINT, SIGTERM and SIGHUP during a run: before the card's PIN change the
// run stops within seconds (code 7, the session closed, "Fehler" recorded,
// the card as it was); from the PIN change on the caller is told at once
// that the run finishes, and it does.
TEST_F(ConsoleFaceTest, StopSignalsCancelUntilTheCardIsWritten) {
    struct Case {
        const char* name;
        int signal;
        bool json;
        bool late; // at the point of no return instead of during step 20
    };
    // Each signal twice: early, while the step-20 answer is held, and late, at the point of no
    // return; --json alternates so both output forms are covered.
    const Case cases[] = {
        {"SIGINT", SIGINT, true, false},       {"SIGTERM", SIGTERM, false, false},
        {"SIGHUP", SIGHUP, true, false},       {"late SIGINT", SIGINT, false, true},
        {"late SIGTERM", SIGTERM, true, true}, {"late SIGHUP", SIGHUP, false, true},
    };
    // One service holds every step-20 answer, the other every "done" answer for 3 s.
    TestServiceProcess holding(m_Temp / "holding", {"--fault", "acos/step20:delay=600000@0"});
    // The late cases use this service; its "done" answer is delayed 3 s, which keeps the run alive
    // while the deferral message is checked.
    TestServiceProcess slowDone(m_Temp / "slow-done", {"--fault", "acos/done:delay=3000@0"});
    ASSERT_TRUE(holding.Started()) << holding.Error();
    ASSERT_TRUE(slowDone.Started()) << slowDone.Error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimCards cards;
        ASSERT_TRUE(cards.Tool("init 1"));
        ASSERT_TRUE(cards.Tool("create 0 acos-a04"));
        // Early cases use the service that holds step 20, late ones the one that delays "done".
        const TestServiceProcess& service = c.late ? slowDone : holding;
        auto env = Environment(c.name);
        env["FENROLA_SERVICE_URL"] = service.BaseUrl();
        env["FENROLA_CA_BUNDLE"] = service.CaFile();
        std::vector<std::string> args{"-UID", "ATU12345675", "-Email", kEmail};
        if (c.json) args.push_back("--json");
        auto process = Start(c.name, args, env);
        // The log text that marks the moment to signal: the start of the signature write for early
        // cases, the point of no return for late ones.
        const std::string mark = c.late ? "point of no return" : "*** Begin write sig***";
        ASSERT_TRUE(apptest::WaitUntil([&] { return LogSoFar(env).find(mark) != std::string::npos; }, 60s))
            << LogSoFar(env);
        // The early mark comes just before the request whose answer is held; the pause puts the
        // signal inside the wait for that answer.
        if (!c.late) std::this_thread::sleep_for(300ms); // inside the wait for the answer
        // The card as it is when the signal is sent; a cancelled run must leave it exactly so.
        const std::string cardAtSignal = ReadFile(cards.Dir() / "cards/reader0.card");
        const auto signalled = std::chrono::steady_clock::now();
        kill(process->Pid(), c.signal);

        // The deferral message must appear within 2 s while the process is still running.
        if (c.late) {
            // Told at once, while the run goes on.
            EXPECT_TRUE(
                apptest::WaitUntil([&] { return ReadFile(m_Temp / (std::string(c.name) + ".err")) == kDeferred; }, 2s));
            EXPECT_TRUE(process->Running());
        }
        const RunResult run = Finish(c.name, *process, env);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        // Every case logs the signal's number, e.g. " MESSAGE signal 2 received" for SIGINT on
        // Linux.
        EXPECT_TRUE(HasLineEndingWith(run.log, " MESSAGE signal " + std::to_string(c.signal) + " received")) << run.log;
        // A late signal changes nothing in the outcome: exit 0, a success record and the normal
        // output.
        if (c.late) {
            EXPECT_EQ(run.status, 0) << run.Describe();
            EXPECT_EQ(run.err, kDeferred);
            EXPECT_TRUE(HasLineEndingWith(run.csv, ";Erfolgreich")) << run.csv;
            if (c.json) {
                ExpectActivatedJson(run, cards.SigningCertificate(0), "ACOS", "ACOS EMV-A04",
                                    cards.CardIn(0)->CinHex());
            } else {
                EXPECT_EQ(run.out.rfind("activated serialHex=", 0), 0u) << run.out;
            }
            continue;
        }
        // An early signal must end the run within 5 s although the held answer would take far
        // longer. Code 7, the session deleted, a "Fehler" record as the CSV's second line, and the
        // card unchanged.
        EXPECT_EQ(run.status, 255) << run.Describe();
        EXPECT_LT(seconds, 5.0);
        EXPECT_EQ(run.err, kCancelled);
        EXPECT_TRUE(HasLineEndingWith(run.log, " MESSAGE Delete Session OK")) << run.log;
        EXPECT_EQ(Lines(run.csv).size(), 2u) << run.csv;
        EXPECT_TRUE(HasLineEndingWith(run.csv, ";Fehler")) << run.csv;
        EXPECT_EQ(ReadFile(cards.Dir() / "cards/reader0.card"), cardAtSignal);
        if (c.json) {
            rapidjson::Document json;
            json.Parse(run.out.c_str());
            ASSERT_FALSE(json.HasParseError()) << run.out;
            EXPECT_EQ(JsonText(json, "result"), "failed");
            ASSERT_TRUE(json.HasMember("error") && json["error"].IsObject()) << run.out;
            EXPECT_EQ(json["error"]["code"].GetInt(), 7);
            EXPECT_EQ("quarvel-fenrola: " + JsonText(json["error"], "message") + "\n", kCancelled);
        } else {
            EXPECT_EQ(run.out, "");
        }
    }
}

// What reaches stdout: the success line without --json, nothing but the
// result, and a result that cannot be written fails the run (the activation
// stays recorded). A card activated whose certificate cannot be read back
// is activated, with a warning.
TEST_F(ConsoleFaceTest, ResultsReachStdoutOrTheRunFails) {
    {
        // Without --json stdout is one line: "activated serialHex=<hex> file=<path>", with the
        // path inside HOME/CertStore and the file present.
        SimCards cards;
        ASSERT_TRUE(cards.Tool("init 1"));
        ASSERT_TRUE(cards.Tool("create 0 cardos53"));
        const RunResult run = Run("line", {"-UID", "ATU12345675", "-Email", kEmail, "--save-certificate"});
        ASSERT_EQ(run.status, 0) << run.Describe();
        EXPECT_EQ(run.err, "");
        const std::string serial = SerialOf(cards.SigningCertificate(0)).hex.substr(2);
        const std::string start = "activated serialHex=" + serial + " file=";
        ASSERT_EQ(run.out.rfind(start, 0), 0u) << run.out;
        ASSERT_EQ(Lines(run.out).size(), 1u) << run.out;
        const std::string path = Lines(run.out)[0].substr(start.size());
        EXPECT_EQ(path.rfind(Environment("line").at("HOME") + "/CertStore/Registrierkasse_ATU12345675_", 0), 0u)
            << path;
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    // stdout on /dev/full in both output modes; writing the result fails, so the run exits 255
    // with the ENOSPC text, even though the activation itself succeeded.
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "full disk, --json" : "full disk, plain");
        SimCards cards;
        ASSERT_TRUE(cards.Tool("init 1"));
        ASSERT_TRUE(cards.Tool("create 0 acos-a04"));
        const std::string name = json ? "full-json" : "full-plain";
        auto env = Environment(name);
        std::vector<std::string> argv{apptest::ProgramPath(), "-UID", "ATU12345675", "-Email", kEmail};
        if (json) argv.push_back("--json");
        // Constructed directly rather than through Start, so that stdout can be /dev/full.
        apptest::ChildProcess process(argv, env, "/dev/full", m_Temp / (name + ".err"));
        EXPECT_EQ(process.WaitExit(kExitTimeout), 255);
        const std::string err = ReadFile(m_Temp / (name + ".err"));
        EXPECT_EQ(err,
                  "quarvel-fenrola: Das Ergebnis kann nicht auf die Standardausgabe geschrieben werden: No space left "
                  "on device\n");
        // The card is activated and on record all the same.
        EXPECT_TRUE(HasLineEndingWith(
            ReadFile(env.at("FENROLA_SYSROOT") + "/etc/Quarvel GmbH/Fenrola/Ausstellungen.csv"), ";Erfolgreich"));
    }
    {
        // Pulled right after its last command: "done" confirmed, the certificate not read.
        SimCards cards;
        ASSERT_TRUE(cards.Tool("init 1"));
        ASSERT_TRUE(cards.Tool("create 0 acos-a04"));
        // Exit 0 with a warning on stderr, "certificate" present as JSON null, no error member, a
        // success record and a WARNING in the log; despite --save-certificate no CertStore is
        // created.
        ASSERT_TRUE(cards.Tool("fault 0 --remove-after 45"));
        const RunResult run =
            Run("unreadable", {"-UID", "ATU12345675", "-Email", kEmail, "--json", "--save-certificate"});
        EXPECT_EQ(run.status, 0) << run.Describe();
        EXPECT_EQ(run.err,
                  "quarvel-fenrola: Warnung: Die Karte ist aktiviert, aber ihr Signaturzertifikat konnte nicht gelesen "
                  "werden.\n");
        rapidjson::Document doc;
        doc.Parse(run.out.c_str());
        ASSERT_FALSE(doc.HasParseError()) << run.out;
        EXPECT_EQ(JsonText(doc, "result"), "activated");
        ASSERT_TRUE(doc.HasMember("certificate")) << run.out;
        EXPECT_TRUE(doc["certificate"].IsNull()) << run.out;
        EXPECT_FALSE(doc.HasMember("error"));
        EXPECT_TRUE(HasLineEndingWith(run.csv, ";Erfolgreich")) << run.csv;
        EXPECT_TRUE(HasLineEndingWith(
            run.log, " WARNING the card is activated, but its signing certificate cannot be read back"))
            << run.log;
        EXPECT_FALSE(fs::exists(Environment("unreadable").at("HOME") + "/CertStore"));
    }
}

// A service URL an activation cannot use: the connection text and then why.
TEST_F(ConsoleFaceTest, UnusableServiceUrlNamesTheCause) {
    // An http URL in an activation: code 3. stderr is one line, the communication text followed by
    // "keine https-Adresse: " and the cause; the JSON message starts with the same text.
    SimCards cards;
    ASSERT_TRUE(cards.Tool("init 1"));
    ASSERT_TRUE(cards.Tool("create 0 acos-a04"));
    const RunResult run = Run("cleartext", {"-UID", "ATU12345675", "-Email", kEmail, "--json"},
                              {{"FENROLA_SERVICE_URL", "http://127.0.0.1:1/Fenrola/v1/"}});
    EXPECT_EQ(run.status, 255) << run.Describe();
    const std::string text =
        "Fehler bei der Kommunikation zum Quarvel Server. Bitte stellen Sie sicher, dass eine "
        "Internetverbindung besteht. keine https-Adresse: ";
    EXPECT_EQ(run.err.rfind("quarvel-fenrola: " + text, 0), 0u) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    rapidjson::Document json;
    json.Parse(run.out.c_str());
    ASSERT_FALSE(json.HasParseError()) << run.out;
    EXPECT_EQ(json["error"]["code"].GetInt(), 3);
    EXPECT_EQ(JsonText(json["error"], "message").rfind(text, 0), 0u) << run.out;
}

// --check-service succeeds only on an HTTP answer over verified TLS: a
// service that completes the handshake and then says nothing fails.
TEST_F(ConsoleFaceTest, CheckServiceNeedsAnAnswer) {
    fenrola::testsupport::TestCertificates certs("Fenrola Check CA", "DNS:localhost,IP:127.0.0.1");
    certs.WriteCaPem(m_Temp / "check-ca.pem");
    struct Case {
        const char* name;
        ScriptedServer::Reply reply;
        int status;
    };
    // Any HTTP answer counts, here 404. A connection closed after the handshake and a reply that
    // never comes both fail with "TLS geprüft, aber".
    const Case cases[] = {
        {"answer", {ScriptedServer::Http(404, "Not Found", "")}, 0},
        {"closed without answer", {""}, 255},
        {"never answers", {"", ScriptedServer::Mode::StallAfterRequest, ""}, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case with one scripted reply. Exactly one connection is expected, so
        // the check makes no second attempt.
        ScriptedServer server(certs.ServerCert(), certs.ServerKey());
        server.Start();
        server.Push(c.reply);
        const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/Fenrola/v1/";
        const RunResult run = Run(std::string("check-") + c.name, {"--check-service"},
                                  {{"FENROLA_SERVICE_URL", url}, {"FENROLA_CA_BUNDLE", m_Temp / "check-ca.pem"}});
        EXPECT_EQ(run.status, c.status) << run.Describe();
        EXPECT_EQ(server.Connections(), 1);
        if (c.status == 0) {
            EXPECT_EQ(run.out, "Dienst " + url + " erreichbar, TLS geprüft, HTTP 404\n");
        } else {
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err.rfind("quarvel-fenrola: Dienst " + url + ": TLS geprüft, aber ", 0), 0u) << run.err;
        }
        server.Stop();
    }
}

} // namespace
