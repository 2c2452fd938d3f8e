// The program as a process: start-up files, single-instance guard, command
// line and parameter mode, each run with its own HOME and system root.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/ProcessHarness.h"
#include "support/TempDir.h"
#include "support/Files.h"
#include "support/Text.h"
#include "support/TestbedPlace.h"

using fenrola::testsupport::MatchesShape;
using fenrola::testsupport::ReadFile;
using fenrola::testsupport::SplitLines;
namespace fs = std::filesystem;

namespace {

using apptest::kExitTimeout;

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool HasLineEndingWith(const std::vector<std::string>& lines, const std::string& tail) {
    for (const std::string& line : lines) {
        if (EndsWith(line, tail)) return true;
    }
    return false;
}

std::string LockFileName() {
    const passwd* user = getpwuid(getuid());
    return std::string("QuarvelFenrola-") + (user ? user->pw_name : "");
}

// One program run's folders: HOME and the system root below a temporary folder.
struct RunFolders {
    explicit RunFolders(const std::string& base, const std::string& name)
        : home(base + "/" + name + "-home"), sysroot(base + "/" + name + "-sysroot") {
        fs::create_directories(home);
        fs::create_directories(sysroot);
    }
    std::string LogDir() const { return sysroot + "/var/log/quarvel/Fenrola"; }
    std::string CsvPath() const { return sysroot + "/etc/Quarvel GmbH/Fenrola/Ausstellungen.csv"; }
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(LogDir(), ec)) files.push_back(entry.path().string());
        std::sort(files.begin(), files.end());
        return files;
    }
    // The single log file of this system root, empty when there is none or several.
    std::string OnlyLogFile() const {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(LogDir(), ec)) files.push_back(entry.path().string());
        return files.size() == 1 ? files[0] : std::string();
    }

    std::string home;
    std::string sysroot;
};

class AppProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_Xvfb = std::make_unique<apptest::XvfbServer>(); }
    static void TearDownTestSuite() { s_Xvfb.reset(); }

    std::unique_ptr<apptest::ChildProcess> Start(const RunFolders& folders, const std::vector<std::string>& args,
                                                 const std::string& outputFile) {
        return apptest::StartProgram(*s_Xvfb, folders.home, folders.sysroot, args, outputFile);
    }

    // The program holds its instance lock (its pid in the lock file) and shows its window.
    bool Started(apptest::ChildProcess& app, const RunFolders& folders) {
        return apptest::WaitUntil(
                   [&] {
                       if (!app.Running()) return true;
                       const std::string lock = ReadFile(folders.home + "/" + LockFileName());
                       return !lock.empty() && std::atoi(lock.c_str()) == app.Pid() && WindowShown();
                   },
                   kExitTimeout) &&
               app.Running();
    }

    bool WindowShown() { return s_Xvfb->WindowShown("Aktivierung Quarvel Fenrola"); }

    fenrola::testsupport::TempDir m_Temp;
    // No card readers unless a test sets its own: a run fails with code 1.
    fenrola::testsupport::ScopedEnv m_NoReaders{"SELVIO_SIM_CONFIG", m_Temp / "no-readers.conf"};
    static std::unique_ptr<apptest::XvfbServer> s_Xvfb;
};

std::unique_ptr<apptest::XvfbServer> AppProcessTest::s_Xvfb;

TEST_F(AppProcessTest, FirstStartOpensWindowAndWritesLogAndIssuanceLog) {
    const RunFolders folders(m_Temp.path(), "first");
    auto app = Start(folders, {}, m_Temp / "first.out");

    ASSERT_TRUE(Started(*app, folders)) << "no window; output: " << ReadFile(m_Temp / "first.out");

    const std::string logFile = folders.OnlyLogFile();
    ASSERT_FALSE(logFile.empty()) << "expected exactly one log in " << folders.LogDir();
    const std::string name = fs::path(logFile).filename().string();
    EXPECT_TRUE(MatchesShape(name, "QuarvelFenrola_####-##-##-##-##-##.log")) << name;
    const std::vector<std::string> lines = SplitLines(ReadFile(logFile));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(MatchesShape(lines[0], "####-##-## ##:##:##       MESSAGE program started")) << lines[0];
    EXPECT_TRUE(MatchesShape(lines[1], "####-##-## ##:##:##       MESSAGE Linux_Version 1.6.1.0")) << lines[1];

    EXPECT_EQ(ReadFile(folders.CsvPath()), "Prefix;Nummer;E-Mail;Datum;Ergebnis\n");
}

