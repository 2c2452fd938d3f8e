/*
 * Implements the PKCS#11 calls of the simulated module over the slots, a SessionManager and a
 * HandleManager, with every public method holding the one mutex for its whole run. Initialize
 * builds the slots from the configuration file named by SELVIO_SIM_CONFIG, and Finalize clears
 * handles, sessions and slots again. Calls that take a session go through UseSession, which
 * rejects sessions whose card was pulled. CardTransmit runs a command on the slot, and
 * AfterCardCommand then carries a pulled card over to its sessions and handles. An object search
 * collects per-session handles for the slot's certificate objects, which GetAttributeValue maps
 * back to a label.
 */
#include "p11/SimModule.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

namespace fenrola::testbed::p11 {

namespace {

using Lock = std::lock_guard<std::mutex>;

// Writes to stderr, for reasons that a CK_RV cannot carry, such as configuration errors and failed
// card saves.
void Complain(const std::string& text) { std::cerr << "libSelvioP11: " << text << std::endl; }

// The standard's rule for returning a byte string into a caller's buffer.
CK_RV ReturnBytes(const Bytes& value, CK_BYTE_PTR buffer, CK_ULONG_PTR length) {
    // A null buffer is a size query. With a 10-byte value and *length of 8, *length becomes 10,
    // the result is CKR_BUFFER_TOO_SMALL and nothing is copied. The length pointer itself must be
    // non-null, and callers check it.
    if (!buffer) {
        *length = value.size();
        return CKR_OK;
    }
    if (*length < value.size()) {
        *length = value.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    // An empty value skips memcpy, so no vector data pointer from an empty vector reaches it.
    if (!value.empty()) std::memcpy(buffer, value.data(), value.size());
    *length = value.size();
    return CKR_OK;
}

} // namespace

// Only keeps the parser; slots exist only after Initialize.
SimModule::SimModule(CardParser parse) : parse_(std::move(parse)) {}

// Matches the configured slot id, not the position in slots_; returns null when no slot has that
// id.
Slot* SimModule::FindSlot(CK_SLOT_ID id) {
    for (auto& slot : slots_)
        if (slot->Id() == id) return slot.get();
    return nullptr;
}

CK_RV SimModule::UseSlot(CK_SLOT_ID id, const void* out, bool tokenNeeded, Slot*& slot) {
    // Initialisation is tested before the output pointer, so an uninitialised module reports
    // CKR_CRYPTOKI_NOT_INITIALIZED even for a null out.
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!out) return CKR_ARGUMENTS_BAD;
    slot = FindSlot(id);
    if (!slot) return CKR_SLOT_ID_INVALID;
    if (tokenNeeded && !slot->TokenPresent()) return CKR_TOKEN_NOT_PRESENT;
    return CKR_OK;
}

CK_RV SimModule::UseSession(CK_SESSION_HANDLE handle, Session*& session, Slot*& slot) {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    session = sessions_.Get(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    // Sessions marked by AfterCardCommand stay in the manager and answer CKR_DEVICE_REMOVED until
    // they are closed, rather than CKR_SESSION_HANDLE_INVALID.
    if (session->deviceRemoved) return CKR_DEVICE_REMOVED;
    slot = FindSlot(session->slot);
    return slot ? CKR_OK : CKR_GENERAL_ERROR;
}

void SimModule::AfterCardCommand(Slot& slot) {
    // Does nothing unless the slot reports Pulled, which Slot::Transmit sets once the configured
    // command count is reached.
    if (!slot.Pulled()) return;
    sessions_.MarkRemoved(slot.Id());
    handles_.DropSlot(slot.Id());
}

CK_RV SimModule::Initialize(CK_VOID_PTR args) {
    Lock lock(mutex_);
    if (initialized_) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (args) {
        const auto* a = static_cast<const CK_C_INITIALIZE_ARGS*>(args);
        if (a->pReserved) return CKR_ARGUMENTS_BAD;
        // Counts how many of the four mutex callbacks are set, since only 0 or 4 is accepted.
        int given = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) + (a->LockMutex != nullptr) +
                    (a->UnlockMutex != nullptr);
        // All four or none; with all four we still lock with our own mutex.
        if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    }
    const char* path = std::getenv("SELVIO_SIM_CONFIG");
    std::vector<std::unique_ptr<Slot>> slots;
    // Unset or empty: the module still initialises, with zero slots.
    if (!path || !*path) {
        Complain("SELVIO_SIM_CONFIG is not set; the module has no readers");
    } else {
        SimConfig config;
        std::string error;
        // LoadSlots runs only when the configuration parsed. On either failure slots_ is left as
        // it was and initialized_ stays false.
        if (!LoadSimConfig(path, config, error) || !LoadSlots(config, path, parse_, slots, error)) {
            Complain(error);
            return CKR_GENERAL_ERROR;
        }
    }
    // Slots go into a local vector first and replace slots_ only after everything loaded.
    slots_ = std::move(slots);
    initialized_ = true;
    return CKR_OK;
}

CK_RV SimModule::Finalize(CK_VOID_PTR reserved) {
    Lock lock(mutex_);
    if (reserved) return CKR_ARGUMENTS_BAD;
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Handles and sessions name slot ids, so they are dropped before the slots.
    handles_.Clear();
    sessions_.Clear();
    slots_.clear();
    initialized_ = false;
    return CKR_OK;
}

CK_RV SimModule::GetInfo(CK_INFO_PTR info) {
    Lock lock(mutex_);
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!info) return CKR_ARGUMENTS_BAD;
    // Zeroing first leaves the reserved and unset fields at zero; PadField then blank-fills the
    // text fields.
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    PadField(info->manufacturerID, sizeof info->manufacturerID, "Quarvel (testbed)");
    PadField(info->libraryDescription, sizeof info->libraryDescription, "Selvio PKCS#11 simulation");
    info->libraryVersion = {1, 0};
    return CKR_OK;
}

