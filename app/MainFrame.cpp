#include "app/MainFrame.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include <wx/aboutdlg.h>
#include <wx/app.h>
#include <wx/button.h>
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
#include <wx/utils.h>

#include "app/InputValidation.h"
#include "app/ShowCertificate.h"
#include "app/icon.h"
#include "lib/Base64.h"
#include "lib/FileAndDirectory.h"
#include "lib/Logging.h"
#include "lib/wxHelper.h"
#include "workflow/CsvWriter.h"
#include "workflow/IssueCardWorkflow.h"

namespace {

const char* const kMakerSite = "https://www.quarvel.at";
const char* const kSupportPage = "https://www.quarvel.at/Support/Registrierkassenpflicht.aspx";

constexpr int kBorder = 3;
constexpr int kMinWidth = 600;
constexpr int kMinHeightDetailsHidden = 525;
constexpr int kMinHeightDetailsShown = 625;

// Sources are UTF-8; a narrow literal would go through the "C" locale and lose umlauts.
wxString Tr(const char* utf8) {
    return wxGetTranslation(wxString::FromUTF8(utf8));
}

Quarvel::LibLogging* Log() {
    return Quarvel::LibLogging::GetHandle(0);
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct BignumFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct OpenSslFree {
    void operator()(char* text) const { OPENSSL_free(text); }
};

bool WriteFile(const std::string& path, const void* data, size_t size) {
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) return false;
    return size == 0 || std::fwrite(data, 1, size, file.get()) == size;
}

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(MainFrame, wxFrame)
    EVT_BUTTON(MainFrame::ID_ACTIVATE, MainFrame::evt_OnClick)
    EVT_BUTTON(MainFrame::ID_SHOW_CERT, MainFrame::evt_show_sig)
    EVT_BUTTON(MainFrame::ID_DETAILS, MainFrame::evt_details)
    EVT_BUTTON(MainFrame::ID_HILFE, MainFrame::evt_hilfe)
    EVT_MENU(MainFrame::ID_MENU_CLOSE, MainFrame::evt_menu_close)
    EVT_MENU(MainFrame::ID_MENU_ABOUT, MainFrame::evt_menu_about)
    EVT_MENU(MainFrame::ID_MENU_AUSSTELLUNGEN, MainFrame::evt_menu_ausstellungen)
    EVT_COMMAND(wxID_ANY, wxEVT_ICWF_SUCCESS, MainFrame::evt_success)
    EVT_COMMAND(wxID_ANY, wxEVT_ICWF_ERROR, MainFrame::evt_error)
    EVT_COMMAND(wxID_ANY, wxEVT_SETGAUGERANGE, MainFrame::evt_gauge_setrange)
    EVT_COMMAND(wxID_ANY, wxEVT_SETGAUGEVALUE, MainFrame::evt_gauge_setvalue)
    EVT_COMMAND(wxID_ANY, wxEVT_SETUPDATEGAUGE, MainFrame::evt_gauge_update)
    EVT_COMMAND(wxID_ANY, wxEVT_SETGAUGEFINISHED, MainFrame::evt_gauge_finished)
    EVT_CLOSE(MainFrame::OnClose)
wxEND_EVENT_TABLE()
// clang-format on

MainFrame::MainFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                     const wxSize& size, long /*style*/)
    : wxFrame(parent, id, title, pos, size, wxDEFAULT_FRAME_STYLE) {
    m_Panel = new wxPanel(this, wxID_ANY);
    m_ResultBox = new wxStaticBox(m_Panel, wxID_ANY, Tr("Ergebnis"));

    m_MenuBar = new wxMenuBar();
    wxMenu* fileMenu = new wxMenu();
    fileMenu->Append(ID_MENU_AUSSTELLUNGEN, Tr("Ausstellungen anzeigen"));
    fileMenu->AppendSeparator();
    fileMenu->Append(ID_MENU_CLOSE, Tr("Beenden"));
    m_MenuBar->Append(fileMenu, Tr("Datei"));
    wxMenu* helpMenu = new wxMenu();
    helpMenu->Append(ID_MENU_ABOUT, Tr("Uber Quarvel"));
    m_MenuBar->Append(helpMenu, Tr("Hilfe"));
    SetMenuBar(m_MenuBar);

    m_Logo = new wxStaticBitmap(m_Panel, wxID_ANY, wxNullBitmap);
    wxArrayString kinds;
    for (const NumberKind& kind : kNumberKinds) kinds.Add(Tr(kind.label));
    // The names let tests and UI automation find the controls.
    m_KindChoice = new wxComboBox(m_Panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, kinds,
                                  wxCB_DROPDOWN | wxCB_READONLY, wxDefaultValidator, "kindChoice");
    m_NumberField = new wxTextCtrl(m_Panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                   wxDefaultValidator, "numberField");
    m_EmailField = new wxTextCtrl(m_Panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "emailField");
    m_ActivateButton = new wxButton(m_Panel, ID_ACTIVATE, Tr("Aktivieren"));
    m_Gauge = new wxGauge(m_Panel, wxID_ANY, 10, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL | wxGA_SMOOTH,
                          wxDefaultValidator, "gauge");
    m_SerialHex = new wxTextCtrl(m_Panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_READONLY,
                                 wxDefaultValidator, "serialHex");
    m_SerialDec = new wxTextCtrl(m_Panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_READONLY,
                                 wxDefaultValidator, "serialDec");
    m_ShowCertButton = new wxButton(m_Panel, ID_SHOW_CERT, Tr("Zertifikat anzeigen"));
    m_DetailsText = new wxTextCtrl(m_Panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                   wxTE_MULTILINE | wxTE_READONLY, wxDefaultValidator, "detailsText");
    m_HelpButton = new wxButton(m_Panel, ID_HILFE, Tr("Hilfe"));
    m_DetailsButton = new wxButton(m_Panel, ID_DETAILS, Tr("Details..."));

    set_properties();
    do_layout();

    // Start with the details hidden: the toggle below flips this.
    m_DetailsShown = true;
    wxCommandEvent none;
    evt_details(none);
    m_ShowCertButton->Enable(false);
    m_KindChoice->SetSelection(0);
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
    inputGrid->Add(m_KindChoice, 0, wxLEFT | wxTOP | wxBOTTOM, kBorder);
    inputGrid->Add(m_NumberField, 0, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, kBorder);
    inputGrid->Add(new wxStaticText(m_Panel, wxID_ANY, Tr("e-Mail Adresse:")), 0,
                   wxALL | wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL, kBorder);
    inputGrid->Add(m_EmailField, 0, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, kBorder);
    inputGrid->AddGrowableCol(1);
    panelSizer->Add(inputGrid, 0, wxEXPAND, 0);

    panelSizer->Add(m_ActivateButton, 0, wxALL | wxALIGN_RIGHT, kBorder);
    panelSizer->Add(m_Gauge, 0, wxALL | wxEXPAND, kBorder);

    wxStaticBoxSizer* resultSizer = new wxStaticBoxSizer(m_ResultBox, wxVERTICAL);
    wxBoxSizer* serialRow = new wxBoxSizer(wxHORIZONTAL);
    serialRow->Add(new wxStaticText(m_Panel, wxID_ANY, Tr("Zertifikatsseriennummer:")), 0,
                   wxALIGN_CENTER_VERTICAL, 0);
    serialRow->Add(new wxStaticText(m_Panel, wxID_ANY, Tr("HEX:")), 0, wxALL | wxALIGN_CENTER_VERTICAL, kBorder);
    serialRow->Add(m_SerialHex, 1, wxALL | wxALIGN_CENTER_VERTICAL, kBorder);
    serialRow->Add(new wxStaticText(m_Panel, wxID_ANY, Tr("DEC:")), 0, wxALL | wxALIGN_CENTER_VERTICAL, kBorder);
    serialRow->Add(m_SerialDec, 1, wxALL | wxALIGN_CENTER_VERTICAL, kBorder);
    resultSizer->Add(serialRow, 0, wxEXPAND, 0);
    resultSizer->Add(m_ShowCertButton, 0, wxLEFT | wxRIGHT | wxBOTTOM, kBorder);
    panelSizer->Add(resultSizer, 0, wxALL | wxEXPAND, kBorder);

    panelSizer->Add(m_DetailsText, 1, wxALL | wxEXPAND, kBorder);

    wxBoxSizer* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    buttonRow->Add(m_HelpButton, 0, 0, 0);
    buttonRow->Add(m_DetailsButton, 0, 0, 0);
    panelSizer->Add(buttonRow, 1, 0, 0);

    m_Panel->SetSizer(panelSizer);
    frameSizer->Add(m_Panel, 1, wxEXPAND, 0);
    SetSizer(frameSizer);
    frameSizer->Fit(this);
    Layout();
    Centre();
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
        const ValidationResult check = ValidateActivationInput(m_KindChoice->GetSelection(), number, email);
        if (!check.ok) {
            wxMessageBox(wxString::FromUTF8(check.text), wxString::FromUTF8(check.title), wxICON_ERROR, this);
            EnableControls(true);
            return;
        }
        kind = check.kindText;
    }

    Log()->LogMessage("Aktiviere Karte für " + kind + ": " + number + "; E-Mail: " + email);
    StartActivation(kind, number, email);
}

