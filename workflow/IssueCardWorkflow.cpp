/*
 * Runs one card activation on a wxThread. It picks the card from the PKCS#11 slots, takes a lock
 * file for that card, opens a session, then drives a chain of stages that alternate card commands
 * and service calls: one chain for ACOS cards, another for CardOS cards. Progress, the result and
 * the point of no return reach the window as wxCommandEvents through Post, whose mutex
 * DetachTarget shares. Cancelling is an atomic state that moves from open to cancelled, no-return
 * or ended; once PassPointOfNoReturn wins, a cancel no longer stops the run. Each run closes the
 * session, writes the issuance log, the JSON detail record and a journal entry, then waits for
 * Stop before the thread exits.
 */
#include "workflow/IssueCardWorkflow.h"

#include <cctype>
#include <climits>
#include <functional>

#include <wx/intl.h>
#include <wx/utils.h>

#include "card/Card.h"
#include "lib/Environment.h"
#include "lib/FileAndDirectory.h"
#include "lib/FileLock.h"
#include "lib/Journal.h"
#include "lib/LogText.h"
#include "lib/Logging.h"
#include "lib/StringUtils.h"
#include "lib/scPKCS11.h"
#include "server/ServerCommunication.h"
#include "workflow/CardStatus.h"
#include "workflow/CsvWriter.h"
#include "workflow/DetailRecord.h"

// The window binds these event types. The gauge events carry their value in the int, the failure
// event carries the error code, and the update event carries the stage label as its string.
wxDEFINE_EVENT(wxEVT_SETGAUGEVALUE, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_SETGAUGERANGE, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_SETUPDATEGAUGE, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_SETGAUGEFINISHED, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_ICWF_SUCCESS, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_ICWF_ERROR, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_ERRORCARD, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_ICWF_NOCANCEL, wxCommandEvent);

namespace {

// The gauge range used until the card family is known; AnnounceRange then replaces it with the
// family's step count.
const int kGaugeRange = 25;
// Blocks that carry certificates, keys or PINs: an empty one is a failure.
const bool kMustWrite = true;
// Contract result before the service gave one.
const int kNoResult = INT_MIN;

Quarvel::LibLogging* Logger() { return Quarvel::LibLogging::GetHandle(0); }
void Log(const std::string& text) { Logger()->LogMessage(text); }
void Error(const std::string& text) { Logger()->LogError(text); }
void Warning(const std::string& text) { Logger()->LogWarning(text); }

// One lock file per card, shared by all users of the machine.
std::string CardLockPath(const std::string& serial) {
    // The serial goes through LockNameFor before it becomes part of the file name, kept under the
    // system lock folder that every user shares.
    const std::string name = "card-" + Quarvel::LockNameFor(serial);
    return Quarvel::CombinePaths(Quarvel::GetSystemLockDir(), "quarvel-fenrola/" + name + ".lock");
}

// Sources are UTF-8; a narrow literal with umlauts would not survive the C locale.
wxString Label(const char* utf8) { return wxString::FromUTF8(utf8); }

// Logs the error text when a step failed; every step of a sequence ends
// the sequence on its first failure.
bool Succeeded(bool ok, const char* error) {
    if (!ok) Error(error);
    return ok;
}

std::string TrimmedBlanks(std::string text) {
    // Only trailing blanks are removed. On an all-blank string find_last_not_of gives npos, and
    // npos + 1 wraps to 0, so the whole text is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

} // namespace

IssueCardWorkflow::IssueCardWorkflow(wxEvtHandler* parent, const std::string& prefix, const std::string& number,
                                     const std::string& email)
    : wxThread(wxTHREAD_JOINABLE), m_Prefix(prefix), m_Number(number), m_Email(email), m_Parent(parent) {}

// Card and server go before the token they point to.
IssueCardWorkflow::~IssueCardWorkflow() {
    m_Server.reset();
    m_Card.reset();
    m_Token.reset();
}

void IssueCardWorkflow::Stop() {
    {
        // The flag is set under the mutex, so Entry's wait cannot test it and then miss the
        // notification in between.
        std::lock_guard<std::mutex> guard(m_StopLock);
        m_StopRequested = true;
    }
    // The idle wait ends at once: the window waits for it on the GUI thread.
    m_StopSignal.notify_all();
}

void IssueCardWorkflow::RequestCancel() {
    // m_CancelRequested records the request in every state. The state itself changes only from
    // kOpen: a run already past kNoReturn keeps going, and after kEnded nothing is logged.
    m_CancelRequested = true;
    int state = kOpen;
    if (m_CancelState.compare_exchange_strong(state, kCancelled))
        Log("cancel requested: the activation stops");
    else if (state == kNoReturn)
        Log("cancel requested after the PIN change began: the activation goes on to its end");
}

bool IssueCardWorkflow::PassPointOfNoReturn() {
    int state = kOpen;
    // Only one of PassPointOfNoReturn and RequestCancel can move the state off kOpen. If a cancel
    // came first, the run stops here before the PIN is touched.
    if (!m_CancelState.compare_exchange_strong(state, kNoReturn)) return false;
    Log("point of no return: the card's PIN is changed now");
    Post(wxEVT_ICWF_NOCANCEL);
    return true;
}

bool IssueCardWorkflow::EndCancelState() {
    int state = kOpen;
    // Closes the state at the end of the run. From kOpen it becomes kEnded; otherwise state
    // receives the value found, and only kCancelled reports a cancel. A run past the point of no
    // return gives false.
    return !m_CancelState.compare_exchange_strong(state, kEnded) && state == kCancelled;
}

void IssueCardWorkflow::DetachTarget() {
    std::lock_guard<std::mutex> guard(m_ParentLock);
    // Takes the same mutex as Post, so once this returns no further event reaches the old target.
    m_Parent = nullptr;
}

std::vector<unsigned char> IssueCardWorkflow::GetCertificate() const { return m_Certificate.ToBin(); }

std::string IssueCardWorkflow::GetCertificateSerial() const { return m_Certificate.GetSerialNumber(); }

std::string IssueCardWorkflow::GetCIN() const { return m_CardText; }

void IssueCardWorkflow::Post(wxEventType type, int value, const wxString& text) {
    wxCommandEvent event(type, 0);
    event.SetInt(value);
    event.SetString(text);
    // Held while posting so that DetachTarget cannot return while the target
    // is still being used.
    std::lock_guard<std::mutex> guard(m_ParentLock);
    if (m_Parent) wxPostEvent(m_Parent, event);
}

void IssueCardWorkflow::UpdateGauge(int value) { Post(wxEVT_SETGAUGEVALUE, value); }

void IssueCardWorkflow::UpdateProgress(const wxString& label) {
    // Every call counts one step, with a label or without. m_Steps is the value AnnounceRange
    // sends to the gauge.
    ++m_Steps;
    if (!label.empty()) {
        std::lock_guard<std::mutex> guard(m_StageLock);
        // An empty label keeps the last one, so GetStage names the labelled stage, not an unnamed
        // sub-step inside it.
        m_Stage = label;
    }
    Post(wxEVT_SETUPDATEGAUGE, 0, label);
}

wxString IssueCardWorkflow::GetStage() const {
    std::lock_guard<std::mutex> guard(m_StageLock);
    return m_Stage;
}

int IssueCardWorkflow::ServiceWaitSeconds() const {
    const auto since = m_ServiceCallSince.load();
    // 0 means no service call is running and is reported as -1. The start is stored as raw
    // steady_clock ticks so it fits an atomic, and is turned back into a duration here. Example: a
    // start 2.5 s ago gives 2 after the truncating cast.
    if (since == 0) return -1;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    using Ticks = std::chrono::steady_clock::duration;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Ticks(now - since)).count());
}

