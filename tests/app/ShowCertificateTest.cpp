// The external certificate viewer, started from the search path.
#include "app/ShowCertificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/ProcessHarness.h"
#include "support/TempDir.h"
#include "support/Files.h"

using fenrola::testsupport::ReadFile;
using fenrola::testsupport::ScopedEnv;
using fenrola::testsupport::TempDir;
using namespace std::chrono_literals;

namespace {

// Points this process's standard error at a file while it lives.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) : m_Saved(dup(STDERR_FILENO)) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrToFile() {
        dup2(m_Saved, STDERR_FILENO);
        close(m_Saved);
    }

private:
    int m_Saved;
};

// This process has no child left, neither running nor finished and unreaped.
// WNOWAIT looks without reaping, so the test cannot do the program's work.
bool NoChildren() {
    siginfo_t info{};
    errno = 0;
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

TEST(ShowCertificateTest, StartsTheViewerFromThePathWithTheFileAndLeavesNoZombie) {
    TempDir dir;
    const std::string record = dir / "args";
    {
        std::ofstream script(dir / "certViewerApp");
        script << "#!/bin/sh\necho \"$0|$#|$1\" > '" << record << ".part'\nmv '" << record << ".part' '" << record
               << "'\n";
    }
    ASSERT_EQ(chmod((dir / "certViewerApp").c_str(), 0755), 0);
    ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");

    const std::string file = dir / "a file with spaces.cer";
    EXPECT_TRUE(Quarvel::ShowCertificate(file));

    ASSERT_TRUE(apptest::WaitUntil([&] { return std::filesystem::exists(record); }, 30s));
    const std::string line = ReadFile(record);
    // execlp hands the viewer its name as argument 0; the shell shows the path it found.
    EXPECT_EQ(line, dir / "certViewerApp" + "|1|" + file + "\n");
    // The viewer ends after writing; nobody here waits for it, and still it is reaped.
    EXPECT_TRUE(apptest::WaitUntil(NoChildren, 30s));
}

TEST(ShowCertificateTest, MissingViewerWritesTheErrorLineOnStandardError) {
    TempDir dir;
    ScopedEnv path("PATH", dir.path());
    const std::string errors = dir / "stderr";
    {
        StderrToFile redirect(errors);
        EXPECT_TRUE(Quarvel::ShowCertificate(dir / "x.cer"));
    }
    const std::string expected = "ERROR: can not execute certViewerApp: No such file or directory\n";
    EXPECT_TRUE(apptest::WaitUntil([&] { return ReadFile(errors) == expected; }, 30s)) << ReadFile(errors);
    EXPECT_TRUE(apptest::WaitUntil(NoChildren, 30s));
}

} // namespace

namespace {

// Temporary copies for the viewer and the spreadsheet program: new files only,
// private to the user, never through a name someone else placed there.
TEST(PrivateTempFileTest, WritesANewPrivateFileEachTime) {
    TempDir dir;
    const std::string bytes("\x30\x82\x00\x01\xff", 5);
    const std::string path = Quarvel::WritePrivateTempFile(dir.path(), "rksvcert", ".cer", bytes);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.rfind(dir.path() + "/rksvcert", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 8), ".tmp.cer") << path;
    EXPECT_EQ(ReadFile(path), bytes);
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Every call a new file, however many exist.
    const std::string second = Quarvel::WritePrivateTempFile(dir.path(), "rksvcert", ".cer", "x");
    EXPECT_NE(second, path);
    EXPECT_EQ(ReadFile(path), bytes);

    // A folder where nothing can be created: no name comes back.
    EXPECT_EQ(Quarvel::WritePrivateTempFile(dir / "missing", "", ".csv", "x"), "");
}

TEST(PrivateTempFileTest, ViewerIsLookedUpInTheSearchPath) {
    TempDir bin;
    {
        ScopedEnv path("PATH", bin.path());
        EXPECT_FALSE(Quarvel::CertificateViewerAvailable());
    }
    {
        std::ofstream script(bin / "certViewerApp");
        script << "#!/bin/sh\n";
    }
    {
        ScopedEnv path("PATH", "/nonexistent:" + bin.path());
        EXPECT_FALSE(Quarvel::CertificateViewerAvailable()) << "not executable";
        ASSERT_EQ(chmod((bin / "certViewerApp").c_str(), 0755), 0);
        EXPECT_TRUE(Quarvel::CertificateViewerAvailable());
    }
}

} // namespace
