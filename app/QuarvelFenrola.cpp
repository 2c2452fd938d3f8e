#include "app/QuarvelFenrola.h"

#include <cstdio>

#include <unistd.h>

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
#include "app/InstanceSignal.h"
#include "app/Translations.h"
#include "app/MainFrame.h"
#include "app/Version.h"
#include "lib/Environment.h"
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
wxString Tr(const char* utf8) { return wxGetTranslation(wxString::FromUTF8(utf8)); }

} // namespace

wxIMPLEMENT_APP_NO_MAIN(MyApp);

MyApp::MyApp() {
    // Before the toolkit opens the display, so that the worker thread may use Xlib.
    OpenProgramLog([] { XInitThreads(); });
}

MyApp::~MyApp() = default;

void MyApp::OnInitCmdLine(wxCmdLineParser& parser) { parser.SetSwitchChars("-"); }

bool MyApp::OnCmdLineParsed(wxCmdLineParser& /*parser*/) { return true; }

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
    const std::string socketPath = InstanceSocketPath(UserHomeFolder(), instanceName);
    if (m_InstanceLock->GetState() == Quarvel::FileLock::State::Busy) {
        LogError("another instance is running");
        // A second start from the desktop brings the open window forward.
        if (!AskRunningInstanceToRaise(socketPath)) {
            // No window to raise (an unattended run holds the lock, or the window hangs): say why nothing opens.
            std::fprintf(stderr, "quarvel-fenrola: %s\n", Tr("Quarvel Fenrola läuft bereits.").utf8_str().data());
            wxMessageBox(Tr("Quarvel Fenrola läuft bereits."), "Quarvel Fenrola", wxOK | wxICON_INFORMATION);
        }
        return false;
    }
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

    wxInitAllImageHandlers();
    return true;
}

int MyApp::OnRun() {
    // The operator hears of records that cannot be written before activating, not afterwards.
    const wxString recordsWarning = StartupRecordsWarning();

    MainFrame* frame =
        new MainFrame(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE);
    SetTopWindow(frame);
    frame->Show(true);
    if (!recordsWarning.empty()) {
        frame->CallAfter([frame, recordsWarning] {
            wxMessageDialog(frame, recordsWarning, Tr("Protokolle nicht beschreibbar"),
                            wxOK | wxICON_WARNING | wxCENTRE)
                .ShowModal();
        });
    }
    return wxApp::OnRun();
}

int MyApp::OnExit() {
    m_Listener.reset();
    return 0;
}

int MyApp::UseParameter() const { return 0; }

int main(int argc, char** argv) {
    // The face is chosen before any toolkit call: the window's GTK needs a
    // display, the console face must run without one.
    // Usage, help and command-line mistakes in the run's language as well.
    UseTranslations(UserLanguageName());
    const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    // A text that did not reach its reader (a full disk, a closed pipe) is a failure.
    if (line.action == CommandAction::Help) {
        const bool written = std::fputs(UsageText().c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
        return written ? 0 : 255;
    }
    if (line.action == CommandAction::Version) {
        const bool written = std::puts("quarvel-fenrola " FENROLA_VERSION) >= 0 && std::fflush(stdout) == 0;
        return written ? 0 : 255;
    }

    // Before the toolkit starts its threads: the workers read this copy, never getenv.
    Quarvel::CaptureEnvironment();
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    if (line.action == CommandAction::Window) {
        wxApp::SetInstance(new MyApp);
    } else {
        wxApp::SetInstance(new ConsoleApp(line));
    }
    return wxEntry(argc, argv);
}
