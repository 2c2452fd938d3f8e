#include "app/MainFrame.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include <wx/aboutdlg.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/combobox.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/mimetype.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>
#include <wx/wfstream.h>
#include <wx/zstream.h>

#include "app/CertStore.h"
#include "app/Accessibility.h"
#include "app/InputValidation.h"
#include "app/IssuanceTable.h"
#include "app/ManualPage.h"
#include "app/ShowCertificate.h"
#include "app/TextViewer.h"
#include "app/Version.h"
#include "app/icon.h"
#include "lib/Base64.h"
#include "lib/FileAndDirectory.h"
#include "lib/HexConversion.h"
#include "lib/Logging.h"
#include "lib/OpenSslPtr.h"
#include "lib/wxHelper.h"
#include "workflow/CsvWriter.h"
#include "workflow/DetailRecord.h"
#include "workflow/IssueCardWorkflow.h"
#include "workflow/Outcome.h"

namespace {

const char* const kMakerSite = "https://www.quarvel.at";
const char* const kSupportPage = "https://www.quarvel.at/Support/Registrierkassenpflicht.aspx";

constexpr int kBorder = 3;
constexpr int kMinWidth = 600;
constexpr int kMinHeightDetailsHidden = 525;
constexpr int kMinHeightDetailsShown = 625;
// The service is called slow after this many seconds without an answer.
constexpr int kSlowServiceSeconds = 3;

// Sources are UTF-8; a narrow literal would go through the "C" locale and lose umlauts.
wxString Tr(const char* utf8) { return wxGetTranslation(wxString::FromUTF8(utf8)); }

Quarvel::LibLogging* Log() { return Quarvel::LibLogging::GetHandle(0); }

// The text for a run whose issuance-log line is missing, empty otherwise.
wxString IssuanceNote(const IssueCardWorkflow& worker) {
    return worker.IssuanceRecorded() ? wxString() : IssuanceNotRecordedMessage(CsvWriter::GetFileName());
}

wxString DialogNote(const wxString& note) { return note.empty() ? wxString() : "\n\n" + note; }

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(MainFrame, wxFrame)
    EVT_BUTTON(MainFrame::ID_ACTIVATE, MainFrame::evt_OnClick)
    EVT_BUTTON(MainFrame::ID_SHOW_CERT, MainFrame::evt_show_sig)
    EVT_BUTTON(MainFrame::ID_DETAILS, MainFrame::evt_details)
    EVT_BUTTON(MainFrame::ID_HILFE, MainFrame::evt_hilfe)
    EVT_TIMER(wxID_ANY, MainFrame::OnRunTimer)
    EVT_MENU(MainFrame::ID_MENU_CLOSE, MainFrame::evt_menu_close)
    EVT_MENU(MainFrame::ID_MENU_ABOUT, MainFrame::evt_menu_about)
    EVT_MENU(MainFrame::ID_MENU_AUSSTELLUNGEN, MainFrame::evt_menu_ausstellungen)
    EVT_COMMAND(wxID_ANY, wxEVT_ICWF_SUCCESS, MainFrame::evt_success)
    EVT_COMMAND(wxID_ANY, wxEVT_ICWF_ERROR, MainFrame::evt_error)
    EVT_COMMAND(wxID_ANY, wxEVT_SETGAUGERANGE, MainFrame::evt_gauge_setrange)
    EVT_COMMAND(wxID_ANY, wxEVT_SETGAUGEVALUE, MainFrame::evt_gauge_setvalue)
    EVT_COMMAND(wxID_ANY, wxEVT_SETUPDATEGAUGE, MainFrame::evt_gauge_update)
    EVT_COMMAND(wxID_ANY, wxEVT_SETGAUGEFINISHED, MainFrame::evt_gauge_finished)
    EVT_COMMAND(wxID_ANY, wxEVT_ICWF_NOCANCEL, MainFrame::OnNoCancel)
    EVT_BUTTON(MainFrame::ID_CANCEL, MainFrame::evt_cancel)
    EVT_MENU(MainFrame::ID_MENU_PROTOKOLL, MainFrame::evt_menu_protokoll)
    EVT_CHAR_HOOK(MainFrame::OnCharHook)
    EVT_CLOSE(MainFrame::OnClose)
wxEND_EVENT_TABLE()
    // clang-format on

