/*
 * Reads values from small XML configuration files by plain text search rather than a parser.
 * XmlConfigValue strips comments and walks the <section> tags whose name attribute matches. Inside
 * each one it looks for a <value> with the key's name and returns that value's trimmed text.
 * ReadConfigString tries the per-user file before the machine-wide one, and ParseFourPartVersion
 * checks and reads a dotted four-number version.
 */
#include "lib/XmlConfig.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "lib/Environment.h"
#include "lib/FileAndDirectory.h"

namespace Quarvel {

namespace {

// The text with every <!-- ... --> taken out; an unclosed one ends it.
std::string WithoutComments(const std::string& xml) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t open = xml.find("<!--", pos);
        if (open == std::string::npos) {
            out.append(xml, pos, std::string::npos);
            return out;
        }
        out.append(xml, pos, open - pos);
        const size_t close = xml.find("-->", open + 4);
        // An unclosed comment drops everything from its opening on: "a<!--b" gives "a", while
        // "a<!--x-->b" gives "ab".
        if (close == std::string::npos) return out;
        pos = close + 3;
    }
}

// The attribute name="..." (either quote) of the tag that starts at pos.
std::string NameOf(const std::string& xml, size_t pos, size_t tagEnd) {
    for (size_t at = xml.find("name", pos); at != std::string::npos && at < tagEnd; at = xml.find("name", at + 4)) {
        // The character before must be a blank, so "myname=" is not taken for the attribute.
        if (!std::isspace(static_cast<unsigned char>(xml[at - 1]))) continue;
        size_t p = at + 4;
        while (p < tagEnd && std::isspace(static_cast<unsigned char>(xml[p]))) ++p;
        // A "name" not followed by = (blanks allowed) is skipped and the search moves on.
        if (p >= tagEnd || xml[p] != '=') continue;
        ++p;
        while (p < tagEnd && std::isspace(static_cast<unsigned char>(xml[p]))) ++p;
        if (p >= tagEnd || (xml[p] != '"' && xml[p] != '\'')) continue;
        // The value ends at the same quote character it began with, so name='a"b' gives a"b.
        const size_t close = xml.find(xml[p], p + 1);
        // A closing quote past the tag end gives no name at all rather than trying a later
        // attribute.
        if (close == std::string::npos || close > tagEnd) return "";
        return xml.substr(p + 1, close - p - 1);
    }
    return "";
}

// Start of the next element <tag ...> at or after pos, before limit.
size_t NextTag(const std::string& xml, const std::string& tag, size_t pos, size_t limit) {
    const std::string open = "<" + tag;
    for (size_t at = xml.find(open, pos); at != std::string::npos && at < limit; at = xml.find(open, at + 1)) {
        // The character after the tag name must be a blank, > or /, so "<sections" does not count
        // as "<section"; at the very end of the text it reads as NUL and fails.
        const char next = at + open.size() < xml.size() ? xml[at + open.size()] : '\0';
        if (std::isspace(static_cast<unsigned char>(next)) || next == '>' || next == '/') return at;
    }
    return std::string::npos;
}

} // namespace

std::string XmlConfigValue(const std::string& text, const std::string& section, const std::string& key) {
    const std::string xml = WithoutComments(text);
    for (size_t s = NextTag(xml, "section", 0, xml.size()); s != std::string::npos;
         s = NextTag(xml, "section", s + 1, xml.size())) {
        const size_t sectionTagEnd = xml.find('>', s);
        if (sectionTagEnd == std::string::npos) break;
        // Nameless, differently named and self-closing sections are skipped; sections of the same
        // name are searched in order until one holds the key.
        if (NameOf(xml, s, sectionTagEnd) != section || xml[sectionTagEnd - 1] == '/') continue;
        // The first </section> after the tag ends the section; without one, the section runs to
        // the end of the text.
        const size_t sectionEnd = std::min(xml.find("</section>", sectionTagEnd), xml.size());
        for (size_t v = NextTag(xml, "value", sectionTagEnd, sectionEnd); v != std::string::npos;
             v = NextTag(xml, "value", v + 1, sectionEnd)) {
            const size_t valueTagEnd = xml.find('>', v);
            // A value tag whose > lies past the section end ends the search in this section.
            if (valueTagEnd == std::string::npos || valueTagEnd > sectionEnd) break;
            if (NameOf(xml, v, valueTagEnd) != key) continue;
            // A self-closing value with the key's name returns empty at once, without looking at
            // later sections.
            if (xml[valueTagEnd - 1] == '/') return "";
            const size_t valueEnd = xml.find("</value>", valueTagEnd);
            // A missing </value> before the section end also returns empty.
            if (valueEnd == std::string::npos || valueEnd > sectionEnd) return "";
            const std::string value = xml.substr(valueTagEnd + 1, valueEnd - valueTagEnd - 1);
            const size_t first = value.find_first_not_of(" \t\r\n");
            if (first == std::string::npos) return "";
            // Trims blanks, tabs and line breaks at both ends: two spaces, "on" and a line feed
            // give "on".
            return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
        }
    }
    return "";
}

bool ParseFourPartVersion(const std::string& text, int (&numbers)[4]) {
    int parsed[4];
    const char* p = text.data();
    const char* const end = p + text.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            // Each part after the first needs a dot in front; "1.2.3" fails here at i = 3 because
            // the text has ended.
            if (p == end || *p != '.') return false;
            ++p;
        }
        // from_chars takes no sign, blank or "+" in front and reports a value beyond int.
        if (p == end || !std::isdigit(static_cast<unsigned char>(*p))) return false;
        const std::from_chars_result res = std::from_chars(p, end, parsed[i]);
        // A part beyond int's range, such as 3000000000, fails here.
        if (res.ec != std::errc()) return false;
        p = res.ptr;
    }
    if (p != end) return false;
    // Copied only now, so numbers keeps its old contents on every failure.
    std::copy(std::begin(parsed), std::end(parsed), std::begin(numbers));
    return true;
}

std::string ReadConfigString(const std::string& name, const std::string& section, const std::string& key) {
    std::vector<std::string> files;
    // Read by the worker when it loads the module: the start-up copy, not getenv.
    const std::string home = EnvironmentValue("HOME");
    // The user's file is tried first, so it overrides the machine-wide one; without HOME only the
    // machine-wide file is read.
    if (!home.empty()) files.push_back(CombinePaths(home, ".quarvel/" + name + "/config"));
    files.push_back(CombinePaths(GetAllUsersDir(), "quarvel/" + name + "/config"));
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        std::string value = XmlConfigValue(text.str(), section, key);
        // An empty value counts as absent, so an empty entry in the user's file still lets the
        // machine-wide value through.
        if (!value.empty()) return value;
    }
    return "";
}

} // namespace Quarvel
