#pragma once
// One card activation in a worker thread: card selection, the ACOS or CardOS
// exchange between card and activation service, the signing certificate and
// the issuance log line. The worker reports only by posting wxCommandEvents
// (id 0) to its event target; it never touches a window or the display.
//
// Events (bind them on the target, e.g.
//   Bind(wxEVT_SETUPDATEGAUGE, &MainFrame::evt_gauge_update, this);
// or EVT_COMMAND(0, wxEVT_SETUPDATEGAUGE, ...) in an event table):
//   wxEVT_SETGAUGEVALUE     GetInt(): 0, first event of a run
//   wxEVT_SETGAUGERANGE     GetInt(): 25, second event; once the card family
//                           is known, the family's own step count (after a
//                           wxEVT_SETGAUGEVALUE with the steps done so far)
//   wxEVT_SETUPDATEGAUGE    GetString(): a stage label or empty (one gauge step)
//   wxEVT_SETGAUGEFINISHED  after a successful run
//   wxEVT_ICWF_SUCCESS      final event of a successful run
//   wxEVT_ICWF_ERROR        final event of a failed run, GetInt(): the error code
//   wxEVT_ERRORCARD         card selection found no usable card
//   wxEVT_ICWF_NOCANCEL     once, when the run reaches its point of no return
//                           (the first card command of the PIN change): a
//                           cancel from here on waits for the end of the run
//
// Contract with the owner of the event target (all calls on the GUI thread):
//   - create with the target, Create(), Run();
//   - after the final event: read GetCertificate()/GetCertificateSerial()/
//     GetCIN(), then Stop(), Wait(), delete;
//   - RequestCancel() (any thread) asks the run to stop. Before the point of
//     no return the run stops at once: a request to the service in flight is
//     aborted, no further card command is sent, the service session is closed
//     (DELETE), the issuance log gets its "Fehler" line, and the run ends with
//     ERROR_CANCELLED (FailureCause::Cancelled). From the point of no return
//     on (wxEVT_ICWF_NOCANCEL) the request is only noted: the run goes on
//     through "done", the certificate and the record, and reports its real
//     outcome. Without a cancel a run is unchanged.
//   - before the target is destroyed while a run may still be going (window
//     closed): DetachTarget(), then RequestCancel() if the run may stop,
//     Stop(), Wait() and delete. Wait() returns when the run has ended; after
//     DetachTarget() returns, nothing more is posted to the target, and events
//     already queued die with the target.
//   - never delete the object while the thread runs (it is joinable).
// The busy cursor is the owner's business: the worker cannot use the
// toolkit's cursor calls; show it from Run() until the final event.
#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/slCertificate.h"
#include "workflow/Outcome.h"

class Card;
class ServerCommunication;
namespace Quarvel {
class FileLock;
class scPKCS11;
} // namespace Quarvel

wxDECLARE_EVENT(wxEVT_SETGAUGEVALUE, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_SETGAUGERANGE, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_SETUPDATEGAUGE, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_SETGAUGEFINISHED, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_ICWF_SUCCESS, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_ICWF_ERROR, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_ERRORCARD, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_ICWF_NOCANCEL, wxCommandEvent);

class IssueCardWorkflow : public wxThread {
public:
    // Error codes of wxEVT_ICWF_ERROR.
    enum ErrorCode : int {
        ERROR_NONE = 0, // a step failed that sets no code
        ERROR_SELECT_CARD = 1,
        ERROR_CARD_TYPE = 2,
        ERROR_SERVER_SESSION = 3,
        ERROR_CONTRACT = 4,
        // The card's PIN was changed but the service has not confirmed the
        // activation: the card cannot be activated again (FailureCause::CardStuck).
        ERROR_CARD_STUCK = 5,
        // Another process holds the card (FailureCause::CardBusy).
        ERROR_CARD_BUSY = 6,
        // Cancelled before the point of no return (FailureCause::Cancelled).
        ERROR_CANCELLED = 7,
        ERROR_ALREADY_ACTIVATED = 100
    };