CK_RV SimModule::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    Lock lock(mutex_);
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!count) return CKR_ARGUMENTS_BAD;
    // With tokenPresent false every slot is listed; with true only slots whose card is present and
    // not pulled.
    std::vector<CK_SLOT_ID> ids;
    for (const auto& slot : slots_)
        if (!tokenPresent || slot->TokenPresent()) ids.push_back(slot->Id());
    if (!list) {
        *count = ids.size();
        return CKR_OK;
    }
    // With 3 matching slots and *count of 2, *count becomes 3 and nothing is written, so the
    // caller can retry with a larger array.
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV SimModule::GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    Lock lock(mutex_);
    Slot* slot = nullptr;
    // tokenNeeded is false, so an empty reader still reports its slot info.
    if (const CK_RV rv = UseSlot(id, info, false, slot); rv != CKR_OK) return rv;
    slot->FillSlotInfo(*info);
    return CKR_OK;
}

CK_RV SimModule::GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    Lock lock(mutex_);
    Slot* slot = nullptr;
    if (const CK_RV rv = UseSlot(id, info, true, slot); rv != CKR_OK) return rv;
    slot->FillTokenInfo(*info);
    // FillTokenInfo leaves the session counts at zero; they come from sessions_, asked once with
    // false and once with true.
    info->ulSessionCount = sessions_.Count(id, false);
    info->ulRwSessionCount = sessions_.Count(id, true);
    return CKR_OK;
}

CK_RV SimModule::GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR count) {
    Lock lock(mutex_);
    Slot* slot = nullptr;
    // The list pointer is never written; both the size query and the fill call get a count of 0
    // and CKR_OK.
    if (const CK_RV rv = UseSlot(id, count, true, slot); rv != CKR_OK) return rv;
    // The card's keys are reached only through raw commands.
    *count = 0;
    return CKR_OK;
}

CK_RV SimModule::GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR info) {
    Lock lock(mutex_);
    Slot* slot = nullptr;
    if (const CK_RV rv = UseSlot(id, info, true, slot); rv != CKR_OK) return rv;
    // Once the slot checks pass, every mechanism type is answered as invalid.
    return CKR_MECHANISM_INVALID;
}

CK_RV SimModule::OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_SESSION_HANDLE_PTR session) {
    Lock lock(mutex_);
    Slot* slot = nullptr;
    if (const CK_RV rv = UseSlot(id, session, true, slot); rv != CKR_OK) return rv;
    // Sessions without CKF_SERIAL_SESSION are refused; the flags are stored as given and read back
    // by GetSessionInfo.
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    *session = sessions_.Open(id, flags);
    return CKR_OK;
}

CK_RV SimModule::CloseSession(CK_SESSION_HANDLE session) {
    Lock lock(mutex_);
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Only after the session is known closed are the object handles issued to it dropped.
    if (!sessions_.Close(session)) return CKR_SESSION_HANDLE_INVALID;
    handles_.DropSession(session);
    return CKR_OK;
}

CK_RV SimModule::CloseAllSessions(CK_SLOT_ID id) {
    Lock lock(mutex_);
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!FindSlot(id)) return CKR_SLOT_ID_INVALID;
    // An unknown slot id fails, but a known slot with no sessions returns CKR_OK.
    for (CK_SESSION_HANDLE h : sessions_.OnSlot(id)) {
        sessions_.Close(h);
        handles_.DropSession(h);
    }
    return CKR_OK;
}

CK_RV SimModule::GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
    Lock lock(mutex_);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = UseSession(handle, session, slot); rv != CKR_OK) return rv;
    if (!info) return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    info->slotID = session->slot;
    info->flags = session->flags;
    // The state depends only on CKF_RW_SESSION and is always a public one.
    info->state = (session->flags & CKF_RW_SESSION) ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    return CKR_OK;
}

CK_RV SimModule::FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    Lock lock(mutex_);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = UseSession(handle, session, slot); rv != CKR_OK) return rv;
    if (!templ && count > 0) return CKR_ARGUMENTS_BAD;
    // A second init while a search is active is refused before the previous results are touched.
    if (session->findActive) return CKR_OPERATION_ACTIVE;
    session->found.clear();
    session->next = 0;
    // The whole result list is built here. HandleFor gives the handle for this session, slot and
    // label, and FindObjects only pages through it.
    for (const CertObject& object : slot->Objects())
        if (object.Matches(templ, count))
            session->found.push_back(handles_.HandleFor(handle, slot->Id(), object.Label()));
    session->findActive = true;
    return CKR_OK;
}

