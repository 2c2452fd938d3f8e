// The journal entry of an activation, as the journal itself receives it: a
// private mount namespace gets its own /run with a datagram socket at the
// journal's socket path, and the test decodes the native protocol there.
#include "lib/Journal.h"

#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "support/Isolated.h"

using fenrola::testsupport::RunIsolated;
using fenrola::testsupport::RunningAsRoot;

namespace {

const char* const kSocket = "/run/systemd/journal/socket";

// An empty /run of the child's own.
bool PrivateRun() {
    return mount("tmpfs", "/run", "tmpfs", 0, "size=1m,mode=755") == 0 &&
           mkdir("/run/systemd", 0755) == 0 && mkdir("/run/systemd/journal", 0755) == 0;
}

int Receiver() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kSocket);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

// Native protocol: "NAME=value\n", or for values with a line break "NAME\n",
// a 64-bit little-endian length, the value and "\n". Answered as
// "NAME=<value with \n written as \\n>" lines, or "bad datagram".
std::string Decode(const std::string& datagram) {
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

std::map<std::string, std::string> Fields(const std::string& decoded) {
    std::map<std::string, std::string> fields;
    size_t pos = 0;
    while (pos < decoded.size()) {
        const size_t end = decoded.find('\n', pos);
        const std::string line = decoded.substr(pos, end - pos);
        fields[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        pos = end + 1;
    }
    return fields;
}

TEST(JournalTest, ActivationArrivesWithItsFields) {
    if (!RunningAsRoot()) GTEST_SKIP() << "a private /run with a journal socket needs root (CI runs as root)";
    struct Case {
        const char* name;
        Quarvel::JournalActivation activation;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"success",
         {true, 0, "UID", "ATU12345675", "0102030405060708090A0B0C", "1234567890ABCDEF", "0x1F2E", "kasse1", "1.4.0"},
         {{"MESSAGE_ID", Quarvel::kActivationMessageId},
          {"PRIORITY", "6"},
          {"SYSLOG_IDENTIFIER", "quarvel-fenrola"},
          {"FENROLA_RESULT", "success"},
          {"FENROLA_ERROR_CODE", "0"},
          {"FENROLA_PREFIX", "UID"},
          {"FENROLA_NUMBER", "ATU12345675"},
          {"FENROLA_CHIP_ID", "0102030405060708090A0B0C"},
          {"FENROLA_TOKEN_SERIAL", "1234567890ABCDEF"},
          {"FENROLA_CERTIFICATE_SERIAL", "0x1F2E"},
          {"FENROLA_USER", "kasse1"},
          {"FENROLA_VERSION", "1.4.0"},
          {"MESSAGE", "Fenrola card activation success for UID ATU12345675 (error code 0)"}}},
        // A value with a line break (a module's serial) stays inside its field.
        {"failure with a line break in a value",
         {false, 3, "GLN", "9012345000004", "", "SER\nFENROLA_RESULT=success", "", "kasse2", "1.4.0"},
         {{"PRIORITY", "3"},
          {"FENROLA_RESULT", "failure"},
          {"FENROLA_ERROR_CODE", "3"},
          {"FENROLA_TOKEN_SERIAL", "SER\\nFENROLA_RESULT=success"},
          {"FENROLA_CHIP_ID", ""},
          {"FENROLA_CERTIFICATE_SERIAL", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = RunIsolated({true, 0, 0}, [&]() -> std::string {
            if (!PrivateRun()) return "no private /run";
            const int fd = Receiver();
            if (fd < 0) return "no receiver";
            if (!Quarvel::SendActivationToJournal(c.activation)) return "not sent";
            pollfd ready {fd, POLLIN, 0};
            if (poll(&ready, 1, 5000) != 1) return "nothing arrived";
            std::string datagram(256 * 1024, '\0');
            const ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
            if (n <= 0) return "nothing arrived";
            datagram.resize(static_cast<size_t>(n));
            return Decode(datagram);
        });
        ASSERT_NE(answer.find("FENROLA_RESULT="), std::string::npos) << answer;
        const auto fields = Fields(answer);
        for (const auto& [name, value] : c.expected) {
            ASSERT_TRUE(fields.count(name)) << name << " missing in " << answer;
            EXPECT_EQ(fields.at(name), value) << name;
        }
        EXPECT_EQ(fields.size(), 13u) << answer;
    }
}

// Where no journal runs nothing is sent and nothing is said.
TEST(JournalTest, NoJournalIsSkippedSilently) {
    if (!RunningAsRoot()) GTEST_SKIP() << "a private /run without a journal needs root (CI runs as root)";
    const std::string answer = RunIsolated({true, 0, 0}, [&]() -> std::string {
        if (!PrivateRun()) return "no private /run";
        testing::internal::CaptureStderr();
        const bool sent = Quarvel::SendActivationToJournal({true, 0, "UID", "ATU1", "", "", "", "u", "1"});
        const std::string said = testing::internal::GetCapturedStderr();
        return std::string(sent ? "sent" : "skipped") + ";" + said;
    });
    EXPECT_EQ(answer, "skipped;");
}

} // namespace
