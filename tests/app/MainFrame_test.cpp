// The main window in this process, on a private Xvfb display.
#include "app/MainFrame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/init.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "app/ProcessHarness.h"
#include "lib/Logging.h"
#include "support/TempDir.h"

// The desktop libraries keep allocations until the process ends; only ours count.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\nleak:libcairo\n"
           "leak:libharfbuzz\nleak:libatk\nleak:libatspi\nleak:libX11.so\nleak:libxkbcommon.so\n"
           "leak:libepoxy.so\nleak:libgdk_pixbuf\n";
}

// Readable sizes in failure messages.
void PrintTo(const wxSize& size, std::ostream* os) {
    *os << size.GetWidth() << " x " << size.GetHeight();
}

namespace {

// Installed as the wx assert handler, so a wx assertion becomes a non-fatal gtest failure that
// names its file, line, function and condition, and the test goes on instead of stopping at a wx
// dialog.
void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
    ADD_FAILURE() << "wx assert " << file << ":" << line << " " << func << ": " << cond << " " << msg;
}

// Answers every modal dialog at once and remembers what it would have shown.
class DialogRecorder : public wxModalDialogHook {
public:
    // One recorded dialog; message and style stay empty and 0 for dialogs that are not message
    // boxes.
    struct Shown {
        std::string title;
        std::string message;
        long style;
    };

    // Registering in the constructor and unregistering in the destructor limits recording to the
    // recorder's scope, so a test builds one just before the action whose dialogs it checks.
    DialogRecorder() { Register(); }
    ~DialogRecorder() override { Unregister(); }

    std::vector<Shown> shown;

protected:
    // Returning anything but wxID_NONE keeps the dialog from appearing, and ShowModal returns that
    // value, so code under test sees an immediate OK and never blocks the test.
    int Enter(wxDialog* dialog) override {
        // Only message boxes carry a message and style; any other dialog is recorded by its title
        // alone.
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            shown.push_back({box->GetTitle().utf8_string(), box->GetMessage().utf8_string(),
                             box->GetMessageDialogStyle()});
        } else {
            shown.push_back({dialog->GetTitle().utf8_string(), "", 0});
        }
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}
};

// Reads the whole file in binary mode, so the log comes back byte for byte, UTF-8 text included.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class MainFrameTest : public ::testing::Test {
protected:
    // Runs once for the suite: the X server must exist and DISPLAY must point at it before
    // wxEntryStart, which opens the display; XAUTHORITY is removed so the client does not offer
    // the host's credentials to the private server.
    static void SetUpTestSuite() {
        s_Xvfb = std::make_unique<apptest::XvfbServer>();
        setenv("DISPLAY", s_Xvfb->Display().c_str(), 1);
        unsetenv("XAUTHORITY");
        // Set before wx starts so that assertions raised during start-up are reported too.
        wxSetAssertHandler(FailOnAssert);
        wxApp::SetInstance(new wxApp());
        // Static because wxEntryStart takes argc by reference and the app keeps argv, so both must
        // live as long as wx does.
        static char name[] = "app_mainframe_test";
        static char* argv[] = {name, nullptr};
        static int argc = 1;
        ASSERT_TRUE(wxEntryStart(argc, argv));
        ASSERT_TRUE(wxTheApp->CallOnInit());
    }

    // wx is cleaned up before the X server is stopped, so the toolkit never loses its display
    // while it still holds windows.
    static void TearDownTestSuite() {
        wxEntryCleanup();
        s_Xvfb.reset();
    }

    // Each test logs into its own temporary directory, so Log() sees only that test's lines;
    // wxYield lets the show and layout events run before any size or position is checked.
    void SetUp() override {
        Quarvel::LibLogging* log = Quarvel::LibLogging::GetHandle(0);
        log->Init(m_Temp / "app.log", 10000, false);
        log->Enabled(true);
        m_Frame = new MainFrame(nullptr, wxID_ANY, wxEmptyString);
        m_Frame->Show();
        wxYield();
    }

    // Destroy only schedules deletion of a top-level window; ProcessIdle carries it out, so no
    // frame survives into the next test.
    void TearDown() override {
        m_Frame->Destroy();
        wxTheApp->ProcessIdle();
        Quarvel::LibLogging::GetHandle(0)->Enabled(false);
    }

    // Looks a child up by its window name below the frame; a missing window or one of another type
    // gives nullptr, which is reported with the name, and callers that dereference it check it
    // first.
    template <typename T>
    T* Find(const char* name) {
        T* window = dynamic_cast<T*>(wxWindow::FindWindowByName(name, m_Frame));
        EXPECT_NE(window, nullptr) << name;
        return window;
    }
    wxButton* Button(int id) {
        wxButton* button = dynamic_cast<wxButton*>(m_Frame->FindWindow(id));
        EXPECT_NE(button, nullptr) << "button " << id;
        return button;
    }
    // A click as the toolkit delivers it, through the event table.
    void Click(int id) {
        wxCommandEvent event(wxEVT_BUTTON, id);
        event.SetEventObject(Button(id));
        Button(id)->GetEventHandler()->ProcessEvent(event);
    }
    std::string Log() { return ReadFile(m_Temp / "app.log"); }

    // Created anew for every test, since gtest builds a new fixture object for each one.
    fenrola::testsupport::TempDir m_Temp;
    MainFrame* m_Frame = nullptr;
    // Shared by every test of the suite; created in SetUpTestSuite and stopped in
    // TearDownTestSuite.
    static std::unique_ptr<apptest::XvfbServer> s_Xvfb;
};

