// Start-up and keyboard figures of the window, on a private Xvfb.
//
//  1. Time to map: from fork() to the MapNotify of the first top-level
//     window, for the program and for a bare wxWidgets frame built the same
//     way (bench_bare_frame), in alternating runs; median, spread and ratio.
//     The program sees one blank card in the testbed module, as at a counter.
//  2. In this process: the window's construction and Show() against a bare
//     frame's, the logo's drawing, and the window shown to its first card status.
//  3. In this process: a key press of Enter in the e-mail field, Alt+K and a
//     mouse click on "Aktivieren", each to the worker's start.
//
//   bench_window [--runs N] [--keys-only]      (default 15 runs; --keys-only skips 1.)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/modalhook.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "app/MainFrame.h"
#include "app/icon.h"
#include "app/ProcessHarness.h"
#include "lib/Logging.h"
#include "support/TempDir.h"
#include "support/TestbedPlace.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
using fenrola::testsupport::ScopedEnv;
using fenrola::testsupport::TempDir;
using fenrola::testsupport::TestbedPlace;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    std::vector<double> values;
    double Median() const {
        if (values.empty()) return 0;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    double Min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double Max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

void Print(const char* what, const Figures& f) {
    std::printf("%-44s median %7.1f ms   min %7.1f   max %7.1f   (%zu runs)\n", what, f.Median(), f.Min(), f.Max(),
                f.values.size());
}

// fork() to the MapNotify of the child's first managed top-level window; -1 when none came in 30 s.
double TimeToMap(Display* display, const std::string& program, const std::vector<std::string>& env) {
    while (XPending(display)) {
        XEvent stale;
        XNextEvent(display, &stale);
    }
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    double result = -1;
    const Clock::time_point end = start + std::chrono::seconds(30);
    while (result < 0 && Clock::now() < end) {
        if (!XPending(display)) {
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, 100);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && !event.xmap.override_redirect) result = Ms(Clock::now() - start);
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return result;
}

void MeasureMaps(const std::string& display, int runs, const std::string& build) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) {
        std::fprintf(stderr, "cannot open %s\n", display.c_str());
        return;
    }
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    XSync(x, False);

    TempDir home;
    TempDir sysroot;
    TestbedPlace bed; // one blank card, as at a counter
    bed.Tool("init 1");
    bed.Tool("create 0 acos-a04");
    const std::vector<std::string> env = {"DISPLAY=" + display, "HOME=" + home.path(),
                                          "FENROLA_SYSROOT=" + sysroot.path(), "LANG=de_AT.UTF-8",
                                          "LD_LIBRARY_PATH=" + build + "/lib"};
    Figures program;
    Figures bare;
    // One run each first, so that both find the libraries in the page cache.
    TimeToMap(x, build + "/bin/quarvel-fenrola", env);
    TimeToMap(x, build + "/bin/bench_bare_frame", env);
    for (int i = 0; i < runs; ++i) {
        const double p = TimeToMap(x, build + "/bin/quarvel-fenrola", env);
        const double b = TimeToMap(x, build + "/bin/bench_bare_frame", env);
        if (p >= 0) program.values.push_back(p);
        if (b >= 0) bare.values.push_back(b);
    }
    XCloseDisplay(x);
    Print("fork to map: quarvel-fenrola", program);
    Print("fork to map: bare wxWidgets frame", bare);
    if (bare.Median() > 0) std::printf("%-44s %.2fx\n", "ratio of the medians", program.Median() / bare.Median());
}

// Answers every dialog at once, so that a failed run does not wait for a click.
class AnswerDialogs : public wxModalDialogHook {
public:
    AnswerDialogs() { Register(); }
    ~AnswerDialogs() override { Unregister(); }

protected:
    int Enter(wxDialog*) override { return wxID_OK; }
    void Exit(wxDialog*) override {}
};

// Runs the event loop until the condition holds (looked at every millisecond);
// the elapsed time from start, -1 after 10 s.
double SpinUntil(const std::function<bool()>& condition, Clock::time_point start) {
    if (!condition()) {
        wxGUIEventLoop loop;
        wxTimer poll;
        poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (condition()) loop.Exit(0);
        });
        wxTimer guard;
        guard.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { loop.Exit(1); });
        poll.Start(1);
        guard.StartOnce(10000);
        loop.Run();
    }
    return condition() ? Ms(Clock::now() - start) : -1;
}

void SpinFor(std::chrono::milliseconds time) {
    const Clock::time_point end = Clock::now() + time;
    SpinUntil([end] { return Clock::now() >= end; }, Clock::now());
}

