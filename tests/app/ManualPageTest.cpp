// The manual page as the help window shows it without a browser, and the
// network check that decides between the online page and the manual.
#include "app/ManualPage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// A section heading starts at column 0, body text is indented by 7 spaces and the body of a tagged
// paragraph by 14.
TEST(ManualPageTest, RendersTheMacrosOfTheProgramsPage) {
    struct RenderCase {
        const char* what;
        const char* roff;
        const char* text;
    };
    const RenderCase cases[] = {
        {"title and section", ".TH QUARVEL-FENROLA 1 \"December 2026\"\n.SH NAME\nquarvel-fenrola \\- activate\n",
         "QUARVEL-FENROLA(1)\n\nNAME\n       quarvel-fenrola - activate\n"},
        {"fonts and quotes go, words are filled",
         ".SH X\nPress\n\\(lqAktivieren\\(rq\n.B now\nand\n.BR \\-\\-json \" ,\" plain\n",
         "X\n       Press \xE2\x80\x9C"
         "Aktivieren\xE2\x80\x9D now and --json ,plain\n"},
        {"tagged paragraph",
         ".SH OPTIONS\n.TP\n.BI \\-UID \" number\"\nActivate for a UID.\n.TP\n.B \\-\\-json\nJSON.\n",
         "OPTIONS\n       -UID number\n              Activate for a UID.\n\n       --json\n              JSON.\n"},
        {"paragraphs and line breaks", ".SH D\none\n.PP\ntwo\n.br\nthree\n",
         "D\n       one\n\n       two\n       three\n"},
        {"comments and unknown requests", ".\\\" a comment\n.SH D\n.ad l\ntext \\fBbold\\fR \\e end\n",
         "D\n       text bold \\ end\n"},
        {"no-fill block kept as it stands", ".SH E\n.nf\n  a   b\nc\n.fi\nd e\n",
         "E\n         a   b\n       c\n       d e\n"},
    };
    // The case name is printed when the rendered text differs.
    for (const RenderCase& c : cases) EXPECT_EQ(RenderManPage(c.roff), c.text) << c.what;

    // Long text wraps at the width, under its indent.
    const std::string wrapped = RenderManPage(".SH W\naaaa bbbb cccc dddd eeee\n", 20);
    // Width 20: the indent of 7 plus "aaaa bbbb" makes 16, and adding " cccc" would make 21, so
    // cccc starts a new line.
    EXPECT_EQ(wrapped, "W\n       aaaa bbbb\n       cccc dddd\n       eeee\n");
}

// The program's own page: nothing of roff is left, every section is there.
TEST(ManualPageTest, TheProgramsPageReadsAsText) {
    // FENROLA_SOURCE_DIR is given at compile time and points at the source tree that holds the
    // program's page.
    std::ifstream in(std::string(FENROLA_SOURCE_DIR) + "/dist/quarvel-fenrola.1");
    std::ostringstream roff;
    roff << in.rdbuf();
    // An empty page means the file was not read; without this check the checks for leftover roff
    // below would pass on nothing.
    ASSERT_FALSE(roff.str().empty());
    const std::string text = RenderManPage(roff.str());
    // Newlines on both sides require each heading to stand on its own line.
    for (const char* section : {"\nNAME\n", "\nSYNOPSIS\n", "\nDESCRIPTION\n", "\nOPTIONS\n"})
        EXPECT_NE(text.find(section), std::string::npos) << section;
    // Escapes and request lines of roff that must not survive rendering.
    for (const char* roffLeft : {"\\-", "\\f", "\n.", "\\(", "\\&"})
        EXPECT_EQ(text.find(roffLeft), std::string::npos) << roffLeft;
    EXPECT_NE(text.find("--list-readers"), std::string::npos);
    std::istringstream lines(text);
    // Every rendered line stays within 110 characters.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 110u) << line;
}

TEST(ManualPageTest, DefaultRouteMeansANetwork) {
    // The tables use this header's column layout; "default route down" differs from "default route
    // up" only in the Flags column.
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct RouteCase {
        const char* what;
        std::string table;
        bool network;
    };
    const RouteCase cases[] = {
        {"default route up", header + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", true},
        {"only the local net", header + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", false},
        {"default route down", header + "eth0\t00000000\t0102A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", false},
        {"empty table", header, false},
        {"nothing readable", "", false},
    };
    // A table with only the header, or no text at all, means no network.
    for (const RouteCase& c : cases) EXPECT_EQ(HasDefaultRoute(c.table), c.network) << c.what;
}

} // namespace
