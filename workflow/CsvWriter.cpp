#include "workflow/CsvWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <cerrno>
#include <chrono>

#include "lib/FileAndDirectory.h"
#include "lib/FileLock.h"
#include "lib/SafeOpen.h"

namespace {

const char* const kHeader = "Prefix;Nummer;E-Mail;Datum;Ergebnis";

// Operators share the file through their group: a file this program creates
// is group-writable whatever the umask says, and never world-readable (it
// holds e-mail addresses).
constexpr mode_t kFileMode = 0660;

// A line break inside a field would split the record in two.
std::string Field(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

// How long a record waits for another process's lock before it is written
// without: a colleague holding the lock must not hang the run.
constexpr std::chrono::milliseconds kLockPatience{5000};

// The process's last failure to write the issuance log, for the operator's message.
std::mutex g_LastFailureLock;
Quarvel::FileProblem g_LastFailure = Quarvel::FileProblem::None;
std::string g_LastFailureText;

} // namespace

CsvWriter::CsvWriter() = default;

CsvWriter::~CsvWriter() { Close(); }

std::string CsvWriter::GetFileName() {
    const std::string folder = Quarvel::CombinePaths(Quarvel::GetAllUsersDir(), "/Quarvel GmbH/Fenrola");
    Quarvel::CreateDirectories(folder + "/");
    return Quarvel::CombinePaths(folder, "Ausstellungen.csv");
}

bool CsvWriter::Open() {
    Close();
    const std::string path = GetFileName();
    // O_EXCL tells exactly one of several starting processes that it made the
    // file and owes it the header. Read access too, for the check of the last
    // byte; write access is enough. O_APPEND only: where the package made the
    // file append-only, nothing else would be allowed.
    Quarvel::SafeOpenResult opened = Quarvel::SafeOpen(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, kFileMode);
    if (!opened && opened.error == EEXIST) opened = Quarvel::SafeOpen(path, O_RDWR | O_APPEND);
    if (!opened && opened.problem == Quarvel::FileProblem::Permission)
        opened = Quarvel::SafeOpen(path, O_WRONLY | O_APPEND);
    if (!opened) return Failed(opened.problem, opened.what);
    const bool created = opened.created;
    m_Fd = opened.fd.Release();
    if (created) {
        fchmod(m_Fd, kFileMode);
        if (!Append(std::string(kHeader) + '\n', false)) {
            Close();
            return false;
        }
    }
    return true;
}

bool CsvWriter::AddEntry(const std::string& prefix, const std::string& number, const std::string& email, bool success) {
    return AddEntry(prefix, number, email, success, std::time(nullptr));
}

bool CsvWriter::AddEntry(const std::string& prefix, const std::string& number, const std::string& email, bool success,
                         time_t when) {
    if (m_Fd < 0) return false;
    struct tm local;
    localtime_r(&when, &local);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H-%M-%S", &local);
    const std::string record = Field(prefix) + ';' + Field(number) + ';' + Field(email) + ';' + date + ';' +
                               (success ? "Erfolgreich" : "Fehler") + '\n';
    return Append(record, true);
}

bool CsvWriter::Append(const std::string& text, bool closeTrailingLine) {
    // The lock keeps the check of the last byte and the write together when
    // another operator's process appends at the same moment. Without it the
    // record still goes out in one O_APPEND write.
    Quarvel::FileLock lock(m_Fd, kLockPatience);
    const std::string out = closeTrailingLine && !Quarvel::EndsWithLineFeed(m_Fd) ? '\n' + text : text;
    if (!Quarvel::WriteAllTo(m_Fd, out) || fsync(m_Fd) != 0) {
        const int error = errno;
        return Failed(Quarvel::ProblemOfErrno(error), Quarvel::ErrnoText(error));
    }
    std::lock_guard<std::mutex> guard(g_LastFailureLock);
    g_LastFailure = Quarvel::FileProblem::None;
    g_LastFailureText.clear();
    return true;
}

bool CsvWriter::Failed(Quarvel::FileProblem problem, const std::string& what) {
    m_Problem = problem;
    m_ProblemText = what;
    std::lock_guard<std::mutex> guard(g_LastFailureLock);
    g_LastFailure = problem;
    g_LastFailureText = what;
    return false;
}

Quarvel::FileProblem CsvWriter::LastFailure(std::string& what) {
    std::lock_guard<std::mutex> guard(g_LastFailureLock);
    what = g_LastFailureText;
    return g_LastFailure;
}

bool CsvWriter::ReadContent(std::string& content, std::string& problem) {
    content.clear();
    Quarvel::SafeOpenResult opened = Quarvel::SafeOpen(GetFileName(), O_RDONLY, 0, Quarvel::OwnerRule::Anyone);
    if (!opened) {
        problem = opened.what;
        return false;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(opened.fd.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = Quarvel::ErrnoText(errno);
            return false;
        }
        if (n == 0) return true;
        content.append(chunk, static_cast<size_t>(n));
    }
}

void CsvWriter::Close() {
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
}