void MeasureInProcess(int runs) {
    TempDir temp;
    ScopedEnv home("HOME", temp.path());
    ScopedEnv sysroot("FENROLA_SYSROOT", temp.path());
    Quarvel::LibLogging::GetHandle(0)->Init(temp / "bench.log", 10000, false);
    Quarvel::LibLogging::GetHandle(0)->Enabled(true);
    AnswerDialogs answer;

    // Where the start goes inside the process: the window's construction, its
    // Show() (the map request), and the logo, which is drawn in code.
    Figures construct;
    Figures show;
    Figures logo;
    Figures bare;
    for (int i = 0; i < runs; ++i) {
        Clock::time_point start = Clock::now();
        auto* frame = new MainFrame(nullptr, wxID_ANY, wxEmptyString);
        construct.values.push_back(Ms(Clock::now() - start));
        start = Clock::now();
        frame->Show();
        show.values.push_back(Ms(Clock::now() - start));
        frame->Destroy();
        SpinFor(std::chrono::milliseconds(50));
        start = Clock::now();
        const wxBitmap picture = GetLogoBitmap();
        logo.values.push_back(Ms(Clock::now() - start));
        start = Clock::now();
        auto* plain = new wxFrame(nullptr, wxID_ANY, "bare");
        plain->Show();
        bare.values.push_back(Ms(Clock::now() - start));
        plain->Destroy();
        SpinFor(std::chrono::milliseconds(50));
    }
    Print("MainFrame constructed", construct);
    Print("MainFrame::Show", show);
    Print("  of it: the logo drawn", logo);
    Print("bare wxFrame constructed and shown", bare);

    Figures firstStatus;
    {
        TestbedPlace bed;
        bed.Tool("init 1");
        bed.Tool("create 0 acos-a04");
        for (int i = 0; i < runs; ++i) {
            auto* frame = new MainFrame(nullptr, wxID_ANY, wxEmptyString);
            const wxString searching = frame->GetStatusLine();
            const Clock::time_point shown = Clock::now();
            frame->Show();
            const double ms = SpinUntil([&] { return frame->GetStatusLine() != searching; }, shown);
            if (ms >= 0) firstStatus.values.push_back(ms);
            frame->Destroy();
            SpinFor(std::chrono::milliseconds(50));
        }
    }
    Print("window shown to first card status", firstStatus);

    // No reader: each run fails at once, which is all the start needs.
    TempDir none;
    ScopedEnv noReaders("SELVIO_SIM_CONFIG", none / "none.conf");
    auto* frame = new MainFrame(nullptr, wxID_ANY, wxEmptyString);
    frame->Show();
    SpinFor(std::chrono::milliseconds(300));
    wxUIActionSimulator sim;
    const wxRect rect = frame->GetScreenRect();
    sim.MouseMove(rect.GetLeft() + rect.GetWidth() / 2, rect.GetTop() + 5);
    // No window manager: the frame takes the keyboard itself.
    for (int i = 0; i < 20 && !frame->IsActive(); ++i) {
        gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(frame->GetHandle())), GDK_CURRENT_TIME);
        SpinFor(std::chrono::milliseconds(100));
    }
    if (!frame->IsActive()) std::fprintf(stderr, "the window did not get the keyboard\n");
    auto* number = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("numberField", frame));
    auto* email = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("emailField", frame));
    auto* button = dynamic_cast<wxButton*>(frame->FindWindow(MainFrame::ID_ACTIVATE));
    if (!number || !email || !button) {
        std::fprintf(stderr, "controls not found\n");
        frame->Destroy();
        return;
    }
    Figures enter;
    Figures mnemonic;
    Figures click;
    for (int i = 0; i < runs; ++i) {
        number->ChangeValue("ATU12345675");
        email->ChangeValue("office@example.at");
        email->SetFocus();
        SpinFor(std::chrono::milliseconds(100));
        Clock::time_point start = Clock::now();
        sim.Char(WXK_RETURN);
        double ms = SpinUntil([&] { return frame->ActivationRunning(); }, start);
        if (ms >= 0)
            enter.values.push_back(ms);
        else
            std::fprintf(stderr, "Enter: no run; focus on %s\n",
                         wxWindow::FindFocus() ? wxWindow::FindFocus()->GetName().utf8_str().data() : "-");
        SpinUntil([&] { return !frame->ActivationRunning(); }, Clock::now());
        SpinFor(std::chrono::milliseconds(100));

        // The mnemonic goes the way Enter went before it was handled in the
        // fields: GTK's "activate" of the default button, which shows the
        // button pressed for 250 ms before it reports the click.
        number->ChangeValue("ATU12345675");
        SpinFor(std::chrono::milliseconds(100));
        start = Clock::now();
        sim.Char('k', wxMOD_ALT);
        ms = SpinUntil([&] { return frame->ActivationRunning(); }, start);
        if (ms >= 0) mnemonic.values.push_back(ms);
        SpinUntil([&] { return !frame->ActivationRunning(); }, Clock::now());
        SpinFor(std::chrono::milliseconds(100));

        const wxRect place = button->GetScreenRect();
        sim.MouseMove(place.GetLeft() + place.GetWidth() / 2, place.GetTop() + place.GetHeight() / 2);
        SpinFor(std::chrono::milliseconds(100));
        start = Clock::now();
        sim.MouseClick();
        ms = SpinUntil([&] { return frame->ActivationRunning(); }, start);
        if (ms >= 0) click.values.push_back(ms);
        SpinUntil([&] { return !frame->ActivationRunning(); }, Clock::now());
        SpinFor(std::chrono::milliseconds(100));
    }
    frame->Destroy();
    SpinFor(std::chrono::milliseconds(50));
    Print("Enter in the e-mail field to worker start", enter);
    Print("Alt+K (GTK's button activation) to worker", mnemonic);
    Print("click on Aktivieren to worker start", click);
}

} // namespace

int main(int argc, char** argv) {
    int runs = 15;
    bool maps = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--keys-only") == 0) maps = false;
    }
    const std::string build = FENROLA_TEST_BUILD_DIR;
    apptest::XvfbServer xvfb;
    if (maps) MeasureMaps(xvfb.Display(), runs, build);

    setenv("DISPLAY", xvfb.Display().c_str(), 1);
    unsetenv("XAUTHORITY");
    wxApp::SetInstance(new wxApp());
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "the toolkit did not start\n");
        return 1;
    }
    MeasureInProcess(std::min(runs, 10));
    wxEntryCleanup();
    return 0;
}
