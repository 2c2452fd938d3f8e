/*
 * Lets a second start ask the running instance to raise its window over a Unix stream socket.
 * InstanceListener makes the owner-only folder, binds and listens, then a thread in Loop polls the
 * socket together with a wake pipe. The destructor writes one byte to that pipe so that poll
 * returns, joins the thread, then closes and unlinks the socket and removes its folder.
 * AskRunningInstanceToRaise sends the fixed request and counts the instance as answering only when
 * "ok\n" comes back within two seconds.
 */
#include "app/InstanceSignal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The listener accepts exactly these six bytes, sent without the terminating null.
const char kRequest[] = "raise\n";

bool MakeAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // sun_path also needs room for the terminating null, so a path as long as the array is refused
    // rather than cut short.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The socket's folder, created owner-only (or tightened when it exists), so
// nobody else can reach the socket whatever mode bind gives it and without
// changing the process's umask while other threads create files.
bool MakePrivateFolder(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    // Tested through the opened descriptor, not the name, so the folder checked is the one fchmod
    // then changes; O_NOFOLLOW makes the open fail when the name is a symbolic link.
    bool ok = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
    if (ok && (info.st_mode & 07777) != 0700) ok = fchmod(fd, 0700) == 0;
    close(fd);
    return ok;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // No slash, or only the root slash, gives an empty folder, which the constructor treats as
    // unusable: "/raise.sock" is never listened on.
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

} // namespace

std::string InstanceSocketPath(const std::string& homeFolder, const std::string& instanceName) {
    // Example: home "/home/op" and name "app" give "/home/op/.app/raise.sock"; an empty home gives
    // "/.app/raise.sock".
    std::string folder = homeFolder.empty() ? "/" : homeFolder;
    if (folder.back() != '/') folder += '/';
    return folder + "." + instanceName + "/raise.sock";
}

InstanceListener::InstanceListener(const std::string& path, std::function<void()> onRaise)
    : m_Path(path), m_OnRaise(std::move(onRaise)) {
    sockaddr_un address{};
    if (!MakeAddress(path, address)) return;
    const std::string folder = FolderOf(path);
    if (folder.empty() || !MakePrivateFolder(folder)) return;
    // Each early return leaves m_Socket at -1, so Listening() is false and the destructor neither
    // unlinks nor joins.
    if (pipe2(m_WakePipe, O_CLOEXEC) != 0) return;
    m_Socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Socket < 0) return;
    // We hold the instance lock: a socket file left there belongs to a dead instance.
    unlink(path.c_str());
    if (bind(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_Socket, 4) != 0) {
        close(m_Socket);
        m_Socket = -1;
        return;
    }
    // Started last, so Loop only ever sees a bound, listening socket.
    m_Thread = std::thread([this] { Loop(); });
}

InstanceListener::~InstanceListener() {
    if (m_Thread.joinable()) {
        const char stop = 'x';
        // Any byte on the pipe makes Loop return; the value is not read.
        ssize_t ignored = write(m_WakePipe[1], &stop, 1);
        (void)ignored;
        m_Thread.join();
    }
    if (m_Socket >= 0) {
        close(m_Socket);
        unlink(m_Path.c_str());
        rmdir(FolderOf(m_Path).c_str()); // fails harmlessly when something else is in it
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
        // The wake byte wins even when a client is waiting in the same poll.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = accept4(m_Socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Only our own user can reach the socket; still, read a bounded request and time out.
        char buffer[sizeof kRequest] = {};
        pollfd in{client, POLLIN, 0};
        ssize_t got = 0;
        // At most six bytes are read into the seven-byte buffer, waiting one second at most so
        // that a silent client cannot hold the loop; a shorter or different request is closed with
        // no answer.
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
        // No answer within two seconds, or any other answer, counts as no instance.
        ok = poll(&in, 1, 2000) > 0 && read(fd, answer, 3) == 3 && std::memcmp(answer, "ok\n", 3) == 0;
    }
    close(fd);
    return ok;
}
