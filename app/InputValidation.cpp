/*
 * Runs the activation checks in a fixed order (number present, e-mail present, e-mail well-formed,
 * then the chosen kind's format and, for a UID, its check digit) and turns the first failure into
 * a ValidationResult with a message-box title, text and short check name. kNumberKinds maps the
 * window's choice index to the kind text that is passed on, and KindIndexOf maps back, so a kind
 * text given on the command line reaches the same switch branch. The number is normalised on a
 * copy, which is written back only on success.
 */
#include "app/InputValidation.h"

#include "app/InputChecking.h"

// Marks a text for the translation catalogue; the window translates it.
#define N_(text) text

const NumberKind kNumberKinds[kNumberKindCount] = {
    {N_("Umsatzsteuer-Identifikations-Nummer (UID)"), "UID"},
    {N_("Global Location Number (GLN)"), "GLN"},
    {N_("Finanzamt- und Steuernummer"), "Steuernummer"},
};

// Linear search with an exact, case-sensitive match, so "uid" gives -1.
int KindIndexOf(const std::string& kindText) {
    for (int i = 0; i < kNumberKindCount; ++i) {
        if (kindText == kNumberKinds[i].kindText) return i;
    }
    return -1;
}

namespace {

// ok and checkDigitMismatch keep their false defaults, so a caller sets only the flag it needs.
ValidationResult Reject(const char* title, const char* text, const char* failedCheck) {
    ValidationResult result;
    result.title = title;
    result.text = text;
    result.failedCheck = failedCheck;
    return result;
}

} // namespace

// A kindIndex outside 0..2, such as -1 for no selection, reaches the default branch and is
// rejected.
ValidationResult ValidateActivationInput(int kindIndex, std::string& number, const std::string& email,
                                         bool acceptCheckDigit) {
    // The number is tested first: with both fields empty the operator is sent to the number.
    if (number.empty()) return Reject("Nummer fehlt!", "Es wurde keine Nummer (UID/GLN) eingegeben!", "number missing");
    if (email.empty()) return Reject("e-Mail fehlt!", "Es wurde keine e-Mail eingegeben!", "e-mail missing");
    if (!InputChecking::CheckEMail(email))
        return Reject("e-Mail ungültig!", "Die eingegebene e-Mail ist ungültig!", "CheckEMail");

    // Normalise a copy so that a rejected number is left as the operator typed it.
    std::string formatted = number;
    switch (kindIndex) {
    case 0:
        InputChecking::FormatVatNumber(formatted);
        if (!InputChecking::CheckVatNumber(formatted))
            return Reject("UID falsch!", "Die eingegebene Umsatzsteuer-Identifikations-Nummer hat ein falsches Format!",
                          "CheckVatNumber");
        // A typo here would make an irreversible card for a business that does not exist.
        if (!acceptCheckDigit && !InputChecking::CheckVatCheckDigit(formatted)) {
            // The flag tells a question apart from a hard rejection; calling again with
            // acceptCheckDigit true skips only this one step.
            ValidationResult result =
                Reject("UID prüfen", "Die Prüfziffer der UID stimmt nicht. Trotzdem aktivieren?", "CheckVatCheckDigit");
            result.checkDigitMismatch = true;
            return result;
        }
        break;
    case 1:
        InputChecking::FormatGlnNumber(formatted);
        if (!InputChecking::CheckGlnNumber(formatted))
            return Reject("GLN falsch!", "Die eingegebene Global Location Number stimmt nicht (Format/Prüfziffer)!",
                          "CheckGlnNumber");
        break;
    case 2:
        InputChecking::FormatStNrNumber(formatted);
        if (!InputChecking::CheckStNrNumber(formatted))
            return Reject("Steuernummer falsch!",
                          "Die eingegebene Finanzamt- und Steuernummer stimmt nicht (Format AABBB/CCCC)!",
                          "CheckStNrNumber");
        break;
    default: return Reject("Fehler!", "Fehler bei Auswahl der Nummer!", "kind selection");
    }

    ValidationResult result;
    result.ok = true;
    // kindIndex is 0..2 here, since every other value returned in the default branch.
    result.kindText = kNumberKinds[kindIndex].kindText;
    number = formatted;
    return result;
}
