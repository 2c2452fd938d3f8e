/*
 * Starts the test service as a child with port 0 and a state folder, then reads the first two
 * lines of its standard output: the base URL, then the CA file. Setup failures are stored in
 * m_Error rather than thrown. Stop, also run by the destructor, sends SIGTERM and escalates to
 * SIGKILL.
 */
#include "support/TestServiceProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fenrola::testsupport {

// Looks in FENROLA_BUILD_DIR/bin first, then beside the running test executable, then falls back
// to the relative folder "bin".
std::string TestServiceProcess::Executable() {
    const char* build = std::getenv("FENROLA_BUILD_DIR");
    if (build && *build) return std::string(build) + "/bin/fenrola-testservice";
    // Test executables live in <build>/bin as well.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::string("bin") : self.parent_path().string()) + "/fenrola-testservice";
}

TestServiceProcess::TestServiceProcess(const std::string& stateDir, const std::vector<std::string>& extraArgs,
                                       int waitSeconds) {
    const std::string program = Executable();
    if (access(program.c_str(), X_OK) != 0) {
        m_Error = "not found: " + program;
        return;
    }
    std::vector<std::string> args = {program, "--port", "0", "--state", stateDir};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the service; the dup2 copy on stdout does not carry
    // the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        m_Error = "pipe failed";
        return;
    }
    const pid_t parent = getpid();
    m_Pid = fork();
    if (m_Pid == 0) {
        // A test that aborts must not leave the service running (it would
        // also keep ctest's output pipe open and hang the run).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl ran, no signal would ever arrive, so the child exits
        // instead.
        if (getppid() != parent) _exit(127);
        dup2(fds[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Closing the write end lets a read see end of stream once the service exits.
    close(fds[1]);
    m_Stdout = fds[0];
    // m_Stdout is already set, so Stop still closes it after a failed fork.
    if (m_Pid < 0) {
        m_Error = "fork failed";
        return;
    }

    // The first two lines: base URL, CA file.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    size_t lines = 0;
    // Recounts lines over all the text read so far, since a line may arrive in pieces.
    while (lines < 2) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_Error = "no base URL within " + std::to_string(waitSeconds) + " s";
            return;
        }
        pollfd p{m_Stdout, POLLIN, 0};
        // A timeout or interrupted poll loops back to the deadline check.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        const ssize_t n = read(m_Stdout, buffer, sizeof buffer);
        if (n <= 0) {
            m_Error = "the service ended before it printed its base URL";
            return;
        }
        text.append(buffer, static_cast<size_t>(n));
        lines = 0;
        for (char c : text) lines += c == '\n';
    }
    const size_t first = text.find('\n');
    m_BaseUrl = text.substr(0, first);
    // Example: for "A\nB\nmore", the base URL is "A" and the CA file is "B".
    m_CaFile = text.substr(first + 1, text.find('\n', first + 1) - first - 1);
}

TestServiceProcess::~TestServiceProcess() { Stop(); }

void TestServiceProcess::Stop() {
    if (m_Pid > 0) {
        kill(m_Pid, SIGTERM);
        int status = 0;
        bool reaped = false;
        // Waits up to 100 × 100 ms, about 10 s, for the service to exit after SIGTERM.
        for (int i = 0; i < 100 && !reaped; ++i) {
            reaped = waitpid(m_Pid, &status, WNOHANG) == m_Pid;
            if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!reaped) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, &status, 0);
        }
        m_Pid = -1;
    }
    if (m_Stdout >= 0) {
        close(m_Stdout);
        m_Stdout = -1;
    }
}

} // namespace fenrola::testsupport
