/*
 * Checks LibLogging from outside: the line layout, the threshold and on/off switch, the function
 * stack, rotation by entry count and by size, rotation of old files on Init, the in-memory ring,
 * many writers at once, Destroy and the handle table, plus the static naming, backup and pruning
 * helpers and Mutex. The LoggingTest fixture registers a new logger for each test and destroys it
 * in TearDown, and Open is the usual start. Results are read back from disk: Lines splits a file,
 * Messages keeps each line's last word, and ReadNumber and Expect walk a line position by
 * position.
 */
#include "lib/Logging.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/Isolated.h"
#include "support/TempDir.h"
#include "support/Files.h"
#include "support/Text.h"
#include "lib/Mutex.h"

using fenrola::testsupport::FilesIn;
using fenrola::testsupport::MatchesShape;
using fenrola::testsupport::ReadFile;
using fenrola::testsupport::TempDir;
using Quarvel::LibLogging;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lines(const std::string& path) { return fenrola::testsupport::SplitLines(ReadFile(path)); }

// The messages of a file's lines, joined (messages without spaces).
std::string Messages(const std::string& path) {
    std::string out;
    // Takes the text after the last space, so "... MESSAGE m4" gives "m4"; a line without spaces
    // gives npos + 1, which wraps to 0 and keeps the whole line.
    for (const std::string& line : Lines(path)) out += line.substr(line.rfind(' ') + 1);
    return out;
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Same layout as the first 19 characters of a log line, so stamps can be compared as strings.
std::string LocalStamp(time_t t) { return fenrola::testsupport::FormatTime(t, "%Y-%m-%d %H:%M:%S"); }

std::string UtcStamp(time_t t) { return fenrola::testsupport::FormatTime(t, "%Y-%m-%d_%H-%M-%S", true); }

// Reads a decimal number at pos; false when there is none.
bool ReadNumber(const std::string& text, size_t& pos, long& value) {
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // At most nine digits, so stol cannot overflow even a 32-bit long (999999999 fits); pos has
    // already moved past the digits when false is returned.
    if (pos == start || pos - start > 9) return false;
    value = std::stol(text.substr(start, pos - start));
    return true;
}

// Advances pos past the literal only on a match; callers chain these calls with &&, so the first
// mismatch ends the parse.
bool Expect(const std::string& text, size_t& pos, const std::string& literal) {
    if (text.compare(pos, literal.size(), literal) != 0) return false;
    pos += literal.size();
    return true;
}

// A fresh logger from the process-wide table, destroyed at the end of the test.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Register hands out a new slot, so tests share no logger with each other or with logger
        // 0.
        log = LibLogging::GetHandle(LibLogging::Register());
        ASSERT_NE(log, nullptr);
    }
    void TearDown() override {
        // Tests that destroy the logger themselves set log to null, so it is not destroyed twice.
        if (log) log->Destroy();
    }
    // Init without rotate-on-open, entry rotation off, enabled.
    std::string Open(const std::string& name = "run") {
        // 10000 entries per part and no rotation on open; the file name gains .log.
        log->Init(dir / name, 10000, false);
        // Entry rotation is on from construction, so it is switched off here to keep every line in
        // one file.
        log->LogRotation(false, 10000);
        log->Enabled(true);
        return log->GetFileName();
    }

    TempDir dir;
    LibLogging* log = nullptr;
};

TEST_F(LoggingTest, LineHasLocalTimeRightAlignedTypeAndMessage) {
    const std::string file = Open();
    EXPECT_EQ(file, dir / "run.log");

    struct Case {
        Quarvel::DebugLevel type;
        std::string written;
    };
    // Types are right-aligned in a 14-character column after the stamp; a value with no name of
    // its own, 42 here, is written as MESSAGE.
    const Case cases[] = {
        {Quarvel::DBG_ERROR, "         ERROR"},        {Quarvel::DBG_MESSAGE, "       MESSAGE"},
        {Quarvel::DBG_DEBUG, "         DEBUG"},        {Quarvel::DBG_FUNCTION_IN, "   IN FUNCTION"},
        {Quarvel::DBG_FUNCTION_OUT, "  OUT FUNCTION"}, {Quarvel::DBG_STACKTRACE, "    STACKTRACE"},
        {Quarvel::DBG_WARNING, "       WARNING"},      {static_cast<Quarvel::DebugLevel>(42), "       MESSAGE"},
    };
    const time_t before = std::time(nullptr);
    for (const Case& c : cases) log->Log("text " + std::to_string(c.type), c.type);
    // Raw lines get neither stamp nor type, only a leading space, so this one is checked apart
    // from the loop.
    log->Log("raw text", Quarvel::DBG_RAW);
    const time_t after = std::time(nullptr);

    const std::string content = ReadFile(file);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    EXPECT_EQ(content.find('\r'), std::string::npos);
    const auto lines = Lines(file);
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string& line = lines[i];
        SCOPED_TRACE("type " + std::to_string(cases[i].type) + ": " + line);
        ASSERT_GE(line.size(), 19u);
        const std::string stamp = line.substr(0, 19);
        // The stamp's fields run from year down to second with fixed widths, so string order is
        // time order, and the stamp must lie between the readings taken before and after.
        EXPECT_GE(stamp, LocalStamp(before));
        EXPECT_LE(stamp, LocalStamp(after));
        EXPECT_EQ(line.substr(19), cases[i].written + " text " + std::to_string(cases[i].type));
    }
    EXPECT_EQ(lines.back(), " raw text");
}