void IssueCardWorkflow::AnnounceRange(int steps) {
    // The range event sets the gauge to the pending value: send the steps done first.
    UpdateGauge(m_Steps);
    Post(wxEVT_SETGAUGERANGE, steps);
}

void IssueCardWorkflow::UpdateProgress() { UpdateProgress(wxString()); }

wxThread::ExitCode IssueCardWorkflow::Entry() {
    // CardAccessLock is held for the whole of MyRun and released before the result event is
    // posted.
    bool result = false;
    {
        // The module is ours for the run: a status poll waits its turn.
        std::lock_guard<std::mutex> card(CardAccessLock());
        result = MyRun();
    }
    if (result)
        Post(wxEVT_ICWF_SUCCESS);
    else
        Post(wxEVT_ICWF_ERROR, m_ErrorCode);
    std::unique_lock<std::mutex> lock(m_StopLock);
    // The thread does not end until Stop sets m_StopRequested. The predicate also covers a Stop
    // that came before this wait began.
    m_StopSignal.wait(lock, [this] { return m_StopRequested; });
    return static_cast<ExitCode>(nullptr);
}

bool IssueCardWorkflow::MyRun() {
    // The gauge starts at 0 of kGaugeRange, before the card family is known.
    UpdateGauge(0);
    Post(wxEVT_SETGAUGERANGE, kGaugeRange);
    Log("IssueCardWorkflow startet with " + m_Prefix + ": " + m_Number);
    // These checks come before any object is made, so an early return leaves m_Card, m_Server and
    // m_Token null and skips Cleanup and every record.
    if (m_Prefix.empty()) {
        Error("prefix missing");
        m_Cause = FailureCause::StepFailed;
        return false;
    }
    if (m_Number.empty()) {
        Error("number missing");
        m_Cause = FailureCause::StepFailed;
        return false;
    }

    m_Card = std::make_unique<Card>();
    m_Server = std::make_unique<ServerCommunication>();
    m_Token = std::make_unique<Quarvel::scPKCS11>();
    // A module that failed to load shows up in the card selection.
    const bool moduleLoaded = m_Token->init();
    m_Card->SetPKCS11(m_Token.get());
    // A cancel keeps every later command from the card and aborts the request in flight.
    m_Card->SetCommandGate([this] { return !RunCancelled(); });
    m_Server->SetAbortCheck([this] { return RunCancelled(); });

    // Cancelled before it started: no card is looked at.
    bool ok = !RunCancelled();
    if (ok) {
        UpdateProgress(Label("Karte auslesen"));
        Log("*** Begin Select Session ***");
        // The cause is chosen in this order: module not loaded, several cards seen with no card
        // named, named card not found, otherwise no card. Example: the module is loaded, two
        // different cards are present and no serial is wanted, which gives SeveralCards.
        if (!SelectCard()) {
            // SelectCard named the cause when it saw cards; an unloaded module shows no slot at all.
            Fail(ERROR_SELECT_CARD, !moduleLoaded                           ? FailureCause::ModuleNotLoaded
                                    : m_Cause == FailureCause::SeveralCards ? FailureCause::SeveralCards
                                    : !m_WantedSerial.empty()               ? FailureCause::NamedCardAbsent
                                                                            : FailureCause::NoCard);
            Error("error select card");
            ok = false;
        }
        Log("*** End Select Session ***");
        UpdateProgress();
    }

    if (ok) {
        Log("Selected SlotId: " + std::to_string(m_SelectedSlot));
        // LockCard needs m_TokenSerial, which only SelectCard sets, so the lock is taken after
        // selection and before the session is opened.
        ok = LockCard();
    }

    if (ok) {
        Log("*** Begin Open Session ***");
        // After a failed OpenSession ok is false, but LoadCardType and the family check still run
        // and log. When neither family is found, the code becomes ERROR_CARD_TYPE.
        if (!m_Token->OpenSession(m_SelectedSlot, false)) {
            Error("error open session to card");
            ok = false;
        }
        if (!m_Token->LoadCardType()) Error("error load cardtype");
        // family stays empty for any other card, and the detail record writes it as null.
        m_SelectedCard.family = m_Token->IsAcos() ? "ACOS" : m_Token->IsCardOS() ? "CardOS" : "";
        if (!m_Token->IsAcos() && !m_Token->IsCardOS()) {
            Error("Not ACOS and not CardOS");
            UpdateProgress(Label("Die eingesteckte Karte kann nicht aktiviert werden!"));
            Fail(ERROR_CARD_TYPE, FailureCause::CardType);
            ok = false;
        }
        Log("*** End Open Session ***");
    }

    bool result = false;
    // A cancel that arrived during selection or session opening stops the run before any stage
    // begins.
    if (ok && RunCancelled()) ok = false;
    if (ok) {
        // The value the family chain returns is not used. Success is read from m_Confirmed, which
        // only the final step sets, through Confirmed.
        if (m_Token->IsAcos()) {
            AnnounceRange(kAcosSteps);
            MyRunACOS();
        } else if (m_Token->IsCardOS()) {
            AnnounceRange(kCardosSteps);
            MyRunCardOS();
        }
        if (m_Confirmed) {
            UpdateProgress(Label("Zertifikat auslesen"));
            Log("*** Begin read certificate ***");
            // The card is activated and recorded; a certificate that cannot be
            // read now is still on the card.
            if (!ReadCertificate()) Warning("activation confirmed, but the signing certificate could not be read");
            // Runs even when the read failed; with an empty certificate StoreCertificate does
            // nothing.
            StoreCertificate();
            Log("*** End read certificate ***");
            UpdateProgress(Label("Karte fertig aktiviert"));
            Log("*** Card activation successful ***");
            result = true;
        }
    }
    // A cancel that comes later than this waits for nothing any more.
    if (EndCancelState() && !result) {
        Fail(ERROR_CANCELLED, FailureCause::Cancelled);
        Error("activation cancelled");
    }
    if (!result) {
        // A changed PIN or a refused transport PIN replaces the cause once more, even a cancel, so
        // the card is reported as stuck whatever stopped the run.
        if (m_Card && (m_Card->PinChanged() || m_Card->TransportPinRefused())) {
            Fail(ERROR_CARD_STUCK, FailureCause::CardStuck);
            Error("card written but the activation is not confirmed by the server, chip id " + m_ChipId);
        }
        // A step that sets no code still fails the run.
        if (m_Cause == FailureCause::None) m_Cause = FailureCause::StepFailed;
        // Taken before the failure label below replaces the stage, so the record and the message
        // name the stage the run stopped in.
        m_FailedStage = GetStage();
        UpdateProgress(Label("\r\nFehler bei der Aktivierung"));
    }

    // Read before Cleanup resets m_Card; WriteDetailRecord uses this copy.
    m_PinChangeReached = m_Card && (m_Card->PinChanged() || m_Card->TransportPinRefused());
    // Cleanup closes the session and destroys the objects before any record is written. The
    // finished event is posted only on success.
    Cleanup();
    if (result) Post(wxEVT_SETGAUGEFINISHED);

    // Does nothing when Confirmed has already written the issuance line for this run.
    Record(result);
    WriteDetailRecord(result);
    // The journal gets the same outcome as the two files. The card lock is released only after all
    // three are written.
    Quarvel::SendActivationToJournal({result, m_ErrorCode, m_Prefix, m_Number, m_ChipId, m_TokenSerial,
                                      m_Certificate.GetSerialNumber(), Quarvel::RunningUserName(),
                                      FENROLA_PROGRAM_VERSION});
    // Held until the session is closed and the line is written.
    m_CardLock.reset();

    Log("IssueCardWorkflow ended");
    return result;
}

