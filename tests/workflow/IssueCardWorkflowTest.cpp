// IssueCardWorkflow end to end, headless: the testbed PKCS#11 module with
// emulated cards, the testbed activation service over verified TLS, and a
// plain wxEvtHandler as event target, its queue drained on the test thread as
// the main loop would.
#include "workflow/IssueCardWorkflow.h"

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <rapidjson/document.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/FileAndDirectory.h"
#include "lib/FileLock.h"
#include "lib/Logging.h"
#include "lib/http/HttpLogging.h"
#include "lib/http/WebRequest.h"
#include "lib/p11fake/SimCards.h"
#include "lib/scPKCS11Logging.h"
#include "server/ServerCommunication.h"
#include "workflow/CardStatus.h"
#include "workflow/DetailRecord.h"
#include "support/TempDir.h"
#include "support/Isolated.h"
#include "support/JournalReceiver.h"
#include "lib/Journal.h"
#include "lib/Environment.h"
#include "support/AppLog.h"
#include "support/Certificates.h"
#include "support/Files.h"
#include "support/Text.h"
#include "support/TestbedPlace.h"

using namespace fenrola::testsupport;

namespace {

// A console application object: events can be queued and processed, and no
// display is needed.
class WxEnvironment : public ::testing::Environment {
public:
    // Sets up the library without a display before any test queues events; it is torn down once
    // after all tests.
    void SetUp() override { ASSERT_TRUE(wxInitialize()); }
    void TearDown() override { wxUninitialize(); }
};
::testing::Environment* const g_WxEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// The label that failed runs queue last, with its leading CR LF; tests compare it as the final
// entry of Labels().
const char* const kFehler = "\r\nFehler bei der Aktivierung";
const char* const kEmail = "office@example.at";

// Gives Describe readable event names, so a failing expectation prints a legible trace; unknown
// types print their number.
std::string TypeName(wxEventType type) {
    if (type == wxEVT_SETGAUGEVALUE) return "SETGAUGEVALUE";
    if (type == wxEVT_SETGAUGERANGE) return "SETGAUGERANGE";
    if (type == wxEVT_SETUPDATEGAUGE) return "SETUPDATEGAUGE";
    if (type == wxEVT_SETGAUGEFINISHED) return "SETGAUGEFINISHED";
    if (type == wxEVT_ICWF_SUCCESS) return "ICWF_SUCCESS";
    if (type == wxEVT_ICWF_ERROR) return "ICWF_ERROR";
    if (type == wxEVT_ERRORCARD) return "ERRORCARD";
    if (type == wxEVT_ICWF_NOCANCEL) return "ICWF_NOCANCEL";
    return "other " + std::to_string(type);
}

// One delivered event: its type, GetInt value, id and string.
struct Recorded {
    wxEventType type;
    int value;
    int id;
    std::string text; // UTF-8
};

// Records what its handlers receive (on the test thread) and, separately,
// every event the worker queues (on the worker thread).
class Recorder : public wxEvtHandler {
public:
    // Every event type the workflow posts goes to the same handler, so m_Events keeps all of them
    // in delivery order.
    Recorder() {
        Bind(wxEVT_SETGAUGEVALUE, &Recorder::OnEvent, this);
        Bind(wxEVT_SETGAUGERANGE, &Recorder::OnEvent, this);
        Bind(wxEVT_SETUPDATEGAUGE, &Recorder::OnEvent, this);
        Bind(wxEVT_SETGAUGEFINISHED, &Recorder::OnEvent, this);
        Bind(wxEVT_ICWF_SUCCESS, &Recorder::OnEvent, this);
        Bind(wxEVT_ICWF_ERROR, &Recorder::OnEvent, this);
        Bind(wxEVT_ERRORCARD, &Recorder::OnEvent, this);
        Bind(wxEVT_ICWF_NOCANCEL, &Recorder::OnEvent, this);
    }

    // The point of no return is queued as this text.
    static constexpr const char* kNoCancel = "<no cancel>";

    // Takes each event at the moment it is queued. The text is stored under the lock, the hook
    // runs on the queuing thread, and the event then goes on to the normal queue for PumpEvents to
    // deliver. Events that are not command events are stored as empty strings.
    void QueueEvent(wxEvent* event) override {
        const auto* command = dynamic_cast<const wxCommandEvent*>(event);
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            // The point-of-no-return event carries no label, so it is stored as kNoCancel, and
            // Contains can find it among the labels.
            m_Queued.push_back(!command                                         ? std::string()
                               : command->GetEventType() == wxEVT_ICWF_NOCANCEL ? kNoCancel
                                                                                : command->GetString().utf8_string());
        }
        // On the worker thread, at the moment the worker posts.
        if (command && m_OnQueued) m_OnQueued(*command);
        wxEvtHandler::QueueEvent(event);
    }
    // Set before the run starts.
    void OnQueued(std::function<void(const wxCommandEvent&)> hook) { m_OnQueued = std::move(hook); }

    // Returns a copy taken under the lock, since the worker may be appending while the test thread
    // reads.
    std::vector<std::string> Queued() const {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Queued;
    }

    // Written only by OnEvent on the test thread during PumpEvents, and read on that same thread,
    // so it needs no lock.
    const std::vector<Recorded>& Events() const { return m_Events; }

    // The wait loops poll this: true once a success or error event has been delivered, not merely
    // queued.
    bool HasFinal() const {
        return std::any_of(m_Events.begin(), m_Events.end(), [](const Recorded& e) {
            return e.type == wxEVT_ICWF_SUCCESS || e.type == wxEVT_ICWF_ERROR;
        });
    }

private:
    void OnEvent(wxCommandEvent& event) {
        m_Events.push_back({event.GetEventType(), event.GetInt(), event.GetId(), event.GetString().utf8_string()});
    }

    // mutable, so that the const Queued() can lock it.
    mutable std::mutex m_Lock;
    std::vector<std::string> m_Queued;
    std::vector<Recorded> m_Events;
    std::function<void(const wxCommandEvent&)> m_OnQueued;
};

// What the main loop does between events.
void PumpEvents() {
    // Delivers, on this thread, the events the worker queued. The short sleep keeps the polling
    // loops from spinning.
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    wxMilliSleep(5);
}

// What one run left behind: the delivered events and the getter values read after the final event.
// errorCode starts at -1, so a run whose getters were never read stands out.
struct Outcome {
    std::vector<Recorded> events;
    std::vector<unsigned char> certificate;
    std::string serial;
    std::string cin;
    int errorCode = -1;
    bool recorded = false;
    FailureCause cause = FailureCause::None;
    std::string message;

    // Success means that the last delivered event is the success event; an empty event list is no
    // success.
    bool Succeeded() const { return !events.empty() && events.back().type == wxEVT_ICWF_SUCCESS; }
    // Code of the final error event, -1 without one.
    int FinalCode() const {
        return !events.empty() && events.back().type == wxEVT_ICWF_ERROR ? events.back().value : -1;
    }
    size_t Count(wxEventType type) const {
        return std::count_if(events.begin(), events.end(), [&](const Recorded& e) { return e.type == type; });
    }
    // Stage labels are the SETUPDATEGAUGE events that carry text. The plain steps between the
    // labels have none and are left out.
    std::vector<std::string> Labels() const {
        std::vector<std::string> labels;
        for (const auto& e : events)
            if (e.type == wxEVT_SETUPDATEGAUGE && !e.text.empty()) labels.push_back(e.text);
        return labels;
    }
    std::string Describe() const {
        std::string text;
        for (const auto& e : events) text += TypeName(e.type) + "(" + std::to_string(e.value) + ",'" + e.text + "') ";
        return text;
    }
};

// As the window does: run, wait for the final event, read, Stop, Wait.
Outcome Activate(const std::string& prefix, const std::string& number, const std::string& email = kEmail) {
    Outcome outcome;
    Recorder recorder;
    // The recorder and the workflow both live in this frame, so the thread has to be stopped and
    // joined before the function returns.
    IssueCardWorkflow workflow(&recorder, prefix, number, email);
    // If either Create or Run fails, there is no thread to wait for, and the empty outcome is
    // returned at once.
    if (workflow.Create() != wxTHREAD_NO_ERROR || workflow.Run() != wxTHREAD_NO_ERROR) {
        ADD_FAILURE() << "thread did not start";
        return outcome;
    }
    // Generous: a stuck run shows as a failure instead of a hung test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!recorder.HasFinal() && std::chrono::steady_clock::now() < deadline) PumpEvents();
    EXPECT_TRUE(recorder.HasFinal()) << "no final event";
    // The getters are read after the final event and before Stop, in the same order the window
    // reads them.
    outcome.certificate = workflow.GetCertificate();
    outcome.serial = workflow.GetCertificateSerial();
    outcome.cin = workflow.GetCIN();
    outcome.errorCode = workflow.GetErrorCode();
    outcome.recorded = workflow.IssuanceRecorded();
    outcome.cause = workflow.GetFailureCause();
    outcome.message = workflow.GetErrorMessage().utf8_string();
    // After the final event the thread idles until Stop; Wait then joins it. Events queued after
    // the final one are delivered before the list is copied.
    workflow.Stop();
    workflow.Wait();
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    outcome.events = recorder.Events();
    return outcome;
}

// The stage markers: lines starting with "*** ".
std::vector<std::string> StageLines() {
    std::vector<std::string> lines;
    // rfind starting at position 0 can match only at the start, so this is a prefix test for "***
    // ".
    for (const auto& line : AppLogLines(Quarvel::DBG_MESSAGE))
        if (line.rfind("*** ", 0) == 0) lines.push_back(line);
    return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// expected appears in lines in this order (other lines may come between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    auto it = lines.begin();
    for (const auto& want : expected) {
        it = std::find(it, lines.end(), want);
        if (it == lines.end()) return false;
        ++it;
    }
    return true;
}

// Brackets each line so that blanks at either end show in failure messages.
std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += "\n  [" + line + "]";
    return text;
}

// Splits an issuance-log line at each ';'. getline gives no field after a final ';', so "a;b;"
// gives two fields, and an empty line gives none.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ';')) fields.push_back(field);
    return fields;
}

// "0x" + upper-case hex of the certificate's serial, read with OpenSSL.
std::string SerialOf(const std::vector<unsigned char>& der) { return fenrola::testsupport::SerialOf(der).hex; }

// One activation's world: its own system folders, home, card readers and
// activation service.
class Bench {
public:
    // Creates the home folder that HOME points to. Members are built in declaration order, so both
    // environment variables are set before the testbed place is built.
    Bench() { std::filesystem::create_directories(m_Dir / "home"); }

    SimCards& Cards() { return m_Place.Cards(); }

    void StartService(const std::vector<std::string>& args = {}) { m_Place.StartService(args); }
    void StopService() { m_Place.StopService(); }
    void NoService() { m_Place.NoService(); }

    // A call to the service's control endpoints (_fault, _status); the answer body.
    std::string Control(LibHttp2::eHttpMethod method, const std::string& path, const std::string& body = "") {
        LibHttp2::WebRequest request;
        request.SetUri(m_Place.Service().BaseUrl() + path);
        request.SetMethod(method);
        if (!body.empty()) {
            request.SetRequestBody(body);
            request.AddHeader("Content-Type", "application/json");
        }
        EXPECT_TRUE(request.Execute()) << path;
        EXPECT_EQ(request.GetStatusCode(), 200) << path << " " << request.GetResponseBodyStr();
        return request.GetResponseBodyStr();
    }
    // The service's counters (GET _status, over a connection of its own).
    rapidjson::Document ServiceStatus() const {
        rapidjson::Document doc;
        LibHttp2::WebRequest request;
        request.SetUri(m_Place.Service().BaseUrl() + "_status");
        request.SetMethod(LibHttp2::GET);
        if (request.Execute()) doc.Parse(request.GetResponseBodyStr().c_str());
        return doc;
    }
    // Activations the service has completed.
    int Activations() const { return StatusCount("activations"); }
    // Certificates the service's CA has issued to cards.
    int CertificatesIssued() const { return StatusCount("certificatesIssued"); }
    // -1 when the status could not be read or lacks the counter, which no expected count equals.
    int StatusCount(const char* name) const {
        const rapidjson::Document doc = ServiceStatus();
        return doc.IsObject() && doc.HasMember(name) ? doc[name].GetInt() : -1;
    }
    // Service sessions still open.
    int OpenSessions() const {
        const rapidjson::Document doc = ServiceStatus();
        if (!doc.IsObject() || !doc.HasMember("sessions")) return -1;
        int open = 0;
        // Counts the sessions whose "open" member is true; closed sessions stay listed with their
        // counters.
        for (const auto& session : doc["sessions"].GetObject()) open += session.value["open"].GetBool() ? 1 : 0;
        return open;
    }
    // The detail record's lines, as written.
    std::vector<std::string> DetailLines() const { return SplitLines(ReadFile(DetailRecordPath())); }