TEST_F(LoggingTest, ThreadIdIsTheKernelThreadId) {
    const std::string file = Open();
    EXPECT_FALSE(log->IsLogThreadId()) << "Init turns thread ids off";
    // Thread ids are the kernel's (gettid) and appear in parentheses between type and message; the
    // worker reads its own id on its own thread.
    log->LogThreadId(true);
    log->LogMessage("with id");
    long workerTid = 0;
    std::thread worker([&] {
        workerTid = static_cast<long>(syscall(SYS_gettid));
        log->LogError("from worker");
    });
    worker.join();
    const long mainTid = static_cast<long>(syscall(SYS_gettid));
    // The ids differ, so each line must carry the id of the thread that wrote it.
    ASSERT_NE(mainTid, workerTid);

    const auto lines = Lines(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(19), "       MESSAGE (" + std::to_string(mainTid) + ") with id");
    EXPECT_EQ(lines[1].substr(19), "         ERROR (" + std::to_string(workerTid) + ") from worker");
}

TEST_F(LoggingTest, NothingIsWrittenUntilEnabled) {
    log->Init(dir / "quiet", 10000, false);
    // Init leaves the logger disabled, and every writer, raw included, writes nothing until
    // Enabled(true).
    EXPECT_FALSE(log->IsEnabled());
    log->LogError("e");
    log->LogMessage("m");
    log->LogDebug("d");
    log->LogRaw("r");
    EXPECT_EQ(ReadFile(log->GetFileName()), "");
    log->Enabled(true);
    log->LogError("now");
    EXPECT_EQ(Lines(log->GetFileName()).size(), 1u);
}

TEST_F(LoggingTest, ThresholdSelectsTheTypes) {
    // Which of the writers produce a line at each threshold.
    struct Case {
        int threshold;
        std::string expected; // letters of the types written, in call order
    };
    // Threshold 1 admits errors, 2 adds warnings, 3 adds messages and raw lines, and 4 adds debug,
    // function and stack-trace lines; 5 admits the same writers as 4.
    const Case cases[] = {
        {0, ""}, {1, "E"}, {2, "EW"}, {3, "EWMR"}, {4, "EWMRDIOSS"}, {5, "EWMRDIOSS"}, // S: entered, then traced
    };
    for (const Case& c : cases) {
        const std::string file = Open("level" + std::to_string(c.threshold));
        if (c.threshold == 5) {
            EXPECT_EQ(log->GetLoggingLevel(), Quarvel::LOG_LEVEL_ALL) << "Init sets the threshold to 5";
        }
        log->SetLoggingLevel(static_cast<Quarvel::LOG_LEVEL>(c.threshold));
        log->LogError("E");
        log->LogWarning("W");
        log->LogMessage("M");
        log->LogRaw("R");
        log->LogDebug("D");
        log->LogFunction("I", Quarvel::FUNCTION_IN);
        log->LogFunction("O", Quarvel::FUNCTION_OUT);
        log->LogFunction("S", Quarvel::FUNCTION_IN);
        log->LogStackTrace();
        std::string written;
        // Each message is one letter, so the last character of a line names the writer that
        // produced it.
        for (const std::string& line : Lines(file)) written += line.back();
        EXPECT_EQ(written, c.expected) << "threshold " << c.threshold;
    }
}

