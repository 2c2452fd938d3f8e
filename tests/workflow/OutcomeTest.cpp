// The texts of failed runs that the faces add to the specified messages: the
// service's refusal, the end of a card wait, and messages on one line. In
// German and, through the built catalogue, in English.
#include "workflow/Outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <wx/init.h>
#include <wx/translation.h>

#include "workflow/IssueCardWorkflow.h"

namespace {

// English from the build's catalogue for the life of the object, German after it.
class EnglishTexts {
public:
    // German is given as the language of the message ids, so the German texts are the keys and
    // "en" selects the English catalogue under the build's share/locale. Loaded() reports whether
    // that catalogue was found; the tests assert it before they compare any English text.
    EnglishTexts() {
        wxFileTranslationsLoader::AddCatalogLookupPathPrefix(wxString::FromUTF8(FENROLA_TEST_BUILD_DIR) +
                                                             "/share/locale");
        // wxTranslations::Set takes ownership of this object, so it is not deleted here.
        auto* translations = new wxTranslations();
        translations->SetLanguage("en");
        m_Loaded = translations->AddCatalog("quarvel-fenrola", wxLANGUAGE_GERMAN);
        wxTranslations::Set(translations);
    }
    // Set(nullptr) drops the English catalogue, so later lookups give the German message ids
    // again.
    ~EnglishTexts() { wxTranslations::Set(nullptr); }
    bool Loaded() const { return m_Loaded; }

private:
    bool m_Loaded = false;
};

// Gives UTF-8 bytes so the umlauts and quotes of the texts compare equal to the UTF-8 literals of
// the cases.
std::string U8(const wxString& text) { return text.utf8_string(); }

// Each case is checked twice: first in German, before any EnglishTexts exists, then in English
// with the built catalogue active.
TEST(OutcomeTest, ContractRefusalNamesTheServiceResult) {
    wxInitializer init;
    struct Case {
        FailureCause cause;
        std::optional<int> result;
        const char* german;
        const char* english;
    };
    // Codes 3, 4 and 7 add their meaning in parentheses; 99 and -1 show the bare number. A missing
    // result, or any cause other than ContractRefused, gives empty text in both languages.
    const Case cases[] = {
        {FailureCause::ContractRefused, 4,
         "Der Quarvel Server hat den Vertrag abgelehnt: Ergebnis 4 (Kartendaten abgelehnt).",
         "The Quarvel server refused the contract: result 4 (card data refused)."},
        {FailureCause::ContractRefused, 7,
         "Der Quarvel Server hat den Vertrag abgelehnt: Ergebnis 7 (Nummer gesperrt).",
         "The Quarvel server refused the contract: result 7 (number blocked)."},
        {FailureCause::ContractRefused, 3,
         "Der Quarvel Server hat den Vertrag abgelehnt: Ergebnis 3 (Art der Nummer nicht zugelassen).",
         "The Quarvel server refused the contract: result 3 (kind of number not accepted)."},
        {FailureCause::ContractRefused, 99, "Der Quarvel Server hat den Vertrag abgelehnt: Ergebnis 99.",
         "The Quarvel server refused the contract: result 99."},
        {FailureCause::ContractRefused, -1, "Der Quarvel Server hat den Vertrag abgelehnt: Ergebnis -1.",
         "The Quarvel server refused the contract: result -1."},
        // No answer to name, or a failure that is not the contract's.
        {FailureCause::ContractRefused, std::nullopt, "", ""},
        {FailureCause::AlreadyActivated, 100, "", ""},
        {FailureCause::ServiceUnreachable, 7, "", ""},
        {FailureCause::StepFailed, 0, "", ""},
    };
    for (const Case& c : cases) {
        // Labels a failing comparison with the case's expected text.
        SCOPED_TRACE(c.german);
        EXPECT_EQ(U8(ServiceRefusalText(c.cause, c.result)), c.german);
    }
    EnglishTexts english;
    // Stops here when the catalogue is missing, rather than reporting every English case as a
    // mismatch.
    ASSERT_TRUE(english.Loaded());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(U8(ServiceRefusalText(c.cause, c.result)), c.english);
    }
}

