// Scripted PKCS#11 module for the wrapper's and the card layer's tests:
// exports the functions scPKCS11 binds, answering from FakeModuleState.
#include <algorithm>
#include <cstring>

#include "FakeModuleState.h"

using fenrola::testsupport::Bytes;
using fenrola::testsupport::FakeModuleState;
using fenrola::testsupport::FakeToken;

namespace {

// All scripted state lives in this one static; FakeP11_State hands out its address, so tests write
// and read the same object the exported functions use.
FakeModuleState& S() {
    static FakeModuleState state;
    return state;
}

// On a forced result for this name, sets rv and returns true; callers then return it before any
// further work.
bool Forced(const char* name, CK_RV& rv) {
    auto it = S().forced.find(name);
    if (it == S().forced.end()) return false;
    rv = it->second;
    return true;
}

// Fills a fixed-width PKCS#11 text field with spaces, then copies at most width characters, with
// no terminator; "Fake" in a 32-byte field is followed by 28 spaces.
void Pad(unsigned char* field, size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

const FakeToken* FindToken(CK_SLOT_ID id) {
    for (const auto& token : S().tokens)
        if (token.slotId == id) return &token;
    return nullptr;
}

// Nothing is copied when the capacity in *length is too small; *length then holds the size needed,
// for example 2 for a two-byte answer against capacity 1.
CK_RV CopyOut(const Bytes& bytes, CK_BYTE_PTR out, CK_ULONG_PTR length) {
    if (*length < bytes.size()) {
        *length = bytes.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    *length = bytes.size();
    return CKR_OK;
}

} // namespace

extern "C" {

FakeModuleState* FakeP11_State() { return &S(); }

// Counted before the forced check, so initializeCalls includes failed attempts.
CK_RV C_Initialize(void*) {
    ++S().initializeCalls;
    CK_RV rv;
    if (Forced("C_Initialize", rv)) return rv;
    if (S().initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    S().initialized = true;
    return CKR_OK;
}

CK_RV C_Finalize(void*) {
    ++S().finalizeCalls;
    S().initialized = false;
    return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
    ++S().getInfoCalls;
    CK_RV rv;
    if (Forced("C_GetInfo", rv)) return rv;
    *info = S().info;
    return CKR_OK;
}

// A null list asks only for the count; a short list gets CKR_BUFFER_TOO_SMALL and the needed
// count, for example 129 against capacity 128.
CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    CK_RV rv;
    if (Forced("C_GetSlotList", rv)) return rv;
    const auto& tokens = S().tokens;
    if (list) {
        if (*count < tokens.size()) {
            *count = tokens.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        for (size_t i = 0; i < tokens.size(); ++i) list[i] = tokens[i].slotId;
    }
    *count = tokens.size();
    return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    const FakeToken* token = FindToken(id);
    if (!token) return CKR_SLOT_ID_INVALID;
    if (token->failSlotInfo) return CKR_DEVICE_ERROR;
    std::memset(info, 0, sizeof *info);
    Pad(info->slotDescription, sizeof info->slotDescription, "Fake reader");
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Fake");
    // Token present and hardware slot are always set, removable only when the token says so.
    info->flags = CKF_TOKEN_PRESENT | CKF_HW_SLOT | (token->removable ? CKF_REMOVABLE_DEVICE : 0);
    return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    const FakeToken* token = FindToken(id);
    if (!token) return CKR_SLOT_ID_INVALID;
    if (token->failTokenInfo) return CKR_DEVICE_ERROR;
    std::memset(info, 0, sizeof *info);
    Pad(info->label, sizeof info->label, token->label);
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Fake");
    Pad(info->model, sizeof info->model, token->model);
    Pad(info->serialNumber, sizeof info->serialNumber, token->serial);
    return CKR_OK;
}

CK_RV C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    CK_RV rv;
    if (Forced("C_OpenSession", rv)) return rv;
    if (!FindToken(id)) return CKR_SLOT_ID_INVALID;
    S().openedSlots.push_back(id);
    S().openedFlags.push_back(flags);
    *session = S().nextSession++;
    return CKR_OK;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE session) {
    S().closedSessions.push_back(session);
    return CKR_OK;
}

// Only CKA_CLASS and CKA_LABEL entries are compared; an empty template matches every object.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    CK_RV rv;
    if (Forced("C_FindObjectsInit", rv)) return rv;
    if (S().searchActive) return CKR_OPERATION_ACTIVE;
    S().searchActive = true;
    S().matches.clear();
    for (size_t i = 0; i < S().objects.size(); ++i) {
        const auto& object = S().objects[i];
        bool match = true;
        for (CK_ULONG a = 0; a < count; ++a) {
            if (templ[a].type == CKA_CLASS)
                match = match && *static_cast<CK_OBJECT_CLASS*>(templ[a].pValue) == object.objectClass;
            if (templ[a].type == CKA_LABEL)
                match = match && std::string(static_cast<char*>(templ[a].pValue), templ[a].ulValueLen) == object.label;
        }
        // Handles are index plus one, so 0 never names an object.
        if (match) S().matches.push_back(i + 1);
    }
    return CKR_OK;
}

// The match list is not consumed, so each call starts again from the first match.
CK_RV C_FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR handles, CK_ULONG max, CK_ULONG_PTR found) {
    CK_RV rv;
    if (Forced("C_FindObjects", rv)) return rv;
    *found = std::min<CK_ULONG>(max, S().matches.size());
    std::copy(S().matches.begin(), S().matches.begin() + *found, handles);
    return CKR_OK;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE) {
    CK_RV rv;
    // A forced result leaves searchActive set, so the next C_FindObjectsInit gets
    // CKR_OPERATION_ACTIVE.
    if (Forced("C_FindObjectsFinal", rv)) return rv;
    S().searchActive = false;
    S().matches.clear();
    return CKR_OK;
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    if (handle == 0 || handle > S().objects.size()) return CKR_OBJECT_HANDLE_INVALID;
    const auto& object = S().objects[handle - 1];
    if (object.failRead) return CKR_DEVICE_ERROR;
    CK_RV result = CKR_OK;
    // Any type other than CKA_LABEL or CKA_VALUE returns at once, with earlier entries already
    // filled.
    for (CK_ULONG a = 0; a < count; ++a) {
        Bytes value;
        if (templ[a].type == CKA_LABEL)
            value.assign(object.label.begin(), object.label.end());
        else if (templ[a].type == CKA_VALUE)
            value = object.value;
        else
            return CKR_ATTRIBUTE_TYPE_INVALID;
        // A too-small entry gets CK_UNAVAILABLE_INFORMATION, not the needed size; the others are
        // still served and the call returns CKR_BUFFER_TOO_SMALL.
        if (templ[a].ulValueLen < value.size()) {
            templ[a].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
            continue;
        }
        if (!value.empty()) std::memcpy(templ[a].pValue, value.data(), value.size());
        templ[a].ulValueLen = value.size();
    }
    return result;
}

CK_RV C_CardTransmit(CK_SESSION_HANDLE, CK_BYTE_PTR command, CK_ULONG length, CK_BYTE_PTR response,
                     CK_ULONG_PTR responseLength) {
    // Recorded before anything else, so even scripted failures appear in sent and events.
    S().sent.emplace_back(command, command + length);
    S().events.push_back("APDU");
    if (S().responses.empty()) return CopyOut(Bytes{0x6F, 0x00}, response, responseLength);
    const auto next = S().responses.front();
    S().responses.pop_front();
    if (next.rv != CKR_OK) return next.rv;
    const CK_RV rv = CopyOut(next.bytes, response, responseLength);
    // Example: Answer("9000") with claimedLength 5000 copies two bytes but reports 5000.
    if (rv == CKR_OK && next.claimedLength) *responseLength = next.claimedLength;
    return rv;
}

CK_RV C_CardAttribute(CK_SESSION_HANDLE, const char* name, CK_BYTE_PTR buffer, CK_ULONG_PTR length) {
    // Recorded before the forced check, so a forced failure still appears in attributeCalls and
    // events.
    S().attributeCalls.push_back(name);
    S().events.push_back(name);
    CK_RV rv;
    if (Forced("C_CardAttribute", rv)) return rv;
    if (std::strcmp(name, "ATR") == 0) return CopyOut(S().atr, buffer, length);
    // Falls back to atr when no reset answer was scripted; atr itself is never changed.
    if (std::strcmp(name, "Reset") == 0) return CopyOut(S().resetAtr.empty() ? S().atr : S().resetAtr, buffer, length);
    return CKR_ARGUMENTS_BAD;
}

} // extern "C"