    MainFrame::MainFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
                         long /*style*/)
    : wxFrame(parent, id, title, pos, size, wxDEFAULT_FRAME_STYLE), m_RunTimer(this) {
    m_Panel = new wxPanel(this, wxID_ANY);

    m_MenuBar = new wxMenuBar();
    wxMenu* fileMenu = new wxMenu();
    fileMenu->Append(ID_MENU_AUSSTELLUNGEN, Tr("&Ausstellungen anzeigen"));
    fileMenu->Append(ID_MENU_PROTOKOLL, Tr("&Protokoll anzeigen"));
    fileMenu->AppendSeparator();
    fileMenu->Append(ID_MENU_CLOSE, Tr("&Beenden") + "\tCtrl+Q");
    m_MenuBar->Append(fileMenu, Tr("&Datei"));
    wxMenu* helpMenu = new wxMenu();
    helpMenu->Append(ID_MENU_ABOUT, Tr("Ü&ber Quarvel"));
    m_MenuBar->Append(helpMenu, Tr("&Hilfe"));
    SetMenuBar(m_MenuBar);

    // Created in the order they are seen, top to bottom: that is the Tab order.
    m_Logo = new wxStaticBitmap(m_Panel, wxID_ANY, wxNullBitmap);
    wxArrayString kinds;
    for (const NumberKind& kind : kNumberKinds) kinds.Add(Tr(kind.label));
    // The names let tests and UI automation find the controls.
    m_KindChoice = new wxComboBox(m_Panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, kinds,
                                  wxCB_DROPDOWN | wxCB_READONLY, wxDefaultValidator, "kindChoice");
    m_NumberField = new wxTextCtrl(m_Panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                   wxTE_PROCESS_ENTER, wxDefaultValidator, "numberField");
    m_EmailLabel =
        new wxStaticText(m_Panel, wxID_ANY, Tr("e-&Mail Adresse:"), wxDefaultPosition, wxDefaultSize, 0, "emailLabel");
    m_EmailField = new wxTextCtrl(m_Panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  wxTE_PROCESS_ENTER, wxDefaultValidator, "emailField");
    m_StatusLine = new wxStaticText(m_Panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                    wxST_NO_AUTORESIZE, "statusLine");
    m_ActivateButton = new wxButton(m_Panel, ID_ACTIVATE, Tr("A&ktivieren"), wxDefaultPosition, wxDefaultSize, 0,
                                    wxDefaultValidator, "activateButton");
    m_CancelButton = new wxButton(m_Panel, ID_CANCEL, Tr("&Abbrechen"), wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "cancelButton");
    m_Gauge = new wxGauge(m_Panel, wxID_ANY, 10, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL | wxGA_SMOOTH,
                          wxDefaultValidator, "gauge");
    m_ResultBox = new wxStaticBox(m_Panel, wxID_ANY, Tr("Ergebnis"));
    m_SerialHeading = new wxStaticText(m_Panel, wxID_ANY, Tr("Zertifikatsseriennummer:"));
    m_HexLabel = new wxStaticText(m_Panel, wxID_ANY, Tr("HE&X:"));
    m_SerialHex = new wxTextCtrl(m_Panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_READONLY,
                                 wxDefaultValidator, "serialHex");
    m_CopyHex = new wxButton(m_Panel, ID_COPY_HEX, Tr("K&opieren"), wxDefaultPosition, wxDefaultSize, 0,
                             wxDefaultValidator, "copyHex");
    m_DecLabel = new wxStaticText(m_Panel, wxID_ANY, Tr("DE&C:"));
    m_SerialDec = new wxTextCtrl(m_Panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_READONLY,
                                 wxDefaultValidator, "serialDec");
    m_CopyDec = new wxButton(m_Panel, ID_COPY_DEC, Tr("Ko&pieren"), wxDefaultPosition, wxDefaultSize, 0,
                             wxDefaultValidator, "copyDec");
    m_ShowCertButton = new wxButton(m_Panel, ID_SHOW_CERT, Tr("&Zertifikat anzeigen"), wxDefaultPosition, wxDefaultSize,
                                    0, wxDefaultValidator, "showCertButton");
    m_DetailsText = new wxTextCtrl(m_Panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                   wxTE_MULTILINE | wxTE_READONLY, wxDefaultValidator, "detailsText");
    m_HelpButton = new wxButton(m_Panel, ID_HILFE, Tr("Hil&fe"), wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "helpButton");
    m_DetailsButton = new wxButton(m_Panel, ID_DETAILS, Tr("De&tails..."), wxDefaultPosition, wxDefaultSize, 0,
                                   wxDefaultValidator, "detailsButton");

    m_NumberField->Bind(wxEVT_TEXT_ENTER, &MainFrame::OnFieldEnter, this);
    m_EmailField->Bind(wxEVT_TEXT_ENTER, &MainFrame::OnFieldEnter, this);
    m_KindChoice->Bind(wxEVT_COMBOBOX, &MainFrame::OnKindChanged, this);
    m_CopyHex->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { CopyToClipboard(m_SerialHex->GetValue()); });
    m_CopyDec->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { CopyToClipboard(m_SerialDec->GetValue()); });
    m_Panel->Bind(wxEVT_SIZE, &MainFrame::OnPanelSize, this);

    set_properties();
    do_layout();

    // Start with the details hidden: the toggle below flips this.
    m_DetailsShown = true;
    wxCommandEvent none;
    evt_details(none);
    m_ShowCertButton->Enable(false);
    // Beside "Aktivieren" only while a run goes on.
    m_CancelButton->Hide();
    ClearResult();
    m_KindChoice->SetSelection(0);
    SetUpAccessibility();
    SetStatusLine(Tr("Kartenleser werden gesucht …"));
    m_NumberField->SetFocus();
}

void MainFrame::SetUpAccessibility() {
    // The kind choice is the number field's label: the field is named after the chosen kind.
    SetAccessibleName(m_KindChoice, Tr("Art der Nummer"));
    SetAccessibleName(m_NumberField, m_KindChoice->GetStringSelection());
    SetLabelledBy(m_NumberField, m_KindChoice);
    BindLabel(m_EmailLabel, m_EmailField);
    BindLabel(m_HexLabel, m_SerialHex);
    BindLabel(m_DecLabel, m_SerialDec);
    SetAccessibleName(m_CopyHex, Tr("Seriennummer HEX kopieren"));
    SetAccessibleName(m_CopyDec, Tr("Seriennummer DEC kopieren"));
    SetAccessibleName(m_Gauge, Tr("Fortschritt"));
    SetAccessibleName(m_DetailsText, Tr("Details"));
    SetAccessibleName(m_StatusLine, Tr("Status"));
    MakeReadOnlyChoice(m_KindChoice);
    // Tab follows what is seen, whatever the toolkit's own order would be.
    wxWindow* const order[] = {m_KindChoice,  m_NumberField, m_EmailField,   m_ActivateButton, m_CancelButton,
                               m_SerialHex,   m_CopyHex,     m_SerialDec,    m_CopyDec,        m_ShowCertButton,
                               m_DetailsText, m_HelpButton,  m_DetailsButton};
    for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i) order[i]->MoveAfterInTabOrder(order[i - 1]);
}

void MainFrame::OnFieldEnter(wxCommandEvent& /*event*/) {
    if (m_Worker || !m_ActivateButton->IsEnabled()) return;
    wxCommandEvent click(wxEVT_BUTTON, ID_ACTIVATE);
    click.SetEventObject(m_ActivateButton);
    evt_OnClick(click);
}

void MainFrame::OnKindChanged(wxCommandEvent& event) {
    event.Skip();
    SetAccessibleName(m_NumberField, m_KindChoice->GetStringSelection());
}