    // The card file of reader 0 as the module last saved it.
    std::string CardFile() const { return ReadFile(m_Place.Cards().Dir() / "cards/reader0.card"); }

    // Below the bench's system root, where the workflow writes its semicolon-separated issuance
    // log.
    std::string CsvPath() const { return m_Dir / "root/etc/Quarvel GmbH/Fenrola/Ausstellungen.csv"; }
    std::string Sysroot() const { return m_Dir / "root"; }
    // The system root's "etc" becomes a file: no issuance log can be made, also not by root.
    void BlockRecords() {
        std::filesystem::create_directories(m_Dir / "root");
        std::ofstream(m_Dir / "root/etc") << "not a folder";
    }
    std::vector<std::string> CsvRecords() const {
        auto lines = SplitLines(ReadFile(CsvPath()));
        // The header line is dropped when present, so the count equals the number of runs logged.
        if (!lines.empty() && lines.front() == "Prefix;Nummer;E-Mail;Datum;Ergebnis") lines.erase(lines.begin());
        return lines;
    }

    // The pins of the card in a reader, "df/ref" -> value.
    std::string PinValue(int reader, const std::string& df, const std::string& ref) const {
        rapidjson::Document doc;
        doc.Parse(m_Place.Cards().CardIn(reader)->Serialize().c_str());
        for (const auto& pin : doc["pins"].GetArray())
            if (df == pin["df"].GetString() && ref == pin["ref"].GetString()) return pin["value"].GetString();
        return "(no such pin)";
    }

private:
    TempDir m_Dir;
    ScopedEnv m_Sysroot{"FENROLA_SYSROOT", m_Dir / "root"};
    ScopedEnv m_Home{"HOME", m_Dir / "home"};
    TestbedPlace m_Place;
};

// Each test gets its own log folder, and the routed logs collect the lines that AppLogLines
// returns.
class IssueCardWorkflowTest : public ::testing::Test {
protected:
    TempDir m_LogDir;
    // As the application does at start-up, so lower layers' reasons show up.
    RoutedAppLog m_Log{m_LogDir / "workflow", 1000000};
    RoutedPkcs11Log m_Pkcs11Log;
};

// The stage labels of a whole run without the card-information stage, in the order they are
// queued.
const std::vector<std::string> kAcosLabels = {
    "Karte auslesen",
    "Karte initialisieren",
    "Server initialisieren",
    "Vertrag anlegen",
    "Kartenschlüssel auslesen",
    "Zertifikate ausstellen",
    "Schreiben des Signaturzertifikates auf die Karte",
    "Schreiben des Geheimhaltungszertifikates auf die Karte",
    "Abschließen der Aktivierung",
    "Zertifikat auslesen",
    "Karte fertig aktiviert",
};

// CardOS writes the card information after the secrecy certificate.
std::vector<std::string> CardosLabels() {
    // Inserting before "Abschließen der Aktivierung" puts the extra label right after the
    // secrecy-certificate label.
    auto labels = kAcosLabels;
    const auto at = std::find(labels.begin(), labels.end(), "Abschließen der Aktivierung");
    labels.insert(at, "Schreiben der Karteninformationen auf die Karte");
    return labels;
}

// The "*** " markers of a whole run, compared exactly: each marker's spacing, such as "End issue
// certs***", has to match the log character for character.
const std::vector<std::string> kAcosStageLines = {
    "*** Begin Select Session ***",
    "*** End Select Session ***",
    "*** Begin Open Session ***",
    "*** End Open Session ***",
    "*** Begin card init ***",
    "*** End card init ***",
    "*** Begin server createsession ***",
    "*** End server createsession ***",
    "*** Begin server createcontract ***",
    "*** End server createcontract ***",
    "*** Begin read public keys ***",
    "*** End read public keys ***",
    "*** Begin issue certs ***",
    "*** End issue certs***",
    "*** Begin write sig***",
    "*** End write sig***",
    "*** Begin write enc***",
    "*** End write enc***",
    "*** Begin end activation ***",
    "*** End end activation ***",
    "*** Begin read certificate ***",
    "*** End read certificate ***",
    "*** Card activation successful ***",
};

std::vector<std::string> CardosStageLines() {
    auto lines = kAcosStageLines;
    // The +1 inserts after the end marker of the secrecy-certificate write, so the mf pair sits
    // between that marker and the end-activation pair.
    const auto at = std::find(lines.begin(), lines.end(), "*** End write enc***") + 1;
    lines.insert(at, {"*** Begin write mf***", "*** End write mf***"});
    return lines;
}

// Whole activations of each family, then a second run on the same card.
TEST_F(IssueCardWorkflowTest, ActivatesEachFamilyOnceThenRefusesTheActivatedCard) {
    struct Case {
        const char* kind;
        const char* serial;
        const char* prefix;
        const char* number;
        bool cardos;
    };
    // Each kind is created with the given serial, which the log, GetCIN and later checks must
    // name. Only the case with cardos set expects the longer stage lists.
    const Case cases[] = {
        {"acos-a03", "1234ABCD00000001", "UID", "ATU12345678", false},
        {"acos-a04", "0000000000000000", "GLN", "9012345678903", false},
        {"acos-a05", "1234ABCD00000005", "Steuernummer", "12-345/6789", false},
        {"cardos53", "0000000000000000", "UID", "ATU87654321", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Cleared per case, so AppLogLines sees only this case's lines.
        Logger()->ClearLogBuffer();
        Bench bench;
        // "init 1" makes a single reader, and "create 0 <kind>" puts a card of that kind into it.
        ASSERT_TRUE(bench.Cards().Tool("init 1"));
        ASSERT_TRUE(bench.Cards().Tool(std::string("create 0 ") + c.kind + " --serial " + c.serial));
        ASSERT_NO_FATAL_FAILURE(bench.StartService());

        const Outcome first = Activate(c.prefix, c.number);
        const auto errors = AppLogLines(Quarvel::DBG_ERROR);
        // ASSERT rather than EXPECT: without a successful first run, none of the checks below mean
        // anything.
        ASSERT_TRUE(first.Succeeded()) << first.Describe() << "\nerrors:" << Join(errors);
        EXPECT_TRUE(errors.empty()) << Join(errors);
        EXPECT_TRUE(first.recorded);

        // Gauge: value 0, range 25; once the family is known the steps done
        // and the family's range; one step per stage, the point of no return
        // right after the last stage's label, finished, success.
        const size_t stages = c.cardos ? 32 : 25;
        // The events are the gauge value and range, then the steps done and the family's range
        // once the family is known, one SETUPDATEGAUGE per stage, the no-cancel event, finished
        // and success. With 25 stages that makes 32 events, with finished at index 30 and success
        // at 31.
        ASSERT_EQ(first.events.size(), stages + 7) << first.Describe();
        EXPECT_EQ(first.events[0].type, wxEVT_SETGAUGEVALUE);
        EXPECT_EQ(first.events[0].value, 0);
        EXPECT_EQ(first.events[1].type, wxEVT_SETGAUGERANGE);
        EXPECT_EQ(first.events[1].value, 25);
        EXPECT_EQ(first.Count(wxEVT_SETUPDATEGAUGE), stages);
        EXPECT_EQ(first.Count(wxEVT_ICWF_NOCANCEL), 1u);
        const auto noCancel = std::find_if(first.events.begin(), first.events.end(),
                                           [](const Recorded& e) { return e.type == wxEVT_ICWF_NOCANCEL; });
        ASSERT_NE(noCancel, first.events.begin());
        EXPECT_EQ(std::prev(noCancel)->text, "Abschließen der Aktivierung");
        EXPECT_EQ(first.events[stages + 5].type, wxEVT_SETGAUGEFINISHED);
        EXPECT_EQ(first.events[stages + 6].type, wxEVT_ICWF_SUCCESS);
        // Played as the window plays them: the bar reaches its range with the
        // last step and never tries to pass it.
        int pending = 0, range = 0, value = 0, overruns = 0;
        // Replays everything before finished and success. A value waits for the next range, which
        // clamps it, and each step adds one. For example, range 25 with value 0, then the family's
        // range with the steps done so far, after which the remaining steps have to land exactly
        // on the range.
        for (size_t i = 0; i < stages + 5; ++i) {
            const Recorded& e = first.events[i];
            if (e.type == wxEVT_SETGAUGEVALUE) pending = e.value;
            if (e.type == wxEVT_SETGAUGERANGE) {
                range = e.value;
                value = std::min(pending, range);
            }
            if (e.type == wxEVT_SETUPDATEGAUGE && ++value > range) ++overruns;
        }
        EXPECT_EQ(range, static_cast<int>(stages)) << first.Describe();
        EXPECT_EQ(value, range);
        EXPECT_EQ(overruns, 0) << first.Describe();
        // The workflow posts every event with id 0.
        for (const auto& e : first.events) EXPECT_EQ(e.id, 0);
        EXPECT_EQ(first.Labels(), c.cardos ? CardosLabels() : kAcosLabels);
        EXPECT_EQ(StageLines(), c.cardos ? CardosStageLines() : kAcosStageLines);

        const auto messages = AppLogLines(Quarvel::DBG_MESSAGE);
        // Only the order of these messages is checked; other messages may come between them.
        EXPECT_TRUE(InOrder(
            messages,
            {std::string("IssueCardWorkflow startet with ") + c.prefix + ": " + c.number, "SelectCard", "Slot.size: 1",
             std::string("Serial: ") + c.serial, "Selected SlotId: 0", c.cardos ? "CardOS CARD" : "ACOS CARD",
             c.cardos ? "EndActivationCardos:" : "EndActivation:", "SlotId: 0", "IssueCardWorkflow ended"}))
            << Join(messages);

        // The certificate is the card's C.CH.SIG.
        const std::vector<unsigned char> onCard = bench.Cards().SigningCertificate(0);
        ASSERT_FALSE(onCard.empty());
        EXPECT_EQ(first.certificate, onCard);
        EXPECT_EQ(first.serial, SerialOf(onCard));
        // GetCIN returns the serial message as logged, "Serial: " followed by the card's serial.
        EXPECT_EQ(first.cin, std::string("Serial: ") + c.serial);

        // The holder's signature PIN replaced the transport PIN.
        EXPECT_EQ(bench.PinValue(0, "3F00/DF01", "81"), "582604");
        // PIN 83 only has to be set, and its value is not checked. A card created with cardos set
        // also has a PIN 81 in the MF.
        EXPECT_NE(bench.PinValue(0, "3F00/DF01", "83"), "");
        if (c.cardos) {
            EXPECT_NE(bench.PinValue(0, "3F00", "81"), "");
        }

        // One issuance line per run, with five fields: prefix, number, e-mail, date and result.
        // The date is not compared.
        auto records = bench.CsvRecords();
        ASSERT_EQ(records.size(), 1u);
        auto fields = SplitFields(records[0]);
        ASSERT_EQ(fields.size(), 5u) << records[0];
        EXPECT_EQ(fields[0], c.prefix);
        EXPECT_EQ(fields[1], c.number);
        EXPECT_EQ(fields[2], kEmail);
        EXPECT_EQ(fields[4], "Erfolgreich");

        // The service now knows the chip as activated.
        Logger()->ClearLogBuffer();
        // The same card in the same bench, against the same service, which now holds its chip as
        // activated.
        const Outcome second = Activate(c.prefix, c.number);
        // 100 is the code the workflow gives a card that the service has already activated.
        EXPECT_EQ(second.FinalCode(), 100) << second.Describe();
        const auto secondErrors = AppLogLines(Quarvel::DBG_ERROR);
        // The two families log the refusal differently: only the one without cardos logs the
        // "already activated" and result lines after the contract error.
        if (c.cardos) {
            EXPECT_TRUE(Contains(secondErrors, "error create contract on server")) << Join(secondErrors);
            EXPECT_FALSE(Contains(secondErrors, "card already activated!")) << Join(secondErrors);
            EXPECT_FALSE(Contains(secondErrors, "CreateContract return = 100")) << Join(secondErrors);
        } else {
            EXPECT_TRUE(InOrder(secondErrors, {"error create contract on server", "card already activated!",
                                               "CreateContract return = 100"}))
                << Join(secondErrors);
        }
        // The last two labels show that the second run stopped at the contract stage and then
        // queued the error label.
        const auto labels = second.Labels();
        ASSERT_GE(labels.size(), 2u);
        EXPECT_EQ(labels[labels.size() - 2], "Vertrag anlegen");
        EXPECT_EQ(labels.back(), kFehler);
        EXPECT_EQ(second.Count(wxEVT_SETGAUGEFINISHED), 0u);
        EXPECT_TRUE(second.certificate.empty());
        EXPECT_EQ(second.serial, "");
        // Failed runs add an issuance line too, ending in "Fehler".
        records = bench.CsvRecords();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(SplitFields(records[1]).back(), "Fehler");
    }
}

// An issuance log that cannot be written does not stop the activation (the
// card is not at risk), but the owner learns that the record is missing.
TEST_F(IssueCardWorkflowTest, UnwritableIssuanceLogIsReportedAndTheRunGoesOn) {
    Bench bench;
    // Blocked before the service starts, so the issuance log cannot be created at any point of the
    // run.
    bench.BlockRecords();
    ASSERT_TRUE(bench.Cards().Tool("init 1"));
    ASSERT_TRUE(bench.Cards().Tool("create 0 acos-a04"));
    ASSERT_NO_FATAL_FAILURE(bench.StartService());

    const Outcome first = Activate("UID", "ATU12345675");
    EXPECT_TRUE(first.Succeeded()) << first.Describe();
    // The run succeeded, yet IssuanceRecorded is false and an error line names the log path.
    EXPECT_FALSE(first.recorded);
    EXPECT_TRUE(Contains(AppLogLines(Quarvel::DBG_ERROR), "error writing issuance log " + bench.CsvPath()))
        << Join(AppLogLines(Quarvel::DBG_ERROR));

    const Outcome again = Activate("UID", "ATU12345675");
    EXPECT_EQ(again.FinalCode(), 100) << again.Describe();
    EXPECT_FALSE(again.recorded) << "failed runs are recorded too";
}

// Each attempt also reaches the systemd journal with its fields: a success
// with the certificate's serial, then the refused second run of the same card.
TEST_F(IssueCardWorkflowTest, EachAttemptReachesTheJournal) {
    // Skips the test without root, since the private /run that JournalSocket uses cannot be set up
    // otherwise.
    if (!fenrola::testsupport::RunningAsRoot())
        GTEST_SKIP() << "a private /run with a journal socket needs root (CI runs as root)";
    Bench bench;
    ASSERT_TRUE(bench.Cards().Tool("init 1"));
    ASSERT_TRUE(bench.Cards().Tool("create 0 acos-a04 --serial 5566778899AABBCC"));
    ASSERT_NO_FATAL_FAILURE(bench.StartService());
    using namespace fenrola::testsupport;
    // Everything the isolated part learns comes back in this text. It holds a "serial=" line, each
    // received journal entry followed by "--", and a final short receive that has to report
    // "nothing arrived".
    const std::string answer = RunIsolated({true, 0, 0}, [&]() -> std::string {
        if (!PrivateRun()) return "no private /run";
        const int fd = JournalSocket();
        if (fd < 0) return "no receiver";
        const Outcome first = Activate("UID", "ATU12345675");
        std::string out = "serial=" + first.serial + "\n";
        out += ReceiveJournalEntry(fd, 5000) + "--\n";
        const Outcome again = Activate("UID", "ATU12345675");
        out += ReceiveJournalEntry(fd, 5000) + "--\n";
        out += ReceiveJournalEntry(fd, 200);
        return out;
    });
    // The first "--" closes the success entry, and the refused entry lies between it and the next
    // "--". The +3 skips the separator itself.
    const size_t split = answer.find("--\n");
    ASSERT_NE(split, std::string::npos) << answer;
    const auto success = JournalFields(answer.substr(0, split));
    const auto refused = JournalFields(answer.substr(split + 3, answer.find("--\n", split + 3) - split - 3));
    // "serial" is the first line the lambda wrote, parsed like a journal field; the success entry
    // has to carry the same certificate serial.
    ASSERT_FALSE(success.at("serial").empty()) << answer;
    const std::map<std::string, std::string> expectedSuccess = {{"MESSAGE_ID", Quarvel::kActivationMessageId},
                                                                {"FENROLA_RESULT", "success"},
                                                                {"FENROLA_ERROR_CODE", "0"},
                                                                {"FENROLA_PREFIX", "UID"},
                                                                {"FENROLA_NUMBER", "ATU12345675"},
                                                                {"FENROLA_TOKEN_SERIAL", "5566778899AABBCC"},
                                                                {"FENROLA_CERTIFICATE_SERIAL", success.at("serial")},
                                                                {"FENROLA_USER", Quarvel::RunningUserName()},
                                                                {"FENROLA_VERSION", FENROLA_TEST_PROGRAM_VERSION}};
    for (const auto& [name, value] : expectedSuccess) {
        ASSERT_TRUE(success.count(name)) << name << " missing in " << answer;
        EXPECT_EQ(success.at(name), value) << name;
    }
    EXPECT_FALSE(success.at("FENROLA_CHIP_ID").empty()) << answer;
    ASSERT_TRUE(refused.count("FENROLA_RESULT")) << answer;
    EXPECT_EQ(refused.at("FENROLA_RESULT"), "failure");
    EXPECT_EQ(refused.at("FENROLA_ERROR_CODE"), "100");
    EXPECT_EQ(refused.at("FENROLA_CERTIFICATE_SERIAL"), "");
    // The third receive, with its short wait, must find nothing: one entry per attempt and no
    // more.
    EXPECT_EQ(answer.substr(answer.rfind("--\n")), "--\nnothing arrived") << "one entry per attempt: " << answer;
}

// What the service counted for one activation: all its requests over one TCP
// connection with one full TLS handshake; a service that closes every
// connection after its answer still serves the whole activation, each new
// connection resuming the TLS session.
TEST_F(IssueCardWorkflowTest, OneConnectionPerActivation) {
    struct Case {
        const char* kind;
        bool closing;
        unsigned requests;
    };
    // The two families need different numbers of requests, 10 and 15. The closing service is tried
    // with both.
    const Case cases[] = {
        {"acos-a04", false, 10},
        {"cardos53", false, 15},
        {"acos-a04", true, 10},
        {"cardos53", true, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.closing ? ", service closes every connection" : ""));
        Logger()->ClearLogBuffer();
        Bench bench;
        ASSERT_TRUE(bench.Cards().Tool("init 1"));
        ASSERT_TRUE(bench.Cards().Tool(std::string("create 0 ") + c.kind));
        ASSERT_NO_FATAL_FAILURE(bench.StartService(c.closing ? std::vector<std::string>{"--close-connections"}
                                                             : std::vector<std::string>{}));
        const Outcome outcome = Activate("UID", "ATU12345678");
        const auto errors = AppLogLines(Quarvel::DBG_ERROR);
        ASSERT_TRUE(outcome.Succeeded()) << outcome.Describe() << "\nerrors:" << Join(errors);
        EXPECT_TRUE(errors.empty()) << Join(errors);

        const rapidjson::Document status = bench.ServiceStatus();
        ASSERT_TRUE(status.IsObject());
        const auto& sessions = status["sessions"];
        // The activation opened exactly one session, and the status request opened none.
        ASSERT_EQ(sessions.MemberCount(), 1u);
        const auto& session = sessions.MemberBegin()->value;
        EXPECT_FALSE(session["open"].GetBool());
        EXPECT_EQ(session["requests"].GetUint(), c.requests);
        // If the service closes after each answer, every request needs its own connection, and
        // each after the first resumes TLS. With 15 requests that makes 15 connections, 15
        // handshakes and 14 resumed ones.
        const unsigned connections = c.closing ? c.requests : 1;
        EXPECT_EQ(session["connections"].GetUint(), connections);
        EXPECT_EQ(session["handshakes"].GetUint(), connections);
        EXPECT_EQ(session["resumedHandshakes"].GetUint(), connections - 1);
        // Nothing else connected: the activation's and this status request's.
        EXPECT_EQ(status["connections"].GetUint(), connections + 1);
        EXPECT_EQ(status["handshakes"].GetUint(), connections + 1);
    }
}