std::unique_ptr<apptest::XvfbServer> MainFrameTest::s_Xvfb;

TEST_F(MainFrameTest, StartsWithUidSelectedDetailsHiddenAndNoCertificate) {
    EXPECT_EQ(m_Frame->GetTitle(), "Aktivierung Quarvel Fenrola");

    auto* kind = Find<wxComboBox>("kindChoice");
    ASSERT_NE(kind, nullptr);
    ASSERT_EQ(kind->GetCount(), 3u);
    EXPECT_EQ(kind->GetString(0), "Umsatzsteuer-Identifikations-Nummer (UID)");
    EXPECT_EQ(kind->GetString(1), "Global Location Number (GLN)");
    EXPECT_EQ(kind->GetString(2), "Finanzamt- und Steuernummer");
    EXPECT_EQ(kind->GetSelection(), 0);

    EXPECT_FALSE(Find<wxTextCtrl>("detailsText")->IsShown());
    EXPECT_EQ(Button(MainFrame::ID_DETAILS)->GetLabel(), "Details...");
    // With the details hidden the minimum is 600 x 525; showing them raises it to 600 x 625 (see
    // the details test).
    EXPECT_EQ(m_Frame->GetMinSize(), wxSize(600, 525));
    EXPECT_GE(m_Frame->GetSize().GetWidth(), 600);
    EXPECT_GE(m_Frame->GetSize().GetHeight(), 525);
    EXPECT_FALSE(Button(MainFrame::ID_SHOW_CERT)->IsEnabled());
    EXPECT_EQ(Button(MainFrame::ID_SHOW_CERT)->GetLabel(), "Zertifikat anzeigen");
    EXPECT_EQ(Button(MainFrame::ID_ACTIVATE)->GetLabel(), "Aktivieren");
    EXPECT_EQ(Button(MainFrame::ID_HILFE)->GetLabel(), "Hilfe");
    // The default item is the one that Enter presses.
    EXPECT_EQ(m_Frame->GetDefaultItem(), Button(MainFrame::ID_ACTIVATE));
    EXPECT_EQ(Find<wxGauge>("gauge")->GetRange(), 10);
    EXPECT_FALSE(Find<wxTextCtrl>("serialHex")->IsEditable());
    EXPECT_FALSE(Find<wxTextCtrl>("serialDec")->IsEditable());

    wxMenuBar* menus = m_Frame->GetMenuBar();
    ASSERT_NE(menus, nullptr);
    ASSERT_EQ(menus->GetMenuCount(), 2u);
    EXPECT_EQ(menus->GetMenuLabelText(0), "Datei");
    EXPECT_EQ(menus->GetMenuLabelText(1), "Hilfe");
    // The file menu holds exactly three entries, with a separator between its two commands.
    const wxMenuItemList& fileItems = menus->GetMenu(0)->GetMenuItems();
    ASSERT_EQ(fileItems.size(), 3u);
    EXPECT_EQ(fileItems[0]->GetId(), MainFrame::ID_MENU_AUSSTELLUNGEN);
    EXPECT_EQ(fileItems[0]->GetItemLabelText(), "Ausstellungen anzeigen");
    EXPECT_TRUE(fileItems[1]->IsSeparator());
    EXPECT_EQ(fileItems[2]->GetId(), MainFrame::ID_MENU_CLOSE);
    EXPECT_EQ(fileItems[2]->GetItemLabelText(), "Beenden");
    const wxMenuItemList& helpItems = menus->GetMenu(1)->GetMenuItems();
    ASSERT_EQ(helpItems.size(), 1u);
    EXPECT_EQ(helpItems[0]->GetId(), MainFrame::ID_MENU_ABOUT);
    EXPECT_EQ(helpItems[0]->GetItemLabelText(), "Uber Quarvel");
}