void MainFrame::set_properties() {
    SetTitle(Tr("Aktivierung Quarvel Fenrola"));
    m_KindChoice->SetSelection(0);
    m_DetailsText->SetMinSize(wxSize(433, 80));
    m_ActivateButton->SetDefault();
    SetMinSize(wxSize(kMinWidth, kMinHeightDetailsHidden));
    SetIcon(GetWindowIcon());
    m_Logo->SetBitmap(GetLogoBitmap());
}

void MainFrame::do_layout() {
    wxBoxSizer* frameSizer = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* panelSizer = new wxBoxSizer(wxVERTICAL);

    panelSizer->Add(m_Logo, 0, wxALIGN_CENTER_HORIZONTAL, 0);

    wxFlexGridSizer* inputGrid = new wxFlexGridSizer(2, 2, 0, 0);
    inputGrid->Add(m_KindChoice, 0, wxLEFT | wxTOP | wxBOTTOM | wxALIGN_CENTER_VERTICAL, kBorder);
    inputGrid->Add(m_NumberField, 0, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, kBorder);
    inputGrid->Add(m_EmailLabel, 0, wxALL | wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL, kBorder);
    inputGrid->Add(m_EmailField, 0, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, kBorder);
    inputGrid->AddGrowableCol(1);
    panelSizer->Add(inputGrid, 0, wxEXPAND, 0);

    // The status line beside the button it is about.
    wxBoxSizer* actionRow = new wxBoxSizer(wxHORIZONTAL);
    actionRow->Add(m_StatusLine, 1, wxALL | wxALIGN_CENTER_VERTICAL, kBorder);
    actionRow->Add(m_ActivateButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, kBorder);
    actionRow->Add(m_CancelButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, kBorder);
    panelSizer->Add(actionRow, 0, wxEXPAND, 0);
    panelSizer->Add(m_Gauge, 0, wxALL | wxEXPAND, kBorder);

    wxStaticBoxSizer* resultSizer = new wxStaticBoxSizer(m_ResultBox, wxVERTICAL);
    resultSizer->Add(m_SerialHeading, 0, wxLEFT | wxRIGHT | wxTOP, kBorder);
    wxFlexGridSizer* serialGrid = new wxFlexGridSizer(2, 3, 0, 0);
    serialGrid->Add(m_HexLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, kBorder);
    serialGrid->Add(m_SerialHex, 1, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, kBorder);
    serialGrid->Add(m_CopyHex, 0, wxALL | wxALIGN_CENTER_VERTICAL, kBorder);
    serialGrid->Add(m_DecLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, kBorder);
    serialGrid->Add(m_SerialDec, 1, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, kBorder);
    serialGrid->Add(m_CopyDec, 0, wxALL | wxALIGN_CENTER_VERTICAL, kBorder);
    serialGrid->AddGrowableCol(1);
    resultSizer->Add(serialGrid, 0, wxEXPAND, 0);
    resultSizer->Add(m_ShowCertButton, 0, wxLEFT | wxRIGHT | wxBOTTOM, kBorder);
    panelSizer->Add(resultSizer, 0, wxALL | wxEXPAND, kBorder);

    panelSizer->Add(m_DetailsText, 1, wxALL | wxEXPAND, kBorder);

    wxBoxSizer* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    buttonRow->Add(m_HelpButton, 0, wxALL, kBorder);
    buttonRow->AddStretchSpacer(1);
    buttonRow->Add(m_DetailsButton, 0, wxALL, kBorder);
    panelSizer->Add(buttonRow, 0, wxEXPAND, 0);

    m_Panel->SetSizer(panelSizer);
    frameSizer->Add(m_Panel, 1, wxEXPAND, 0);
    SetSizer(frameSizer);
    UpdateLayout();
    frameSizer->Fit(this);
    Layout();
    Centre();
}

void MainFrame::UpdateLayout() {
    // The sizes the controls took when created may predate their final font
    // (the desktop's text scale): ask them again.
    for (wxWindow* child : m_Panel->GetChildren()) {
        if (child == m_Logo) continue;
        child->SetMinSize(wxDefaultSize);
        child->InvalidateBestSize();
    }
    // Wide enough for a 20-byte serial in hex ("0x" + 40 digits) and in decimal (49 digits).
    const int serialWidth = std::max(m_SerialHex->GetTextExtent("0x" + wxString('D', 40)).x,
                                     m_SerialDec->GetTextExtent(wxString('8', 49)).x) +
                            m_SerialHex->GetCharWidth() * 3;
    m_SerialHex->SetMinSize(wxSize(serialWidth, -1));
    m_SerialDec->SetMinSize(wxSize(serialWidth, -1));
    // Two lines of status, so that a long card line or a stage does not move the layout.
    m_StatusLine->SetMinSize(wxSize(m_StatusLine->GetCharWidth() * 30, m_StatusLine->GetCharHeight() * 2 + 2));
    // GTK's own width for a combo grows faster than its text: the longest kind plus the arrow is enough.
    int longestKind = 0;
    for (unsigned i = 0; i < m_KindChoice->GetCount(); ++i)
        longestKind = std::max(longestKind, m_KindChoice->GetTextExtent(m_KindChoice->GetString(i)).x);
    m_KindChoice->SetMinSize(wxSize(longestKind + m_KindChoice->GetCharHeight() * 4, -1));
    // Room for a long e-mail address; the number field shares the column.
    m_NumberField->SetMinSize(wxSize(
        m_NumberField->GetTextExtent("buchhaltung@example-firma.co.at").x + m_NumberField->GetCharWidth() * 2, -1));
    m_DetailsText->SetMinSize(wxSize(433, std::max(80, m_DetailsText->GetCharHeight() * 5)));
    // The details toggle sets the size limits from the fitted layout.
    m_DetailsShown = !m_DetailsShown;
    wxCommandEvent none;
    evt_details(none);
}

void MainFrame::SetParameter(const std::string& number, const std::string& email, const std::string& kind) {
    m_ParamNumber = number;
    m_ParamEmail = email;
    m_ParamKind = kind;
    m_ParameterMode = true;
}

