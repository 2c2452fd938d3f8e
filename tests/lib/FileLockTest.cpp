// FileLock: only a live holder blocks; whatever a dead process left behind
// does not. Holders are child processes, so that the lock is really another
// process's and can die with it.
#include "lib/FileLock.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "lib/FileAndDirectory.h"
#include "support/TempDir.h"

using fenrola::testsupport::TempDir;
using Quarvel::FileLock;

namespace {

// A child process that holds an flock on path until it is killed.
class Holder {
public:
    explicit Holder(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0) return;
        m_Pid = fork();
        if (m_Pid == 0) {
            const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
            const char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? '1' : '0';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char ok = '0';
        m_Locked = read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
    }
    ~Holder() { Kill(); }
    bool Locked() const { return m_Locked; }
    pid_t Pid() const { return m_Pid; }
    // As a crash would: no unlock, no cleanup.
    void Kill() {
        if (m_Pid <= 0) return;
        kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
        m_Pid = -1;
    }

private:
    pid_t m_Pid = -1;
    bool m_Locked = false;
};

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(FileLockTest, OnlyALiveHolderBlocks) {
    TempDir dir;
    enum class Before { NoFile, DeadProcessFile, LiveForeignPidFile, RunningHolder };
    struct Case {
        const char* name;
        Before before;
        FileLock::State expected;
    };
    const Case cases[] = {
        {"no file", Before::NoFile, FileLock::State::Held},
        {"file of a dead process", Before::DeadProcessFile, FileLock::State::Held},
        {"file naming a live foreign process", Before::LiveForeignPidFile, FileLock::State::Held},
        {"running holder", Before::RunningHolder, FileLock::State::Busy},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / ("lock" + std::to_string(n++));
        std::unique_ptr<Holder> holder;
        if (c.before == Before::RunningHolder || c.before == Before::DeadProcessFile)
            holder = std::make_unique<Holder>(path);
        switch (c.before) {
        case Before::NoFile: break;
        case Before::DeadProcessFile:
            ASSERT_TRUE(holder->Locked());
            WriteText(path, std::to_string(holder->Pid()) + "\n");
            holder->Kill();
            break;
        case Before::LiveForeignPidFile:
            // The old lock's content: a process id that belongs to someone alive.
            WriteText(path, std::to_string(getppid()) + "\n");
            break;
        case Before::RunningHolder: ASSERT_TRUE(holder->Locked()); break;
        }
        FileLock lock(path);
        EXPECT_EQ(lock.GetState(), c.expected) << lock.Error();
        EXPECT_EQ(lock.Held(), c.expected == FileLock::State::Held);
        if (lock.Held()) {
            // Held means held: another opener of the same file is refused.
            FileLock second(path);
            EXPECT_EQ(second.GetState(), FileLock::State::Busy);
        }
    }
}

TEST(FileLockTest, ReleasedWhenTheHolderDiesOrLetsGo) {
    TempDir dir;
    const std::string path = dir / "lock";
    Holder holder(path);
    ASSERT_TRUE(holder.Locked());
    EXPECT_EQ(FileLock(path).GetState(), FileLock::State::Busy);
    holder.Kill();
    {
        FileLock lock(path);
        ASSERT_TRUE(lock.Held());
        EXPECT_TRUE(lock.Write("4711\n"));
        std::ifstream in(path);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "4711");
    }
    EXPECT_TRUE(FileLock(path).Held());
}