void MainFrame::StartActivation(const std::string& kind, const std::string& number, const std::string& email) {
    ReleaseWorker(true);
    m_Worker = new IssueCardWorkflow(this, kind, number, email);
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
        EnableControls(true);
        return;
    }
    wxBeginBusyCursor();
    m_Busy = true;
}

MainFrame::~MainFrame() {
    ReleaseWorker(true);
}

void MainFrame::ReleaseWorker(bool detach) {
    if (!m_Worker) return;
    if (detach) m_Worker->DetachTarget();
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
            // A run cannot be cancelled, and a card left half-way is of no use.
            Log()->LogMessage("close refused: activation running");
            event.Veto();
            wxMessageDialog(this,
                            Tr("Die Aktivierung läuft noch. Das Fenster kann erst nach ihrem Ende geschlossen "
                               "werden."),
                            Tr("Aktivierung läuft"), wxOK | wxICON_INFORMATION | wxCENTRE)
                .ShowModal();
            return;
        }
        // Forced close: wait for the run to end, with nothing more posted to us.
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

void MainFrame::evt_gauge_setvalue(wxCommandEvent& event) {
    m_PendingGaugeValue = event.GetInt();
}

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
        m_DetailsText->AppendText(event.GetString() + "\r\n");
        m_DetailsText->ShowPosition(m_DetailsText->GetLastPosition());
        m_DetailsText->Refresh();
    }
    Update();
}

