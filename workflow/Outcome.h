#pragma once
// Why an activation failed and what the operator is told. The error code
// stays the coarse value callers rely on (window dialogs, exit status, the
// unattended JSON); the cause is finer and picks the message, so that the
// window and the unattended mode say the same thing for the same outcome.
#include <wx/string.h>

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
