#pragma once
// State of the scripted test module (a libSelvioP11.so stand-in that answers
// from this state). Tests reach it through FakeP11_State().
#include <p11-kit/pkcs11.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace fenrola::testsupport {

using Bytes = std::vector<unsigned char>;

struct FakeToken {
    CK_SLOT_ID slotId = 0;
    std::string label;
    std::string serial;
    std::string model;
    bool removable = true;
    bool failTokenInfo = false;
    bool failSlotInfo = false;
};

struct FakeObject {
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    std::string label;
    Bytes value;
    bool failRead = false;
};

struct FakeResponse {
    CK_RV rv = CKR_OK;
    Bytes bytes;
    // When set, the length reported back (a faulty module's claim).
    CK_ULONG claimedLength = 0;
};

struct FakeModuleState {
    std::vector<FakeToken> tokens;
    std::vector<FakeObject> objects;
    Bytes atr;
    Bytes resetAtr;
    // Scripted answers to C_CardTransmit, taken in order; when none is
    // left the card answers 6F00.
    std::deque<FakeResponse> responses;
    // Forced results by function name ("C_Initialize", "C_GetInfo", ...).
    std::map<std::string, CK_RV> forced;
    CK_INFO info{};

    // Recorded calls.
    std::vector<Bytes> sent;
    std::vector<std::string> attributeCalls;
    // Card traffic in order: "ATR", "Reset" and "APDU" for each transmit.
    std::vector<std::string> events;
    std::vector<CK_SLOT_ID> openedSlots;
    std::vector<CK_FLAGS> openedFlags;
    std::vector<CK_SESSION_HANDLE> closedSessions;
    int initializeCalls = 0;
    int finalizeCalls = 0;
    int getInfoCalls = 0;

    // Search in progress (a second C_FindObjectsInit before C_FindObjectsFinal
    // is refused with CKR_OPERATION_ACTIVE, as a real module does).
    std::vector<CK_OBJECT_HANDLE> matches;
    bool searchActive = false;
    bool initialized = false;
    CK_SESSION_HANDLE nextSession = 1;
};

} // namespace fenrola::testsupport

extern "C" fenrola::testsupport::FakeModuleState* FakeP11_State();
