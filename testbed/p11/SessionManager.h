#pragma once
// Open sessions and their search state. Handles are never reused, so a stale
// handle can never reach another session.
#include <p11-kit/pkcs11.h>

#include <map>
#include <string>
#include <vector>

namespace fenrola::testbed::p11 {

struct Session {
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    // The card went away under the session; only closing it is left.
    bool deviceRemoved = false;
    bool findActive = false;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t next = 0;
};

class SessionManager {
public:
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot, CK_FLAGS flags);
    Session* Get(CK_SESSION_HANDLE handle);
    bool Close(CK_SESSION_HANDLE handle);
    std::vector<CK_SESSION_HANDLE> OnSlot(CK_SLOT_ID slot) const;
    void MarkRemoved(CK_SLOT_ID slot);
    CK_ULONG Count(CK_SLOT_ID slot, bool rwOnly) const;
    void Clear() { sessions_.clear(); }

private:
    std::map<CK_SESSION_HANDLE, Session> sessions_;
    CK_SESSION_HANDLE last_ = 0;
};

// Object handles: each names one certificate (by label) of one slot and
// belongs to the session that found it.
class HandleManager {
public:
    struct Entry {
        CK_SESSION_HANDLE session;
        CK_SLOT_ID slot;
        std::string label;
    };

    CK_OBJECT_HANDLE HandleFor(CK_SESSION_HANDLE session, CK_SLOT_ID slot, const std::string& label);
    const Entry* Get(CK_OBJECT_HANDLE handle) const;
    void DropSession(CK_SESSION_HANDLE session);
    void DropSlot(CK_SLOT_ID slot);
    void Clear() { handles_.clear(); }

private:
    std::map<CK_OBJECT_HANDLE, Entry> handles_;
    CK_OBJECT_HANDLE last_ = 0;
};

} // namespace fenrola::testbed::p11
