#pragma once
// A stand-in for the systemd journal inside a private mount namespace (see
// Isolated.h): an empty /run of the child's own with a datagram socket at the
// journal's socket path, and a decoder of the journal's native protocol.
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace fenrola::testsupport {

// Call in the isolated child only: /run is replaced for that child.
inline bool PrivateRun() {
    return mount("tmpfs", "/run", "tmpfs", 0, "size=1m,mode=755") == 0 && mkdir("/run/systemd", 0755) == 0 &&
           mkdir("/run/systemd/journal", 0755) == 0;
}

// The bound socket, or -1.
inline int JournalSocket() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/journal/socket");
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

// Native protocol: "NAME=value\n", or for values with a line break "NAME\n",
// a 64-bit little-endian length, the value and "\n". Answered as
// "NAME=<value with \n written as \\n>" lines, or "bad datagram".
inline std::string DecodeJournalDatagram(const std::string& datagram) {
    std::string out;
    size_t pos = 0;
    while (pos < datagram.size()) {
        const size_t end = datagram.find('\n', pos);
        if (end == std::string::npos) return "bad datagram";
        const std::string line = datagram.substr(pos, end - pos);
        std::string name, value;
        if (line.find('=') != std::string::npos) {
            name = line.substr(0, line.find('='));
            value = line.substr(line.find('=') + 1);
            pos = end + 1;
        } else {
            name = line;
            if (end + 9 > datagram.size()) return "bad datagram";
            uint64_t length = 0;
            for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(datagram[end + 1 + i]);
            if (end + 9 + length + 1 > datagram.size() || datagram[end + 9 + length] != '\n') return "bad datagram";
            value = datagram.substr(end + 9, length);
            pos = end + 9 + length + 1;
        }
        std::string shown;
        for (char c : value) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
        out += name + "=" + shown + "\n";
    }
    return out;
}

// Waits up to timeoutMs for one entry; its decoded lines or "nothing arrived".
inline std::string ReceiveJournalEntry(int fd, int timeoutMs) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) != 1) return "nothing arrived";
    std::string datagram(256 * 1024, '\0');
    const ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
    if (n <= 0) return "nothing arrived";
    datagram.resize(static_cast<size_t>(n));
    return DecodeJournalDatagram(datagram);
}

inline std::map<std::string, std::string> JournalFields(const std::string& decoded) {
    std::map<std::string, std::string> fields;
    size_t pos = 0;
    while (pos < decoded.size()) {
        size_t end = decoded.find('\n', pos);
        if (end == std::string::npos) end = decoded.size();
        const std::string line = decoded.substr(pos, end - pos);
        if (line.find('=') != std::string::npos)
            fields[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        pos = end + 1;
    }
    return fields;
}

} // namespace fenrola::testsupport
