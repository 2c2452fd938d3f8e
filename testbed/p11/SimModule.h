#pragma once
// The core of the simulated module: argument checks and the PKCS#11 rules
// over the slot, session and handle managers. One mutex guards it all.
#include <p11-kit/pkcs11.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p11/SessionManager.h"
#include "p11/Slot.h"

namespace fenrola::testbed::p11 {

class SimModule {
public:
    explicit SimModule(CardParser parse);

    // Reads the configuration named by SELVIO_SIM_CONFIG.
    CK_RV Initialize(CK_VOID_PTR args);
    CK_RV Finalize(CK_VOID_PTR reserved);
    CK_RV GetInfo(CK_INFO_PTR info);
    CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
    CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
    CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
    CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
    CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
    CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR session);
    CK_RV CloseSession(CK_SESSION_HANDLE session);
    CK_RV CloseAllSessions(CK_SLOT_ID slot);
    CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
    CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count);
    CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count);
    CK_RV FindObjectsFinal(CK_SESSION_HANDLE session);
    CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count);
    CK_RV CardTransmit(CK_SESSION_HANDLE session, CK_BYTE_PTR command, CK_ULONG commandLength, CK_BYTE_PTR response,
                       CK_ULONG_PTR responseLength);
    CK_RV CardAttribute(CK_SESSION_HANDLE session, const char* name, CK_BYTE_PTR buffer, CK_ULONG_PTR length);

private:
    Slot* FindSlot(CK_SLOT_ID id);
    // Checks initialisation, the output argument, the slot id and (when
    // tokenNeeded) that the slot holds a token.
    CK_RV UseSlot(CK_SLOT_ID id, const void* out, bool tokenNeeded, Slot*& slot);
    // Checks initialisation and the handle; a session whose card went away
    // answers CKR_DEVICE_REMOVED.
    CK_RV UseSession(CK_SESSION_HANDLE handle, Session*& session, Slot*& slot);
    // After a card command: a pulled card takes its sessions and handles along.
    void AfterCardCommand(Slot& slot);

    std::mutex mutex_;
    CardParser parse_;
    bool initialized_ = false;
    std::vector<std::unique_ptr<Slot>> slots_;
    SessionManager sessions_;
    HandleManager handles_;
};

} // namespace fenrola::testbed::p11
