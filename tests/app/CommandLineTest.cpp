// The command line that picks the face, as a table of argument lists.
#include "app/CommandLine.h"
#include "app/Translations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Each row pairs an argument list with every field ParseCommandLine must set from it, and the loop
// checks all fields for every row, so a row that fails shows which field is wrong. The rows show
// that options may come in any order and in either the "-X value" or "-X=value" form, that a
// number typed with blanks is kept as typed, and that "-STR" is reported with the kind
// "Steuernummer".
TEST(CommandLineTest, PicksTheActionAndItsValues) {
    // Expected result of one row; waitSeconds uses -1 because the parsed limit is an optional
    // compared through value_or(-1).
    struct Case {
        std::vector<std::string> args;
        CommandAction action;
        std::string kind;
        std::string number;
        bool json;
        bool save;
        bool wait;
        long waitSeconds; // -1: no limit
    };
    // An empty list opens the window. A bare --wait-card sets waitCard without a limit, while 1
    // and 1000000 are accepted as limits; the mistakes test below refuses 0 and 1000001, so these
    // two rows mark the ends of the range. --list-readers is the one other action shown taking
    // --json here.
    const Case cases[] = {
        {{}, CommandAction::Window, "", "", false, false, false, -1},
        {{"-UID", "ATU 1234 5675", "-Email", "a@b.at"},
         CommandAction::Activate,
         "UID",
         "ATU 1234 5675",
         false,
         false,
         false,
         -1},
        {{"-Email=a@b.at", "-STR=98765/4321", "--json"},
         CommandAction::Activate,
         "Steuernummer",
         "98765/4321",
         true,
         false,
         false,
         -1},
        {{"--wait-card", "-GLN", "4099876543212", "--save-certificate", "-Email", "a@b.at"},
         CommandAction::Activate,
         "GLN",
         "4099876543212",
         false,
         true,
         true,
         -1},
        {{"-GLN", "4099876543212", "-Email", "a@b.at", "--wait-card=1"},
         CommandAction::Activate,
         "GLN",
         "4099876543212",
         false,
         false,
         true,
         1},
        {{"-GLN", "4099876543212", "-Email", "a@b.at", "--wait-card=1000000"},
         CommandAction::Activate,
         "GLN",
         "4099876543212",
         false,
         false,
         true,
         1000000},
        {{"--list-readers", "--json"}, CommandAction::ListReaders, "", "", true, false, false, -1},
        {{"--check-service"}, CommandAction::CheckService, "", "", false, false, false, -1},
        {{"--version"}, CommandAction::Version, "", "", false, false, false, -1},
        {{"-UID", "ATU12345678", "-Email", "a@b.at", "--accept-check-digit"},
         CommandAction::Activate,
         "UID",
         "ATU12345678",
         false,
         false,
         false,
         -1},
        // Help wins over everything else, mistakes included.
        {{"-UID", "x", "-h"}, CommandAction::Help, "", "", false, false, false, -1},
        {{"--bogus", "--help"}, CommandAction::Help, "", "", false, false, false, -1},
    };
    for (const Case& c : cases) {
        std::string what;
        // Renders the arguments quoted for the trace, e.g. {"-UID", "x"} becomes " 'x'" after "
        // '-UID'", so empty or blank-containing arguments stay visible.
        for (const std::string& a : c.args) what += " '" + a + "'";
        SCOPED_TRACE(what);
        const CommandLine line = ParseCommandLine(c.args);
        // The parser's error text is streamed so that an unexpected Invalid shows its reason.
        EXPECT_EQ(line.action, c.action) << line.error;
        EXPECT_EQ(line.kind, c.kind);
        EXPECT_EQ(line.number, c.number);
        EXPECT_EQ(line.json, c.json);
        EXPECT_EQ(line.saveCertificate, c.save);
        EXPECT_EQ(line.waitCard, c.wait);
        // An absent limit compares as -1: bare --wait-card expects -1, while "--wait-card=1"
        // expects 1.
        EXPECT_EQ(line.waitSeconds.value_or(-1), c.waitSeconds);
        // The expected flag is derived from the arguments rather than from a column: it is true
        // exactly when the literal "--accept-check-digit" is one of them, which in this table is
        // the one UID row with ATU12345678.
        EXPECT_EQ(line.acceptCheckDigit,
                  std::find(c.args.begin(), c.args.end(), "--accept-check-digit") != c.args.end());
    }
}

