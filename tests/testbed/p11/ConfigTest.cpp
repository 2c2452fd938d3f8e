// The configuration format and the atomic file writer.
#include <gtest/gtest.h>

#include <filesystem>

#include "p11/AtomicFile.h"
#include "p11/SimConfig.h"
#include "support/TempDir.h"

namespace fenrola::testbed::p11 {
namespace {

// Parses a two-reader text and checks every key of the first reader, the defaults of the second,
// and that formatting then parsing gives back the same text.
TEST(SimConfigTest, ReadsEveryKey) {
    const char* text =
        "# two readers\n"
        "[reader]\n"
        "  name = Kasse links  \n"
        "card = cards/a.card\n"
        "label = Selvio premium e\n"
        "serial = 0000000000000000\n"
        "removable = false\n"
        "slot_id = 42\n"
        "remove_after = 7\n"
        "fail = 84 6A82\n"
        "fail = 80:f6 6982\n"
        "latency_ms = 25\n"
        "\n"
        "; an empty reader\n"
        "[reader]\n";
    SimConfig config;
    std::string error;
    ASSERT_TRUE(ParseSimConfig(text, config, error)) << error;
    ASSERT_EQ(config.readers.size(), 2u);
    const ReaderConfig& r = config.readers[0];
    // Blanks around both key and value are trimmed, while the space inside the value is kept.
    EXPECT_EQ(r.name, "Kasse links");
    EXPECT_EQ(r.card, "cards/a.card");
    EXPECT_EQ(r.label, "Selvio premium e");
    // An all-zero serial is kept as a present optional with its sixteen digits, not treated as
    // unset.
    EXPECT_EQ(r.serial.value_or(""), "0000000000000000");
    EXPECT_FALSE(r.removable);
    // SlotIdOf takes the reader's index as a second argument, but a configured slot_id wins: 42
    // here, not the index 0.
    EXPECT_EQ(SlotIdOf(r, 0), 42u);
    EXPECT_EQ(r.removeAfter.value_or(0), 7u);
    ASSERT_EQ(r.fails.size(), 2u);
    EXPECT_EQ(FormatFailRule(r.fails[0]), "84 6A82");
    // The input was "80:f6" but the output is upper case, so FormatFailRule writes class and
    // instruction in upper-case hex whatever case was read.
    EXPECT_EQ(FormatFailRule(r.fails[1]), "80:F6 6982");
    EXPECT_EQ(r.latencyMs, 25u);

    const ReaderConfig& empty = config.readers[1];
    EXPECT_TRUE(empty.card.empty());
    // A reader with no keys is removable and has no serial. Without slot_id its id falls back to
    // its index, 1, and without a name it is called "Simulated Reader" followed by that index.
    EXPECT_TRUE(empty.removable);
    EXPECT_FALSE(empty.serial);
    EXPECT_EQ(SlotIdOf(empty, 1), 1u);
    EXPECT_EQ(ReaderName(empty, 1), "Simulated Reader 1");

    // What the tool writes reads back the same.
    SimConfig again;
    // Round trip: the formatted text must parse again, and formatting the parsed copy must give
    // identical text, so nothing is lost or reordered on a second pass.
    ASSERT_TRUE(ParseSimConfig(FormatSimConfig(config), again, error)) << error;
    EXPECT_EQ(FormatSimConfig(again), FormatSimConfig(config));
    // The zero serial must survive formatting as well, not only parsing.
    EXPECT_EQ(again.readers[0].serial.value_or(""), "0000000000000000");
}

// Each malformed text must fail, and the error must start with the listed prefix. Line errors
// count from 1. The duplicate slot check names a reader index instead of a line.
TEST(SimConfigTest, RejectsMistakesWithTheirLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Bounds follow from the cases: a 33-character label, a 17-digit serial, an empty serial, a
    // negative slot id and 600000 ms are all refused. In the last case the first reader falls back
    // to slot 0 by its index and the second sets 0, so the clash is reported against reader 1.
    const Case cases[] = {
        {"card = x\n", "line 1: \"key = value\" before the first [reader]"},
        {"[reader]\n[readers]\n", "line 2: unknown section [readers]"},
        {"[reader]\ncard\n", "line 2: expected \"key = value\""},
        {"[reader]\nlable = x\n", "line 2: unknown key \"lable\""},
        {"[reader]\nlabel = 123456789012345678901234567890123\n", "line 2: label"},
        {"[reader]\nserial =\n", "line 2: serial"},
        {"[reader]\nserial = 12345678901234567\n", "line 2: serial"},
        {"[reader]\nremovable = yes\n", "line 2: removable"},
        {"[reader]\nslot_id = -1\n", "line 2: slot_id"},
        {"[reader]\nremove_after = 2x\n", "line 2: remove_after"},
        {"[reader]\nlatency_ms = 600000\n", "line 2: latency_ms"},
        {"[reader]\nfail = 84\n", "line 2: fail"},
        {"[reader]\n[reader]\nslot_id = 0\n", "reader 1: slot id 0 is used twice"},
    };
    for (const Case& c : cases) {
        SimConfig config;
        std::string error;
        EXPECT_FALSE(ParseSimConfig(c.text, config, error)) << c.text;
        // rfind with start position 0 can only match at the front, so this is a prefix test that
        // leaves the rest of the message free.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
    }
}

// Rules have the form "[CLA:]INS SW". A missing class is stored as cla -1, and the test then
// checks matching with and without a class.
TEST(SimConfigTest, FailRules) {
    struct Case {
        const char* text;
        bool ok;
        int cla;
        unsigned ins, sw;
    };
    // Class and instruction need exactly two hex digits and the status word exactly four, in
    // either case. Leading, trailing and repeated spaces are allowed. A third field, a three-digit
    // class, a non-hex digit or an empty class before ':' fails.
    const Case cases[] = {
        {"84 6A82", true, -1, 0x84, 0x6A82},
        {"80:F6 6982", true, 0x80, 0xF6, 0x6982},
        {"  0c:b0   6282 ", true, 0x0C, 0xB0, 0x6282},
        {"8 6A82", false, 0, 0, 0},
        {"84 6A8", false, 0, 0, 0},
        {"84", false, 0, 0, 0},
        {"84 6A82 00", false, 0, 0, 0},
        {"G4 6A82", false, 0, 0, 0},
        {"800:F6 6982", false, 0, 0, 0},
        {":F6 6982", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FailRule rule;
        ASSERT_EQ(ParseFailRule(c.text, rule), c.ok) << c.text;
        // The other fields are not checked for a refused rule.
        if (!c.ok) continue;
        EXPECT_EQ(rule.cla, c.cla) << c.text;
        EXPECT_EQ(rule.ins, c.ins) << c.text;
        EXPECT_EQ(rule.sw, c.sw) << c.text;
    }
    // Without a class, a rule matches its instruction under any class byte (0x00 and 0x8C here).
    // With a class, both class and instruction must be equal.
    FailRule anyClass, onlyClass;
    ASSERT_TRUE(ParseFailRule("84 6A82", anyClass));
    ASSERT_TRUE(ParseFailRule("80:84 6A82", onlyClass));
    EXPECT_TRUE(anyClass.Matches(0x00, 0x84));
    EXPECT_TRUE(anyClass.Matches(0x8C, 0x84));
    EXPECT_TRUE(onlyClass.Matches(0x80, 0x84));
    EXPECT_FALSE(onlyClass.Matches(0x00, 0x84));
    EXPECT_FALSE(onlyClass.Matches(0x80, 0x85));
}

// A relative card path is joined to the folder of the configuration file. An absolute path is
// kept. With no folder in the configuration path, the card path stays bare. An empty card path
// stays empty.
TEST(SimConfigTest, CardPathsAreRelativeToTheConfigurationFolder) {
    EXPECT_EQ(ResolveCardPath("/t/sim/sim.conf", "cards/a.card"), "/t/sim/cards/a.card");
    EXPECT_EQ(ResolveCardPath("/t/sim/sim.conf", "/abs/a.card"), "/abs/a.card");
    EXPECT_EQ(ResolveCardPath("sim.conf", "a.card"), "a.card");
    EXPECT_EQ(ResolveCardPath("/t/sim.conf", ""), "");
}

// Two writes must leave the whole second text, mode 0600 and only the target file in the folder,
// so no temporary file is left behind after a successful write.
TEST(AtomicFileTest, ReplacesWholeAndLeavesNoTemporaryFile) {
    testsupport::TempDir dir;
    const std::string path = dir / "state";
    std::string error, text;
    ASSERT_TRUE(WriteFileAtomically(path, "first", 0600, error)) << error;
    ASSERT_TRUE(WriteFileAtomically(path, "second, longer", 0600, error)) << error;
    ASSERT_TRUE(ReadWholeFile(path, text, error));
    EXPECT_EQ(text, "second, longer");
    // Masking with perms::all compares only the permission bits; 0600 is owner read plus owner
    // write.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);

    // A missing parent folder makes the write fail, and the error names the path.
    EXPECT_FALSE(WriteFileAtomically(dir / "missing/state", "x", 0600, error));
    EXPECT_NE(error.find("missing/state"), std::string::npos) << error;
    // Reading a file that does not exist reports failure.
    EXPECT_FALSE(ReadWholeFile(dir / "nothing", text, error));

    // A rename that fails (a folder in the way) leaves no temporary file behind.
    std::filesystem::create_directories(dir / "busy/inside");
    // A non-empty folder at the target name makes the final rename fail. The count of two entries,
    // "state" and "busy", shows the temporary file was removed after the failure.
    EXPECT_FALSE(WriteFileAtomically(dir / "busy", "x", 0600, error));
    files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2);
}

} // namespace
} // namespace fenrola::testbed::p11