void MainFrame::evt_gauge_finished(wxCommandEvent& /*event*/) {
    m_Gauge->SetRange(100);
    m_Gauge->SetValue(100);
}

void MainFrame::evt_success(wxCommandEvent& /*event*/) {
    if (!m_Worker) return;
    EndBusy();
    m_Certificate = m_Worker->GetCertificate();
    const std::string serial = m_Worker->GetCertificateSerial();
    m_SerialHex->ChangeValue(wxString::FromUTF8(serial));
    m_SerialDec->ChangeValue(wxString::FromUTF8(SerialToDecimal(serial)));

    if (m_ParameterMode) {
        // The process ends through the main loop; the worker is joined first.
        ReleaseWorker(false);
        Log()->LogMessage("Die Aktivierung war erfolgreich, exit(0)");
        EndParameterRun(0);
        return;
    }

    save_Cert();
    wxMessageDialog(this, wxString::FromUTF8("Die Aktivierung war erfolgreich!"),
                    wxString::FromUTF8("Aktivierung erfolgreich!"),
                    wxOK | wxICON_INFORMATION | wxCENTRE | wxSTAY_ON_TOP)
        .ShowModal();
    EnableControls(true);
    ReleaseWorker(false);
    m_ShowCertButton->Enable(true);
    EnableControls(true);
}

void MainFrame::evt_error(wxCommandEvent& event) {
    if (!m_Worker) return;
    const int code = event.GetInt();
    const wxString message = m_Worker->GetErrorMessage();
    EndBusy();
    ReleaseWorker(false);
    m_ShowCertButton->Enable(false);
    EnableControls(true);

    if (m_ParameterMode) {
        Log()->LogError("ErrorCode: " + std::to_string(code));
        Log()->LogError("Es ist ein Fehler aufgetreten, exit(-1)");
        EndParameterRun(-1);
        return;
    }

    // Code 0 and unknown codes keep their silence here; the progress text reports them.
    const bool hasDialog = code == IssueCardWorkflow::ERROR_SELECT_CARD || code == IssueCardWorkflow::ERROR_CARD_TYPE ||
                           code == IssueCardWorkflow::ERROR_SERVER_SESSION ||
                           code == IssueCardWorkflow::ERROR_CONTRACT ||
                           code == IssueCardWorkflow::ERROR_ALREADY_ACTIVATED;
    if (!hasDialog) return;
    wxMessageDialog(this, message, Tr("Fehler"), wxOK | wxICON_ERROR | wxCENTRE | wxSTAY_ON_TOP).ShowModal();
}

