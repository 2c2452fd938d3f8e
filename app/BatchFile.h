#pragma once
// The provisioning station's batch file: one card per line,
//   kind;number;email;token serial
// with kind UID, GLN or STR. Blank lines and lines starting with "#" are
// comments; a first line whose first field is "kind" is a header. Only the
// shape is checked here; the number and e-mail go through the program's
// input checks like typed ones.
#include <string>
#include <vector>

struct BatchEntry {
    int lineNumber = 0;
    std::string kind;   // "UID", "GLN" or "Steuernummer", as the activation takes it
    std::string number; // as written (blanks around it removed)
    std::string email;
    std::string tokenSerial; // as written
};

struct BatchProblem {
    int lineNumber = 0;
    std::string text; // why the line is not usable, one line
};

struct BatchFile {
    std::vector<BatchEntry> entries;
    std::vector<BatchProblem> problems;
};

BatchFile ParseBatch(const std::string& text);
// false (and error) when the file cannot be read at all.
bool ReadBatchFile(const std::string& path, BatchFile& batch, std::string& error);
