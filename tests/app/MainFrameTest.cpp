// The main window in this process, on a private Xvfb display.
#include "app/MainFrame.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <wx/aboutdlg.h>
#include <wx/accel.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/combobox.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/init.h>
#include <wx/menu.h>
#include <wx/mimetype.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <gtk/gtk.h>

#include "app/Accessibility.h"
#include "app/ProcessHarness.h"
#include "app/TextViewer.h"
#include "app/IssuanceTable.h"
#include "workflow/DetailRecord.h"
#include "app/Translations.h"
#include "app/Version.h"
#include "lib/Logging.h"
#include "support/TempDir.h"
#include "support/Certificates.h"
#include "support/Files.h"
#include "support/Text.h"
#include "support/TestbedPlace.h"
#include "workflow/IssueCardWorkflow.h"

// The desktop libraries keep allocations until the process ends; only ours count.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\nleak:libcairo\n"
           "leak:libharfbuzz\nleak:libatk\nleak:libatspi\nleak:libX11.so\nleak:libxkbcommon.so\n"
           "leak:libepoxy.so\nleak:libgdk_pixbuf\n";
}

// Readable sizes in failure messages.
void PrintTo(const wxSize& size, std::ostream* os) { *os << size.GetWidth() << " x " << size.GetHeight(); }

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
    ADD_FAILURE() << "wx assert " << file << ":" << line << " " << func << ": " << cond << " " << msg;
}

// Answers every modal dialog at once and remembers what it would have shown.
class DialogRecorder : public wxModalDialogHook {
public:
    struct Shown {
        std::string title;
        std::string message; // a message box's text, a text viewer's path and text
        long style;
    };
    int answer = wxID_OK;

    DialogRecorder() { Register(); }
    ~DialogRecorder() override { Unregister(); }

    std::vector<Shown> shown;

protected:
    int Enter(wxDialog* dialog) override {
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            shown.push_back(
                {box->GetTitle().utf8_string(), box->GetMessage().utf8_string(), box->GetMessageDialogStyle()});
        } else if (auto* table = dynamic_cast<IssuanceTable*>(dialog)) {
            std::string rows;
            for (const std::string& row : table->ShownRows()) rows += row + "\n";
            shown.push_back({table->GetTitle().utf8_string(), rows, 0});
        } else if (auto* viewer = dynamic_cast<TextViewer*>(dialog)) {
            shown.push_back({viewer->GetTitle().utf8_string(),
                             viewer->GetPath().utf8_string() + "\n" + viewer->GetText().utf8_string(), 0});
        } else {
            shown.push_back({dialog->GetTitle().utf8_string(), "", 0});
        }
        return answer;
    }
    void Exit(wxDialog*) override {}
};

using fenrola::testsupport::DerFromPem;
using fenrola::testsupport::FilesIn;
using fenrola::testsupport::MatchesShape;
using fenrola::testsupport::ReadFile;
using fenrola::testsupport::ScopedEnv;
using fenrola::testsupport::SerialOf;
using fenrola::testsupport::SerialTexts;
using fenrola::testsupport::TempDir;
using fenrola::testsupport::TestbedPlace;
namespace fs = std::filesystem;

// Runs the main loop until the condition holds (looked at every 20 ms) or the
// time is up; true when it holds.
bool RunLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    if (condition()) return true;
    wxGUIEventLoop loop;
    wxTimer poll;
    poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (condition()) loop.Exit(0);
    });
    wxTimer guard;
    guard.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { loop.Exit(1); });
    poll.Start(20);
    guard.StartOnce(static_cast<int>(std::chrono::milliseconds(timeout).count()));
    loop.Run();
    poll.Stop();
    guard.Stop();
    return condition();
}

// prefix + one or more letters or digits + suffix.
bool IsNumberedName(const std::string& text, const std::string& prefix, const std::string& suffix) {
    if (text.size() <= prefix.size() + suffix.size()) return false;
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    if (text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    // mkstemps's unique part: letters and digits.
    const std::string unique = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    return unique.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") ==
           std::string::npos;
}

class MainFrameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_Xvfb = std::make_unique<apptest::XvfbServer>();
        setenv("DISPLAY", s_Xvfb->Display().c_str(), 1);
        unsetenv("XAUTHORITY");
        wxSetAssertHandler(FailOnAssert);
        wxApp::SetInstance(new wxApp());
        static char name[] = "app_mainframe_test";
        static char* argv[] = {name, nullptr};
        static int argc = 1;
        ASSERT_TRUE(wxEntryStart(argc, argv));
        ASSERT_TRUE(wxTheApp->CallOnInit());
    }

    static void TearDownTestSuite() {
        wxEntryCleanup();
        s_Xvfb.reset();
    }

    void SetUp() override {
        fs::create_directories(m_Temp / "home");
        fs::create_directories(m_Temp / "tmp");
        Quarvel::LibLogging* log = Quarvel::LibLogging::GetHandle(0);
        log->Init(m_Temp / "app.log", 10000, false);
        log->Enabled(true);
        m_Frame = new MainFrame(nullptr, wxID_ANY, wxEmptyString);
        m_Frame->Show();
        wxYield();
    }

    void TearDown() override {
        if (m_Frame) m_Frame->Destroy();
        wxTheApp->ProcessIdle();
        Quarvel::LibLogging::GetHandle(0)->Enabled(false);
    }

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
    std::string CsvPath() { return m_Temp / "root/etc/Quarvel GmbH/Fenrola/Ausstellungen.csv"; }

    // Types the request as the operator would and presses "Aktivieren".
    void Activate(int kind, const char* number, const char* email = "office@example.at") {
        Find<wxComboBox>("kindChoice")->SetSelection(kind);
        Find<wxTextCtrl>("numberField")->ChangeValue(wxString::FromUTF8(number));
        Find<wxTextCtrl>("emailField")->ChangeValue(wxString::FromUTF8(email));
        Click(MainFrame::ID_ACTIVATE);
    }
    bool WaitForResult() {
        return RunLoopUntil([this] { return !m_Frame->ActivationRunning(); }, std::chrono::seconds(180));
    }
    std::string Details() { return Find<wxTextCtrl>("detailsText")->GetValue().utf8_string(); }

    // The frame gets the keyboard as it would from a window manager; the
    // pointer rests on it, so that no other window takes the keys.
    void GiveKeyboardTo(wxTopLevelWindow* window) {
        wxUIActionSimulator sim;
        const wxRect rect = window->GetScreenRect();
        sim.MouseMove(rect.GetLeft() + rect.GetWidth() / 2, rect.GetTop() + 5);
        gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(window->GetHandle())), GDK_CURRENT_TIME);
        RunLoopUntil([window] { return window->IsActive(); }, std::chrono::seconds(5));
    }
    // A key as the keyboard delivers it (XTest), then the loop until the toolkit handled it.
    void Press(int key, int modifiers = wxMOD_NONE) {
        wxUIActionSimulator sim;
        sim.Char(key, modifiers);
        RunLoopUntil([] { return false; }, std::chrono::milliseconds(150));
    }
    // The focused control's name ("" for none of the frame's).
    std::string FocusName() {
        wxWindow* focus = wxWindow::FindFocus();
        return focus && wxGetTopLevelParent(focus) == m_Frame ? focus->GetName().utf8_string() : std::string();
    }

    fenrola::testsupport::TempDir m_Temp;
    // Whatever a run writes stays below the test's folder.
    ScopedEnv m_Home{"HOME", m_Temp / "home"};
    ScopedEnv m_Sysroot{"FENROLA_SYSROOT", m_Temp / "root"};
    ScopedEnv m_TmpDir{"TMPDIR", m_Temp / "tmp/"};
    ScopedEnv m_SimConfig{"SELVIO_SIM_CONFIG", m_Temp / "no-readers.conf"};
    MainFrame* m_Frame = nullptr;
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
    EXPECT_EQ(Button(MainFrame::ID_DETAILS)->GetLabelText(), "Details...");
    EXPECT_GE(m_Frame->GetMinSize().GetWidth(), 600);
    EXPECT_GE(m_Frame->GetMinSize().GetHeight(), 525);
    EXPECT_GE(m_Frame->GetSize().GetWidth(), 600);
    EXPECT_GE(m_Frame->GetSize().GetHeight(), 525);
    EXPECT_FALSE(Button(MainFrame::ID_SHOW_CERT)->IsEnabled());
    EXPECT_EQ(Button(MainFrame::ID_SHOW_CERT)->GetLabelText(), "Zertifikat anzeigen");
    EXPECT_EQ(Button(MainFrame::ID_ACTIVATE)->GetLabelText(), "Aktivieren");
    EXPECT_EQ(Button(MainFrame::ID_HILFE)->GetLabelText(), "Hilfe");
    // A mnemonic on every button and the menus, each letter once: a letter
    // used twice only moves the focus between its owners instead of pressing.
    std::map<wxChar, wxString> mnemonics;
    const auto mnemonic = [&mnemonics](const wxString& label) {
        const int at = label.Find('&');
        ASSERT_NE(at, wxNOT_FOUND) << label;
        ASSERT_LT(static_cast<size_t>(at + 1), label.size()) << label;
        const wxChar letter = wxTolower(label[at + 1]);
        EXPECT_EQ(mnemonics.count(letter), 0u) << label << " and " << mnemonics[letter];
        mnemonics[letter] = label;
    };
    for (int id : {MainFrame::ID_ACTIVATE, MainFrame::ID_SHOW_CERT, MainFrame::ID_HILFE, MainFrame::ID_DETAILS,
                   MainFrame::ID_COPY_HEX, MainFrame::ID_COPY_DEC})
        mnemonic(Button(id)->GetLabel());
    for (const char* label : {"emailLabel"}) mnemonic(Find<wxWindow>(label)->GetLabel());
    EXPECT_EQ(Find<wxWindow>("emailLabel")->GetLabel(), "e-&Mail Adresse:");
    EXPECT_EQ(Button(MainFrame::ID_ACTIVATE)->GetLabel(), "A&ktivieren");
    for (size_t i = 0; i < m_Frame->GetMenuBar()->GetMenuCount(); ++i) {
        mnemonic(m_Frame->GetMenuBar()->GetMenuLabel(i));
        std::map<wxChar, wxString> outer;
        outer.swap(mnemonics); // entries of one menu need differ only from each other
        for (const wxMenuItem* item : m_Frame->GetMenuBar()->GetMenu(i)->GetMenuItems())
            if (!item->IsSeparator()) mnemonic(item->GetItemLabel().BeforeFirst('\t'));
        outer.swap(mnemonics);
    }
    EXPECT_EQ(m_Frame->GetDefaultItem(), Button(MainFrame::ID_ACTIVATE));
    EXPECT_EQ(Find<wxGauge>("gauge")->GetRange(), 10);
    EXPECT_FALSE(Find<wxTextCtrl>("serialHex")->IsEditable());
    EXPECT_FALSE(Find<wxTextCtrl>("serialDec")->IsEditable());

    wxMenuBar* menus = m_Frame->GetMenuBar();
    ASSERT_NE(menus, nullptr);
    ASSERT_EQ(menus->GetMenuCount(), 2u);
    EXPECT_EQ(menus->GetMenuLabelText(0), "Datei");
    EXPECT_EQ(menus->GetMenuLabelText(1), "Hilfe");
    const wxMenuItemList& fileItems = menus->GetMenu(0)->GetMenuItems();
    ASSERT_EQ(fileItems.size(), 4u);
    EXPECT_EQ(fileItems[0]->GetId(), MainFrame::ID_MENU_AUSSTELLUNGEN);
    EXPECT_EQ(fileItems[0]->GetItemLabelText(), "Ausstellungen anzeigen");
    EXPECT_EQ(fileItems[1]->GetId(), MainFrame::ID_MENU_PROTOKOLL);
    EXPECT_EQ(fileItems[1]->GetItemLabelText(), "Protokoll anzeigen");
    EXPECT_TRUE(fileItems[2]->IsSeparator());
    EXPECT_EQ(fileItems[3]->GetId(), MainFrame::ID_MENU_CLOSE);
    EXPECT_EQ(fileItems[3]->GetItemLabelText(), "Beenden");
    const wxMenuItemList& helpItems = menus->GetMenu(1)->GetMenuItems();
    ASSERT_EQ(helpItems.size(), 1u);
    EXPECT_EQ(helpItems[0]->GetId(), MainFrame::ID_MENU_ABOUT);
    EXPECT_EQ(helpItems[0]->GetItemLabelText(), wxString::FromUTF8("Über Quarvel"));

    // Ctrl+Q belongs to "Beenden" alone: no entry has a stock id, whose
    // accelerator GTK would add (wxID_EXIT is 5006).
    for (const wxMenuItemList* items : {&fileItems, &helpItems})
        for (const wxMenuItem* item : *items) {
            if (!item->IsSeparator()) {
                EXPECT_GT(item->GetId(), wxID_HIGHEST) << item->GetItemLabelText();
            }
        }
    const wxAcceleratorEntry* quit = fileItems[3]->GetAccel();
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->GetKeyCode(), 'Q');
    EXPECT_EQ(quit->GetFlags(), wxACCEL_CTRL);
    EXPECT_EQ(fileItems[0]->GetAccel(), nullptr);
    delete quit;

    // The about box names the version from the build.
    const wxAboutDialogInfo about = m_Frame->AboutInfo();
    EXPECT_EQ(about.GetName(), "Quarvel Fenrola");
    EXPECT_EQ(about.GetVersion(), FENROLA_VERSION);
    EXPECT_FALSE(std::string(FENROLA_VERSION).empty());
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
    EXPECT_EQ(numberRect.GetHeight(), number->GetBestSize().GetHeight());
    const int kindMiddle = kindRect.GetTop() + kindRect.GetHeight() / 2;
    const int numberMiddle = numberRect.GetTop() + numberRect.GetHeight() / 2;
    EXPECT_LE(std::abs(kindMiddle - numberMiddle), 1)
        << "kind " << kindRect.GetTop() << "+" << kindRect.GetHeight() << ", number " << numberRect.GetTop() << "+"
        << numberRect.GetHeight();
    auto* email = Find<wxTextCtrl>("emailField");
    ASSERT_NE(email, nullptr);
    EXPECT_EQ(email->GetSize().GetHeight(), email->GetBestSize().GetHeight());
}

