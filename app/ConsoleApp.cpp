#include "app/ConsoleApp.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "app/CertStore.h"
#include "app/InputValidation.h"
#include "app/Provisioning.h"
#include "app/Startup.h"
#include "app/Translations.h"
#include "lib/OpenSslPtr.h"
#include "lib/StringUtils.h"
#include "lib/http/ServiceCheck.h"
#include "lib/scPKCS11Logging.h"
#include "server/ServerCommunication.h"
#include "workflow/CardInventory.h"
#include "workflow/CsvWriter.h"
#include "workflow/IssueCardWorkflow.h"
#include "workflow/Records.h"

namespace {

const int kExitFailure = 255;

// Set by SIGINT/SIGTERM while waiting for a card.
volatile sig_atomic_t g_Interrupted = 0;
extern "C" void OnInterrupt(int) { g_Interrupted = 1; }

// The handlers for the wait only; outside it the signals keep their defaults.
class InterruptWatch {
public:
    InterruptWatch() {
        g_Interrupted = 0;
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &m_OldInt);
        sigaction(SIGTERM, &action, &m_OldTerm);
    }
    ~InterruptWatch() {
        sigaction(SIGINT, &m_OldInt, nullptr);
        sigaction(SIGTERM, &m_OldTerm, nullptr);
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    struct sigaction m_OldInt {};
    struct sigaction m_OldTerm {};
};

void StderrLine(const std::string& message) {
    std::fprintf(stderr, "quarvel-fenrola: %s\n", message.c_str());
    std::fflush(stderr);
}

void StdoutText(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The operator's message on one line: the window's paragraphs become blanks.
std::string Utf8(const wxString& text) {
    std::string line;
    bool pendingBlank = false;
    for (char c : text.utf8_string()) {
        if (c == '\n' || c == '\r') {
            pendingBlank = !line.empty();
            continue;
        }
        if (pendingBlank) line += ' ';
        pendingBlank = false;
        line += c;
    }
    return line;
}

// What a script learns about the issued certificate.
struct CertificateFacts {
    std::string serialHex;      // upper-case, no "0x"
    std::string serialDecimal;
    std::string subject;        // RFC 2253, one line
    std::string notAfter;       // ISO 8601 UTC
    std::string pem;            // LF line ends
};

bool ReadFacts(const std::vector<unsigned char>& der, CertificateFacts& facts) {
    const unsigned char* p = der.data();
    Quarvel::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return false;

    Quarvel::BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    if (!serial) return false;
    Quarvel::OpenSslString hex(BN_bn2hex(serial.get()));
    Quarvel::OpenSslString dec(BN_bn2dec(serial.get()));
    if (!hex || !dec) return false;
    facts.serialHex = hex.get();
    facts.serialDecimal = dec.get();

    Quarvel::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253) < 0)
        return false;
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    facts.subject.assign(data, static_cast<size_t>(length));

