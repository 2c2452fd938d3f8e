#pragma once
// The order and the messages of the checks on an activation request, shared by
// the window and the unattended (parameter) mode. No GUI: texts are UTF-8.
#include <string>

// One entry of the window's kind choice, in choice order.
struct NumberKind {
    const char* label;    // untranslated choice label
    const char* kindText; // passed on with the number: "UID", "GLN", "Steuernummer"
};

constexpr int kNumberKindCount = 3;
extern const NumberKind kNumberKinds[kNumberKindCount];

// Index of a kind text in kNumberKinds, -1 when unknown.
int KindIndexOf(const std::string& kindText);

struct ValidationResult {
    bool ok = false;
    std::string kindText;    // set when ok
    std::string title;       // message box title (UTF-8) when rejected
    std::string text;        // message box text (UTF-8) when rejected
    std::string failedCheck; // short name of the failed step for the log
    // Rejected only for the check digit of an Austrian UID: the window asks
    // (title and text are the question), the console needs an explicit yes.
    bool checkDigitMismatch = false;
};

// Checks in the window's order and stops at the first rejection. On success
// number holds the normalised number; the e-mail is never normalised.
// A UID with a wrong check digit passes only with acceptCheckDigit; the
// check runs after the format check, whose message keeps precedence.
ValidationResult ValidateActivationInput(int kindIndex, std::string& number, const std::string& email,
                                         bool acceptCheckDigit = false);
