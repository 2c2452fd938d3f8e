/*
 * Turns the batch file's text into card entries and per-line problems. Each line that is not blank
 * or a "#" comment is trimmed, split on semicolons into trimmed fields, and checked in turn for
 * field count, kind, number and e-mail, serial shape, and a serial not named before (letter case
 * ignored). The first failing check gives the line's one problem, and parsing goes on with the
 * next line. ReadBatchFile reads the whole file and hands its text to ParseBatch; only a file that
 * cannot be opened or read makes it return false.
 */
#include "app/BatchFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/StringUtils.h"

namespace {

// Blanks are space, tab and CR, so a CRLF line loses its CR here; an all-blank text gives an empty
// string.
std::string Trim(const std::string& text) {
    const char* blanks = " \t\r";
    const size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// Always returns at least one field, and a trailing semicolon adds an empty last field: "a;;b;"
// gives "a", "", "b", "".
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t semicolon = line.find(';', start);
        fields.push_back(
            Trim(line.substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start)));
        if (semicolon == std::string::npos) return fields;
        start = semicolon + 1;
    }
}

// Serials compare ignoring letter case, as card selection compares them.
std::string SerialKey(const std::string& serial) {
    std::string key;
    for (unsigned char c : serial) key += static_cast<char>(std::toupper(c));
    return key;
}

// Case-insensitive: "str", "STR" and "Steuernummer" all give "Steuernummer"; anything unknown
// gives empty, which ParseBatch reports.
std::string KindOf(const std::string& field) {
    std::string upper = SerialKey(field);
    if (upper == "UID" || upper == "GLN") return upper;
    if (upper == "STR" || upper == "STEUERNUMMER") return "Steuernummer";
    return std::string();
}

} // namespace

BatchFile ParseBatch(const std::string& text) {
    BatchFile batch;
    std::map<std::string, int> serialLines;
    std::istringstream in(text);
    std::string raw;
    int lineNumber = 0;
    bool firstContent = true;
    while (std::getline(in, raw)) {
        ++lineNumber;
        // A byte order mark from a spreadsheet's export.
        if (lineNumber == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> fields = Fields(line);
        // Only the first non-comment line can be a header; a later line starting with "kind" is
        // data and fails the kind check.
        const bool header = firstContent && SerialKey(fields[0]) == "KIND";
        firstContent = false;
        if (header) continue;
        auto problem = [&](const std::string& why) { batch.problems.push_back({lineNumber, why}); };
        if (fields.size() != 4) {
            problem("expected 4 fields kind;number;email;token serial, found " + std::to_string(fields.size()));
            continue;
        }
        BatchEntry entry;
        entry.lineNumber = lineNumber;
        entry.kind = KindOf(fields[0]);
        entry.number = fields[1];
        entry.email = fields[2];
        entry.tokenSerial = fields[3];
        if (entry.kind.empty()) {
            problem("unknown kind \"" + fields[0] + "\" (UID, GLN or STR)");
            continue;
        }
        if (entry.number.empty() || entry.email.empty()) {
            problem(entry.number.empty() ? "the number is missing" : "the e-mail address is missing");
            continue;
        }
        // The fields are already trimmed, so this catches blanks inside the serial only.
        if (entry.tokenSerial.empty() || entry.tokenSerial.size() > 16 ||
            entry.tokenSerial.find_first_of(" \t") != std::string::npos) {
            problem("the token serial must have 1 to 16 characters without blanks");
            continue;
        }
        const auto seen = serialLines.emplace(SerialKey(entry.tokenSerial), lineNumber);
        if (!seen.second) {
            problem("card " + entry.tokenSerial + " is named in line " + std::to_string(seen.first->second) +
                    " already");
            continue;
        }
        batch.entries.push_back(entry);
    }
    return batch;
}

bool ReadBatchFile(const std::string& path, BatchFile& batch, std::string& error) {
    // Binary mode keeps every byte, including CR, which Trim then removes from each line.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Only bad() counts: reaching the end of the file is no error.
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    batch = ParseBatch(text.str());
    return true;
}
