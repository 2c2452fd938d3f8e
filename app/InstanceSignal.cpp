#include "app/InstanceSignal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char kRequest[] = "raise\n";

bool MakeAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

std::string InstanceSocketPath(const std::string& instanceName) {
    // Beside the instance lock, which is in the home folder as well.
    const char* home = std::getenv("HOME");
    std::string folder = home && *home ? home : "/tmp";
    if (folder.back() != '/') folder += '/';
    return folder + "." + instanceName + ".sock";
}

InstanceListener::InstanceListener(const std::string& path, std::function<void()> onRaise)
    : m_Path(path), m_OnRaise(std::move(onRaise)) {
    sockaddr_un address{};
    if (!MakeAddress(path, address)) return;
    if (pipe2(m_WakePipe, O_CLOEXEC) != 0) return;
    m_Socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Socket < 0) return;
    // We hold the instance lock: a socket file left there belongs to a dead instance.
    unlink(path.c_str());
    const mode_t old = umask(0077);
    const bool bound = bind(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    umask(old);
    if (!bound || listen(m_Socket, 4) != 0) {
        close(m_Socket);
        m_Socket = -1;
        return;
    }
    m_Thread = std::thread([this] { Loop(); });
}

InstanceListener::~InstanceListener() {
    if (m_Thread.joinable()) {
        const char stop = 'x';
        ssize_t ignored = write(m_WakePipe[1], &stop, 1);
        (void)ignored;
        m_Thread.join();
    }
    if (m_Socket >= 0) {
        close(m_Socket);
        unlink(m_Path.c_str());
    }
    for (int fd : m_WakePipe)
        if (fd >= 0) close(fd);
}

void InstanceListener::Loop() {
    for (;;) {
        pollfd fds[2] = {{m_Socket, POLLIN, 0}, {m_WakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = accept4(m_Socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Only our own user can reach the socket; still, read a bounded request and time out.
        char buffer[sizeof kRequest] = {};
        pollfd in{client, POLLIN, 0};
        ssize_t got = 0;
        if (poll(&in, 1, 1000) > 0) got = read(client, buffer, sizeof buffer - 1);
        if (got == static_cast<ssize_t>(sizeof kRequest - 1) && std::memcmp(buffer, kRequest, got) == 0) {
            m_OnRaise();
            ssize_t ignored = write(client, "ok\n", 3);
            (void)ignored;
        }
        close(client);
    }
}

bool AskRunningInstanceToRaise(const std::string& path) {
    sockaddr_un address{};
    if (!MakeAddress(path, address)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              write(fd, kRequest, sizeof kRequest - 1) == static_cast<ssize_t>(sizeof kRequest - 1);
    if (ok) {
        char answer[4] = {};
        pollfd in{fd, POLLIN, 0};
        ok = poll(&in, 1, 2000) > 0 && read(fd, answer, 3) == 3 && std::memcmp(answer, "ok\n", 3) == 0;
    }
    close(fd);
    return ok;
}