void MainFrame::EnableControls(bool enable) {
    m_KindChoice->Enable(enable);
    m_NumberField->Enable(enable);
    m_ActivateButton->Enable(enable);
    m_DetailsText->Enable(enable);
    m_EmailField->Enable(enable);
    Update();
}

void MainFrame::evt_OnClick(wxCommandEvent& /*event*/) {
    std::string kind;
    std::string number;
    std::string email;
    if (m_ParameterMode) {
        // Checked at start-up already; no control is touched.
        kind = m_ParamKind;
        number = m_ParamNumber;
        email = m_ParamEmail;
    } else {
        m_DetailsText->Clear();
        EnableControls(false);
        m_ShowCertButton->Enable(false);

        number = Quarvel::WxStr2MB(m_NumberField->GetValue());
        email = Quarvel::WxStr2MB(m_EmailField->GetValue());
        ValidationResult check = ValidateActivationInput(m_KindChoice->GetSelection(), number, email);
        if (check.checkDigitMismatch) {
            // A typo would make an irreversible card for a business that does not exist: correcting is the default.
            wxMessageDialog question(this, Tr(check.text.c_str()), Tr(check.title.c_str()),
                                     wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION | wxCENTRE);
            question.SetYesNoLabels(Tr("Trotzdem aktivieren"), Tr("Korrigieren"));
            if (question.ShowModal() != wxID_YES) {
                EnableControls(true);
                m_NumberField->SetFocus();
                return;
            }
            check = ValidateActivationInput(m_KindChoice->GetSelection(), number, email, true);
        }
        if (!check.ok) {
            wxMessageBox(Tr(check.text.c_str()), Tr(check.title.c_str()), wxICON_ERROR, this);
            EnableControls(true);
            // Back to the input the operator has to correct.
            wxWindow* field = m_NumberField;
            if (check.failedCheck == "e-mail missing" || check.failedCheck == "CheckEMail") field = m_EmailField;
            if (check.failedCheck == "kind selection") field = m_KindChoice;
            field->SetFocus();
            return;
        }
        kind = check.kindText;
        // Nothing of an earlier card may be read as this card's result.
        ClearResult();
        ClearGauge();
    }

    Log()->LogMessage("Aktiviere Karte für " + kind + ": " + number + "; E-Mail: " + email);
    StartActivation(kind, number, email);
}

void MainFrame::StartActivation(const std::string& kind, const std::string& number, const std::string& email) {
    ReleaseWorker(true);
    // No reader poll beside the run; the worker also holds the module for itself.
    if (m_Watcher) m_Watcher->Pause(true);
    m_Worker = new IssueCardWorkflow(this, kind, number, email);
    // The worker stores the certificate, so that its detail record names the
    // file; in parameter mode nothing goes into CertStore.
    if (!m_ParameterMode) {
        const std::string typed = Quarvel::WxStr2MB(m_NumberField->GetValue());
        m_Worker->SetCertificateStore(
            [typed](const std::vector<unsigned char>& der) { return SaveToCertStore(der, typed); });
    }
    if (m_Worker->Create() != wxTHREAD_NO_ERROR || m_Worker->Run() != wxTHREAD_NO_ERROR) {
        // Without a thread no final event would ever come: the window would
        // stay disabled and an unattended run would never end.
        Log()->LogError("error starting activation worker");
        delete m_Worker;
        m_Worker = nullptr;
        if (m_ParameterMode) {
            EndParameterRun(-1);
            return;
        }
        ReadyAgain();
        return;
    }
    wxBeginBusyCursor();
    m_Busy = true;
    m_NoCancel = false;
    m_CancelAsked = false;
    if (!m_ParameterMode) {
        SetStatusLine(Tr("Aktivierung wird gestartet – Karte nicht entfernen"));
        ShowCancel(true);
        // The inputs are disabled now: the keyboard stays in the window, on the one thing it can do.
        m_CancelButton->SetFocus();
        m_RunTimer.Start(1000);
    }
}

MainFrame::~MainFrame() {
    // Joined first: no poll result may arrive for a window that is going.
    m_Watcher.reset();
    m_RunTimer.Stop();
    ReleaseWorker(true);
    // The copies handed to the viewer and the spreadsheet program hold
    // certificates and customers' data: they go with the program.
    for (const std::string& path : m_TempFiles) unlink(path.c_str());
}

bool MainFrame::Show(bool show) {
    const bool changed = wxFrame::Show(show);
    // GTK knows the widgets' real sizes (desktop text scale included) once they are shown.
    if (show && changed) {
        InvalidateBestSize();
        UpdateLayout();
    }
    if (show && !m_ParameterMode && !m_Watcher) {
        m_Watcher = std::make_unique<CardStatusWatcher>(
            [this](const CardStatus& status) {
                // From the watcher's thread: shown on the GUI thread. The
                // destructor joins the watcher before the window goes.
                CallAfter([this, status] { ShowCardStatus(status); });
            },
            std::chrono::milliseconds(1000));
        if (m_Worker) m_Watcher->Pause(true);
    }
    return changed;
}

void MainFrame::ReleaseWorker(bool detach) {
    if (!m_Worker) return;
    if (detach) {
        m_Worker->DetachTarget();
        // Nobody is left to see the run: it stops while it may, else it runs to its end.
        m_Worker->RequestCancel();
    }
    m_Worker->Stop();
    m_Worker->Wait();
    delete m_Worker;
    m_Worker = nullptr;
    EndBusy();
}

void MainFrame::EndBusy() {
    if (!m_Busy) return;
    m_Busy = false;
    wxEndBusyCursor();
}

