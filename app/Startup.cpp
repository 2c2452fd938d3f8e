#include "app/Startup.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <wx/utils.h>

#include "app/Version.h"
#include "lib/Environment.h"
#include "lib/FileAndDirectory.h"
#include "lib/Logging.h"
#include "lib/http/HttpLogging.h"
#include "lib/scPKCS11Logging.h"
#include "lib/wxHelper.h"
#include "workflow/CsvWriter.h"

using Quarvel::LibLogging;

const char* const kProgramShortName = "QuarvelFenrola";

void LogDbg(const char* text) { LibLogging::GetHandle(0)->LogDebug(std::string(text ? text : "")); }

void LogMsg(const char* text) { LibLogging::GetHandle(0)->LogMessage(std::string(text ? text : "")); }

void LogError(const char* text) { LibLogging::GetHandle(0)->LogError(std::string(text ? text : "")); }

unsigned LogRetentionDays() {
    const std::string value = Quarvel::EnvironmentValue("FENROLA_LOG_RETENTION_DAYS");
    if (value.empty()) return kDefaultLogRetentionDays;
    const char* text = value.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long days = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || days > 100000) return kDefaultLogRetentionDays;
    return static_cast<unsigned>(days);
}

namespace {

// The running user's logs past the retention period go at every start, so
// the folder's size stays bounded (others' logs are theirs to prune).
void PruneProgramLogs(const std::string& directory) {
    LibLogging::PruneOldLogs(directory, std::string(kProgramShortName) + "_", LogRetentionDays());
}

} // namespace

void OpenProgramLog(const std::function<void()>& beforeVersionLine) {
    const std::string fileName = Quarvel::GenerateFilenameWithTimestamp(kProgramShortName, "log");
    const std::string directory = Quarvel::CombinePaths(Quarvel::GetSystemLogDir(), "quarvel/Fenrola/");
    Quarvel::CreateDirectories(directory);

    // A second start in the same second (another user, or a refused second
    // instance) gets a name of its own instead of rotating a log that another
    // process is still writing.
    const std::string stem = fileName.substr(0, fileName.size() - std::string(".log").size());
    PruneProgramLogs(directory);
    std::string path = Quarvel::CreateUniqueFile(directory, stem, "log", 0640);
    const bool ownFile = !path.empty();
    if (!ownFile) path = Quarvel::CombinePaths(directory, fileName);

    LibLogging* log = LibLogging::GetHandle(0);
    log->Init(path, 10000, !ownFile);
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

std::string UserHomeFolder() { return Quarvel::WxStr2MB(wxGetHomeDir()); }

std::unique_ptr<Quarvel::FileLock> TakeInstanceLock(std::string& instanceName) {
    instanceName = std::string(kProgramShortName) + "-" + Quarvel::WxStr2MB(wxGetUserId());
    const std::string lockPath = Quarvel::CombinePaths(UserHomeFolder(), instanceName);
    auto lock = std::make_unique<Quarvel::FileLock>(lockPath);
    if (lock->Held()) lock->Write(std::to_string(static_cast<long>(getpid())) + "\n");
    return lock;
}

std::unique_ptr<Quarvel::FileLock> TakeCardInstanceLock(const std::string& tokenSerial, std::string& instanceName) {
    // Letters in upper case, anything that could leave the folder or the name's shape as %XX.
    const std::string name = "card-" + Quarvel::LockNameFor(tokenSerial);
    const std::string folderName = std::string(kProgramShortName) + "-" + Quarvel::WxStr2MB(wxGetUserId()) + ".cards";
    instanceName = folderName + "/" + name;
    const std::string folder = Quarvel::CombinePaths(Quarvel::WxStr2MB(wxGetHomeDir()), folderName);
    mkdir(folder.c_str(), 0700); // an existing folder is fine; a missing one shows as an unavailable lock
    auto lock = std::make_unique<Quarvel::FileLock>(Quarvel::CombinePaths(folder, name));
    if (lock->Held()) lock->Write(std::to_string(static_cast<long>(getpid())) + "\n");
    return lock;
}