void IssueCardWorkflow::Record(bool success) {
    // m_Recorded limits each run to one issuance line: Confirmed writes it as a success at once,
    // and the later call from MyRun returns here.
    if (m_Recorded) return;
    m_Recorded = true;
    CsvWriter csv;
    // AddEntry is not tried when Open failed; ProblemText then holds the reason the open failed,
    // and it is still readable after Close.
    m_IssuanceRecorded = csv.Open() && csv.AddEntry(m_Prefix, m_Number, m_Email, success);
    csv.Close();
    // The card is done either way; the owner tells the operator the record is missing.
    if (!m_IssuanceRecorded) {
        Error("error writing issuance log " + CsvWriter::GetFileName());
        // Why: a full disk and a refused permission need different help.
        Warning("issuance log not writable: " + CsvWriter::GetFileName() + ": " + csv.ProblemText());
    }
}

void IssueCardWorkflow::Confirmed() {
    // MyRun checks m_Confirmed for success, and the detail record writes it as doneConfirmed.
    m_Confirmed = true;
    // At once: whatever happens to the process from here on, the activation is on record.
    Record(true);
}

void IssueCardWorkflow::SetCertificateStore(std::function<std::string(const std::vector<unsigned char>&)> store) {
    m_CertStore = std::move(store);
}

