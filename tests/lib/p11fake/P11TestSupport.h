/*
 * Converts between hex text and bytes through the library's own functions and collects the
 * wrapper's error and message lines. P11LogCapture hooks its static callbacks on construction and
 * unhooks them on destruction. The lines go to two function-local static lists that every instance
 * shares, which the constructor and Clear empty.
 */
#pragma once
// Test helpers for the wrapper and the card layer: hex conversion and a
// collector for the wrapper's lines (the application log's is in AppLog.h).
#include <algorithm>
#include <string>
#include <vector>

#include "lib/HexConversion.h"
#include "lib/scPKCS11Logging.h"
#include "support/AppLog.h"

namespace fenrola::testsupport {

using Bytes = std::vector<unsigned char>;

// The output holds only what HexStr2BinData makes of the text; an unpaired last digit is dropped.
inline Bytes Hex(const std::string& text) {
    Bytes bytes;
    Quarvel::HexStr2BinData(text, bytes);
    return bytes;
}

inline std::string ToHex(const Bytes& bytes) {
    std::string text;
    Quarvel::BinData2HexStr(bytes, text);
    return text;
}

// Collects what the wrapper logs through its hooks.
class P11LogCapture {
public:
    // The lists are emptied before hooking, so lines from an earlier capture never reach a test.
    P11LogCapture() {
        Errors().clear();
        Messages().clear();
        Quarvel::scPKCS11Logging::SetErrorLoggingFunc(&OnError);
        Quarvel::scPKCS11Logging::SetMessageLoggingFunc(&OnMessage);
    }
    ~P11LogCapture() {
        Quarvel::scPKCS11Logging::SetErrorLoggingFunc(nullptr);
        Quarvel::scPKCS11Logging::SetMessageLoggingFunc(nullptr);
    }
    P11LogCapture(const P11LogCapture&) = delete;
    P11LogCapture& operator=(const P11LogCapture&) = delete;

    static std::vector<std::string>& Errors() {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::vector<std::string>& Messages() {
        static std::vector<std::string> lines;
        return lines;
    }
    static bool HasError(const std::string& line) { return Contains(Errors(), line); }
    static bool HasMessage(const std::string& line) { return Contains(Messages(), line); }
    static void Clear() {
        Errors().clear();
        Messages().clear();
    }

private:
    // Compares whole lines exactly; a line that only contains the text does not count.
    static bool Contains(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static void OnError(const char* text) { Errors().push_back(text); }
    static void OnMessage(const char* text) { Messages().push_back(text); }
};

} // namespace fenrola::testsupport