// Every list must give Invalid with a non-empty, single-line error. The lists cover a number
// option without its value, the same or two different number options twice (in either form), a
// missing -Email or number, a lowercase option name, --json alone or with actions that take no
// flags, two actions together, flags given a value or given twice, wait limits that are negative,
// out of range, signed with '+' or empty, and a stray word.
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
        {"--list-readers", "--accept-check-digit"},
        {"--version", "--accept-check-digit"},
        {"-UID", "a", "-Email", "a@b.at", "--accept-check-digit=yes"},
        {"-UID", "a", "-Email", "a@b.at", "--accept-check-digit", "--accept-check-digit"},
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
        // The joined arguments name the failing list, since no scoped trace is set here.
        EXPECT_EQ(line.action, CommandAction::Invalid) << what;
        EXPECT_FALSE(line.error.empty()) << what;
        // The error must be one line with no embedded newline.
        EXPECT_EQ(line.error.find('\n'), std::string::npos) << what;
    }
}

// Usage and mistakes in the run's language, German unless English is asked
// for; every option named, no line wider than a terminal.
TEST(CommandLineTest, UsageAndMistakesInTheRunsLanguage) {
    // Per language, the expected start of the usage text, the spelling of the --wait-card option
    // with its translated placeholder, and two exact parse errors.
    struct Case {
        const char* language;
        const char* synopsis;
        const char* waitCard;
        const char* unknownOption;
        const char* missingEmail;
    };
    // An empty language and "de_AT" both expect German text, "en_US" English. The empty row checks
    // both synopsis lines in full; the de_AT row checks the first one only.
    const Case cases[] = {
        {"",
         "Aufruf: quarvel-fenrola  das Fenster öffnen\n        quarvel-fenrola -UID|-GLN|-STR <Nummer> -Email "
         "<Adresse>\n",
         "--wait-card[=SEKUNDEN]", "unbekannte Option --bogus", "-Email fehlt"},
        {"de_AT", "Aufruf: quarvel-fenrola  das Fenster öffnen\n", "--wait-card[=SEKUNDEN]",
         "unbekannte Option --bogus", "-Email fehlt"},
        {"en_US",
         "Usage: quarvel-fenrola  open the window\n       quarvel-fenrola -UID|-GLN|-STR <number> -Email <address>\n",
         "--wait-card[=SECONDS]", "unknown option --bogus", "-Email is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("language '") + c.language + "'");
        // The language is process-wide state read by both UsageText and ParseCommandLine, which is
        // why the end of the test switches back to the default.
        UseTranslations(c.language);
        const std::string usage = UsageText();
        // rfind(x, 0) == 0 is a starts-with test: only a match at position 0 gives 0.
        EXPECT_EQ(usage.rfind(c.synopsis, 0), 0u) << usage;
        // The text must end in a newline; the width loop below depends on that to stop.
        EXPECT_EQ(usage.back(), '\n');
        // Every option must appear somewhere; "--jobs N" and "--count N" are looked up with their
        // argument names, and the --wait-card spelling comes from the row because its placeholder
        // is translated.
        for (const char* option : {"-UID", "-GLN", "-STR", "-Email", "--json", "--save-certificate", c.waitCard,
                                   "--accept-check-digit", "--card", "--all-cards", "--batch", "--jobs N", "--count N",
                                   "--skip-activated", "--list-readers", "--check-service", "--version", "--help"})
            EXPECT_NE(usage.find(option), std::string::npos) << option;
        // Walks the usage one newline-terminated line at a time; because the text ends in '\n',
        // start lands exactly on usage.size() after the last line and the loop stops.
        size_t start = 0;
        while (start < usage.size()) {
            const size_t end = usage.find('\n', start);
            const std::string line = usage.substr(start, end - start);
            size_t width = 0;
            // Counts characters, not bytes: UTF-8 continuation bytes (top bits 10) are skipped.
            // For "ö", bytes 0xC3 0xB6, 0xB6 & 0xC0 is 0x80, so it is not counted and "ö" adds 1
            // to the width.
            for (char ch : line) width += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
            // A line may be at most 79 characters wide.
            EXPECT_LE(width, 79u) << line;
            start = end + 1;
        }
        // Parse errors follow the language too; these two are compared as exact texts.
        EXPECT_EQ(ParseCommandLine({"--bogus"}).error, c.unknownOption);
        EXPECT_EQ(ParseCommandLine({"-UID", "ATU12345675"}).error, c.missingEmail);
    }
    // Restores the default (German) so tests that run later in the same process see German text.
    UseTranslations("");
}

// The station's options and --card: which action, and what each carries.
TEST(CommandLineTest, StationOptionsAndTheNamedCard) {
    // Expected results for the station options; each -1 marks an option the line does not carry,
    // matching the value_or(-1) comparisons below.
    struct Case {
        std::vector<std::string> args;
        CommandAction action;
        std::string card;
        std::string batch;
        long jobs;  // -1: none
        long count; // -1: none
        bool skipActivated;
        int progressFd; // -1: none
    };
    // A 16-character --card is accepted, as is "abc123", with --progress-fd and --json beside it.
    // --all-cards takes a number and an e-mail, plus --jobs, --count (given here with --wait-card)
    // and --skip-activated. --batch takes a file name alone and accepts --jobs, --wait-card,
    // --json, --save-certificate and --skip-activated.
    const Case cases[] = {
        {{"-UID", "ATU12345675", "-Email", "a@b.at", "--card", "8127716231689852"},
         CommandAction::Activate,
         "8127716231689852",
         "",
         -1,
         -1,
         false,
         -1},
        {{"--card=abc123", "-GLN", "4099876543212", "-Email", "a@b.at", "--progress-fd", "3", "--json"},
         CommandAction::Activate,
         "abc123",
         "",
         -1,
         -1,
         false,
         3},
        {{"--all-cards", "-UID", "ATU12345675", "-Email", "a@b.at"},
         CommandAction::AllCards,
         "",
         "",
         -1,
         -1,
         false,
         -1},
        {{"-STR", "98765/4321", "-Email", "a@b.at", "--all-cards", "--jobs", "2", "--wait-card=30", "--count=5",
          "--skip-activated"},
         CommandAction::AllCards,
         "",
         "",
         2,
         5,
         true,
         -1},
        {{"--batch", "cards.csv"}, CommandAction::Batch, "", "cards.csv", -1, -1, false, -1},
        {{"--batch=cards.csv", "--jobs=4", "--wait-card", "--json", "--save-certificate", "--skip-activated"},
         CommandAction::Batch,
         "",
         "cards.csv",
         4,
         -1,
         true,
         -1},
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

    // Each list is refused. These include --card with another action, without a number, without a
    // value, with a blank or with 17 characters (16 are accepted above) or twice; --progress-fd
    // without --card or set to 1; --jobs or --skip-activated on a single activation; --all-cards
    // with --card, with --list-readers, with --batch, without -Email or without anything, with
    // --jobs 0 or "two", or with --count lacking --wait-card; --batch with a number, with --count,
    // without its file or twice; and --all-cards given a value.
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
        // Only the action and a non-empty error are checked here, not the single-line rule.
        EXPECT_EQ(line.action, CommandAction::Invalid) << what;
        EXPECT_FALSE(line.error.empty()) << what;
    }
}

} // namespace
