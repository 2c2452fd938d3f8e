#pragma once
// The application object and the logging facade on logger 0.
#include <memory>
#include <string>

#include <wx/app.h>
#include <wx/intl.h>

#include "lib/FileLock.h"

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
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

    // 0 window mode, 1 parameter mode, anything else invalid parameters.
    int UseParameter() const;

private:
    // Per user; held for the life of the process.
    std::unique_ptr<Quarvel::FileLock> m_InstanceLock;
    wxLocale m_Locale;
    int m_RunMode;
    std::string m_ParamNumber;
    std::string m_ParamEmail;
    std::string m_ParamKind;
    std::unique_ptr<InstanceListener> m_Listener;  // a second start asks us to come forward
};

wxDECLARE_APP(MyApp);