TEST_F(AppProcessTest, SecondInstanceOfTheSameUserExitsAndFirstGoesOn) {
    const RunFolders first(m_Temp.path(), "first");
    // Same HOME (the lock's place), own system root so that its log stands alone.
    RunFolders second(m_Temp.path(), "second");
    second.home = first.home;

    auto running = Start(first, {}, m_Temp / "first.out");
    ASSERT_TRUE(Started(*running, first)) << ReadFile(m_Temp / "first.out");

    auto again = Start(second, {}, m_Temp / "second.out");
    EXPECT_EQ(again->WaitExit(kExitTimeout), 255) << ReadFile(m_Temp / "second.out");
    const std::string logFile = second.OnlyLogFile();
    ASSERT_FALSE(logFile.empty());
    EXPECT_TRUE(HasLineEndingWith(SplitLines(ReadFile(logFile)), " ERROR another instance is running"))
        << ReadFile(logFile);

    EXPECT_TRUE(running->Running());
    EXPECT_FALSE(HasLineEndingWith(SplitLines(ReadFile(first.OnlyLogFile())), "another instance is running"));
    // The running window was asked to come forward.
    EXPECT_TRUE(apptest::WaitUntil(
        [&] {
            return HasLineEndingWith(SplitLines(ReadFile(first.OnlyLogFile())),
                                     " MESSAGE window raised for a second start");
        },
        kExitTimeout))
        << ReadFile(first.OnlyLogFile());
}

// The lock is held by a process without a window to raise (an unattended run,
// here the test itself): the second window start says that the program is
// running, in a dialog and on stderr, instead of ending without a word.
TEST_F(AppProcessTest, SecondStartWithoutAWindowToRaiseSaysSo) {
    const RunFolders folders(m_Temp.path(), "unanswered");
    const std::string lockPath = folders.home + "/" + LockFileName();
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0) << lockPath;
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

    auto again = Start(folders, {}, m_Temp / "unanswered.out");
    EXPECT_TRUE(apptest::WaitUntil([&] { return s_Xvfb->WindowShown("Quarvel Fenrola"); }, kExitTimeout))
        << "no dialog; output: " << ReadFile(m_Temp / "unanswered.out");
    EXPECT_TRUE(apptest::WaitUntil(
        [&] {
            return ReadFile(m_Temp / "unanswered.out").find("quarvel-fenrola: Quarvel Fenrola läuft bereits.\n") !=
                   std::string::npos;
        },
        kExitTimeout))
        << ReadFile(m_Temp / "unanswered.out");
    EXPECT_FALSE(WindowShown());
    again->Terminate();
    close(lock);
}

// Whatever an earlier process left in the lock file blocks nothing: only a
// running instance does (above).
TEST_F(AppProcessTest, LeftoverLockFileDoesNotBlockAStart) {
    // A process id that is free again, and one that belongs to a live process.
    apptest::ChildProcess gone({"true"}, {}, "/dev/null");
    const pid_t deadPid = gone.Pid();
    gone.WaitExit(kExitTimeout);
    struct Case {
        const char* name;
        std::optional<std::string> content;
    };
    const Case cases[] = {
        {"no file", std::nullopt},
        {"file of a dead process", std::to_string(deadPid) + "\n"},
        {"file naming a live foreign process", std::to_string(getppid()) + "\n"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunFolders folders(m_Temp.path(), "leftover" + std::to_string(index++));
        if (c.content) std::ofstream(folders.home + "/" + LockFileName()) << *c.content;
        const std::string output = m_Temp / (std::string("leftover") + std::to_string(index) + ".out");
        auto app = Start(folders, {}, output);
        EXPECT_TRUE(Started(*app, folders)) << ReadFile(output);
        EXPECT_FALSE(HasLineEndingWith(SplitLines(ReadFile(folders.OnlyLogFile())), "another instance is running"));
    }
}

// Two starts in the same second with one log folder (two users): each keeps
// a whole log of its own.
TEST_F(AppProcessTest, TwoStartsInOneSecondKeepBothLogs) {
    bool sameSecond = false;
    for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        RunFolders first(m_Temp.path(), "same" + std::to_string(attempt) + "a");
        RunFolders second(m_Temp.path(), "same" + std::to_string(attempt) + "b");
        second.sysroot = first.sysroot;
        auto a = Start(first, {"-UID", "ATU98765434", "-Email", "a@b.at"}, m_Temp / "same-a.out");
        auto b = Start(second, {"-UID", "ATU98765434", "-Email", "a@b.at"}, m_Temp / "same-b.out");
        EXPECT_EQ(a->WaitExit(kExitTimeout), 255);
        EXPECT_EQ(b->WaitExit(kExitTimeout), 255);
        const auto files = first.LogFiles();
        ASSERT_EQ(files.size(), 2u);
        for (const auto& file : files) {
            const std::vector<std::string> lines = SplitLines(ReadFile(file));
            ASSERT_GE(lines.size(), 2u) << file;
            EXPECT_TRUE(EndsWith(lines.front(), " MESSAGE program started")) << file;
            EXPECT_TRUE(EndsWith(lines.back(), " ERROR Es ist ein Fehler aufgetreten, exit(-1)")) << file;
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return EndsWith(l, " program started"); }),
                      1)
                << file;
        }
        for (const auto& file : files) {
            const std::string name = fs::path(file).filename().string();
            if (MatchesShape(name, "QuarvelFenrola_####-##-##-##-##-##-2.log") &&
                fs::exists(first.LogDir() + "/" + name.substr(0, name.size() - 6) + ".log"))
                sameSecond = true;
        }
    }
    EXPECT_TRUE(sameSecond) << "no two starts fell into one second";
}

