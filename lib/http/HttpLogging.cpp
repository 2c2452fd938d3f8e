#include "lib/http/HttpLogging.h"

#include "lib/LogText.h"

namespace LibHttp2 {

// Set once at start-up, before any request; only read afterwards.
static LogFunc pt2LogError = nullptr;
static LogFunc pt2LogMessage = nullptr;
static LogFunc pt2LogDebug = nullptr;

void SetErrorLoggingFunc(LogFunc func) { pt2LogError = func; }
void SetMessageLoggingFunc(LogFunc func) { pt2LogMessage = func; }
void SetDebugLoggingFunc(LogFunc func) { pt2LogDebug = func; }

void LogError(const std::string& text) {
    if (pt2LogError) pt2LogError(text.c_str());
}

void LogMessage(const std::string& text) {
    if (pt2LogMessage) pt2LogMessage(text.c_str());
}

void LogDebug(const std::string& text) {
    if (pt2LogDebug) pt2LogDebug(text.c_str());
}

void LogTraceText(const std::string& mark, const std::string& text) {
    if (!pt2LogDebug) return;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        const size_t next = end == std::string::npos ? text.size() : end + 2;
        if (end == std::string::npos) end = text.size();
        // A lone line feed ends a line as well; a lone CR inside a line is escaped.
        const size_t feed = text.find('\n', start);
        if (feed != std::string::npos && feed < end) {
            LogDebug(mark + Quarvel::LogSafeText(text.substr(start, feed - start)));
            start = feed + 1;
            continue;
        }
        LogDebug(mark + Quarvel::LogSafeText(text.substr(start, end - start)));
        start = next;
    }
}

} // namespace LibHttp2
