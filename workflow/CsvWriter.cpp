#include "workflow/CsvWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/FileAndDirectory.h"

namespace {

const char* const kHeader = "Prefix;Nummer;E-Mail;Datum;Ergebnis";

// Operators share the file through their group: a file this program creates
// is group-writable whatever the umask says.
constexpr mode_t kFileMode = 0664;

// A line break inside a field would split the record in two.
std::string Field(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

// Holds an exclusive flock for its lifetime.
class FileLock {
public:
    explicit FileLock(int fd) : m_Fd(fd) {
        int rc;
        do rc = flock(m_Fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        m_Locked = rc == 0;
    }
    ~FileLock() {
        if (m_Locked) flock(m_Fd, LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_Fd;
    bool m_Locked = false;
};

// False only when the last byte is known and is not a line feed: a file that
// cannot be read (opened write-only) is taken as it is.
bool EndsWithLineFeed(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size == 0) return true;
    char last = 0;
    if (pread(fd, &last, 1, st.st_size - 1) != 1) return true;
    return last == '\n';
}

// Read access too, for the check of the last byte; write access is enough.
int OpenForAppend(const std::string& path, int extraFlags, mode_t mode = 0) {
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | extraFlags, mode);
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | extraFlags, mode);
    return fd;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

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
    // file and owes it the header.
    bool created = true;
    m_Fd = OpenForAppend(path, O_CREAT | O_EXCL, kFileMode);
    if (m_Fd < 0 && errno == EEXIST) {
        created = false;
        m_Fd = OpenForAppend(path, 0);
    }
    if (m_Fd < 0) return false;
    if (created) {
        fchmod(m_Fd, kFileMode);
        if (!Append(std::string(kHeader) + '\n', false)) {
            Close();
            return false;
        }
    }
    return true;
}

bool CsvWriter::AddEntry(const std::string& prefix, const std::string& number, const std::string& email,
                         bool success) {
    return AddEntry(prefix, number, email, success, std::time(nullptr));
}

bool CsvWriter::AddEntry(const std::string& prefix, const std::string& number, const std::string& email,
                         bool success, time_t when) {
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
    // another operator's process appends at the same moment.
    FileLock lock(m_Fd);
    const std::string out = closeTrailingLine && !EndsWithLineFeed(m_Fd) ? '\n' + text : text;
    if (!WriteAll(m_Fd, out)) return false;
    return fsync(m_Fd) == 0;
}

void CsvWriter::Close() {
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
}
