// The operator's inputs: number kinds, e-mail, normalisation, command line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/InputChecking.h"
#include "app/InputValidation.h"
#include "fuzz/FuzzSupport.h"

using fenrola::fuzz::Check;

// The first byte picks the number kind; the rest is split at its first newline into the number and
// the e-mail, and the e-mail is empty when there is no newline.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t split = text.find('\n');
    const std::string number = text.substr(0, split);
    const std::string email = split == std::string::npos ? "" : text.substr(split + 1);

    InputChecking::CheckEMail(email);
    InputChecking::CheckVatNumber(number);
    InputChecking::CheckGlnNumber(number);
    InputChecking::CheckStNrNumber(number);
    // Each formatter must be idempotent: formatting its own output again changes nothing.
    for (auto format : {&InputChecking::FormatVatNumber, &InputChecking::FormatGlnNumber}) {
        std::string once = number;
        format(once);
        std::string twice = once;
        format(twice);
        Check(once == twice, "normalising twice changes the number");
    }
    std::string stnr = number;
    InputChecking::FormatStNrNumber(stnr);
    // The formatted tax number is only checked so that the check runs; its result is not tested.
    InputChecking::CheckStNrNumber(stnr);

    // The kind runs from -1 to kNumberKindCount - 1; a first byte of 0 gives -1.
    const int kind = data[0] % (kNumberKindCount + 1) - 1;
    // Separate copies, so that each validation starts from the raw number.
    std::string normalised = number;
    const ValidationResult result = ValidateActivationInput(kind, normalised, email);
    // An accepted input must report the kind it was asked for.
    if (result.ok) Check(KindIndexOf(result.kindText) == kind, "accepted kind");
    InputChecking::CheckVatCheckDigit(number);
    // The check digit only holds back a number that every other check accepted.
    std::string accepted = number;
    // The fourth argument lets the check digit pass; this validation must accept whatever was
    // refused only for the check digit, and never refuse what the strict one accepted.
    const ValidationResult lenient = ValidateActivationInput(kind, accepted, email, true);
    Check(!result.checkDigitMismatch || lenient.ok, "a wrong check digit accepted by the operator");
    Check(!result.ok || lenient.ok, "accepting the check digit refuses more");
    return 0;
}
