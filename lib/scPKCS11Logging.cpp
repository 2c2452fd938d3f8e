/*
 * Routes the wrapper's messages and errors to the hooks the application installs, and keeps
 * per-thread state that silences messages or captures errors. Each CollectErrors remembers the
 * vector that was active before it and puts it back when destroyed, so nested scopes must end in
 * reverse order of creation.
 */
#include "lib/scPKCS11Logging.h"

#include <cstdio>
#include <vector>

#include "lib/LogText.h"

namespace Quarvel {

scPKCS11Logging::LogFunc scPKCS11Logging::pt2LogError = nullptr;
scPKCS11Logging::LogFunc scPKCS11Logging::pt2LogMessage = nullptr;
bool scPKCS11Logging::m_LoaderErrorsToStderr = true;

namespace {
// A counter rather than a flag, so messages only come back when the outermost nested QuietMessages
// ends.
thread_local int t_QuietDepth = 0;
thread_local std::vector<std::string>* t_Collected = nullptr;
} // namespace

scPKCS11Logging::CollectErrors::CollectErrors() : m_Outer(t_Collected) { t_Collected = &m_Lines; }

scPKCS11Logging::CollectErrors::~CollectErrors() { t_Collected = m_Outer; }

scPKCS11Logging::QuietMessages::QuietMessages() { ++t_QuietDepth; }

scPKCS11Logging::QuietMessages::~QuietMessages() { --t_QuietDepth; }

void scPKCS11Logging::SetLoaderErrorsToStderr(bool on) { m_LoaderErrorsToStderr = on; }

bool scPKCS11Logging::LoaderErrorsToStderr() { return m_LoaderErrorsToStderr; }

void scPKCS11Logging::SetErrorLoggingFunc(LogFunc func) { pt2LogError = func; }

void scPKCS11Logging::SetMessageLoggingFunc(LogFunc func) { pt2LogMessage = func; }

void scPKCS11Logging::LogMessage(const std::string& text) {
    if (pt2LogMessage && t_QuietDepth == 0) pt2LogMessage(text.c_str());
}

void scPKCS11Logging::LogError(const std::string& text) {
    // Collection wins over the hook: an error captured in Lines() is never also passed to
    // pt2LogError.
    if (t_Collected)
        t_Collected->push_back(text);
    else if (pt2LogError)
        pt2LogError(text.c_str());
}

// b comes from the module (labels, serials, models): escaped and cut.
void scPKCS11Logging::LogMessage(const std::string& a, const std::string& b) { LogMessage(a + " " + LogSafeText(b)); }

void scPKCS11Logging::LogError(const std::string& a, const std::string& b) { LogError(a + " " + LogSafeText(b)); }

void scPKCS11Logging::LoaderError(const std::string& text) {
    // While errors are being collected, the loader text goes into Lines() even if stderr output is
    // switched on.
    if (m_LoaderErrorsToStderr && !t_Collected)
        std::fprintf(stderr, "%s\n", text.c_str());
    else
        LogError(LogSafeText(text));
}

void scPKCS11Logging::LogError(const std::string& text, unsigned long code) {
    // Room for "0x", two hex digits per byte of the largest value, and the terminator.
    char hex[2 + 2 * sizeof(unsigned long) + 1];
    std::snprintf(hex, sizeof hex, "0x%lx", code);
    LogError(text + hex);
}

} // namespace Quarvel
