// Every number the documentation shows after -UID, -GLN or -STR passes the
// program's input checks (the UID check digit included), so that a copied
// example activates instead of stopping at the first check.
#include "app/InputValidation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Example {
    std::string option; // "UID", "GLN", "STR"
    std::string number;
};

// Values after the options, in plain text, Markdown and roff ("\-UID");
// quoted values may hold spaces. Placeholders ("<number>", "$NUMBER",
// ".BI \-UID " number"") have no digit and are no examples.
std::vector<Example> ExamplesIn(const std::string& text) {
    auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
    std::vector<Example> examples;
    for (size_t dash = text.find('-'); dash != std::string::npos; dash = text.find('-', dash + 1)) {
        const std::string option = text.substr(dash + 1, 3);
        if (option != "UID" && option != "GLN" && option != "STR") continue;
        // The option stands alone: "-UID", "\-UID" (roff), not "--UID" or "x-UID".
        size_t before = dash;
        if (before > 0 && text[before - 1] == '\\') --before;
        if (before > 0 && wordChar(text[before - 1])) continue;
        size_t pos = dash + 4;
        if (pos < text.size() && text[pos] == '=') {
            ++pos;
        } else {
            const size_t start = pos;
            while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
            if (pos == start) continue;
        }
        std::string value;
        if (pos < text.size() && text[pos] == '"') {
            const size_t end = text.find('"', pos + 1);
            if (end == std::string::npos) continue;
            value = text.substr(pos + 1, end - pos - 1);
        } else {
            const size_t end = text.find_first_of(" \t\r\n\"`|", pos);
            value = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        }
        if (value.find_first_of("0123456789") == std::string::npos) continue;
        if (value.find_first_of("<$") != std::string::npos) continue;
        examples.push_back({option, value});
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
        size_t atLeast; // examples the file is known to hold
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
