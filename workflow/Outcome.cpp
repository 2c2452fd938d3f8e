/*
 * Turns a failed activation's cause, and the state of the record files, into the operator's
 * translated text. FailureMessage picks the text by FailureCause and falls back to the coarse
 * error code through CodeText, either for a fixed code or in its default branch.
 * WithServiceRefusal and ServiceRefusalText append the service's contract result, which
 * RefusalResult first filters by cause. OneLine flattens any of these texts for standard error and
 * the JSON. The Records warnings and IssuanceNotRecordedMessage share the remedy texts in the
 * anonymous namespace, and IssuanceNotRecordedMessage reads CsvWriter's last failure, so it
 * belongs right after a failed write.
 */
#include "workflow/Outcome.h"

#include <wx/intl.h>

#include "lib/Environment.h"
#include "workflow/CsvWriter.h"
#include "workflow/IssueCardWorkflow.h"

namespace {

// Sources are UTF-8; a narrow literal would go through the "C" locale and lose umlauts.
wxString Tr(const char* utf8) { return wxGetTranslation(wxString::FromUTF8(utf8)); }

// The texts of the error codes, for causes that have no finer text.
wxString CodeText(int code) {
    // The code is compared with IssueCardWorkflow's constants; any other value gets the generic
    // activation error text.
    switch (code) {
    case IssueCardWorkflow::ERROR_SELECT_CARD:
        return Tr("Es wurde keine Karte gefunden! Bitte stellen Sie sicher, dass genau eine Karte eingelegt ist.");
    case IssueCardWorkflow::ERROR_CARD_TYPE: return Tr("Die ausgewählte Karte kann nicht aktiviert werden (Kartentyp)");
    case IssueCardWorkflow::ERROR_SERVER_SESSION:
        return Tr(
            "Fehler bei der Kommunikation zum Quarvel Server. Bitte stellen Sie sicher, dass eine "
            "Internetverbindung besteht.");
    case IssueCardWorkflow::ERROR_CONTRACT: return Tr("Die eingelegte Karte kann nicht aktiviert werden.");
    case IssueCardWorkflow::ERROR_ALREADY_ACTIVATED: return Tr("Die eingelegte Karte ist bereits aktiviert.");
    case IssueCardWorkflow::ERROR_CANCELLED:
        return Tr("Die Aktivierung wurde abgebrochen. Die Karte kann erneut aktiviert werden.");
    default: return Tr("Fehler bei der Aktivierung");
    }
}

// Support needs to know which card it is about.
wxString ChipLine(const std::string& chipId) {
    // An empty chip id gives no line at all, so callers can append the result unconditionally;
    // otherwise a blank line separates it from the message.
    if (chipId.empty()) return wxString();
    return "\n\n" + wxString::Format(Tr("Chip-ID der Karte: %s"), wxString::FromUTF8(chipId));
}

} // namespace

