// Every number the documentation shows after -UID, -GLN or -STR passes the
// program's input checks (the UID check digit included), so that a copied
// example activates instead of stopping at the first check.
#include "app/InputValidation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Example {
    std::string option;  // "UID", "GLN", "STR"
    std::string number;
};

// Values after the options, in plain text, Markdown and roff ("\-UID");
// quoted values may hold spaces. Placeholders ("<number>", "$NUMBER",
// ".BI \-UID " number"") have no digit and are no examples.
std::vector<Example> ExamplesIn(const std::string& text) {
    static const std::regex option(R"re((?:^|[^\w-])\\?-(UID|GLN|STR)(?:=|[ \t]+)(?:"([^"]*)"|([^\s"`|]+)))re");
    std::vector<Example> examples;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
        const std::string value = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
        if (value.find_first_of("0123456789") == std::string::npos) continue;
        if (value.find_first_of("<$") != std::string::npos) continue;
        examples.push_back({(*it)[1].str(), value});
    }
    return examples;
}

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DocsExamplesTest, FindsTheExamplesOfEachForm) {
    struct Case {
        const char* text;
        std::vector<std::string> numbers;
    };
    const Case cases[] = {
        {"quarvel-fenrola -UID ATU12345675 -Email a@b.at", {"ATU12345675"}},
        {"quarvel\\-fenrola \\-UID \"ATU 1234 5675\" \\-Email x", {"ATU 1234 5675"}},
        {"`-GLN 9110012345677` and -STR=98765/4321", {"9110012345677", "98765/4321"}},
        {"\\-\\-wait\\-card=120 \\-GLN 9110012345677 \\e", {"9110012345677"}},
        {".BI \\-UID \" number\"\n-UID <number> -STR \"$NUMBER\" | `-UID\\|-GLN\\|-STR <number>`", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> found;
        for (const Example& e : ExamplesIn(c.text)) found.push_back(e.number);
        EXPECT_EQ(found, c.numbers) << c.text;
    }
}

TEST(DocsExamplesTest, EveryDocumentedNumberPassesTheChecks) {
    struct Document {
        const char* path;
        size_t atLeast;  // examples the file is known to hold
    };
    const Document documents[] = {
        {"README.md", 1},
        {"dist/quarvel-fenrola.1", 2},
        {"dist/README.operator", 3},
        {"testbed/README.md", 1},
    };
    for (const Document& d : documents) {
        const std::string text = Read(std::string(FENROLA_SOURCE_DIR) + "/" + d.path);
        ASSERT_FALSE(text.empty()) << d.path;
        const std::vector<Example> examples = ExamplesIn(text);
        EXPECT_GE(examples.size(), d.atLeast) << d.path;
        for (const Example& e : examples) {
            const char* kind = e.option == "UID" ? "UID" : e.option == "GLN" ? "GLN" : "Steuernummer";
            std::string number = e.number;
            const ValidationResult result = ValidateActivationInput(KindIndexOf(kind), number, "office@example.at");
            EXPECT_TRUE(result.ok) << d.path << ": -" << e.option << " " << e.number << ": " << result.text;
        }
    }
}

} // namespace
