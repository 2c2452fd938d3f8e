// The command line that picks the face, as a table of argument lists.
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CommandLineTest, PicksTheActionAndItsValues) {
    struct Case {
        std::vector<std::string> args;
        CommandAction action;
        std::string kind;
        std::string number;
        bool json;
        bool save;
        bool wait;
        long waitSeconds;  // -1: no limit
    };
    const Case cases[] = {
        {{}, CommandAction::Window, "", "", false, false, false, -1},
        {{"-UID", "ATU 1234 5675", "-Email", "a@b.at"}, CommandAction::Activate, "UID", "ATU 1234 5675", false,
         false, false, -1},
        {{"-Email=a@b.at", "-STR=98765/4321", "--json"}, CommandAction::Activate, "Steuernummer", "98765/4321", true,
         false, false, -1},
        {{"--wait-card", "-GLN", "4099876543212", "--save-certificate", "-Email", "a@b.at"}, CommandAction::Activate,
         "GLN", "4099876543212", false, true, true, -1},
        {{"-GLN", "4099876543212", "-Email", "a@b.at", "--wait-card=0"}, CommandAction::Activate, "GLN",
         "4099876543212", false, false, true, 0},
        {{"--list-readers", "--json"}, CommandAction::ListReaders, "", "", true, false, false, -1},
        {{"--check-service"}, CommandAction::CheckService, "", "", false, false, false, -1},
        {{"--version"}, CommandAction::Version, "", "", false, false, false, -1},
        // Help wins over everything else, mistakes included.
        {{"-UID", "x", "-h"}, CommandAction::Help, "", "", false, false, false, -1},
        {{"--bogus", "--help"}, CommandAction::Help, "", "", false, false, false, -1},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += " '" + a + "'";
        SCOPED_TRACE(what);
        const CommandLine line = ParseCommandLine(c.args);
        EXPECT_EQ(line.action, c.action) << line.error;
        EXPECT_EQ(line.kind, c.kind);
        EXPECT_EQ(line.number, c.number);
        EXPECT_EQ(line.json, c.json);
        EXPECT_EQ(line.saveCertificate, c.save);
        EXPECT_EQ(line.waitCard, c.wait);
        EXPECT_EQ(line.waitSeconds.value_or(-1), c.waitSeconds);
    }
}

TEST(CommandLineTest, RefusesMistakesWithAReason) {
    const std::vector<std::vector<std::string>> mistakes = {
        {"-UID"},
        {"-UID", "a", "-UID", "b", "-Email", "a@b.at"},
        {"-UID=a", "-UID", "b", "-Email", "a@b.at"},
        {"-UID", "a", "-STR", "b", "-Email", "a@b.at"},
        {"-Email", "a@b.at"},
        {"-UID", "a"},
        {"-uid", "a", "-Email", "a@b.at"},
        {"--json"},
        {"--version", "--json"},
        {"--list-readers", "--wait-card"},
        {"--check-service", "--json"},
        {"--list-readers", "--check-service"},
        {"-UID", "a", "-Email", "a@b.at", "--wait-card=-1"},
        {"-UID", "a", "-Email", "a@b.at", "--wait-card=", "--json"},
        {"-UID", "a", "-Email", "a@b.at", "--json=yes"},
        {"-UID", "a", "-Email", "a@b.at", "stray"},
    };
    for (const auto& args : mistakes) {
        std::string what;
        for (const std::string& a : args) what += " '" + a + "'";
        const CommandLine line = ParseCommandLine(args);
        EXPECT_EQ(line.action, CommandAction::Invalid) << what;
        EXPECT_FALSE(line.error.empty()) << what;
        EXPECT_EQ(line.error.find('\n'), std::string::npos) << what;
    }
}