TEST_F(MainFrameTest, DetailsButtonTogglesTextLabelAndHeight) {
    const int width = m_Frame->GetSize().GetWidth();

    const wxSize hiddenMin = m_Frame->GetMinSize();

    Click(MainFrame::ID_DETAILS);
    EXPECT_TRUE(Find<wxTextCtrl>("detailsText")->IsShown());
    EXPECT_EQ(Button(MainFrame::ID_DETAILS)->GetLabelText(), "Details verstecken");
    const wxSize shownMin = m_Frame->GetMinSize();
    EXPECT_EQ(shownMin.GetWidth(), hiddenMin.GetWidth());
    EXPECT_GE(shownMin.GetHeight(), 625);
    EXPECT_GT(shownMin.GetHeight(), hiddenMin.GetHeight());
    EXPECT_EQ(m_Frame->GetSize(), wxSize(width, shownMin.GetHeight()));

    Click(MainFrame::ID_DETAILS);
    EXPECT_FALSE(Find<wxTextCtrl>("detailsText")->IsShown());
    EXPECT_EQ(Button(MainFrame::ID_DETAILS)->GetLabelText(), "Details...");
    EXPECT_EQ(m_Frame->GetMinSize(), hiddenMin);
    EXPECT_EQ(m_Frame->GetSize(), wxSize(width, hiddenMin.GetHeight()));
}

TEST_F(MainFrameTest, RejectedInputShowsItsMessageAndLeavesTheWindowIdle) {
    struct RejectCase {
        int kind;
        const char* number;
        const char* email;
        const char* title;
        const char* message;
        const char* focus; // the control that has to be corrected
    };
    const RejectCase cases[] = {
        {0, "", "a@b.at", "Nummer fehlt!", "Es wurde keine Nummer (UID/GLN) eingegeben!", "numberField"},
        {0, "ATU98765432", "", "e-Mail fehlt!", "Es wurde keine e-Mail eingegeben!", "emailField"},
        {0, "ATU98765432", "a@b", "e-Mail ungültig!", "Die eingegebene e-Mail ist ungültig!", "emailField"},
        {0, "   ", "a@b.at", "UID falsch!",
         "Die eingegebene Umsatzsteuer-Identifikations-Nummer hat ein falsches Format!", "numberField"},
        {1, "4099876543213", "a@b.at", "GLN falsch!",
         "Die eingegebene Global Location Number stimmt nicht (Format/Prüfziffer)!", "numberField"},
        {2, "98/765/4321", "a@b.at", "Steuernummer falsch!",
         "Die eingegebene Finanzamt- und Steuernummer stimmt nicht (Format AABBB/CCCC)!", "numberField"},
        {wxNOT_FOUND, "ATU98765432", "a@b.at", "Fehler!", "Fehler bei Auswahl der Nummer!", "kindChoice"},
    };
    auto* kind = Find<wxComboBox>("kindChoice");
    auto* details = Find<wxTextCtrl>("detailsText");
    for (const RejectCase& c : cases) {
        const std::string what = std::string("number '") + c.number + "', e-mail '" + c.email + "'";
        kind->SetSelection(c.kind);
        Find<wxTextCtrl>("numberField")->ChangeValue(wxString::FromUTF8(c.number));
        Find<wxTextCtrl>("emailField")->ChangeValue(wxString::FromUTF8(c.email));
        // Leftovers of an earlier successful run.
        details->ChangeValue("Karte fertig aktiviert");
        Button(MainFrame::ID_SHOW_CERT)->Enable(true);

        DialogRecorder dialogs;
        Click(MainFrame::ID_ACTIVATE);

        ASSERT_EQ(dialogs.shown.size(), 1u) << what;
        EXPECT_EQ(dialogs.shown[0].title, c.title) << what;
        EXPECT_EQ(dialogs.shown[0].message, c.message) << what;
        EXPECT_EQ(dialogs.shown[0].style & wxICON_MASK, wxICON_ERROR) << what;
        EXPECT_TRUE(details->GetValue().empty()) << what;
        EXPECT_FALSE(Button(MainFrame::ID_SHOW_CERT)->IsEnabled()) << what;
        EXPECT_TRUE(Button(MainFrame::ID_ACTIVATE)->IsEnabled()) << what;
        EXPECT_TRUE(Find<wxTextCtrl>("numberField")->IsEnabled()) << what;
        EXPECT_TRUE(kind->IsEnabled()) << what;
        EXPECT_EQ(wxWindow::FindFocus(), Find<wxWindow>(c.focus)) << what;
    }
    EXPECT_EQ(Log().find("Aktiviere Karte"), std::string::npos);
}

// An Austrian UID with a wrong check digit is a question whose default is to
// correct it; only an explicit yes starts the run.
TEST_F(MainFrameTest, WrongUidCheckDigitAsksAndCorrectingIsTheDefault) {
    struct Answer {
        int answer;
        bool runs;
    };
    for (const Answer& a : {Answer{wxID_NO, false}, Answer{wxID_CANCEL, false}, Answer{wxID_YES, true}}) {
        SCOPED_TRACE("answer " + std::to_string(a.answer));
        DialogRecorder dialogs;
        dialogs.answer = a.answer;
        Activate(0, "ATU 1234 5678");
        ASSERT_GE(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].title, "UID prüfen");
        EXPECT_EQ(dialogs.shown[0].message, "Die Prüfziffer der UID stimmt nicht. Trotzdem aktivieren?");
        EXPECT_EQ(dialogs.shown[0].style & (wxYES_NO | wxNO_DEFAULT), wxYES_NO | wxNO_DEFAULT);
        EXPECT_EQ(m_Frame->ActivationRunning(), a.runs);
        if (a.runs) {
            ASSERT_TRUE(WaitForResult());
            EXPECT_NE(Log().find(" MESSAGE Aktiviere Karte für UID: ATU12345678; E-Mail: office@example.at\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(dialogs.shown.size(), 1u);
            EXPECT_EQ(Log().find("Aktiviere Karte"), std::string::npos);
            EXPECT_EQ(Find<wxTextCtrl>("numberField")->GetValue(), "ATU 1234 5678");
            EXPECT_EQ(wxWindow::FindFocus(), Find<wxWindow>("numberField"));
        }
        EXPECT_TRUE(Button(MainFrame::ID_ACTIVATE)->IsEnabled());
        EXPECT_TRUE(Find<wxTextCtrl>("numberField")->IsEnabled());
    }
    // The right check digit asks nothing; a format error keeps its message.
    DialogRecorder dialogs;
    Activate(0, "ATU1234567");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "UID falsch!");
}