// Lock files of one user must serve another: the shared folder is sticky and
// open to all, the file's mode is exactly what was asked whatever the umask,
// and a file that may only be read is locked all the same.
TEST(FileLockTest, SharedFolderAndModesServeOtherUsers) {
    TempDir dir;
    const mode_t old = umask(077);
    const std::string folder = dir / "run/lock/shared/";
    ASSERT_TRUE(FileLock::CreateSharedFolder(folder));
    ASSERT_TRUE(FileLock::CreateSharedFolder(folder)); // again: already there
    struct stat info {};
    ASSERT_EQ(stat((dir / "run/lock/shared").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 01777u);
    {
        FileLock lock(folder + "card.lock", 0666);
        ASSERT_TRUE(lock.Held()) << lock.Error();
        ASSERT_EQ(stat((folder + "card.lock").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0666u);
    }
    umask(old);

    const std::string readOnly = dir / "readonly.lock";
    WriteText(readOnly, "");
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    if (geteuid() != 0) { // root may write anyway
        FileLock lock(readOnly);
        EXPECT_TRUE(lock.Held()) << lock.Error();
    }
    // Another user (only where the test may become one): the first user's
    // lock file serves, a held lock shows as busy, and its own new file serves
    // the first user.
    if (geteuid() == 0) {
        // The parents stand for /run and /run/lock, which every user may pass.
        for (const char* sub : {"", "/run", "/run/lock"}) ASSERT_EQ(chmod((dir.path() + sub).c_str(), 0755), 0) << sub;
        auto asOtherUser = [&](const std::string& path) {
            const pid_t child = fork();
            if (child == 0) {
                if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
                FileLock lock(path, 0666);
                _exit(lock.Held() ? 0 : lock.GetState() == FileLock::State::Busy ? 1 : 2);
            }
            int status = 0;
            waitpid(child, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };
        EXPECT_EQ(asOtherUser(folder + "card.lock"), 0);
        {
            FileLock held(folder + "card.lock", 0666);
            ASSERT_TRUE(held.Held());
            EXPECT_EQ(asOtherUser(folder + "card.lock"), 1);
        }
        EXPECT_EQ(asOtherUser(folder + "other.lock"), 0);
        FileLock mine(folder + "other.lock", 0666);
        EXPECT_TRUE(mine.Held()) << mine.Error();
    }

    FileLock missingFolder(dir / "no/such/folder/x.lock");
    EXPECT_EQ(missingFolder.GetState(), FileLock::State::Unavailable);
    EXPECT_FALSE(missingFolder.Error().empty());
}

// The folder of shared locks decides whether locks are used at all: one that
// another user made, or that anyone may change, is refused by name.
TEST(FileLockTest, SharedFolderMustBeRootsAndStickyWhereOthersWrite) {
    TempDir dir;
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;  // 0: root (only where the test runs as root)
        bool sysroot; // FENROLA_SYSROOT set: the running user may own it
        std::string problem;
    };
    const uid_t self = geteuid();
    const Case cases[] = {
        {"package folder", 03770, 0, false, ""},
        {"open to all, sticky", 01777, 0, false, ""},
        {"open to all, not sticky", 0777, 0, false, "is writable by others without the sticky bit"},
        {"made by another user", 0755, 41002, false, "is not owned by root (uid 41002)"},
        {"own folder under a moved system root", 01777, self, true, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.owner == 0 || c.owner != self) && self != 0) continue; // needs root to set up
        const std::string folder = dir / ("locks" + std::to_string(n++));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        std::unique_ptr<fenrola::testsupport::ScopedEnv> env;
        if (c.sysroot)
            env = std::make_unique<fenrola::testsupport::ScopedEnv>("FENROLA_SYSROOT", dir.path());
        else
            env = std::make_unique<fenrola::testsupport::ScopedEnv>("FENROLA_SYSROOT", "");
        EXPECT_EQ(FileLock::SharedFolderProblem(folder + "/"), c.problem);
        std::unique_ptr<FileLock> lock = FileLock::InSharedFolder(folder + "/card-1", 0660);
        if (c.problem.empty()) {
            EXPECT_TRUE(lock->Held()) << lock->Error();
        } else {
            EXPECT_EQ(lock->GetState(), FileLock::State::Unavailable);
            EXPECT_EQ(lock->Error(), "lock folder " + folder + "/ " + c.problem);
            EXPECT_NE(access((folder + "/card-1").c_str(), F_OK), 0) << "no file in a refused folder";
        }
    }
}

// What another user can put in place of a lock file makes the lock
// unavailable at once, named, instead of hanging the run.
TEST(FileLockTest, OddFilesInPlaceOfTheLockEndAtOnce) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string error;
    };
    const Case cases[] = {
        {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0666); }, "is a FIFO"},
        {"folder", [](const std::string& p) { mkdir(p.c_str(), 0777); }, "is a directory"},
        {"link to a device", [](const std::string& p) { symlink("/dev/null", p.c_str()); }, "is a device"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / ("card-" + std::to_string(n++));
        c.make(path);
        FileLock lock(path, 0660);
        EXPECT_EQ(lock.GetState(), FileLock::State::Unavailable);
        EXPECT_EQ(lock.Error(), "cannot open " + path + ": " + c.error);
    }
}

// A lock on an open file waits for another holder, but not for ever.
TEST(FileLockTest, WaitingForAHolderIsBounded) {
    TempDir dir;
    const std::string path = dir / "records";
    Holder holder(path);
    ASSERT_TRUE(holder.Locked());
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        const auto start = std::chrono::steady_clock::now();
        FileLock busy(fd, std::chrono::milliseconds(200));
        EXPECT_EQ(busy.GetState(), FileLock::State::Busy);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    }
    holder.Kill();
    {
        FileLock held(fd, std::chrono::milliseconds(200));
        EXPECT_TRUE(held.Held());
        // Released, not closed, when it goes.
    }
    EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, true);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

// Two starts in one second: the second gets a name of its own, and the
// first file is not touched.
TEST(CreateUniqueFileTest, NeverReusesAName) {
    TempDir dir;
    const std::string first = Quarvel::CreateUniqueFile(dir.path(), "Log_2026-01-01-10-00-00", "log");
    EXPECT_EQ(first, dir / "Log_2026-01-01-10-00-00.log");
    WriteText(first, "first process\n");
    const std::string second = Quarvel::CreateUniqueFile(dir.path(), "Log_2026-01-01-10-00-00", "log");
    const std::string third = Quarvel::CreateUniqueFile(dir.path(), "Log_2026-01-01-10-00-00", "log");
    EXPECT_EQ(second, dir / "Log_2026-01-01-10-00-00-2.log");
    EXPECT_EQ(third, dir / "Log_2026-01-01-10-00-00-3.log");
    std::ifstream in(first);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "first process");
    EXPECT_EQ(Quarvel::CreateUniqueFile(dir / "missing", "Log", "log"), "");
}

// A key can neither leave the lock folder nor give two cards one lock file.
TEST(LockName, KeepsLettersAndDigitsEscapesTheRest) {
    const struct {
        const char* key;
        const char* name;
    } cases[] = {
        {"12ab34CD", "12AB34CD"},
        {"FNRA0001        ", "FNRA0001"}, // blank padding dropped
        {"../etc/x", "%2E%2E%2FETC%2FX"}, // no way out of the folder
        {"a%2F", "A%252F"},               // an escape in the key stays apart from a slash
        {"\x01\xFF", "%01%FF"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Quarvel::LockNameFor(c.key), c.name) << c.key;
}

} // namespace