TEST_F(LoggingTest, FunctionStackAndStackTrace) {
    const std::string file = Open();
    // IN pushes and OUT pops, so after middle leaves, the stack holds outer and inner; the trace
    // writes them top first and empties the stack.
    log->LogFunction("outer", Quarvel::FUNCTION_IN);
    log->LogFunction("middle", Quarvel::FUNCTION_IN);
    log->LogFunction("middle", Quarvel::FUNCTION_OUT);
    log->LogFunction("inner", Quarvel::FUNCTION_IN);
    log->LogStackTrace();
    log->LogStackTrace();                              // the stack is empty now
    log->LogFunction("orphan", Quarvel::FUNCTION_OUT); // leaving with an empty stack is harmless

    std::vector<std::string> tails;
    for (const std::string& line : Lines(file)) tails.push_back(line.substr(19));
    const std::vector<std::string> expected = {
        "   IN FUNCTION outer", "   IN FUNCTION middle", "  OUT FUNCTION middle", "   IN FUNCTION inner",
        "    STACKTRACE inner", "    STACKTRACE outer",  "  OUT FUNCTION orphan",
    };
    EXPECT_EQ(tails, expected);
}

TEST_F(LoggingTest, InitSetsItsDefaults) {
    EXPECT_TRUE(log->IsLogThreadId());
    EXPECT_FALSE(log->IsVerbose());
    EXPECT_TRUE(log->IsLogRotationEnabled()) << "entry rotation is on from construction";
    // Init replaces the construction defaults: verbose and debug-string output on, thread ids off,
    // threshold at all.
    log->Init(dir / "d", 5, false);
    EXPECT_TRUE(log->IsVerbose());
    EXPECT_TRUE(log->IsOutputDbgString());
    EXPECT_FALSE(log->IsLogThreadId());
    EXPECT_EQ(log->GetLoggingLevel(), Quarvel::LOG_LEVEL_ALL);
    log->LogRotation(false, 5);
    EXPECT_FALSE(log->IsLogRotationEnabled());
    // IsLogRotationEnabled reports either kind: turning size rotation on makes it true again after
    // LogRotation(false) cleared it.
    log->LogRotationFileSize(true, 100);
    EXPECT_TRUE(log->IsLogRotationEnabled());
}

TEST_F(LoggingTest, UnopenableFileDropsEntriesSilently) {
    // The missing folder is not created, and entries logged while the file is closed are dropped,
    // even when the buffer is flushed.
    log->Init(dir / "missing/folder/run", 10000, false);
    EXPECT_FALSE(log->IsFileOpen()) << "the program warns the operator on this";
    log->Enabled(true);
    log->LogError("lost");
    log->LogBufferToFile();
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // A later Init on a usable path opens the file, so the same logger recovers without being
    // registered again.
    log->Init(dir / "run", 10000, true);
    EXPECT_TRUE(log->IsFileOpen());
}

// Logs hold e-mail addresses: never world-readable, and a FIFO, folder or
// another user's link in place of the log is refused (named) without blocking.
TEST_F(LoggingTest, LogFileIsPrivateToTheGroupAndOddFilesAreRefused) {
    // A umask of 0 would leave any requested mode whole, so the 0640 below comes from the logger
    // itself.
    const mode_t old = umask(0);
    const std::string name = Open();
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    struct Case {
        const char* name;
        void (*make)(const std::string&);
        std::string problem;
    };
    const Case cases[] = {
        {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0666); }, "is a FIFO"},
        {"folder", [](const std::string& p) { fs::create_directory(p); }, "is a directory"},
        {"link to a device", [](const std::string& p) { fs::create_symlink("/dev/null", p); }, "is a device"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / ("odd" + std::to_string(n++) + ".log");
        c.make(path);
        // Init on each odd path leaves the file closed and names the kind of file in OpenProblem;
        // the symlink is judged by its target, /dev/null.
        log->Init(path, 10000, false);
        EXPECT_FALSE(log->IsFileOpen());
        EXPECT_EQ(log->OpenProblem(), c.problem);
    }
}

// A full disk is not silent: the first failed write is remembered (the start
// warning reads it) and said once on standard error.
TEST_F(LoggingTest, FullDiskIsRememberedAndSaidOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "a small tmpfs as a full disk needs root";
    const std::string folder = dir / "full";
    fs::create_directory(folder);
    const std::string answer = fenrola::testsupport::RunIsolated({true, 0, 0}, [&]() -> std::string {
        // An 8 KiB tmpfs serves as the full disk: 40 lines of about 1000 bytes each exceed it
        // several times over.
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=8k") != 0) return "no tmpfs";
        // Standard error into a file outside the full folder.
        const int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Standard error goes to a file outside the full mount, so the warning has room to be
        // written and can be read after the isolated run.
        dup2(err, 2);
        log->Init(folder + "/run", 10000, false);
        log->LogRotation(false, 10000);
        log->Enabled(true);
        const std::string line(1000, 'x');
        for (int i = 0; i < 40; ++i) log->LogMessage(line);
        // WriteError returns the errno of the first failed write, ENOSPC here.
        return std::to_string(log->WriteError());
    });
    EXPECT_EQ(answer, std::to_string(ENOSPC));
    const std::string said = ReadFile(dir / "stderr");
    // Exactly one line, although most of the 40 writes failed.
    EXPECT_EQ(said, "log " + folder + "/run.log not writable: no space left on device\n");
}