// The request reaches the worker normalised; a module that cannot start (its
// configuration is missing) fails the run with code 1, and the operator is
// told about the module, not about a card.
TEST_F(MainFrameTest, ValidInputStartsTheWorkerWhichReportsTheUnusableModule) {
    DialogRecorder dialogs;
    Activate(1, "4099 8765 4321 2", "a@b.at");
    EXPECT_TRUE(m_Frame->ActivationRunning());
    EXPECT_TRUE(wxIsBusy());
    EXPECT_FALSE(Button(MainFrame::ID_ACTIVATE)->IsEnabled());
    ASSERT_TRUE(WaitForResult());

    EXPECT_FALSE(wxIsBusy());
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "Fehler");
    EXPECT_EQ(dialogs.shown[0].message,
              "Die Kartensoftware (PKCS#11-Modul libSelvioP11.so) konnte nicht geladen werden. Bitte installieren "
              "Sie die Kartensoftware von Quarvel und starten Sie das Programm neu.");
    EXPECT_EQ(dialogs.shown[0].style & wxICON_MASK, wxICON_ERROR);
    const std::string log = Log();
    EXPECT_NE(log.find(" MESSAGE Aktiviere Karte für GLN: 4099876543212; E-Mail: a@b.at\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" MESSAGE max:range= 25\n"), std::string::npos) << log;
    EXPECT_NE(Details().find("Karte auslesen"), std::string::npos) << Details();
    EXPECT_NE(Details().find("Fehler bei der Aktivierung"), std::string::npos) << Details();
    EXPECT_TRUE(Button(MainFrame::ID_ACTIVATE)->IsEnabled());
    EXPECT_TRUE(Find<wxTextCtrl>("emailField")->IsEnabled());
    EXPECT_FALSE(Button(MainFrame::ID_SHOW_CERT)->IsEnabled());
}

TEST_F(MainFrameTest, EnableControlsTouchesOnlyTheInputs) {
    Button(MainFrame::ID_SHOW_CERT)->Enable(true);
    const char* inputs[] = {"kindChoice", "numberField", "emailField", "detailsText"};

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

// With no browser to be found (and so also without a network) the help
// button opens the manual that came with the program, as plain text.
TEST_F(MainFrameTest, HelpWithoutBrowserShowsTheManual) {
    fenrola::testsupport::TempDir empty;
    fenrola::testsupport::ScopedEnv path("PATH", empty.path());
    fenrola::testsupport::ScopedEnv dataDirs("XDG_DATA_DIRS", empty.path());
    fenrola::testsupport::ScopedEnv dataHome("XDG_DATA_HOME", empty.path());
    fenrola::testsupport::ScopedEnv browser("BROWSER", "");

    DialogRecorder dialogs;
    Click(MainFrame::ID_HILFE);
    wxLog::FlushActive();
    wxTheApp->ProcessIdle();

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "Handbuch");
    const std::string manual = dialogs.shown[0].message;
    EXPECT_NE(manual.find("quarvel-fenrola.1"), std::string::npos) << "names its file: " << manual.substr(0, 200);
    EXPECT_NE(manual.find("\nSYNOPSIS\n"), std::string::npos);
    EXPECT_NE(manual.find("--wait-card"), std::string::npos);
    EXPECT_EQ(manual.find("\\fB"), std::string::npos) << "no roff left";

    // No viewer installed: "Zertifikat anzeigen" says so and writes no copy.
    Button(MainFrame::ID_SHOW_CERT)->Enable(true);
    Click(MainFrame::ID_SHOW_CERT);
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_NE(dialogs.shown[1].message.find("certViewerApp"), std::string::npos) << dialogs.shown[1].message;
    for (const std::string& name : FilesIn(m_Temp / "tmp")) EXPECT_EQ(name.find("rksvcert"), std::string::npos);
}

// Unattended: the stored texts are used, no control or dialog is touched, and
// a failed run ends the main loop with -1 after logging its code.
TEST_F(MainFrameTest, ParameterModeUsesStoredTextsAndEndsTheLoopWithFailure) {
    Find<wxTextCtrl>("detailsText")->ChangeValue("kept");
    m_Frame->SetParameter("ATU98765432", "a@b.at", "UID");

    DialogRecorder dialogs;
    wxCommandEvent event(wxEVT_NULL, 0);
    m_Frame->evt_OnClick(event);

    wxGUIEventLoop loop;
    wxTimer guard;
    guard.Bind(wxEVT_TIMER, [&loop](wxTimerEvent&) { loop.Exit(12345); });
    guard.StartOnce(120000);
    EXPECT_EQ(loop.Run(), -1);
    guard.Stop();

    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_FALSE(m_Frame->ActivationRunning());
    EXPECT_FALSE(wxIsBusy());
    const std::string log = Log();
    EXPECT_NE(log.find(" MESSAGE Aktiviere Karte für UID: ATU98765432; E-Mail: a@b.at\n"), std::string::npos);
    const size_t code = log.find(" ERROR ErrorCode: 1\n");
    const size_t exitLine = log.find(" ERROR Es ist ein Fehler aufgetreten, exit(-1)\n");
    ASSERT_NE(code, std::string::npos) << log;
    ASSERT_NE(exitLine, std::string::npos) << log;
    EXPECT_LT(code, exitLine);
}

// One card through the window: serial fields, dialog, PEM file, viewer; then
// the same card again, which the service refuses as already activated.
TEST_F(MainFrameTest, ActivatesAnAcosCardStoresItsCertificateAndRefusesItTheSecondTime) {
    TestbedPlace bed;
    ASSERT_TRUE(bed.Tool("init 1"));
    ASSERT_TRUE(bed.Tool("create 0 acos-a04"));
    bed.StartService();

    DialogRecorder dialogs;
    Activate(0, "ATU 1234 5675");
    EXPECT_TRUE(wxIsBusy());
    ASSERT_TRUE(WaitForResult());
    EXPECT_FALSE(wxIsBusy());

    ASSERT_EQ(dialogs.shown.size(), 1u) << dialogs.shown[0].title;
    EXPECT_EQ(dialogs.shown[0].title, "Aktivierung erfolgreich!");
    EXPECT_EQ(dialogs.shown[0].style & wxICON_MASK, wxICON_INFORMATION);
    EXPECT_EQ(wxWindow::FindFocus(), Find<wxWindow>("numberField"));

    const std::vector<unsigned char> cardCert = bed.Cards().SigningCertificate(0);
    ASSERT_FALSE(cardCert.empty());
    const SerialTexts serial = SerialOf(cardCert);
    EXPECT_EQ(Find<wxTextCtrl>("serialHex")->GetValue(), serial.hex);
    EXPECT_EQ(Find<wxTextCtrl>("serialDec")->GetValue(), serial.dec);

    // The stage labels, each on its own line, in the order of the run.
    const std::string details = Details();
    size_t at = 0;
    for (const char* label : {"Karte auslesen", "Karte initialisieren", "Vertrag anlegen", "Zertifikat auslesen",
                              "Karte fertig aktiviert"}) {
        const size_t found = details.find(std::string(label) + "\r\n", at);
        ASSERT_NE(found, std::string::npos) << label << " in\n" << details;
        at = found;
    }
    EXPECT_EQ(details.find("Fehler"), std::string::npos) << details;
    EXPECT_EQ(Find<wxGauge>("gauge")->GetRange(), 100);
    EXPECT_EQ(Find<wxGauge>("gauge")->GetValue(), 100);
    EXPECT_TRUE(Button(MainFrame::ID_SHOW_CERT)->IsEnabled());
    EXPECT_TRUE(Button(MainFrame::ID_ACTIVATE)->IsEnabled());
    EXPECT_TRUE(Find<wxTextCtrl>("numberField")->IsEnabled());

    // The PEM file, named after the number as typed (spaces kept).
    const std::string store = m_Temp / "home/CertStore";
    const std::vector<std::string> files = FilesIn(store);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(MatchesShape(files[0], "Registrierkasse_ATU 1234 5675_####-##-##_##-##-##.txt")) << files[0];
    const std::string pem = ReadFile(store + "/" + files[0]);
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u) << pem;
    const std::string tail = "\r\n-----END CERTIFICATE-----";
    ASSERT_GT(pem.size(), tail.size());
    EXPECT_EQ(pem.substr(pem.size() - tail.size()), tail);
    // Base64 lines of 64 characters, "\r\n" between them.
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), line.find("END") == std::string::npos ? '\r' : '-') << line;
        if (line.back() == '\r') line.pop_back();
        if (line.rfind("-----", 0) != 0) {
            EXPECT_LE(line.size(), 64u) << line;
        }
    }
    EXPECT_EQ(DerFromPem(pem), cardCert);
    // The dialog names the serial and the file it was saved to.
    EXPECT_EQ(dialogs.shown[0].message,
              "Die Aktivierung war erfolgreich!\n\nZertifikatsseriennummer:\nHEX: " + serial.hex +
                  "\nDEC: " + serial.dec + "\n\nDas Zertifikat wurde gespeichert unter:\n" + store + "/" + files[0]);
    struct stat info {};
    ASSERT_EQ(stat(store.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_NE(Log().find(" MESSAGE CertStore folder created\n"), std::string::npos);

    // "Zertifikat anzeigen": a viewer on PATH gets a .cer file with the DER.
    TempDir bin;
    const std::string record = bin / "viewer-args";
    {
        std::ofstream script(bin / "certViewerApp");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record << ".part'\nmv '" << record << ".part' '" << record
               << "'\n";
    }
    ASSERT_EQ(chmod((bin / "certViewerApp").c_str(), 0755), 0);
    {
        ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
        Click(MainFrame::ID_SHOW_CERT);
    }
    ASSERT_TRUE(apptest::WaitUntil([&] { return fs::exists(record); }, std::chrono::seconds(30)));
    std::string viewed = ReadFile(record);
    ASSERT_FALSE(viewed.empty());
    viewed.pop_back();
    EXPECT_TRUE(IsNumberedName(viewed, m_Temp / "tmp/rksvcert", ".tmp.cer")) << viewed;
    const std::string viewedDer = ReadFile(viewed);
    EXPECT_EQ(std::vector<unsigned char>(viewedDer.begin(), viewedDer.end()), cardCert);
    struct stat copyInfo {};
    ASSERT_EQ(lstat(viewed.c_str(), &copyInfo), 0);
    EXPECT_EQ(copyInfo.st_mode & 07777, 0600u) << "only the user may read the copy";

    // The copy buttons put the serials on the clipboard.
    EXPECT_TRUE(Button(MainFrame::ID_COPY_HEX)->IsEnabled());
    EXPECT_TRUE(Button(MainFrame::ID_COPY_DEC)->IsEnabled());
    Click(MainFrame::ID_COPY_DEC);
    if (wxTheClipboard->Open()) {
        wxTextDataObject text;
        EXPECT_TRUE(wxTheClipboard->GetData(text));
        EXPECT_EQ(text.GetText(), serial.dec);
        wxTheClipboard->Close();
    }

    // The status line has seen the activated card.
    EXPECT_TRUE(
        RunLoopUntil([&] { return m_Frame->GetStatusLine().Contains("bereits aktiviert"); }, std::chrono::seconds(30)))
        << m_Frame->GetStatusLine();
    EXPECT_NE(m_Frame->GetStatusLine().Find(wxString::FromUTF8(serial.hex)), wxNOT_FOUND) << m_Frame->GetStatusLine();

    // The same card once more: refused; the serial shown is the card's own,
    // as the status line named it, not a leftover of the earlier run.
    Find<wxTextCtrl>("serialHex")->ChangeValue("0x0123");
    DialogRecorder again;
    Activate(0, "ATU12345675");
    EXPECT_FALSE(Button(MainFrame::ID_SHOW_CERT)->IsEnabled());
    EXPECT_TRUE(Find<wxTextCtrl>("serialHex")->GetValue().empty()) << "cleared while the run goes on";
    ASSERT_TRUE(WaitForResult());
    ASSERT_EQ(again.shown.size(), 1u);
    EXPECT_EQ(again.shown[0].title, "Fehler");
    EXPECT_EQ(again.shown[0].message, "Die eingelegte Karte ist bereits aktiviert.");
    EXPECT_EQ(Find<wxTextCtrl>("serialHex")->GetValue(), serial.hex);
    EXPECT_EQ(Find<wxTextCtrl>("serialDec")->GetValue(), serial.dec);
    EXPECT_EQ(Find<wxGauge>("gauge")->GetValue(), 0) << "a failed run leaves no fill";
    EXPECT_FALSE(Button(MainFrame::ID_SHOW_CERT)->IsEnabled());
    EXPECT_TRUE(Button(MainFrame::ID_ACTIVATE)->IsEnabled());
    EXPECT_EQ(FilesIn(store).size(), 1u);
}

// A CardOS card through the window: the gauge's range fits the family's
// steps (no "value > max_range"), no ERROR line at all, and the GUI thread is
// never held up for long, not even by the worker's end.
TEST_F(MainFrameTest, CardosRunLogsNoErrorAndKeepsTheWindowResponsive) {
    TestbedPlace bed;
    ASSERT_TRUE(bed.Tool("init 1"));
    ASSERT_TRUE(bed.Tool("create 0 cardos53"));
    bed.StartService();
    // Let the status poll see the card first, so that it runs beside the test too.
    EXPECT_TRUE(
        RunLoopUntil([&] { return m_Frame->GetStatusLine().Contains("nicht aktiviert"); }, std::chrono::seconds(30)))
        << m_Frame->GetStatusLine();

    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    wxTimer tick;
    tick.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const Clock::time_point now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
    });
    DialogRecorder dialogs;
    bool running = false;
    bool stageShown = false;
    Activate(0, "ATU12345675");
    last = Clock::now();
    tick.Start(10);
    ASSERT_TRUE(RunLoopUntil(
        [&] {
            running = running || m_Frame->ActivationRunning();
            stageShown = stageShown || m_Frame->GetStatusLine().Contains("Karte nicht entfernen");
            return !m_Frame->ActivationRunning();
        },
        std::chrono::seconds(180)));
    // A few more ticks after the end, so that the worker's end is measured too.
    RunLoopUntil([] { return false; }, std::chrono::seconds(1));
    tick.Stop();

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "Aktivierung erfolgreich!");
    EXPECT_TRUE(stageShown) << "the status line tells the operator to leave the card in";
    const std::string log = Log();
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
    EXPECT_NE(log.find(" MESSAGE max:range= 32\n"), std::string::npos) << log;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    std::printf("longest gap between 10 ms ticks on the GUI thread: %lld ms\n", static_cast<long long>(ms));
    // Generous against the 100 ms aim; the old one-second idle wait of the worker would show here.
    EXPECT_LT(ms, 500);
}

