#include "app/ConsoleApp.h"

#include <openssl/x509.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/log.h>

#include "app/CertStore.h"
#include "app/InputValidation.h"
#include "app/Provisioning.h"
#include "app/Startup.h"
#include "app/Translations.h"
#include "lib/Logging.h"
#include "lib/SafeOpen.h"
#include "lib/StringUtils.h"
#include "lib/http/ServiceCheck.h"
#include "lib/scPKCS11Logging.h"
#include "lib/slCertificate.h"
#include "server/ServerCommunication.h"
#include "workflow/CardInventory.h"
#include "workflow/CsvWriter.h"
#include "workflow/IssueCardWorkflow.h"
#include "workflow/Records.h"

namespace {

const int kExitFailure = 255;

// The signals that stop an unattended run: Ctrl-C, kill, systemctl stop, a
// closed terminal or SSH session.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the signal pipe, for the handler (-1 when none).
volatile sig_atomic_t g_SignalPipe = -1;

extern "C" void OnStopSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    const int fd = g_SignalPipe;
    // A full pipe already holds a wake-up.
    if (fd >= 0) (void)!write(fd, &number, 1);
    errno = saved;
}

} // namespace

// While it lives, the stop signals are written to a pipe (the handler does
// nothing else) instead of ending the process; the old handlers come back
// afterwards.
class SignalPipe {
public:
    SignalPipe() {
        if (pipe2(m_Fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_Fds[0] = m_Fds[1] = -1;
            return;
        }
        g_SignalPipe = m_Fds[1];
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i)
            sigaction(kStopSignals[i], &action, &m_Old[i]);
        // A station starts its runs with these signals blocked, so that none
        // kills a run before this point; one that came meanwhile arrives now.
        sigset_t stop;
        sigemptyset(&stop);
        for (int signal : kStopSignals) sigaddset(&stop, signal);
        pthread_sigmask(SIG_UNBLOCK, &stop, &m_OldMask);
    }
    ~SignalPipe() {
        if (m_Fds[0] < 0) return;
        pthread_sigmask(SIG_SETMASK, &m_OldMask, nullptr);
        for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i)
            sigaction(kStopSignals[i], &m_Old[i], nullptr);
        g_SignalPipe = -1;
        close(m_Fds[0]);
        close(m_Fds[1]);
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // Readable when a signal came.
    int Fd() const { return m_Fds[0]; }
    // The signals that came since the last call, oldest first.
    std::vector<int> Take() {
        std::vector<int> signals;
        unsigned char buffer[16];
        ssize_t n;
        while (m_Fds[0] >= 0 && (n = read(m_Fds[0], buffer, sizeof buffer)) > 0)
            signals.insert(signals.end(), buffer, buffer + n);
        return signals;
    }
    // Waits up to the time for a signal; true when one came (taken).
    bool Wait(int milliseconds) {
        pollfd pfd{m_Fds[0], POLLIN, 0};
        if (m_Fds[0] < 0 || poll(&pfd, 1, milliseconds) <= 0) return false;
        return !Take().empty();
    }

private:
    int m_Fds[2] = {-1, -1};
    struct sigaction m_Old[sizeof kStopSignals / sizeof kStopSignals[0]]{};
    sigset_t m_OldMask{};
};

namespace {

// Keeps the stop signals away from the threads started while it lives (the
// worker and libcurl's): they reach this thread's handler instead of
// breaking a card or network call off with EINTR.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : kStopSignals) sigaddset(&set, signal);
        pthread_sigmask(SIG_BLOCK, &set, &m_Old);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &m_Old, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t m_Old;
};

void StderrLine(const std::string& message) {
    std::fprintf(stderr, "quarvel-fenrola: %s\n", message.c_str());
    std::fflush(stderr);
}

// The operator's message on one line.
std::string Utf8(const wxString& text) { return OneLine(text); }

// Sources are UTF-8; the catalogue gives the run's language.
wxString Tr(const char* utf8) { return wxGetTranslation(wxString::FromUTF8(utf8)); }

// False (and one line on stderr) when the text did not reach stdout whole:
// a full disk or a closed pipe must not look like a delivered result.
bool StdoutText(const std::string& text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    const bool flushed = std::fflush(stdout) == 0;
    if (written && flushed && !std::ferror(stdout)) return true;
    const int error = errno;
    const std::string why = error ? Quarvel::StrError(error) : "write error";
    LogError(("standard output cannot be written: " + why).c_str());
    StderrLine(Utf8(wxString::Format(Tr("Das Ergebnis kann nicht auf die Standardausgabe geschrieben werden: %s"),
                                     wxString::FromUTF8(why))));
    return false;
}

