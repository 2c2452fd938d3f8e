#include "workflow/CsvWriter.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/Isolated.h"
#include "support/TempDir.h"
#include "workflow/Outcome.h"
#include "support/Files.h"
#include "support/Text.h"

using fenrola::testsupport::FormatTime;
using fenrola::testsupport::ReadFile;
using fenrola::testsupport::ScopedEnv;
using fenrola::testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kHeader = "Prefix;Nummer;E-Mail;Datum;Ergebnis\n";

time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// The machine-wide folder lies below a temporary sysroot.
class CsvWriterTest : public ::testing::Test {
protected:
    std::string Folder() const { return sysroot / "etc/Quarvel GmbH/Fenrola"; }
    std::string File() const { return Folder() + "/Ausstellungen.csv"; }

    TempDir sysroot;
    ScopedEnv env{"FENROLA_SYSROOT", sysroot.path()};
};

TEST_F(CsvWriterTest, FirstOpenCreatesFolderAndHeaderOnly) {
    EXPECT_EQ(CsvWriter::GetFileName(), File());
    EXPECT_TRUE(fs::is_directory(Folder())) << "GetFileName creates the folder";
    EXPECT_FALSE(fs::exists(File()));
    {
        CsvWriter writer;
        EXPECT_TRUE(writer.Open());
    }
    EXPECT_EQ(ReadFile(File()), kHeader);
    {
        CsvWriter writer;
        EXPECT_TRUE(writer.Open());
        EXPECT_TRUE(writer.Open()) << "opening again closes and reopens";
    }
    EXPECT_EQ(ReadFile(File()), kHeader) << "no second header";
}

TEST_F(CsvWriterTest, RecordsAreAppendedWithLocalDateAndResult) {
    CsvWriter writer;
    ASSERT_TRUE(writer.Open());
    EXPECT_TRUE(writer.AddEntry("GLN", "9110012345678", "kasse@example.at", true, LocalTime(2016, 3, 1, 14, 5, 9)));
    EXPECT_TRUE(writer.AddEntry("UID", "ATU98765432", "a@b.at", false, LocalTime(2016, 12, 31, 23, 59, 58)));
    writer.Close();
    CsvWriter later;
    ASSERT_TRUE(later.Open());
    EXPECT_TRUE(later.AddEntry("Steuernummer", "98765/4321", "x@y.at", true, LocalTime(2017, 1, 2, 3, 4, 5)));
    later.Close();

    EXPECT_EQ(ReadFile(File()), kHeader +
                                    "GLN;9110012345678;kasse@example.at;2016-03-01 14-05-09;Erfolgreich\n"
                                    "UID;ATU98765432;a@b.at;2016-12-31 23-59-58;Fehler\n"
                                    "Steuernummer;98765/4321;x@y.at;2017-01-02 03-04-05;Erfolgreich\n");
}

TEST_F(CsvWriterTest, RecordWithoutTimeUsesNow) {
    CsvWriter writer;
    ASSERT_TRUE(writer.Open());
    const time_t before = std::time(nullptr);
    ASSERT_TRUE(writer.AddEntry("UID", "ATU1", "e@x.at", true));
    const time_t after = std::time(nullptr);
    auto line = [](time_t t) { return "UID;ATU1;e@x.at;" + FormatTime(t, "%Y-%m-%d %H-%M-%S") + ";Erfolgreich\n"; };
    const std::string content = ReadFile(File());
    EXPECT_TRUE(content == kHeader + line(before) || content == kHeader + line(after)) << content;
}

TEST_F(CsvWriterTest, ExistingEmptyFileGetsNoHeader) {
    fs::create_directories(Folder());
    std::ofstream(File()).close();
    CsvWriter writer;
    ASSERT_TRUE(writer.Open());
    ASSERT_TRUE(writer.AddEntry("UID", "ATU1", "e@x.at", false, LocalTime(2016, 3, 1, 0, 0, 0)));
    writer.Close();
    EXPECT_EQ(ReadFile(File()), "UID;ATU1;e@x.at;2016-03-01 00-00-00;Fehler\n");
}

