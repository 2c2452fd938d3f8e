// The program with a log folder or issuance log it cannot write: the operator
// is warned with the path and the fix, and the activation still runs. The
// system root's "var" or "etc" is a regular file, so nothing can be created
// below it, also for root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/ProcessHarness.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "support/TestbedPlace.h"

namespace fs = std::filesystem;
using fenrola::testsupport::ReadFile;

namespace {

using apptest::kExitTimeout;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RecordWarningTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_Xvfb = std::make_unique<apptest::XvfbServer>(); }
    static void TearDownTestSuite() { s_Xvfb.reset(); }

    void SetUp() override {
        ASSERT_TRUE(m_Place.Tool("init 1"));
        ASSERT_TRUE(m_Place.Tool("create 0 acos-a04"));
        ASSERT_NO_FATAL_FAILURE(m_Place.StartService());
    }

    // A system root whose "var" and/or "etc" cannot hold folders.
    std::string Sysroot(const std::string& name, bool logBlocked, bool recordsBlocked) {
        const std::string root = m_Temp / name;
        fs::create_directories(root);
        if (logBlocked) std::ofstream(root + "/var") << "not a folder";
        if (recordsBlocked) std::ofstream(root + "/etc") << "not a folder";
        return root;
    }

    std::unique_ptr<apptest::ChildProcess> Start(const std::string& sysroot, const std::vector<std::string>& args,
                                                 const std::string& output) {
        fs::create_directories(sysroot + "-home");
        // German texts, whatever the machine's locale.
        return apptest::StartProgram(*s_Xvfb, sysroot + "-home", sysroot, args, output,
                                     {{"LANG", "C.UTF-8"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANGUAGE", ""}});
    }

    bool WindowShown(const std::string& title) { return s_Xvfb->WindowShown(title); }

    fenrola::testsupport::TempDir m_Temp;
    fenrola::testsupport::TestbedPlace m_Place;
    static std::unique_ptr<apptest::XvfbServer> s_Xvfb;
};

std::unique_ptr<apptest::XvfbServer> RecordWarningTest::s_Xvfb;

// Unattended: the warning and the missing record go to stderr, the JSON says
// so; the card is activated all the same (exit 0), and the second run finds
// it activated.
TEST_F(RecordWarningTest, UnattendedRunWarnsOnStderrAndStillActivates) {
    struct Case {
        const char* name;
        bool logBlocked;
        bool recordsBlocked;
        int status;
    };
    const Case cases[] = {
        {"both", true, true, 0}, {"records", false, true, 255}, // the same card again: already activated
    };
    for (const Case& c : cases) {
        const std::string root = Sysroot(c.name, c.logBlocked, c.recordsBlocked);
        const std::string output = m_Temp / (std::string(c.name) + ".out");
        auto app = Start(root, {"-UID", "ATU12345675", "-Email", "a@b.at", "--json"}, output);
        EXPECT_EQ(app->WaitExit(kExitTimeout), c.status) << c.name << "\n" << ReadFile(output);

        const std::string text = ReadFile(output);
        const std::string logFolder = root + "/var/log/quarvel/Fenrola/";
        const std::string records = root + "/etc/Quarvel GmbH/Fenrola/Ausstellungen.csv";
        EXPECT_EQ(Contains(text, "Das Protokoll kann nicht geschrieben werden: " + logFolder), c.logBlocked)
            << c.name << "\n"
            << text;
        EXPECT_TRUE(Contains(text, "Das Ausstellungsprotokoll kann nicht geschrieben werden: " + records))
            << c.name << "\n"
            << text;
        EXPECT_TRUE(Contains(text, "in die Gruppe „fenrola“ aufnehmen")) << c.name << "\n" << text;
        EXPECT_TRUE(Contains(text, "Der Eintrag im Ausstellungsprotokoll konnte nicht geschrieben werden: " + records))
            << c.name << "\n"
            << text;
        EXPECT_TRUE(Contains(text, "\"issuanceRecorded\":false")) << c.name << "\n" << text;

        if (!c.logBlocked) {
            // The log says so too, for whoever reads it later.
            std::string log;
            for (const auto& entry : fs::directory_iterator(logFolder)) log += ReadFile(entry.path());
            EXPECT_TRUE(Contains(log, " ERROR issuance log not writable: " + records)) << log;
            EXPECT_TRUE(Contains(log, " ERROR error writing issuance log " + records)) << log;
        }
    }
}

// The window shows the warning when it opens, and stays usable.
TEST_F(RecordWarningTest, WindowShowsTheWarningOnStart) {
    const std::string root = Sysroot("window", true, true);
    auto app = Start(root, {}, m_Temp / "window.out");
    EXPECT_TRUE(apptest::WaitUntil([&] { return !app->Running() || WindowShown("Protokolle nicht beschreibbar"); },
                                   kExitTimeout));
    EXPECT_TRUE(app->Running()) << ReadFile(m_Temp / "window.out");
    EXPECT_TRUE(WindowShown("Aktivierung Quarvel Fenrola"));
}

} // namespace