    std::tm notAfter{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &notAfter) != 1) return false;
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &notAfter);
    facts.notAfter = when;

    bio.reset(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return false;
    length = BIO_get_mem_data(bio.get(), &data);
    facts.pem.assign(data, static_cast<size_t>(length));
    return true;
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void Member(JsonWriter& json, const char* name, const std::string& value) {
    json.Key(name);
    json.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// A text member that is null when empty.
void MemberOrNull(JsonWriter& json, const char* name, const std::string& value) {
    if (value.empty()) {
        json.Key(name);
        json.Null();
    } else {
        Member(json, name, value);
    }
}

// The one JSON object of an activation run.
struct RunReport {
    bool activated = false;
    std::string prefix;
    std::string number;
    CertificateFacts certificate;
    int code = 0;
    std::string message;
    IssueCardWorkflow::SelectedCard card;
    // Whether the run's issuance-log line was written; only once a run happened.
    std::optional<bool> issuanceRecorded;

    std::string Json() const {
        rapidjson::StringBuffer buffer;
        JsonWriter json(buffer);
        json.StartObject();
        Member(json, "result", activated ? "activated" : "failed");
        Member(json, "prefix", prefix);
        Member(json, "number", number);
        if (activated) {
            json.Key("certificate");
            json.StartObject();
            Member(json, "serialHex", certificate.serialHex);
            Member(json, "serialDecimal", certificate.serialDecimal);
            Member(json, "subject", certificate.subject);
            Member(json, "notAfter", certificate.notAfter);
            Member(json, "pem", certificate.pem);
            json.EndObject();
        } else {
            json.Key("error");
            json.StartObject();
            json.Key("code");
            json.Int(code);
            Member(json, "message", message);
            json.EndObject();
        }
        if (card.selected) {
            json.Key("card");
            json.StartObject();
            MemberOrNull(json, "family", card.family);
            Member(json, "model", card.model);
            Member(json, "tokenSerial", card.tokenSerial);
            json.EndObject();
        }
        if (issuanceRecorded) {
            json.Key("issuanceRecorded");
            json.Bool(*issuanceRecorded);
        }
        json.EndObject();
        return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
    }
};

// Receives the worker's final event on this thread.
class FinalEventTarget : public wxEvtHandler {
public:
    FinalEventTarget() {
        Bind(wxEVT_ICWF_SUCCESS, [this](wxCommandEvent&) { m_Final = Final::Success; });
        Bind(wxEVT_ICWF_ERROR, [this](wxCommandEvent& event) {
            m_Final = Final::Error;
            m_Code = event.GetInt();
        });
    }
    enum class Final { None, Success, Error };
    Final GetFinal() const { return m_Final; }
    int Code() const { return m_Code; }

private:
    Final m_Final = Final::None;
    int m_Code = 0;
};

bool NamedCardPresent(const CardInventory& inventory, const std::string& serial) {
    for (const SlotInventory& slot : inventory.slots)
        if (slot.tokenPresent && slot.removable && Quarvel::nocase_cmp(slot.tokenSerial, serial, 0) == 0) return true;
    return false;
}

} // namespace

ConsoleApp::ConsoleApp(CommandLine commandLine) : m_CommandLine(std::move(commandLine)) {
    OpenProgramLog();
    // The console's standard error carries one line per failure; the
    // loader's own message goes to the log.
    Quarvel::scPKCS11Logging::SetLoaderErrorsToStderr(false);
}

bool ConsoleApp::OnInit() {
    // The command line was read before the toolkit started; the base class
    // would parse it a second time with rules of its own.
    SetAppName("Quarvel Fenrola");
    SetVendorName("Quarvel GmbH");
    {
        // A system language without an installed locale is not worth a message.
        wxLogNull quiet;
        m_Locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_DONT_LOAD_DEFAULT);
    }
    // The window's catalogue, so that both faces say the same.
    UseTranslations(UserLanguageName());
    return true;
}

int ConsoleApp::OnExit() { return 0; }

int ConsoleApp::OnRun() {
    switch (m_CommandLine.action) {
    case CommandAction::Activate:
        return RunActivation();
    case CommandAction::ListReaders:
        return ListReaders();
    case CommandAction::CheckService:
        return CheckService();
    case CommandAction::AllCards:
    case CommandAction::Batch:
        return RunProvisioning();
    default:
        break;
    }
    LogError("parameter input wrong");
    StderrLine(m_CommandLine.error);
    std::fputs(UsageText().c_str(), stderr);
    return kExitFailure;
}

int ConsoleApp::Fail(const std::string& prefix, const std::string& number, int code, const std::string& message) {
    StderrLine(message);
    if (m_CommandLine.json) {
        RunReport report;
        report.prefix = prefix;
        report.number = number;
        report.code = code;
        report.message = message;
        StdoutText(report.Json());
    }
    return kExitFailure;
}

