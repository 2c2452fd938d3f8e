#pragma once
// Runs a piece of a test in a child process that may first take a private
// mount namespace (so a small tmpfs can stand for a full disk without
// touching the machine) and drop to another user id (so the test sees files
// of root and of other users as an operator would). Both need root; the
// caller skips otherwise. The child's answer comes back as text.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace fenrola::testsupport {

inline bool RunningAsRoot() { return geteuid() == 0; }

struct Isolation {
    bool privateMounts = false;
    uid_t uid = 0; // 0: stay root
    gid_t gid = 0;
};

// The text fn returns, or "child failed: ..." when the child could not be set up.
inline std::string RunIsolated(const Isolation& how, const std::function<std::string()>& fn) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "child failed: pipe";
    const pid_t pid = fork();
    if (pid < 0) return "child failed: fork";
    if (pid == 0) {
        close(pipeFds[0]);
        std::string answer;
        if (how.privateMounts &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
            answer = "child failed: mount namespace";
        } else if (how.uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(how.gid, how.gid, how.gid) != 0 ||
                                    setresuid(how.uid, how.uid, how.uid) != 0)) {
            answer = "child failed: user id";
        } else {
            answer = fn();
        }
        size_t done = 0;
        while (done < answer.size()) {
            const ssize_t n = write(pipeFds[1], answer.data() + done, answer.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(pipeFds[1]);
    std::string answer;
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) answer.append(chunk, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return answer;
}

} // namespace fenrola::testsupport
