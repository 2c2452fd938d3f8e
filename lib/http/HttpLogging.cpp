#include "lib/http/HttpLogging.h"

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

} // namespace LibHttp2
