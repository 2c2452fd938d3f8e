#include "lib/FileLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "lib/FileAndDirectory.h"

namespace Quarvel {

namespace {

std::string Reason(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

} // namespace

FileLock::FileLock(const std::string& path, unsigned mode) {
    // Opening without O_CREAT first: a file of another user in a sticky
    // folder cannot be opened with O_CREAT where the kernel protects such
    // files (fs.protected_regular).
    for (int attempt = 0; attempt < 3 && m_Fd < 0; ++attempt) {
        m_Fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (m_Fd < 0 && errno == EACCES) m_Fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (m_Fd >= 0 || errno != ENOENT) break;
        m_Fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
        if (m_Fd >= 0) {
            // The umask must not take the write bits that other users need.
            fchmod(m_Fd, static_cast<mode_t>(mode));
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (m_Fd < 0) {
        m_Error = Reason("cannot open", path);
        return;
    }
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

FileLock::~FileLock() {
    if (m_Fd >= 0) close(m_Fd);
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

} // namespace Quarvel
