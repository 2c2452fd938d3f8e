// The middleware configuration scanner: which text counts as the value.
#include "lib/XmlConfig.h"

#include <gtest/gtest.h>

#include <string>

using Quarvel::XmlConfigValue;

namespace {

// A configuration file whose "Selvio Client" section holds body.
std::string Config(const std::string& body) {
    // Config puts body in a second section, after an "Other" section that has its own Version key
    // set to 9.9.9.9. A scanner that took the first Version anywhere in the file would therefore
    // fail every case that expects a value from the wanted section.
    return "<?xml version=\"1.0\"?>\n<config>\n  <section name=\"Other\">\n"
           "    <value name=\"Version\">9.9.9.9</value>\n  </section>\n"
           "  <section name=\"Selvio Client\">\n" +
           body + "\n  </section>\n</config>\n";
}

// The expected values set the scanner's rules. Whitespace around the value is trimmed. A
// self-closing or missing key gives an empty string. Text inside an XML comment is skipped, even a
// commented section end or a whole commented section. Comments inside a value are dropped from it.
// An unterminated comment hides everything after its start but nothing before it.
TEST(XmlConfig, ValueOfSectionAndKey) {
    struct Case {
        const char* name;
        std::string xml;
        std::string value;
    } cases[] = {
        {"plain", Config("<value name=\"Path\">/opt</value><value name=\"Version\"> 4.0.2.7 </value>"), "4.0.2.7"},
        {"single quotes, self-closing", Config("<value name='Version'/>"), ""},
        {"other key only", Config("<value name=\"Path\">/opt</value>"), ""},
        {"value only in a comment", Config("<!-- <value name=\"Version\">1.2.3.4</value> -->"), ""},
        {"value after a comment",
         Config("<!-- <value name=\"Version\">1.2.3.4</value> -->\n"
                "<value name=\"Version\">4.0.2.7</value>"),
         "4.0.2.7"},
        {"comment inside the value", Config("<value name=\"Version\"><!-- was 3.1 -->4.0.2.7<!----></value>"),
         "4.0.2.7"},
        {"commented section end", Config("<!-- </section> --><value name=\"Version\">4.0.2.7</value>"), "4.0.2.7"},
        {"commented section",
         "<config><!-- <section name=\"Selvio Client\"><value name=\"Version\">1.2.3.4"
         "</value></section> --></config>",
         ""},
        {"unterminated comment before", Config("<!-- <value name=\"Version\">1.2.3.4</value>"), ""},
        {"unterminated comment in the value", Config("<value name=\"Version\">4.0<!-- .2.7</value>"), ""},
        {"unterminated comment after", Config("<value name=\"Version\">4.0.2.7</value>") + "<!-- trailing", "4.0.2.7"},
        {"not xml", "Version=4.0.2.7", ""},
    };
    // All cases share one EXPECT line, so SCOPED_TRACE adds the case name to any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(XmlConfigValue(c.xml, "Selvio Client", "Version"), c.value);
    }
}

// The middleware's version: four in-range numbers or nothing (no wrap-around).
TEST(XmlConfig, FourPartVersion) {
    // Accepted text is exactly four decimal parts made only of digits, each at most INT_MAX;
    // leading zeros are allowed ("020" gives 20). A sign, a space, a hex prefix, an empty part, a
    // wrong part count or trailing text makes it fail.
    struct Case {
        const char* text;
        bool ok;
        int numbers[4];
    } cases[] = {
        {"4.0.2.7", true, {4, 0, 2, 7}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"10.020.3.4", true, {10, 20, 3, 4}},
        {"2147483647.1.2.2147483647", true, {2147483647, 1, 2, 2147483647}},
        {"2147483648.1.2.3", false, {}}, // one beyond int
        {"1.2.3.99999999999999999999", false, {}},
        {"3.1", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1..3.4", false, {}},
        {"1.2.3.", false, {}},
        {".1.2.3", false, {}},
        {"-1.2.3.4", false, {}},
        {"+1.2.3.4", false, {}},
        {"1.2.-3.4", false, {}},
        {" 1.2.3.4", false, {}},
        {"1.2.3.4 ", false, {}},
        {"1.2.3.4beta", false, {}},
        {"0x1.2.3.4", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // No accepted text yields -5, so prefilling with it lets the loop below show that a
        // refused text writes none of the four numbers, not even the parts parsed before the
        // faulty one.
        int numbers[4] = {-5, -5, -5, -5};
        EXPECT_EQ(Quarvel::ParseFourPartVersion(c.text, numbers), c.ok);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(numbers[i], c.ok ? c.numbers[i] : -5) << "part " << i;
    }
}

} // namespace
