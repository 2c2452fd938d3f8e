// A second start's request to the running window: the socket's place and
// folder, the request itself, and what stands in the socket folder's way.
#include "app/InstanceSignal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/TempDir.h"

namespace fs = std::filesystem;
using fenrola::testsupport::TempDir;

namespace {

// Returns the permission bits of the path itself, because lstat does not follow a link; returns 0
// when the path does not exist.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Polls up to 200 times, 10 ms apart, which is about two seconds, then checks once more, so a
// condition that turns true during the last sleep still counts.
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Sets the umask for the test and puts the old one back.
class ScopedUmask {
public:
    // umask sets the new mask and returns the old one, so the constructor keeps the old mask for
    // the destructor.
    explicit ScopedUmask(mode_t mask) : m_Old(umask(mask)) {}
    ~ScopedUmask() { umask(m_Old); }

private:
    mode_t m_Old;
};

// umask can only be read by setting it: set 0, then put the value read straight back.
mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

TEST(InstanceSignalTest, SecondStartRaisesTheListenerThroughAnOwnerOnlyFolder) {
    TempDir home;
    // A permissive umask: the socket file itself may come out open to all.
    ScopedUmask permissive(0);
    // The socket lies in a dot-prefixed folder named after the second argument; a trailing "/" on
    // the home path makes no difference.
    const std::string path = InstanceSocketPath(home.path() + "/", "QuarvelFenrola-1000");
    EXPECT_EQ(path, home.path() + "/.QuarvelFenrola-1000/raise.sock");
    EXPECT_EQ(InstanceSocketPath(home.path(), "QuarvelFenrola-1000"), path);

    // The counter is atomic, so the reads in WaitFor are well defined whichever thread runs the
    // callback.
    std::atomic<int> raised{0};
    {
        // The listener lives only in this block. Its destruction must remove the socket, so
        // afterwards no request gets through and the count stays at two.
        InstanceListener listener(path, [&] { ++raised; });
        ASSERT_TRUE(listener.Listening());
        // Even with umask 0 the folder must come out as 0700, and the process's umask must be left
        // unchanged.
        EXPECT_EQ(CurrentUmask(), 0u) << "the process's umask is left alone";
        EXPECT_EQ(ModeOf(home / ".QuarvelFenrola-1000"), 0700u);
        EXPECT_TRUE(AskRunningInstanceToRaise(path));
        EXPECT_TRUE(WaitFor([&] { return raised == 1; }));
        EXPECT_TRUE(AskRunningInstanceToRaise(path));
        EXPECT_TRUE(WaitFor([&] { return raised == 2; }));
    }
    // symlink_status, so that a leftover dangling link would also count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_FALSE(AskRunningInstanceToRaise(path));
    EXPECT_EQ(raised, 2);
}

TEST(InstanceSignalTest, WhatStandsInTheSocketFolder) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder, const std::string& elsewhere)> prepare;
        // Whether the listener should start, and so whether a request should get through.
        bool listens;
    } cases[] = {
        {"nothing", [](const std::string&, const std::string&) {}, true},
        {"a folder open to all, tightened",
         [](const std::string& folder, const std::string&) {
             fs::create_directory(folder);
             // Rights wider than 0700, which the listener has to narrow.
             chmod(folder.c_str(), 0777);
         },
         true},
        {"a folder without owner rights, repaired",
         [](const std::string& folder, const std::string&) {
             fs::create_directory(folder);
             // 0500 withholds the owner's write right, which the listener has to add back.
             chmod(folder.c_str(), 0500);
         },
         true},
        {"a stale socket file of a dead instance",
         [](const std::string& folder, const std::string&) {
             fs::create_directory(folder);
             // bind creates the socket file and close leaves it behind with nobody listening, as
             // an instance that died would.
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = folder + "/raise.sock";
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
             bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
             close(fd);
         },
         true},
        {"a link to another folder",
         [](const std::string& folder, const std::string& elsewhere) {
             // A link in the folder's place is refused, whatever it points to.
             fs::create_directory_symlink(elsewhere, folder);
         },
         false},
        {"a plain file", [](const std::string& folder, const std::string&) { std::ofstream(folder) << "x"; }, false},
        {"another user's folder",
         [](const std::string& folder, const std::string&) {
             fs::create_directory(folder);
             // Only root can change the owner; for anyone else the folder is removed, the case
             // becomes "nothing", and the listener starts, as the expected value says.
             if (chown(folder.c_str(), 65534, 65534) != 0) fs::remove(folder);
         },
         geteuid() != 0}, // only root can give the folder away; otherwise it is ours
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh home folder.
        TempDir home;
        const std::string folder = home / ".QuarvelFenrola-1000";
        const std::string elsewhere = home / "elsewhere";
        fs::create_directory(elsewhere);
        // A known mode on the other folder, so any change made through a followed link shows in
        // the check below.
        chmod(elsewhere.c_str(), 0755);
        c.prepare(folder, elsewhere);
        const std::string path = InstanceSocketPath(home.path(), "QuarvelFenrola-1000");
        InstanceListener listener(path, [] {});
        EXPECT_EQ(listener.Listening(), c.listens);
        // A request gets through exactly when the listener started.
        EXPECT_EQ(AskRunningInstanceToRaise(path), c.listens);
        if (c.listens) {
            EXPECT_EQ(ModeOf(folder), 0700u);
        }
        EXPECT_EQ(ModeOf(elsewhere), 0755u) << "a link is never followed";
        EXPECT_FALSE(fs::exists(elsewhere + "/raise.sock"));
    }
}

} // namespace
