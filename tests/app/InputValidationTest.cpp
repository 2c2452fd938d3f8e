/*
 * Tests ValidateActivationInput. It takes the kind index, the number by reference and the e-mail,
 * and returns whether activation may start, with the dialog title, the dialog text and the name of
 * the failed step. The number is rewritten to its formatted form only when the input is accepted,
 * and a rejection leaves it as typed. A fourth argument of true lets a wrong Austrian check digit
 * through but no other fault. KindIndexOf maps kind names to indices of kNumberKinds.
 */
#include "app/InputValidation.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One call's input and what is expected of its result; the message fields stay empty for accepted
// input.
struct RequestCase {
    int kindIndex;
    std::string number;
    std::string email;
    bool ok;
    std::string expectedNumber; // the number after the call
    std::string title;          // when rejected
    std::string text;
    // Either the name of a check function or a step label such as "number missing" or "kind
    // selection".
    std::string failedCheck;
};

// The first failing step decides, in the window's order.
TEST(InputValidationTest, StepsInOrderWithTheirMessages) {
    // The cases trace the order of the steps: a missing number, then a missing e-mail, then an
    // invalid e-mail, so "garbage" with "a@b" fails on the e-mail. "ATU98765432" with an empty
    // e-mail has a wrong check digit, yet the e-mail step decides first.
    const RequestCase cases[] = {
        {0, "ATU 9876 5434", "a@b.at", true, "ATU98765434", "", "", ""},
        {0, "DE 987654321", "a@b.at", true, "DE987654321", "", "", ""},
        // An Austrian UID with a wrong check digit is held back for a question.
        {0, "ATU 9876 5432", "a@b.at", false, "ATU 9876 5432", "UID prüfen",
         "Die Prüfziffer der UID stimmt nicht. Trotzdem aktivieren?", "CheckVatCheckDigit"},
        // A format error keeps its own message.
        {0, "ATU9876543", "a@b.at", false, "ATU9876543", "UID falsch!",
         "Die eingegebene Umsatzsteuer-Identifikations-Nummer hat ein falsches Format!", "CheckVatNumber"},
        {1, "4099876543212", "a@b.at", true, "4099876543212", "", "", ""},
        {2, "98 765/4321", "a@b.at", true, "98765/4321", "", "", ""},
        // Emptiness comes first, even before a bad kind selection.
        {-1, "", "", false, "", "Nummer fehlt!", "Es wurde keine Nummer (UID/GLN) eingegeben!", "number missing"},
        {0, "ATU98765432", "", false, "ATU98765432", "e-Mail fehlt!", "Es wurde keine e-Mail eingegeben!",
         "e-mail missing"},
        {0, "garbage", "a@b", false, "garbage", "e-Mail ungültig!", "Die eingegebene e-Mail ist ungültig!",
         "CheckEMail"},
        // The e-mail is not normalised: a trailing space rejects it.
        {0, "ATU98765432", "a@b.at ", false, "ATU98765432", "e-Mail ungültig!", "Die eingegebene e-Mail ist ungültig!",
         "CheckEMail"},
        // Only spaces pass the emptiness step and fail the kind's check.
        {0, "   ", "a@b.at", false, "   ", "UID falsch!",
         "Die eingegebene Umsatzsteuer-Identifikations-Nummer hat ein falsches Format!", "CheckVatNumber"},
        {1, "4099876543213", "a@b.at", false, "4099876543213", "GLN falsch!",
         "Die eingegebene Global Location Number stimmt nicht (Format/Prüfziffer)!", "CheckGlnNumber"},
        {2, "98/765/4321", "a@b.at", false, "98/765/4321", "Steuernummer falsch!",
         "Die eingegebene Finanzamt- und Steuernummer stimmt nicht (Format AABBB/CCCC)!", "CheckStNrNumber"},
        {2, "123", "a@b.at", false, "123", "Steuernummer falsch!",
         "Die eingegebene Finanzamt- und Steuernummer stimmt nicht (Format AABBB/CCCC)!", "CheckStNrNumber"},
        {3, "ATU98765432", "a@b.at", false, "ATU98765432", "Fehler!", "Fehler bei Auswahl der Nummer!",
         "kind selection"},
        {-1, "ATU98765432", "a@b.at", false, "ATU98765432", "Fehler!", "Fehler bei Auswahl der Nummer!",
         "kind selection"},
    };
    for (const RequestCase& c : cases) {
        // The number is passed by reference and may be rewritten, so each case works on its own
        // copy.
        std::string number = c.number;
        const ValidationResult result = ValidateActivationInput(c.kindIndex, number, c.email);
        const std::string where =
            "kind " + std::to_string(c.kindIndex) + ", number '" + c.number + "', e-mail '" + c.email + "'";
        EXPECT_EQ(result.ok, c.ok) << where;
        EXPECT_EQ(number, c.expectedNumber) << where;
        EXPECT_EQ(result.title, c.title) << where;
        EXPECT_EQ(result.text, c.text) << where;
        EXPECT_EQ(result.failedCheck, c.failedCheck) << where;
        // The flag is set exactly for the check-digit rejection, which the window turns into a
        // yes/no question instead of an error.
        EXPECT_EQ(result.checkDigitMismatch, c.failedCheck == "CheckVatCheckDigit") << where;
        if (c.ok) {
            // kindText is only compared for accepted input.
            EXPECT_EQ(result.kindText, kNumberKinds[c.kindIndex].kindText) << where;
        }
    }
}

// The operator's yes lets a wrong check digit through; nothing else changes.
TEST(InputValidationTest, AcceptedCheckDigit) {
    std::string number = "ATU 1234 5678";
    ValidationResult result = ValidateActivationInput(0, number, "a@b.at", true);
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(result.checkDigitMismatch);
    EXPECT_EQ(number, "ATU12345678");

    // The accept flag does not waive the format check: seven digits after ATU still fail.
    number = "ATU1234567";
    result = ValidateActivationInput(0, number, "a@b.at", true);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failedCheck, "CheckVatNumber");

    // Nor does it waive the e-mail check.
    number = "ATU12345678";
    result = ValidateActivationInput(0, number, "a@b", true);
    EXPECT_EQ(result.failedCheck, "CheckEMail");
}

TEST(InputValidationTest, KindTable) {
    EXPECT_STREQ(kNumberKinds[0].label, "Umsatzsteuer-Identifikations-Nummer (UID)");
    EXPECT_STREQ(kNumberKinds[1].label, "Global Location Number (GLN)");
    EXPECT_STREQ(kNumberKinds[2].label, "Finanzamt- und Steuernummer");
    EXPECT_EQ(KindIndexOf("UID"), 0);
    EXPECT_EQ(KindIndexOf("GLN"), 1);
    EXPECT_EQ(KindIndexOf("Steuernummer"), 2);
    // "STR" is an option name, not a kind name, so it gives -1; the documentation test maps it to
    // "Steuernummer" before the lookup.
    EXPECT_EQ(KindIndexOf("STR"), -1);
    EXPECT_EQ(KindIndexOf(""), -1);
}

} // namespace