// The user's language decides: English texts for an English locale, the
// German ones for any other and for C.
TEST_F(MainFrameTest, EnglishLocaleShowsEnglishTexts) {
    struct LanguageCase {
        const char* lcAll;
        const char* lang;
        const char* language;
    };
    const LanguageCase languages[] = {
        {"", "en_US.UTF-8", "en_US"},
        {"", "de_AT.UTF-8", "de_AT"},
        {"en_GB.UTF-8", "de_AT.UTF-8", "en_GB"},
        {"", "C", ""},
        {"", "C.UTF-8", ""},
    };
    for (const LanguageCase& c : languages) {
        ScopedEnv all("LC_ALL", c.lcAll);
        ScopedEnv messages("LC_MESSAGES", "");
        ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(UserLanguageName(), c.language) << c.lcAll << " " << c.lang;
    }

    UseTranslations("en_US");
    struct BackToGerman {
        ~BackToGerman() { UseTranslations(""); }
    } backToGerman;
    auto* frame = new MainFrame(nullptr, wxID_ANY, wxEmptyString);
    frame->Show();
    wxYield();
    const auto button = [frame](int id) { return dynamic_cast<wxButton*>(frame->FindWindow(id))->GetLabelText(); };
    EXPECT_EQ(frame->GetTitle(), "Quarvel Fenrola activation");
    EXPECT_EQ(button(MainFrame::ID_ACTIVATE), "Activate");
    EXPECT_EQ(button(MainFrame::ID_SHOW_CERT), "Show certificate");
    EXPECT_EQ(button(MainFrame::ID_HILFE), "Help");
    EXPECT_EQ(button(MainFrame::ID_COPY_HEX), "Copy");
    wxMenuBar* menus = frame->GetMenuBar();
    EXPECT_EQ(menus->GetMenuLabelText(0), "File");
    EXPECT_EQ(menus->GetMenu(0)->GetMenuItems()[1]->GetItemLabelText(), "Show log");
    EXPECT_EQ(menus->GetMenu(0)->GetMenuItems()[3]->GetItemLabelText(), "Quit");
    EXPECT_EQ(menus->GetMenu(1)->GetMenuItems()[0]->GetItemLabelText(), "About Quarvel");
    auto* kind = dynamic_cast<wxComboBox*>(wxWindow::FindWindowByName("kindChoice", frame));
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->GetString(0), "VAT identification number (UID)");
    EXPECT_TRUE(RunLoopUntil([&] { return frame->GetStatusLine() == "Card software not found (libSelvioP11.so)"; },
                             std::chrono::seconds(30)))
        << frame->GetStatusLine();

    // Its dialogs too.
    DialogRecorder dialogs;
    dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("emailField", frame))->ChangeValue("a@b.at");
    wxCommandEvent click(wxEVT_BUTTON, MainFrame::ID_ACTIVATE);
    frame->evt_OnClick(click);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "Number missing!");
    EXPECT_EQ(dialogs.shown[0].message, "No number (UID/GLN) was entered!");
    frame->Destroy();
    wxTheApp->ProcessIdle();
}

// Larger text (as with the desktop's 1.5x text scale) gets the room it
// needs: full serials visible, input fields wide, nothing overlapping; a
// taller window leaves no empty band while the details are hidden.
TEST_F(MainFrameTest, LayoutHoldsAtLargerTextAndWhenResized) {
    // A GTK combo whose font changes after creation claims far more than its
    // text (over twice the width); under the desktop's own scale it does not,
    // so the choice keeps its font here (scripts/demo shows the real scale).
    const std::function<void(wxWindow*)> scale = [&](wxWindow* window) {
        if (window->GetName() != "kindChoice") window->SetFont(window->GetFont().Scaled(1.5f));
        for (wxWindow* child : window->GetChildren()) scale(child);
    };
    for (bool larger : {false, true}) {
        if (larger) {
            scale(m_Frame);
            m_Frame->UpdateLayout();
            m_Frame->SetSize(m_Frame->GetMinSize());
        }
        wxYield();
        const char* what = larger ? "1.5x text" : "default text";
        auto* hex = Find<wxTextCtrl>("serialHex");
        auto* dec = Find<wxTextCtrl>("serialDec");
        EXPECT_GE(hex->GetSize().GetWidth(), hex->GetTextExtent("0x" + wxString('D', 40)).x) << what;
        EXPECT_GE(dec->GetSize().GetWidth(), dec->GetTextExtent(wxString('8', 49)).x) << what;
        auto* number = Find<wxTextCtrl>("numberField");
        auto* email = Find<wxTextCtrl>("emailField");
        EXPECT_GE(number->GetSize().GetWidth(), number->GetTextExtent("ATU12345678 office@example.at").x) << what;
        EXPECT_EQ(email->GetSize().GetWidth(), number->GetSize().GetWidth()) << what;
        // The panel's controls from top to bottom do not overlap.
        std::vector<wxRect> rects;
        for (const char* name : {"numberField", "emailField", "statusLine", "gauge", "serialHex", "serialDec"})
            rects.push_back(Find<wxWindow>(name)->GetRect());
        rects.push_back(Button(MainFrame::ID_SHOW_CERT)->GetRect());
        rects.push_back(Button(MainFrame::ID_HILFE)->GetRect());
        for (size_t i = 1; i < rects.size(); ++i)
            EXPECT_LE(rects[i - 1].GetBottom(), rects[i].GetTop()) << what << ": control " << i;
        const wxSize panel = m_Frame->GetClientSize();
        EXPECT_LE(rects.back().GetBottom(), panel.GetHeight()) << what;
        EXPECT_LE(Button(MainFrame::ID_DETAILS)->GetRect().GetRight(), panel.GetWidth()) << what;
    }

    // Taller and wider: the width goes to the fields, the height is refused.
    const wxSize before = m_Frame->GetSize();
    m_Frame->SetSize(wxSize(before.GetWidth() + 200, before.GetHeight() + 200));
    wxYield();
    EXPECT_EQ(m_Frame->GetSize().GetHeight(), before.GetHeight());
    const int gap = m_Frame->GetClientSize().GetHeight() - Button(MainFrame::ID_HILFE)->GetRect().GetBottom();
    EXPECT_LE(gap, 10) << "empty band below the buttons";
    // With the details shown the text takes the height.
    Click(MainFrame::ID_DETAILS);
    auto* details = Find<wxWindow>("detailsText");
    // GTK resizes asynchronously: wait for each size to arrive.
    RunLoopUntil([&] { return details->GetSize().GetHeight() > 0; }, std::chrono::seconds(10));
    const int detailsHeight = details->GetSize().GetHeight();
    m_Frame->SetSize(wxSize(m_Frame->GetSize().GetWidth(), m_Frame->GetSize().GetHeight() + 150));
    EXPECT_TRUE(
        RunLoopUntil([&] { return details->GetSize().GetHeight() >= detailsHeight + 100; }, std::chrono::seconds(10)))
        << detailsHeight << " -> " << details->GetSize().GetHeight();
}

// The status line from the reader poll, for what the readers hold.
TEST_F(MainFrameTest, StatusLineTellsWhatTheReadersHold) {
    struct StatusCase {
        std::vector<std::string> tool;
        const char* status;
    };
    const StatusCase cases[] = {
        {{}, "Kartensoftware nicht gefunden (libSelvioP11.so)"},
        {{"init 0"}, "Kein Kartenleser"},
        {{"init 1", "set 0 --removable false"}, "Kein Kartenleser"},
        {{"init 1"}, "Keine Karte"},
        {{"init 2", "create 0 acos-a04 --serial 1111111111111111", "create 1 cardos53 --serial 2222222222222222"},
         "Mehr als eine Karte eingelegt"},
        {{"init 2", "create 1 acos-a04 --serial 1234ABCD00000001"},
         "Fenrola-Karte (ACOS), Seriennummer 1234ABCD00000001: nicht aktiviert"},
        {{"init 2", "create 0 cardos53 --serial 5555666677778888"},
         "Fenrola-Karte (CardOS), Seriennummer 5555666677778888: nicht aktiviert"},
        // In words, not the module's model name ("Unknown card").
        {{"init 1", "create 0 unknown --serial 99"},
         "Karte einer anderen Art (keine Fenrola-Karte), Seriennummer 99: kann nicht aktiviert werden (Kartentyp)"},
    };
    for (const StatusCase& c : cases) {
        std::unique_ptr<TestbedPlace> bed;
        if (!c.tool.empty()) bed = std::make_unique<TestbedPlace>();
        for (const std::string& command : c.tool) ASSERT_TRUE(bed->Tool(command)) << command;
        const wxString want = wxString::FromUTF8(c.status);
        EXPECT_TRUE(RunLoopUntil([&] { return m_Frame->GetStatusLine().Contains(want); }, std::chrono::seconds(30)))
            << c.status << " / shown: " << m_Frame->GetStatusLine();
        // "Aktivieren" stays available whatever the readers hold.
        EXPECT_TRUE(Button(MainFrame::ID_ACTIVATE)->IsEnabled());
    }
}