// The station's options and --card: which action, and what each carries.
TEST(CommandLineTest, StationOptionsAndTheNamedCard) {
    struct Case {
        std::vector<std::string> args;
        CommandAction action;
        std::string card;
        std::string batch;
        long jobs;   // -1: none
        long count;  // -1: none
        bool skipActivated;
        int progressFd;  // -1: none
    };
    const Case cases[] = {
        {{"-UID", "ATU12345675", "-Email", "a@b.at", "--card", "8127716231689852"}, CommandAction::Activate,
         "8127716231689852", "", -1, -1, false, -1},
        {{"--card=abc123", "-GLN", "4099876543212", "-Email", "a@b.at", "--progress-fd", "3", "--json"},
         CommandAction::Activate, "abc123", "", -1, -1, false, 3},
        {{"--all-cards", "-UID", "ATU12345675", "-Email", "a@b.at"}, CommandAction::AllCards, "", "", -1, -1, false,
         -1},
        {{"-STR", "98765/4321", "-Email", "a@b.at", "--all-cards", "--jobs", "2", "--wait-card=30", "--count=5",
          "--skip-activated"},
         CommandAction::AllCards, "", "", 2, 5, true, -1},
        {{"--batch", "cards.csv"}, CommandAction::Batch, "", "cards.csv", -1, -1, false, -1},
        {{"--batch=cards.csv", "--jobs=4", "--wait-card", "--json", "--save-certificate", "--skip-activated"},
         CommandAction::Batch, "", "cards.csv", 4, -1, true, -1},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += " '" + a + "'";
        SCOPED_TRACE(what);
        const CommandLine line = ParseCommandLine(c.args);
        EXPECT_EQ(line.action, c.action) << line.error;
        EXPECT_EQ(line.card, c.card);
        EXPECT_EQ(line.batchFile, c.batch);
        EXPECT_EQ(line.jobs.value_or(-1), c.jobs);
        EXPECT_EQ(line.count.value_or(-1), c.count);
        EXPECT_EQ(line.skipActivated, c.skipActivated);
        EXPECT_EQ(line.progressFd.value_or(-1), c.progressFd);
    }

    const std::vector<std::vector<std::string>> mistakes = {
        {"--card", "X1", "--list-readers"},
        {"--card", "X1"},
        {"-UID", "a", "-Email", "a@b.at", "--card"},
        {"-UID", "a", "-Email", "a@b.at", "--card", "has blank"},
        {"-UID", "a", "-Email", "a@b.at", "--card", "12345678901234567"},
        {"-UID", "a", "-Email", "a@b.at", "--card", "A", "--card", "B"},
        {"-UID", "a", "-Email", "a@b.at", "--progress-fd", "3"},
        {"-UID", "a", "-Email", "a@b.at", "--card", "A", "--progress-fd", "1"},
        {"-UID", "a", "-Email", "a@b.at", "--jobs", "2"},
        {"-UID", "a", "-Email", "a@b.at", "--skip-activated"},
        {"--all-cards", "-UID", "a", "-Email", "a@b.at", "--card", "A"},
        {"--all-cards", "-UID", "a"},
        {"--all-cards"},
        {"--all-cards", "-UID", "a", "-Email", "a@b.at", "--jobs", "0"},
        {"--all-cards", "-UID", "a", "-Email", "a@b.at", "--jobs", "two"},
        {"--all-cards", "-UID", "a", "-Email", "a@b.at", "--count", "3"},
        {"--all-cards", "-UID", "a", "-Email", "a@b.at", "--list-readers"},
        {"--all-cards", "--batch", "f", "-UID", "a", "-Email", "a@b.at"},
        {"--batch", "f", "-UID", "a", "-Email", "a@b.at"},
        {"--batch", "f", "--wait-card", "--count", "2"},
        {"--batch", "f", "--all-cards=yes"},
        {"--batch"},
        {"--batch", "f", "--batch", "g"},
    };
    for (const auto& args : mistakes) {
        std::string what;
        for (const std::string& a : args) what += " '" + a + "'";
        const CommandLine line = ParseCommandLine(args);
        EXPECT_EQ(line.action, CommandAction::Invalid) << what;
        EXPECT_FALSE(line.error.empty()) << what;
    }
}

TEST(CommandLineTest, UsageNamesTheArguments) {
    const std::string usage = UsageText();
    EXPECT_NE(usage.find("-UID|-GLN|-STR <number> -Email <address>"), std::string::npos);
    for (const char* option : {"--card <token serial>", "--all-cards", "--batch FILE", "--jobs N", "--count N",
                               "--skip-activated"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    EXPECT_EQ(usage.back(), '\n');
}

} // namespace
