/*
 * Checks the activation detail record. DetailRecordLine turns an ActivationDetail into one JSON
 * line, and ParseDetailRecordLine reads that line back. AppendDetailRecord and
 * AppendDetailRecordTo add lines to the file that DetailRecordPath names below FENROLA_SYSROOT,
 * and ReadDetailRecords returns the lines that parse, in file order. IsCardStuck and
 * HasConfirmedRecord then judge one card from such a list. Each test starts from Confirmed,
 * compares records member by member with ExpectSame, and works in its own TempDir so every file
 * starts absent.
 */
#include "workflow/DetailRecord.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include "support/Files.h"
#include "support/TempDir.h"
#include "support/Text.h"

using fenrola::testsupport::ReadFile;
using fenrola::testsupport::ScopedEnv;
using fenrola::testsupport::SplitLines;
using fenrola::testsupport::TempDir;

namespace {

// Every member gets a non-empty or true value, so a round trip that drops or swaps any member
// shows up in ExpectSame. Tests copy this record and change only the members they exercise.
ActivationDetail Confirmed() {
    ActivationDetail d;
    d.time = "2026-12-13T06:40:00Z";
    d.user = "kassa";
    d.version = "1.2.3";
    d.prefix = "UID";
    d.number = "ATU12345678";
    d.email = "office@example.at";
    d.result = "activated";
    d.errorCode = 0;
    d.stage = "Karte fertig aktiviert";
    d.family = "ACOS";
    d.model = "ACOS-04";
    d.tokenSerial = "1234ABCD00000001";
    d.chipId = "0102030405060708";
    d.certificateSerialHex = "1A2B3C";
    d.notAfter = "2031-12-13T06:40:00Z";
    d.certStorePath = "/home/kassa/CertStore/Registrierkasse_ATU12345678_2026-12-13_07-40-00.txt";
    d.pinChangeReached = true;
    d.doneConfirmed = true;
    return d;
}

// Compares all eighteen members with non-fatal checks, so one call reports every member that
// differs rather than stopping at the first.
void ExpectSame(const ActivationDetail& a, const ActivationDetail& b) {
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.user, b.user);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.prefix, b.prefix);
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.email, b.email);
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.errorCode, b.errorCode);
    EXPECT_EQ(a.stage, b.stage);
    EXPECT_EQ(a.family, b.family);
    EXPECT_EQ(a.model, b.model);
    EXPECT_EQ(a.tokenSerial, b.tokenSerial);
    EXPECT_EQ(a.chipId, b.chipId);
    EXPECT_EQ(a.certificateSerialHex, b.certificateSerialHex);
    EXPECT_EQ(a.notAfter, b.notAfter);
    EXPECT_EQ(a.certStorePath, b.certStorePath);
    EXPECT_EQ(a.pinChangeReached, b.pinChangeReached);
    EXPECT_EQ(a.doneConfirmed, b.doneConfirmed);
}

// The members other tools read, with their JSON types; unknown facts are null.
TEST(DetailRecordTest, LineIsOneJsonObjectWithEveryMember) {
    ActivationDetail failed = Confirmed();
    failed.result = "failed";
    failed.errorCode = 3;
    failed.stage = "Server initialisieren";
    // These four cleared strings must come out as JSON null, not as empty strings; the second key
    // loop below checks exactly these.
    failed.chipId.clear();
    failed.certificateSerialHex.clear();
    failed.notAfter.clear();
    failed.certStorePath.clear();
    failed.pinChangeReached = false;
    failed.doneConfirmed = false;

    const std::string line = DetailRecordLine(failed);
    // One record per line: an embedded newline would split a run across two lines, and a reader
    // would then see two broken records.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    ASSERT_FALSE(doc.HasParseError()) << line;
    ASSERT_TRUE(doc.IsObject());
    for (const char* key : {"time", "user", "version", "prefix", "number", "email", "result", "stage", "family",
                            "model", "tokenSerial"}) {
        ASSERT_TRUE(doc.HasMember(key)) << key;
        EXPECT_TRUE(doc[key].IsString()) << key;
    }
    // The JSON key is certificateSerial, while the struct member is certificateSerialHex.
    for (const char* key : {"chipId", "certificateSerial", "notAfter", "certStorePath"}) {
        ASSERT_TRUE(doc.HasMember(key)) << key;
        EXPECT_TRUE(doc[key].IsNull()) << key;
    }
    // errorCode must be a JSON number and both flags JSON booleans; the foreign line in the append
    // test that has errorCode as a string is rejected for that reason.
    EXPECT_EQ(doc["errorCode"].GetInt(), 3);
    EXPECT_EQ(std::string(doc["result"].GetString()), "failed");
    EXPECT_FALSE(doc["pinChangeReached"].GetBool());
    EXPECT_FALSE(doc["doneConfirmed"].GetBool());

    ActivationDetail back;
    // Reading back must turn each null into an empty string again, because ExpectSame compares the
    // result with the cleared members.
    ASSERT_TRUE(ParseDetailRecordLine(line, back));
    ExpectSame(back, failed);
}