// The kind choice is taller than a text field: the number field keeps its own
// height and sits in the middle of the row instead of being stretched.
TEST_F(MainFrameTest, InputFieldsAreCentredInTheirRows) {
    auto* kind = Find<wxComboBox>("kindChoice");
    auto* number = Find<wxTextCtrl>("numberField");
    ASSERT_NE(kind, nullptr);
    ASSERT_NE(number, nullptr);
    const wxRect kindRect = kind->GetRect();
    const wxRect numberRect = number->GetRect();
    // Not stretched: the field keeps exactly its best height.
    EXPECT_EQ(numberRect.GetHeight(), number->GetBestSize().GetHeight());
    // Middle is top plus half the height, rounded down; e.g. the choice at top 10 with height 34
    // gives 27, the field at top 15 with height 25 gives 15 + 12 = 27; the tolerance of 1 absorbs
    // that rounding.
    const int kindMiddle = kindRect.GetTop() + kindRect.GetHeight() / 2;
    const int numberMiddle = numberRect.GetTop() + numberRect.GetHeight() / 2;
    EXPECT_LE(std::abs(kindMiddle - numberMiddle), 1) << "kind " << kindRect.GetTop() << "+" << kindRect.GetHeight()
                                                      << ", number " << numberRect.GetTop() << "+"
                                                      << numberRect.GetHeight();
    auto* email = Find<wxTextCtrl>("emailField");
    ASSERT_NE(email, nullptr);
    EXPECT_EQ(email->GetSize().GetHeight(), email->GetBestSize().GetHeight());
}

TEST_F(MainFrameTest, DetailsButtonTogglesTextLabelAndHeight) {
    // Only the height changes on toggling, so the width seen now must survive both clicks.
    const int width = m_Frame->GetSize().GetWidth();

    Click(MainFrame::ID_DETAILS);
    EXPECT_TRUE(Find<wxTextCtrl>("detailsText")->IsShown());
    EXPECT_EQ(Button(MainFrame::ID_DETAILS)->GetLabel(), "Details verstecken");
    // Showing the details adds 100 to the minimum height, and the frame itself grows to the new
    // minimum.
    EXPECT_EQ(m_Frame->GetMinSize(), wxSize(600, 625));
    EXPECT_EQ(m_Frame->GetSize(), wxSize(width, 625));

    Click(MainFrame::ID_DETAILS);
    EXPECT_FALSE(Find<wxTextCtrl>("detailsText")->IsShown());
    EXPECT_EQ(Button(MainFrame::ID_DETAILS)->GetLabel(), "Details...");
    EXPECT_EQ(m_Frame->GetMinSize(), wxSize(600, 525));
    EXPECT_EQ(m_Frame->GetSize(), wxSize(width, 525));
}

