#include "app/ShowCertificate.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

} // namespace Quarvel
