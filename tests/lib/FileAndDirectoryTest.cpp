/*
 * Tests the path and file helpers: joining paths, creating folders, finding the temp, home and
 * system folders, checking and copying files, and making timestamped or unused temp names. Folder
 * tests work inside a TempDir and build paths with its / operator. CopyFileTest points the
 * process-wide logger 0 at copy.log in its folder, so CopyFile's failure lines can be read back
 * and counted, and switches it off again afterwards.
 */
#include "lib/FileAndDirectory.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/Logging.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "support/Text.h"

using namespace Quarvel;
using fenrola::testsupport::FormatTime;
using fenrola::testsupport::ReadFile;
using fenrola::testsupport::ScopedEnv;
using fenrola::testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Writes in binary mode and truncates, so the random bytes of the copy tests, zeros included,
// reach disk exactly as given.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// CombinePaths puts one slash between the parts, dropping one leading slash of the second and
// adding one after the first; an empty first part yields the second alone, and an empty second
// part yields the first plus a slash, so {"a", ""} gives "a/".
TEST(FileAndDirectory, CombinePaths) {
    struct Case {
        std::string first, second, expected;
    };
    const Case cases[] = {
        {"/var/log/", "quarvel/", "/var/log/quarvel/"},
        {"/var/log", "quarvel/Fenrola/", "/var/log/quarvel/Fenrola/"},
        {"a", "/b", "a/b"},
        {"a/", "/b", "a/b"},
        {"", "b", "b"},
        {"", "/b", "b"},
        {"a", "", "a/"},
        {"", "", ""},
        {"/etc/", "/Quarvel GmbH/Fenrola", "/etc/Quarvel GmbH/Fenrola"},
        {"a", "//b", "a//b"}, // only one leading slash is dropped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CombinePaths(c.first, c.second), c.expected) << "'" << c.first << "' + '" << c.second << "'";
    }
}

// Only the part before the last slash is created: for x/y/z, x and y are made and z is taken as a
// file name, while a trailing slash makes z a folder too.
TEST(FileAndDirectory, CreateDirectoriesStopsAtTheLastSlash) {
    TempDir dir;
    EXPECT_TRUE(CreateDirectories(dir / "x/y/z"));
    EXPECT_TRUE(fs::is_directory(dir / "x/y"));
    EXPECT_FALSE(fs::exists(dir / "x/y/z"));

    EXPECT_TRUE(CreateDirectories(dir / "x/y/z/"));
    EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
    EXPECT_TRUE(CreateDirectories(dir / "x/y/z/")) << "existing folders are fine";

    EXPECT_TRUE(CreateDirectories(""));
    EXPECT_TRUE(CreateDirectories("no-slash"));
    EXPECT_FALSE(fs::exists("no-slash"));

    WriteFile(dir / "file", "x");
    // A plain file where a folder must go makes the call fail, and nothing is created below it.
    EXPECT_FALSE(CreateDirectories(dir / "file/sub/"));
    EXPECT_FALSE(fs::exists(dir / "file/sub"));
}

// CreateOneDir makes a single level: an existing folder counts as success, and a file or a missing
// parent counts as failure; the empty path returns true but creates nothing, so its folder check
// is skipped.
TEST(FileAndDirectory, CreateOneDir) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    struct Case {
        std::string path;
        bool expected;
        bool isDirAfter;
    };
    const Case cases[] = {
        {"", true, false},
        {dir.path(), true, true},
        {dir / "new", true, true},
        {dir / "file", false, false},
        {dir / "missing/child", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CreateOneDir(c.path), c.expected) << "'" << c.path << "'";
        if (!c.path.empty()) {
            EXPECT_EQ(fs::is_directory(c.path), c.isDirAfter) << c.path;
        }
    }

    // Everything the umask leaves of 0777.
    const mode_t mask = umask(027);
    const bool made = CreateOneDir(dir / "masked");
    umask(mask);
    ASSERT_TRUE(made);
    // With the umask at 027, the group loses write and others lose everything: 0777 & ~027 = 0750.
    EXPECT_EQ(fs::status(dir / "masked").permissions(), fs::perms(0750));
}