void IssueCardWorkflow::StoreCertificate() {
    const std::vector<unsigned char> der = m_Certificate.ToBin();
    // Nothing is stored without a store callback or without a certificate that was read.
    // m_CertStorePath then stays empty, which the detail record writes as null.
    if (!m_CertStore || der.empty()) return;
    m_CertStorePath = m_CertStore(der);
    if (!m_CertStorePath.empty()) Log("certificate stored in " + m_CertStorePath);
}

void IssueCardWorkflow::WriteDetailRecord(bool success) {
    ActivationDetail detail;
    detail.time = DetailRecordTime();
    detail.user = Quarvel::RunningUserName();
    detail.version = FENROLA_PROGRAM_VERSION;
    detail.prefix = m_Prefix;
    detail.number = m_Number;
    detail.email = m_Email;
    detail.result = success ? "activated" : "failed";
    // A successful run records error code 0, whatever m_ErrorCode holds.
    detail.errorCode = success ? 0 : m_ErrorCode;
    // A failed run's last label is the failure line; the stage it stopped in tells more.
    const wxString stage = success || m_FailedStage.empty() ? GetStage() : m_FailedStage;
    detail.stage = stage.utf8_string();
    detail.family = m_SelectedCard.family;
    detail.model = m_SelectedCard.model;
    detail.tokenSerial = m_SelectedCard.tokenSerial;
    detail.chipId = m_ChipId;
    // The return value is ignored: without a readable certificate both fields stay empty and are
    // written as null.
    CertificateSerialAndNotAfter(m_Certificate.ToBin(), detail.certificateSerialHex, detail.notAfter);
    detail.certStorePath = m_CertStorePath;
    detail.pinChangeReached = m_PinChangeReached;
    detail.doneConfirmed = m_Confirmed;
    m_DetailRecorded = AppendDetailRecord(detail);
    if (!m_DetailRecorded) Error("error writing detail record " + DetailRecordPath());
}

bool IssueCardWorkflow::RefuseStuckCard() {
    // The history is read from the detail file afresh on each run. This runs after the contract
    // stage, once m_ChipId has been read from the card; an empty chip id never counts as stuck.
    if (!IsCardStuck(ReadDetailRecords(DetailRecordPath()), m_ChipId)) return true;
    Error("card stuck: an earlier run changed the PIN without a confirmed activation, chip id " + m_ChipId);
    Fail(ERROR_CARD_STUCK, FailureCause::CardStuck);
    return false;
}

bool IssueCardWorkflow::LockCard() {
    const std::string path = CardLockPath(m_TokenSerial);
    // Every operator may open another's lock file; other users may not.
    m_CardLock = Quarvel::FileLock::InSharedFolder(path, 0660);
    // Held lets the run go on. Busy refuses the run and drops the lock object. Unavailable falls
    // through to a warning, and the run goes on without the guard.
    switch (m_CardLock->GetState()) {
    case Quarvel::FileLock::State::Held: return true;
    case Quarvel::FileLock::State::Busy:
        Fail(ERROR_CARD_BUSY, FailureCause::CardBusy);
        Error("card is busy: another process is activating it");
        m_CardLock.reset();
        return false;
    case Quarvel::FileLock::State::Unavailable: break;
    }
    // Refusing every activation for a missing lock folder would be worse than
    // going on without the guard.
    Warning("card lock not available: " + m_CardLock->Error());
    m_CardLock.reset();
    return true;
}

void IssueCardWorkflow::Fail(int code, FailureCause cause) {
    m_ErrorCode = code;
    m_Cause = cause;
}

wxString IssueCardWorkflow::GetErrorMessage() const {
    // A named card that is absent is identified by the wanted serial, trimmed; every other case
    // uses the chip id, which is empty before the contract stage.
    wxString message = FailureMessage(
        m_ErrorCode, m_Cause, m_Cause == FailureCause::NamedCardAbsent ? TrimmedBlanks(m_WantedSerial) : m_ChipId);
    // A service URL that cannot be used says why, as the service check does.
    if (m_Cause == FailureCause::ServiceUnreachable && !m_ServiceProblem.empty())
        message += "\n\n" + TransportProblemText(m_ServiceProblem);
    // A failure in the middle of the exchange says where it stopped.
    if ((m_Cause == FailureCause::StepFailed || m_Cause == FailureCause::ServiceStepFailed) && !m_FailedStage.empty())
        return wxString::Format(wxGetTranslation(Label("Fehlgeschlagen bei: %s")), wxGetTranslation(m_FailedStage)) +
               "\n\n" + message;
    return message;
}

void IssueCardWorkflow::Cleanup() {
    // DeleteSession is tried for failed runs too, but its failure is logged only after a confirmed
    // activation. Cleanup uses all three objects, so it may run only after MyRun has created them.
    if (!m_Server->DeleteSession() && m_Confirmed)
        Warning("activation confirmed, but the server session could not be closed");
    m_Token->CloseSession();
    m_Token->destroy();
    m_Token.reset();
    m_Card.reset();
    m_Server.reset();
}

