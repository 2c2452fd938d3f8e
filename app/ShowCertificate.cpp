#include "app/ShowCertificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace Quarvel {

namespace {

const char* const kViewer = "certViewerApp";

// In a forked child of a threaded program: no allocation, no atexit handlers.
[[noreturn]] void RunViewer(const char* path) {
    execlp(kViewer, kViewer, path, static_cast<char*>(nullptr));
    char message[512];
    const int length =
        std::snprintf(message, sizeof message, "ERROR: can not execute %s: %s\n", kViewer, std::strerror(errno));
    if (length > 0) {
        const size_t size = static_cast<size_t>(length) < sizeof message ? static_cast<size_t>(length)
                                                                        : sizeof message - 1;
        ssize_t ignored = write(STDERR_FILENO, message, size);
        (void)ignored;
    }
    _exit(-1);
}

} // namespace

bool ShowCertificate(const std::string& path) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // The intermediate child ends at once; the viewer is handed to init.
        const pid_t viewer = fork();
        if (viewer == 0) RunViewer(path.c_str());
        _exit(viewer < 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool CertificateViewerAvailable() {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + kViewer;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

std::string WritePrivateTempFile(const std::string& directory, const std::string& prefix, const std::string& suffix,
                                 const std::string& bytes) {
    static std::mt19937 engine(std::random_device{}());
    std::uniform_int_distribution<int> number(0, RAND_MAX);
    std::string folder = directory;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = folder + prefix + std::to_string(number(engine)) + ".tmp" + suffix;
        // O_EXCL on the very name written: another user's file or link there is never followed.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::string();
        }
        size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        const bool ok = close(fd) == 0 && written == bytes.size();
        if (ok) return path;
        unlink(path.c_str());
        return std::string();
    }
    return std::string();
}

} // namespace Quarvel
