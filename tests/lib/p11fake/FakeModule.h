#pragma once
// Binding the wrapper to the scripted module, and scripting helpers.
#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lib/p11fake/FakeModuleState.h"
#include "lib/p11fake/P11TestSupport.h"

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

inline std::vector<std::string> SentHex(const FakeModuleState& state) {
    std::vector<std::string> sent;
    for (const auto& command : state.sent) sent.push_back(ToHex(command));
    return sent;
}

inline FakeResponse Answer(const std::string& hex) { return FakeResponse{CKR_OK, Hex(hex)}; }
inline FakeResponse TransmitFailure(CK_RV rv) { return FakeResponse{rv, {}}; }

} // namespace fenrola::testsupport