bool IssueCardWorkflow::SelectCard() {
    std::vector<Quarvel::SlotStruct*> slots;
    m_Token->GetSlots(slots, true);
    Log("SelectCard");
    Log("Slot.size: " + std::to_string(slots.size()));

    if (!slots.empty()) {
        // Slots whose serial starts with these sixteen characters are counted. When no serial is
        // wanted, exactly one such slot is chosen, ahead of the one-slot rule.
        static const std::string kZeroSerial = "0000000000000000";
        int zeroCount = 0;
        int zeroIndex = -1;
        for (size_t i = 0; i < slots.size(); ++i) {
            const std::string& serial = slots[i]->serial;
            if (serial.compare(0, kZeroSerial.size(), kZeroSerial) == 0) {
                ++zeroCount;
                zeroIndex = static_cast<int>(i);
            }
            Log("Serial: " + Quarvel::LogSafeText(serial));
            // m_CardText ends up holding the last slot's serial, whichever slot is selected
            // afterwards.
            m_CardText = "Serial: " + serial;
        }
        int selected = -1;
        // Rules in order: the wanted serial, compared without trailing blanks or case; then the
        // single zero-prefixed slot; then a lone slot; then two slots with the same serial.
        // Example: two slots whose serials differ only in case select slot 0.
        if (!m_WantedSerial.empty()) {
            // The named card wins over the one-card rule; the first of its slots is taken.
            const std::string wanted = TrimmedBlanks(m_WantedSerial);
            for (size_t i = 0; i < slots.size() && selected < 0; ++i)
                if (Quarvel::nocase_cmp(TrimmedBlanks(slots[i]->serial), wanted, 0) == 0)
                    selected = static_cast<int>(i);
            if (selected < 0) Error("card with serial " + wanted + " not present");
        } else if (zeroCount == 1)
            selected = zeroIndex;
        else if (slots.size() == 1)
            selected = 0;
        else if (slots.size() == 2 && Quarvel::nocase_cmp(slots[0]->serial, slots[1]->serial, 0) == 0)
            selected = 0; // one card seen through two slots
        if (selected >= 0) {
            m_SelectedSlot = selected;
            m_SelectedCard.selected = true;
            // The detail record gets the trimmed serial, while m_TokenSerial keeps the serial as
            // the slot reports it and names the lock file.
            m_SelectedCard.tokenSerial = TrimmedBlanks(slots[selected]->serial);
            Quarvel::TokenInfoStruct2 info;
            if (m_Token->GetSlotTokenInfo(selected, info)) m_SelectedCard.model = TrimmedBlanks(info.model);
            m_TokenSerial = slots[selected]->serial;
            return true;
        }
        // SeveralCards is set only when no serial is wanted; MyRun reads it to choose the failure
        // cause.
        if (slots.size() > 1 && m_WantedSerial.empty()) m_Cause = FailureCause::SeveralCards;
    }
    Post(wxEVT_ERRORCARD);
    Error("error select card");
    return false;
}

bool IssueCardWorkflow::ReadCertificate() {
    if (!Succeeded(m_Token->LoadSigningCertificate(true), "error load signing certificate")) return false;
    UpdateProgress();
    return Succeeded(m_Token->GetCertificate(true, m_Certificate), "error get signing certificate");
}

// ---- stages shared by both families ----

// One stage: its progress label, the begin line, the work, and the end line,
// which is written whether or not the work succeeded.
bool IssueCardWorkflow::Stage(const char* label, const char* begin, const char* end,
                              const std::function<bool()>& work) {
    // A cancel skips the whole stage, label and log lines included. Because the stages are chained
    // with &&, no later stage starts either.
    if (RunCancelled()) return false;
    UpdateProgress(Label(label));
    Log(begin);
    const bool ok = work();
    Log(end);
    return ok;
}

bool IssueCardWorkflow::ServiceOk(const std::function<bool()>& call, const char* error) {
    const bool ok = ServiceCall(call);
    // A failure caused by a cancel is neither logged nor turned into a service failure. Otherwise
    // the error code stays as it was and only the cause becomes ServiceStepFailed.
    if (!ok && !RunCancelled()) {
        Error(error);
        Fail(m_ErrorCode, FailureCause::ServiceStepFailed);
    }
    return ok;
}

bool IssueCardWorkflow::ServiceCall(const std::function<bool()>& call) {
    if (RunCancelled()) return false;
    // The start tick is set only while the call runs, so ServiceWaitSeconds on another thread sees
    // a wait in progress; 0 afterwards marks idle.
    m_ServiceCallSince = std::chrono::steady_clock::now().time_since_epoch().count();
    const bool ok = call();
    m_ServiceCallSince = 0;
    return ok;
}

void IssueCardWorkflow::NoteContractAnswer(int result) {
    // Whatever the value (the "no result" marker included), only a judged answer counts.
    using Failure = ServerCommunication::CallFailure;
    const Failure failure = m_Server->LastFailure();
    // Any other failure means the card was not judged, and m_HasServiceResult keeps its earlier
    // value.
    if (failure != Failure::None && failure != Failure::Refused) return;
    m_HasServiceResult = true;
    m_ServiceResult = result;
}