    // parent: the event target, not owned. prefix: "UID", "GLN" or
    // "Steuernummer"; number already normalised.
    IssueCardWorkflow(wxEvtHandler* parent, const std::string& prefix, const std::string& number,
                      const std::string& email);
    ~IssueCardWorkflow() override;
    IssueCardWorkflow(const IssueCardWorkflow&) = delete;
    IssueCardWorkflow& operator=(const IssueCardWorkflow&) = delete;

    // Before Run(): activate the card with this token serial (letter case and
    // the blanks that pad serials do not count) among any number of cards,
    // instead of the one inserted card.
    void SetCardSerial(const std::string& serial) { m_WantedSerial = serial; }

    // Ends the idle wait after the final event; does not interrupt a run.
    // Also honoured when called before the thread got going.
    void Stop();
    // No event reaches the target after this returns (waits for a post in
    // progress).
    void DetachTarget();

    // Where a successful run stores the certificate it read from the card:
    // called once on the worker thread with the DER bytes, before the final
    // event and before the run's detail record, and gives the file's path
    // (empty when nothing was written). Set before Run(); none: nothing stored.
    void SetCertificateStore(std::function<std::string(const std::vector<unsigned char>&)> store);
    // The path the store gave; valid after the final event.
    std::string GetCertStorePath() const { return m_CertStorePath; }
    // False when the run's detail record (DetailRecordPath()) could not be written.
    bool DetailRecorded() const { return m_DetailRecorded; }
    // Asks the run to stop (see the contract above). Thread-safe, from any
    // thread, also before Run(); not async-signal-safe.
    void RequestCancel();
    // Whether RequestCancel() was called (whether or not the run stopped).
    bool CancelRequested() const { return m_CancelRequested; }

    // Valid after the final event.
    std::vector<unsigned char> GetCertificate() const;
    std::string GetCertificateSerial() const;
    std::string GetCIN() const;
    // False when the run's line could not be written to the issuance log
    // (CsvWriter::GetFileName()); true when it was written or none was due.
    bool IssuanceRecorded() const { return m_IssuanceRecorded; }
    int GetErrorCode() const { return m_ErrorCode; }
    FailureCause GetFailureCause() const { return m_Cause; }
    // The "result" of the service's contract answer, when one arrived (0 for
    // an accepted contract). Valid after the final event.
    bool HasServiceResult() const { return m_HasServiceResult; }
    int GetServiceResult() const { return m_ServiceResult; }
    // The chip id read from the card, empty before the contract stage.
    std::string GetChipId() const { return m_ChipId; }
    // What the operator is told about a failed run (empty after a success).
    wxString GetErrorMessage() const;
    // The last stage label posted, e.g. the stage a failed run stopped in.
    wxString GetStage() const;
    // Seconds the worker has been waiting for the service's current answer;
    // -1 while it waits for no answer. May be asked from any thread.
    int ServiceWaitSeconds() const;

    // Gauge steps of a whole successful run of each family.
    static const int kAcosSteps = 25;
    static const int kCardosSteps = 32;

    // The card the run chose; valid after the final event.
    struct SelectedCard {
        bool selected = false;   // false: no card was chosen
        std::string family;      // "ACOS", "CardOS", empty for a card of another kind
        std::string model;       // token model, trailing blanks removed
        std::string tokenSerial; // token serial, trailing blanks removed
    };
    SelectedCard GetSelectedCard() const { return m_SelectedCard; }

    void UpdateGauge(int value);
    void UpdateProgress(const wxString& label);
    void UpdateProgress();

protected:
    ExitCode Entry() override;

private:
    bool MyRun();
    bool SelectCard();
    // The machine-wide lock of the selected card; false when another process holds it.
    bool LockCard();
    // Appends the issuance-log line once per run.
    void Record(bool success);
    // The service confirmed the activation ("done"): from here on the run has succeeded.
    void Confirmed();
    // Hands the certificate read from the card to the owner's store.
    void StoreCertificate();
    // Appends the run's line to the detail record.
    void WriteDetailRecord(bool success);
    // Right after the contract: a card whose earlier run changed the PIN
    // without a confirmed activation gets no new certificates.
    bool RefuseStuckCard();
    bool ReadCertificate();