// Typed text can hold anything: it stays on its one line and comes back.
TEST(DetailRecordTest, OddTextStaysOnItsLine) {
    struct Case {
        const char* name;
        std::string typed;
        std::string readBack;
    };
    // Each case gives the typed text and what reading the line back yields. Valid text, including
    // quotes, control characters, an umlaut and an embedded NUL, comes back unchanged. Each byte
    // that is not part of valid UTF-8 becomes the replacement character U+FFFD (EF BF BD). The
    // overlong pair C0 AF is two such bytes, so it gives two replacements.
    const Case cases[] = {
        {"quotes and backslash", "AT\"U\\1", "AT\"U\\1"},
        {"line breaks and tab", "ATU1\n{\"result\":\"activated\"}\r\t", "ATU1\n{\"result\":\"activated\"}\r\t"},
        {"umlaut", "Müller 12/3", "Müller 12/3"},
        {"NUL inside", std::string("AB\0CD", 5), std::string("AB\0CD", 5)},
        {"byte that is not UTF-8",
         "AB\xFF"
         "CD",
         "AB\xEF\xBF\xBD"
         "CD"},
        {"cut-off sequence at the end", "AB\xC3", "AB\xEF\xBF\xBD"},
        {"overlong slash",
         "A\xC0\xAF"
         "B",
         "A\xEF\xBF\xBD\xEF\xBF\xBD"
         "B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationDetail d = Confirmed();
        // Two members carry the same text, so the line holds two escaped strings and one cannot
        // hide a fault in the other.
        d.number = c.typed;
        d.email = c.typed;
        const std::string line = DetailRecordLine(d);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        rapidjson::Document doc;
        // The parser checks the encoding and is given the full length, so the line must be valid
        // UTF-8 JSON from its first byte to its last.
        doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str(), line.size());
        ASSERT_FALSE(doc.HasParseError()) << line;
        ActivationDetail back;
        ASSERT_TRUE(ParseDetailRecordLine(line, back));
        EXPECT_EQ(back.number, c.readBack);
        EXPECT_EQ(back.email, c.readBack);
    }
}