TEST_F(CsvWriterTest, FieldsAreWrittenUnquotedButLineBreaksBecomeSpaces) {
    struct Case {
        std::string prefix, number, email, line;
    };
    const Case cases[] = {
        // ";" stays: such a line simply has more fields.
        {"UID", "ATU1;2", "a;b@x.at", "UID;ATU1;2;a;b@x.at;2016-03-01 14-05-09;Erfolgreich"},
        {"UID", "ATU1\n2", "a@x.at\r\n", "UID;ATU1 2;a@x.at  ;2016-03-01 14-05-09;Erfolgreich"},
        {"G\rLN", "\"9110\"", "", "G LN;\"9110\";;2016-03-01 14-05-09;Erfolgreich"},
    };
    std::string expected = kHeader;
    CsvWriter writer;
    ASSERT_TRUE(writer.Open());
    for (const Case& c : cases) {
        ASSERT_TRUE(writer.AddEntry(c.prefix, c.number, c.email, true, LocalTime(2016, 3, 1, 14, 5, 9)));
        expected += c.line + "\n";
    }
    writer.Close();
    EXPECT_EQ(ReadFile(File()), expected);
}

TEST_F(CsvWriterTest, NothingIsWrittenWhenNotOpen) {
    CsvWriter writer;
    EXPECT_FALSE(writer.AddEntry("UID", "ATU1", "e@x.at", true));
    EXPECT_FALSE(fs::exists(File()));
    ASSERT_TRUE(writer.Open());
    writer.Close();
    writer.Close();
    EXPECT_FALSE(writer.AddEntry("UID", "ATU1", "e@x.at", true));
    EXPECT_EQ(ReadFile(File()), kHeader);
}

// A crash in the middle of a record leaves a line without its line feed; the
// next record must start on a line of its own, and a complete file is left alone.
TEST_F(CsvWriterTest, CutLineLeftByACrashIsClosedBeforeTheNextRecord) {
    struct Case {
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"UID;ATU1;e@x.at;2016-03-01 0", "UID;ATU1;e@x.at;2016-03-01 0\nGLN;1;g@x.at;2016-03-01 14-05-09;Fehler\n"},
        {"", "GLN;1;g@x.at;2016-03-01 14-05-09;Fehler\n"},
        {"Prefix;Nummer;E-Mail;Datum;Ergebnis\n",
         "Prefix;Nummer;E-Mail;Datum;Ergebnis\nGLN;1;g@x.at;2016-03-01 14-05-09;Fehler\n"},
    };
    fs::create_directories(Folder());
    for (const Case& c : cases) {
        std::ofstream(File(), std::ios::binary | std::ios::trunc) << c.before;
        CsvWriter writer;
        ASSERT_TRUE(writer.Open());
        ASSERT_TRUE(writer.AddEntry("GLN", "1", "g@x.at", false, LocalTime(2016, 3, 1, 14, 5, 9)));
        writer.Close();
        EXPECT_EQ(ReadFile(File()), c.after) << "before: " << c.before;
    }
}

// Operators of one group append to the same file, so a new file is
// group-writable even under a restrictive umask.
TEST_F(CsvWriterTest, NewFileIsGroupWritableAndNotWorldReadable) {
    const mode_t old = umask(077);
    CsvWriter writer;
    const bool opened = writer.Open();
    umask(old);
    ASSERT_TRUE(opened);
    struct stat st {};
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    // It holds e-mail addresses: the operators' group only.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(CsvWriterTest, UncreatableFolderFailsSilently) {
    // The sysroot's "etc" is a file, so the folder cannot be made.
    std::ofstream(sysroot / "etc").close();
    CsvWriter writer;
    EXPECT_FALSE(writer.Open());
    EXPECT_FALSE(writer.AddEntry("UID", "ATU1", "e@x.at", true));
    EXPECT_EQ(CsvWriter::GetFileName(), File()) << "the path is still reported";
}

} // namespace