// Failed runs: the final error event with its code, the log lines, the last
// stage before "Fehler bei der Aktivierung" and the issuance log.
TEST_F(IssueCardWorkflowTest, FailedRunsReportTheirCode) {
    // Closed calls NoService, Running starts the service with serviceArgs, and None does neither.
    // In the None cases the input is empty, so the run stops before any service call.
    enum class Service { None, Closed, Running };
    struct Case {
        const char* name;
        const char* kind;      // card in reader 0; nullptr: the reader is empty
        const char* cardFault; // fenrola-card fault options, or nullptr
        Service service;
        std::vector<std::string> serviceArgs;
        const char* prefix;
        const char* number;
        int code;
        FailureCause cause;
        std::vector<std::string> errors; // in this order
        std::vector<std::string> absent;
        const char* lastLabel; // before kFehler; nullptr: no stage label at all
        bool errorCardEvent;
        bool issuanceLine;
    };
    // The codes the cases expect: 1 for no card, 2 for a card of the wrong kind, 3 for a service
    // that cannot be reached or a contract without an answer, 4 for a refused contract, and 0 for
    // a failed step. Only the empty reader posts ERRORCARD, and only empty input writes no
    // issuance line and no end message.
    const Case cases[] = {
        {"empty reader",
         nullptr,
         nullptr,
         Service::Closed,
         {},
         "UID",
         "ATU12345678",
         1,
         FailureCause::NoCard,
         {"error select card", "error select card"},
         {},
         "Karte auslesen",
         true,
         true},
        {"card of another kind",
         "ecard7",
         nullptr,
         Service::Closed,
         {},
         "UID",
         "ATU12345678",
         2,
         FailureCause::CardType,
         {"Not ACOS and not CardOS"},
         {},
         "Die eingesteckte Karte kann nicht aktiviert werden!",
         false,
         true},
        {"no service, ACOS",
         "acos-a04",
         nullptr,
         Service::Closed,
         {},
         "UID",
         "ATU12345678",
         3,
         FailureCause::ServiceUnreachable,
         {"error create session on server"},
         {},
         "Server initialisieren",
         false,
         true},
        {"no service, CardOS",
         "cardos53",
         nullptr,
         Service::Closed,
         {},
         "UID",
         "ATU12345678",
         3,
         FailureCause::ServiceUnreachable,
         {"error create session on server"},
         {},
         "Server initialisieren",
         false,
         true},
        {"blocked number, ACOS",
         "acos-a04",
         nullptr,
         Service::Running,
         {"--blocked-number", "ATU99999999"},
         "UID",
         "ATU99999999",
         4,
         FailureCause::ContractRefused,
         {"error create contract on server", "CreateContract return = 7"},
         {"card already activated!"},
         "Vertrag anlegen",
         false,
         true},
        {"blocked number, CardOS",
         "cardos53",
         nullptr,
         Service::Running,
         {"--blocked-number", "ATU99999999"},
         "UID",
         "ATU99999999",
         4,
         FailureCause::ContractRefused,
         {"error create contract on server"},
         {"CreateContract return = 7"},
         "Vertrag anlegen",
         false,
         true},
        {"server fault in step 20",
         "acos-a03",
         nullptr,
         Service::Running,
         {"--fault", "acos/step20:status=500"},
         "GLN",
         "9012345678903",
         0,
         FailureCause::ServiceStepFailed,
         {"error acos 20 call server"},
         {"error write sig cert"},
         "Schreiben des Signaturzertifikates auf die Karte",
         false,
         true},
        {"card refuses the signature PUK",
         "acos-a05",
         "--fail 0C:24 6982",
         Service::Running,
         {},
         "GLN",
         "9012345678903",
         0,
         FailureCause::StepFailed,
         {"error write pin puk cert"},
         {"error start write enc cert"},
         "Schreiben des Signaturzertifikates auf die Karte",
         false,
         true},
        {"server fault in CardOS step 40",
         "cardos53",
         nullptr,
         Service::Running,
         {"--fault", "cardos/step40:status=500"},
         "UID",
         "ATU12345678",
         0,
         FailureCause::ServiceStepFailed,
         {"error acos 40 call server"},
         {},
         "Schreiben des Geheimhaltungszertifikates auf die Karte",
         false,
         true},
        {"server fault in CardOS step 90",
         "cardos53",
         nullptr,
         Service::Running,
         {"--fault", "cardos/step90:status=500"},
         "UID",
         "ATU12345678",
         0,
         FailureCause::ServiceStepFailed,
         {"error cardos 90 call server"},
         {"error set sig pin"},
         "Schreiben der Karteninformationen auf die Karte",
         false,
         true},
        // Blocks that write certificates, keys or PINs may not be empty: the
        // card would end without C.CH.EKEY or its PIN and PUK.
        {"empty secrecy blocks, ACOS step 40",
         "acos-a04",
         nullptr,
         Service::Running,
         {"--fault",
          "acos/step40:empty=dec_cert_apdu,dec_cert_resp,dec_data_apdu,dec_data_resp,dec_pin_puk_apdu,"
          "dec_pin_puk_resp"},
         "UID",
         "ATU12345678",
         0,
         FailureCause::StepFailed,
         {"error apdu block is empty", "error write dec cert"},
         {"error set sig pin"},
         "Schreiben des Geheimhaltungszertifikates auf die Karte",
         false,
         true},
        {"empty PIN and PUK block, ACOS step 40",
         "acos-a04",
         nullptr,
         Service::Running,
         {"--fault", "acos/step40:empty=dec_pin_puk_apdu,dec_pin_puk_resp"},
         "UID",
         "ATU12345678",
         0,
         FailureCause::StepFailed,
         {"error apdu block is empty", "error write dec_pin_puk"},
         {"error write dec_infobox"},
         "Schreiben des Geheimhaltungszertifikates auf die Karte",
         false,
         true},
        {"empty key blocks, CardOS step 60",
         "cardos53",
         nullptr,
         Service::Running,
         {"--fault", "cardos/step60:empty=enc_cert_apdu,enc_cert_resp,enc_key_apdu,enc_key_resp"},
         "UID",
         "ATU12345678",
         0,
         FailureCause::StepFailed,
         {"error apdu block is empty", "error write enc cert"},
         {"error write enc key"},
         "Schreiben des Geheimhaltungszertifikates auf die Karte",
         false,
         true},
        {"empty prefix",
         "acos-a04",
         nullptr,
         Service::None,
         {},
         "",
         "ATU12345678",
         0,
         FailureCause::StepFailed,
         {"prefix missing"},
         {},
         nullptr,
         false,
         false},
        {"empty number",
         "acos-a04",
         nullptr,
         Service::None,
         {},
         "UID",
         "",
         0,
         FailureCause::StepFailed,
         {"number missing"},
         {},
         nullptr,
         false,
         false},
        {"contract dropped without answer",
         "acos-a04",
         nullptr,
         Service::Running,
         {"--fault", "Contract:drop@0"},
         "UID",
         "ATU12345678",
         3,
         FailureCause::ServiceUnreachable,
         {"error create contract on server"},
         {"card already activated!"},
         "Vertrag anlegen",
         false,
         true},
        {"contract answered 503, CardOS",
         "cardos53",
         nullptr,
         Service::Running,
         {"--fault", "Contract2:status=503@0"},
         "UID",
         "ATU12345678",
         3,
         FailureCause::ServiceUnreachable,
         {"error create contract on server"},
         {},
         "Vertrag anlegen",
         false,
         true},
        {"card pulled mid-run",
         "acos-a04",
         "--remove-after 30",
         Service::Running,
         {},
         "UID",
         "ATU12345678",
         0,
         FailureCause::StepFailed,
         {"error write dec cert"},
         {},
         "Schreiben des Geheimhaltungszertifikates auf die Karte",
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Logger()->ClearLogBuffer();
        Bench bench;
        ASSERT_TRUE(bench.Cards().Tool("init 1"));
        // A null kind leaves reader 0 empty.
        if (c.kind) {
            ASSERT_TRUE(bench.Cards().Tool(std::string("create 0 ") + c.kind));
        }
        // Card faults are set after the card is created, since they apply to the card in that
        // reader.
        if (c.cardFault) {
            ASSERT_TRUE(bench.Cards().Tool(std::string("fault 0 ") + c.cardFault));
        }
        if (c.service == Service::Running) {
            ASSERT_NO_FATAL_FAILURE(bench.StartService(c.serviceArgs));
        }
        if (c.service == Service::Closed) bench.NoService();

        const Outcome outcome = Activate(c.prefix, c.number);
        // The final event's code and GetErrorCode must agree.
        EXPECT_EQ(outcome.FinalCode(), c.code) << outcome.Describe();
        EXPECT_EQ(outcome.errorCode, c.code);
        EXPECT_EQ(outcome.cause, c.cause);
        // Every failure has a message for the operator.
        EXPECT_FALSE(outcome.message.empty());
        EXPECT_EQ(outcome.Count(wxEVT_ICWF_SUCCESS), 0u);
        EXPECT_EQ(outcome.Count(wxEVT_SETGAUGEFINISHED), 0u);
        EXPECT_EQ(outcome.Count(wxEVT_ERRORCARD), c.errorCardEvent ? 1u : 0u);
        // At least the initial gauge value, the initial range and the final error event.
        ASSERT_GE(outcome.events.size(), 3u) << outcome.Describe();
        EXPECT_EQ(outcome.events[0].type, wxEVT_SETGAUGEVALUE);
        EXPECT_EQ(outcome.events[1].type, wxEVT_SETGAUGERANGE);
        EXPECT_EQ(outcome.events[1].value, 25);
        // Short of a whole run's stage count.
        const bool cardos = c.kind && std::string(c.kind) == "cardos53";
        EXPECT_LT(outcome.Count(wxEVT_SETUPDATEGAUGE), cardos ? 32u : 25u);
        EXPECT_TRUE(outcome.certificate.empty());

        const auto labels = outcome.Labels();
        if (c.lastLabel) {
            ASSERT_GE(labels.size(), 2u) << outcome.Describe();
            EXPECT_EQ(labels[labels.size() - 2], c.lastLabel) << outcome.Describe();
            EXPECT_EQ(labels.back(), kFehler);
        } else {
            // Stopped before any stage: no progress at all.
            EXPECT_EQ(outcome.Count(wxEVT_SETUPDATEGAUGE), 0u) << outcome.Describe();
            // Exactly three events: value, range and the final error.
            EXPECT_EQ(outcome.events.size(), 3u) << outcome.Describe();
        }

        const auto errors = AppLogLines(Quarvel::DBG_ERROR);
        EXPECT_TRUE(InOrder(errors, c.errors)) << Join(errors);
        for (const auto& line : c.absent) EXPECT_FALSE(Contains(errors, line)) << line << Join(errors);
        const auto messages = AppLogLines(Quarvel::DBG_MESSAGE);
        // Only the empty reader logs a slot count of 0; the other code-1 cases have a card.
        if (c.code == 1 && !c.kind) {
            EXPECT_TRUE(Contains(messages, "Slot.size: 0")) << Join(messages);
        }
        // The end message appears exactly in the cases that write an issuance line, so the two are
        // checked together.
        EXPECT_EQ(Contains(messages, "IssueCardWorkflow ended"), c.issuanceLine) << Join(messages);

        const auto records = bench.CsvRecords();
        if (c.issuanceLine) {
            ASSERT_EQ(records.size(), 1u);
            const auto fields = SplitFields(records[0]);
            ASSERT_EQ(fields.size(), 5u) << records[0];
            EXPECT_EQ(fields[0], c.prefix);
            EXPECT_EQ(fields[1], c.number);
            EXPECT_EQ(fields[4], "Fehler");
        } else {
            // The streamed message is built only when the expectation fails, which is when records
            // has a line for front() to return.
            EXPECT_TRUE(records.empty()) << records.front();
        }
    }
}

// The exactly-one-card rule. Without a service a selected card ends with
// code 3 after the selection; the log names the chosen slot.
TEST_F(IssueCardWorkflowTest, SelectsExactlyOneCard) {
    struct Case {
        std::vector<std::string> serials; // one ACOS card per reader
        int selected;                     // -1: selection fails
    };
    const std::string zero = "0000000000000000";
    const Case cases[] = {
        {{"1234567890ABCDEF"}, 0},
        {{zero}, 0},
        {{"1111111111111111", zero}, 1},
        {{zero, "1111111111111111"}, 0},
        {{"ABCDEF0123456789", "abcdef0123456789"}, 0},
        {{zero, zero}, 0},
        {{"1111111111111111", zero, "2222222222222222"}, 1},
        {{"1111111111111111", "2222222222222222"}, -1},
        {{"1111111111111111", "2222222222222222", "3333333333333333"}, -1},
        {{zero, "1111111111111111", zero}, -1},
        {{"ABCDEF0123456789", "abcdef0123456789", "ABCDEF0123456789"}, -1},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& serial : c.serials) name += serial + " ";
        SCOPED_TRACE(name);
        Logger()->ClearLogBuffer();
        Bench bench;
        // One reader per serial, each holding a card created with that serial.
        ASSERT_TRUE(bench.Cards().Tool("init " + std::to_string(c.serials.size())));
        for (size_t i = 0; i < c.serials.size(); ++i)
            ASSERT_TRUE(bench.Cards().Tool("create " + std::to_string(i) + " acos-a04 --serial " + c.serials[i]));
        // Without a service, a selected card stops with code 3, which tells a successful selection
        // apart from the code 1 of a refused one.
        bench.NoService();

        const Outcome outcome = Activate("UID", "ATU12345678");
        const auto messages = AppLogLines(Quarvel::DBG_MESSAGE);
        EXPECT_TRUE(Contains(messages, "Slot.size: " + std::to_string(c.serials.size()))) << Join(messages);
        std::vector<std::string> serialLines;
        for (const auto& serial : c.serials) serialLines.push_back("Serial: " + serial);
        EXPECT_TRUE(InOrder(messages, serialLines)) << Join(messages);
        // GetCIN holds the serial message of the last reader read, whether or not a card was
        // selected.
        EXPECT_EQ(outcome.cin, "Serial: " + c.serials.back());
        if (c.selected >= 0) {
            EXPECT_EQ(outcome.FinalCode(), 3) << outcome.Describe();
            EXPECT_TRUE(Contains(messages, "Selected SlotId: " + std::to_string(c.selected))) << Join(messages);
            EXPECT_EQ(outcome.Count(wxEVT_ERRORCARD), 0u);
        } else {
            EXPECT_EQ(outcome.FinalCode(), 1) << outcome.Describe();
            // Not "no card": the operator has to take cards out.
            EXPECT_EQ(outcome.cause, FailureCause::SeveralCards);
            EXPECT_EQ(outcome.Count(wxEVT_ERRORCARD), 1u);
            // A refused selection logs no "Selected SlotId" line at all.
            for (const auto& line : messages) EXPECT_EQ(line.rfind("Selected SlotId", 0), std::string::npos) << line;
        }
    }
}