// Two processes (two users' instances) on one card: the one that comes
// second is told the card is busy; the first activates it.
TEST_F(AppProcessTest, SecondProcessOnTheSameCardIsToldItIsBusy) {
    fenrola::testsupport::TestbedPlace bed;
    ASSERT_TRUE(bed.Tool("init 1"));
    ASSERT_TRUE(bed.Tool("create 0 acos-a04"));
    // The first run waits for its session long enough for the second to come.
    ASSERT_NO_FATAL_FAILURE(bed.StartService({"--fault", "Session:delay=3000"}));

    RunFolders first(m_Temp.path(), "cardA");
    RunFolders second(m_Temp.path(), "cardB");
    second.sysroot = first.sysroot; // one machine: one lock folder
    auto a = Start(first, {"-UID", "ATU12345675", "-Email", "a@b.at"}, m_Temp / "cardA.out");
    ASSERT_TRUE(apptest::WaitUntil(
        [&] {
            const auto files = first.LogFiles();
            return !files.empty() && ReadFile(files[0]).find("*** Begin server createsession ***") != std::string::npos;
        },
        kExitTimeout));
    auto b = Start(second, {"-UID", "ATU12345675", "-Email", "a@b.at"}, m_Temp / "cardB.out");
    EXPECT_EQ(b->WaitExit(kExitTimeout), 255) << ReadFile(m_Temp / "cardB.out");
    EXPECT_EQ(a->WaitExit(kExitTimeout), 0) << ReadFile(m_Temp / "cardA.out");

    const auto files = first.LogFiles();
    ASSERT_EQ(files.size(), 2u);
    const std::string firstLog = ReadFile(files[0]);
    const std::string secondLog = ReadFile(files[1]);
    const std::string& busy = firstLog.find("card is busy") != std::string::npos ? firstLog : secondLog;
    const std::string& done = &busy == &firstLog ? secondLog : firstLog;
    EXPECT_NE(busy.find(" ERROR card is busy: another process is activating it"), std::string::npos) << busy;
    EXPECT_NE(busy.find(" ERROR ErrorCode: 6"), std::string::npos) << busy;
    EXPECT_NE(done.find("Die Aktivierung war erfolgreich, exit(0)"), std::string::npos) << done;
    const std::vector<std::string> csv = SplitLines(ReadFile(first.CsvPath()));
    ASSERT_EQ(csv.size(), 3u);
    EXPECT_EQ(std::count_if(csv.begin(), csv.end(), [](const std::string& l) { return EndsWith(l, ";Erfolgreich"); }),
              1);
}

// The instance lock cannot be made (HOME does not exist): the program goes on
// without a word, and an unattended run still ends by itself (no card here).
TEST_F(AppProcessTest, LockThatCannotBeMadeIsIgnoredSilently) {
    RunFolders folders(m_Temp.path(), "nolock");
    folders.home = m_Temp / "missing-home";
    auto app = Start(folders, {"-UID", "ATU98765434", "-Email", "a@b.at"}, m_Temp / "nolock.out");
    EXPECT_EQ(app->WaitExit(kExitTimeout), 255) << ReadFile(m_Temp / "nolock.out");
    EXPECT_TRUE(HasLineEndingWith(SplitLines(ReadFile(folders.OnlyLogFile())), " ERROR ErrorCode: 1"));
}

