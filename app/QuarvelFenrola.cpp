#include "app/QuarvelFenrola.h"

#include <cstdio>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <wx/cmdline.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include "app/CommandLine.h"
#include "app/ConsoleApp.h"
#include "app/InputValidation.h"
#include "app/InstanceSignal.h"
#include "app/Translations.h"
#include "app/MainFrame.h"
#include "app/Version.h"
#include "lib/FileAndDirectory.h"
#include "lib/Logging.h"
#include "lib/http/HttpLogging.h"
#include "lib/scPKCS11Logging.h"
#include "lib/wxHelper.h"
#include "workflow/CsvWriter.h"
#include "workflow/Records.h"

// Last: Xlib defines macros (None, Status, ...) that clash with our names.
#include <X11/Xlib.h>

using Quarvel::LibLogging;

namespace {

// Sources are UTF-8; a narrow literal would go through the "C" locale and lose umlauts.
wxString Tr(const char* utf8) {
    return wxGetTranslation(wxString::FromUTF8(utf8));
}

std::optional<std::string> OptionValue(const wxCmdLineParser& parser, const char* name) {
    wxString value;
    if (!parser.Found(name, &value)) return std::nullopt;
    return Quarvel::WxStr2MB(value);
}

} // namespace

wxIMPLEMENT_APP_NO_MAIN(MyApp);

MyApp::MyApp() : m_RunMode(0) {
    // Before the toolkit opens the display, so that the worker thread may use Xlib.
    OpenProgramLog([] { XInitThreads(); });
}

MyApp::~MyApp() = default;

void MyApp::OnInitCmdLine(wxCmdLineParser& parser) {
    // The help texts are catalogue keys; no catalogue is loaded while the
    // command line is parsed, so the keys themselves are shown.
    static const wxString numberHelp = wxGetTranslation("strNumber");
    static const wxString emailHelp = wxGetTranslation("strEmail");
    static const wxScopedCharBuffer numberHelpText = numberHelp.utf8_str();
    static const wxScopedCharBuffer emailHelpText = emailHelp.utf8_str();
    static const wxCmdLineEntryDesc desc[] = {
        {wxCMD_LINE_OPTION, "UID", nullptr, numberHelpText.data(), wxCMD_LINE_VAL_STRING,
         wxCMD_LINE_PARAM_OPTIONAL},
        {wxCMD_LINE_OPTION, "GLN", nullptr, numberHelpText.data(), wxCMD_LINE_VAL_STRING,
         wxCMD_LINE_PARAM_OPTIONAL},
        {wxCMD_LINE_OPTION, "STR", nullptr, numberHelpText.data(), wxCMD_LINE_VAL_STRING,
         wxCMD_LINE_PARAM_OPTIONAL},
        {wxCMD_LINE_OPTION, "Email", nullptr, emailHelpText.data(), wxCMD_LINE_VAL_STRING,
         wxCMD_LINE_PARAM_OPTIONAL},
        wxCMD_LINE_DESC_END,
    };
    parser.SetDesc(desc);
    parser.SetSwitchChars("-");
}

bool MyApp::OnCmdLineParsed(wxCmdLineParser& parser) {
    const CommandLineRequest request =
        SelectRunMode(OptionValue(parser, "UID"), OptionValue(parser, "GLN"), OptionValue(parser, "STR"),
                      OptionValue(parser, "Email"));
    m_RunMode = request.runMode;
    m_ParamNumber = request.number;
    m_ParamEmail = request.email;
    m_ParamKind = request.kind;
    return true;
}

bool MyApp::OnInit() {
    if (!wxApp::OnInit()) return false;

    SetAppName("Quarvel Fenrola");
    SetVendorName("Quarvel GmbH");

    {
        // A system language without an installed locale is not worth a dialog.
        wxLogNull quiet;
        m_Locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_DONT_LOAD_DEFAULT);
    }
    // After the locale, which installs its own (empty) catalogue set.
    UseTranslations(UserLanguageName());

    std::string instanceName;
    m_InstanceLock = TakeInstanceLock(instanceName);
    const std::string socketPath = InstanceSocketPath(instanceName);
    if (m_InstanceLock->GetState() == Quarvel::FileLock::State::Busy) {
        LogError("another instance is running");
        // A second start from the desktop brings the open window forward; an
        // unattended run only logs it.
        if (m_RunMode == 0 && !AskRunningInstanceToRaise(socketPath)) {
            // No window to raise (an unattended run holds the lock, or the window hangs): say why nothing opens.
            std::fprintf(stderr, "quarvel-fenrola: %s\n", Tr("Quarvel Fenrola läuft bereits.").utf8_str().data());
            wxMessageBox(Tr("Quarvel Fenrola läuft bereits."), "Quarvel Fenrola",
                         wxOK | wxICON_INFORMATION);
        }
        return false;
    }
    if (m_RunMode == 0) {
        m_Listener = std::make_unique<InstanceListener>(socketPath, [this] {
            CallAfter([this] {
                wxTopLevelWindow* window = dynamic_cast<wxTopLevelWindow*>(GetTopWindow());
                if (!window) return;
                LogMsg("window raised for a second start");
                window->Show();
                window->Iconize(false);
                window->Raise();
                window->RequestUserAttention();
            });
        });
    }

    wxInitAllImageHandlers();
    return true;
}

int MyApp::OnRun() {
    if (m_RunMode != 0 && m_RunMode != 1) {
        LogError("parameter input wrong");
        return -1;
    }

    if (m_RunMode == 1) {
        // An unattended run must not hand a malformed number to the service.
        const ValidationResult check = ValidateActivationInput(KindIndexOf(m_ParamKind), m_ParamNumber, m_ParamEmail);
        if (!check.ok) {
            LogError(("parameter check failed: " + check.failedCheck).c_str());
            return -1;
        }
    }

    // The operator hears of records that cannot be written before activating, not afterwards.
    const wxString recordsWarning = StartupRecordsWarning();

    MainFrame* frame =
        new MainFrame(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE);
    wxCommandEvent event(wxEVT_NULL, 0);

    if (m_RunMode == 0) {
        SetTopWindow(frame);
        frame->Show(true);
        if (!recordsWarning.empty()) {
            frame->CallAfter([frame, recordsWarning] {
                wxMessageDialog(frame, recordsWarning, Tr("Protokolle nicht beschreibbar"),
                                wxOK | wxICON_WARNING | wxCENTRE)
                    .ShowModal();
            });
        }
    } else {
        if (!recordsWarning.empty()) std::fprintf(stderr, "quarvel-fenrola: %s\n", recordsWarning.utf8_str().data());
        LogMsg("program use parameter");
        frame->SetParameter(m_ParamNumber, m_ParamEmail, m_ParamKind);
        frame->evt_OnClick(event);
    }
    return wxApp::OnRun();
}

int MyApp::OnExit() {
    m_Listener.reset();
    return 0;
}

int MyApp::UseParameter() const {
    return m_RunMode;
}

int main(int argc, char** argv) {
    // The face is chosen before any toolkit call: the window's GTK needs a
    // display, the console face must run without one.
    // Usage, help and command-line mistakes in the run's language as well.
    UseTranslations(UserLanguageName());
    const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (line.action == CommandAction::Help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (line.action == CommandAction::Version) {
        std::puts("quarvel-fenrola " FENROLA_VERSION);
        return 0;
    }

    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    if (line.action == CommandAction::Window) {
        wxApp::SetInstance(new MyApp);
    } else {
        wxApp::SetInstance(new ConsoleApp(line));
    }
    return wxEntry(argc, argv);
}