// After the final event the thread idles until Stop(); a Stop() that comes
// before the thread runs is not lost (Wait() would never return).
TEST_F(IssueCardWorkflowTest, IdlesAfterTheFinalEventUntilStopped) {
    Bench bench;
    {
        Recorder recorder;
        // The empty prefix ends the run before any stage, so the final event comes quickly.
        IssueCardWorkflow workflow(&recorder, "", "ATU12345678", kEmail);
        ASSERT_EQ(workflow.Create(), wxTHREAD_NO_ERROR);
        ASSERT_EQ(workflow.Run(), wxTHREAD_NO_ERROR);
        while (!recorder.HasFinal()) PumpEvents();
        // Longer than one idle step of the worker.
        wxMilliSleep(1500);
        EXPECT_TRUE(workflow.IsAlive());
        workflow.Stop();
        // A stopped and joined thread returns a null exit code.
        EXPECT_EQ(workflow.Wait(), static_cast<wxThread::ExitCode>(nullptr));
        EXPECT_FALSE(workflow.IsAlive());
    }
    {
        Recorder recorder;
        IssueCardWorkflow workflow(&recorder, "", "ATU12345678", kEmail);
        ASSERT_EQ(workflow.Create(), wxTHREAD_NO_ERROR);
        // Stop before Run: the request has to be kept until the thread reaches its idle state, or
        // Wait would not return.
        workflow.Stop();
        ASSERT_EQ(workflow.Run(), wxTHREAD_NO_ERROR);
        EXPECT_EQ(workflow.Wait(), static_cast<wxThread::ExitCode>(nullptr));
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        // The run itself was not cut short.
        ASSERT_TRUE(recorder.HasFinal());
        // Stop did not cut the run short: it still reached its own final error event.
        EXPECT_EQ(recorder.Events().back().type, wxEVT_ICWF_ERROR);
    }
}