// Only the running user's own logs past the retention period go; split parts
// count, other users' files, links and other names stay.
TEST(LoggingRetention, PrunesOnlyOwnOldLogs) {
    TempDir dir;
    const time_t now = std::time(nullptr);
    struct Case {
        const char* name;
        int ageDays;
        bool link;
        bool removed;
    };
    // 180 days is the limit: 200 and 181 days go, 179 and 0 stay; a part name counts as a log of
    // the prefix, while another prefix, another extension or a link stays whatever its age.
    const Case cases[] = {
        {"QuarvelFenrola_2026-01-01-10-00-00.log", 200, false, true},
        {"QuarvelFenrola_2026-01-01-10-00-00_0.log", 181, false, true},
        {"QuarvelFenrola_2026-06-01-10-00-00.log", 179, false, false},
        {"QuarvelFenrola_today.log", 0, false, false},
        {"Other_2026-01-01.log", 400, false, false},
        {"QuarvelFenrola_2026-01-01.txt", 400, false, false},
        {"QuarvelFenrola_link.log", 400, true, false},
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        if (c.link) {
            WriteFile(dir / "target", "kept");
            fs::create_symlink(dir / "target", path);
        } else {
            WriteFile(path, "x");
        }
        // The extra minute keeps each age clear of a whole-day boundary, so 181 days cannot come
        // out as 180.
        const time_t when = now - static_cast<time_t>(c.ageDays) * 86400 - 60;
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        // AT_SYMLINK_NOFOLLOW sets the link's own time, so the link looks 400 days old while its
        // target keeps the current time.
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    // Returns how many files it removed: the 200-day and the 181-day logs.
    EXPECT_EQ(LibLogging::PruneOldLogs(dir.path(), "QuarvelFenrola_", 180), 2u);
    for (const Case& c : cases) {
        EXPECT_EQ(fs::symlink_status(dir / c.name).type() == fs::file_type::not_found, c.removed) << c.name;
    }
    EXPECT_EQ(ReadFile(dir / "target"), "kept");
    if (geteuid() == 0) {
        // A colleague's old log is the colleague's to prune.
        const std::string theirs = dir / "QuarvelFenrola_2025-01-01-10-00-00.log";
        WriteFile(theirs, "x");
        // Owned by a user other than the running one (root here), so this 400-day-old file must
        // stay.
        ASSERT_EQ(chown(theirs.c_str(), 41002, 41002), 0);
        const time_t when = now - 400 * 86400;
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        utimensat(AT_FDCWD, theirs.c_str(), times, 0);
        EXPECT_EQ(LibLogging::PruneOldLogs(dir.path(), "QuarvelFenrola_", 180), 0u);
        EXPECT_TRUE(fs::exists(theirs));
    }
    // 0 keeps everything.
    EXPECT_EQ(LibLogging::PruneOldLogs(dir.path(), "QuarvelFenrola_", 0), 0u);
    // With 0 nothing is pruned, as the 179-day log still being there shows.
    EXPECT_TRUE(fs::exists(dir / "QuarvelFenrola_2026-06-01-10-00-00.log"));
}

TEST(LoggingNames, ExtensionTest) {
    struct Case {
        std::string name;
        std::string withExtension;
    };
    // A name whose last component has no extension gains .log; x.abcdef gains .log while x.abcd
    // and x.logger are kept as they are.
    const Case cases[] = {
        {"x.log", "x.log"},
        {"x.txt", "x.txt"},
        {"x", "x.log"},
        {"x.abcdef", "x.abcdef.log"},
        {"x.abcd", "x.abcd"},
        {"x.csv", "x.csv"},
        {"x.logger", "x.logger"},
        {"/var/log/quarvel/Fenrola/QuarvelFenrola_2016-03-01-10-15-02",
         "/var/log/quarvel/Fenrola/QuarvelFenrola_2016-03-01-10-15-02.log"},
        // Dots in folder names are not extensions.
        {"/tmp/dir.d/run", "/tmp/dir.d/run.log"},
        {"/tmp/old.txt.d/run", "/tmp/old.txt.d/run.log"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LibLogging::AppendLogExtension(c.name), c.withExtension) << c.name;
        EXPECT_EQ(LibLogging::HasExtension(c.name), c.name == c.withExtension) << c.name;
    }
}

TEST(LoggingNames, PartAndTimeStampNames) {
    struct Case {
        std::string name;
        std::string part3;
        std::string stampPrefix;
        std::string stampSuffix;
    };
    // The part number and the stamp go before the extension of the last component, or at the end
    // when there is none; dots in folder names are left alone.
    const Case cases[] = {
        {"/l/run.log", "/l/run_3.log", "/l/run_", ".log"},
        {"/l/a.b/run.txt", "/l/a.b/run_3.txt", "/l/a.b/run_", ".txt"},
        {"/l/a.b/run", "/l/a.b/run_3", "/l/a.b/run_", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LibLogging::PartName(c.name, 3), c.part3) << c.name;
        const time_t before = std::time(nullptr);
        const std::string stamped = LibLogging::NameWithTimeStamp(c.name);
        const time_t after = std::time(nullptr);
        const std::string expectA = c.stampPrefix + UtcStamp(before) + c.stampSuffix;
        const std::string expectB = c.stampPrefix + UtcStamp(after) + c.stampSuffix;
        EXPECT_TRUE(stamped == expectA || stamped == expectB) << c.name << " -> " << stamped;
    }
}

TEST(LoggingNames, NumberedNameTakesTheFirstFreeNumber) {
    TempDir dir;
    const std::string name = dir / "x.log";
    // A free name is returned as it is; once it is taken, the first free number counting from 0 is
    // used, so x_1 wins even though x_2 exists.
    EXPECT_EQ(LibLogging::NumberedName(name), name);
    WriteFile(name, "a");
    EXPECT_EQ(LibLogging::NumberedName(name), dir / "x_0.log");
    WriteFile(dir / "x_0.log", "b");
    WriteFile(dir / "x_2.log", "c");
    EXPECT_EQ(LibLogging::NumberedName(name), dir / "x_1.log");
}

TEST(LoggingNames, BackupFileCopiesOrMoves) {
    TempDir dir;
    // The length argument keeps the NUL; CR, LF and 0xff check that the copy is byte for byte.
    const std::string binary("a\0b\r\n\xff", 6);
    WriteFile(dir / "src", binary);
    ASSERT_TRUE(LibLogging::BackupFile(dir / "src", dir / "copy", false));
    EXPECT_EQ(ReadFile(dir / "copy"), binary);
    EXPECT_TRUE(fs::exists(dir / "src"));
    ASSERT_TRUE(LibLogging::BackupFile(dir / "src", dir / "moved", true));
    EXPECT_EQ(ReadFile(dir / "moved"), binary);
    EXPECT_FALSE(fs::exists(dir / "src"));
    WriteFile(dir / "empty", "");
    EXPECT_TRUE(LibLogging::BackupFile(dir / "empty", dir / "empty2", false));
    EXPECT_TRUE(fs::exists(dir / "empty2"));
    EXPECT_FALSE(LibLogging::BackupFile(dir / "none", dir / "x", false));
    // Readable but not removable (even for root): the move is reported as failed.
    EXPECT_FALSE(LibLogging::BackupFile("/proc/self/status", dir / "stuck", true));
    EXPECT_TRUE(fs::exists("/proc/self/status"));
}

TEST_F(LoggingTest, RotationByEntriesSplitsIntoNumberedParts) {
    // Limit 3: each time the live file holds three entries and another arrives, its lines move to
    // the next numbered part, so 7 messages give run_0 with m1 to m3, run_1 with m4 to m6, and m7
    // in run.log.
    log->Init(dir / "run", 3, false); // entry rotation is on from construction
    log->Enabled(true);
    for (int i = 1; i <= 7; ++i) log->LogMessage("m" + std::to_string(i));

    EXPECT_EQ(Messages(dir / "run_0.log"), "m1m2m3");
    EXPECT_EQ(Messages(dir / "run_1.log"), "m4m5m6");
    EXPECT_EQ(Messages(dir / "run.log"), "m7");
    EXPECT_FALSE(fs::exists(dir / "run_2.log"));
}

// A part name taken by a folder: the split cannot place the part, so the
// lines stay in the log and go out with the next part.
TEST_F(LoggingTest, SplitThatCannotPlaceItsPartKeepsTheLines) {
    // A folder takes the name run_0.log, so the split at the fourth message cannot place its part;
    // the three lines stay and leave with the next split, all six in run_1.log.
    fs::create_directory(dir / "run_0.log");
    log->Init(dir / "run", 3, false);
    log->Enabled(true);
    for (int i = 1; i <= 7; ++i) log->LogMessage("m" + std::to_string(i));

    EXPECT_TRUE(fs::is_directory(dir / "run_0.log"));
    EXPECT_EQ(Messages(dir / "run_1.log"), "m1m2m3m4m5m6");
    EXPECT_EQ(Messages(dir / "run.log"), "m7");
    EXPECT_FALSE(fs::exists(dir / "run_2.log"));
}

TEST_F(LoggingTest, RotationBySizeSplitsOnceTheLimitIsReached) {
    const std::string file = Open();
    log->LogRotationFileSize(true, 100);
    // Each line is 19 + 1 + 13 + 1 + 10 + 1 = 45 bytes: three lines pass 100.
    for (int i = 0; i < 9; ++i) log->LogMessage("message-" + std::to_string(i) + "x");
    EXPECT_EQ(Lines(dir / "run_0.log").size(), 3u);
    EXPECT_EQ(Lines(dir / "run_1.log").size(), 3u);
    EXPECT_EQ(Lines(file).size(), 3u);
    // Two lines are 90 bytes, still under 100; the third brings the file to 135, and the next line
    // starts a new part.
    EXPECT_EQ(fs::file_size(dir / "run_0.log"), 135u);
}

TEST_F(LoggingTest, RotateOnOpenKeepsOldFilesUnderTimeStampedNames) {
    WriteFile(dir / "run.log", "old log\n");
    WriteFile(dir / "run_0.log", "old part 0\n");
    WriteFile(dir / "run_1.log", "old part 1\n");
    const time_t before = std::time(nullptr);
    // Rotate on open: the old run.log and its numbered parts are renamed with a UTC stamp before
    // the new file starts.
    log->Init(dir / "run", 10000, true);
    const time_t after = std::time(nullptr);
    log->Enabled(true);
    log->LogMessage("new");

    EXPECT_EQ(Lines(dir / "run.log").size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "run_0.log"));
    EXPECT_FALSE(fs::exists(dir / "run_1.log"));

    // Every old content survives in exactly one file with a UTC stamp.
    // run[_N]_YYYY-MM-DD_HH-MM-SS.log
    std::map<std::string, std::string> byContent;
    for (const std::string& name : FilesIn(dir.path())) {
        if (name == "run.log") continue;
        // A part's name is 29 characters (run_N_ 6 + stamp 19 + .log 4) and the plain one 27 (run_
        // 4 + 19 + 4); substr(3, 2) of a part name gives its _N.
        const bool part = name.size() == 29;
        const std::string stamp = name.substr(part ? 6 : 4, 19);
        ASSERT_TRUE(MatchesShape(name, part ? "run_#_####-##-##_##-##-##.log" : "run_####-##-##_##-##-##.log")) << name;
        EXPECT_TRUE(stamp == UtcStamp(before) || stamp == UtcStamp(after)) << name;
        byContent[ReadFile(dir / name)] = part ? name.substr(3, 2) : "";
    }
    ASSERT_EQ(byContent.size(), 3u);
    EXPECT_EQ(byContent["old log\n"], "");
    EXPECT_EQ(byContent["old part 0\n"], "_0");
    EXPECT_EQ(byContent["old part 1\n"], "_1");
}