// Every failed run ends with one error dialog whose text follows the cause,
// empty result fields and the focus in the number field.
TEST_F(MainFrameTest, EveryFailedRunShowsWhatFailedAndClearsTheResult) {
    const std::string kServiceStep =
        "Der Quarvel Server hat einen Schritt der Aktivierung nicht ausgeführt oder nicht rechtzeitig geantwortet. "
        "Bitte versuchen Sie es später noch einmal; bleibt der Fehler, wenden Sie sich an den Quarvel Support.";
    const std::string kCommunication =
        "Fehler bei der Kommunikation zum Quarvel Server. Bitte stellen Sie sicher, dass eine Internetverbindung "
        "besteht.";
    struct FailureCase {
        const char* what;
        std::vector<std::string> tool; // card tool commands
        std::vector<std::string> serviceArgs;
        bool service;
        int code;
        std::string message; // the dialog's text starts with this
        const char* notIn;   // a text the dialog must not contain, or nullptr
    };
    const FailureCase cases[] = {
        {"empty reader",
         {"init 1"},
         {},
         true,
         1,
         "Es wurde keine Karte gefunden! Bitte stellen Sie sicher, dass genau eine Karte eingelegt ist.",
         nullptr},
        {"two cards",
         {"init 2", "create 0 acos-a04 --serial 1111111111111111", "create 1 acos-a04 --serial 2222222222222222"},
         {},
         true,
         1,
         "Es ist mehr als eine Karte eingelegt. Bitte lassen Sie nur die Karte eingesteckt, die aktiviert werden "
         "soll.",
         "keine Karte"},
        {"card of neither family",
         {"init 1", "create 0 unknown"},
         {},
         true,
         2,
         "Die ausgewählte Karte kann nicht aktiviert werden (Kartentyp)",
         nullptr},
        {"no service", {"init 1", "create 0 acos-a04"}, {}, false, 3, kCommunication, nullptr},
        {"blocked number",
         {"init 1", "create 0 acos-a04"},
         {"--blocked-number", "ATU12345675"},
         true,
         4,
         "Die eingelegte Karte kann nicht aktiviert werden.",
         nullptr},
        {"contract without answer",
         {"init 1", "create 0 acos-a04"},
         {"--fault", "Contract:drop@0"},
         true,
         3,
         kCommunication,
         "Karte kann nicht"},
        {"service 503 in step 20",
         {"init 1", "create 0 acos-a04"},
         {"--fault", "acos/step20:status=503@0"},
         true,
         0,
         "Fehlgeschlagen bei: Schreiben des Signaturzertifikates auf die Karte\n\n" + kServiceStep,
         nullptr},
        {"card pulled mid-run",
         {"init 1", "create 0 acos-a04", "fault 0 --remove-after 30"},
         {},
         true,
         0,
         "Fehlgeschlagen bei: Schreiben des Geheimhaltungszertifikates auf die Karte\n\nDie Karte konnte nicht "
         "fertig aktiviert werden.",
         nullptr},
        // The PIN is changed before "done"; a refused "done" leaves a card no run can finish.
        {"refused done",
         {"init 1", "create 0 acos-a04 --chip-id 0102030405060708"},
         {"--fault", "acos/done:result=6"},
         true,
         5,
         "Die Karte wurde beschrieben, aber der Quarvel Server hat die Aktivierung nicht best\xC3\xA4tigt. Die "
         "Karte kann nicht erneut aktiviert werden. Bitte wenden Sie sich an den Support von Quarvel und nennen "
         "Sie die Chip-ID 0102030405060708.",
         nullptr},
    };
    int code = -1;
    m_Frame->Bind(wxEVT_ICWF_ERROR, [&code](wxCommandEvent& event) {
        code = event.GetInt();
        event.Skip();
    });
    for (const FailureCase& c : cases) {
        TestbedPlace bed;
        for (const std::string& command : c.tool) ASSERT_TRUE(bed.Tool(command)) << c.what << ": " << command;
        if (c.service) {
            bed.StartService(c.serviceArgs);
        } else {
            bed.NoService();
        }
        // What an earlier card left in the window.
        Find<wxTextCtrl>("serialHex")->ChangeValue("0x0123");
        Find<wxTextCtrl>("serialDec")->ChangeValue("291");

        DialogRecorder dialogs;
        Activate(0, "ATU12345675");
        EXPECT_TRUE(Find<wxTextCtrl>("serialHex")->GetValue().empty()) << c.what << ": cleared when the run starts";
        code = -1;
        ASSERT_TRUE(WaitForResult()) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        ASSERT_EQ(dialogs.shown.size(), 1u) << c.what;
        EXPECT_EQ(dialogs.shown[0].title, "Fehler") << c.what;
        EXPECT_EQ(dialogs.shown[0].message.rfind(c.message, 0), 0u) << c.what << ":\n" << dialogs.shown[0].message;
        if (c.notIn) {
            EXPECT_EQ(dialogs.shown[0].message.find(c.notIn), std::string::npos) << c.what;
        }
        EXPECT_EQ(dialogs.shown[0].style & wxICON_MASK, wxICON_ERROR) << c.what;
        EXPECT_NE(Details().find("Fehler bei der Aktivierung"), std::string::npos) << c.what;
        EXPECT_TRUE(Find<wxTextCtrl>("serialHex")->GetValue().empty()) << c.what;
        EXPECT_TRUE(Find<wxTextCtrl>("serialDec")->GetValue().empty()) << c.what;
        EXPECT_FALSE(Button(MainFrame::ID_SHOW_CERT)->IsEnabled()) << c.what;
        EXPECT_TRUE(Button(MainFrame::ID_ACTIVATE)->IsEnabled()) << c.what;
        EXPECT_EQ(wxWindow::FindFocus(), Find<wxWindow>("numberField")) << c.what;
        EXPECT_FALSE(wxIsBusy()) << c.what;
    }
    EXPECT_TRUE(FilesIn(m_Temp / "home/CertStore").empty());
}

// The idle status line once a run has ended short of a confirmed "done"
// (the card pulled on the way, the service's answer lost): what this
// machine's record knows of the card, never "bereits aktiviert" for a card
// that was only half written.
TEST_F(MainFrameTest, StatusLineAfterAnInterruptedRunSaysWhatTheCardIs) {
    const std::string kChip = "0A0B0C0D01020304";
    struct PulledCase {
        const char* what;
        int pullAfter;                    // card commands before it is taken out, -1: stays in
        std::vector<std::string> service; // the service's faults
        bool forgetRecords;               // this machine's detail record is gone (activated elsewhere)
        std::string status;               // the idle status line contains this
    };
    const PulledCase cases[] = {
        {"pulled before the PIN change", 43, {}, false, "enthält bereits ein Zertifikat (0x"},
        {"pulled after the PIN change", 44, {}, false, "Aktivierung unvollständig (Chip-ID " + kChip + ")"},
        {"\"done\" never answered",
         -1,
         {"--fault", "acos/done:drop@0"},
         false,
         "Aktivierung unvollständig (Chip-ID " + kChip + ")"},
        {"pulled after \"done\" was sent", 45, {}, false, "bereits aktiviert (Zertifikat 0x"},
        {"activated, no record here", -1, {}, true, "enthält bereits ein Zertifikat (0x"},
    };
    for (const PulledCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each card starts from a machine that never saw it.
        fs::remove_all(m_Temp / "root");
        TestbedPlace bed;
        ASSERT_TRUE(bed.Tool("init 1"));
        ASSERT_TRUE(bed.Tool("create 0 acos-a04 --chip-id " + kChip));
        if (c.pullAfter >= 0) {
            ASSERT_TRUE(bed.Tool("fault 0 --remove-after " + std::to_string(c.pullAfter)));
        }
        ASSERT_NO_FATAL_FAILURE(bed.StartService(c.service));

        DialogRecorder dialogs;
        Activate(0, "ATU12345675");
        ASSERT_TRUE(WaitForResult());
        // Put back, as the operator would, to see what the window makes of it.
        if (c.pullAfter >= 0) {
            ASSERT_TRUE(bed.Tool("fault 0 --remove-after off"));
        }
        if (c.forgetRecords) fs::remove(m_Temp / "root/var/lib/quarvel-fenrola/activations.jsonl");

        const wxString want = wxString::FromUTF8(c.status);
        EXPECT_TRUE(RunLoopUntil([&] { return m_Frame->GetStatusLine().Contains(want); }, std::chrono::seconds(30)))
            << "shown: " << m_Frame->GetStatusLine();
        const std::string shown = m_Frame->GetStatusLine().utf8_string();
        // The card the record was written for, and the serial it holds where it holds one.
        EXPECT_NE(shown.find("Fenrola-Karte (ACOS)"), std::string::npos) << shown;
        if (c.status.find("0x") != std::string::npos) {
            const std::vector<unsigned char> cert = bed.Cards().SigningCertificate(0);
            ASSERT_FALSE(cert.empty());
            EXPECT_NE(shown.find(SerialOf(cert).hex), std::string::npos) << shown;
        }
        if (c.status.find("bereits aktiviert") == std::string::npos) {
            EXPECT_EQ(shown.find("bereits aktiviert"), std::string::npos) << shown;
        }
        // A later poll says the same: the line does not flip back.
        RunLoopUntil([] { return false; }, std::chrono::milliseconds(1500));
        EXPECT_EQ(m_Frame->GetStatusLine().utf8_string(), shown);
    }
}

// A refused contract: the specified text, then what the service answered, in
// the dialog and in Details.
TEST_F(MainFrameTest, RefusedContractNamesTheServiceResult) {
    struct Case {
        const char* card;
        std::vector<std::string> serviceArgs;
        const char* answer;
    };
    const Case cases[] = {
        {"acos-a04",
         {"--fault", "Contract:result=4@0"},
         "Der Quarvel Server hat den Vertrag abgelehnt: Ergebnis 4 (Kartendaten abgelehnt)."},
        {"cardos53",
         {"--blocked-number", "ATU12345675"},
         "Der Quarvel Server hat den Vertrag abgelehnt: Ergebnis 7 (Nummer gesperrt)."},
        {"acos-a04", {"--fault", "Contract:result=99@0"}, "Der Quarvel Server hat den Vertrag abgelehnt: Ergebnis 99."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        TestbedPlace bed;
        ASSERT_TRUE(bed.Tool("init 1"));
        ASSERT_TRUE(bed.Tool(std::string("create 0 ") + c.card));
        bed.StartService(c.serviceArgs);
        DialogRecorder dialogs;
        Activate(0, "ATU12345675");
        ASSERT_TRUE(WaitForResult());
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].title, "Fehler");
        EXPECT_EQ(dialogs.shown[0].message.rfind(
                      std::string("Die eingelegte Karte kann nicht aktiviert werden.\n") + c.answer, 0),
                  0u)
            << dialogs.shown[0].message;
        const std::string details = Details();
        const size_t failed = details.find("Fehler bei der Aktivierung");
        ASSERT_NE(failed, std::string::npos) << details;
        EXPECT_NE(details.find(c.answer, failed), std::string::npos) << details;
    }
}