// The window goes away while the worker waits for the service: after
// DetachTarget() nothing is posted to it, and the run still ends and is
// recorded.
TEST_F(IssueCardWorkflowTest, DetachedTargetGetsNothingWhileTheRunFinishes) {
    Bench bench;
    ASSERT_TRUE(bench.Cards().Tool("init 1"));
    ASSERT_TRUE(bench.Cards().Tool("create 0 acos-a04"));
    // Opening the server session hangs until the service stops.
    ASSERT_NO_FATAL_FAILURE(bench.StartService({"--fault", "Session:delay=600000"}));

    // Heap-owned, so the recorder can be destroyed only after the worker thread has been joined.
    auto recorder = std::make_unique<Recorder>();
    IssueCardWorkflow workflow(recorder.get(), "UID", "ATU12345678", kEmail);
    ASSERT_EQ(workflow.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(workflow.Run(), wxTHREAD_NO_ERROR);
    const std::string waiting = "Server initialisieren";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!Contains(recorder->Queued(), waiting) && std::chrono::steady_clock::now() < deadline) PumpEvents();
    ASSERT_TRUE(Contains(recorder->Queued(), waiting));

    workflow.DetachTarget();
    // Counted after the detach: any later post would raise this count.
    const size_t queuedAtDetach = recorder->Queued().size();
    // Stopping the service ends the hung session request, and the run then fails with code 3.
    bench.StopService();
    workflow.Stop();
    workflow.Wait();
    wxAppConsole::GetInstance()->ProcessPendingEvents();

    // Nothing was queued after DetachTarget, not even the final event.
    EXPECT_EQ(recorder->Queued().size(), queuedAtDetach);
    EXPECT_FALSE(recorder->HasFinal());
    EXPECT_EQ(workflow.GetErrorCode(), 3);
    // The end message and the issuance line show that the run still finished after the detach.
    EXPECT_TRUE(Contains(AppLogLines(Quarvel::DBG_MESSAGE), "IssueCardWorkflow ended"));
    const auto records = bench.CsvRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(SplitFields(records[0]).back(), "Fehler");
    recorder.reset();
}

// Limits short enough for a matrix of faults to run in seconds; the
// defaults come back afterwards.
class ShortLimits {
public:
    // A 2-second request limit, a 1-second limit for closing the session, and a 1024*1024-byte
    // answer cap, the 1048576 in the log lines below. The destructor sets the values the other
    // tests run with: 60000, 15000 and the waits 2000 and 5000.
    static constexpr long kRequestMs = 2000;
    static constexpr long kDeleteMs = 1000;
    ShortLimits() {
        LibHttp2::SetRequestLimits(kRequestMs, kDeleteMs, 1024 * 1024);
        ServerCommunication::SetDoneRetryWaits(50, 100);
    }
    ~ShortLimits() {
        LibHttp2::SetRequestLimits(60000, 15000, 1024 * 1024);
        ServerCommunication::SetDoneRetryWaits(2000, 5000);
    }
};

// Suffix test; the size check keeps compare from starting before the beginning of a short record.
size_t CountEnding(const std::vector<std::string>& records, const std::string& tail) {
    return std::count_if(records.begin(), records.end(), [&](const std::string& r) {
        return r.size() >= tail.size() && r.compare(r.size() - tail.size(), tail.size(), tail) == 0;
    });
}

// What a run and the run after it on the same card end with.
enum class Expect {
    Completes,       // success and "Erfolgreich"
    Fails,           // the given code, "Fehler"
    Stuck,           // code 5 with the chip id in the message, "Fehler"
    AlreadyActivated // code 100 (a second run after a completed one)
};

struct RunCheck {
    Expect expect;
    int code; // for Expect::Fails
};

// Every run adds exactly one issuance line, whatever its end, and the last line carries the result
// word. A stuck run also has to name the card's chip id and "Support" in its message.
void CheckRun(const Outcome& outcome, const RunCheck& want, const std::string& message, Bench& bench,
              size_t recordsBefore) {
    const auto records = bench.CsvRecords();
    ASSERT_EQ(records.size(), recordsBefore + 1) << "one issuance line per run";
    const std::string& line = records.back();
    switch (want.expect) {
    case Expect::Completes:
        EXPECT_TRUE(outcome.Succeeded()) << outcome.Describe() << Join(AppLogLines(Quarvel::DBG_ERROR));
        EXPECT_EQ(SplitFields(line).back(), "Erfolgreich") << line;
        break;
    case Expect::Fails:
    case Expect::Stuck:
    case Expect::AlreadyActivated: {
        // Each expectation becomes a code: Fails uses want.code, Stuck is 5 and AlreadyActivated
        // is 100.
        const int code = want.expect == Expect::Fails ? want.code : want.expect == Expect::Stuck ? 5 : 100;
        EXPECT_EQ(outcome.FinalCode(), code) << outcome.Describe() << Join(AppLogLines(Quarvel::DBG_ERROR));
        EXPECT_EQ(SplitFields(line).back(), "Fehler") << line;
        break;
    }
    }
    if (want.expect == Expect::Stuck) {
        const std::string chipId = bench.Cards().CardIn(0)->ChipIdHex();
        EXPECT_NE(message.find(chipId), std::string::npos) << message << " / " << chipId;
        EXPECT_NE(message.find("Support"), std::string::npos) << message;
    }
}

struct Family {
    const char* kind;
    const char* prefix;
    const char* number;
    const char* contract; // fault target of the contract call
    const char* done;
    std::vector<const char*> steps; // fault targets of the numbered steps, done excluded
    // Card pulled after that many commands, with what the run and the run
    // after it end with. A whole run sends 45 commands in both families; the
    // ACOS card's PIN changes with command 44, the CardOS card's with 45.
    std::vector<std::pair<int, std::pair<Expect, Expect>>> pulls;
};

// Fault targets name each family's service calls in run order. In the pull tables, a card pulled
// before the PIN change fails and then activates. kFamilies[0] pulled after command 44 has its PIN
// changed without "done" and stays stuck. After 45, the last command, the run completes.
// kFamilies[1] changes its PIN with its last command, so it has no stuck pull.
const Family kFamilies[] = {
    {"acos-a04",
     "UID",
     "ATU12345678",
     "Contract",
     "acos/done",
     {"acos/step0", "acos/step10", "acos/issue", "acos/step20", "acos/step30", "acos/step40"},
     {{0, {Expect::Fails, Expect::Completes}},
      {12, {Expect::Fails, Expect::Completes}},
      {24, {Expect::Fails, Expect::Completes}},
      {38, {Expect::Fails, Expect::Completes}},
      {43, {Expect::Fails, Expect::Completes}},              // transport PIN verified, PIN not yet changed
      {44, {Expect::Stuck, Expect::Stuck}},                  // PIN changed, PUK and "done" never came
      {45, {Expect::Completes, Expect::AlreadyActivated}}}}, // pulled after the last command
    {"cardos53",
     "GLN",
     "9012345678903",
     "Contract2",
     "cardos/done",
     {"cardos/step0", "cardos/step10", "cardos/step20", "cardos/issue", "cardos/step30", "cardos/step40",
      "cardos/step50", "cardos/step60", "cardos/step70", "cardos/step80", "cardos/step90"},
     {{0, {Expect::Fails, Expect::Completes}},
      {14, {Expect::Fails, Expect::Completes}},
      {23, {Expect::Fails, Expect::Completes}}, // transport PIN written
      {36, {Expect::Fails, Expect::Completes}},
      {44, {Expect::Fails, Expect::Completes}}, // just before the PIN change
      {45, {Expect::Completes, Expect::AlreadyActivated}}}},
};

struct ActivationRun {
    Outcome outcome;
    std::string message;
};

// Like Activate, but with a two-minute bound, keeping only what CheckRun and the message checks
// need.
ActivationRun ActivateWithMessage(const Family& family) {
    ActivationRun run;
    Recorder recorder;
    IssueCardWorkflow workflow(&recorder, family.prefix, family.number, kEmail);
    EXPECT_EQ(workflow.Create(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(workflow.Run(), wxTHREAD_NO_ERROR);
    // Generous: a run that waits without bound fails here instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!recorder.HasFinal() && std::chrono::steady_clock::now() < deadline) PumpEvents();
    EXPECT_TRUE(recorder.HasFinal()) << "the run did not end";
    run.outcome.errorCode = workflow.GetErrorCode();
    run.outcome.certificate = workflow.GetCertificate();
    run.message = workflow.GetErrorMessage().utf8_string();
    workflow.Stop();
    workflow.Wait();
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    run.outcome.events = recorder.Events();
    return run;
}

// One table over both families: each service call with each kind of fault,
// and the card pulled at points spread over the run; then the fault cleared
// and the same card run again. Every activation the service completed has
// its "Erfolgreich" line.
TEST_F(IssueCardWorkflowTest, FaultMatrixEndsEveryRunAndTheSameCardRunsAgain) {
    // In scope for the whole test, so every run of the matrix uses the short limits.
    ShortLimits limits;
    struct FaultKind {
        const char* name;
        std::string json; // "kind" and "value" members of the _fault body
    };
    // 2000 + 1500 = 3500 ms, well past the 2-second request limit.
    const std::string slow = std::to_string(ShortLimits::kRequestMs + 1500);
    const FaultKind kinds[] = {
        {"dropped connection", R"("kind": "drop")"},
        {"503", R"("kind": "status", "value": 503)"},
        {"result 6", R"("kind": "result", "value": 6)"},
        {"malformed answer", R"("kind": "missing", "value": "result")"},
        {"delay beyond the limit", R"("kind": "delay", "value": )" + slow},
    };
    struct Case {
        std::string name;
        std::string serviceFault; // _fault body, or empty
        int pullAfter;            // card pulled after that many commands, or -1
        RunCheck first;
        RunCheck again;
    };
    for (const Family& family : kFamilies) {
        std::vector<Case> cases;
        // Builds one case per fault kind for a target. The body is, for example, {"target":
        // "Session", "kind": "status", "value": 503}. The comments below name the exceptions to
        // the given expectations.
        auto serviceCases = [&](const std::string& target, RunCheck first, RunCheck again) {
            for (const FaultKind& kind : kinds) {
                std::string json = kind.json;
                // The session answer has no "result" the client reads; its id is what it needs.
                if (target == "Session" && kind.name == std::string("malformed answer"))
                    json = R"("kind": "missing", "value": "sessionid")";
                RunCheck one = first, two = again;
                // A refused "done" leaves the card's PIN changed without a confirmed activation.
                if (target == family.done && kind.name == std::string("result 6")) one = two = {Expect::Stuck, 0};
                // A contract the service judged is refused; one without an answer never reached it.
                if (target == family.contract && kind.name == std::string("result 6")) one = {Expect::Fails, 4};
                cases.push_back(
                    {target + ": " + kind.name, R"({"target": ")" + target + R"(", )" + json + "}", -1, one, two});
            }
        };
        // A failed session or contract call gives code 3 and leaves the card untouched, so the
        // next run completes.
        serviceCases("Session", {Expect::Fails, 3}, {Expect::Completes, 0});
        serviceCases(family.contract, {Expect::Fails, 3}, {Expect::Completes, 0});
        // A fault in a numbered step fails that step with code 0, and the cleared fault lets the
        // same card complete next time.
        for (const char* step : family.steps) serviceCases(step, {Expect::Fails, 0}, {Expect::Completes, 0});
        // Lost answers to "done" are asked again; the activation stands.
        serviceCases(family.done, {Expect::Completes, 0}, {Expect::AlreadyActivated, 0});
        // Closing the session comes after the activation; its failure is no failure.
        serviceCases("Delete", {Expect::Completes, 0}, {Expect::AlreadyActivated, 0});
        // The pull cases set no service fault and use the family's table.
        for (const auto& [count, expect] : family.pulls)
            cases.push_back({"card pulled after " + std::to_string(count) + " commands",
                             "",
                             count,
                             {expect.first, 0},
                             {expect.second, 0}});

        // One bench and one service per family. The card is recreated before each case, while the
        // service keeps counting activations across all cases.
        Bench bench;
        ASSERT_TRUE(bench.Cards().Tool("init 1"));
        ASSERT_NO_FATAL_FAILURE(bench.StartService());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(family.kind) + " " + c.name);
            // --force replaces whatever card the previous case left in reader 0.
            ASSERT_TRUE(bench.Cards().Tool(std::string("create 0 ") + family.kind + " --force"));
            if (!c.serviceFault.empty()) bench.Control(LibHttp2::POST, "_fault", c.serviceFault);
            if (c.pullAfter >= 0) {
                ASSERT_TRUE(bench.Cards().Tool("fault 0 --remove-after " + std::to_string(c.pullAfter)));
            }
            Logger()->ClearLogBuffer();
            // Counted before the run, so CheckRun can require exactly one new line per run.
            const size_t before = bench.CsvRecords().size();
            const ActivationRun run = ActivateWithMessage(family);
            CheckRun(run.outcome, c.first, run.message, bench, before);

            // The fault and the pull are cleared before the rerun, so the rerun shows what the
            // first run left on the card and the service.
            bench.Control(LibHttp2::DELETE, "_fault");
            if (c.pullAfter >= 0) {
                ASSERT_TRUE(bench.Cards().Tool("fault 0 --remove-after off"));
            }
            Logger()->ClearLogBuffer();
            const ActivationRun rerun = ActivateWithMessage(family);
            CheckRun(rerun.outcome, c.again, rerun.message, bench, before + 1);
        }
        // The service completed exactly the activations that say "Erfolgreich".
        EXPECT_EQ(static_cast<size_t>(bench.Activations()), CountEnding(bench.CsvRecords(), ";Erfolgreich"));
    }
}

