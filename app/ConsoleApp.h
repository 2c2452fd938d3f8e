#pragma once
// The console face: unattended activation, reader listing and service check
// on a wxAppConsole, so that the toolkit's GUI part (GTK, X) is never
// started. Same log, issuance log, instance lock and input checks as the
// window.
#include <memory>
#include <optional>
#include <string>

#include <wx/app.h>
#include <wx/intl.h>
#include "lib/FileLock.h"

#include "app/CommandLine.h"
#include "workflow/Outcome.h"

class SignalPipe;

class ConsoleApp : public wxAppConsole {
public:
    explicit ConsoleApp(CommandLine commandLine);

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;

private:
    int RunActivation();
    int ListReaders();
    int CheckService();
    // --all-cards and --batch.
    int RunProvisioning();
    // Waits for exactly one card; false (and the outcome reported) when the
    // wait ended otherwise (a limit, a stop signal on the pipe).
    bool WaitForCard(const std::string& prefix, const std::string& number, SignalPipe& signals);
    // A failure that ended the run before or without the worker.
    int Fail(const std::string& prefix, const std::string& number, int code, const std::string& message);

    CommandLine m_CommandLine;
    std::unique_ptr<Quarvel::FileLock> m_InstanceLock; // per user, for the life of the run
    wxLocale m_Locale;
};
