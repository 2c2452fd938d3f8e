#pragma once
// Test helpers around the scripted module: binding the wrapper to it, hex
// helpers and collectors for the wrapper's and the card layer's log lines.
#include <dlfcn.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/HexConversion.h"
#include "lib/Logging.h"
#include "lib/p11fake/FakeModuleState.h"
#include "lib/scPKCS11Logging.h"
#include "support/TempDir.h"

namespace fenrola::testsupport {

// The scripted module is loaded once by its path; the wrapper's later
// dlopen("libSelvioP11.so") then finds it by its soname instead of
// searching the library path.
inline FakeModuleState& FakeModule() {
    static FakeModuleState* state = [] {
        void* handle = dlopen(FENROLA_FAKE_P11_PATH, RTLD_NOW | RTLD_GLOBAL);
        if (!handle) throw std::runtime_error(dlerror());
        auto get = reinterpret_cast<FakeModuleState* (*)()>(dlsym(handle, "FakeP11_State"));
        if (!get) throw std::runtime_error("FakeP11_State missing");
        return get();
    }();
    return *state;
}

// Fresh scripted state; the module counts as not initialised.
inline FakeModuleState& ResetFakeModule() {
    FakeModuleState& state = FakeModule();
    state = FakeModuleState();
    return state;
}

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

inline std::vector<std::string> SentHex(const FakeModuleState& state) {
    std::vector<std::string> sent;
    for (const auto& command : state.sent) sent.push_back(ToHex(command));
    return sent;
}

inline FakeResponse Answer(const std::string& hex) { return FakeResponse{CKR_OK, Hex(hex)}; }
inline FakeResponse TransmitFailure(CK_RV rv) { return FakeResponse{rv, {}}; }

// Collects what the wrapper logs through its hooks.
class P11LogCapture {
public:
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
    static bool Contains(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static void OnError(const char* text) { Errors().push_back(text); }
    static void OnMessage(const char* text) { Messages().push_back(text); }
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
    std::vector<std::string> Lines(Quarvel::DebugLevel type) const {
        std::vector<std::string> lines;
        for (const auto& entry : Quarvel::LibLogging::GetHandle(0)->GetLogBuffer())
            if (entry.type == type) lines.push_back(entry.message);
        std::reverse(lines.begin(), lines.end());
        return lines;
    }
    std::vector<std::string> Errors() const { return Lines(Quarvel::DBG_ERROR); }
    std::vector<std::string> Messages() const { return Lines(Quarvel::DBG_MESSAGE); }
    void Clear() { Quarvel::LibLogging::GetHandle(0)->ClearLogBuffer(); }

private:
    TempDir dir_;
};

} // namespace fenrola::testsupport