// The file below the system root, made with its folder, group-writable
// whatever the umask; records appended in order; a line cut short by a crash
// is closed and skipped, the records around it stay.
TEST(DetailRecordTest, AppendsBelowTheSystemRootAndSurvivesACutLine) {
    TempDir dir;
    // For the lifetime of root, the record path lies below the temporary folder.
    ScopedEnv root("FENROLA_SYSROOT", dir.path());
    EXPECT_EQ(DetailRecordPath(), dir / "var/lib/quarvel-fenrola/activations.jsonl");
    // A file that does not exist yet reads as an empty list, not as an error.
    EXPECT_TRUE(ReadDetailRecords(DetailRecordPath()).empty());

    // With umask 077, a plain create would drop the group bits. The 0660 check below therefore
    // shows that the append sets the mode itself. The old mask comes back before the ASSERT that
    // could return early.
    const mode_t old = umask(077);
    ActivationDetail first = Confirmed();
    const bool appended = AppendDetailRecord(first);
    umask(old);
    ASSERT_TRUE(appended);
    struct stat st {};
    ASSERT_EQ(stat(DetailRecordPath().c_str(), &st), 0);
    // The operators' group only: it holds e-mail addresses.
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    // A crash in the middle of a write.
    {
        // Leaves an object with no closing brace and no newline, as a write cut off mid-way would.
        std::ofstream out(DetailRecordPath(), std::ios::app | std::ios::binary);
        out << R"({"time":"2026-12-13T06:41:00Z","user":"kassa","result":"fa)";
    }
    ActivationDetail second = Confirmed();
    second.result = "failed";
    second.errorCode = 5;
    second.doneConfirmed = false;
    // This append has to end the cut line first; otherwise the new record would be glued onto it
    // and lost.
    ASSERT_TRUE(AppendDetailRecord(second));
    // Lines other programs or a careless edit left behind.
    {
        std::ofstream out(DetailRecordPath(), std::ios::app | std::ios::binary);
        // Each foreign line fails differently: not JSON, a JSON array, errorCode as a string, and
        // an object holding nothing but errorCode. The empty last line must be skipped too.
        out << "not json\n[1,2]\n{\"result\":\"failed\",\"errorCode\":\"5\"}\n{\"errorCode\":0}\n\n";
    }
    ActivationDetail third = Confirmed();
    third.number = "ATU87654321";
    ASSERT_TRUE(AppendDetailRecord(third));

    const auto lines = SplitLines(ReadFile(DetailRecordPath()));
    // Only the first and last lines are compared as text. The lines between them are the cut line
    // and the foreign lines.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), DetailRecordLine(first));
    EXPECT_EQ(lines.back(), DetailRecordLine(third));
    const auto records = ReadDetailRecords(DetailRecordPath());
    // Exactly three records means that the cut line and every foreign line were skipped, while the
    // three good records stayed in append order.
    ASSERT_EQ(records.size(), 3u);
    ExpectSame(records[0], first);
    ExpectSame(records[1], second);
    ExpectSame(records[2], third);
}

TEST(DetailRecordTest, UnwritablePlaceFails) {
    TempDir dir;
    // The folder's place is a file: nothing can be made there.
    std::ofstream(dir / "var") << "file";
    ScopedEnv root("FENROLA_SYSROOT", dir.path());
    EXPECT_FALSE(AppendDetailRecord(Confirmed()));
    // A link in the file's place is not followed.
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link.jsonl").c_str()), 0);
    EXPECT_FALSE(AppendDetailRecordTo(dir / "link.jsonl", Confirmed()));
    // The target still does not exist, so the append refused the link instead of writing through
    // it.
    EXPECT_FALSE(std::ifstream(dir / "target").good());
}

// Operators' processes appending at the same moment: every record whole.
TEST(DetailRecordTest, ConcurrentWritersLoseNoRecord) {
    TempDir dir;
    const std::string path = dir / "activations.jsonl";
    const int kProcesses = 4;
    const int kEach = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Each child appends its records and exits; the parent only forks and then waits for every
        // child.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kEach; ++i) {
                ActivationDetail d = Confirmed();
                d.number = std::to_string(p) + "-" + std::to_string(i);
                // Long enough that a torn write would show.
                d.stage = std::string(3000, 'a' + p);
                // Every append is still tried after a failure, and ok stays false once any append
                // has failed.
                ok = AppendDetailRecordTo(path, d) && ok;
            }
            // _exit ends the child without atexit handlers or test framework teardown, which
            // belong to the parent; the exit status carries the result.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto lines = SplitLines(ReadFile(path));
    // Four processes with forty records each give 160 lines; a lost line or two lines merged into
    // one changes the count.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kProcesses * kEach));
    const auto records = ReadDetailRecords(path);
    ASSERT_EQ(records.size(), static_cast<size_t>(kProcesses * kEach));
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kEach; ++i) {
            const std::string number = std::to_string(p) + "-" + std::to_string(i);
            // Each number such as "2-17" must occur exactly once: no record lost and none written
            // twice.
            EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                    [&](const ActivationDetail& d) { return d.number == number; }),
                      1)
                << number;
        }
    }
}

