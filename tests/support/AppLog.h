#pragma once
// The application's logger 0 in tests: the hooks through which the program
// routes the lower layers' texts into it, and a capture of its lines.
#include <string>
#include <vector>

#include "lib/Logging.h"
#include "lib/http/HttpLogging.h"
#include "lib/scPKCS11Logging.h"
#include "support/TempDir.h"

namespace fenrola::testsupport {

inline Quarvel::LibLogging* Logger() { return Quarvel::LibLogging::GetHandle(0); }

// For SetErrorLoggingFunc and its kin, as the application installs them.
inline void ToError(const char* text) { Logger()->LogError(text); }
inline void ToMessage(const char* text) { Logger()->LogMessage(text); }
inline void ToDebug(const char* text) { Logger()->LogDebug(text); }

// Logger 0's buffered lines, oldest first.
inline std::vector<Quarvel::LogEntry> AppLogEntries() {
    const auto newestFirst = Logger()->GetLogBuffer();
    return std::vector<Quarvel::LogEntry>(newestFirst.rbegin(), newestFirst.rend());
}

// The texts of logger 0's buffered lines of one type, oldest first.
inline std::vector<std::string> AppLogLines(Quarvel::DebugLevel type) {
    std::vector<std::string> lines;
    for (const auto& entry : AppLogEntries())
        if (entry.type == type) lines.push_back(entry.message);
    return lines;
}

// The newest error line in logger 0's buffer; empty when there is none.
inline std::string LastAppError() {
    for (const auto& entry : Logger()->GetLogBuffer())
        if (entry.type == Quarvel::DBG_ERROR) return entry.message;
    return std::string();
}

// Logger 0 writing to file and keeping its lines in the buffer (newest first),
// with the HTTP library's texts routed into it as the application routes
// them at start-up; undone at the end.
class RoutedAppLog {
public:
    RoutedAppLog(const std::string& file, std::size_t size) {
        Logger()->Init(file, size, false);
        Logger()->Enabled(true);
        Logger()->SetLoggingLevel(Quarvel::LOG_LEVEL_ALL);
        Logger()->LogToBuffer(Quarvel::LOG_BUFFER_ONLY, size);
        Logger()->ClearLogBuffer();
        LibHttp2::SetErrorLoggingFunc(&ToError);
        LibHttp2::SetMessageLoggingFunc(&ToMessage);
        LibHttp2::SetDebugLoggingFunc(&ToDebug);
    }
    ~RoutedAppLog() {
        LibHttp2::SetErrorLoggingFunc(nullptr);
        LibHttp2::SetMessageLoggingFunc(nullptr);
        LibHttp2::SetDebugLoggingFunc(nullptr);
        Logger()->Enabled(false);
        Logger()->ClearLogBuffer();
    }
    RoutedAppLog(const RoutedAppLog&) = delete;
    RoutedAppLog& operator=(const RoutedAppLog&) = delete;
};

// The PKCS#11 wrapper's texts routed into logger 0 as well, while this lives.
class RoutedPkcs11Log {
public:
    RoutedPkcs11Log() {
        Quarvel::scPKCS11Logging::SetErrorLoggingFunc(&ToError);
        Quarvel::scPKCS11Logging::SetMessageLoggingFunc(&ToMessage);
    }
    ~RoutedPkcs11Log() {
        Quarvel::scPKCS11Logging::SetErrorLoggingFunc(nullptr);
        Quarvel::scPKCS11Logging::SetMessageLoggingFunc(nullptr);
    }
    RoutedPkcs11Log(const RoutedPkcs11Log&) = delete;
    RoutedPkcs11Log& operator=(const RoutedPkcs11Log&) = delete;
};

// Collects what goes to the application's logger 0 (the card layer's log).
class AppLogCapture {
public:
    AppLogCapture() {
        Quarvel::LibLogging* log = Quarvel::LibLogging::GetHandle(0);
        log->Init(dir_ / "app", 1000000, false);
        log->Enabled(true);
        log->OutputDbgString(false);
        log->SetLoggingLevel(Quarvel::LOG_LEVEL_ALL);
        log->LogToBuffer(Quarvel::LOG_BUFFER_ONLY, 100000);
        log->ClearLogBuffer();
    }
    ~AppLogCapture() {
        if (Quarvel::LibLogging* log = Quarvel::LibLogging::GetHandle(0)) log->Destroy();
    }
    AppLogCapture(const AppLogCapture&) = delete;
    AppLogCapture& operator=(const AppLogCapture&) = delete;

    // Oldest first.
    std::vector<std::string> Errors() const { return AppLogLines(Quarvel::DBG_ERROR); }
    std::vector<std::string> Messages() const { return AppLogLines(Quarvel::DBG_MESSAGE); }
    void Clear() { Quarvel::LibLogging::GetHandle(0)->ClearLogBuffer(); }

private:
    TempDir dir_;
};

} // namespace fenrola::testsupport