// Progress events as the worker sends them, with one update too many.
TEST_F(MainFrameTest, GaugeFollowsTheWorkerAndStopsAtItsRange) {
    auto* gauge = Find<wxGauge>("gauge");
    wxCommandEvent value(wxEVT_SETGAUGEVALUE);
    value.SetInt(30);
    m_Frame->evt_gauge_setvalue(value);
    EXPECT_EQ(gauge->GetValue(), 0) << "the value waits for the range";
    wxCommandEvent range(wxEVT_SETGAUGERANGE);
    range.SetInt(25);
    m_Frame->evt_gauge_setrange(range);
    EXPECT_EQ(gauge->GetRange(), 25);
    EXPECT_EQ(gauge->GetValue(), 25) << "a pending value above the range is lowered to it";

    value.SetInt(0);
    m_Frame->evt_gauge_setvalue(value);
    m_Frame->evt_gauge_setrange(range);
    EXPECT_EQ(gauge->GetValue(), 0);

    for (int step = 1; step <= 25; ++step) {
        wxCommandEvent update(wxEVT_SETUPDATEGAUGE);
        if (step % 5 == 0) update.SetString(wxString::Format("Schritt %d", step));
        m_Frame->evt_gauge_update(update);
        EXPECT_EQ(gauge->GetValue(), step);
    }
    EXPECT_EQ(Log().find("value > max_range"), std::string::npos);
    EXPECT_EQ(Details(), "Schritt 5\r\nSchritt 10\r\nSchritt 15\r\nSchritt 20\r\nSchritt 25\r\n");

    wxCommandEvent extra(wxEVT_SETUPDATEGAUGE);
    m_Frame->evt_gauge_update(extra);
    EXPECT_EQ(gauge->GetValue(), 25);
    EXPECT_NE(Log().find(" ERROR value > max_range\n"), std::string::npos);
    EXPECT_NE(Log().find(" MESSAGE max:range= 25\n"), std::string::npos);

    wxCommandEvent finished(wxEVT_SETGAUGEFINISHED);
    m_Frame->evt_gauge_finished(finished);
    EXPECT_EQ(gauge->GetRange(), 100);
    EXPECT_EQ(gauge->GetValue(), 100);

    // Result events without a worker are strays: nothing happens.
    DialogRecorder dialogs;
    wxCommandEvent error(wxEVT_ICWF_ERROR);
    error.SetInt(1);
    m_Frame->evt_error(error);
    wxCommandEvent success(wxEVT_ICWF_SUCCESS);
    m_Frame->evt_success(success);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_TRUE(Find<wxTextCtrl>("serialHex")->GetValue().empty());
    EXPECT_FALSE(fs::exists(m_Temp / "home/CertStore"));
}

// The gauge of every run starts from nothing and shows the same fill at the
// same stage, whatever the run before it left: cancelled, failed or done.
TEST_F(MainFrameTest, GaugeOfEveryRunStartsAfreshWhateverTheLastRunLeft) {
    TestbedPlace bed;
    ASSERT_TRUE(bed.Tool("init 1"));
    // Every run waits at the issuing step: a stage to look at the gauge.
    ASSERT_NO_FATAL_FAILURE(bed.StartService({"--fault", "acos/issue:delay=2500@0"}));
    auto* gauge = Find<wxGauge>("gauge");
    // The part of the bar drawn on screen: the pixels along its middle that
    // differ from the empty end of the trough.
    const auto drawnFraction = [&]() {
        const wxRect rect = gauge->GetScreenRect();
        wxBitmap shot(rect.GetWidth(), rect.GetHeight());
        {
            wxScreenDC screen;
            wxMemoryDC memory(shot);
            memory.Blit(0, 0, rect.GetWidth(), rect.GetHeight(), &screen, rect.GetLeft(), rect.GetTop());
        }
        const wxImage image = shot.ConvertToImage();
        const int y = rect.GetHeight() / 2;
        const int right = rect.GetWidth() - 4;
        int drawn = 0;
        for (int x = 4; x < right; ++x)
            if (image.GetRed(x, y) != image.GetRed(right, y) || image.GetGreen(x, y) != image.GetGreen(right, y) ||
                image.GetBlue(x, y) != image.GetBlue(right, y))
                ++drawn;
        return static_cast<double>(drawn) / (right - 4);
    };
    const auto fillAtIssue = [&]() {
        EXPECT_TRUE(RunLoopUntil([&] { return m_Frame->GetStatusLine().Contains("Zertifikate ausstellen"); },
                                 std::chrono::seconds(30)))
            << m_Frame->GetStatusLine();
        // While the service issues, what the screen shows is what the gauge holds.
        RunLoopUntil([] { return false; }, std::chrono::milliseconds(400));
        const double want = static_cast<double>(gauge->GetValue()) / gauge->GetRange();
        EXPECT_NEAR(drawnFraction(), want, 0.05) << gauge->GetValue() << " of " << gauge->GetRange();
        return std::make_pair(gauge->GetValue(), gauge->GetRange());
    };
    DialogRecorder dialogs;
    struct RunCase {
        const char* what;
        bool cancel; // cancelled while the certificates are issued, else run to its end
    };
    const RunCase runs[] = {{"first run, cancelled", true},
                            {"after a cancelled run", false},
                            {"after a successful run", true},
                            {"after a second cancel", true}};
    std::pair<int, int> first{-1, -1};
    for (const RunCase& r : runs) {
        SCOPED_TRACE(r.what);
        // A blank card each time: an activated one is refused before the stage.
        ASSERT_TRUE(bed.Tool("create 0 acos-a04 --force"));
        Activate(0, "ATU12345675");
        const std::pair<int, int> fill = fillAtIssue();
        if (first.first < 0) first = fill;
        EXPECT_GT(fill.first, 0);
        EXPECT_LT(fill.first, fill.second);
        EXPECT_EQ(fill, first) << "value / range at the same stage";
        if (r.cancel) Click(MainFrame::ID_CANCEL);
        ASSERT_TRUE(WaitForResult());
        EXPECT_EQ(gauge->GetValue(), r.cancel ? 0 : gauge->GetRange());
    }
}

// "Abbrechen" while a run goes on, by button, Esc or closing the window: it
// stops the run before the card's PIN change (the card stays blank and can be
// activated later), and is refused from then on (the run ends as it would).
TEST_F(MainFrameTest, CancelStopsTheRunOnlyBeforeThePointOfNoReturn) {
    enum class How { Button, Escape, CloseWindow };
    struct CancelCase {
        const char* what;
        const char* fault;  // holds the run where the cancel comes
        bool afterNoReturn; // cancel once the card is being written
        How how;
        int code;                         // the run's final code (-1: success)
        const char* details;              // the details text afterwards contains this
        std::vector<std::string> dialogs; // titles of the dialogs shown, in order
    };
    const CancelCase cases[] = {
        {"button, waiting for the contract",
         "Contract:delay=3000@0",
         false,
         How::Button,
         7,
         "Die Aktivierung wurde abgebrochen.",
         {}},
        {"Esc, waiting for the certificates",
         "acos/issue:delay=3000@0",
         false,
         How::Escape,
         7,
         "Die Aktivierung wurde abgebrochen.",
         {}},
        {"closing the window, waiting for the contract",
         "Contract:delay=3000@0",
         false,
         How::CloseWindow,
         7,
         "Die Aktivierung wurde abgebrochen.",
         {"Aktivierung läuft"}},
        {"button after the PIN change",
         "acos/done:delay=3000@0",
         true,
         How::Button,
         -1,
         "Karte fertig aktiviert",
         {"Aktivierung erfolgreich!"}},
        {"closing the window after the PIN change",
         "acos/done:delay=3000@0",
         true,
         How::CloseWindow,
         -1,
         "Karte fertig aktiviert",
         {"Aktivierung läuft", "Aktivierung erfolgreich!"}},
    };
    int code = -1;
    bool noCancel = false;
    GiveKeyboardTo(m_Frame);
    for (const CancelCase& c : cases) {
        TestbedPlace bed;
        ASSERT_TRUE(bed.Tool("init 1"));
        ASSERT_TRUE(bed.Tool("create 0 acos-a04"));
        bed.StartService({"--fault", c.fault});
        auto* frame = m_Frame;
        if (c.how == How::CloseWindow) {
            // A window of its own: the test's window stays.
            frame = new MainFrame(nullptr, wxID_ANY, wxEmptyString);
            frame->Show();
            wxYield();
        }
        bool destroyed = false;
        frame->Bind(wxEVT_DESTROY, [&destroyed, frame](wxWindowDestroyEvent& event) {
            if (event.GetEventObject() == frame) destroyed = true;
            event.Skip();
        });
        code = -1;
        noCancel = false;
        frame->Bind(wxEVT_ICWF_ERROR, [&code](wxCommandEvent& event) {
            code = event.GetInt();
            event.Skip();
        });
        frame->Bind(wxEVT_ICWF_NOCANCEL, [&noCancel](wxCommandEvent& event) {
            noCancel = true;
            event.Skip();
        });
        const auto find = [frame](const char* name) { return wxWindow::FindWindowByName(name, frame); };
        EXPECT_FALSE(find("cancelButton")->IsShown()) << c.what << ": no cancel button while idle";

        DialogRecorder dialogs;
        dialogs.answer = wxID_YES;
        dynamic_cast<wxTextCtrl*>(find("numberField"))->ChangeValue("ATU12345675");
        dynamic_cast<wxTextCtrl*>(find("emailField"))->ChangeValue("office@example.at");
        wxCommandEvent click(wxEVT_BUTTON, MainFrame::ID_ACTIVATE);
        frame->evt_OnClick(click);
        ASSERT_TRUE(frame->ActivationRunning()) << c.what;
        EXPECT_TRUE(find("cancelButton")->IsShown()) << c.what;
        EXPECT_TRUE(find("cancelButton")->IsEnabled()) << c.what;
        EXPECT_EQ(wxWindow::FindFocus(), find("cancelButton")) << c.what << ": Enter or Space cancels";
        // Where the fault holds the run: waiting for the service, or past the PIN change.
        if (c.afterNoReturn) {
            ASSERT_TRUE(RunLoopUntil([&] { return noCancel; }, std::chrono::seconds(60))) << c.what;
            EXPECT_FALSE(find("cancelButton")->IsEnabled()) << c.what;
            EXPECT_TRUE(frame->GetStatusLine().Contains("Die Karte wird beschrieben")) << frame->GetStatusLine();
            EXPECT_FALSE(frame->CancelPossible()) << c.what;
        } else {
            RunLoopUntil([] { return false; }, std::chrono::milliseconds(1500));
            ASSERT_TRUE(frame->ActivationRunning()) << c.what;
            EXPECT_FALSE(noCancel) << c.what;
        }
        switch (c.how) {
        case How::Button: {
            wxCommandEvent cancel(wxEVT_BUTTON, MainFrame::ID_CANCEL);
            cancel.SetEventObject(find("cancelButton"));
            find("cancelButton")->GetEventHandler()->ProcessEvent(cancel);
            break;
        }
        case How::Escape:
            // Wherever the run left the focus (the inputs are disabled).
            Press(WXK_ESCAPE);
            break;
        case How::CloseWindow:
            EXPECT_FALSE(frame->Close(false)) << c.what << ": the window stays until the run has ended";
            break;
        }
        if (!c.afterNoReturn) {
            EXPECT_FALSE(find("cancelButton")->IsEnabled()) << c.what << ": asked once";
            EXPECT_TRUE(frame->GetStatusLine().Contains("abgebrochen")) << frame->GetStatusLine();
        }
        // A window closed after its cancelled run may be gone by the time the loop looks.
        ASSERT_TRUE(RunLoopUntil([&] { return destroyed || !frame->ActivationRunning(); }, std::chrono::seconds(120)))
            << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        std::vector<std::string> titles;
        for (const auto& shown : dialogs.shown) titles.push_back(shown.title);
        EXPECT_EQ(titles, c.dialogs) << c.what;
        if (c.how == How::CloseWindow && !c.afterNoReturn) {
            // Closed once the cancelled run had ended.
            EXPECT_TRUE(RunLoopUntil([&] { return destroyed; }, std::chrono::seconds(10))) << c.what;
        } else {
            if (c.details) {
                const wxString details = dynamic_cast<wxTextCtrl*>(find("detailsText"))->GetValue();
                EXPECT_TRUE(details.Contains(wxString::FromUTF8(c.details))) << c.what << ": " << details;
            }
            EXPECT_FALSE(find("cancelButton")->IsShown()) << c.what;
            EXPECT_TRUE(find("activateButton")->IsEnabled()) << c.what;
            if (frame != m_Frame) frame->Destroy();
        }
        if (c.code == 7) {
            // The card is as it was: blank, and the status line says so again.
            const std::vector<unsigned char> none = bed.Cards().SigningCertificate(0);
            EXPECT_TRUE(none.empty()) << c.what;
            if (!destroyed) {
                EXPECT_TRUE(RunLoopUntil([&] { return frame->GetStatusLine().Contains("nicht aktiviert"); },
                                         std::chrono::seconds(30)))
                    << c.what << ": " << frame->GetStatusLine();
            }
        }
        wxTheApp->ProcessIdle();
    }
}

