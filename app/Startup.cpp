#include "app/Startup.h"

#include <string>

#include "app/Version.h"
#include "lib/FileAndDirectory.h"
#include "lib/Logging.h"
#include "lib/http/HttpLogging.h"
#include "lib/scPKCS11Logging.h"
#include "workflow/CsvWriter.h"

using Quarvel::LibLogging;

const char* const kProgramShortName = "QuarvelFenrola";

void LogDbg(const char* text) {
    LibLogging::GetHandle(0)->LogDebug(std::string(text ? text : ""));
}

void LogMsg(const char* text) {
    LibLogging::GetHandle(0)->LogMessage(std::string(text ? text : ""));
}

void LogError(const char* text) {
    LibLogging::GetHandle(0)->LogError(std::string(text ? text : ""));
}

void OpenProgramLog(const std::function<void()>& beforeVersionLine) {
    const std::string fileName = Quarvel::GenerateFilenameWithTimestamp(kProgramShortName, "log");
    const std::string directory = Quarvel::CombinePaths(Quarvel::GetSystemLogDir(), "quarvel/Fenrola/");
    Quarvel::CreateDirectories(directory);

    LibLogging* log = LibLogging::GetHandle(0);
    log->Init(Quarvel::CombinePaths(directory, fileName), 10000, true);
    log->Enabled(true);
    log->LogMessage("program started");
    if (beforeVersionLine) beforeVersionLine();
    log->LogMessage("Linux_Version " FENROLA_VERSION);

    Quarvel::scPKCS11Logging::SetErrorLoggingFunc(LogError);
    Quarvel::scPKCS11Logging::SetMessageLoggingFunc(LogMsg);
    LibHttp2::SetErrorLoggingFunc(LogError);
    LibHttp2::SetMessageLoggingFunc(LogMsg);
    LibHttp2::SetDebugLoggingFunc(LogDbg);

    // The issuance log exists with its header from the first start on.
    CsvWriter writer;
    writer.Open();
}
