#include "app/ShowCertificate.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lib/Environment.h"

extern char** environ;

namespace Quarvel {

namespace {

const char* const kViewer = "certViewerApp";

} // namespace

bool ShowCertificate(const std::string& path) {
    const char* const argv[] = {kViewer, path.c_str(), nullptr};
    pid_t viewer = -1;
    const int error = posix_spawnp(&viewer, kViewer, nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (error != 0) {
        char text[256];
        // Nothing is left to report to when standard error fails too.
        (void)std::fprintf(stderr, "ERROR: can not execute %s: %s\n", kViewer, strerror_r(error, text, sizeof text));
        (void)std::fflush(stderr);
        // As with a fork whose child then fails to run the viewer: only when
        // no process could be made at all is this a failure.
        return error != EAGAIN && error != ENOMEM;
    }
    // The window never waits for the viewer; this thread reaps it when it
    // ends, so no finished viewer stays behind as a zombie and no SIGCHLD
    // handler takes other children's statuses.
    std::thread([viewer] {
        while (waitpid(viewer, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool CertificateViewerAvailable() {
    const std::string dirs = EnvironmentValue("PATH");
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
    std::string folder = directory;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const std::string ending = ".tmp" + suffix;
    std::string path = folder + prefix + "XXXXXX" + ending;
    // mkstemps creates the file exclusively, mode 0600, under a name nobody
    // placed there before; close-on-exec so no viewer or browser inherits it.
    const int fd = mkostemps(path.data(), static_cast<int>(ending.size()), O_CLOEXEC);
    if (fd < 0) return std::string();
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

} // namespace Quarvel