// A close that cannot be refused (the session ends) stops the run while it
// may and lets nothing reach the dead window.
TEST_F(MainFrameTest, ForcedCloseDuringARunEndsTheRunFirst) {
    TestbedPlace bed;
    ASSERT_TRUE(bed.Tool("init 2"));
    ASSERT_TRUE(bed.Tool("create 0 acos-a04"));
    bed.StartService({"--fault", "Contract:delay=2000@0"});
    DialogRecorder dialogs;
    ASSERT_TRUE(bed.Tool("create 1 acos-a04"));
    ASSERT_TRUE(bed.Tool("remove 0"));
    auto* other = new MainFrame(nullptr, wxID_ANY, wxEmptyString);
    other->Show();
    bool destroyed = false;
    other->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == other) destroyed = true;
        event.Skip();
    });
    wxComboBox* otherKind = dynamic_cast<wxComboBox*>(wxWindow::FindWindowByName("kindChoice", other));
    wxTextCtrl* otherNumber = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("numberField", other));
    wxTextCtrl* otherEmail = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("emailField", other));
    ASSERT_TRUE(otherKind && otherNumber && otherEmail);
    otherKind->SetSelection(0);
    otherNumber->ChangeValue("ATU12345675");
    otherEmail->ChangeValue("a@b.at");
    wxCommandEvent click(wxEVT_BUTTON, MainFrame::ID_ACTIVATE);
    other->evt_OnClick(click);
    ASSERT_TRUE(other->ActivationRunning());

    EXPECT_TRUE(other->Close(true));
    // The run has ended, cancelled, before Close returns: its issuance log line is written.
    const std::string csv = ReadFile(CsvPath());
    EXPECT_NE(csv.find("UID;ATU12345675;a@b.at;"), std::string::npos) << csv;
    EXPECT_EQ(csv.find("Erfolgreich"), std::string::npos) << csv;
    EXPECT_FALSE(wxIsBusy());
    RunLoopUntil([&] { return destroyed; }, std::chrono::seconds(30));
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(dialogs.shown.empty()) << "no dialog of the closed window's run";
}

// Tab walks the controls in the order they are seen, top to bottom; Shift+Tab
// walks back. Disabled and hidden controls are skipped, read-only fields are
// reached (a screen reader reads the serial there).
TEST_F(MainFrameTest, TabFollowsTheVisualOrder) {
    struct TabCase {
        const char* what;
        bool resultShown; // serials, copy buttons and "Zertifikat anzeigen" enabled, details shown
        std::vector<std::string> order;
    };
    const TabCase cases[] = {
        {"idle window",
         false,
         {"kindChoice", "numberField", "emailField", "activateButton", "serialHex", "serialDec", "helpButton",
          "detailsButton"}},
        {"after a success, details shown",
         true,
         {"kindChoice", "numberField", "emailField", "activateButton", "serialHex", "copyHex", "serialDec", "copyDec",
          "showCertButton", "detailsText", "helpButton", "detailsButton"}},
    };
    GiveKeyboardTo(m_Frame);
    for (const TabCase& c : cases) {
        if (c.resultShown) {
            Find<wxTextCtrl>("serialHex")->ChangeValue("0x80000000");
            Find<wxTextCtrl>("serialDec")->ChangeValue("2147483648");
            Button(MainFrame::ID_COPY_HEX)->Enable(true);
            Button(MainFrame::ID_COPY_DEC)->Enable(true);
            Button(MainFrame::ID_SHOW_CERT)->Enable(true);
            Click(MainFrame::ID_DETAILS);
            wxYield();
        }
        Find<wxWindow>(c.order.front().c_str())->SetFocus();
        RunLoopUntil([&] { return FocusName() == c.order.front(); }, std::chrono::seconds(2));
        std::vector<std::string> forward{FocusName()};
        for (size_t i = 1; i < c.order.size() + 1; ++i) {
            Press(WXK_TAB);
            forward.push_back(FocusName());
        }
        std::vector<std::string> want = c.order;
        want.push_back(c.order.front()); // round to the first again, no invisible stop between
        EXPECT_EQ(forward, want) << c.what;

        std::vector<std::string> backward{FocusName()};
        for (size_t i = 1; i < c.order.size(); ++i) {
            Press(WXK_TAB, wxMOD_SHIFT);
            backward.push_back(FocusName());
        }
        std::vector<std::string> reversed(c.order.rbegin(), c.order.rend());
        reversed.insert(reversed.begin(), c.order.front());
        reversed.pop_back();
        EXPECT_EQ(backward, reversed) << c.what;
    }
}

// The keys an operator uses instead of the mouse: Enter in either field and
// Alt+K start the run; the mnemonic of a label moves to its field. Each
// control says what it is to a screen reader.
TEST_F(MainFrameTest, KeyboardStartsTheRunAndEveryControlHasAName) {
    struct KeyCase {
        const char* what;
        const char* focus; // where the operator is
        int key;
        int modifiers;
    };
    const KeyCase cases[] = {
        {"Enter in the number field", "numberField", WXK_RETURN, wxMOD_NONE},
        {"Enter in the e-mail field", "emailField", WXK_RETURN, wxMOD_NONE},
        {"Alt+K anywhere", "kindChoice", 'k', wxMOD_ALT},
    };
    GiveKeyboardTo(m_Frame);
    for (const KeyCase& c : cases) {
        Find<wxTextCtrl>("numberField")->ChangeValue("ATU12345675");
        Find<wxTextCtrl>("emailField")->ChangeValue("office@example.at");
        Find<wxWindow>(c.focus)->SetFocus();
        RunLoopUntil([&] { return FocusName() == c.focus; }, std::chrono::seconds(2));
        DialogRecorder dialogs;
        wxUIActionSimulator().Char(c.key, c.modifiers);
        EXPECT_TRUE(RunLoopUntil([&] { return m_Frame->ActivationRunning() || !dialogs.shown.empty(); },
                                 std::chrono::seconds(5)))
            << c.what;
        // No readers here: the run ends with its error dialog.
        ASSERT_TRUE(WaitForResult()) << c.what;
        ASSERT_EQ(dialogs.shown.size(), 1u) << c.what;
        EXPECT_EQ(dialogs.shown[0].title, "Fehler") << c.what;
    }

    // A label's mnemonic goes to its field.
    Find<wxWindow>("kindChoice")->SetFocus();
    Press('m', wxMOD_ALT);
    EXPECT_EQ(FocusName(), "emailField");
    Press('x', wxMOD_ALT);
    EXPECT_EQ(FocusName(), "serialHex");

    struct NameCase {
        const char* control;
        const char* name;
    };
    const NameCase names[] = {
        {"kindChoice", "Art der Nummer"},
        {"numberField", "Umsatzsteuer-Identifikations-Nummer (UID)"},
        {"emailField", "e-Mail Adresse"},
        {"serialHex", "HEX"},
        {"serialDec", "DEC"},
        {"copyHex", "Seriennummer HEX kopieren"},
        {"copyDec", "Seriennummer DEC kopieren"},
        {"activateButton", "Aktivieren"},
        {"helpButton", "Hilfe"},
        {"gauge", "Fortschritt"},
    };
    for (const NameCase& n : names)
        EXPECT_EQ(AccessibleName(Find<wxWindow>(n.control)), wxString::FromUTF8(n.name)) << n.control;
    // The number field is named after the kind chosen.
    auto* kind = Find<wxComboBox>("kindChoice");
    kind->SetSelection(1);
    wxCommandEvent changed(wxEVT_COMBOBOX, kind->GetId());
    changed.SetEventObject(kind);
    kind->GetEventHandler()->ProcessEvent(changed);
    EXPECT_EQ(AccessibleName(Find<wxWindow>("numberField")), "Global Location Number (GLN)");
}

// "Protokoll anzeigen": the program's current log, read-only, in a window of
// the program's own; its search finds the next match, round to the start.
TEST_F(MainFrameTest, LogIsShownReadOnlyAndSearchable) {
    Quarvel::LibLogging::GetHandle(0)->LogMessage("Aktiviere Karte für UID: ATU12345675; E-Mail: a@b.at");
    DialogRecorder dialogs;
    wxCommandEvent menu(wxEVT_MENU, MainFrame::ID_MENU_PROTOKOLL);
    m_Frame->GetEventHandler()->ProcessEvent(menu);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "Protokoll");
    const std::string shown = dialogs.shown[0].message;
    EXPECT_EQ(shown.substr(0, shown.find('\n')), m_Temp / "app.log");
    EXPECT_EQ(shown.substr(shown.find('\n') + 1), Log());
    EXPECT_NE(shown.find("Aktiviere Karte für UID: ATU12345675"), std::string::npos);

    TextViewer viewer(m_Frame, "Protokoll", "", "eins Zwei drei zwei");
    EXPECT_FALSE(dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("viewerText", &viewer))->IsEditable());
    struct FindCase {
        const char* what;
        long from;
        long at;
    };
    const FindCase finds[] = {
        {"zwei", 0, 5}, {"ZWEI", 6, 15}, {"zwei", 16, 5}, {"vier", 0, -1}, {"", 0, -1}, {"eins", 100, 0},
    };
    for (const FindCase& f : finds)
        EXPECT_EQ(TextViewer::FindIn("eins Zwei drei zwei", f.what, f.from), f.at) << f.what << " from " << f.from;
    viewer.SetSearch("zwei");
    EXPECT_TRUE(viewer.FindNext());
    EXPECT_TRUE(viewer.FindNext());
    long start = 0;
    long end = 0;
    dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("viewerText", &viewer))->GetSelection(&start, &end);
    EXPECT_EQ(start, 15);
    EXPECT_EQ(end, 19);
    // A log line that is not UTF-8 still shows, byte by byte.
    EXPECT_EQ(TextViewer::FromFileBytes("caf\xE9"), wxString::FromUTF8("caf\xC3\xA9"));
    EXPECT_EQ(TextViewer::FromFileBytes("Pr\xC3\xBC"
                                        "fziffer"),
              wxString::FromUTF8("Pr\xC3\xBC"
                                 "fziffer"));
}