// A service that answers without end or at 2 bytes per second, when the
// session is opened and when it is closed after the activation: the run ends,
// the answer stays within the cap, and the issuance log has its line.
TEST_F(IssueCardWorkflowTest, EndlessAndTricklingAnswersEndTheRun) {
    ShortLimits limits;
    struct Case {
        const char* target;
        const char* fault;
        RunCheck check;
        const char* logged; // an error line the client wrote
    };
    const Case cases[] = {
        {"Session",
         R"("kind": "endless")",
         {Expect::Fails, 3},
         "Error in HTTPClient CURL: answer larger than 1048576 bytes"},
        {"Session", R"("kind": "trickle", "value": 2)", {Expect::Fails, 3}, "error in webcall create session"},
        {"Delete",
         R"("kind": "endless")",
         {Expect::Completes, 0},
         "Error in HTTPClient CURL: answer larger than 1048576 bytes"},
        {"Delete", R"("kind": "trickle", "value": 2)", {Expect::Completes, 0}, "error in webcall delete session"},
    };
    // Only kFamilies[0]: the session calls under test are the same for both families.
    const Family& family = kFamilies[0];
    Bench bench;
    ASSERT_TRUE(bench.Cards().Tool("init 1"));
    ASSERT_NO_FATAL_FAILURE(bench.StartService());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.fault);
        ASSERT_TRUE(bench.Cards().Tool(std::string("create 0 ") + family.kind + " --force"));
        // Clears the previous case's fault before setting this one.
        bench.Control(LibHttp2::DELETE, "_fault");
        bench.Control(LibHttp2::POST, "_fault", std::string(R"({"target": ")") + c.target + R"(", )" + c.fault + "}");
        Logger()->ClearLogBuffer();
        const size_t before = bench.CsvRecords().size();
        const ActivationRun run = ActivateWithMessage(family);
        CheckRun(run.outcome, c.check, run.message, bench, before);
        const auto errors = AppLogLines(Quarvel::DBG_ERROR);
        EXPECT_TRUE(Contains(errors, c.logged)) << Join(errors);
        // A failure to close the session after a confirmed activation is only a warning, and the
        // run still succeeds.
        if (c.check.expect == Expect::Completes) {
            EXPECT_TRUE(Contains(AppLogLines(Quarvel::DBG_WARNING),
                                 "activation confirmed, but the server session could not be closed"));
        }
    }
}

// Another process holds the card's lock: the run stops before any card
// command and says the card is busy; once the lock is free the card activates.
TEST_F(IssueCardWorkflowTest, CardHeldByAnotherProcessIsBusy) {
    Bench bench;
    ASSERT_TRUE(bench.Cards().Tool("init 1"));
    ASSERT_TRUE(bench.Cards().Tool("create 0 acos-a04 --serial 12AB34CD56EF7890"));
    ASSERT_NO_FATAL_FAILURE(bench.StartService());
    // The lock folder lies below the bench's system root, where the workflow looks for card locks.
    const std::string folder = bench.Sysroot() + "/run/lock/quarvel-fenrola/";
    ASSERT_TRUE(Quarvel::FileLock::CreateSharedFolder(folder));
    {
        // The lock file is named after the card's serial. Holding it while the run starts makes
        // the card busy.
        Quarvel::FileLock holder(folder + "card-12AB34CD56EF7890.lock");
        ASSERT_TRUE(holder.Held());
        const ActivationRun run = ActivateWithMessage(kFamilies[0]);
        EXPECT_EQ(run.outcome.FinalCode(), 6) << run.outcome.Describe();
        EXPECT_EQ(run.message,
                  "Die eingelegte Karte wird gerade von einem anderen Programm aktiviert. Bitte warten Sie, bis "
                  "diese Aktivierung beendet ist.");
        const auto errors = AppLogLines(Quarvel::DBG_ERROR);
        EXPECT_TRUE(Contains(errors, "card is busy: another process is activating it")) << Join(errors);
        // No open-session marker: the run stopped before any card command.
        EXPECT_FALSE(Contains(AppLogLines(Quarvel::DBG_MESSAGE), "*** Begin Open Session ***"));
        // The card was not touched: it is still blank.
        EXPECT_EQ(bench.PinValue(0, "3F00/DF01", "81"), "");
    }
    // The holder has gone out of scope, which frees the lock, so the same card now activates.
    const ActivationRun run = ActivateWithMessage(kFamilies[0]);
    EXPECT_TRUE(run.outcome.Succeeded()) << run.outcome.Describe();
    // The lock file is left behind and blocks nobody.
    EXPECT_TRUE(std::filesystem::exists(folder + "card-12AB34CD56EF7890.lock"));
}

// One run with a certificate store set, as the window and the console face do.
struct StoredRun {
    ActivationRun run;
    IssueCardWorkflow::SelectedCard card;
    std::string storedPath;
    bool detailRecorded = false;
};

// The store writes each certificate to stored-<n>.der in storeFolder and returns that path. calls
// counts its uses for the check at the end.
StoredRun ActivateStoring(const Family& family, const std::string& storeFolder) {
    StoredRun stored;
    Recorder recorder;
    IssueCardWorkflow workflow(&recorder, family.prefix, family.number, kEmail);
    int calls = 0;
    workflow.SetCertificateStore([&](const std::vector<unsigned char>& der) {
        ++calls;
        const std::string path = storeFolder + "/stored-" + std::to_string(calls) + ".der";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
        return path;
    });
    EXPECT_EQ(workflow.Create(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(workflow.Run(), wxTHREAD_NO_ERROR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!recorder.HasFinal() && std::chrono::steady_clock::now() < deadline) PumpEvents();
    EXPECT_TRUE(recorder.HasFinal()) << "the run did not end";
    stored.run.outcome.errorCode = workflow.GetErrorCode();
    stored.run.outcome.certificate = workflow.GetCertificate();
    stored.run.message = workflow.GetErrorMessage().utf8_string();
    stored.card = workflow.GetSelectedCard();
    stored.storedPath = workflow.GetCertStorePath();
    stored.detailRecorded = workflow.DetailRecorded();
    workflow.Stop();
    workflow.Wait();
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    stored.run.outcome.events = recorder.Events();
    // The store is used once, by a run that read a certificate only.
    EXPECT_EQ(calls, stored.run.outcome.certificate.empty() ? 0 : 1);
    return stored;
}

// A failed, a successful and a refused run: one JSON line each, with the facts
// of that run; the store's path is the one on record.
TEST_F(IssueCardWorkflowTest, DetailRecordHasOneLinePerRunWithItsFacts) {
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.kind);
        Bench bench;
        TempDir store;
        ASSERT_TRUE(bench.Cards().Tool("init 1"));
        ASSERT_TRUE(bench.Cards().Tool(std::string("create 0 ") + family.kind + " --serial 1234ABCD00000042"));
        ASSERT_NO_FATAL_FAILURE(bench.StartService());
        // Read from the simulated card, for comparison with what the records and the status note.
        const std::string chipId = bench.Cards().CardIn(0)->ChipIdHex();
        // A blank card is sent no command for its chip id.
        const CardStatus blank = SummariseCardStatus(TakeCardInventory(), {});
        EXPECT_EQ(blank.kind, CardStatus::Blank);
        EXPECT_EQ(blank.chipId, "");

        // A 503 on the session fails the first run with code 3, before the contract. The second
        // run then activates, and the third is refused with 100.
        bench.Control(LibHttp2::POST, "_fault", R"({"target": "Session", "kind": "status", "value": 503})");
        const StoredRun failed = ActivateStoring(family, store.path());
        bench.Control(LibHttp2::DELETE, "_fault");
        const StoredRun activated = ActivateStoring(family, store.path());
        const StoredRun again = ActivateStoring(family, store.path());
        ASSERT_EQ(failed.run.outcome.FinalCode(), 3) << failed.run.outcome.Describe();
        ASSERT_TRUE(activated.run.outcome.Succeeded()) << activated.run.outcome.Describe();
        ASSERT_EQ(again.run.outcome.FinalCode(), 100) << again.run.outcome.Describe();
        EXPECT_TRUE(failed.detailRecorded && activated.detailRecorded && again.detailRecorded);
        // Runs that read no certificate call no store and have an empty stored path.
        EXPECT_EQ(failed.storedPath, "");
        EXPECT_EQ(again.storedPath, "");
        // The stored file holds exactly the certificate bytes that the run read.
        EXPECT_EQ(ReadFile(activated.storedPath),
                  std::string(activated.run.outcome.certificate.begin(), activated.run.outcome.certificate.end()));

        const auto lines = bench.DetailLines();
        ASSERT_EQ(lines.size(), 3u);
        for (const std::string& line : lines) {
            rapidjson::Document doc;
            doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str());
            ASSERT_FALSE(doc.HasParseError()) << line;
            ASSERT_TRUE(doc.IsObject()) << line;
        }
        rapidjson::Document first;
        first.Parse(lines[0].c_str());
        // The first run failed before the card was read, so all four facts are JSON null.
        for (const char* unknown : {"chipId", "certificateSerial", "notAfter", "certStorePath"})
            EXPECT_TRUE(first[unknown].IsNull()) << unknown << " in " << lines[0];

        const auto records = ReadDetailRecords(DetailRecordPath());
        ASSERT_EQ(records.size(), 3u);
        // substr(2) drops the "0x" that SerialOf puts in front of the hex serial.
        const std::string certSerial = SerialOf(activated.run.outcome.certificate).substr(2);
        struct Want {
            const StoredRun& run;
            const char* result;
            int code;
            const char* stage;
            std::string chipId;
            std::string serial;
            bool pinChanged;
            bool confirmed;
        };
        // The failed run knows no chip id. The refused run knows the chip id but has no
        // certificate. Only the activation reached the PIN change and its confirmation.
        const Want wants[] = {
            {failed, "failed", 3, "Server initialisieren", "", "", false, false},
            {activated, "activated", 0, "Karte fertig aktiviert", chipId, certSerial, true, true},
            {again, "failed", 100, "Vertrag anlegen", chipId, "", false, false},
        };
        for (size_t i = 0; i < 3; ++i) {
            const Want& want = wants[i];
            const ActivationDetail& r = records[i];
            SCOPED_TRACE(lines[i]);
            EXPECT_TRUE(MatchesShape(r.time, "####-##-##T##:##:##Z"));
            EXPECT_EQ(r.user, Quarvel::RunningUserName());
            EXPECT_FALSE(r.version.empty());
            EXPECT_EQ(r.prefix, family.prefix);
            EXPECT_EQ(r.number, family.number);
            EXPECT_EQ(r.email, kEmail);
            EXPECT_EQ(r.result, want.result);
            EXPECT_EQ(r.errorCode, want.code);
            EXPECT_EQ(r.stage, want.stage);
            EXPECT_EQ(r.family, want.run.card.family);
            // The expected family follows the first letter of the kind name.
            EXPECT_EQ(r.family, family.kind[0] == 'a' ? "ACOS" : "CardOS");
            EXPECT_EQ(r.model, want.run.card.model);
            EXPECT_FALSE(r.model.empty());
            EXPECT_EQ(r.tokenSerial, "1234ABCD00000042");
            EXPECT_EQ(r.chipId, want.chipId);
            EXPECT_EQ(r.certificateSerialHex, want.serial);
            // notAfter is set exactly when a certificate serial is.
            EXPECT_EQ(r.notAfter.empty(), want.serial.empty());
            if (!r.notAfter.empty()) {
                EXPECT_TRUE(MatchesShape(r.notAfter, "####-##-##T##:##:##Z"));
            }
            EXPECT_EQ(r.certStorePath, want.run.storedPath);
            EXPECT_EQ(r.pinChangeReached, want.pinChanged);
            EXPECT_EQ(r.doneConfirmed, want.confirmed);
        }
        // The confirmed activation clears the stuck verdict, and the later refusal does not bring
        // it back.
        EXPECT_FALSE(IsCardStuck(records, chipId));
        EXPECT_TRUE(HasConfirmedRecord(records, "1234ABCD00000042"));

        // The status line: activated here; elsewhere (no record) it merely holds a certificate.
        const std::string cardState = bench.Cards().CardIn(0)->Serialize();
        const CardInventory inventory = TakeCardInventory();
        // Taking the inventory must not change the card; the serialized card state is compared
        // before and after.
        EXPECT_EQ(bench.Cards().CardIn(0)->Serialize(), cardState) << "the inventory changed the card";
        const CardStatus here = SummariseCardStatus(inventory, records);
        EXPECT_EQ(here.kind, CardStatus::Activated);
        EXPECT_EQ(here.chipId, chipId);
        EXPECT_EQ(here.certificateSerialHex, certSerial);
        // The same inventory without records only shows that the card holds a certificate.
        EXPECT_EQ(SummariseCardStatus(inventory, {}).kind, CardStatus::HoldsCertificate);
    }
}

