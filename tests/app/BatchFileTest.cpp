// The batch file's lines: what is taken, what is refused with its line number.
#include "app/BatchFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Covers a leading UTF-8 byte-order mark, CRLF and LF endings, the header as first line, a '#'
// comment, a blank line, blanks around fields, lower-case "gln", "STR" taken as "Steuernummer",
// and a last line with no newline.
TEST(BatchFileTest, TakesCardLinesSkipsCommentsAndTheHeader) {
    const BatchFile batch = ParseBatch(
        "\xEF\xBB\xBF"
        "kind;number;email;token serial\r\n"
        "# first shop\n"
        "\n"
        "UID; ATU12345675 ;kasse1@example.at;8127716231689852\r\n"
        "  gln;4099876543212;kasse2@example.at;AbC123\n"
        "STR;98765/4321;buero@example.at;0000000000000001\n"
        "Steuernummer;98765/4321;buero@example.at;0000000000000002");
    // The streamed message is evaluated only when the check fails, so problems[0] is read only
    // when a problem exists.
    EXPECT_TRUE(batch.problems.empty()) << batch.problems[0].text;
    struct Expected {
        int line;
        const char* kind;
        const char* number;
        const char* email;
        const char* serial;
    };
    // Line numbers count every physical line, header, comment and blank included: the UID line is
    // the fourth, so it reports 4.
    const Expected expected[] = {
        {4, "UID", "ATU12345675", "kasse1@example.at", "8127716231689852"},
        {5, "GLN", "4099876543212", "kasse2@example.at", "AbC123"},
        {6, "Steuernummer", "98765/4321", "buero@example.at", "0000000000000001"},
        {7, "Steuernummer", "98765/4321", "buero@example.at", "0000000000000002"},
    };
    // Stops here on a size mismatch so the loop never indexes expected out of range.
    ASSERT_EQ(batch.entries.size(), std::size(expected));
    for (size_t i = 0; i < batch.entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(batch.entries[i].lineNumber, expected[i].line);
        EXPECT_EQ(batch.entries[i].kind, expected[i].kind);
        EXPECT_EQ(batch.entries[i].number, expected[i].number);
        EXPECT_EQ(batch.entries[i].email, expected[i].email);
        EXPECT_EQ(batch.entries[i].tokenSerial, expected[i].serial);
    }
}

TEST(BatchFileTest, RefusesBadLinesWithTheirNumbers) {
    const BatchFile batch = ParseBatch(
        "UID;ATU12345675;a@b.at;1111\n"              // 1 good
        "kind;number;email;token serial\n"           // 2 a header not first
        "UID;ATU12345675;a@b.at\n"                   // 3 three fields
        "UID;ATU12345675;a@b.at;2222;extra\n"        // 4 five fields
        "VAT;ATU12345675;a@b.at;3333\n"              // 5 unknown kind
        "UID;;a@b.at;4444\n"                         // 6 no number
        "UID;ATU12345675;;5555\n"                    // 7 no e-mail
        "UID;ATU12345675;a@b.at;\n"                  // 8 no serial
        "UID;ATU12345675;a@b.at;12345678901234567\n" // 9 serial too long
        "UID;ATU12345675;a@b.at;11 11\n"             // 10 blank in serial
        "GLN;4099876543212;a@b.at;1111\n");          // 11 card of line 1 again
    ASSERT_EQ(batch.entries.size(), 1u);
    EXPECT_EQ(batch.entries[0].lineNumber, 1);
    std::vector<int> lines;
    // Every problem text is non-empty and fits on one line.
    for (const BatchProblem& problem : batch.problems) {
        lines.push_back(problem.lineNumber);
        EXPECT_FALSE(problem.text.empty());
        EXPECT_EQ(problem.text.find('\n'), std::string::npos);
    }
    // One problem per refused line, in file order.
    EXPECT_EQ(lines, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // The repeat's problem names the line it repeats.
    EXPECT_NE(batch.problems.back().text.find("line 1"), std::string::npos) << batch.problems.back().text;
}

} // namespace