// The cause decides the text and code is read only in the default branch, so FailureCause::None
// gives an empty string whatever the code.
wxString FailureMessage(int code, FailureCause cause, const std::string& chipId) {
    switch (cause) {
    case FailureCause::None: return wxString();
    // An empty chip id still yields a complete sentence, with the translated placeholder for
    // unknown in place of the id.
    case FailureCause::CardStuck:
        // Only the issuer can finish or reset such a card; the chip id is what its support asks for.
        return wxString::Format(Tr("Die Karte wurde beschrieben, aber der Quarvel Server hat die Aktivierung nicht "
                                   "bestätigt. Die Karte kann nicht erneut aktiviert werden. Bitte wenden Sie sich "
                                   "an den Support von Quarvel und nennen Sie die Chip-ID %s."),
                                chipId.empty() ? Tr("(unbekannt)") : wxString::FromUTF8(chipId));
    case FailureCause::CardBusy:
        return Tr(
            "Die eingelegte Karte wird gerade von einem anderen Programm aktiviert. Bitte warten Sie, bis "
            "diese Aktivierung beendet ist.");
    case FailureCause::ModuleNotLoaded:
        return Tr(
            "Die Kartensoftware (PKCS#11-Modul libSelvioP11.so) konnte nicht geladen werden. Bitte "
            "installieren Sie die Kartensoftware von Quarvel und starten Sie das Programm neu.");
    case FailureCause::SeveralCards:
        return Tr(
            "Es ist mehr als eine Karte eingelegt. Bitte lassen Sie nur die Karte eingesteckt, die aktiviert "
            "werden soll.");
    // Reuses the text of ERROR_SERVER_SESSION, so this cause and that code read the same.
    case FailureCause::ServiceUnreachable: return CodeText(IssueCardWorkflow::ERROR_SERVER_SESSION);
    // ServiceStepFailed and StepFailed add the chip line after the text, which adds nothing when
    // chipId is empty.
    case FailureCause::ServiceStepFailed:
        return Tr("Der Quarvel Server hat einen Schritt der Aktivierung nicht ausgeführt oder nicht rechtzeitig "
                  "geantwortet. Bitte versuchen Sie es später noch einmal; bleibt der Fehler, wenden Sie sich an "
                  "den Quarvel Support.") +
               ChipLine(chipId);
    case FailureCause::StepFailed:
        return Tr("Die Karte konnte nicht fertig aktiviert werden. Bitte lassen Sie die Karte während der "
                  "Aktivierung eingesteckt und wenden Sie sich an den Quarvel Support.") +
               ChipLine(chipId);
    // Causes that match an existing error code take that code's text, so code-based and
    // cause-based reports agree.
    case FailureCause::NoCard: return CodeText(IssueCardWorkflow::ERROR_SELECT_CARD);
    case FailureCause::CardType: return CodeText(IssueCardWorkflow::ERROR_CARD_TYPE);
    case FailureCause::AlreadyActivated: return CodeText(IssueCardWorkflow::ERROR_ALREADY_ACTIVATED);
    case FailureCause::ContractRefused: return CodeText(IssueCardWorkflow::ERROR_CONTRACT);
    case FailureCause::Cancelled: return CodeText(IssueCardWorkflow::ERROR_CANCELLED);
    case FailureCause::WaitInterrupted: return Tr("Das Warten auf die Karte wurde abgebrochen.");
    case FailureCause::AnotherInstance: return Tr("Quarvel Fenrola läuft bereits.");
    // Here chipId carries the token serial asked for; it is inserted as given, even when empty.
    case FailureCause::NamedCardAbsent:
        return wxString::Format(Tr("Die Karte mit der Seriennummer %s ist nicht eingelegt."),
                                wxString::FromUTF8(chipId));
    // Every enumerator has its own case, so this branch only serves a value outside them; it then
    // gets the text of the code.
    default: return CodeText(code);
    }
}

// Maps the contract results the service is known to give; for example 5 gives the text for an
// existing contract and 100 the one for a card already activated. Any other value returns empty,
// which ServiceRefusalText takes as no known meaning.
wxString ServiceResultMeaning(int serviceResult) {
    switch (serviceResult) {
    case 2: return Tr("Anfrage unvollständig");
    case 3: return Tr("Art der Nummer nicht zugelassen");
    case 4: return Tr("Kartendaten abgelehnt");
    case 5: return Tr("Vertrag besteht bereits");
    case 7: return Tr("Nummer gesperrt");
    case 100: return Tr("Karte bereits aktiviert");
    default: return wxString();
    }
}

// Only a ContractRefused run that has a result gets text. Example: result 7 gives the sentence
// with "Ergebnis 7 (Nummer gesperrt)"; result 9 has no meaning and gives the shorter form with
// just the number.
wxString ServiceRefusalText(FailureCause cause, std::optional<int> serviceResult) {
    if (cause != FailureCause::ContractRefused || !serviceResult) return wxString();
    const wxString meaning = ServiceResultMeaning(*serviceResult);
    if (meaning.empty())
        return wxString::Format(Tr("Der Quarvel Server hat den Vertrag abgelehnt: Ergebnis %d."), *serviceResult);
    return wxString::Format(Tr("Der Quarvel Server hat den Vertrag abgelehnt: Ergebnis %d (%s)."), *serviceResult,
                            meaning);
}