// Only a refused contract carries the service's result on; the specified
// text of code 4 stays first.
TEST(OutcomeTest, RefusalResultOnlyForTheContract) {
    wxInitializer init;
    struct Case {
        FailureCause cause;
        bool has;
        int value;
        std::optional<int> refusal;
    };
    // The table shows a value passed on for ContractRefused and AlreadyActivated when it is
    // present. It gives nullopt when the value is absent, or for StepFailed and Cancelled.
    const Case cases[] = {
        {FailureCause::ContractRefused, true, 7, 7},
        {FailureCause::AlreadyActivated, true, 100, 100},
        {FailureCause::ContractRefused, false, 0, std::nullopt},
        {FailureCause::StepFailed, true, 0, std::nullopt},
        {FailureCause::Cancelled, true, 0, std::nullopt},
        {FailureCause::ServiceUnreachable, false, 0, std::nullopt},
    };
    // The cause as an int and the value name the failing row.
    for (const Case& c : cases)
        EXPECT_EQ(RefusalResult(c.cause, c.has, c.value), c.refusal) << static_cast<int>(c.cause) << " " << c.value;

    // WithServiceRefusal appends the refusal text on a new line after the failure message.
    const wxString refused = FailureMessage(IssueCardWorkflow::ERROR_CONTRACT, FailureCause::ContractRefused);
    EXPECT_EQ(U8(WithServiceRefusal(refused, FailureCause::ContractRefused, 99)),
              "Die eingelegte Karte kann nicht aktiviert werden.\nDer Quarvel Server hat den Vertrag abgelehnt: "
              "Ergebnis 99.");
    // OneLine joins the two lines with a space. No extra period is added because the first line
    // already ends in one.
    EXPECT_EQ(OneLine(WithServiceRefusal(refused, FailureCause::ContractRefused, 7)),
              "Die eingelegte Karte kann nicht aktiviert werden. Der Quarvel Server hat den Vertrag abgelehnt: "
              "Ergebnis 7 (Nummer gesperrt).");
    const wxString already = FailureMessage(IssueCardWorkflow::ERROR_ALREADY_ACTIVATED, FailureCause::AlreadyActivated);
    // An empty refusal text leaves the message untouched, both for another cause and for a missing
    // result.
    EXPECT_EQ(WithServiceRefusal(already, FailureCause::AlreadyActivated, 100), already);
    EXPECT_EQ(WithServiceRefusal(refused, FailureCause::ContractRefused, std::nullopt), refused);
}

// The German message states the wait in seconds on its first line and what was found on the
// second.
TEST(OutcomeTest, WaitEndedSaysAfterHowLongAndWhatWasFound) {
    wxInitializer init;
    EXPECT_EQ(U8(WaitEndedMessage(3, FailureCause::NoCard)),
              "Das Warten auf genau eine Karte wurde nach 3 s beendet.\nEs wurde keine Karte gefunden! Bitte stellen "
              "Sie sicher, dass genau eine Karte eingelegt ist.");
    EnglishTexts english;
    ASSERT_TRUE(english.Loaded());
    const std::string several = OneLine(WaitEndedMessage(60, FailureCause::SeveralCards));
    // rfind at position 0 tests only the prefix. The English several-cards sentence is matched by
    // its beginning alone.
    EXPECT_EQ(several.rfind("Waiting for exactly one card ended after 60 s. ", 0), 0u) << several;
    EXPECT_NE(several.find("More than one card"), std::string::npos) << several;
}

TEST(OutcomeTest, OneLineEndsSentencesWhereTheLinesBroke) {
    struct Case {
        const char* text;
        const char* line;
    };
    // Blank lines collapse to one break and CRLF counts as one break. A colon gets no period.
    // Trailing spaces are dropped before the period is added. Leading and trailing breaks vanish,
    // and a closing quote is followed by a period.
    const Case cases[] = {
        {"Fehlgeschlagen bei: Schreiben auf die Karte\n\nDie Karte konnte nicht fertig aktiviert werden.",
         "Fehlgeschlagen bei: Schreiben auf die Karte. Die Karte konnte nicht fertig aktiviert werden."},
        {"Erster Satz.\nZweiter Satz!\r\nDritter?\nVierter", "Erster Satz. Zweiter Satz! Dritter? Vierter"},
        {"Gespeichert unter:\n/home/kasse/CertStore", "Gespeichert unter: /home/kasse/CertStore"},
        {"Ohne Punkt   \n\n\nweiter", "Ohne Punkt. weiter"},
        {"\n\nAm Anfang\n", "Am Anfang"},
        {"Prüfziffer „ATU“\nnächste", "Prüfziffer „ATU“. nächste"},
        {"", ""},
    };
    // FromUTF8 keeps the umlauts and typographic quotes intact.
    for (const Case& c : cases) EXPECT_EQ(OneLine(wxString::FromUTF8(c.text)), c.line) << c.text;
}

} // namespace