// What a script learns about the issued certificate.
struct CertificateFacts {
    std::string serialHex; // upper-case, no "0x"
    std::string serialDecimal;
    std::string subject;  // RFC 2253, one line
    std::string notAfter; // ISO 8601 UTC
    std::string pem;      // LF line ends
};

bool ReadFacts(const std::vector<unsigned char>& der, CertificateFacts& facts) {
    Quarvel::slCertificate cert;
    if (!cert.LoadFromBuffer(der)) return false;
    const std::string serial = cert.GetSerialNumber(); // "0x" + hex
    if (serial.size() <= 2) return false;
    facts.serialHex = serial.substr(2);
    facts.serialDecimal = cert.GetSerialNumberDecimal();
    facts.subject = cert.GetSubjectWithFormat(XN_FLAG_RFC2253);
    facts.notAfter = cert.GetNotAfter();
    facts.pem = cert.ToPem();
    return !facts.serialDecimal.empty() && !facts.notAfter.empty() && !facts.pem.empty();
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
    // The contract result the service refused the card with.
    std::optional<int> serviceResult;

    std::string Json() const {
        rapidjson::StringBuffer buffer;
        JsonWriter json(buffer);
        json.StartObject();
        Member(json, "result", activated ? "activated" : "failed");
        Member(json, "prefix", prefix);
        Member(json, "number", number);
        if (activated && certificate.serialHex.empty()) {
            // Activated, but the certificate could not be read back.
            json.Key("certificate");
            json.Null();
        } else if (activated) {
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
            if (serviceResult) {
                json.Key("serviceResult");
                json.Int(*serviceResult);
            }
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

// The run's event loop: the worker's events and the stop signals wake it;
// the final event ends it. A signal asks the worker to cancel; once the
// card's PIN is being changed the run goes on, and the caller hears why.
class RunLoop : public wxEvtHandler, private wxEventLoopSourceHandler {
public:
    explicit RunLoop(SignalPipe& signals) : m_Signals(signals) {
        Bind(wxEVT_ICWF_SUCCESS, [this](wxCommandEvent&) { End(Final::Success, 0); });
        Bind(wxEVT_ICWF_ERROR, [this](wxCommandEvent& event) { End(Final::Error, event.GetInt()); });
        Bind(wxEVT_ICWF_NOCANCEL, [this](wxCommandEvent&) {
            m_NoReturn = true;
            TellDeferred();
        });
    }
    enum class Final { None, Success, Error };

    // Before the worker starts: a signal that came already cancels it before its first card command.
    void Attach(IssueCardWorkflow& worker) {
        m_Worker = &worker;
        OnReadWaiting();
    }
    // Until the worker's final event.
    void Run(IssueCardWorkflow& worker, wxAppTraits& traits) {
        m_Worker = &worker;
        std::unique_ptr<wxEventLoopBase> loop(traits.CreateEventLoop());
        wxEventLoopActivator active(loop.get());
        m_Loop = loop.get();
        std::unique_ptr<wxEventLoopSource> source;
        if (m_Signals.Fd() >= 0) source.reset(loop->AddSourceForFD(m_Signals.Fd(), this, wxEVENT_SOURCE_INPUT));
        // A signal that came before the loop.
        OnReadWaiting();
        if (m_Final == Final::None) loop->Run();
        m_Loop = nullptr;
        m_Worker = nullptr;
    }
    Final GetFinal() const { return m_Final; }
    int Code() const { return m_Code; }

private:
    void End(Final final, int code) {
        m_Final = final;
        m_Code = code;
        if (m_Loop) m_Loop->ScheduleExit();
    }
    void OnReadWaiting() override {
        for (int signal : m_Signals.Take()) {
            LogMsg(("signal " + std::to_string(signal) + " received").c_str());
            if (m_CancelAsked || !m_Worker || m_Final != Final::None) continue;
            m_CancelAsked = true;
            m_Worker->RequestCancel();
            TellDeferred();
        }
    }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}
    // A cancel during the PIN change and after: said once, at once.
    void TellDeferred() {
        if (!m_CancelAsked || !m_NoReturn || m_ToldDeferred) return;
        m_ToldDeferred = true;
        LogMsg("cancel deferred: the card is being written, the activation finishes");
        StderrLine(
            Utf8(Tr("Die Karte wird gerade beschrieben; die Aktivierung kann jetzt nicht mehr abgebrochen werden "
                    "und wird zu Ende geführt.")));
    }

    SignalPipe& m_Signals;
    IssueCardWorkflow* m_Worker = nullptr;
    wxEventLoopBase* m_Loop = nullptr;
    Final m_Final = Final::None;
    int m_Code = 0;
    bool m_NoReturn = false;
    bool m_CancelAsked = false;
    bool m_ToldDeferred = false;
};

bool NamedCardPresent(const CardInventory& inventory, const std::string& serial) {
    for (const SlotInventory& slot : inventory.slots)
        if (slot.tokenPresent && slot.removable && Quarvel::nocase_cmp(slot.tokenSerial, serial, 0) == 0) return true;
    return false;
}

} // namespace

ConsoleApp::ConsoleApp(CommandLine commandLine) : m_CommandLine(std::move(commandLine)) {
    // Looking at the readers or the service prints what it finds and leaves no log.
    if (m_CommandLine.action != CommandAction::ListReaders && m_CommandLine.action != CommandAction::CheckService)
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
    // A reader that went away makes a write fail (checked), not end the process.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

int ConsoleApp::OnExit() { return 0; }

int ConsoleApp::OnRun() {
    switch (m_CommandLine.action) {
    case CommandAction::Activate: return RunActivation();
    case CommandAction::ListReaders: return ListReaders();
    case CommandAction::CheckService: return CheckService();
    case CommandAction::AllCards:
    case CommandAction::Batch: return RunProvisioning();
    default: break;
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
    const ValidationResult check =
        ValidateActivationInput(KindIndexOf(line.kind), number, line.email, line.acceptCheckDigit);
    if (!check.ok) {
        LogError(("parameter check failed: " + check.failedCheck).c_str());
        const std::string text =
            check.checkDigitMismatch
                ? Utf8(wxString::Format(Tr("Die Prüfziffer der UID %s stimmt nicht. Bitte prüfen Sie die Nummer; "
                                           "mit --accept-check-digit wird die Karte trotzdem aktiviert."),
                                        wxString::FromUTF8(line.number)))
                : Utf8(Tr(check.text.c_str()));
        return Fail(line.kind, line.number, IssueCardWorkflow::ERROR_NONE, text);
    }

    // Without the log or the issuance log the run leaves no record: the caller hears of it first.
    const wxString recordsWarning = StartupRecordsWarning();
    if (!recordsWarning.empty()) StderrLine(Utf8(recordsWarning));

    // From the wait for a card to the end of the run, a stop signal ends
    // the run cleanly instead of the process.
    SignalPipe signals;
    if (line.waitCard && !WaitForCard(line.kind, number, signals)) return kExitFailure;

    LogMsg("program use parameter");
    LogMsg(("Aktiviere Karte für " + line.kind + ": " + number + "; E-Mail: " + line.email).c_str());

    RunLoop loop(signals);
    std::unique_ptr<StationProgress> progress;
    if (line.progressFd) progress = std::make_unique<StationProgress>(loop, *line.progressFd);
    IssueCardWorkflow worker(&loop, line.kind, number, line.email);
    if (!line.card.empty()) worker.SetCardSerial(line.card);
    // The worker stores it, so that its detail record names the file.
    if (line.saveCertificate) {
        worker.SetCertificateStore(
            [&line](const std::vector<unsigned char>& der) { return SaveToCertStore(der, line.number); });
    }
    loop.Attach(worker);
    bool started = false;
    {
        SignalsBlocked blocked; // in the worker and every thread it starts
        started = worker.Create() == wxTHREAD_NO_ERROR && worker.Run() == wxTHREAD_NO_ERROR;
    }
    if (!started) {
        LogError("the activation worker cannot start");
        return Fail(line.kind, number, IssueCardWorkflow::ERROR_NONE,
                    Utf8(FailureMessage(IssueCardWorkflow::ERROR_NONE, FailureCause::StepFailed)));
    }
    loop.Run(worker, *GetTraits());

    RunReport report;
    report.prefix = line.kind;
    report.number = number;
    report.card = worker.GetSelectedCard();
    const bool success = loop.GetFinal() == RunLoop::Final::Success;
    const std::vector<unsigned char> certificate = worker.GetCertificate();
    report.code = loop.Code();
    report.serviceResult =
        RefusalResult(worker.GetFailureCause(), worker.HasServiceResult(), worker.GetServiceResult());
    report.message = Utf8(WithServiceRefusal(worker.GetErrorMessage(), worker.GetFailureCause(), report.serviceResult));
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

    // The service confirmed the activation and the issuance log says so: the
    // run succeeded, also when the certificate cannot be read back.
    report.activated = true;
    if (!ReadFacts(certificate, report.certificate)) {
        report.certificate = CertificateFacts();
        if (Quarvel::LibLogging* log = Quarvel::LibLogging::GetHandle(0))
            log->LogWarning("the card is activated, but its signing certificate cannot be read back");
        StderrLine(
            Utf8(Tr("Warnung: Die Karte ist aktiviert, aber ihr Signaturzertifikat konnte nicht gelesen werden.")));
    }
    LogMsg("Die Aktivierung war erfolgreich, exit(0)");
    const std::string path = worker.GetCertStorePath();
    if (!path.empty()) LogMsg(("certificate stored in " + path).c_str());
    // The activation stands either way; a result that does not arrive is a failure for the caller.
    std::string out;
    if (line.json)
        out = report.Json();
    else
        out = "activated" + (report.certificate.serialHex.empty() ? "" : " serialHex=" + report.certificate.serialHex) +
              (path.empty() ? "" : " file=" + path) + "\n";
    return StdoutText(out) ? 0 : kExitFailure;
}

bool ConsoleApp::WaitForCard(const std::string& prefix, const std::string& number, SignalPipe& signals) {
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
                StderrLine(
                    Utf8(wxString::Format(Tr("Warte auf die Karte %s"), wxString::FromUTF8(m_CommandLine.card))));
            } else {
                LogMsg((std::string("waiting for exactly one card: ") + what).c_str());
                StderrLine(Utf8(lastCount == 0 ? Tr("Warte auf genau eine Karte (keine Karte eingelegt)")
                                               : Tr("Warte auf genau eine Karte (mehr als eine Karte eingelegt)")));
            }
            told = true;
        }
        // About twice a second; a signal ends the wait at once.
        if (signals.Wait(500)) {
            LogError("waiting for a card interrupted");
            Fail(prefix, number, IssueCardWorkflow::ERROR_NONE,
                 Utf8(FailureMessage(IssueCardWorkflow::ERROR_NONE, FailureCause::WaitInterrupted)));
            return false;
        }
        if (m_CommandLine.waitSeconds && std::chrono::steady_clock::now() - start >= limit) {
            LogError("waiting for a card timed out");
            const FailureCause cause = !m_CommandLine.card.empty() ? FailureCause::NamedCardAbsent
                                       : lastCount == 0            ? FailureCause::NoCard
                                                                   : FailureCause::SeveralCards;
            Fail(prefix, number, IssueCardWorkflow::ERROR_SELECT_CARD,
                 Utf8(WaitEndedMessage(*m_CommandLine.waitSeconds, cause, m_CommandLine.card)));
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
        StderrLine(Utf8(wxString::Format(Tr("Das PKCS#11-Modul kann nicht verwendet werden: %s"),
                                         wxString::FromUTF8(inventory.reason))));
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
    } else if (inventory.slots.empty()) {
        out = Utf8(Tr("Kein Kartenleser gefunden.")) + "\n";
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
    return StdoutText(out) ? 0 : kExitFailure;
}

int ConsoleApp::CheckService() {
    const std::string url = ServerCommunication().GetBaseUrl();
    const LibHttp2::ServiceCheckResult result = LibHttp2::CheckService(url);
    // Reachable means answered: a verified handshake followed by silence is not.
    if (result.problem.empty() && result.tlsVerified) {
        const bool written = StdoutText(Utf8(wxString::Format(Tr("Dienst %s erreichbar, TLS geprüft, HTTP %ld"),
                                                              wxString::FromUTF8(url), result.httpStatus)) +
                                        "\n");
        return written ? 0 : kExitFailure;
    }
    const std::string problem =
        result.problem.empty() ? Utf8(Tr("kein geprüftes TLS")) : Utf8(TransportProblemText(result.problem));
    StderrLine(Utf8(wxString::Format(result.tlsVerified ? Tr("Dienst %s: TLS geprüft, aber %s") : Tr("Dienst %s: %s"),
                                     wxString::FromUTF8(url), wxString::FromUTF8(problem))));
    return kExitFailure;
}
