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
        {{"-GLN", "4099876543212", "-Email", "a@b.at", "--wait-card=1"}, CommandAction::Activate, "GLN",
         "4099876543212", false, false, true, 1},
        {{"-GLN", "4099876543212", "-Email", "a@b.at", "--wait-card=1000000"}, CommandAction::Activate, "GLN",
         "4099876543212", false, false, true, 1000000},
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
        // Outside 1 to 10^6 seconds; the big ones would overflow the deadline.
        {"-UID", "a", "-Email", "a@b.at", "--wait-card=0"},
        {"-UID", "a", "-Email", "a@b.at", "--wait-card=1000001"},
        {"-UID", "a", "-Email", "a@b.at", "--wait-card=9300000000"},
        {"-UID", "a", "-Email", "a@b.at", "--wait-card=99999999999999999999"},
        {"-UID", "a", "-Email", "a@b.at", "--wait-card=+5"},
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

TEST(CommandLineTest, UsageNamesTheArguments) {
    const std::string usage = UsageText();
    EXPECT_NE(usage.find("-UID|-GLN|-STR <number> -Email <address>"), std::string::npos);
    EXPECT_EQ(usage.back(), '\n');
}

} // namespace
