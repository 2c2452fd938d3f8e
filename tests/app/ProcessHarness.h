#pragma once
// Child processes for the application's process-level tests: a private Xvfb
// server and the program itself, each ended by its own process id.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace apptest {

// Generous: the sanitizer build starts slowly.
constexpr std::chrono::seconds kExitTimeout{60};

// Polls the condition every 50 ms until it holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// One spawned process, in its own process group, terminated and reaped on destruction.
class ChildProcess {
public:
    // env: variables to set (an empty value removes the variable).
    // outputFile: stdout and stderr go there when not empty; with errorFile
    // too, stderr goes to errorFile instead.
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& outputFile = "", const std::string& errorFile = "") {
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (env.count(name) == 0) envStrings.push_back(entry);
        }
        for (const auto& [name, value] : env) {
            if (!value.empty()) envStrings.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (std::string& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (std::string& s : args) argp.push_back(s.data());
        argp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!outputFile.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (errorFile.empty())
                posix_spawn_file_actions_adddup2(&actions, 1, 2);
            else
                posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        const int rc = posix_spawnp(&m_Pid, argp[0], &actions, &attr, argp.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }

    ~ChildProcess() { Terminate(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return m_Pid; }

    bool Running() {
        Reap(WNOHANG);
        return !m_Status.has_value();
    }

    // The exit status (0..255), or nothing when the process did not end in
    // time or was ended by a signal.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
        WaitUntil([this] { return !Running(); }, timeout);
        if (!m_Status || !WIFEXITED(*m_Status)) return std::nullopt;
        return WEXITSTATUS(*m_Status);
    }

    void Terminate() {
        if (!Running()) return;
        kill(-m_Pid, SIGTERM);
        if (!WaitUntil([this] { return !Running(); }, std::chrono::seconds(10))) {
            kill(-m_Pid, SIGKILL);
            Reap(0);
        }
    }

private:
    void Reap(int flags) {
        if (m_Status) return;
        int status = 0;
        if (waitpid(m_Pid, &status, flags) == m_Pid) m_Status = status;
    }

    pid_t m_Pid = -1;
    std::optional<int> m_Status;
};

// A private X server on a free display number, so that the tests need no display.
class XvfbServer {
public:
    XvfbServer() {
        int fds[2];
        // Only the write end reaches Xvfb.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        fcntl(fds[1], F_SETFD, 0);
        try {
            m_Process.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                                       "1024x768x24", "-nolisten", "tcp"},
                              std::map<std::string, std::string>{}, "/dev/null");
        } catch (...) {
            close(fds[0]);
            close(fds[1]);
            throw;
        }
        close(fds[1]);
        // Xvfb writes the display number once it accepts connections.
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            if (poll(&pfd, 1, 100) > 0) {
                char buf[32];
                const ssize_t n = read(fds[0], buf, sizeof buf);
                if (n <= 0) break;
                number.append(buf, static_cast<size_t>(n));
            }
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
        m_Display = ":" + number.substr(0, number.find('\n'));
    }

    const std::string& Display() const { return m_Display; }

    // True when a window with exactly this title is shown (asked through xdotool).
    bool WindowShown(const std::string& title) const {
        ChildProcess search({"xdotool", "search", "--name", "^" + title + "$"},
                            {{"DISPLAY", m_Display}, {"XAUTHORITY", ""}}, "/dev/null");
        return search.WaitExit(std::chrono::seconds(10)) == 0;
    }

private:
    std::optional<ChildProcess> m_Process;
    std::string m_Display;
};

#ifdef FENROLA_TEST_BUILD_DIR
// The program: <FENROLA_BUILD_DIR>/bin/quarvel-fenrola, else in the build the test was built in.
inline std::string ProgramPath() {
    const char* build = std::getenv("FENROLA_BUILD_DIR");
    return std::string(build && *build ? build : FENROLA_TEST_BUILD_DIR) + "/bin/quarvel-fenrola";
}

#ifdef APP_LSAN_SUPPRESSIONS
// The program on the private display with its own HOME and system root, the
// desktop libraries' leaks suppressed; extra variables are set too (an empty
// value removes one).
inline std::unique_ptr<ChildProcess> StartProgram(const XvfbServer& xvfb, const std::string& home,
                                                  const std::string& sysroot, const std::vector<std::string>& args,
                                                  const std::string& output,
                                                  const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> argv{ProgramPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env{{"DISPLAY", xvfb.Display()},
                                           {"XAUTHORITY", ""},
                                           {"HOME", home},
                                           {"FENROLA_SYSROOT", sysroot},
                                           {"LSAN_OPTIONS", "suppressions=" APP_LSAN_SUPPRESSIONS}};
    for (const auto& [name, value] : extra) env[name] = value;
    return std::make_unique<ChildProcess>(argv, env, output);
}
#endif
#endif

} // namespace apptest