int ConsoleApp::RunActivation() {
    const CommandLine& line = m_CommandLine;
    std::string instanceName;
    // A run that names its card stays out of the way of the user's runs on other cards.
    m_InstanceLock = line.card.empty() ? TakeInstanceLock(instanceName) : TakeCardInstanceLock(line.card, instanceName);
    const bool anotherRunning = m_InstanceLock->GetState() == Quarvel::FileLock::State::Busy;
    if (anotherRunning && !line.card.empty()) {
        // This user's run on the same card: the card is what is busy.
        LogError("card is busy: another run of this user is activating it");
        return Fail(line.kind, line.number, IssueCardWorkflow::ERROR_CARD_BUSY,
                    Utf8(FailureMessage(IssueCardWorkflow::ERROR_CARD_BUSY, FailureCause::CardBusy)));
    }
    if (anotherRunning) {
        LogError("another instance is running");
        return Fail(line.kind, line.number, IssueCardWorkflow::ERROR_NONE,
                    Utf8(FailureMessage(IssueCardWorkflow::ERROR_NONE, FailureCause::AnotherInstance)));
    }

    // An unattended run must not hand a malformed number to the service.
    std::string number = line.number;
    const ValidationResult check = ValidateActivationInput(KindIndexOf(line.kind), number, line.email);
    if (!check.ok) {
        LogError(("parameter check failed: " + check.failedCheck).c_str());
        return Fail(line.kind, line.number, IssueCardWorkflow::ERROR_NONE, check.text);
    }

    // Without the log or the issuance log the run leaves no record: the caller hears of it first.
    const wxString recordsWarning = StartupRecordsWarning();
    if (!recordsWarning.empty()) StderrLine(Utf8(recordsWarning));

    if (line.waitCard && !WaitForCard(line.kind, number)) return kExitFailure;

    LogMsg("program use parameter");
    LogMsg(("Aktiviere Karte für " + line.kind + ": " + number + "; E-Mail: " + line.email).c_str());

    FinalEventTarget target;
    std::unique_ptr<StationProgress> progress;
    if (line.progressFd) progress = std::make_unique<StationProgress>(target, *line.progressFd);
    IssueCardWorkflow worker(&target, line.kind, number, line.email);
    if (!line.card.empty()) worker.SetCardSerial(line.card);
    if (worker.Create() != wxTHREAD_NO_ERROR || worker.Run() != wxTHREAD_NO_ERROR) {
        LogError("the activation worker cannot start");
        return Fail(line.kind, number, IssueCardWorkflow::ERROR_NONE,
                    Utf8(FailureMessage(IssueCardWorkflow::ERROR_NONE, FailureCause::StepFailed)));
    }
    // The worker posts to the target; this thread is the target's loop.
    while (target.GetFinal() == FinalEventTarget::Final::None) {
        ProcessPendingEvents();
        if (target.GetFinal() == FinalEventTarget::Final::None) wxMilliSleep(20);
    }

    RunReport report;
    report.prefix = line.kind;
    report.number = number;
    report.card = worker.GetSelectedCard();
    const bool success = target.GetFinal() == FinalEventTarget::Final::Success;
    const std::vector<unsigned char> certificate = worker.GetCertificate();
    report.code = target.Code();
    report.message = Utf8(worker.GetErrorMessage());
    report.issuanceRecorded = worker.IssuanceRecorded();
    worker.Stop();
    worker.Wait();
    if (!worker.IssuanceRecorded()) StderrLine(Utf8(IssuanceNotRecordedMessage(CsvWriter::GetFileName())));

    if (!success) {
        LogError(("ErrorCode: " + std::to_string(report.code)).c_str());
        LogError("Es ist ein Fehler aufgetreten, exit(-1)");
        StderrLine(report.message);
        if (line.json) StdoutText(report.Json());
        return kExitFailure;
    }

    report.activated = ReadFacts(certificate, report.certificate);
    if (!report.activated) {
        // The worker read it from the card; a certificate OpenSSL cannot read back is no result to hand out.
        LogError("the signing certificate cannot be read back");
        report.code = IssueCardWorkflow::ERROR_NONE;
        report.message = Utf8(FailureMessage(IssueCardWorkflow::ERROR_NONE, FailureCause::StepFailed));
        StderrLine(report.message);
        if (line.json) StdoutText(report.Json());
        return kExitFailure;
    }
    LogMsg("Die Aktivierung war erfolgreich, exit(0)");
    if (line.saveCertificate) {
        const std::string path = SaveToCertStore(certificate, line.number);
        if (!path.empty()) LogMsg(("certificate stored in " + path).c_str());
    }
    if (line.json) StdoutText(report.Json());
    return 0;
}