TEST_F(LoggingTest, RotateOnOpenTwiceInOneSecondLosesNothing) {
    WriteFile(dir / "run.log", "first\n");
    log->Init(dir / "run", 10000, true);
    WriteFile(dir / "run.log", "second\n");
    // The second rotation in the same second finds the stamped name taken and must pick another,
    // so both old contents survive.
    log->Init(dir / "run", 10000, true);

    std::vector<std::string> contents;
    for (const std::string& name : FilesIn(dir.path())) {
        if (name != "run.log") contents.push_back(ReadFile(dir / name));
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first\n", "second\n"}));
}

TEST_F(LoggingTest, BufferOnlyKeepsNewestEntriesAndFlushesThemOnRequest) {
    const std::string file = Open();
    // Buffer-only mode with room for 3: the ring keeps the newest three entries, and GetLogBuffer
    // lists them newest first.
    log->LogToBuffer(Quarvel::LOG_BUFFER_ONLY, 3);
    EXPECT_TRUE(log->IsLogToBuffer());
    const time_t before = std::time(nullptr);
    for (int i = 1; i <= 5; ++i) log->LogMessage("m" + std::to_string(i));
    log->LogError("e6");
    EXPECT_EQ(ReadFile(file), "") << "buffer-only mode writes nothing to the file";

    const auto entries = log->GetLogBuffer();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(log->GetLogBufferSize(), 3u);
    std::vector<std::string> messages;
    for (const auto& e : entries) {
        messages.push_back(e.message);
        EXPECT_GE(e.time, before);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"e6", "m5", "m4"}));
    EXPECT_EQ(entries.front().type, Quarvel::DBG_ERROR);
    EXPECT_EQ(entries.back().type, Quarvel::DBG_MESSAGE);

    // Flushing writes the ring to the file in the same newest-first order, with the usual stamp
    // and type column.
    log->LogBufferToFile();
    std::vector<std::string> tails;
    for (const std::string& line : Lines(file)) tails.push_back(line.substr(19));
    EXPECT_EQ(tails, (std::vector<std::string>{"         ERROR e6", "       MESSAGE m5", "       MESSAGE m4"}));
    EXPECT_EQ(log->GetLogBufferSize(), 3u) << "flushing must not buffer the entries again";

    log->ClearLogBuffer();
    EXPECT_EQ(log->GetLogBufferSize(), 0u);
}