TEST_F(MainFrameTest, CertificateFileNameKeepsTheTypedNumberWithSafeCharacters) {
    struct NameCase {
        const char* typed;
        const char* inName;
    };
    const NameCase cases[] = {
        {"ATU 9876 5432", "ATU 9876 5432"},
        {"98765/4321", "98765_4321"},
        {"a*b?c/d", "a_b_c_d"},
        {"4099876543212", "4099876543212"},
    };
    for (const NameCase& c : cases) {
        Find<wxTextCtrl>("numberField")->ChangeValue(wxString::FromUTF8(c.typed));
        const std::string name = m_Frame->AppendTime_strNumber();
        EXPECT_TRUE(MatchesShape(name, std::string("Registrierkasse_") + c.inName + "_####-##-##_##-##-##.txt"))
            << c.typed << " -> " << name;
    }
    // The date and time are the local ones of now.
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(today, sizeof today, "%Y-%m-%d", &local);
    const std::string name = m_Frame->AppendTime_strNumber();
    EXPECT_NE(name.find(std::string("_") + today + "_"), std::string::npos) << name;
}

// The idle status line for one card, by what this machine's record says of it.
TEST(CardStatusTextTest, StuckCertificateHoldingAndActivatedCards) {
    struct Case {
        CardStatus::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {CardStatus::Blank, "Fenrola-Karte (ACOS), Seriennummer 1234ABCD: nicht aktiviert"},
        {CardStatus::Stuck,
         "Fenrola-Karte (ACOS), Seriennummer 1234ABCD: Aktivierung unvollständig (Chip-ID 0A0B0C0D)"},
        {CardStatus::HoldsCertificate,
         "Fenrola-Karte (ACOS), Seriennummer 1234ABCD: enthält bereits ein Zertifikat (0x7F01)"},
        {CardStatus::Activated, "Fenrola-Karte (ACOS), Seriennummer 1234ABCD: bereits aktiviert (Zertifikat 0x7F01)"},
    };
    for (const Case& c : cases) {
        CardStatus status;
        status.kind = c.kind;
        status.model = "ACOS EMV-A04    ";
        status.family = "ACOS";
        status.tokenSerial = "1234ABCD";
        status.chipId = "0A0B0C0D";
        status.certificateSerialHex = c.kind == CardStatus::Blank ? "" : "7F01";
        EXPECT_EQ(MainFrame::CardStatusText(status).utf8_string(), c.text);
    }
}

// The issuance table: each log line with the detail record of its attempt
// (same kind, number, e-mail and result, at most two minutes apart); sorted
// by a column, filtered by a text, copied as tab-separated lines.
TEST_F(MainFrameTest, IssuanceTableJoinsSortsFiltersAndCopies) {
    const auto record = [](const char* number, const char* result, const char* serial, std::time_t when) {
        ActivationDetail d;
        std::tm utc{};
        gmtime_r(&when, &utc);
        char iso[32];
        std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &utc);
        d.time = iso;
        d.prefix = "UID";
        d.number = number;
        d.email = "a@b.at";
        d.result = result;
        d.tokenSerial = serial;
        return d;
    };
    const auto localText = [](std::time_t when) {
        std::tm local{};
        localtime_r(&when, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
        return std::string(text);
    };
    const std::time_t t0 = 1800000000;
    const std::string csv =
        "Prefix;Nummer;E-Mail;Datum;Ergebnis\n"
        "UID;ATU12345675;a@b.at;" +
        localText(t0) +
        ";Fehler\n"
        "UID;ATU12345675;a@b.at;" +
        localText(t0 + 600) +
        ";Erfolgreich\n"
        "UID;ATU99999999;a@b.at;" +
        localText(t0 + 900) + ";Erfolgreich\n";
    const std::vector<ActivationDetail> details = {
        record("ATU12345675", "failed", "AAAA", t0 + 5), record("ATU12345675", "activated", "BBBB", t0 + 610),
        record("ATU99999999", "activated", "CCCC", t0 + 900 + 3600), // an hour off: another attempt
    };
    const std::vector<IssuanceRow> rows = JoinIssuances(csv, details);
    ASSERT_EQ(rows.size(), 3u);
    struct JoinCase {
        size_t row;
        const char* result;
        const char* card;
    };
    for (const JoinCase& j :
         {JoinCase{0, "Fehler", "AAAA"}, JoinCase{1, "Erfolgreich", "BBBB"}, JoinCase{2, "Erfolgreich", ""}}) {
        EXPECT_EQ(rows[j.row].result, j.result) << j.row;
        EXPECT_EQ(rows[j.row].tokenSerial, j.card) << j.row;
    }

    IssuanceTable table(m_Frame, "/x/Ausstellungen.csv", rows);
    const auto column = [&table](int index) {
        std::vector<std::string> values;
        for (const std::string& line : table.ShownRows()) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i <= index; ++i) std::getline(fields, field, '\t');
            values.push_back(field);
        }
        return values;
    };
    EXPECT_EQ(column(5), (std::vector<std::string>{"", "BBBB", "AAAA"})) << "newest first";
    table.SortBy(5);
    EXPECT_EQ(column(5), (std::vector<std::string>{"", "AAAA", "BBBB"}));
    table.SortBy(5);
    EXPECT_EQ(column(5), (std::vector<std::string>{"BBBB", "AAAA", ""}));
    table.SetFilter("atu9999");
    EXPECT_EQ(column(2), (std::vector<std::string>{"ATU99999999"}));
    table.SetFilter("fehler");
    EXPECT_EQ(column(5), (std::vector<std::string>{"AAAA"}));
    const wxString copied = table.CopySelection();
    EXPECT_EQ(copied, wxString::FromUTF8(table.ShownRows()[0] + "\n"));
    if (wxTheClipboard->Open()) {
        wxTextDataObject text;
        EXPECT_TRUE(wxTheClipboard->GetData(text));
        EXPECT_EQ(text.GetText(), copied);
        wxTheClipboard->Close();
    }
}

TEST(SerialToDecimalTest, ConvertsSerialsOfAnyLength) {
    struct SerialCase {
        const char* hex;
        const char* dec;
    };
    const SerialCase cases[] = {
        {"0x80000000", "2147483648"},
        {"0x00", "0"},
        {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},
        // 20 bytes, beyond 64 bits.
        {"0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "730750818665451459101842416358141509827966271487"},
        {"0x0123abcdef", "4893429231"},
        {"0x-1F", "31"}, // shown without a sign
        {"", ""},
        {"0x", ""},
        {"0xXYZ", ""},
    };
    for (const SerialCase& c : cases) EXPECT_EQ(MainFrame::SerialToDecimal(c.hex), c.dec) << c.hex;
}

// "Ausstellungen anzeigen" hands a copy of the issuance log to the program
// registered for "csv"; with none registered it shows nothing.
TEST_F(MainFrameTest, IssuanceLogIsOpenedAsACopyInTheCsvProgram) {
    {
        std::filesystem::create_directories(m_Temp / "root/etc/Quarvel GmbH/Fenrola");
        std::ofstream csv(CsvPath(), std::ios::binary);
        csv << "Prefix;Nummer;E-Mail;Datum;Ergebnis\nUID;ATU12345675;a@b.at;2026-01-02 03-04-05;Erfolgreich\n";
    }
    const std::string original = ReadFile(CsvPath());
    const auto copies = [this] {
        std::vector<std::string> names;
        for (const std::string& name : FilesIn(m_Temp / "tmp"))
            if (IsNumberedName(name, "", ".tmp.csv")) names.push_back(name);
        return names;
    };

    // Nothing registered: the program's own table, the log joined with the
    // detail record of the same attempt. The desktop's types are loaded on
    // first use, then dropped.
    ActivationDetail detail;
    {
        std::tm local{};
        local.tm_year = 2026 - 1900;
        local.tm_mon = 0;
        local.tm_mday = 2;
        local.tm_hour = 3;
        local.tm_min = 4;
        local.tm_sec = 35; // 30 s after the log's line
        local.tm_isdst = -1;
        const std::time_t when = std::mktime(&local);
        std::tm utc{};
        gmtime_r(&when, &utc);
        char iso[32];
        std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &utc);
        detail.time = iso;
    }
    detail.prefix = "UID";
    detail.number = "ATU12345675";
    detail.email = "a@b.at";
    detail.result = "activated";
    detail.tokenSerial = "1234ABCD00000001";
    detail.chipId = "0102030405060708";
    detail.certificateSerialHex = "6A42";
    ASSERT_TRUE(AppendDetailRecord(detail));
    delete wxTheMimeTypesManager->GetFileTypeFromExtension("csv");
    wxTheMimeTypesManager->ClearData();
    std::unique_ptr<wxFileType> none(wxTheMimeTypesManager->GetFileTypeFromExtension("csv"));
    ASSERT_EQ(none, nullptr) << "a csv program is still known";
    DialogRecorder dialogs;
    wxCommandEvent menu(wxEVT_MENU, MainFrame::ID_MENU_AUSSTELLUNGEN);
    m_Frame->GetEventHandler()->ProcessEvent(menu);
    wxLog::FlushActive();
    EXPECT_TRUE(copies().empty());
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "Ausstellungen");
    EXPECT_EQ(
        dialogs.shown[0].message,
        "2026-01-02 03-04-05\tUID\tATU12345675\ta@b.at\tErfolgreich\t1234ABCD00000001\t0102030405060708\t0x6A42\t\n");
    dialogs.shown.clear();

    // A program registered for csv gets a fresh copy.
    TempDir bin;
    const std::string record = bin / "opened";
    {
        std::ofstream script(bin / "csvopener");
        script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record << ".part'\nmv '" << record << ".part' '" << record
               << "'\n";
    }
    ASSERT_EQ(chmod((bin / "csvopener").c_str(), 0755), 0);
    wxTheMimeTypesManager->AddFallback(
        wxFileTypeInfo("text/csv", wxString::FromUTF8(bin / "csvopener") + " %s", "", "CSV", "csv", nullptr));
    m_Frame->GetEventHandler()->ProcessEvent(menu);
    ASSERT_TRUE(RunLoopUntil([&] { return fs::exists(record); }, std::chrono::seconds(30)));
    const std::vector<std::string> made = copies();
    ASSERT_EQ(made.size(), 1u);
    const std::string opened = ReadFile(record);
    EXPECT_EQ(opened, m_Temp / ("tmp/" + made[0]));
    EXPECT_EQ(ReadFile(opened), original);
    EXPECT_TRUE(dialogs.shown.empty());
    wxTheMimeTypesManager->ClearData();

    // The copies hold every customer's number and e-mail: private, and gone with the window.
    struct stat info {};
    ASSERT_EQ(lstat(opened.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    delete m_Frame;
    m_Frame = nullptr;
    EXPECT_TRUE(copies().empty());
}

} // namespace
