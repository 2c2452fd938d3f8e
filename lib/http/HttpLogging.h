#pragma once
// Logging hooks of the HTTP library. The library never writes a log itself:
// the application installs its own functions here at start-up.
#include <string>

namespace LibHttp2 {

using LogFunc = void (*)(const char*);

void SetErrorLoggingFunc(LogFunc func);
void SetMessageLoggingFunc(LogFunc func);
void SetDebugLoggingFunc(LogFunc func);

// Each calls its hook with the text when the hook is set.
void LogError(const std::string& text);
void LogMessage(const std::string& text);
void LogDebug(const std::string& text);

// A piece of libcurl's trace (headers sent or received, its own notes) at
// debug level: one entry per line, each escaped and cut (LogSafeText) and
// started with mark.
void LogTraceText(const std::string& mark, const std::string& text);

} // namespace LibHttp2
