// The middleware configuration scanner: which text counts as the value.
#include "lib/XmlConfig.h"

#include <gtest/gtest.h>

#include <string>

using Quarvel::XmlConfigValue;

namespace {

// A configuration file whose "Selvio Client" section holds body.
std::string Config(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<config>\n  <section name=\"Other\">\n"
           "    <value name=\"Version\">9.9.9.9</value>\n  </section>\n"
           "  <section name=\"Selvio Client\">\n" + body + "\n  </section>\n</config>\n";
}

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
        {"value after a comment", Config("<!-- <value name=\"Version\">1.2.3.4</value> -->\n"
                                         "<value name=\"Version\">4.0.2.7</value>"),
         "4.0.2.7"},
        {"comment inside the value", Config("<value name=\"Version\"><!-- was 3.1 -->4.0.2.7<!----></value>"),
         "4.0.2.7"},
        {"commented section end", Config("<!-- </section> --><value name=\"Version\">4.0.2.7</value>"), "4.0.2.7"},
        {"commented section", "<config><!-- <section name=\"Selvio Client\"><value name=\"Version\">1.2.3.4"
                              "</value></section> --></config>",
         ""},
        {"unterminated comment before", Config("<!-- <value name=\"Version\">1.2.3.4</value>"), ""},
        {"unterminated comment in the value", Config("<value name=\"Version\">4.0<!-- .2.7</value>"), ""},
        {"unterminated comment after", Config("<value name=\"Version\">4.0.2.7</value>") + "<!-- trailing", "4.0.2.7"},
        {"not xml", "Version=4.0.2.7", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(XmlConfigValue(c.xml, "Selvio Client", "Version"), c.value);
    }
}

} // namespace
