/*
 * Maps a 16-bit status word to a short English text by a linear search over a fixed table of the
 * named constants. It then falls back to a test for the wrong-PIN family, and finally to a generic
 * text. The returned pointers are string literals, so callers can keep them and must not free
 * them.
 */
#include "emu/StatusWords.h"

namespace fenrola::testbed::sw {

const char* Meaning(std::uint16_t value) {
    struct Row {
        std::uint16_t sw;
        const char* text;
    };
    // Function-local static table, built once; the first row whose code equals the value wins.
    static const Row table[] = {
        {kOk, "success"},
        {kEndOfFile, "end of file reached before Le bytes"},
        {kVerificationFailed, "verification failed"},
        {kWrongLength, "wrong length"},
        {kIncompatibleFile, "command incompatible with file structure"},
        {kSecurityNotSatisfied, "security status not satisfied"},
        {kAuthBlocked, "authentication method blocked"},
        {kDataUnusable, "reference data not usable"},
        {kConditionsNotSatisfied, "conditions of use not satisfied"},
        {kNoCurrentEf, "command not allowed (no current EF)"},
        {kSmObjectsMissing, "expected secure-messaging data objects missing"},
        {kSmDataIncorrect, "incorrect secure-messaging data objects"},
        {kWrongData, "incorrect parameters in the command data field"},
        {kFileNotFound, "file or application not found"},
        {kRecordNotFound, "record not found"},
        {kWrongP1P2, "incorrect parameters P1-P2"},
        {kRefNotFound, "referenced data not found"},
        {kWrongOffset, "wrong parameters (offset outside the EF)"},
        {kInsNotSupported, "instruction code not supported or invalid"},
        {kClaNotSupported, "class not supported"},
    };
    for (const Row& r : table)
        if (r.sw == value) return r.text;
    // Runs only after the table misses, and the mask keeps the top twelve bits: 0x63C2 becomes
    // 0x63C0 and matches, while 0x6300 masks to itself and does not.
    if ((value & 0xFFF0) == 0x63C0) return "wrong PIN, tries left in the low nibble";
    return "unknown status";
}

} // namespace fenrola::testbed::sw