// Keeps the result only when the service gave one and the cause is ContractRefused or
// AlreadyActivated. ServiceRefusalText still prints only for ContractRefused, so a result kept for
// AlreadyActivated reaches callers but adds no text.
std::optional<int> RefusalResult(FailureCause cause, bool hasServiceResult, int serviceResult) {
    if (!hasServiceResult) return std::nullopt;
    if (cause != FailureCause::ContractRefused && cause != FailureCause::AlreadyActivated) return std::nullopt;
    return serviceResult;
}

// No refusal returns message unchanged; an empty message yields the refusal alone. With both, they
// are joined by one line break, which OneLine turns into ". " or a blank.
wxString WithServiceRefusal(const wxString& message, FailureCause cause, std::optional<int> serviceResult) {
    const wxString refusal = ServiceRefusalText(cause, serviceResult);
    if (refusal.empty()) return message;
    return message.empty() ? refusal : message + "\n" + refusal;
}

// Both branches take the rest of the text from FailureMessage with ERROR_SELECT_CARD; a serial is
// passed on as chipId so NamedCardAbsent can name the card. Example: 30 s, NoCard and no serial
// give the wait sentence, a line break, then the no-card text.
wxString WaitEndedMessage(long seconds, FailureCause cause, const std::string& cardSerial) {
    if (!cardSerial.empty())
        return wxString::Format(Tr("Das Warten auf die Karte wurde nach %ld s beendet."), seconds) + "\n" +
               FailureMessage(IssueCardWorkflow::ERROR_SELECT_CARD, cause, cardSerial);
    return wxString::Format(Tr("Das Warten auf genau eine Karte wurde nach %ld s beendet."), seconds) + "\n" +
           FailureMessage(IssueCardWorkflow::ERROR_SELECT_CARD, cause);
}

// Works on UTF-8 bytes; newline and carriage-return bytes never occur inside a multibyte sequence,
// so splitting there keeps characters whole. Breaks are held back until the next other character,
// so a run of breaks gives one separator and breaks at the end are dropped.
std::string OneLine(const wxString& text) {
    std::string line;
    bool pendingBreak = false;
    for (char c : text.utf8_string()) {
        if (c == '\n' || c == '\r') {
            pendingBreak = true;
            continue;
        }
        // Blanks before the break are trimmed so the separator is not doubled. Example:
        // "Fehler.\n\nChip-ID der Karte: 7" becomes "Fehler. Chip-ID der Karte: 7", and
        // "Abgebrochen\nBitte" becomes "Abgebrochen. Bitte". Leading breaks add nothing because
        // line is still empty.
        if (pendingBreak) {
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
            if (!line.empty()) {
                const char last = line.back();
                // A sentence or a label ends there already; otherwise end the sentence.
                line += (last == '.' || last == '!' || last == '?' || last == ':') ? " " : ". ";
            }
            pendingBreak = false;
        }
        line += c;
    }
    return line;
}

namespace {

// Remedy for a permission failure: names the running user and the operator group in prose and
// again in the adduser command, then the package that creates the folders. The argument order must
// follow the five %s of the format.
wxString Fix() {
    const wxString user = wxString::FromUTF8(Quarvel::RunningUserName());
    return wxString::Format(Tr("Abhilfe: den Benutzer „%s“ in die Gruppe „%s“ aufnehmen (sudo adduser %s %s) und "
                               "neu anmelden, oder das Paket „%s“ installieren, das die Ordner anlegt."),
                            user, FENROLA_OPERATOR_GROUP, user, FENROLA_OPERATOR_GROUP, FENROLA_PACKAGE_NAME);
}

// Remedy for a full disk, shared by RecordsNoSpaceWarning and IssuanceNotRecordedMessage.
wxString FreeSpace() { return Tr("Abhilfe: Speicherplatz auf dem Datenträger freigeben."); }

// Something else stands where the file should be: group membership does not help.
wxString CheckFile() { return Tr("Abhilfe: die Datei vom Administrator prüfen und ersetzen lassen."); }

} // namespace

