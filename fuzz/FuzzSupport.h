#pragma once
// Shared by the fuzz targets: a silent logger 0 and a failure that libFuzzer
// reports with the input that caused it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/Logging.h"

namespace fenrola::fuzz {

// Logger 0 exists (the product logs through it) but writes nothing.
inline void QuietLogging() {
    Quarvel::LibLogging* log = Quarvel::LibLogging::GetHandle(0);
    log->Enabled(false);
    log->SetLoggingLevel(Quarvel::LOG_LEVEL_NONE);
}

[[noreturn]] inline void Fault(const std::string& what) {
    std::fprintf(stderr, "fuzz oracle: %s\n", what.c_str());
    std::abort();
}

inline void Check(bool condition, const char* what) {
    if (!condition) Fault(what);
}

inline std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

} // namespace fenrola::fuzz