// What stands in place of the issuance log: the open ends at once with the
// problem named, and nothing reaches a file the link points to.
TEST_F(CsvWriterTest, OddFilesInPlaceOfTheLogAreRefusedAtOnce) {
    fs::create_directories(Folder());
    const std::string elsewhere = sysroot / "elsewhere.txt";
    std::ofstream(elsewhere) << "";
    struct Case {
        const char* name;
        std::function<void()> make;
        Quarvel::FileProblem problem;
        std::string text;
    };
    const Case cases[] = {
        {"FIFO", [&] { mkfifo(File().c_str(), 0660); }, Quarvel::FileProblem::NotRegular, "is a FIFO"},
        {"folder", [&] { fs::create_directory(File()); }, Quarvel::FileProblem::NotRegular, "is a directory"},
        {"link to a device", [&] { fs::create_symlink("/dev/null", File()); }, Quarvel::FileProblem::NotRegular,
         "is a device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        CsvWriter writer;
        EXPECT_FALSE(writer.Open());
        EXPECT_EQ(writer.Problem(), c.problem);
        EXPECT_EQ(writer.ProblemText(), c.text);
        std::string content, problem;
        EXPECT_FALSE(CsvWriter::ReadContent(content, problem));
        EXPECT_EQ(problem, c.text);
        // The operator hears what is wrong, not the advice about the group.
        const std::string message = IssuanceNotRecordedMessage(File()).utf8_string();
        EXPECT_NE(message.find("(" + c.text + ")"), std::string::npos) << message;
        EXPECT_EQ(message.find("Gruppe"), std::string::npos) << message;
        fs::remove(File());
    }
    // The running user's own link is followed: an administrator may point the log elsewhere.
    fs::create_symlink(elsewhere, File());
    {
        CsvWriter writer;
        ASSERT_TRUE(writer.Open()) << writer.ProblemText();
        EXPECT_TRUE(writer.AddEntry("UID", "ATU1", "a@b.at", true));
    }
    EXPECT_NE(ReadFile(elsewhere).find("UID;ATU1;a@b.at;"), std::string::npos);
}

// A full disk is told apart from a refused permission, for the open (header)
// and for a record; the operator's message says so.
TEST_F(CsvWriterTest, FullDiskIsNamedAndToldApart) {
    if (!fenrola::testsupport::RunningAsRoot()) GTEST_SKIP() << "a small tmpfs as a full disk needs root";
    const std::string answer = fenrola::testsupport::RunIsolated({true, 0, 0}, [&]() -> std::string {
        fs::create_directories(Folder());
        if (mount("tmpfs", Folder().c_str(), "tmpfs", 0, "size=16k") != 0) return "no tmpfs";
        CsvWriter first;
        if (!first.Open()) return "first open failed: " + first.ProblemText();
        // Fill the file system to the last byte.
        {
            std::ofstream filler(Folder() + "/filler");
            const std::string block(1024, 'x');
            for (int i = 0; i < 64 && filler; ++i) filler << block << std::flush;
        }
        std::string out;
        // Longer than the page the header occupies: the record needs a new block.
        const std::string email(6000, 'e');
        out += first.AddEntry("UID", "ATU1", email, true) ? "recorded;" : "refused:" + first.ProblemText() + ";";
        std::string what;
        out += CsvWriter::LastFailure(what) == Quarvel::FileProblem::NoSpace ? "no space;" : "other;";
        fs::remove(File());
        CsvWriter second;
        out += second.Open() ? "opened" : "open refused:" + second.ProblemText();
        out += ";" + IssuanceNotRecordedMessage(File()).utf8_string();
        return out;
    });
    EXPECT_EQ(answer.substr(0, answer.find(";Der")),
              "refused:no space left on device;no space;open refused:no space left on device");
    EXPECT_NE(answer.find("(kein Speicherplatz)"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Gruppe"), std::string::npos) << "no group fix for a full disk: " << answer;
}

// A colleague who holds the issuance log's lock for ever delays a record by a
// few seconds at most; the record is still written whole.
TEST_F(CsvWriterTest, LockHeldForEverDelaysARecordOnlyBriefly) {
    {
        CsvWriter writer;
        ASSERT_TRUE(writer.Open());
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(File().c_str(), O_RDONLY | O_CLOEXEC);
        const char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = '0';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, '1');
    const auto start = std::chrono::steady_clock::now();
    CsvWriter writer;
    const bool recorded = writer.Open() && writer.AddEntry("UID", "ATU1", "a@b.at", true);
    const auto waited = std::chrono::steady_clock::now() - start;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(recorded) << writer.ProblemText();
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_NE(ReadFile(File()).find("UID;ATU1;a@b.at;"), std::string::npos);
}
