#pragma once
// Logging hooks of the PKCS#11 wrapper. The wrapper never logs through the
// application's logger itself: the application installs these hooks once at
// start-up; without a hook nothing is logged.
#include <string>

namespace Quarvel {

class scPKCS11Logging {
public:
    using LogFunc = void (*)(const char*);

    static void SetErrorLoggingFunc(LogFunc func);
    static void SetMessageLoggingFunc(LogFunc func);

    static void LogMessage(const std::string& text);
    static void LogError(const std::string& text);
    // a + " " + b
    static void LogMessage(const std::string& a, const std::string& b);
    static void LogError(const std::string& a, const std::string& b);
    // text + "0x" + code in lower-case hex, no separator before "0x"
    static void LogError(const std::string& text, unsigned long code);

private:
    static LogFunc pt2LogError;
    static LogFunc pt2LogMessage;
};

} // namespace Quarvel
