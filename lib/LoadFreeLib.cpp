/*
 * Forwards to the dynamic loader and keeps one loaded library in an owner that closes it on
 * destruction or when a new one is assigned over it.
 */
#include "lib/LoadFreeLib.h"

#include <dlfcn.h>

namespace Quarvel {

void* sc_dlopen(const char* path) { return dlopen(path, RTLD_LAZY); }

void* sc_dlsym(void* handle, const char* name) { return dlsym(handle, name); }

const char* sc_dlerror() { return dlerror(); }

int sc_dlclose(void* handle) { return dlclose(handle); }

LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
    if (this != &other) {
        Close();
        m_Handle = other.m_Handle;
        other.m_Handle = nullptr;
    }
    return *this;
}

int LibraryHandle::Close() {
    if (!m_Handle) return 0;
    void* handle = m_Handle;
    // The handle is cleared before closing, so a second Close returns 0.
    m_Handle = nullptr;
    return sc_dlclose(handle);
}

} // namespace Quarvel
