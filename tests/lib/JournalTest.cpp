// The journal entry of an activation, as the journal itself receives it: a
// private mount namespace gets its own /run with a datagram socket at the
// journal's socket path, and the test decodes the native protocol there.
#include "lib/Journal.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/Isolated.h"
#include "support/JournalReceiver.h"

using fenrola::testsupport::RunIsolated;
using fenrola::testsupport::RunningAsRoot;
using namespace fenrola::testsupport;

namespace {

TEST(JournalTest, ActivationArrivesWithItsFields) {
    // Root is needed for the private /run, so other users skip rather than fail.
    if (!RunningAsRoot()) GTEST_SKIP() << "a private /run with a journal socket needs root (CI runs as root)";
    struct Case {
        const char* name;
        // In order: success flag, error code, prefix, number, chip id, token serial, certificate
        // serial, user and version, as the expected fields of the first case show.
        Quarvel::JournalActivation activation;
        std::map<std::string, std::string> expected;
    };
    // PRIORITY follows the result: 6 for success and 3 for failure, the syslog info and error
    // levels.
    const Case cases[] = {
        {"success",
         {true, 0, "UID", "ATU12345675", "0102030405060708090A0B0C", "1234567890ABCDEF", "0x1F2E", "kasse1", "1.4.0"},
         {{"MESSAGE_ID", Quarvel::kActivationMessageId},
          {"PRIORITY", "6"},
          {"SYSLOG_IDENTIFIER", "quarvel-fenrola"},
          {"FENROLA_RESULT", "success"},
          {"FENROLA_ERROR_CODE", "0"},
          {"FENROLA_PREFIX", "UID"},
          {"FENROLA_NUMBER", "ATU12345675"},
          {"FENROLA_CHIP_ID", "0102030405060708090A0B0C"},
          {"FENROLA_TOKEN_SERIAL", "1234567890ABCDEF"},
          {"FENROLA_CERTIFICATE_SERIAL", "0x1F2E"},
          {"FENROLA_USER", "kasse1"},
          {"FENROLA_VERSION", "1.4.0"},
          {"MESSAGE", "Fenrola card activation success for UID ATU12345675 (error code 0)"}}},
        // A value with a line break (a module's serial) stays inside its field.
        {"failure with a line break in a value",
         {false, 3, "GLN", "9012345000004", "", "SER\nFENROLA_RESULT=success", "", "kasse2", "1.4.0"},
         {{"PRIORITY", "3"},
          {"FENROLA_RESULT", "failure"},
          {"FENROLA_ERROR_CODE", "3"},
          {"FENROLA_TOKEN_SERIAL", "SER\\nFENROLA_RESULT=success"},
          {"FENROLA_CHIP_ID", ""},
          {"FENROLA_CERTIFICATE_SERIAL", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each step inside the isolated run returns a label when it fails, and the assertion below
        // prints that label instead of a journal entry.
        const std::string answer = RunIsolated({true, 0, 0}, [&]() -> std::string {
            if (!PrivateRun()) return "no private /run";
            const int fd = JournalSocket();
            if (fd < 0) return "no receiver";
            if (!Quarvel::SendActivationToJournal(c.activation)) return "not sent";
            return ReceiveJournalEntry(fd, 5000);
        });
        // Only a received entry contains this field, so any failure label stops the case here.
        ASSERT_NE(answer.find("FENROLA_RESULT="), std::string::npos) << answer;
        const auto fields = JournalFields(answer);
        for (const auto& [name, value] : c.expected) {
            ASSERT_TRUE(fields.count(name)) << name << " missing in " << answer;
            EXPECT_EQ(fields.at(name), value) << name;
        }
        // Both cases carry all thirteen fields of the success case, empty ones included, so the
        // line break in the serial adds no field: it arrives escaped as backslash-n, and
        // FENROLA_RESULT stays failure.
        EXPECT_EQ(fields.size(), 13u) << answer;
    }
}

// Where no journal runs nothing is sent and nothing is said.
TEST(JournalTest, NoJournalIsSkippedSilently) {
    if (!RunningAsRoot()) GTEST_SKIP() << "a private /run without a journal needs root (CI runs as root)";
    const std::string answer = RunIsolated({true, 0, 0}, [&]() -> std::string {
        if (!PrivateRun()) return "no private /run";
        // Standard error is captured inside the isolated run, so any warning printed there comes
        // back as part of the answer.
        testing::internal::CaptureStderr();
        const bool sent = Quarvel::SendActivationToJournal({true, 0, "UID", "ATU1", "", "", "", "u", "1"});
        const std::string said = testing::internal::GetCapturedStderr();
        return std::string(sent ? "sent" : "skipped") + ";" + said;
    });
    // "skipped;" means the send returned false and nothing was printed.
    EXPECT_EQ(answer, "skipped;");
}

} // namespace
