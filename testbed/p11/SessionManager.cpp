/*
 * Tracks open sessions and the object handles they hand out, each in a std::map keyed by a counter
 * that only counts up, so no handle value is reused. A session stores its slot, flags and search
 * state, and OnSlot, MarkRemoved and Count act on all sessions of one slot. Object handles record
 * their session and slot so that DropSession and DropSlot can purge them.
 */
#include "p11/SessionManager.h"

namespace fenrola::testbed::p11 {

CK_SESSION_HANDLE SessionManager::Open(CK_SLOT_ID slot, CK_FLAGS flags) {
    // Pre-increment makes 1 the first handle, so 0 (CK_INVALID_HANDLE) is never issued; a fresh
    // number also means operator[] creates a new default Session here.
    CK_SESSION_HANDLE handle = ++last_;
    Session& s = sessions_[handle];
    s.slot = slot;
    s.flags = flags;
    return handle;
}

Session* SessionManager::Get(CK_SESSION_HANDLE handle) {
    auto it = sessions_.find(handle);
    return it == sessions_.end() ? nullptr : &it->second;
}

// False for an unknown or already closed handle.
bool SessionManager::Close(CK_SESSION_HANDLE handle) { return sessions_.erase(handle) == 1; }

std::vector<CK_SESSION_HANDLE> SessionManager::OnSlot(CK_SLOT_ID slot) const {
    std::vector<CK_SESSION_HANDLE> out;
    for (const auto& [handle, s] : sessions_)
        if (s.slot == slot) out.push_back(handle);
    return out;
}

// The sessions stay open but lose any search in progress and its results.
void SessionManager::MarkRemoved(CK_SLOT_ID slot) {
    for (auto& [handle, s] : sessions_) {
        if (s.slot != slot) continue;
        s.deviceRemoved = true;
        s.findActive = false;
        s.found.clear();
    }
}

// Example on one slot: A read-only, B read-write, C read-write but removed; Count(slot, false) is
// 2 and Count(slot, true) is 1.
CK_ULONG SessionManager::Count(CK_SLOT_ID slot, bool rwOnly) const {
    CK_ULONG n = 0;
    for (const auto& [handle, s] : sessions_)
        if (s.slot == slot && !s.deviceRemoved && (!rwOnly || (s.flags & CKF_RW_SESSION))) ++n;
    return n;
}

// Linear scan: the same session asking again for the same label on the same slot gets its old
// handle back, while another session gets a handle of its own.
CK_OBJECT_HANDLE HandleManager::HandleFor(CK_SESSION_HANDLE session, CK_SLOT_ID slot, const std::string& label) {
    for (const auto& [handle, e] : handles_)
        if (e.session == session && e.slot == slot && e.label == label) return handle;
    CK_OBJECT_HANDLE handle = ++last_;
    handles_[handle] = Entry{session, slot, label};
    return handle;
}

const HandleManager::Entry* HandleManager::Get(CK_OBJECT_HANDLE handle) const {
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : &it->second;
}

// erase returns the following iterator, which keeps the loop valid while entries are removed.
void HandleManager::DropSession(CK_SESSION_HANDLE session) {
    for (auto it = handles_.begin(); it != handles_.end();)
        it = it->second.session == session ? handles_.erase(it) : std::next(it);
}

void HandleManager::DropSlot(CK_SLOT_ID slot) {
    for (auto it = handles_.begin(); it != handles_.end();)
        it = it->second.slot == slot ? handles_.erase(it) : std::next(it);
}

} // namespace fenrola::testbed::p11