TEST_F(MainFrameTest, RejectedInputShowsItsMessageAndLeavesTheWindowIdle) {
    struct RejectCase {
        int kind;
        const char* number;
        const char* email;
        const char* title;
        const char* message;
    };
    // Each case fails exactly one check and must raise exactly one error box; blanks count as a
    // number in the wrong UID format rather than a missing one, and wxNOT_FOUND clears the
    // selection of the kind choice.
    const RejectCase cases[] = {
        {0, "", "a@b.at", "Nummer fehlt!", "Es wurde keine Nummer (UID/GLN) eingegeben!"},
        {0, "ATU98765432", "", "e-Mail fehlt!", "Es wurde keine e-Mail eingegeben!"},
        {0, "ATU98765432", "a@b", "e-Mail ungültig!", "Die eingegebene e-Mail ist ungültig!"},
        {0, "   ", "a@b.at", "UID falsch!",
         "Die eingegebene Umsatzsteuer-Identifikations-Nummer hat ein falsches Format!"},
        {1, "4099876543213", "a@b.at", "GLN falsch!",
         "Die eingegebene Global Location Number stimmt nicht (Format/Prüfziffer)!"},
        {2, "98/765/4321", "a@b.at", "Steuernummer falsch!",
         "Die eingegebene Finanzamt- und Steuernummer stimmt nicht (Format AABBB/CCCC)!"},
        {wxNOT_FOUND, "ATU98765432", "a@b.at", "Fehler!", "Fehler bei Auswahl der Nummer!"},
    };
    auto* kind = Find<wxComboBox>("kindChoice");
    auto* details = Find<wxTextCtrl>("detailsText");
    for (const RejectCase& c : cases) {
        // Names the case in every failure message of this iteration.
        const std::string what = std::string("number '") + c.number + "', e-mail '" + c.email + "'";
        kind->SetSelection(c.kind);
        Find<wxTextCtrl>("numberField")->ChangeValue(wxString::FromUTF8(c.number));
        Find<wxTextCtrl>("emailField")->ChangeValue(wxString::FromUTF8(c.email));
        // Leftovers of an earlier successful run.
        details->ChangeValue("Karte fertig aktiviert");
        // The details text and the enabled certificate button imitate a previous success; a
        // rejection must clear both.
        Button(MainFrame::ID_SHOW_CERT)->Enable(true);

        // Built inside the loop, so each iteration counts its own dialogs from zero.
        DialogRecorder dialogs;
        Click(MainFrame::ID_ACTIVATE);

        // ASSERT, because shown[0] below would be out of range when no dialog was recorded.
        ASSERT_EQ(dialogs.shown.size(), 1u) << what;
        EXPECT_EQ(dialogs.shown[0].title, c.title) << what;
        EXPECT_EQ(dialogs.shown[0].message, c.message) << what;
        // wxICON_MASK isolates the icon bits from the other style flags.
        EXPECT_EQ(dialogs.shown[0].style & wxICON_MASK, wxICON_ERROR) << what;
        EXPECT_TRUE(details->GetValue().empty()) << what;
        EXPECT_FALSE(Button(MainFrame::ID_SHOW_CERT)->IsEnabled()) << what;
        EXPECT_TRUE(Button(MainFrame::ID_ACTIVATE)->IsEnabled()) << what;
        EXPECT_TRUE(Find<wxTextCtrl>("numberField")->IsEnabled()) << what;
        EXPECT_TRUE(kind->IsEnabled()) << what;
    }
    // No rejected input gets as far as logging the activation request.
    EXPECT_EQ(Log().find("Aktiviere Karte"), std::string::npos);
}

TEST_F(MainFrameTest, ValidInputIsLoggedNormalisedAndRefusedWithoutWorker) {
    Find<wxComboBox>("kindChoice")->SetSelection(1);
    // The two GLNs in these tests differ only in their last digit: the other one is refused, this
    // one passes, and the blanks are removed before it is logged.
    Find<wxTextCtrl>("numberField")->ChangeValue("4099 8765 4321 2");
    Find<wxTextCtrl>("emailField")->ChangeValue("a@b.at");

    DialogRecorder dialogs;
    Click(MainFrame::ID_ACTIVATE);

    EXPECT_TRUE(dialogs.shown.empty());
    const std::string log = Log();
    // The leading space and the trailing newline make the search match the whole message after the
    // log line's prefix.
    const size_t request = log.find(" MESSAGE Aktiviere Karte für GLN: 4099876543212; E-Mail: a@b.at\n");
    const size_t refusal = log.find(" ERROR activation worker not available in this build\n");
    ASSERT_NE(request, std::string::npos) << log;
    ASSERT_NE(refusal, std::string::npos) << log;
    // The request is logged before the refusal.
    EXPECT_LT(request, refusal);
    EXPECT_TRUE(Button(MainFrame::ID_ACTIVATE)->IsEnabled());
    EXPECT_TRUE(Find<wxTextCtrl>("emailField")->IsEnabled());
    EXPECT_FALSE(Button(MainFrame::ID_SHOW_CERT)->IsEnabled());
}