void MainFrame::OnClose(wxCloseEvent& event) {
    if (m_Worker) {
        if (event.CanVeto()) {
            event.Veto();
            if (CancelPossible()) {
                // The same choice as the cancel button: stop the run, then close.
                wxMessageDialog ask(this,
                                    Tr("Die Aktivierung läuft noch. Soll sie abgebrochen und das Fenster "
                                       "geschlossen werden? Die Karte kann danach erneut aktiviert werden."),
                                    Tr("Aktivierung läuft"), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION | wxCENTRE);
                ask.SetYesNoLabels(Tr("Abbrechen und schließen"), Tr("Weiter aktivieren"));
                if (ask.ShowModal() == wxID_YES && CancelPossible()) {
                    Log()->LogMessage("close: activation cancelled by the operator");
                    m_CloseAfterRun = true;
                    wxCommandEvent cancel(wxEVT_BUTTON, ID_CANCEL);
                    evt_cancel(cancel);
                }
                return;
            }
            // Past the point of no return a card left half-way is of no use.
            Log()->LogMessage("close refused: activation running");
            wxMessageDialog(this,
                            Tr("Die Aktivierung läuft noch. Das Fenster kann erst nach ihrem Ende geschlossen "
                               "werden."),
                            Tr("Aktivierung läuft"), wxOK | wxICON_INFORMATION | wxCENTRE)
                .ShowModal();
            return;
        }
        // Forced close: the run stops while it may, else ends; nothing more is posted to us.
        ReleaseWorker(true);
    }
    event.Skip();
}

void MainFrame::EndParameterRun(int status) {
    // Called from OnRun before the main loop runs, or from a handler inside
    // it: leave the main loop with the status once it is running, so that
    // the process ends through the normal clean-up.
    wxTheApp->CallAfter([status] {
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->Exit(status);
    });
}

void MainFrame::evt_gauge_setvalue(wxCommandEvent& event) { m_PendingGaugeValue = event.GetInt(); }

void MainFrame::evt_gauge_setrange(wxCommandEvent& event) {
    m_GaugeMax = event.GetInt();
    if (m_GaugeMax < m_PendingGaugeValue) m_PendingGaugeValue = m_GaugeMax;
    Log()->LogMessage("max:range= " + std::to_string(m_GaugeMax));
    m_Gauge->SetRange(m_GaugeMax);
    m_Gauge->SetValue(m_PendingGaugeValue);
}

void MainFrame::evt_gauge_update(wxCommandEvent& event) {
    int value = m_Gauge->GetValue() + 1;
    if (value > m_GaugeMax) {
        Log()->LogError("value > max_range");
        value = m_GaugeMax;
    }
    m_Gauge->SetValue(value);
    if (!event.GetString().empty()) {
        // Labels are catalogue keys; a leading line break is layout, not text.
        const wxString label = event.GetString();
        size_t text = 0;
        while (text < label.size() && (label[text] == '\r' || label[text] == '\n')) ++text;
        m_DetailsText->AppendText(label.substr(0, text) + wxGetTranslation(label.substr(text)) + "\r\n");
        m_DetailsText->ShowPosition(m_DetailsText->GetLastPosition());
        m_DetailsText->Refresh();
    }
    if (m_Worker) ShowRunStatus();
    Update();
    // The forced paint above draws the bar with its old length (GTK places
    // the new one later) and leaves nothing to be drawn again: while a step
    // then waits for the service the gauge stood near empty. One more paint
    // in the normal course shows the value as it is.
    m_Gauge->Refresh();
}

void MainFrame::evt_gauge_finished(wxCommandEvent& /*event*/) {
    m_Gauge->SetRange(100);
    m_Gauge->SetValue(100);
}

void MainFrame::evt_success(wxCommandEvent& /*event*/) {
    if (!m_Worker) return;
    EndBusy();
    m_RunTimer.Stop();
    m_Certificate = m_Worker->GetCertificate();
    m_SavedCertPath = m_Worker->GetCertStorePath();
    const std::string serial = m_Worker->GetCertificateSerial();
    const std::string decimal = SerialToDecimal(serial);
    const wxString recordNote = IssuanceNote(*m_Worker);
    ShowSerial(serial);

    if (m_ParameterMode) {
        if (!recordNote.empty()) std::fprintf(stderr, "quarvel-fenrola: %s\n", recordNote.utf8_str().data());
        // The process ends through the main loop; the worker is joined first.
        ReleaseWorker(false);
        Log()->LogMessage("Die Aktivierung war erfolgreich, exit(0)");
        EndParameterRun(0);
        return;
    }

    // The worker has only to leave its idle wait: joined before the dialog.
    ReleaseWorker(false);
    m_ShowCertButton->Enable(!m_Certificate.empty());
    ReadyAgain();
    SetStatusLine(Tr("Die Aktivierung war erfolgreich!"));

    // The serial and the file, so that nothing has to be read off elsewhere.
    wxString text = Tr("Die Aktivierung war erfolgreich!") + "\n\n" + Tr("Zertifikatsseriennummer:") + "\n" +
                    Tr("HEX:") + " " + wxString::FromUTF8(serial) + "\n" + Tr("DEC:") + " " +
                    wxString::FromUTF8(decimal) + "\n\n";
    if (!m_SavedCertPath.empty())
        text += Tr("Das Zertifikat wurde gespeichert unter:") + "\n" + wxString::FromUTF8(m_SavedCertPath);
    else
        text += Tr("Das Zertifikat konnte nicht im Ordner CertStore gespeichert werden.");
    text += DialogNote(recordNote);
    wxMessageDialog(this, text, Tr("Aktivierung erfolgreich!"), wxOK | wxICON_INFORMATION | wxCENTRE | wxSTAY_ON_TOP)
        .ShowModal();
    m_NumberField->SetFocus();
}