// "done" lost three times leaves the card with its PIN changed: the run after
// it stops right after the contract, before the service issues anything, and
// the card keeps its certificates.
TEST_F(IssueCardWorkflowTest, StuckCardGetsNoNewCertificates) {
    ShortLimits limits;
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.kind);
        Bench bench;
        ASSERT_TRUE(bench.Cards().Tool("init 1"));
        ASSERT_TRUE(bench.Cards().Tool(std::string("create 0 ") + family.kind));
        ASSERT_NO_FATAL_FAILURE(bench.StartService());
        const std::string chipId = bench.Cards().CardIn(0)->ChipIdHex();

        // "times": 3 drops the "done" call three times, which gives code 5 with the PIN already
        // changed.
        bench.Control(LibHttp2::POST, "_fault",
                      std::string(R"({"target": ")") + family.done + R"(", "kind": "drop", "times": 3})");
        const ActivationRun lost = ActivateWithMessage(family);
        bench.Control(LibHttp2::DELETE, "_fault");
        ASSERT_EQ(lost.outcome.FinalCode(), 5) << lost.outcome.Describe();
        ASSERT_TRUE(IsCardStuck(ReadDetailRecords(DetailRecordPath()), chipId));
        const CardStatus status = SummariseCardStatus(TakeCardInventory(), ReadDetailRecords(DetailRecordPath()));
        EXPECT_EQ(status.kind, CardStatus::Stuck);
        EXPECT_EQ(status.chipId, chipId);

        // Counted after the stuck run, so that the next run can be shown to issue nothing new.
        const int issued = bench.CertificatesIssued();
        EXPECT_GT(issued, 0);
        const std::vector<unsigned char> cardCertificate = bench.Cards().SigningCertificate(0);
        ASSERT_FALSE(cardCertificate.empty());
        // A snapshot of the whole card, so that any command sent to it by the next run would show.
        const std::string cardState = bench.Cards().CardIn(0)->Serialize();

        Logger()->ClearLogBuffer();
        const size_t csvBefore = bench.CsvRecords().size();
        const ActivationRun next = ActivateWithMessage(family);
        CheckRun(next.outcome, {Expect::Stuck, 0}, next.message, bench, csvBefore);
        const auto stages = StageLines();
        // The run got as far as the contract and stopped before reading the public keys.
        EXPECT_TRUE(Contains(stages, "*** End server createcontract ***")) << Join(stages);
        EXPECT_FALSE(Contains(stages, "*** Begin read public keys ***")) << Join(stages);
        EXPECT_TRUE(
            Contains(AppLogLines(Quarvel::DBG_ERROR),
                     "card stuck: an earlier run changed the PIN without a confirmed activation, chip id " + chipId));
        // No new certificate, the same card contents and no session left open.
        EXPECT_EQ(bench.CertificatesIssued(), issued);
        EXPECT_EQ(bench.Cards().SigningCertificate(0), cardCertificate);
        EXPECT_EQ(bench.Cards().CardIn(0)->Serialize(), cardState);
        EXPECT_EQ(bench.OpenSessions(), 0);

        const auto records = ReadDetailRecords(DetailRecordPath());
        // The second record has code 5 and stops at the contract stage without the PIN change, so
        // it leaves the verdict of the first record in place.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_TRUE(records[0].pinChangeReached);
        EXPECT_FALSE(records[0].doneConfirmed);
        EXPECT_EQ(records[1].errorCode, 5);
        EXPECT_EQ(records[1].stage, "Vertrag anlegen");
        EXPECT_FALSE(records[1].pinChangeReached);
        EXPECT_TRUE(IsCardStuck(records, chipId));
    }
}

// A record that says stuck does not hide what the service knows: a card it
// has activated is reported as already activated.
TEST_F(IssueCardWorkflowTest, StuckRecordOfAnActivatedCardStillSaysAlreadyActivated) {
    const Family& family = kFamilies[0];
    Bench bench;
    ASSERT_TRUE(bench.Cards().Tool("init 1"));
    ASSERT_TRUE(bench.Cards().Tool(std::string("create 0 ") + family.kind));
    ASSERT_NO_FATAL_FAILURE(bench.StartService());
    ASSERT_TRUE(ActivateWithMessage(family).outcome.Succeeded());
    // A hand-made record marking the already activated card as stuck.
    ActivationDetail stuck;
    stuck.result = "failed";
    stuck.errorCode = 5;
    stuck.chipId = bench.Cards().CardIn(0)->ChipIdHex();
    stuck.pinChangeReached = true;
    ASSERT_TRUE(AppendDetailRecord(stuck));
    const ActivationRun run = ActivateWithMessage(family);
    // The run still ends with 100, the code for an activated card, rather than the stuck code 5.
    EXPECT_EQ(run.outcome.FinalCode(), 100) << run.outcome.Describe();
}

// When a cancel is requested during a run.
struct CancelPoint {
    enum Kind {
        BeforeRun,    // before Run()
        WhileWaiting, // on the test thread, once the worker waits for the service after the mark
        AtStep,       // on the worker thread, at the nth unlabelled gauge step after the mark
        AtMark,       // on the worker thread, when the mark is queued
        AtLogLine     // on the test thread, once the mark is a warning in the log
    };
    // Where the cancel happens; mark and step refine it for the kinds that need them.
    Kind kind;
    std::string mark; // a stage label, Recorder::kNoCancel or a log line
    int step = 0;     // AtStep
};

struct CancelledRun {
    Outcome outcome;
    bool cancelRequested = false;
    bool hasServiceResult = false;
    double secondsToFinal = -1; // from the cancel request to the final event
    std::string cardAtCancel;   // the card file when the cancel was requested
};