void IssueCardWorkflow::FailContract(int result) {
    using Failure = ServerCommunication::CallFailure;
    const Failure failure = m_Server->LastFailure();
    // A refusal with result 100 is the already-activated case. Other refusals and out-of-range
    // results count as a refused contract, and everything else counts as the service not reached.
    if (failure == Failure::Refused && result == 100) {
        Fail(ERROR_ALREADY_ACTIVATED, FailureCause::AlreadyActivated);
    } else if (failure == Failure::Refused || failure == Failure::BadResult) {
        // The service judged the card; a code outside its range is a refusal too.
        if (failure == Failure::Refused) Log("contract refused by the service, result " + std::to_string(result));
        Fail(ERROR_CONTRACT, FailureCause::ContractRefused);
    } else {
        // No answer, an error status or no result: the card was never judged.
        Fail(ERROR_SERVER_SESSION, FailureCause::ServiceUnreachable);
    }
}

bool IssueCardWorkflow::OpenServerSession() {
    if (ServiceCall([this] { return m_Server->CreateSession(); })) return true;
    Fail(ERROR_SERVER_SESSION, FailureCause::ServiceUnreachable);
    // Kept for GetErrorMessage, which appends its text to the unreachable message.
    m_ServiceProblem = m_Server->UrlProblem();
    if (!m_ServiceProblem.empty()) Error("the service URL cannot be used: " + m_ServiceProblem);
    if (!RunCancelled()) Error("error create session on server");
    return false;
}

// ---- ACOS ----

bool IssueCardWorkflow::MyRunACOS() {
    Log("ACOS CARD");
    // The chain stops at the first stage that returns false. RefuseStuckCard sits between the
    // contract and the key read, so a stuck card is refused before anything is written to it.
    return Stage("Karte initialisieren", "*** Begin card init ***", "*** End card init ***",
                 [this] { return Succeeded(m_Card->Init(), "error init card object"); }) &&
           Stage("Server initialisieren", "*** Begin server createsession ***", "*** End server createsession ***",
                 [this] { return OpenServerSession(); }) &&
           Stage("Vertrag anlegen", "*** Begin server createcontract ***", "*** End server createcontract ***",
                 [this] {
                     const float version = m_Card->AcosVers();
                     const std::string chipId = m_Card->GetChipId();
                     m_ChipId = chipId;
                     // kNoResult stays in result when the call gives no value. asked tells whether
                     // the service was called at all, and only then can NoteContractAnswer keep
                     // the value.
                     int result = kNoResult;
                     bool asked = false; // not when a cancel came first
                     const bool accepted = ServiceCall([&] {
                         asked = true;
                         return m_Server->CreateContract(m_Prefix, m_Number, m_Email, chipId, version, result);
                     });
                     if (asked) NoteContractAnswer(result);
                     if (accepted) return true;
                     if (RunCancelled()) return false;
                     Error("error create contract on server");
                     FailContract(result);
                     if (m_ErrorCode == ERROR_ALREADY_ACTIVATED) Error("card already activated!");
                     // Logs 0 when no judged answer was kept, so the kNoResult marker never
                     // appears in the log.
                     Error("CreateContract return = " + std::to_string(m_HasServiceResult ? result : 0));
                     return false;
                 }) &&
           RefuseStuckCard() &&
           Stage("Kartenschlüssel auslesen", "*** Begin read public keys ***", "*** End read public keys ***",
                 [this] { return ReadPubKey(); }) &&
           Stage("Zertifikate ausstellen", "*** Begin issue certs ***", "*** End issue certs***",
                 [this] { return ServiceOk([&] { return m_Server->IssueCerts(); }, "error issue certificates"); }) &&
           Stage("Schreiben des Signaturzertifikates auf die Karte", "*** Begin write sig***", "*** End write sig***",
                 [this] { return WriteSig(); }) &&
           Stage("Schreiben des Geheimhaltungszertifikates auf die Karte", "*** Begin write enc***",
                 "*** End write enc***", [this] { return WriteEnc(); }) &&
           Stage("Abschließen der Aktivierung", "*** Begin end activation ***", "*** End end activation ***",
                 [this] { return EndActivation(); });
}

// Card and service take turns: the card's five values go to the service, its four answers go back
// to the card, and the card's two results go to the service. Each step's output is the next step's
// input.
bool IssueCardWorkflow::ReadPubKey() {
    std::string k1, k2, k3, k4, k5;
    if (!Succeeded(m_Card->ReadPubKeys0(k1, k2, k3, k4, k5), "error read pubkeys (card)")) return false;
    UpdateProgress();
    std::string s1, s2, s3, s4;
    if (!ServiceOk([&] { return m_Server->Acos0(k1, k2, k3, k4, k5, s1, s2, s3, s4); }, "error pubkeys call server"))
        return false;
    UpdateProgress();
    std::string r1, r2;
    if (!Succeeded(m_Card->ReadPubKeys1(s1, s2, s3, s4, r1, r2), "error read pubkeys 2 (card)")) return false;
    UpdateProgress();
    return ServiceOk([&] { return m_Server->Acos10(r1, r2); }, "error pubkeys 2 call server");
}

bool IssueCardWorkflow::WriteSig() {
    std::string certApdu, certResp, pinPukApdu, pinPukResp;
    // The service returns two APDU blocks with their expected responses. Both are written with
    // kMustWrite, so an empty block fails the run.
    if (!ServiceOk([&] { return m_Server->Acos20(certApdu, certResp, pinPukApdu, pinPukResp); },
                   "error acos 20 call server"))
        return false;
    UpdateProgress();
    if (!Succeeded(m_Card->ExecuteApduBlock(certApdu, certResp, false, kMustWrite), "error write sig cert"))
        return false;
    UpdateProgress();
    return Succeeded(m_Card->ExecuteApduBlock(pinPukApdu, pinPukResp, false, kMustWrite), "error write pin puk cert");
}

