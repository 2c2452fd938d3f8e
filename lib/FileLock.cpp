#include "lib/FileLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "lib/FileAndDirectory.h"
#include "lib/HexConversion.h"
#include "lib/SafeOpen.h"

namespace Quarvel {

namespace {

std::string Reason(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + StrError(errno);
}

} // namespace

FileLock::FileLock(const std::string& path, unsigned mode) {
    // Opening without O_CREAT first: a file of another user in a sticky
    // folder cannot be opened with O_CREAT where the kernel protects such
    // files (fs.protected_regular). SafeOpen never waits on a FIFO and
    // takes only a regular file.
    SafeOpenResult opened;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
        opened = SafeOpen(path, O_RDWR, 0, OwnerRule::Anyone);
        if (!opened && opened.problem == FileProblem::Permission)
            opened = SafeOpen(path, O_RDONLY, 0, OwnerRule::Anyone);
        if (opened || opened.problem != FileProblem::Missing) break;
        opened = SafeOpen(path, O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(mode), OwnerRule::Anyone);
        if (opened) {
            // The umask must not take the write bits that other users need.
            fchmod(opened.fd.Get(), static_cast<mode_t>(mode));
        } else if (opened.error != EEXIST) {
            break;
        }
    }
    if (!opened) {
        m_Error = "cannot open " + path + ": " + opened.what;
        return;
    }
    m_Fd = opened.fd.Release();
    int rc;
    do {
        rc = flock(m_Fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        m_State = State::Held;
    } else if (errno == EWOULDBLOCK) {
        m_State = State::Busy;
    } else {
        m_Error = Reason("cannot lock", path);
    }
}

FileLock::FileLock(int fd, std::chrono::milliseconds patience) : m_Fd(fd), m_OwnsFd(false) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (flock(m_Fd, LOCK_EX | LOCK_NB) == 0) {
            m_State = State::Held;
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            m_Error = std::string("cannot lock: ") + StrError(errno);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m_State = State::Busy;
            return;
        }
        usleep(20 * 1000);
    }
}

FileLock::~FileLock() {
    if (m_Fd < 0) return;
    if (m_OwnsFd)
        close(m_Fd);
    else if (m_State == State::Held)
        flock(m_Fd, LOCK_UN);
}

bool FileLock::Write(const std::string& text) {
    if (m_State != State::Held) return false;
    if (ftruncate(m_Fd, 0) != 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = pwrite(m_Fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string FileLock::SharedFolderProblem(const std::string& folder) {
    std::string leaf = folder;
    while (leaf.size() > 1 && leaf.back() == '/') leaf.pop_back();
    struct stat info {};
    if (lstat(leaf.c_str(), &info) != 0) return std::string("cannot be read: ") + StrError(errno);
    if (!S_ISDIR(info.st_mode)) return "is not a directory";
    // Without the sticky bit anyone who may write there could replace a lock
    // file another process holds.
    if ((info.st_mode & S_IWOTH) && !(info.st_mode & S_ISVTX)) return "is writable by others without the sticky bit";
    if (info.st_uid != 0 && !(SystemFoldersMoved() && info.st_uid == geteuid()))
        return "is not owned by root (uid " + std::to_string(info.st_uid) + ")";
    return std::string();
}

std::unique_ptr<FileLock> FileLock::InSharedFolder(const std::string& path, unsigned mode) {
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    // The package's tmpfiles.d entry makes the folder at boot; elsewhere
    // (FENROLA_SYSROOT, a machine without the package) it is made here.
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) CreateSharedFolder(folder);
    const std::string problem = SharedFolderProblem(folder);
    if (problem.empty()) return std::make_unique<FileLock>(path, mode);
    std::unique_ptr<FileLock> refused(new FileLock());
    refused->m_Error = "lock folder " + folder + " " + problem;
    return refused;
}

bool FileLock::CreateSharedFolder(const std::string& folder) {
    std::string leaf = folder;
    while (leaf.size() > 1 && leaf.back() == '/') leaf.pop_back();
    const size_t slash = leaf.rfind('/');
    // The parents are ordinary folders; only the lock folder is shared.
    if (slash != std::string::npos && slash > 0 && !CreateDirectories(leaf.substr(0, slash + 1))) return false;
    if (mkdir(leaf.c_str(), 01777) == 0) {
        // mkdir honours the umask.
        chmod(leaf.c_str(), 01777);
    } else if (errno != EEXIST) {
        return false;
    }
    struct stat info;
    return stat(leaf.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string LockNameFor(const std::string& key) {
    std::string name;
    for (unsigned char c : key) {
        if (std::isalnum(c)) {
            name += static_cast<char>(std::toupper(c));
        } else if (c != ' ') { // token serials are blank-padded
            name += '%';
            AppendHexByte(name, c);
        }
    }
    return name;
}

} // namespace Quarvel