TEST_F(LoggingTest, BufferAndFileModeWritesBoth) {
    const std::string file = Open();
    log->LogToBuffer(Quarvel::LOG_BUFFER_AND_FILE, 200);
    log->LogDebug("d1");
    log->LogMessage("m2");
    EXPECT_EQ(Lines(file).size(), 2u);
    EXPECT_EQ(log->GetLogBufferSize(), 2u);
    // Switching the buffer off stops new entries going into it but keeps those already there.
    log->LogToBuffer(Quarvel::LOG_BUFFER_OFF, 200);
    EXPECT_FALSE(log->IsLogToBuffer());
    log->LogMessage("m3");
    EXPECT_EQ(log->GetLogBufferSize(), 2u);
    EXPECT_EQ(Lines(file).size(), 3u);
}

// Many threads, with rotation splitting the file all the time: every line
// arrives exactly once, whole, in its thread's order, and every finished part
// holds exactly the rotation limit.
TEST_F(LoggingTest, ConcurrentWritersLoseAndInterleaveNothingAcrossSplits) {
    constexpr int kThreads = 8;
    constexpr int kLines = 1500;
    // 8 × 1500 = 12000 lines; (12000 − 1) / 250 = 47 full parts, busy_0 to busy_46, with the last
    // 250 lines left in busy.log, since a full live file is split only when the next line arrives.
    constexpr uint32_t kPerPart = 250;
    log->Init(dir / "busy", kPerPart, false);
    log->LogThreadId(true);
    // A ring of 100 shared by all threads; it must end exactly full.
    log->LogToBuffer(Quarvel::LOG_BUFFER_AND_FILE, 100); // the ring is shared by the threads too
    log->Enabled(true);

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread spins until go is set, so all eight start writing together and the splits
        // happen while others write.
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            const std::string padding(t * 7, 'p'); // lines of different lengths
            for (int i = 0; i < kLines; ++i)
                log->LogMessage("t" + std::to_string(t) + " " + std::to_string(i) + " " + padding);
        });
    }
    go = true;
    for (auto& th : threads) th.join();

    const int total = kThreads * kLines;
    const int parts = (total - 1) / kPerPart;
    std::vector<std::string> files;
    for (int n = 0; n < parts; ++n) files.push_back(dir / ("busy_" + std::to_string(n) + ".log"));
    files.push_back(dir / "busy.log");
    EXPECT_FALSE(fs::exists(dir / ("busy_" + std::to_string(parts) + ".log")));

    std::vector<int> next(kThreads, 0);
    int seen = 0;
    for (size_t f = 0; f < files.size(); ++f) {
        const auto lines = Lines(files[f]);
        if (f + 1 < files.size()) {
            EXPECT_EQ(lines.size(), kPerPart) << files[f];
        }
        for (const std::string& line : lines) {
            // "<time>       MESSAGE (<tid>) t<thread> <index> <padding>"
            size_t pos = 19;
            long tid = 0, t = 0, index = 0;
            // A line is whole only if it parses from stamp to padding and the padding matches its
            // thread's length, t * 7, so two lines written into each other fail here; t < kThreads
            // is checked before that padding is built.
            const bool whole = MatchesShape(line.substr(0, 19), "####-##-## ##:##:##") &&
                               Expect(line, pos, "       MESSAGE (") && ReadNumber(line, pos, tid) &&
                               Expect(line, pos, ") t") && ReadNumber(line, pos, t) && Expect(line, pos, " ") &&
                               ReadNumber(line, pos, index) && Expect(line, pos, " ") && t < kThreads &&
                               line.substr(pos) == std::string(t * 7, 'p');
            ASSERT_TRUE(whole) << files[f] << ": " << line;
            // Each thread's indices must follow on from 0 without gaps across all files in order,
            // so a lost, repeated or reordered line shows here.
            EXPECT_EQ(index, next[t]) << "thread " << t << " out of order or lost in " << files[f];
            next[t] = static_cast<int>(index) + 1;
            ++seen;
        }
    }
    EXPECT_EQ(seen, total);
    EXPECT_EQ(log->GetLogBufferSize(), 100u);
}