// Runs one activation and requests a cancel at the given point. The cancel may come from the
// worker hook or from the test thread, so it is guarded by a lock and happens only once. Before
// requesting, it records the card file for comparison and the moment for timing.
CancelledRun ActivateAndCancel(const Family& family, const CancelPoint& point, Bench& bench) {
    CancelledRun run;
    Recorder recorder;
    IssueCardWorkflow workflow(&recorder, family.prefix, family.number, kEmail);
    std::mutex cancelLock;
    std::chrono::steady_clock::time_point cancelledAt{};
    auto cancel = [&] {
        std::lock_guard<std::mutex> guard(cancelLock);
        // A time point that is still the default means no cancel has happened yet; later calls
        // return at once.
        if (cancelledAt != std::chrono::steady_clock::time_point{}) return;
        run.cardAtCancel = bench.CardFile();
        cancelledAt = std::chrono::steady_clock::now();
        workflow.RequestCancel();
    };
    bool marked = false;
    int steps = 0;
    // Runs on the worker thread as each event is queued, so AtMark and AtStep cancel at the exact
    // moment of posting.
    recorder.OnQueued([&](const wxCommandEvent& event) {
        const std::string text =
            event.GetEventType() == wxEVT_ICWF_NOCANCEL ? Recorder::kNoCancel : event.GetString().utf8_string();
        if (point.kind == CancelPoint::AtMark && text == point.mark) cancel();
        // AtStep counts the unlabelled steps after the mark's label. With step 2, the cancel falls
        // on the second plain step after that label.
        if (point.kind != CancelPoint::AtStep || event.GetEventType() != wxEVT_SETUPDATEGAUGE) return;
        if (text == point.mark)
            marked = true;
        else if (marked && text.empty() && ++steps == point.step)
            cancel();
    });
    // BeforeRun cancels before the thread even exists.
    if (point.kind == CancelPoint::BeforeRun) cancel();
    EXPECT_EQ(workflow.Create(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(workflow.Run(), wxTHREAD_NO_ERROR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::chrono::steady_clock::time_point finalAt{};
    bool asked = false; // by the test thread
    while (!recorder.HasFinal() && std::chrono::steady_clock::now() < deadline) {
        PumpEvents();
        // asked limits the test thread to one cancel; the cancel lambda would ignore a second one
        // anyway.
        if (asked) continue;
        // The mark must have been queued and a service wait must be under way, shown by a
        // non-negative ServiceWaitSeconds.
        if (point.kind == CancelPoint::WhileWaiting && Contains(recorder.Queued(), point.mark) &&
            workflow.ServiceWaitSeconds() >= 0) {
            // Well inside the wait.
            wxMilliSleep(300);
            cancel();
            asked = true;
        }
        if (point.kind == CancelPoint::AtLogLine && Contains(AppLogLines(Quarvel::DBG_WARNING), point.mark)) {
            cancel();
            asked = true;
        }
    }
    // Taken when the loop ends, just after the final event was delivered or the deadline passed.
    finalAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(recorder.HasFinal()) << "the run did not end";
    {
        std::lock_guard<std::mutex> guard(cancelLock);
        // If the cancel point was never reached, secondsToFinal stays -1 and the test reports it.
        EXPECT_NE(cancelledAt, std::chrono::steady_clock::time_point{}) << "the cancel point was never reached";
        if (cancelledAt != std::chrono::steady_clock::time_point{})
            run.secondsToFinal = std::chrono::duration<double>(finalAt - cancelledAt).count();
    }
    run.outcome.errorCode = workflow.GetErrorCode();
    run.outcome.cause = workflow.GetFailureCause();
    run.outcome.message = workflow.GetErrorMessage().utf8_string();
    run.outcome.certificate = workflow.GetCertificate();
    run.cancelRequested = workflow.CancelRequested();
    run.hasServiceResult = workflow.HasServiceResult();
    workflow.Stop();
    workflow.Wait();
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    run.outcome.events = recorder.Events();
    return run;
}

// Whether the service still holds a session open.
bool AnySessionOpen(const rapidjson::Document& status) {
    if (!status.IsObject() || !status.HasMember("sessions")) return true;
    for (const auto& session : status["sessions"].GetObject())
        if (session.value["open"].GetBool()) return true;
    return false;
}

// Cancelled before the PIN change: the run stops within seconds with code 7,
// closes the service session, records "Fehler", sends the card nothing more,
// and the card activates on the next run.
TEST_F(IssueCardWorkflowTest, CancelBeforeThePointOfNoReturnStopsTheRun) {
    // Long requests, so that only the abort can end a held answer in time;
    // a short DELETE bound.
    LibHttp2::SetRequestLimits(60000, 1000, 1024 * 1024);
    // The destructor sets the default limits again even when an ASSERT leaves the test early.
    struct Restore {
        ~Restore() { LibHttp2::SetRequestLimits(60000, 15000, 1024 * 1024); }
    } restore;
    // Holds the answer for 600000 ms, far past the five seconds allowed, so only the cancel's
    // abort can end the wait.
    const std::string hold = R"("kind": "delay", "value": 600000)";
    struct Case {
        const char* name;
        const Family& family;
        std::string fault; // _fault body or empty
        CancelPoint point;
        bool sessionOpened;
        bool contractAnswered;
    };
    const Family& acos = kFamilies[0];
    const Family& cardos = kFamilies[1];
    const std::string sig = "Schreiben des Signaturzertifikates auf die Karte";
    // Only the cancel before the run opens no session. hasServiceResult has to be true exactly in
    // the cases where the contract was answered.
    const Case cases[] = {
        {"before the run", acos, "", {CancelPoint::BeforeRun, ""}, false, false},
        {"ACOS contract wait",
         acos,
         R"({"target": "Contract", )" + hold + "}",
         {CancelPoint::WhileWaiting, "Vertrag anlegen"},
         true,
         false},
        {"CardOS contract wait",
         cardos,
         R"({"target": "Contract2", )" + hold + "}",
         {CancelPoint::WhileWaiting, "Vertrag anlegen"},
         true,
         false},
        {"CardOS just before the contract", cardos, "", {CancelPoint::AtMark, "Vertrag anlegen"}, true, false},
        {"ACOS step 20 wait",
         acos,
         R"({"target": "acos/step20", )" + hold + "}",
         {CancelPoint::WhileWaiting, sig},
         true,
         true},
        {"CardOS step 60 wait",
         cardos,
         R"({"target": "cardos/step60", )" + hold + "}",
         {CancelPoint::WhileWaiting, "Schreiben des Geheimhaltungszertifikates auf die Karte"},
         true,
         true},
        {"ACOS between the certificate and the PIN block", acos, "", {CancelPoint::AtStep, sig, 2}, true, true},
        {"CardOS between the certificate and the transport PIN", cardos, "", {CancelPoint::AtStep, sig, 2}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        ASSERT_TRUE(bench.Cards().Tool("init 1"));
        ASSERT_TRUE(bench.Cards().Tool(std::string("create 0 ") + c.family.kind));
        ASSERT_NO_FATAL_FAILURE(bench.StartService());
        if (!c.fault.empty()) bench.Control(LibHttp2::POST, "_fault", c.fault);
        Logger()->ClearLogBuffer();

        const CancelledRun run = ActivateAndCancel(c.family, c.point, bench);
        const Outcome& outcome = run.outcome;
        // ERROR_CANCELLED is code 7.
        EXPECT_EQ(outcome.FinalCode(), IssueCardWorkflow::ERROR_CANCELLED) << outcome.Describe();
        EXPECT_EQ(outcome.errorCode, 7);
        EXPECT_EQ(outcome.cause, FailureCause::Cancelled);
        EXPECT_EQ(outcome.message, "Die Aktivierung wurde abgebrochen. Die Karte kann erneut aktiviert werden.");
        EXPECT_TRUE(run.cancelRequested);
        EXPECT_EQ(run.hasServiceResult, c.contractAnswered);
        EXPECT_EQ(outcome.Count(wxEVT_ICWF_NOCANCEL), 0u);
        EXPECT_TRUE(outcome.certificate.empty());
        EXPECT_GE(run.secondsToFinal, 0);
        // Under five seconds from the request to the final event, although the held answers would
        // last far longer.
        EXPECT_LT(run.secondsToFinal, 5.0);
        // Nothing reached the card after the cancel.
        EXPECT_EQ(bench.CardFile(), run.cardAtCancel);
        EXPECT_NE(bench.PinValue(0, "3F00/DF01", "81"), "582604") << "PIN changed";

        const auto records = bench.CsvRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(SplitFields(records[0]).back(), "Fehler");
        const rapidjson::Document status = bench.ServiceStatus();
        ASSERT_TRUE(status.IsObject());
        // The session was opened exactly when the run got that far, and it was closed again in
        // every case.
        EXPECT_EQ(status["sessions"].MemberCount(), c.sessionOpened ? 1u : 0u);
        EXPECT_FALSE(AnySessionOpen(status)) << "the session was not closed";
        const auto messages = AppLogLines(Quarvel::DBG_MESSAGE);
        // The abort line appears only when an answer was pending at the time of the cancel.
        if (c.point.kind == CancelPoint::WhileWaiting) {
            EXPECT_TRUE(Contains(messages, "HTTPClient CURL: request aborted, the activation was cancelled"))
                << Join(messages);
        }
        EXPECT_TRUE(Contains(AppLogLines(Quarvel::DBG_ERROR), "activation cancelled"));

        bench.Control(LibHttp2::DELETE, "_fault");
        // With the fault cleared, the same card activates, so the cancelled run left it usable.
        const ActivationRun again = ActivateWithMessage(c.family);
        EXPECT_TRUE(again.outcome.Succeeded()) << again.outcome.Describe() << Join(AppLogLines(Quarvel::DBG_ERROR));
    }
}

// From the PIN change on, a cancel is noted and the run goes on to its real
// end: the PIN change itself, the wait for "done" and the waits between its
// tries.
TEST_F(IssueCardWorkflowTest, CancelFromThePointOfNoReturnOnWaitsForTheEnd) {
    // With 1500, the log announces "repeating ... in 1500 ms", which gives the AtLogLine cases a
    // wait to cancel during.
    ServerCommunication::SetDoneRetryWaits(1500, 100);
    struct Restore {
        ~Restore() { ServerCommunication::SetDoneRetryWaits(2000, 5000); }
    } restore;
    struct Case {
        const char* name;
        const Family& family;
        std::string fault;
        CancelPoint point;
    };
    const Family& acos = kFamilies[0];
    const Family& cardos = kFamilies[1];
    const Case cases[] = {
        {"ACOS PIN change", acos, "", {CancelPoint::AtMark, Recorder::kNoCancel}},
        {"CardOS PIN change", cardos, "", {CancelPoint::AtMark, Recorder::kNoCancel}},
        {"ACOS done wait",
         acos,
         R"({"target": "acos/done", "kind": "delay", "value": 2000})",
         {CancelPoint::WhileWaiting, Recorder::kNoCancel}},
        {"CardOS done wait",
         cardos,
         R"({"target": "cardos/done", "kind": "delay", "value": 2000})",
         {CancelPoint::WhileWaiting, Recorder::kNoCancel}},
        {"ACOS wait before done is tried again",
         acos,
         R"({"target": "acos/done", "kind": "status", "value": 503})",
         {CancelPoint::AtLogLine, "repeating acos/done in 1500 ms"}},
        {"CardOS wait before done is tried again",
         cardos,
         R"({"target": "cardos/done", "kind": "drop"})",
         {CancelPoint::AtLogLine, "repeating cardos/done in 1500 ms"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        ASSERT_TRUE(bench.Cards().Tool("init 1"));
        ASSERT_TRUE(bench.Cards().Tool(std::string("create 0 ") + c.family.kind));
        ASSERT_NO_FATAL_FAILURE(bench.StartService());
        if (!c.fault.empty()) bench.Control(LibHttp2::POST, "_fault", c.fault);
        Logger()->ClearLogBuffer();

        const CancelledRun run = ActivateAndCancel(c.family, c.point, bench);
        const Outcome& outcome = run.outcome;
        // Every case ends in success despite the cancel, with one activation counted and the PIN
        // changed.
        EXPECT_TRUE(outcome.Succeeded()) << outcome.Describe() << Join(AppLogLines(Quarvel::DBG_ERROR));
        EXPECT_TRUE(run.cancelRequested);
        EXPECT_EQ(outcome.Count(wxEVT_ICWF_NOCANCEL), 1u);
        EXPECT_EQ(outcome.certificate, bench.Cards().SigningCertificate(0));
        EXPECT_EQ(bench.PinValue(0, "3F00/DF01", "81"), "582604");
        const auto records = bench.CsvRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(SplitFields(records[0]).back(), "Erfolgreich");
        EXPECT_EQ(bench.Activations(), 1);
        EXPECT_FALSE(AnySessionOpen(bench.ServiceStatus()));
        EXPECT_TRUE(Contains(AppLogLines(Quarvel::DBG_MESSAGE),
                             "cancel requested after the PIN change began: the activation goes on to its end"));
    }
}

// The contract's result as the service gave it, and results no 32-bit code
// (or the program's own "no result yet" value) holds: a refusal, never
// "service unreachable".
TEST_F(IssueCardWorkflowTest, ContractResultsAreTheServiceJudgement) {
    struct Case {
        const char* fault; // the contract's _fault "kind" and "value", or nullptr
        int code;
        FailureCause cause;
        bool hasResult;
        int result;
        const char* logged; // an error line, or nullptr
    };
    // A code of -1 means that the run must succeed. Any 32-bit result, including INT_MIN, is kept
    // as the service's result. Numbers outside that range, 1e999 and 7.5 are still a refusal with
    // code 4, but without a result. Only the 503 is unreachable, with code 3.
    const Case cases[] = {
        {nullptr, -1, FailureCause::None, true, 0, nullptr},
        {R"("kind": "result", "value": 7)", 4, FailureCause::ContractRefused, true, 7, nullptr},
        {R"("kind": "result", "value": -2147483648)", 4, FailureCause::ContractRefused, true, INT_MIN, nullptr},
        {R"("kind": "resulttext", "value": "2147483648")", 4, FailureCause::ContractRefused, false, 0,
         "error json object result is no 32-bit integer: 2147483648"},
        {R"("kind": "resulttext", "value": "-2147483649")", 4, FailureCause::ContractRefused, false, 0,
         "error json object result is no 32-bit integer: -2147483649"},
        {R"("kind": "resulttext", "value": "1e999")", 4, FailureCause::ContractRefused, false, 0,
         "error json object result is no 32-bit integer: 1e999"},
        {R"("kind": "resulttext", "value": "7.5")", 4, FailureCause::ContractRefused, false, 0,
         "error json object result is no 32-bit integer: 7.5"},
        {R"("kind": "status", "value": 503)", 3, FailureCause::ServiceUnreachable, false, 0, nullptr},
    };
    for (const Family& family : kFamilies) {
        Bench bench;
        ASSERT_TRUE(bench.Cards().Tool("init 1"));
        ASSERT_NO_FATAL_FAILURE(bench.StartService());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(family.kind) + " " + (c.fault ? c.fault : "accepted"));
            // One bench per family: the card is replaced before each case and the previous fault
            // is cleared.
            ASSERT_TRUE(bench.Cards().Tool(std::string("create 0 ") + family.kind + " --force"));
            bench.Control(LibHttp2::DELETE, "_fault");
            if (c.fault)
                bench.Control(LibHttp2::POST, "_fault",
                              std::string(R"({"target": ")") + family.contract + R"(", )" + c.fault + "}");
            Logger()->ClearLogBuffer();
            Recorder recorder;
            IssueCardWorkflow workflow(&recorder, family.prefix, family.number, kEmail);
            ASSERT_EQ(workflow.Create(), wxTHREAD_NO_ERROR);
            ASSERT_EQ(workflow.Run(), wxTHREAD_NO_ERROR);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (!recorder.HasFinal() && std::chrono::steady_clock::now() < deadline) PumpEvents();
            ASSERT_TRUE(recorder.HasFinal());
            const bool succeeded = recorder.Events().back().type == wxEVT_ICWF_SUCCESS;
            // The run succeeds exactly in the case with code -1.
            EXPECT_EQ(succeeded, c.code < 0);
            if (c.code >= 0) {
                EXPECT_EQ(workflow.GetErrorCode(), c.code);
            }
            EXPECT_EQ(workflow.GetFailureCause(), c.cause);
            EXPECT_EQ(workflow.HasServiceResult(), c.hasResult);
            if (c.hasResult) {
                EXPECT_EQ(workflow.GetServiceResult(), c.result);
            }
            const auto errors = AppLogLines(Quarvel::DBG_ERROR);
            if (c.logged) {
                EXPECT_TRUE(Contains(errors, c.logged)) << Join(errors);
            }
            // The refusal message is logged only when a result was read.
            if (c.hasResult && c.code == 4) {
                EXPECT_TRUE(Contains(AppLogLines(Quarvel::DBG_MESSAGE),
                                     "contract refused by the service, result " + std::to_string(c.result)));
            }
            workflow.Stop();
            workflow.Wait();
            wxAppConsole::GetInstance()->ProcessPendingEvents();
        }
    }
}

// A service URL that cannot be used keeps the connection text and names why.
TEST_F(IssueCardWorkflowTest, UnusableServiceUrlNamesTheCause) {
    struct Case {
        const char* url;
        const char* cause;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9/Fenrola/v1/", "keine https-Adresse: "},
        {"file:///etc/", "keine https-Adresse: "},
        {"https://[::1/Fenrola/v1/", "fehlerhafte Adresse: "},
    };
    const std::string connection =
        "Fehler bei der Kommunikation zum Quarvel Server. Bitte stellen Sie sicher, dass "
        "eine Internetverbindung besteht.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Bench bench;
        ASSERT_TRUE(bench.Cards().Tool("init 1"));
        ASSERT_TRUE(bench.Cards().Tool("create 0 acos-a04"));
        // The service address for this case only, with no service started.
        ScopedEnv url("FENROLA_SERVICE_URL", c.url);
        const Outcome outcome = Activate("UID", "ATU12345678");
        EXPECT_EQ(outcome.FinalCode(), 3) << outcome.Describe();
        // The message has to start with the connection text, a blank line and the cause; rfind
        // from position 0 makes this a prefix test.
        EXPECT_EQ(outcome.message.rfind(connection + "\n\n" + c.cause, 0), 0u) << outcome.message;
    }
    // An address where nothing answers says no more than before.
    Bench bench;
    ASSERT_TRUE(bench.Cards().Tool("init 1"));
    ASSERT_TRUE(bench.Cards().Tool("create 0 acos-a04"));
    bench.NoService();
    // An address that is usable but where nothing answers gives exactly the connection text, with
    // no cause added.
    EXPECT_EQ(Activate("UID", "ATU12345678").message, connection);
}

} // namespace