bool IssueCardWorkflow::WriteEnc() {
    std::string vk, rndIcc;
    if (!Succeeded(m_Card->StartWriteEnc(vk, rndIcc), "error start write enc cert")) return false;
    UpdateProgress();
    std::string authIfd;
    if (!ServiceOk([&] { return m_Server->Acos30(vk, rndIcc, authIfd); }, "error acos 30 call server")) return false;
    UpdateProgress();
    std::string authIccDec;
    if (!Succeeded(m_Card->AuthEnc(authIfd, authIccDec), "error auth enc")) return false;
    std::string certApdu, certResp, dataApdu, dataResp, pinPukApdu, pinPukResp, infoApdu, infoResp;
    if (!ServiceOk(
            [&] {
                return m_Server->Acos40(authIccDec, certApdu, certResp, dataApdu, dataResp, pinPukApdu, pinPukResp,
                                        infoApdu, infoResp);
            },
            "error acos 40 call server"))
        return false;
    UpdateProgress();
    if (!Succeeded(m_Card->ExecuteApduBlock(certApdu, certResp, false, kMustWrite), "error write dec cert"))
        return false;
    UpdateProgress();
    if (!Succeeded(m_Card->ExecuteApduBlock(dataApdu, dataResp, false, kMustWrite), "error write dec data"))
        return false;
    UpdateProgress();
    if (!Succeeded(m_Card->ExecuteApduBlock(pinPukApdu, pinPukResp, false, kMustWrite), "error write dec_pin_puk"))
        return false;
    UpdateProgress();
    // Only the info box block is written without kMustWrite, so an empty one does not fail the
    // run.
    return Succeeded(m_Card->ExecuteApduBlock(infoApdu, infoResp, false), "error write dec_infobox");
}

bool IssueCardWorkflow::EndActivation() {
    Log("EndActivation:");
    Log("SlotId: " + std::to_string(m_SelectedSlot));
    // The session is opened again on the selected slot before the PIN step.
    if (!Succeeded(m_Token->OpenSession(m_SelectedSlot, false), "error reopen session")) return false;
    // If a cancel came first, the run stops here with the PIN unchanged. Past this call, a cancel
    // no longer stops the run.
    if (!PassPointOfNoReturn()) return false;
    // An ACOS run leaves the signature PUK empty.
    if (!Succeeded(m_Card->SetSigPin(m_SigPuk), "error set sig pin")) return false;
    UpdateProgress();
    // When the done call fails after the PIN change, m_Confirmed stays false; MyRun then sees
    // PinChanged and reports the card as stuck.
    if (!ServiceOk([&] { return m_Server->AcosDone(); }, "error acos done call server")) return false;
    Confirmed();
    return true;
}

// ---- CardOS ----

bool IssueCardWorkflow::MyRunCardOS() {
    Log("CardOS CARD");
    // The same order as the ACOS chain, with one extra stage that writes the card information
    // before the final step.
    return Stage("Karte initialisieren", "*** Begin card init ***", "*** End card init ***",
                 [this] { return Succeeded(m_Card->InitCardOS(), "error init card object"); }) &&
           Stage("Server initialisieren", "*** Begin server createsession ***", "*** End server createsession ***",
                 [this] { return OpenServerSession(); }) &&
           Stage("Vertrag anlegen", "*** Begin server createcontract ***", "*** End server createcontract ***",
                 [this] {
                     const std::string chipVersion = m_Card->ChipVersion();
                     const std::string chipType = m_Card->ChipType();
                     const std::string chipId = m_Card->GetChipId();
                     m_ChipId = chipId;
                     int result = kNoResult;
                     bool asked = false; // not when a cancel came first
                     const bool accepted = ServiceCall([&] {
                         asked = true;
                         // Unlike the ACOS call, this one sends the chip type and version as text.
                         return m_Server->CreateContract2(m_Prefix, m_Number, m_Email, chipId, chipType, chipVersion,
                                                          result);
                     });
                     if (asked) NoteContractAnswer(result);
                     if (accepted) return true;
                     if (RunCancelled()) return false;
                     // Unlike the ACOS path, the failure is mapped before the error is logged, and
                     // no result value is logged.
                     FailContract(result);
                     Error("error create contract on server");
                     return false;
                 }) &&
           RefuseStuckCard() &&
           Stage("Kartenschlüssel auslesen", "*** Begin read public keys ***", "*** End read public keys ***",
                 [this] { return CardosReadPubKey(); }) &&
           Stage("Zertifikate ausstellen", "*** Begin issue certs ***", "*** End issue certs***",
                 [this] {
                     return ServiceOk([&] { return m_Server->IssueCertsCardos(); }, "error issue certificates");
                 }) &&
           Stage("Schreiben des Signaturzertifikates auf die Karte", "*** Begin write sig***", "*** End write sig***",
                 [this] { return WriteSigCardos(); }) &&
           Stage("Schreiben des Geheimhaltungszertifikates auf die Karte", "*** Begin write enc***",
                 "*** End write enc***", [this] { return WriteEncCardos(); }) &&
           Stage("Schreiben der Karteninformationen auf die Karte", "*** Begin write mf***", "*** End write mf***",
                 [this] { return WriteMfCardos(); }) &&
           Stage("Abschließen der Aktivierung", "*** Begin end activation ***", "*** End end activation ***",
                 [this] { return EndActivationCardos(); });
}