TEST_F(LoggingTest, DestroyWritesItsLinesAndFreesTheSlot) {
    const uint32_t handle = log->GetHandleNumber();
    const std::string file = Open();
    log->LogMessage("before");
    log->Destroy();
    log = nullptr;

    std::vector<std::string> tails;
    for (const std::string& line : Lines(file)) tails.push_back(line.substr(19));
    // Destroy adds two DEBUG lines after the caller's.
    EXPECT_EQ(tails, (std::vector<std::string>{"       MESSAGE before", "         DEBUG Destroy()",
                                               "         DEBUG close LibLogging"}));

    // The slot is empty: asking for it makes a new, unconfigured logger.
    log = LibLogging::GetHandle(handle);
    ASSERT_NE(log, nullptr);
    // The new logger has the same number but none of the old settings: disabled, with no file.
    EXPECT_EQ(log->GetHandleNumber(), handle);
    EXPECT_FALSE(log->IsEnabled());
    EXPECT_EQ(log->GetFileName(), "");
}

TEST_F(LoggingTest, DestroyBelowDebugThresholdStillWritesClose) {
    const std::string file = Open();
    // At MESSAGE the Destroy() debug line is dropped, but the closing line is written anyway.
    log->SetLoggingLevel(Quarvel::LOG_LEVEL_MESSAGE);
    log->Destroy();
    log = nullptr;
    const auto lines = Lines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(19), "         DEBUG close LibLogging");
}

