#pragma once
// Why an activation failed and what the operator is told. The error code
// stays the coarse value callers rely on (window dialogs, exit status, the
// unattended JSON); the cause is finer and picks the message, so that the
// window and the unattended mode say the same thing for the same outcome.
#include <wx/string.h>

#include <optional>
#include <string>

enum class FailureCause {
    None,               // no failure
    ModuleNotLoaded,    // the PKCS#11 module could not be loaded
    NoCard,             // no reader or no card
    SeveralCards,       // more than one card
    CardType,           // a card the program cannot activate
    ServiceUnreachable, // the service could not be reached or did not answer in time
    ContractRefused,    // the service refused the contract
    AlreadyActivated,   // contract result 100
    StepFailed,         // any later step failed
    ServiceStepFailed,  // the service failed or did not answer in a later step
    WaitInterrupted,    // unattended: the wait for a card was interrupted (Ctrl-C)
    AnotherInstance,    // unattended: another instance of the program is running
    CardStuck,          // the card's PIN was changed but the service never confirmed the activation
    CardBusy,           // another process is activating the same card
    Cancelled,          // the run was cancelled before the card's PIN change
    NamedCardAbsent,    // the card named by its token serial is not in any reader
};

// The user-facing text of an outcome (German source text, passed through the
// translation catalogue). Empty for FailureCause::None. chipId names the card
// where the message needs it (NamedCardAbsent: the token serial asked for).
wxString FailureMessage(int code, FailureCause cause, const std::string& chipId = std::string());

// Start-up warning when the log folder or the issuance log cannot be written:
// names each path that failed and the fix. Empty when both are writable.
wxString RecordsUnwritableWarning(const std::string& logFolder, bool logWritable, const std::string& issuancePath,
                                  bool issuanceWritable);
// Added to the result of a run whose issuance-log line could not be written.
wxString IssuanceNotRecordedMessage(const std::string& issuancePath);

// What the service said when it refused the contract: its result value and,
// for the values it is known to give, what that means. Empty for any other
// cause or without a result, so that it can be added to every failure.
wxString ServiceRefusalText(FailureCause cause, std::optional<int> serviceResult);
// The contract result a failed run was refused with (a refusal or 100 for a
// card already activated); none for every other failure.
std::optional<int> RefusalResult(FailureCause cause, bool hasServiceResult, int serviceResult);
// message, followed on a line of its own by ServiceRefusalText when there is one.
wxString WithServiceRefusal(const wxString& message, FailureCause cause, std::optional<int> serviceResult);
// The meaning of a contract result; empty for values without a known meaning.
wxString ServiceResultMeaning(int serviceResult);

// The end of a --wait-card wait that found no single card after the given
// seconds, followed by what it found (cause NoCard or SeveralCards, or
// NamedCardAbsent for the card with cardSerial).
wxString WaitEndedMessage(long seconds, FailureCause cause, const std::string& cardSerial = std::string());

// A message on one line (UTF-8) for standard error and the JSON: a line break
// after a finished sentence becomes a blank, one after unfinished text ". ".
std::string OneLine(const wxString& text);

// A transport failure as the HTTP layer describes it ("timed out: ..."), its
// cause in the run's language; libcurl's own detail after it stays as it is.
wxString TransportProblemText(const std::string& problem);
// The disk that holds the log or the issuance log (path) is full.
wxString RecordsNoSpaceWarning(const std::string& path);
// The issuance log (path) was refused: a FIFO, a device, a folder, another
// user's link or file in its place (what says which).
wxString RecordsRefusedWarning(const std::string& path, const std::string& what);