void MainFrame::evt_error(wxCommandEvent& event) {
    if (!m_Worker) return;
    const int code = event.GetInt();
    // A refused contract also says what the service answered, in the dialog and in Details.
    const wxString refusal = ServiceRefusalText(
        m_Worker->GetFailureCause(),
        RefusalResult(m_Worker->GetFailureCause(), m_Worker->HasServiceResult(), m_Worker->GetServiceResult()));
    wxString message = m_Worker->GetErrorMessage();
    if (!refusal.empty()) {
        message += "\n" + refusal;
        m_DetailsText->AppendText(refusal + "\r\n");
    }
    const wxString recordNote = IssuanceNote(*m_Worker);
    const std::string refusedCard = m_Worker->GetSelectedCard().tokenSerial;
    EndBusy();
    m_RunTimer.Stop();
    ReleaseWorker(false);
    m_ShowCertButton->Enable(false);

    if (m_ParameterMode) {
        if (!recordNote.empty()) std::fprintf(stderr, "quarvel-fenrola: %s\n", recordNote.utf8_str().data());
        Log()->LogError("ErrorCode: " + std::to_string(code));
        Log()->LogError("Es ist ein Fehler aufgetreten, exit(-1)");
        EndParameterRun(-1);
        return;
    }

    // Every failed run is reported, whatever its code; no earlier serial stays shown.
    ClearResult();
    ClearGauge();
    m_Certificate.clear();
    // A card refused as already activated: its certificate's serial, as the status line showed it.
    if (code == IssueCardWorkflow::ERROR_ALREADY_ACTIVATED && m_HaveCardStatus &&
        m_LastCardStatus.kind == CardStatus::Activated && !refusedCard.empty() &&
        wxString::FromUTF8(m_LastCardStatus.tokenSerial).Trim() == wxString::FromUTF8(refusedCard).Trim())
        ShowSerial("0x" + m_LastCardStatus.certificateSerialHex);
    ReadyAgain();
    if (message.empty()) message = Tr("Fehler bei der Aktivierung");
    if (code == IssueCardWorkflow::ERROR_CANCELLED) {
        // The operator asked for it: said in the status line and the details, no error box.
        SetStatusLine(message);
        m_DetailsText->AppendText(message + "\r\n");
        return;
    }
    SetStatusLine(Tr("Fehler bei der Aktivierung"));
    wxMessageDialog(this, message + DialogNote(recordNote), Tr("Fehler"),
                    wxOK | wxICON_ERROR | wxCENTRE | wxSTAY_ON_TOP)
        .ShowModal();
    m_NumberField->SetFocus();
}

void MainFrame::ReadyAgain() {
    m_KeepRunStatusUntil = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    ShowCancel(false);
    EnableControls(true);
    m_NumberField->SetFocus();
    if (m_Watcher) m_Watcher->Pause(false);
    if (m_CloseAfterRun) {
        // The operator closed the window and cancelled the run: it has ended now.
        m_CloseAfterRun = false;
        CallAfter([this] { Close(false); });
    }
}

void MainFrame::ShowCancel(bool shown) {
    m_CancelButton->Enable(shown);
    if (m_CancelButton->IsShown() == shown) return;
    m_CancelButton->Show(shown);
    m_Panel->Layout();
}

bool MainFrame::CancelPossible() const { return m_Worker && !m_NoCancel && !m_CancelAsked; }

void MainFrame::evt_cancel(wxCommandEvent& /*event*/) {
    if (!CancelPossible()) return;
    Log()->LogMessage("activation cancelled by the operator");
    m_CancelAsked = true;
    m_Worker->RequestCancel();
    m_CancelButton->Enable(false);
    ShowRunStatus();
}

void MainFrame::OnNoCancel(wxCommandEvent& /*event*/) {
    if (!m_Worker) return;
    m_NoCancel = true;
    m_CancelButton->Enable(false);
    ShowRunStatus();
}

void MainFrame::OnCharHook(wxKeyEvent& event) {
    // Esc is the cancel button's key while a run goes on; otherwise the
    // toolkit's (closing a drop-down list, for one).
    if (event.GetKeyCode() == WXK_ESCAPE && m_Worker && !m_ParameterMode) {
        wxCommandEvent cancel(wxEVT_BUTTON, ID_CANCEL);
        evt_cancel(cancel);
        return;
    }
    event.Skip();
}

void MainFrame::ShowSerial(const std::string& hexSerial) {
    const std::string decimal = SerialToDecimal(hexSerial);
    m_SerialHex->ChangeValue(wxString::FromUTF8(hexSerial));
    m_SerialDec->ChangeValue(wxString::FromUTF8(decimal));
    m_CopyHex->Enable(!hexSerial.empty());
    m_CopyDec->Enable(!decimal.empty());
}

void MainFrame::ClearGauge() { m_Gauge->SetValue(0); }

void MainFrame::ClearResult() {
    m_SerialHex->ChangeValue(wxEmptyString);
    m_SerialDec->ChangeValue(wxEmptyString);
    m_CopyHex->Enable(false);
    m_CopyDec->Enable(false);
}

void MainFrame::CopyToClipboard(const wxString& text) {
    if (text.empty()) return;
    wxClipboardLocker locker;
    if (!locker) return;
    wxTheClipboard->SetData(new wxTextDataObject(text));
    wxTheClipboard->Flush();
}

void MainFrame::SetStatusLine(const wxString& text) {
    if (text == m_StatusText) return;
    m_StatusText = text;
    m_StatusLine->SetLabel(text);
    m_StatusLine->SetToolTip(text);
    const int width = m_StatusLine->GetSize().GetWidth();
    if (width > 0) m_StatusLine->Wrap(width);
}

void MainFrame::OnPanelSize(wxSizeEvent& event) {
    event.Skip();
    // Re-wrap the status line for its new width once the sizer has placed it.
    CallAfter([this] {
        m_StatusLine->SetLabel(m_StatusText);
        const int width = m_StatusLine->GetSize().GetWidth();
        if (width > 0) m_StatusLine->Wrap(width);
    });
}