// A card is stuck when its last telling record changed the PIN without the
// service's confirmation; a later confirmed run clears it.
TEST(DetailRecordTest, StuckAndConfirmedCards) {
    struct Run {
        const char* chipId;
        const char* tokenSerial;
        bool pinChanged;
        bool confirmed;
    };
    struct Case {
        const char* name;
        std::vector<Run> runs;
        const char* chipId;
        const char* tokenSerial;
        bool stuck;
        bool confirmed;
    };
    // Records are built in run order. IsCardStuck follows the last record for the chip that tells
    // something. A record with neither flag set leaves the earlier verdict, and a confirmed one
    // clears it. HasConfirmedRecord holds once any record for the token serial is confirmed.
    // Matching ignores letter case and trailing blanks, and an empty chip id or serial matches
    // nothing.
    const Case cases[] = {
        {"no records", {}, "0102", "S1", false, false},
        {"failed before the PIN change", {{"0102", "S1", false, false}}, "0102", "S1", false, false},
        {"PIN changed, done never confirmed", {{"0102", "S1", true, false}}, "0102", "S1", true, false},
        {"stuck, then a run stopped after the contract",
         {{"0102", "S1", true, false}, {"0102", "S1", false, false}},
         "0102",
         "S1",
         true,
         false},
        {"stuck, then confirmed", {{"0102", "S1", true, false}, {"0102", "S1", true, true}}, "0102", "S1", false, true},
        {"confirmed, then stuck again",
         {{"0102", "S1", true, true}, {"0102", "S1", true, false}},
         "0102",
         "S1",
         true,
         true},
        {"another card is stuck", {{"0A0B", "S2", true, false}}, "0102", "S1", false, false},
        {"letter case and blanks", {{"0a0b", "s2  ", true, true}}, "0A0B ", "S2", false, true},
        {"unknown chip id", {{"", "S1", true, false}}, "", "S1", false, false},
        {"empty token serial matches nothing", {{"0102", "", true, true}}, "0102", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ActivationDetail> records;
        for (const Run& run : c.runs) {
            ActivationDetail d = Confirmed();
            d.chipId = run.chipId;
            d.tokenSerial = run.tokenSerial;
            d.pinChangeReached = run.pinChanged;
            d.doneConfirmed = run.confirmed;
            records.push_back(d);
        }
        // The stuck check looks records up by chip id and the confirmed check by token serial, so
        // one list answers both.
        EXPECT_EQ(IsCardStuck(records, c.chipId), c.stuck);
        EXPECT_EQ(HasConfirmedRecord(records, c.tokenSerial), c.confirmed);
    }
}

} // namespace

// What stands in place of the detail record ends the append and the read at
// once: nothing blocks on a FIFO, nothing follows another user's link.
TEST(DetailRecordOpenTest, OddFilesInPlaceAreRefusedAtOnce) {
    // Each case puts something other than a regular file at the record path. A FIFO is included
    // because a plain open of one waits for a writer, so the test passes only if both calls return
    // at once.
    fenrola::testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0660); }},
        {"folder", [](const std::string& p) { mkdir(p.c_str(), 0770); }},
        {"link to a device", [](const std::string& p) { symlink("/dev/null", p.c_str()); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh name per case, so no case meets what an earlier case left behind.
        const std::string path = dir / ("record" + std::to_string(n++) + ".jsonl");
        c.make(path);
        // Only the chip id is set, so the append has a minimal record to attempt.
        ActivationDetail detail;
        detail.chipId = "0102";
        EXPECT_FALSE(AppendDetailRecordTo(path, detail));
        EXPECT_TRUE(ReadDetailRecords(path).empty());
    }
}
