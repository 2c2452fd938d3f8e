#pragma once
// Looking at texts the code under test wrote: lines, fixed shapes, time stamps.
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace fenrola::testsupport {

// The lines of a text, without their line ends.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// '#' in the pattern stands for one decimal digit; everything else must match as it is.
inline bool MatchesShape(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool ok = pattern[i] == '#' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
        if (!ok) return false;
    }
    return true;
}

// A time as strftime writes it, in local time or in UTC.
inline std::string FormatTime(time_t t, const char* format, bool utc = false) {
    struct tm parts;
    if (utc)
        gmtime_r(&t, &parts);
    else
        localtime_r(&t, &parts);
    char text[128];
    return std::string(text, std::strftime(text, sizeof text, format, &parts));
}

} // namespace fenrola::testsupport
