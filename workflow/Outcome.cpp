#include "workflow/Outcome.h"

#include <pwd.h>
#include <unistd.h>

#include <wx/intl.h>

#include "workflow/IssueCardWorkflow.h"

namespace {

// Sources are UTF-8; a narrow literal would go through the "C" locale and lose umlauts.
wxString Tr(const char* utf8) { return wxGetTranslation(wxString::FromUTF8(utf8)); }

// The texts of the error codes, for causes that have no finer text.
wxString CodeText(int code) {
    switch (code) {
    case IssueCardWorkflow::ERROR_SELECT_CARD:
        return Tr("Es wurde keine Karte gefunden! Bitte stellen Sie sicher, dass genau eine Karte eingelegt ist.");
    case IssueCardWorkflow::ERROR_CARD_TYPE:
        return Tr("Die ausgewählte Karte kann nicht aktiviert werden (Kartentyp)");
    case IssueCardWorkflow::ERROR_SERVER_SESSION:
        return Tr("Fehler bei der Kommunikation zum Quarvel Server. Bitte stellen Sie sicher, dass eine "
                  "Internetverbindung besteht.");
    case IssueCardWorkflow::ERROR_CONTRACT:
        return Tr("Die eingelegte Karte kann nicht aktiviert werden.");
    case IssueCardWorkflow::ERROR_ALREADY_ACTIVATED:
        return Tr("Die eingelegte Karte ist bereits aktiviert.");
    case IssueCardWorkflow::ERROR_CANCELLED:
        return Tr("Die Aktivierung wurde abgebrochen. Die Karte kann erneut aktiviert werden.");
    default:
        return Tr("Fehler bei der Aktivierung");
    }
}

// Support needs to know which card it is about.
wxString ChipLine(const std::string& chipId) {
    if (chipId.empty()) return wxString();
    return "\n\n" + wxString::Format(Tr("Chip-ID der Karte: %s"), wxString::FromUTF8(chipId));
}

} // namespace

wxString FailureMessage(int code, FailureCause cause, const std::string& chipId) {
    switch (cause) {
    case FailureCause::None:
        return wxString();
    case FailureCause::CardStuck:
        // Only the issuer can finish or reset such a card; the chip id is what its support asks for.
        return wxString::Format(Tr("Die Karte wurde beschrieben, aber der Quarvel Server hat die Aktivierung nicht "
                                   "bestätigt. Die Karte kann nicht erneut aktiviert werden. Bitte wenden Sie sich "
                                   "an den Support von Quarvel und nennen Sie die Chip-ID %s."),
                                chipId.empty() ? Tr("(unbekannt)") : wxString::FromUTF8(chipId));
    case FailureCause::CardBusy:
        return Tr("Die eingelegte Karte wird gerade von einem anderen Programm aktiviert. Bitte warten Sie, bis "
                  "diese Aktivierung beendet ist.");
    case FailureCause::ModuleNotLoaded:
        return Tr("Die Kartensoftware (PKCS#11-Modul libSelvioP11.so) konnte nicht geladen werden. Bitte "
                  "installieren Sie die Kartensoftware von Quarvel und starten Sie das Programm neu.");
    case FailureCause::SeveralCards:
        return Tr("Es ist mehr als eine Karte eingelegt. Bitte lassen Sie nur die Karte eingesteckt, die aktiviert "
                  "werden soll.");
    case FailureCause::ServiceUnreachable:
        return CodeText(IssueCardWorkflow::ERROR_SERVER_SESSION);
    case FailureCause::ServiceStepFailed:
        return Tr("Der Quarvel Server hat einen Schritt der Aktivierung nicht ausgeführt oder nicht rechtzeitig "
                  "geantwortet. Bitte versuchen Sie es später noch einmal; bleibt der Fehler, wenden Sie sich an "
                  "den Quarvel Support.") +
               ChipLine(chipId);
    case FailureCause::StepFailed:
        return Tr("Die Karte konnte nicht fertig aktiviert werden. Bitte lassen Sie die Karte während der "
                  "Aktivierung eingesteckt und wenden Sie sich an den Quarvel Support.") +
               ChipLine(chipId);
    case FailureCause::NoCard:
        return CodeText(IssueCardWorkflow::ERROR_SELECT_CARD);
    case FailureCause::CardType:
        return CodeText(IssueCardWorkflow::ERROR_CARD_TYPE);
    case FailureCause::AlreadyActivated:
        return CodeText(IssueCardWorkflow::ERROR_ALREADY_ACTIVATED);
    case FailureCause::ContractRefused:
        return CodeText(IssueCardWorkflow::ERROR_CONTRACT);
    case FailureCause::Cancelled:
        return CodeText(IssueCardWorkflow::ERROR_CANCELLED);
    case FailureCause::WaitInterrupted:
        return Tr("Das Warten auf die Karte wurde abgebrochen.");
    case FailureCause::AnotherInstance:
        return Tr("Quarvel Fenrola läuft bereits.");
    case FailureCause::NamedCardAbsent:
        return wxString::Format(Tr("Die Karte mit der Seriennummer %s ist nicht eingelegt."),
                                wxString::FromUTF8(chipId));
    default:
        return CodeText(code);
    }
}

namespace {

std::string UserName() {
    const passwd* user = getpwuid(geteuid());
    return user && user->pw_name ? user->pw_name : std::to_string(geteuid());
}

wxString Fix() {
    const wxString user = wxString::FromUTF8(UserName());
    return wxString::Format(Tr("Abhilfe: den Benutzer „%s“ in die Gruppe „%s“ aufnehmen (sudo adduser %s %s) und "
                               "neu anmelden, oder das Paket „%s“ installieren, das die Ordner anlegt."),
                            user, FENROLA_OPERATOR_GROUP, user, FENROLA_OPERATOR_GROUP, FENROLA_PACKAGE_NAME);
}

} // namespace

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

wxString IssuanceNotRecordedMessage(const std::string& issuancePath) {
    return wxString::Format(Tr("Der Eintrag im Ausstellungsprotokoll konnte nicht geschrieben werden: %s"),
                            wxString::FromUTF8(issuancePath)) +
           "\n" + Fix();
}
