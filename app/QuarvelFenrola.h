#pragma once
// The application object and the logging facade on logger 0.
#include <memory>
#include <string>

#include <wx/app.h>
#include <wx/intl.h>

#include "app/Startup.h"
#include "lib/FileLock.h"

class wxCmdLineParser;
class InstanceListener;

class MyApp : public wxApp {
public:
    MyApp();
    ~MyApp() override;

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    // main hands every command line with arguments to the console face, so
    // the window's parser declares no options and always picks window mode.
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

    // The run mode: always 0, window mode. This object runs only without
    // arguments; unattended runs are the console face (ConsoleApp).
    int UseParameter() const;

private:
    // Per user; held for the life of the process.
    std::unique_ptr<Quarvel::FileLock> m_InstanceLock;
    wxLocale m_Locale;
    std::unique_ptr<InstanceListener> m_Listener; // a second start asks us to come forward
};

wxDECLARE_APP(MyApp);