bool IssueCardWorkflow::CardosReadPubKey() {
    std::string k1, k2, k3, k4, k5;
    if (!Succeeded(m_Card->Cardos0(k1, k2, k3, k4, k5), "error cardos0")) return false;
    UpdateProgress();
    std::string s1;
    if (!ServiceOk([&] { return m_Server->Cardos0(k1, k2, k3, k4, k5, s1); }, "error cardos0 call server"))
        return false;
    UpdateProgress();
    std::string c1;
    if (!Succeeded(m_Card->Cardos1(s1, c1), "error cardos1")) return false;
    UpdateProgress();
    std::string s2;
    if (!ServiceOk([&] { return m_Server->Cardos10(c1, s2); }, "error cardos10 call server")) return false;
    UpdateProgress();
    std::string c2;
    if (!Succeeded(m_Card->Cardos2(s2, c2), "error cardos2")) return false;
    UpdateProgress();
    return ServiceOk([&] { return m_Server->Cardos20(c2); }, "error cardos20 call server");
}

bool IssueCardWorkflow::WriteSigCardos() {
    std::string certApdu, certResp, tpinApdu, tpinResp;
    // m_SigPuk goes to Cardos30 here and later to SetSigPin; the ACOS chain never hands it to the
    // service.
    if (!ServiceOk([&] { return m_Server->Cardos30(certApdu, certResp, tpinApdu, tpinResp, m_SigPuk); },
                   "error cardos30 call server"))
        return false;
    UpdateProgress();
    // Every CardOS block passes true as the third argument, where every ACOS block passes false.
    if (!Succeeded(m_Card->ExecuteApduBlock(certApdu, certResp, true, kMustWrite), "error write sig cert"))
        return false;
    UpdateProgress();
    return Succeeded(m_Card->WriteTPin(tpinApdu), "error write sig tpin");
}

bool IssueCardWorkflow::WriteEncCardos() {
    std::string k1, k2, k3, k4;
    if (!Succeeded(m_Card->Cardos4(k1, k2, k3, k4), "error cardos4 call card")) return false;
    UpdateProgress();
    std::string s1;
    if (!ServiceOk([&] { return m_Server->Cardos40(k1, k2, k3, k4, s1); }, "error acos 40 call server")) return false;
    UpdateProgress();
    std::string c1;
    if (!Succeeded(m_Card->Cardos5(s1, c1), "error cardos5 call card")) return false;
    UpdateProgress();
    if (!ServiceOk([&] { return m_Server->Cardos50(c1); }, "error acos 50 call server")) return false;
    UpdateProgress();
    std::string certApdu, certResp, keyApdu, keyResp;
    if (!ServiceOk([&] { return m_Server->Cardos60(certApdu, certResp, keyApdu, keyResp); },
                   "error acos60 call server"))
        return false;
    UpdateProgress();
    if (!Succeeded(m_Card->ExecuteApduBlock(certApdu, certResp, true, kMustWrite), "error write enc cert"))
        return false;
    UpdateProgress();
    return Succeeded(m_Card->ExecuteApduBlock(keyApdu, keyResp, true, kMustWrite), "error write enc key");
}

bool IssueCardWorkflow::WriteMfCardos() {
    std::string k1, k2;
    if (!Succeeded(m_Card->Cardos7(k1, k2), "error cardos7 call card")) return false;
    UpdateProgress();
    std::string s1;
    if (!ServiceOk([&] { return m_Server->Cardos70(k1, k2, s1); }, "error cardos 70 call server")) return false;
    UpdateProgress();
    std::string c1;
    // Cardos5 is also used in the encryption-key exchange, each time on the service's answer from
    // the step before.
    if (!Succeeded(m_Card->Cardos5(s1, c1), "error cardos5 call card")) return false;
    UpdateProgress();
    std::string persData;
    if (!ServiceOk([&] { return m_Server->Cardos80(c1, persData); }, "error cardos 80 call server")) return false;
    // No progress step falls between Cardos80 and this card write, so the pair moves the gauge
    // only once.
    if (!Succeeded(m_Card->WriteCinCsnCardos(persData), "error WriteCinCsn call card")) return false;
    UpdateProgress();
    std::string pin, puk;
    if (!ServiceOk([&] { return m_Server->Cardos90(pin, puk); }, "error cardos 90 call server")) return false;
    return Succeeded(m_Card->WriteMfPinPukCardos(pin, puk), "error WriteMfPinPukCardos call card");
}

bool IssueCardWorkflow::EndActivationCardos() {
    Log("EndActivationCardos:");
    Log("SlotId: " + std::to_string(m_SelectedSlot));
    if (!Succeeded(m_Token->OpenSession(m_SelectedSlot, false), "error reopen session")) return false;
    if (!PassPointOfNoReturn()) return false;
    // The PUK passed here is the m_SigPuk value that went through Cardos30 in the signature stage.
    if (!Succeeded(m_Card->SetSigPin(m_SigPuk), "error set sig pin")) return false;
    UpdateProgress();
    if (!ServiceOk([&] { return m_Server->CardosDone(); }, "error cardos done call server")) return false;
    Confirmed();
    return true;
}