// Each failing path gets its own line, then the note that activations still work, a blank line and
// the permission remedy. Example: log writable but issuance log not gives one path line, the note
// and the remedy.
wxString RecordsUnwritableWarning(const std::string& logFolder, bool logWritable, const std::string& issuancePath,
                                  bool issuanceWritable) {
    if (logWritable && issuanceWritable) return wxString();
    wxString text;
    if (!logWritable)
        text += wxString::Format(Tr("Das Protokoll kann nicht geschrieben werden: %s"), wxString::FromUTF8(logFolder)) +
                "\n";
    if (!issuanceWritable)
        text += wxString::Format(Tr("Das Ausstellungsprotokoll kann nicht geschrieben werden: %s"),
                                 wxString::FromUTF8(issuancePath)) +
                "\n";
    text += Tr("Aktivierungen sind möglich, werden aber nicht aufgezeichnet.") + "\n\n" + Fix();
    return text;
}

// Points to freeing space rather than group membership, since adding the user to a group does
// nothing for a full disk.
wxString RecordsNoSpaceWarning(const std::string& path) {
    return wxString::Format(Tr("Kein Speicherplatz für die Aufzeichnung: %s"), wxString::FromUTF8(path)) + "\n" +
           Tr("Aktivierungen sind möglich, werden aber nicht aufgezeichnet.") + "\n\n" + FreeSpace();
}

// what is appended in parentheses after the path, as given.
wxString RecordsRefusedWarning(const std::string& path, const std::string& what) {
    return wxString::Format(Tr("Das Ausstellungsprotokoll kann nicht geschrieben werden: %s"),
                            wxString::FromUTF8(path)) +
           " (" + wxString::FromUTF8(what) + ")\n" +
           Tr("Aktivierungen sind möglich, werden aber nicht aufgezeichnet.") + "\n\n" + CheckFile();
}

// Must follow the failed write directly, because it asks CsvWriter for its last failure, which
// also fills what. A full disk and a refused file get their own remedies; any other problem falls
// through to the group remedy.
wxString IssuanceNotRecordedMessage(const std::string& issuancePath) {
    std::string what;
    const Quarvel::FileProblem problem = CsvWriter::LastFailure(what);
    const wxString notWritten =
        wxString::Format(Tr("Der Eintrag im Ausstellungsprotokoll konnte nicht geschrieben werden: %s"),
                         wxString::FromUTF8(issuancePath));
    if (problem == Quarvel::FileProblem::NoSpace)
        return notWritten + " (" + Tr("kein Speicherplatz") + ")\n" + FreeSpace();
    if (problem == Quarvel::FileProblem::NotRegular || problem == Quarvel::FileProblem::Link ||
        problem == Quarvel::FileProblem::Owner)
        return notWritten + " (" + wxString::FromUTF8(what) + ")\n" + CheckFile();
    return wxString::Format(Tr("Der Eintrag im Ausstellungsprotokoll konnte nicht geschrieben werden: %s"),
                            wxString::FromUTF8(issuancePath)) +
           "\n" + Fix();
}

// Splits at the first ": ". Example: "timed out: after 5000 ms" gives cause "timed out" and detail
// ": after 5000 ms", so the result is the translated cause followed by the untouched detail.
// Without ": " the whole string is the cause and detail is empty; an unknown cause returns the
// input unchanged.
wxString TransportProblemText(const std::string& problem) {
    const size_t colon = problem.find(": ");
    const std::string cause = problem.substr(0, colon);
    const wxString detail = colon == std::string::npos ? wxString() : wxString::FromUTF8(problem.substr(colon));
    if (cause == "not an https URL") return Tr("keine https-Adresse") + detail;
    if (cause == "malformed URL") return Tr("fehlerhafte Adresse") + detail;
    if (cause == "DNS lookup failed") return Tr("Namensauflösung fehlgeschlagen") + detail;
    if (cause == "connection failed") return Tr("Verbindung fehlgeschlagen") + detail;
    if (cause == "timed out") return Tr("Zeitüberschreitung") + detail;
    if (cause == "TLS verification failed") return Tr("TLS-Prüfung fehlgeschlagen") + detail;
    if (cause == "TLS handshake failed") return Tr("TLS-Verbindungsaufbau fehlgeschlagen") + detail;
    return wxString::FromUTF8(problem);
}