TEST(FileAndDirectory, TempAndUserDirFromEnvironment) {
    {
        ScopedEnv tmp("TMPDIR", "/some/tmp");
        ScopedEnv home("HOME", "/home/op");
        EXPECT_EQ(GetTempDir(), "/some/tmp");
        EXPECT_EQ(GetUserDir(), "/home/op");
    }
    {
        // The variables go through ScopedEnv first and are then removed, so this block sees both
        // unset: the temp folder falls back to "/tmp/" with its trailing slash, and the user
        // folder is empty.
        ScopedEnv tmp("TMPDIR", "x");
        ScopedEnv home("HOME", "x");
        unsetenv("TMPDIR");
        unsetenv("HOME");
        EXPECT_EQ(GetTempDir(), "/tmp/");
        EXPECT_EQ(GetUserDir(), "");
    }
}

// Both system folders are the sysroot joined with a fixed path; an empty sysroot acts as unset,
// and a trailing slash on the sysroot is not doubled.
TEST(FileAndDirectory, SystemFoldersFollowTheSysroot) {
    struct Case {
        const char* sysroot; // nullptr: unset
        std::string logDir, allUsersDir;
    };
    const Case cases[] = {
        {nullptr, "/var/log/", "/etc/"},
        {"", "/var/log/", "/etc/"},
        {"/tmp/root", "/tmp/root/var/log/", "/tmp/root/etc/"},
        {"/tmp/root/", "/tmp/root/var/log/", "/tmp/root/etc/"},
    };
    for (const Case& c : cases) {
        ScopedEnv env("FENROLA_SYSROOT", c.sysroot ? c.sysroot : "");
        // ScopedEnv takes a string, so the unset case is first set to empty and then removed.
        if (!c.sysroot) unsetenv("FENROLA_SYSROOT");
        const std::string label = c.sysroot ? std::string("'") + c.sysroot + "'" : "unset";
        EXPECT_EQ(GetSystemLogDir(), c.logDir) << label;
        EXPECT_EQ(GetAllUsersDir(), c.allUsersDir) << label;
    }
}

TEST(FileAndDirectory, FileExists) {
    TempDir dir;
    WriteFile(dir / "f", "");
    EXPECT_TRUE(FileExists(dir / "f"));
    EXPECT_FALSE(FileExists(dir / "g"));
    EXPECT_FALSE(FileExists(""));
}

// Logger 0 set up in the test's folder, for the failure lines of CopyFile.
class CopyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        LibLogging* log = LibLogging::GetHandle(0);
        // Init appends .log, so the failure lines land in copy.log, which LogText reads.
        log->Init(dir / "copy", 10000, false);
        log->Enabled(true);
    }
    void TearDown() override { LibLogging::GetHandle(0)->Enabled(false); }
    std::string LogText() { return ReadFile(dir / "copy.log"); }

    TempDir dir;
};

// Empty, one byte, and sizes on both sides of 1024 and several times it; seed 7 gives the same
// random content on every run.
TEST_F(CopyFileTest, CopiesEveryByteForEverySize) {
    std::mt19937 rng(7);
    for (size_t size : {0u, 1u, 1023u, 1024u, 1025u, 5000u}) {
        std::string content(size, '\0');
        for (char& c : content) c = static_cast<char>(rng());
        WriteFile(dir / "src", content);
        ASSERT_TRUE(CopyFile(dir / "src", dir / "dst")) << size;
        EXPECT_EQ(ReadFile(dir / "dst"), content) << size;
    }
    // An existing, longer target must be cut to the source's length, not just overwritten at its
    // start.
    WriteFile(dir / "dst", std::string(3000, 'x'));
    WriteFile(dir / "src", "short");
    ASSERT_TRUE(CopyFile(dir / "src", dir / "dst"));
    EXPECT_EQ(ReadFile(dir / "dst"), "short") << "the target is truncated";
    EXPECT_EQ(LogText(), "");
}