// Runs that end by themselves, without a window.
TEST_F(AppProcessTest, CommandLineAndParameterModeRuns) {
    struct RunCase {
        std::vector<std::string> args;
        std::vector<std::string> logTails; // each must end some log line
        std::string outputPart;            // must appear on stdout/stderr
    };
    const RunCase cases[] = {
        {{"-foo"}, {" ERROR parameter input wrong"}, "Aufruf:"},
        {{"-UID"}, {" ERROR parameter input wrong"}, "Aufruf:"},
        // A repeated option is refused instead of taking the last value.
        {{"-GLN", "4099876543212", "-GLN", "4099876543250", "-Email", "a@b.at"},
         {" ERROR parameter input wrong"},
         "Aufruf:"},
        {{"-UID", "ATU12345678", "-GLN", "4099876543212", "-Email", "a@b.at"}, {" ERROR parameter input wrong"}, ""},
        {{"-UID", "ATU12345678"}, {" ERROR parameter input wrong"}, ""},
        {{"-Email", "a@b.at"}, {" ERROR parameter input wrong"}, ""},
        {{"-GLN", "4099876543213", "-Email", "a@b.at"}, {" ERROR parameter check failed: CheckGlnNumber"}, ""},
        {{"-UID", "ATU12345678", "-Email", "a@b"}, {" ERROR parameter check failed: CheckEMail"}, ""},
        {{"-STR", "98/765/4321", "-Email", "a@b.at"}, {" ERROR parameter check failed: CheckStNrNumber"}, ""},
        {{"-UID", "", "-Email", "a@b.at"}, {" ERROR parameter check failed: number missing"}, ""},
        // A valid request reaches the activation, normalised; there is no card.
        {{"-GLN", "4099 8765 43212", "-Email", "a@b.at"},
         {" MESSAGE program use parameter", " MESSAGE Aktiviere Karte für GLN: 4099876543212; E-Mail: a@b.at",
          " ERROR ErrorCode: 1", " ERROR Es ist ein Fehler aufgetreten, exit(-1)"},
         ""},
    };
    int index = 0;
    for (const RunCase& c : cases) {
        std::string what = "args:";
        for (const std::string& a : c.args) what += " '" + a + "'";
        const RunFolders folders(m_Temp.path(), "run" + std::to_string(index));
        const std::string output = m_Temp / ("run" + std::to_string(index) + ".out");
        ++index;

        auto app = Start(folders, c.args, output);
        EXPECT_EQ(app->WaitExit(kExitTimeout), 255) << what << "\noutput: " << ReadFile(output);
        const std::vector<std::string> lines = SplitLines(ReadFile(folders.OnlyLogFile()));
        for (const std::string& tail : c.logTails) {
            EXPECT_TRUE(HasLineEndingWith(lines, tail)) << what << "\nmissing: " << tail;
        }
        if (!c.outputPart.empty()) {
            EXPECT_NE(ReadFile(output).find(c.outputPart), std::string::npos) << what;
        }
    }
}

// Unattended activation of a blank card against the testbed: exit status 0,
// the certificate goes only to the card and the issuance log, not into CertStore.
TEST_F(AppProcessTest, ParameterModeActivatesACardAndExitsWithZero) {
    fenrola::testsupport::TestbedPlace bed;
    ASSERT_TRUE(bed.Tool("init 1"));
    ASSERT_TRUE(bed.Tool("create 0 acos-a04"));
    ASSERT_NO_FATAL_FAILURE(bed.StartService());

    struct Run {
        const char* name;
        int status;
        std::vector<std::string> logTails;
        const char* csvTail;
    };
    // The second run finds the card activated already.
    const Run runs[] = {
        {"first",
         0,
         {" MESSAGE program use parameter", " MESSAGE Aktiviere Karte für UID: ATU12345675; E-Mail: a@b.at",
          " MESSAGE Die Aktivierung war erfolgreich, exit(0)"},
         ";Erfolgreich"},
        {"again", 255, {" ERROR ErrorCode: 100", " ERROR Es ist ein Fehler aufgetreten, exit(-1)"}, ";Fehler"},
    };
    for (const Run& run : runs) {
        const RunFolders folders(m_Temp.path(), run.name);
        const std::string output = m_Temp / (std::string(run.name) + ".out");
        auto app = Start(folders, {"-UID", "ATU12345675", "-Email", "a@b.at"}, output);
        EXPECT_EQ(app->WaitExit(kExitTimeout), run.status) << run.name << "\noutput: " << ReadFile(output);
        const std::vector<std::string> lines = SplitLines(ReadFile(folders.OnlyLogFile()));
        for (const std::string& tail : run.logTails) {
            EXPECT_TRUE(HasLineEndingWith(lines, tail)) << run.name << "\nmissing: " << tail;
        }
        const std::vector<std::string> csv = SplitLines(ReadFile(folders.CsvPath()));
        ASSERT_EQ(csv.size(), 2u) << run.name;
        EXPECT_EQ(csv[1].rfind("UID;ATU12345675;a@b.at;", 0), 0u) << csv[1];
        EXPECT_TRUE(EndsWith(csv[1], run.csvTail)) << csv[1];
        EXPECT_FALSE(fs::exists(folders.home + "/CertStore")) << run.name;
    }
}

} // namespace
