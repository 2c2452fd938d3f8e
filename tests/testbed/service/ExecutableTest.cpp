// The program fenrola-testservice as scripts use it: first line the base URL,
// second line the CA file, clean exit on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>

#include "support/TempDir.h"

namespace {

// Test executables and programs share <build>/bin.
std::string ProgramPath() {
    // FENROLA_BUILD_DIR, when set, takes precedence; otherwise the program is looked for beside
    // this test executable.
    if (const char* build = std::getenv("FENROLA_BUILD_DIR")) return std::string(build) + "/bin/fenrola-testservice";
    std::error_code ec;
    // Reads the running test's own path from /proc; a failure goes into ec and does not throw.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return self.parent_path().string() + "/fenrola-testservice";
}

// Owns one descriptor and closes it once, on Reset or on destruction; -1 means none, and copying
// is forbidden so the descriptor is never closed twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }
    // The old descriptor is closed before the new one is taken.
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The program running as a child, its standard output on a pipe.
class Child {
public:
    // If pipe2 fails, the object keeps pid_ -1 and no read end: nothing is started, and ReadLine
    // and Wait see that as failure.
    explicit Child(const std::vector<std::string>& args) {
        int fds[2];
        // With O_CLOEXEC both pipe ends close at exec in the child; only the dup2 copy on standard
        // output, which lacks the flag, survives.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        out_.Reset(fds[0]);
        // When the constructor ends, the parent's copy of the write end closes, so ReadLine sees
        // end-of-file once the child exits.
        FileDescriptor writeEnd(fds[1]);
        std::vector<char*> argv;
        std::string program = ProgramPath();
        argv.push_back(program.data());
        // execv takes char*, so the const args are copied; the strings live until the end of the
        // constructor, past exec in the child.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        // In the child: redirect, exec, and only if exec fails leave with 127 through _exit, which
        // skips the parent's destructors and test framework.
        if (pid_ == 0) {
            ::dup2(writeEnd.Get(), STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // For a child that Stop or Wait did not already reap: kill it and reap it, so no process
    // outlives the test.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // A line of standard output, or empty after 30 s without one.
    std::string ReadLine() {
        // Reads one byte at a time, so nothing after the newline is taken from the pipe and the
        // next line stays for the next call.
        std::string line;
        char c;
        while (true) {
            pollfd p{out_.Get(), POLLIN, 0};
            // Timeout, poll error, end-of-file and read error all end the line with what was read;
            // the 30 s limit applies to each wait for a byte.
            if (::poll(&p, 1, 30000) <= 0 || ::read(out_.Get(), &c, 1) != 1) return line;
            if (c == '\n') return line;
            line += c;
        }
    }

    // Sends sig and returns the exit status (-1 when it did not exit normally).
    int Stop(int sig) {
        ::kill(pid_, sig);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Marks the child as reaped so the destructor neither signals nor waits again.
        pid_ = -1;
        // For example exit(2) gives 2, while a death by signal gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Waits without sending a signal, for a child expected to exit by itself.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FileDescriptor out_;
};

TEST(ServiceExecutableTest, PrintsBaseUrlAndCaThenServesUntilSigterm) {
    fenrola::testsupport::TempDir dir;
    const std::string state = dir / "state";
    // Port 0 leaves the port choice to the program; the URL line says which one it took.
    Child child({"--port", "0", "--state", state});
    std::string url = child.ReadLine();
    const std::string prefix = "https://127.0.0.1:", suffix = "/Fenrola/v1/";
    // Strictly greater, so at least one character lies between prefix and suffix and the port is
    // never empty.
    ASSERT_GT(url.size(), prefix.size() + suffix.size()) << url;
    ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
    ASSERT_EQ(url.compare(url.size() - suffix.size(), suffix.size(), suffix), 0) << url;
    std::string port = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
    ASSERT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << url;
    EXPECT_EQ(child.ReadLine(), state + "/ca.pem");

    httplib::SSLClient cli("127.0.0.1", std::stoi(port));
    cli.set_ca_cert_path((state + "/ca.pem").c_str());
    cli.enable_server_certificate_verification(true);
    auto res = cli.Post("/Fenrola/v1/Session");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("\"sessionid\":\""), std::string::npos) << res->body;

    // SIGTERM must end the program with status 0, not with a signal.
    EXPECT_EQ(child.Stop(SIGTERM), 0);
}

TEST(ServiceExecutableTest, RefusesBadCommandLines) {
    fenrola::testsupport::TempDir dir;
    // In order: no --state, a port above 65535, an unknown fault kind, an unknown option, and
    // --state with no value.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "0"},
        {"--state", dir.path(), "--port", "70000"},
        {"--state", dir.path(), "--fault", "acos/step0:teleport"},
        {"--state", dir.path(), "--bogus", "1"},
        {"--state"},
    };
    for (const auto& args : cases) {
        Child child(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        // Status 2 from a normal exit; joined only labels a failure.
        EXPECT_EQ(child.Wait(), 2) << joined;
    }
}

} // namespace