// Serials may be 20 bytes long, beyond any built-in integer.
std::string MainFrame::SerialToDecimal(const std::string& hexSerial) {
    std::string hex = hexSerial;
    if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) hex.erase(0, 2);
    if (!hex.empty() && hex[0] == '-') hex.erase(0, 1);
    if (hex.empty() || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::string();
    BIGNUM* raw = nullptr;
    if (BN_hex2bn(&raw, hex.c_str()) == 0) return std::string();
    std::unique_ptr<BIGNUM, BignumFree> bn(raw);
    std::unique_ptr<char, OpenSslFree> dec(BN_bn2dec(bn.get()));
    return dec ? std::string(dec.get()) : std::string();
}

std::string MainFrame::AppendTime_strNumber() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);

    wxString number = m_NumberField->GetValue();
    const wxString forbidden = wxFileName::GetForbiddenChars(wxPATH_NATIVE);
    for (wxUniChar c : forbidden) number.Replace(wxString(c), "_");
    const wxString separators = wxFileName::GetPathSeparators(wxPATH_NATIVE);
    if (!separators.empty()) number.Replace(wxString(separators[0]), "_");

    char date[128];
    char time[128];
    if (std::strftime(date, sizeof date, "%Y-%m-%d", &local) == 0) date[0] = '\0';
    if (std::strftime(time, sizeof time, "%H-%M-%S", &local) == 0) time[0] = '\0';
    return std::string("Registrierkasse") + "_" + Quarvel::WxStr2MB(number) + "_" + date + "_" + time + ".txt";
}

bool MainFrame::save_Cert() {
    const std::string pem = Quarvel::PemFromDer(m_Certificate);

    const std::string folder = Quarvel::WxStr2MB(wxFileName::GetHomeDir()) + "/CertStore";
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        mkdir(folder.c_str(), 0777);
        Log()->LogMessage("CertStore folder created");
    }
    // An unwritable folder leaves the activation successful, without a file.
    WriteFile(folder + "/" + AppendTime_strNumber(), pem.data(), pem.size());
    return true;
}

void MainFrame::evt_show_sig(wxCommandEvent& /*event*/) {
    const std::string path = Quarvel::GenerateTempFilename(Quarvel::GetTempDir(), "rksvcert") + ".cer";
    if (!WriteFile(path, m_Certificate.data(), m_Certificate.size())) return;
    Quarvel::ShowCertificate(path);
}

void MainFrame::evt_menu_ausstellungen(wxCommandEvent& /*event*/) {
    const std::string copy = Quarvel::GenerateTempFilename(Quarvel::GetTempDir(), "") + ".csv";
    if (!Quarvel::CopyFile(CsvWriter::GetFileName(), copy)) return;
    // No dialog for anything that goes wrong here: no program, no command, no start.
    wxLogNull quiet;
    std::unique_ptr<wxFileType> type(wxTheMimeTypesManager->GetFileTypeFromExtension("csv"));
    if (!type) return;
    wxString command;
    const bool found =
        type->GetOpenCommand(&command, wxFileType::MessageParameters(wxString::FromUTF8(copy), wxEmptyString));
    type.reset();
    if (found && !command.empty()) wxExecute(command, wxEXEC_ASYNC);
}

void MainFrame::evt_details(wxCommandEvent& /*event*/) {
    m_DetailsShown = !m_DetailsShown;
    m_DetailsText->Show(m_DetailsShown);
    m_DetailsButton->SetLabel(Tr(m_DetailsShown ? "Details verstecken" : "Details..."));
    const int minHeight = m_DetailsShown ? kMinHeightDetailsShown : kMinHeightDetailsHidden;
    SetMinSize(wxSize(kMinWidth, minHeight));
    SetSize(wxSize(GetSize().GetWidth(), minHeight));
    m_Panel->Layout();
    m_DetailsButton->Refresh();
    Refresh();
}

void MainFrame::evt_menu_close(wxCommandEvent& /*event*/) {
    Close(false);
}

void MainFrame::evt_menu_about(wxCommandEvent& /*event*/) {
    wxAboutDialogInfo info;
    info.SetName("Quarvel Fenrola");
    info.SetDescription(Tr("Aktivierungssoftware für Fenrola Karten der Firma Quarvel GmbH."));
    info.SetWebSite(kMakerSite);
    info.SetIcon(GetWindowIcon());
    wxAboutBox(info, this);
}

void MainFrame::evt_hilfe(wxCommandEvent& /*event*/) {
    // The toolkit would put up an error box when no browser starts; the help
    // button stays silent instead.
    wxLogNull quiet;
    wxLaunchDefaultBrowser(kSupportPage);
}