TEST_F(CopyFileTest, MissingSourceOrTargetFolderFailsAndLogs) {
    WriteFile(dir / "src", "x");
    const std::string cases[][2] = {
        {dir / "missing", dir / "dst1"},
        {dir / "src", dir / "no/dst2"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(CopyFile(c[0], c[1])) << c[0] << " -> " << c[1];
        EXPECT_FALSE(fs::exists(c[1])) << c[1];
    }
    WriteFile(dir / "keep", "precious");
    EXPECT_FALSE(CopyFile(dir / "missing", dir / "keep"));
    EXPECT_EQ(ReadFile(dir / "keep"), "precious") << "a missing source leaves the target alone";
    const std::string log = LogText();
    // The spaces before ERROR are the padding of the right-aligned type column, so only ERROR
    // lines with this text match; the two failures in the loop and the one above make three.
    const std::string line = "        ERROR copy: source or dest is NULL\n";
    size_t count = 0;
    for (size_t pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1)) ++count;
    EXPECT_EQ(count, 3u) << log;
}

TEST_F(CopyFileTest, SourceThatIsNoRegularFileIsRefusedAndNamed) {
    // A folder would open for reading with every read failing: refused at once.
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(CopyFile(dir / "folder", dir / "dst"));
    EXPECT_FALSE(fs::exists(dir / "dst"));
    const std::string log = LogText();
    for (const std::string& part :
         {std::string("ERROR copy: source or dest is NULL\n"), "ERROR " + (dir / "folder") + ": is a directory\n"}) {
        EXPECT_NE(log.find(part), std::string::npos) << part << " in " << log;
    }
}

TEST(FileAndDirectory, GenerateFilenameWithTimestamp) {
    const time_t before = std::time(nullptr);
    const std::string name = GenerateFilenameWithTimestamp("QuarvelFenrola", "log");
    const time_t after = std::time(nullptr);
    auto expected = [](time_t t) { return FormatTime(t, "QuarvelFenrola_%Y-%m-%d-%H-%M-%S.log"); };
    // The second may change between the two time() calls, so a name stamped with either reading is
    // accepted.
    EXPECT_TRUE(name == expected(before) || name == expected(after)) << name;
}

TEST(FileAndDirectory, GenerateTempFilenameNeverRepeatsAndAvoidsExistingFiles) {
    TempDir dir;
    // directory + "/" + prefix + digits + ".tmp"
    auto shaped = [](const std::string& name, const std::string& start) {
        // The name must be longer than start plus ".tmp", so an empty number is rejected.
        if (name.size() <= start.size() + 4 || name.compare(0, start.size(), start) != 0) return false;
        if (name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
        const std::string number = name.substr(start.size(), name.size() - start.size() - 4);
        return number.find_first_not_of("0123456789") == std::string::npos;
    };
    std::set<std::string> names;
    for (int i = 0; i < 500; ++i) {
        const std::string name = GenerateTempFilename(dir.path(), "rksvcert");
        ASSERT_TRUE(shaped(name, dir / "rksvcert")) << name;
        EXPECT_FALSE(FileExists(name)) << name;
        EXPECT_TRUE(names.insert(name).second) << "repeated: " << name;
        // Keep every file, so later names must avoid existing ones too.
        WriteFile(name, "x");
    }
    // A folder given with a trailing slash and an empty prefix must still yield the folder, one
    // slash, digits and .tmp, since shaped needs a digit right after that slash.
    const std::string plain = GenerateTempFilename(dir.path() + "/", "");
    EXPECT_TRUE(shaped(plain, dir.path() + "/")) << plain;
}

} // namespace
