#pragma once
// Thin wrappers over the dynamic loader, and a move-only owner of one handle.

namespace Quarvel {

void* sc_dlopen(const char* path); // dlopen(path, RTLD_LAZY)
void* sc_dlsym(void* handle, const char* name);
const char* sc_dlerror();
int sc_dlclose(void* handle);

// Owns one handle from sc_dlopen and closes it on destruction.
class LibraryHandle {
public:
    LibraryHandle() = default;
    explicit LibraryHandle(void* handle) : m_Handle(handle) {}
    ~LibraryHandle() { Close(); }
    LibraryHandle(LibraryHandle&& other) noexcept : m_Handle(other.m_Handle) { other.m_Handle = nullptr; }
    LibraryHandle& operator=(LibraryHandle&& other) noexcept;
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;

    explicit operator bool() const { return m_Handle != nullptr; }
    void* Symbol(const char* name) const { return m_Handle ? sc_dlsym(m_Handle, name) : nullptr; }
    // Returns sc_dlclose's result, 0 when nothing was held.
    int Close();

private:
    void* m_Handle = nullptr;
};

} // namespace Quarvel