bool ConsoleApp::WaitForCard(const std::string& prefix, const std::string& number) {
    InterruptWatch watch;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(m_CommandLine.waitSeconds.value_or(0));
    bool told = false;
    int lastCount = 0;
    while (true) {
        const CardInventory inventory = TakeCardInventory(false);
        // A module that does not load is the activation's to report.
        if (!inventory.moduleLoaded) return true;
        lastCount = inventory.CardCount();
        if (m_CommandLine.card.empty() ? lastCount == 1 : NamedCardPresent(inventory, m_CommandLine.card)) {
            if (told) LogMsg("card inserted, waiting ends");
            return true;
        }
        if (!told) {
            const char* what = lastCount == 0 ? "no card inserted" : "more than one card inserted";
            if (!m_CommandLine.card.empty()) {
                LogMsg(("waiting for card " + m_CommandLine.card).c_str());
                StderrLine("waiting for card " + m_CommandLine.card);
            } else {
                LogMsg((std::string("waiting for exactly one card: ") + what).c_str());
                StderrLine(std::string("waiting for exactly one card (") + what + ")");
            }
            told = true;
        }
        // About twice a second, looking at the interrupt flag in between.
        for (int i = 0; i < 10 && !g_Interrupted; ++i) wxMilliSleep(50);
        if (g_Interrupted) {
            LogError("waiting for a card interrupted");
            Fail(prefix, number, IssueCardWorkflow::ERROR_NONE,
                 Utf8(FailureMessage(IssueCardWorkflow::ERROR_NONE, FailureCause::WaitInterrupted)));
            return false;
        }
        if (m_CommandLine.waitSeconds && std::chrono::steady_clock::now() - start >= limit) {
            LogError("waiting for a card timed out");
            const FailureCause cause = !m_CommandLine.card.empty() ? FailureCause::NamedCardAbsent
                                       : lastCount == 0               ? FailureCause::NoCard
                                                                      : FailureCause::SeveralCards;
            Fail(prefix, number, IssueCardWorkflow::ERROR_SELECT_CARD,
                 Utf8(FailureMessage(IssueCardWorkflow::ERROR_SELECT_CARD, cause, m_CommandLine.card)));
            return false;
        }
    }
}

int ConsoleApp::RunProvisioning() {
    // The station holds the user's instance lock; its runs take one per card.
    std::string instanceName;
    m_InstanceLock = TakeInstanceLock(instanceName);
    if (m_InstanceLock->GetState() == Quarvel::FileLock::State::Busy) {
        LogError("another instance is running");
        StderrLine(Utf8(FailureMessage(IssueCardWorkflow::ERROR_NONE, FailureCause::AnotherInstance)));
        return kExitFailure;
    }
    const wxString recordsWarning = StartupRecordsWarning();
    if (!recordsWarning.empty()) StderrLine(Utf8(recordsWarning));
    return RunStation(m_CommandLine);
}

int ConsoleApp::ListReaders() {
    LogMsg("list readers");
    const CardInventory inventory = TakeCardInventory();
    if (!inventory.moduleLoaded) {
        LogError(("the PKCS#11 module cannot be used: " + inventory.reason).c_str());
        StderrLine("the PKCS#11 module cannot be used: " + inventory.reason);
        return kExitFailure;
    }
    std::string out;
    if (m_CommandLine.json) {
        rapidjson::StringBuffer buffer;
        JsonWriter json(buffer);
        json.StartArray();
        for (const SlotInventory& slot : inventory.slots) {
            json.StartObject();
            json.Key("slotId");
            json.Uint64(slot.slotId);
            Member(json, "reader", slot.reader);
            json.Key("tokenPresent");
            json.Bool(slot.tokenPresent);
            if (slot.tokenPresent) {
                Member(json, "model", slot.model);
                Member(json, "tokenSerial", slot.tokenSerial);
            } else {
                MemberOrNull(json, "model", "");
                MemberOrNull(json, "tokenSerial", "");
            }
            MemberOrNull(json, "family", slot.family);
            MemberOrNull(json, "certificateSerialHex", slot.certificateSerialHex);
            json.EndObject();
        }
        json.EndArray();
        out.assign(buffer.GetString(), buffer.GetSize());
        out += "\n";
    } else {
        for (const SlotInventory& slot : inventory.slots) {
            out += "slot " + std::to_string(slot.slotId) + " reader=\"" + slot.reader + "\"";
            if (!slot.tokenPresent) {
                out += " token=absent\n";
                continue;
            }
            out += " token=present model=\"" + slot.model + "\" serial=" + slot.tokenSerial;
            out += " family=" + (slot.family.empty() ? std::string("none") : slot.family);
            out += " C.CH.SIG=" + (slot.certificateSerialHex.empty() ? std::string("none") : slot.certificateSerialHex);
            out += "\n";
        }
    }
    StdoutText(out);
    return 0;
}

int ConsoleApp::CheckService() {
    const std::string url = ServerCommunication().GetBaseUrl();
    const LibHttp2::ServiceCheckResult result = LibHttp2::CheckService(url);
    if (result.problem.empty()) {
        StdoutText("service " + url + " reachable, TLS verified, HTTP " + std::to_string(result.httpStatus) + "\n");
        return 0;
    }
    StderrLine("service " + url + ": " + (result.tlsVerified ? "TLS verified, but " : "") + result.problem);
    return result.tlsVerified ? 0 : kExitFailure;
}