wxString MainFrame::CardStatusText(const CardStatus& status) {
    const wxString serial = wxString::FromUTF8(status.tokenSerial).Trim();
    // The card in the operator's words: the module's model names mean nothing at the counter.
    const wxString card = status.family.empty()
                              ? Tr("Karte einer anderen Art (keine Fenrola-Karte)")
                              : wxString::Format(Tr("Fenrola-Karte (%s)"), wxString::FromUTF8(status.family));
    const wxString which = serial.empty() ? card : wxString::Format(Tr("%s, Seriennummer %s"), card, serial);
    switch (status.kind) {
    case CardStatus::ModuleMissing: return Tr("Kartensoftware nicht gefunden (libSelvioP11.so)");
    case CardStatus::NoReader: return Tr("Kein Kartenleser");
    case CardStatus::NoCard: return Tr("Keine Karte");
    case CardStatus::SeveralCards: return Tr("Mehr als eine Karte eingelegt");
    case CardStatus::Blank: return wxString::Format(Tr("%s: nicht aktiviert"), which);
    case CardStatus::Activated:
        return wxString::Format(Tr("%s: bereits aktiviert (Zertifikat %s)"), which,
                                "0x" + wxString::FromUTF8(status.certificateSerialHex));
    case CardStatus::OtherCard: return wxString::Format(Tr("%s: kann nicht aktiviert werden (Kartentyp)"), which);
    case CardStatus::HoldsCertificate:
        // Without a confirmed activation on record here, only what the card shows is known.
        return wxString::Format(Tr("%s: enthält bereits ein Zertifikat (%s)"), which,
                                "0x" + wxString::FromUTF8(status.certificateSerialHex));
    case CardStatus::Stuck:
        return wxString::Format(Tr("%s: Aktivierung unvollständig (Chip-ID %s)"), which,
                                wxString::FromUTF8(status.chipId));
    }
    return wxString();
}

void MainFrame::ShowCardStatus(const CardStatus& status) {
    // A poll that ended as a run started says nothing about the run.
    if (m_Worker) return;
    m_LastCardStatus = status;
    m_HaveCardStatus = true;
    // A run's last word stays readable a moment before the readers' state takes over.
    if (std::chrono::steady_clock::now() < m_KeepRunStatusUntil) return;
    SetStatusLine(CardStatusText(status));
}

wxString MainFrame::RunStatusText(const wxString& stage, int serviceWaitSeconds) {
    wxString what;
    if (serviceWaitSeconds >= kSlowServiceSeconds)
        what = wxString::Format(Tr("Warte auf Antwort des Quarvel Servers (%d s)"), serviceWaitSeconds);
    else if (stage == "Karte fertig aktiviert")
        // The run still closes its sessions and writes its records: not done yet.
        what = Tr("Aktivierung wird abgeschlossen");
    else
        what = wxGetTranslation(stage.AfterLast('\n').AfterLast('\r'));
    if (what.empty()) what = Tr("Aktivierung wird gestartet");
    return wxString::Format(Tr("%s – Karte nicht entfernen"), what);
}

void MainFrame::ShowRunStatus() {
    if (!m_Worker) return;
    if (m_NoCancel)
        SetStatusLine(
            Tr("Die Karte wird beschrieben, die Aktivierung kann nicht mehr abgebrochen werden – Karte "
               "nicht entfernen"));
    else if (m_CancelAsked)
        SetStatusLine(Tr("Aktivierung wird abgebrochen …"));
    else
        SetStatusLine(RunStatusText(m_Worker->GetStage(), m_Worker->ServiceWaitSeconds()));
}

void MainFrame::OnRunTimer(wxTimerEvent& /*event*/) { ShowRunStatus(); }

// Serials may be 20 bytes long, beyond any built-in integer.
std::string MainFrame::SerialToDecimal(const std::string& hexSerial) {
    std::string hex = hexSerial;
    if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) hex.erase(0, 2);
    if (!hex.empty() && hex[0] == '-') hex.erase(0, 1);
    if (hex.empty() || std::any_of(hex.begin(), hex.end(), [](char c) { return Quarvel::HexDigitValue(c) < 0; }))
        return std::string();
    BIGNUM* raw = nullptr;
    if (BN_hex2bn(&raw, hex.c_str()) == 0) return std::string();
    Quarvel::BignumPtr bn(raw);
    Quarvel::OpenSslString dec(BN_bn2dec(bn.get()));
    return dec ? std::string(dec.get()) : std::string();
}

std::string MainFrame::AppendTime_strNumber() {
    return CertStoreFileName(Quarvel::WxStr2MB(m_NumberField->GetValue()), std::time(nullptr));
}

bool MainFrame::save_Cert() {
    // An unwritable folder leaves the activation successful, without a file.
    m_SavedCertPath = SaveToCertStore(m_Certificate, Quarvel::WxStr2MB(m_NumberField->GetValue()));
    return true;
}

std::string MainFrame::KeepTempFile(const std::string& prefix, const std::string& suffix, const std::string& bytes) {
    std::string path = Quarvel::WritePrivateTempFile(Quarvel::GetTempDir(), prefix, suffix, bytes);
    if (!path.empty()) m_TempFiles.push_back(path);
    return path;
}

void MainFrame::ShowNotice(const wxString& text) {
    wxMessageDialog(this, text, Tr("Hinweis"), wxOK | wxICON_INFORMATION | wxCENTRE).ShowModal();
}

void MainFrame::evt_show_sig(wxCommandEvent& /*event*/) {
    if (!Quarvel::CertificateViewerAvailable()) {
        ShowNotice(Tr("Das Programm „certViewerApp“ zum Anzeigen des Zertifikates ist nicht installiert."));
        return;
    }
    const std::string path = KeepTempFile("rksvcert", ".cer", std::string(m_Certificate.begin(), m_Certificate.end()));
    if (path.empty()) {
        Log()->LogError("error writing temporary certificate file");
        return;
    }
    Quarvel::ShowCertificate(path);
}

void MainFrame::evt_menu_ausstellungen(wxCommandEvent& /*event*/) {
    // The toolkit's own error boxes are replaced by one short notice.
    wxLogNull quiet;
    std::unique_ptr<wxFileType> type(wxTheMimeTypesManager->GetFileTypeFromExtension("csv"));
    if (!type) {
        ShowIssuanceTable();
        return;
    }
    // Read without waiting on a FIFO in the log's place.
    std::string content, problem;
    if (!CsvWriter::ReadContent(content, problem)) {
        Log()->LogError("copy: source or dest is NULL");
        Log()->LogError(CsvWriter::GetFileName() + ": " + problem);
        ShowNotice(Tr("Das Ausstellungsprotokoll konnte nicht gelesen werden."));
        return;
    }
    // The program gets a snapshot: changes made there do not reach the log.
    const std::string copy = KeepTempFile("", ".csv", content);
    if (copy.empty()) {
        Log()->LogError("error writing temporary copy of the issuance log");
        return;
    }
    wxString command;
    const bool found =
        type->GetOpenCommand(&command, wxFileType::MessageParameters(wxString::FromUTF8(copy), wxEmptyString));
    type.reset();
    if (!found || command.empty() || wxExecute(command, wxEXEC_ASYNC) == 0) ShowIssuanceTable();
}