TEST(LoggingTable, RegisterHandsOutNewSlotsAndGetHandleFindsThem) {
    LibLogging* zero = LibLogging::GetHandle(0);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(LibLogging::GetHandle(0), zero);
    EXPECT_EQ(zero->GetHandleNumber(), 0u);

    const uint32_t a = LibLogging::Register();
    const uint32_t b = LibLogging::Register();
    EXPECT_GE(a, 1u);
    // Register numbers run consecutively from at least 1, since slot 0 is logger 0; GetHandle past
    // the last registered slot gives null.
    EXPECT_EQ(b, a + 1);
    LibLogging* la = LibLogging::GetHandle(a);
    LibLogging* lb = LibLogging::GetHandle(b);
    ASSERT_NE(la, nullptr);
    ASSERT_NE(lb, nullptr);
    EXPECT_NE(la, lb);
    EXPECT_NE(la, zero);
    EXPECT_EQ(la->GetHandleNumber(), a);
    EXPECT_EQ(LibLogging::GetHandle(b + 1), nullptr);
    la->Destroy();
    lb->Destroy();
}

// The table is process-wide, so its start state is checked in a fresh
// process (the threadsafe death-test style re-runs only this test).
TEST(LoggingTableDeathTest, EmptyTableAlwaysYieldsLoggerZeroAndOutOfRangeYieldsNull) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child prints its three results to standard error, where EXPECT_EXIT matches them, and
    // exits with 0 only if all three hold.
    EXPECT_EXIT(
        {
            LibLogging* first = LibLogging::GetHandle(7); // empty table: logger 0 whatever the index
            const bool zero = first && first->GetHandleNumber() == 0 && LibLogging::GetHandle(0) == first;
            const bool beyond = LibLogging::GetHandle(5) == nullptr;
            // The table lock was released on the null path: Register goes on.
            const bool registered = LibLogging::Register() == 1;
            std::fprintf(stderr, "zero=%d beyond=%d registered=%d\n", zero, beyond, registered);
            std::exit(zero && beyond && registered ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "zero=1 beyond=1 registered=1");
}

TEST(LoggingTableDeathTest, RegisterOnEmptyTableSkipsSlotZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Register on an empty table starts at 1 and leaves slot 0 empty; GetHandle(0) then creates
    // logger 0, a different object from logger 1.
    EXPECT_EXIT(
        {
            const uint32_t first = LibLogging::Register();
            LibLogging* zero = LibLogging::GetHandle(0); // empty slot 0 is filled on demand
            const bool ok = first == 1 && zero && zero->GetHandleNumber() == 0 && zero != LibLogging::GetHandle(1);
            std::fprintf(stderr, "first=%u ok=%d\n", first, ok);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "first=1 ok=1");
}

TEST(Mutex, TryLockFailsWhileAnotherThreadHoldsIt) {
    Quarvel::Mutex mutex;
    ASSERT_TRUE(mutex.lock());
    bool got = true;
    // Tried from a second thread while this one holds the lock, so it must fail.
    std::thread other([&] { got = mutex.trylock(); });
    other.join();
    EXPECT_FALSE(got);
    EXPECT_TRUE(mutex.unlock());
    std::thread again([&] {
        got = mutex.trylock();
        // Unlocks what it took, so the mutex is free when it is destroyed.
        if (got) mutex.unlock();
    });
    again.join();
    EXPECT_TRUE(got);
}

} // namespace