CK_RV SimModule::FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count) {
    Lock lock(mutex_);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = UseSession(handle, session, slot); rv != CKR_OK) return rv;
    if (!objects || !count) return CKR_ARGUMENTS_BAD;
    if (!session->findActive) return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG n = 0;
    while (n < max && session->next < session->found.size()) objects[n++] = session->found[session->next++];
    *count = n;
    return CKR_OK;
}

CK_RV SimModule::FindObjectsFinal(CK_SESSION_HANDLE handle) {
    Lock lock(mutex_);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = UseSession(handle, session, slot); rv != CKR_OK) return rv;
    if (!session->findActive) return CKR_OPERATION_NOT_INITIALIZED;
    // Clearing the flag lets a later FindObjectsInit start a new search.
    session->findActive = false;
    session->found.clear();
    session->next = 0;
    return CKR_OK;
}

CK_RV SimModule::GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                                   CK_ULONG count) {
    Lock lock(mutex_);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = UseSession(handle, session, slot); rv != CKR_OK) return rv;
    if (!templ && count > 0) return CKR_ARGUMENTS_BAD;
    const HandleManager::Entry* entry = handles_.Get(object);
    // A handle issued to another session, even one on the same slot, counts as invalid here.
    if (!entry || entry->session != handle) return CKR_OBJECT_HANDLE_INVALID;
    // The handle names the card's object by label; a certificate that has
    // gone from the card takes its handle along.
    const CertObject* cert = slot->Object(entry->label);
    if (!cert) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    // Each attribute is handled on its own. CKR_BUFFER_TOO_SMALL is kept only while no type was
    // invalid, and CKR_ATTRIBUTE_TYPE_INVALID overrides it, so a template with one small buffer
    // and one unknown type returns CKR_ATTRIBUTE_TYPE_INVALID.
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = templ[i];
        Bytes value;
        if (!cert->Attribute(a.type, value)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (!a.pValue) {
            // A null pValue only reports the length needed.
            a.ulValueLen = value.size();
        } else if (a.ulValueLen < value.size()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (result == CKR_OK) result = CKR_BUFFER_TOO_SMALL;
        } else {
            if (!value.empty()) std::memcpy(a.pValue, value.data(), value.size());
            a.ulValueLen = value.size();
        }
    }
    return result;
}

CK_RV SimModule::CardTransmit(CK_SESSION_HANDLE handle, CK_BYTE_PTR command, CK_ULONG commandLength,
                              CK_BYTE_PTR response, CK_ULONG_PTR responseLength) {
    Lock lock(mutex_);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = UseSession(handle, session, slot); rv != CKR_OK) return rv;
    // The response buffer must be non-null here, so this call has no size-query form even though
    // ReturnBytes supports one.
    if (!command || commandLength == 0 || !response || !responseLength) return CKR_ARGUMENTS_BAD;
    // The delay runs while the module mutex is held, so every other call waits with it.
    if (slot->LatencyMs()) std::this_thread::sleep_for(std::chrono::milliseconds(slot->LatencyMs()));
    Bytes answer;
    std::string error;
    CK_RV rv = slot->Transmit(Bytes(command, command + commandLength), answer, error);
    // Runs before rv is checked, so the CKR_DEVICE_REMOVED that Slot::Transmit returns for a
    // pulled card also marks the sessions and drops the handles.
    AfterCardCommand(*slot);
    // Slot::Transmit gives CKR_DEVICE_ERROR when reloading or saving the card file failed, with
    // the reason in error.
    if (rv == CKR_DEVICE_ERROR) Complain("card state not saved: " + error);
    if (rv != CKR_OK) return rv;
    // Like a reader: the command has run on the card even if its answer does not fit.
    return ReturnBytes(answer, response, responseLength);
}

// "ATR" reads the current ATR. "Reset" resets the card under its file lock and saves it. Any other
// name gives CKR_ATTRIBUTE_TYPE_INVALID. Because the buffer may be null, a size query with "Reset"
// still resets the card.
CK_RV SimModule::CardAttribute(CK_SESSION_HANDLE handle, const char* name, CK_BYTE_PTR buffer, CK_ULONG_PTR length) {
    Lock lock(mutex_);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = UseSession(handle, session, slot); rv != CKR_OK) return rv;
    if (!name || !length) return CKR_ARGUMENTS_BAD;
    Bytes atr;
    if (std::strcmp(name, "ATR") == 0) {
        atr = slot->Atr();
    } else if (std::strcmp(name, "Reset") == 0) {
        std::string error;
        if (slot->Reset(atr, error) != CKR_OK) {
            Complain("card state not saved: " + error);
            return CKR_DEVICE_ERROR;
        }
    } else {
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    return ReturnBytes(atr, buffer, length);
}

} // namespace fenrola::testbed::p11