    bool Stage(const char* label, const char* begin, const char* end, const std::function<bool()>& work);
    // One call to the service: marks the wait for its answer, logs the error
    // and names the service as the cause of a failure.
    bool ServiceOk(const std::function<bool()>& call, const char* error);
    // A call whose answer the worker waits for (ServiceWaitSeconds).
    bool ServiceCall(const std::function<bool()>& call);
    // The code and cause of a refused or unanswered contract; notes the
    // service's result when it gave one.
    void FailContract(int result);
    void NoteContractAnswer(int result);
    // True when a cancel stops the run (requested before the point of no return).
    bool RunCancelled() const { return m_CancelState == kCancelled; }
    // Called before the first card command of the PIN change: false when the
    // run was cancelled; otherwise from here on a cancel waits.
    bool PassPointOfNoReturn();
    // The run's end: true when a cancel stopped it.
    bool EndCancelState();
    // Tells the window the family's own step count.
    void AnnounceRange(int steps);
    bool OpenServerSession();

    bool MyRunACOS();
    bool ReadPubKey();
    bool WriteSig();
    bool WriteEnc();
    bool EndActivation();

    bool MyRunCardOS();
    bool CardosReadPubKey();
    bool WriteSigCardos();
    bool WriteEncCardos();
    bool WriteMfCardos();
    bool EndActivationCardos();

    // Posts to the target unless it has been detached.
    void Post(wxEventType type, int value = 0, const wxString& text = wxString());
    void Cleanup();
    // Records the error code and the cause of a failure.
    void Fail(int code, FailureCause cause);

    std::string m_CardText;
    std::string m_Prefix;
    std::string m_Number;
    std::string m_Email;
    std::string m_SigPuk;
    bool m_IssuanceRecorded = true;
    std::unique_ptr<Quarvel::scPKCS11> m_Token;
    std::unique_ptr<Card> m_Card;
    std::unique_ptr<ServerCommunication> m_Server;
    std::unique_ptr<Quarvel::FileLock> m_CardLock;
    int m_SelectedSlot = -1;
    std::string m_TokenSerial;
    std::string m_WantedSerial; // empty: the one-card rule
    bool m_Confirmed = false;
    bool m_Recorded = false;
    bool m_PinChangeReached = false;
    bool m_DetailRecorded = true;
    std::function<std::string(const std::vector<unsigned char>&)> m_CertStore;
    std::string m_CertStorePath;
    Quarvel::slCertificate m_Certificate;
    wxEvtHandler* m_Parent;
    std::mutex m_ParentLock;      // guards m_Parent against DetachTarget
    bool m_StopRequested = false; // guarded by m_StopLock
    std::mutex m_StopLock;
    std::condition_variable m_StopSignal;
    int m_Steps = 0; // gauge steps posted so far
    mutable std::mutex m_StageLock;
    wxString m_Stage;       // guarded by m_StageLock
    wxString m_FailedStage; // the stage a failed run stopped in
    // Start of the service call in progress (steady clock ticks); 0 when none.
    std::atomic<std::chrono::steady_clock::rep> m_ServiceCallSince{0};
    int m_ErrorCode = 0;
    FailureCause m_Cause = FailureCause::None;
    std::string m_ChipId;
    SelectedCard m_SelectedCard;
    // Open -> Cancelled (RequestCancel) or NoReturn (PIN change) -> Ended.
    enum CancelState : int { kOpen, kCancelled, kNoReturn, kEnded };
    std::atomic<int> m_CancelState{kOpen};
    std::atomic<bool> m_CancelRequested{false};
    bool m_HasServiceResult = false;
    int m_ServiceResult = 0;
    // Why the service URL cannot be used, when that stopped the run.
    std::string m_ServiceProblem;
};
