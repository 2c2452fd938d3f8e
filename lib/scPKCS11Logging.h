#pragma once
// Logging hooks of the PKCS#11 wrapper. The wrapper never logs through the
// application's logger itself: the application installs these hooks once at
// start-up; without a hook nothing is logged.
#include <string>
#include <vector>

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

    // While one of these lives, messages (not errors) of the calling thread
    // are dropped: polling the readers must not fill the log.
    class QuietMessages {
    public:
        QuietMessages();
        ~QuietMessages();
        QuietMessages(const QuietMessages&) = delete;
        QuietMessages& operator=(const QuietMessages&) = delete;
    };

    // While one of these lives, errors of the calling thread (the loader's
    // message included) are kept in Lines() instead of being logged or
    // printed: a poll logs them itself, once per change.
    class CollectErrors {
    public:
        CollectErrors();
        ~CollectErrors();
        CollectErrors(const CollectErrors&) = delete;
        CollectErrors& operator=(const CollectErrors&) = delete;
        const std::vector<std::string>& Lines() const { return m_Lines; }

    private:
        std::vector<std::string> m_Lines;
        std::vector<std::string>* m_Outer;
    };

    // The loader's message of a module that cannot be loaded goes to standard
    // error (the default) or, when switched off or collected, into the error log.
    static void SetLoaderErrorsToStderr(bool on);
    static bool LoaderErrorsToStderr();
    static void LoaderError(const std::string& text);

private:
    static LogFunc pt2LogError;
    static LogFunc pt2LogMessage;
    static bool m_LoaderErrorsToStderr;
};

} // namespace Quarvel