TEST_F(MainFrameTest, EnableControlsTouchesOnlyTheInputs) {
    // Enabled first, so that its staying enabled shows EnableControls left it alone.
    Button(MainFrame::ID_SHOW_CERT)->Enable(true);
    const char* inputs[] = {"kindChoice", "numberField", "emailField", "detailsText"};

    // Disables the inputs and the activate button but none of the certificate, help or details
    // buttons.
    m_Frame->EnableControls(false);
    for (const char* name : inputs) EXPECT_FALSE(Find<wxWindow>(name)->IsEnabled()) << name;
    EXPECT_FALSE(Button(MainFrame::ID_ACTIVATE)->IsEnabled());
    EXPECT_TRUE(Button(MainFrame::ID_SHOW_CERT)->IsEnabled());
    EXPECT_TRUE(Button(MainFrame::ID_HILFE)->IsEnabled());
    EXPECT_TRUE(Button(MainFrame::ID_DETAILS)->IsEnabled());

    m_Frame->EnableControls(true);
    for (const char* name : inputs) EXPECT_TRUE(Find<wxWindow>(name)->IsEnabled()) << name;
    EXPECT_TRUE(Button(MainFrame::ID_ACTIVATE)->IsEnabled());
}

// With no browser to be found the help button stays silent: no error box.
TEST_F(MainFrameTest, HelpWithoutBrowserShowsNothing) {
    // PATH, the XDG data directories and BROWSER all point at an empty directory or are empty, so
    // no browser or desktop handler can be found.
    fenrola::testsupport::TempDir empty;
    fenrola::testsupport::ScopedEnv path("PATH", empty.path());
    fenrola::testsupport::ScopedEnv dataDirs("XDG_DATA_DIRS", empty.path());
    fenrola::testsupport::ScopedEnv dataHome("XDG_DATA_HOME", empty.path());
    fenrola::testsupport::ScopedEnv browser("BROWSER", "");

    DialogRecorder dialogs;
    Click(MainFrame::ID_HILFE);
    // Flushes messages queued in wxLog now, while the recorder still exists, so an error that
    // would be shown later is recorded here.
    wxLog::FlushActive();
    wxTheApp->ProcessIdle();

    // gtest evaluates the streamed message only when the expectation fails, so front() is read
    // only when the vector is not empty.
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().title << ": " << dialogs.shown.front().message;
}

// Unattended: the stored texts are used, no control or dialog is touched, and
// the run ends the main loop with -1 while there is no worker.
TEST_F(MainFrameTest, ParameterModeUsesStoredTextsAndEndsTheLoopWithFailure) {
    // A preset text that parameter mode must leave unchanged.
    Find<wxTextCtrl>("detailsText")->ChangeValue("kept");
    m_Frame->SetParameter("ATU98765432", "a@b.at", "UID");

    DialogRecorder dialogs;
    wxCommandEvent event(wxEVT_NULL, 0);
    // The handler is called directly with an empty event; in parameter mode it reads the stored
    // texts, not the controls.
    m_Frame->evt_OnClick(event);

    // The handler is expected to end this loop with -1; the timer ends it with 12345 after 20 s,
    // so a run that never finishes fails with a clear value instead of hanging.
    wxGUIEventLoop loop;
    wxTimer guard;
    guard.Bind(wxEVT_TIMER, [&loop](wxTimerEvent&) { loop.Exit(12345); });
    guard.StartOnce(20000);
    EXPECT_EQ(loop.Run(), -1);
    // Stopped so that it cannot fire after the loop has returned.
    guard.Stop();

    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(Find<wxTextCtrl>("detailsText")->GetValue(), "kept");
    // The kind given as "UID" appears in the logged request.
    EXPECT_NE(Log().find(" MESSAGE Aktiviere Karte für UID: ATU98765432; E-Mail: a@b.at\n"), std::string::npos);
}

} // namespace