void MainFrame::ShowIssuanceTable() {
    const std::string path = CsvWriter::GetFileName();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    if (!in || in.bad()) {
        ShowNotice(wxString::Format(Tr("Das Ausstellungsprotokoll konnte nicht gelesen werden:\n%s"),
                                    wxString::FromUTF8(path)));
        return;
    }
    IssuanceTable table(this, path, JoinIssuances(content.str(), ReadDetailRecords(DetailRecordPath())));
    table.ShowModal();
}

void MainFrame::evt_details(wxCommandEvent& /*event*/) {
    m_DetailsShown = !m_DetailsShown;
    m_DetailsText->Show(m_DetailsShown);
    m_DetailsButton->SetLabel(Tr(m_DetailsShown ? "Details &verstecken" : "De&tails..."));
    // The fixed sizes unless larger text needs more room.
    SetMinSize(wxDefaultSize);
    SetMaxSize(wxDefaultSize);
    const wxSize fitted = GetSizer() ? GetSizer()->ComputeFittingWindowSize(this) : wxSize(0, 0);
    const int minWidth = std::max(kMinWidth, fitted.GetWidth());
    const int minHeight =
        std::max(m_DetailsShown ? kMinHeightDetailsShown : kMinHeightDetailsHidden, fitted.GetHeight());
    SetMinSize(wxSize(minWidth, minHeight));
    // Without the details nothing can use more height: no empty band.
    if (!m_DetailsShown) SetMaxSize(wxSize(-1, minHeight));
    SetSize(wxSize(std::max(GetSize().GetWidth(), minWidth), minHeight));
    m_Panel->Layout();
    m_DetailsButton->Refresh();
    Refresh();
}

void MainFrame::evt_menu_close(wxCommandEvent& /*event*/) { Close(false); }

wxAboutDialogInfo MainFrame::AboutInfo() const {
    wxAboutDialogInfo info;
    info.SetName("Quarvel Fenrola");
    info.SetVersion(FENROLA_VERSION);
    info.SetDescription(Tr("Aktivierungssoftware für Fenrola Karten der Firma Quarvel GmbH."));
    info.SetWebSite(kMakerSite);
    info.SetIcon(GetWindowIcon());
    return info;
}

void MainFrame::evt_menu_about(wxCommandEvent& /*event*/) { wxAboutBox(AboutInfo(), this); }

void MainFrame::evt_hilfe(wxCommandEvent& /*event*/) {
    // Online the maker's page; without a network or a browser the manual that came with the program.
    if (NetworkAvailable()) {
        wxLogNull quiet; // the toolkit's own error box is replaced below
        if (wxLaunchDefaultBrowser(kSupportPage)) return;
    }
    std::string path;
    const std::string roff = ReadManualPage(path);
    if (!roff.empty()) {
        TextViewer viewer(this, Tr("Handbuch"), wxString::FromUTF8(path),
                          TextViewer::FromFileBytes(RenderManPage(roff)));
        viewer.ShowModal();
        return;
    }
    // The address on a line of its own, so that it is not broken.
    ShowNotice(wxString::Format(Tr("Es konnte kein Browser gestartet werden. Die Hilfe finden Sie unter %s"),
                                wxString("\n") + kSupportPage));
}

bool MainFrame::NetworkAvailable() {
    std::ifstream routes("/proc/net/route");
    std::ostringstream table;
    table << routes.rdbuf();
    return HasDefaultRoute(table.str());
}

std::string MainFrame::ReadManualPage(std::string& path) {
    // Beside the program (relocated install, build tree), then the installed place.
    wxFileName exe(wxStandardPaths::Get().GetExecutablePath());
    exe.RemoveLastDir();
    const std::string prefix = Quarvel::WxStr2MB(exe.GetPath());
    std::vector<std::string> places = {prefix + "/share/man/man1/quarvel-fenrola.1",
                                       prefix + "/dist/quarvel-fenrola.1"};
#ifdef FENROLA_MANDIR
    places.push_back(std::string(FENROLA_MANDIR) + "/man1/quarvel-fenrola.1");
#endif
    wxLogNull quiet;
    for (const std::string& place : places) {
        for (const bool gz : {true, false}) {
            const std::string file = place + (gz ? ".gz" : "");
            if (!wxFileName::FileExists(wxString::FromUTF8(file))) continue;
            wxFileInputStream raw(wxString::FromUTF8(file));
            if (!raw.IsOk()) continue;
            std::string text;
            char buffer[4096];
            auto readAll = [&](wxInputStream& in) {
                while (in.CanRead() || !in.Eof()) {
                    in.Read(buffer, sizeof buffer);
                    if (in.LastRead() == 0) break;
                    text.append(buffer, in.LastRead());
                }
            };
            if (gz) {
                wxZlibInputStream unzipped(raw, wxZLIB_GZIP);
                readAll(unzipped);
            } else {
                readAll(raw);
            }
            if (text.empty()) continue;
            path = file;
            return text;
        }
    }
    return std::string();
}

void MainFrame::evt_menu_protokoll(wxCommandEvent& /*event*/) {
    const std::string path = Log()->GetFileName();
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in) {
        ShowNotice(wxString::Format(Tr("Das Protokoll konnte nicht gelesen werden:\n%s"), wxString::FromUTF8(path)));
        return;
    }
    std::ostringstream content;
    content << in.rdbuf();
    TextViewer viewer(this, Tr("Protokoll"), wxString::FromUTF8(path), TextViewer::FromFileBytes(content.str()));
    viewer.ShowModal();
}
