/*
 * Wraps a PKCS#11 smart-card module loaded at run time. Init loads it once per process, resolves
 * its functions into a shared table and records its information; Destroy finalizes and unloads it
 * for every instance. Each instance lists removable slots with GetSlots, opens a session on one of
 * them, and works on that session: it reads the ATR, classifies the card, sends APDUs through the
 * module's vendor transmit function and finds certificates by label. The probe methods open short
 * sessions of their own on a given slot. Module calls go through Call, so a function that was not
 * resolved yields CKR_FUNCTION_NOT_SUPPORTED.
 */
#include "lib/scPKCS11.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib/CommandApdu.h"
#include "lib/LoadFreeLib.h"
#include "lib/XmlConfig.h"
#include "lib/slCertificate.h"

namespace Quarvel {

namespace {

// The module's two vendor functions.
using CK_C_CardTransmit = CK_RV (*)(CK_SESSION_HANDLE session, CK_BYTE_PTR command, CK_ULONG commandLength,
                                    CK_BYTE_PTR response, CK_ULONG_PTR responseLength);
using CK_C_CardAttribute = CK_RV (*)(CK_SESSION_HANDLE session, const char* name, CK_BYTE_PTR buffer,
                                     CK_ULONG_PTR length);

// The module functions this program calls (the wrapper's signing, PIN and
// registration operations are not part of it).
struct ModuleFunctions {
    CK_C_Initialize Proc_C_Initialize = nullptr;
    CK_C_GetSlotList Proc_C_GetSlotList = nullptr;
    CK_C_GetTokenInfo Proc_C_GetTokenInfo = nullptr;
    CK_C_GetSlotInfo Proc_C_GetSlotInfo = nullptr;
    CK_C_OpenSession Proc_C_OpenSession = nullptr;
    CK_C_CloseSession Proc_C_CloseSession = nullptr;
    CK_C_FindObjectsInit Proc_C_FindObjectsInit = nullptr;
    CK_C_FindObjects Proc_C_FindObjects = nullptr;
    CK_C_FindObjectsFinal Proc_C_FindObjectsFinal = nullptr;
    CK_C_GetAttributeValue Proc_C_GetAttributeValue = nullptr;
    CK_C_GetInfo Proc_C_GetInfo = nullptr;
    CK_C_Finalize Proc_C_Finalize = nullptr;
    CK_C_CardTransmit Proc_C_CardTransmit = nullptr;
    CK_C_CardAttribute Proc_C_CardAttribute = nullptr;
};

// The module, its function table and its state are shared by every instance
// of the process: loaded by the first successful Init, unloaded by Destroy.
LibraryHandle g_Module;
ModuleFunctions g_Fn;
// Process-wide: set by a successful Init and cleared by Destroy; IsLoaded reports it for any
// instance.
bool m_bInitialized = false;
// Why the last failing Init stopped; a successful Init clears it.
std::string g_LastInitError;

// What the loading instance learnt about the module, for every later one.
struct ModuleInfo {
    std::string manufacturer;
    std::string description;
    std::string version;
    // The four parts of the configured client version; zeros when none could be read.
    int clientVersion[4] = {0, 0, 0, 0};
};
ModuleInfo g_Info;

template <typename F>
void Resolve(F& slot, const char* name) {
    slot = reinterpret_cast<F>(g_Module.Symbol(name));
}

// A function the module lacks (or a call after Destroy) fails like an
// unsupported call instead of jumping through a null pointer.
template <typename F, typename... Args>
CK_RV Call(F fn, Args... args) {
    return fn ? fn(args...) : CKR_FUNCTION_NOT_SUPPORTED;
}

// "%.*s" over a blank-padded, not necessarily terminated PKCS#11 text field.
std::string FixedText(const unsigned char* text, size_t width) {
    const char* chars = reinterpret_cast<const char*>(text);
    // strnlen stops at the first zero byte or at width, whichever comes first. Trailing blanks
    // stay, which is why ListAllSlots passes the result through TrimBlanks.
    return std::string(chars, strnlen(chars, width));
}

void LogMessage(const std::string& text) { scPKCS11Logging::LogMessage(text); }
void LogError(const std::string& text) { scPKCS11Logging::LogError(text); }
void LogError(const std::string& text, CK_RV rv) { scPKCS11Logging::LogError(text, rv); }

// One C_CardAttribute call ("ATR" or "Reset") into a buffer of the given
// capacity: the returned bytes as upper-case hex, or empty after logging.
std::string CardAttributeHex(CK_SESSION_HANDLE session, const char* name, size_t capacity, const char* errorText) {
    std::vector<unsigned char> buffer(capacity);
    CK_ULONG length = capacity;
    // Calls the pointer directly rather than through Call, so every caller checks
    // Proc_C_CardAttribute for null first.
    const CK_RV rv = g_Fn.Proc_C_CardAttribute(session, name, buffer.data(), &length);
    if (rv != CKR_OK) {
        LogError(errorText, rv);
        return "";
    }
    // The module reports the real length in length; the min guards a value above capacity. For
    // example, capacity 1024 and a reported 2000 keep 1024 bytes.
    buffer.resize(std::min<CK_ULONG>(length, capacity));
    std::string hex;
    BinData2HexStr(buffer, hex);
    return hex;
}

// One command through the buffer form with room for 256 data bytes and the
// status word; true only when the card answered 9000. response: the data.
bool SendShort(scPKCS11& token, const char* hexCommand, std::vector<unsigned char>& response) {
    std::vector<unsigned char> command;
    HexStr2BinData(hexCommand, command);
    // 258 bytes: 256 data bytes plus the two status bytes. SendAPDU sets length to what it
    // actually copied.
    response.assign(258, 0);
    unsigned long length = response.size();
    if (!token.SendAPDU(command.data(), command.size(), response.data(), length)) {
        response.clear();
        return false;
    }
    response.resize(length);
    // A 10-byte answer ending 90 00 passes and, below, drops its last two bytes, leaving 8 data
    // bytes. An answer shorter than 2 bytes fails.
    if (length < 2 || response[length - 2] != 0x90 || response[length - 1] != 0x00) {
        std::string status;
        // Logs at most the last two bytes, so a one-byte answer logs just that byte.
        BinData2HexStr(std::vector<unsigned char>(response.end() - std::min<size_t>(length, 2), response.end()),
                       status);
        LogError("card status " + status);
        response.clear();
        return false;
    }
    response.resize(length - 2);
    return true;
}

// SELECT of a directory and of a file in it, then READ BINARY from offset
// 0; each failing step logs its own text. data: the file's bytes.
bool ReadCardFile(scPKCS11& token, const char* selectDirectory, const char* selectFile,
                  std::vector<unsigned char>& data) {
    // data is reused for each step. On success only the READ BINARY answer remains; on any failure
    // SendShort has already cleared it.
    if (!SendShort(token, selectDirectory, data)) {
        LogError("error select DF DEC");
        return false;
    }
    if (!SendShort(token, selectFile, data)) {
        LogError("error select EF DEC");
        return false;
    }
    if (!SendShort(token, "00B0000000", data)) {
        LogError("error read binary");
        return false;
    }
    return true;
}

std::string RvText(CK_RV rv) {
    // Room for 0x, two hex digits per byte of CK_RV and the terminator: 19 bytes for an 8-byte
    // CK_RV.
    char hex[2 + 2 * sizeof(CK_RV) + 1];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(rv));
    return hex;
}

std::string TrimBlanks(std::string text) {
    // For an empty or all-blank text, find_last_not_of gives npos, npos + 1 wraps to 0 and the
    // whole string is erased. A value of "ABC  " becomes "ABC".
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Lets callers tell a search that ran and found nothing (NotFound) from one the module rejected
// (Failed).
enum class FindResult { Found, NotFound, Failed };

// Searches the certificate object with this label (at most 10 candidates)
// and takes the value of the first whose label contains it. logProgress:
// the activation's messages; failures are always logged.
FindResult FindCertificate(CK_SESSION_HANDLE session, const std::string& label, std::vector<unsigned char>& value,
                           bool logProgress) {
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    std::vector<unsigned char> labelBytes(label.begin(), label.end());
    CK_ATTRIBUTE search[2] = {
        {CKA_CLASS, &certClass, sizeof certClass},
        {CKA_LABEL, labelBytes.data(), labelBytes.size()},
    };
    // The template asks for certificate objects with this label value; labelBytes holds the
    // label's bytes without a terminator.
    CK_RV rv = Call(g_Fn.Proc_C_FindObjectsInit, session, search, CK_ULONG(2));
    if (rv != CKR_OK) {
        LogError("PKCS11 Proc_C_FindObjectsInit", rv);
        LogError("PKCS11 FindObjects ERROR");
        return FindResult::Failed;
    }
    CK_OBJECT_HANDLE found[10];
    CK_ULONG foundCount = 0;
    rv = Call(g_Fn.Proc_C_FindObjects, session, found, CK_ULONG(10), &foundCount);
    if (rv != CKR_OK) {
        LogError("PKCS11 Proc_C_FindObjects", rv);
        LogError("PKCS11 FindObjects ERROR");
        // An unfinished search would block every later one in this session.
        Call(g_Fn.Proc_C_FindObjectsFinal, session);
        return FindResult::Failed;
    }
    // Ends the search before any attribute is read; a failure here discards the handles already
    // found.
    rv = Call(g_Fn.Proc_C_FindObjectsFinal, session);
    if (rv != CKR_OK) {
        LogError("PKCS11 Proc_C_FindObjectsFinal", rv);
        LogError("PKCS11 FindObjects ERROR");
        return FindResult::Failed;
    }
    if (logProgress) LogMessage("Objects Found Final Fertig");
    // Guards against a reported count above the 10 handles requested.
    foundCount = std::min<CK_ULONG>(foundCount, 10);

    for (CK_ULONG i = 0; i < foundCount; ++i) {
        // Fresh buffers per object: 256 label bytes and 5012 value bytes. An object whose
        // attribute read fails or whose lengths exceed these buffers is skipped, not treated as a
        // failed search.
        std::vector<unsigned char> labelBuffer(256);
        std::vector<unsigned char> valueBuffer(5012);
        CK_ATTRIBUTE read[2] = {
            {CKA_LABEL, labelBuffer.data(), labelBuffer.size()},
            {CKA_VALUE, valueBuffer.data(), valueBuffer.size()},
        };
        if (Call(g_Fn.Proc_C_GetAttributeValue, session, found[i], read, CK_ULONG(2)) != CKR_OK) continue;
        if (read[0].ulValueLen > labelBuffer.size() || read[1].ulValueLen > valueBuffer.size()) continue;
        const std::string objectLabel(labelBuffer.begin(), labelBuffer.begin() + read[0].ulValueLen);
        if (logProgress) scPKCS11Logging::LogMessage("Label:", objectLabel);
        // The label read back must contain the searched text, so "C.CH.SIG" also matches a longer
        // label that includes it.
        if (objectLabel.find(label) == std::string::npos) continue;
        valueBuffer.resize(read[1].ulValueLen);
        // value receives the trimmed bytes only here; on NotFound or Failed it stays as the caller
        // passed it.
        value.swap(valueBuffer);
        return FindResult::Found;
    }
    return FindResult::NotFound;
}

const char kAllZeroSerial[] = "0000000000000000";

} // namespace

// Every instance runs Init; once one has succeeded, later instances only copy the shared module
// information.
scPKCS11::scPKCS11() { Init(); }

bool scPKCS11::IsLoaded() { return m_bInitialized; }

std::string scPKCS11::LastInitError() { return g_LastInitError; }

scPKCS11::~scPKCS11() = default;

bool scPKCS11::Init() {
    // Module already loaded by an earlier instance: take over what that load recorded instead of
    // calling C_Initialize again.
    if (m_bInitialized) {
        m_Manufacturer = g_Info.manufacturer;
        m_Description = g_Info.description;
        m_Version = g_Info.version;
        std::copy(std::begin(g_Info.clientVersion), std::end(g_Info.clientVersion), std::begin(m_ClientVersion));
        return true;
    }
    LogMessage("PKCS11 INIT");
    LogMessage("PKCS11 LoadLibrary");
    // The new handle stays local until it is known to be valid. On failure the table is cleared
    // and any earlier g_Module handle closed, so Call then reports every function as not
    // supported.
    LibraryHandle handle(sc_dlopen("libSelvioP11.so"));
    if (!handle) {
        const char* reason = sc_dlerror();
        // sc_dlerror may give null; a fixed text is kept then, so LastInitError is not empty after
        // this failure.
        g_LastInitError = reason ? reason : "libSelvioP11.so cannot be loaded";
        scPKCS11Logging::LoaderError(g_LastInitError);
        LogError("PKCS11 LoadLibrary ERROR");
        g_Fn = ModuleFunctions();
        g_Module.Close();
        return false;
    }
    // A retry after a failed load replaces (and so releases) the earlier handle.
    g_Fn = ModuleFunctions();
    g_Module = std::move(handle);

    LogMessage("PKCS11 Proc_C_Initialize");
    Resolve(g_Fn.Proc_C_Initialize, "C_Initialize");
    // Without C_Initialize nothing else can be used. The module stays loaded but the flag stays
    // false, so the next Init loads it again.
    if (!g_Fn.Proc_C_Initialize) {
        g_LastInitError = "libSelvioP11.so has no C_Initialize";
        LogError("PKCS11 Proc_C_Initialize ERROR");
        return false;
    }
    Resolve(g_Fn.Proc_C_GetSlotList, "C_GetSlotList");
    Resolve(g_Fn.Proc_C_GetTokenInfo, "C_GetTokenInfo");
    Resolve(g_Fn.Proc_C_GetSlotInfo, "C_GetSlotInfo");
    Resolve(g_Fn.Proc_C_OpenSession, "C_OpenSession");
    Resolve(g_Fn.Proc_C_CloseSession, "C_CloseSession");
    Resolve(g_Fn.Proc_C_FindObjectsInit, "C_FindObjectsInit");
    Resolve(g_Fn.Proc_C_FindObjects, "C_FindObjects");
    Resolve(g_Fn.Proc_C_FindObjectsFinal, "C_FindObjectsFinal");
    Resolve(g_Fn.Proc_C_GetAttributeValue, "C_GetAttributeValue");
    Resolve(g_Fn.Proc_C_GetInfo, "C_GetInfo");
    Resolve(g_Fn.Proc_C_Finalize, "C_Finalize");
    Resolve(g_Fn.Proc_C_CardTransmit, "C_CardTransmit");
    Resolve(g_Fn.Proc_C_CardAttribute, "C_CardAttribute");

    CK_RV rv = g_Fn.Proc_C_Initialize(nullptr);
    if (rv != CKR_OK) {
        g_LastInitError = "C_Initialize of libSelvioP11.so failed with " + RvText(rv);
        LogError("PKCS11 Aufruf Proc_C_Initialize() ERROR", rv);
        return false;
    }
    CK_INFO info;
    std::memset(&info, 0, sizeof info);
    rv = Call(g_Fn.Proc_C_GetInfo, &info);
    if (rv != CKR_OK) {
        g_LastInitError = "C_GetInfo of libSelvioP11.so failed with " + RvText(rv);
        LogError("PKCS11 Aufruf Proc_C_GetInfo(&info) ERROR", rv);
        // Otherwise the retry's C_Initialize would only hear "already initialized".
        Call(g_Fn.Proc_C_Finalize, nullptr);
        return false;
    }
    // Blank-padded fixed fields: the text up to the first zero byte or the field width, with
    // trailing blanks kept.
    m_Manufacturer = FixedText(info.manufacturerID, sizeof info.manufacturerID);
    m_Description = FixedText(info.libraryDescription, sizeof info.libraryDescription);
    char version[32];
    // Library version as major.minor; for example, major 2 and minor 20 give "2.20".
    std::snprintf(version, sizeof version, "%d.%d", info.libraryVersion.major, info.libraryVersion.minor);
    m_Version = version;
    scPKCS11Logging::LogMessage("m_Manufacturer:", m_Manufacturer);
    scPKCS11Logging::LogMessage("m_Description:", m_Description);
    scPKCS11Logging::LogMessage("m_Version:", m_Version);

    // Stored for later instances before the flag is set. Clearing g_LastInitError makes
    // LastInitError empty after a successful load.
    LoadSelvioClientVersion();
    g_Info.manufacturer = m_Manufacturer;
    g_Info.description = m_Description;
    g_Info.version = m_Version;
    std::copy(std::begin(m_ClientVersion), std::end(m_ClientVersion), std::begin(g_Info.clientVersion));
    g_LastInitError.clear();
    m_bInitialized = true;
    return true;
}

bool scPKCS11::Destroy() {
    LogMessage("PKCS11 Destroy");
    // Acts only when a module is loaded. It finalizes, clears the table and unloads for every
    // instance of the process, after which calls through Call return CKR_FUNCTION_NOT_SUPPORTED
    // until Init loads again. Instance fields such as m_Session are not touched.
    if (g_Module) {
        Call(g_Fn.Proc_C_Finalize, nullptr);
        g_Fn = ModuleFunctions();
        g_Module.Close();
        m_bInitialized = false;
    }
    return true;
}

void scPKCS11::LoadSelvioClientVersion() {
    std::fill(std::begin(m_ClientVersion), std::end(m_ClientVersion), 0);
    const std::string version = ReadConfigString("selvioclient", "Selvio Client", "Version");
    ParseFourPartVersion(version, m_ClientVersion); // anything else leaves zeros
}

std::string scPKCS11::GetSelvioClientVersion() const {
    char text[64];
    // 64 bytes hold four ints of any value.
    (void)std::snprintf(text, sizeof text, "%d.%d.%d.%d", m_ClientVersion[0], m_ClientVersion[1], m_ClientVersion[2],
                        m_ClientVersion[3]);
    return text;
}

bool scPKCS11::GetSlots(std::vector<SlotStruct*>& out, bool all) {
    LogMessage("PKCS11 GetSlots");
    // Both lists are emptied first: the SlotStruct pointers handed out by the previous call are
    // destroyed with m_SlotList here.
    out.clear();
    m_SlotList.clear();

    CK_ULONG count = 0;
    // First call, with a null list, only asks how many slots have a token present (CK_TRUE).
    CK_RV rv = Call(g_Fn.Proc_C_GetSlotList, CK_TRUE, static_cast<CK_SLOT_ID_PTR>(nullptr), &count);
    if (rv != CKR_OK) {
        LogError("PKCS11 Proc_C_GetSlotList ERROR", rv);
        return false;
    }
    CK_SLOT_ID slots[128];
    // The fixed array holds 128 slots, and any beyond that are cut off. The second call fills the
    // array and sets count to what it wrote.
    count = std::min<CK_ULONG>(count, 128);
    rv = Call(g_Fn.Proc_C_GetSlotList, CK_TRUE, slots, &count);
    if (rv != CKR_OK) {
        LogError("PKCS11 Proc_C_GetSlotList(2) ERROR", rv);
        return false;
    }
    count = std::min<CK_ULONG>(count, 128);

    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO token;
        std::memset(&token, 0, sizeof token);
        rv = Call(g_Fn.Proc_C_GetTokenInfo, slots[i], &token);
        if (rv != CKR_OK) {
            LogError("PKCS11 Proc_C_GetTokenInfo ERROR (continue)", rv);
            continue;
        }
        CK_SLOT_INFO slot;
        std::memset(&slot, 0, sizeof slot);
        rv = Call(g_Fn.Proc_C_GetSlotInfo, slots[i], &slot);
        if (rv != CKR_OK) {
            LogError("PKCS11 Proc_C_GetTokenInfo ERROR (continue)", rv);
            continue;
        }
        // Only removable readers are kept; a slot whose token or slot info cannot be read is
        // skipped after logging.
        if (!(slot.flags & CKF_REMOVABLE_DEVICE)) continue;
        auto entry = std::make_unique<SlotStruct>();
        entry->slotId = slots[i];
        entry->label = FixedText(token.label, 32);
        entry->serial = FixedText(token.serialNumber, 16);
        scPKCS11Logging::LogMessage("token label: ", entry->label);
        scPKCS11Logging::LogMessage("token serial: ", entry->serial);
        // Unless all is set, a token whose serial text equals kAllZeroSerial is left out; it has
        // still been logged above.
        if (!all && entry->serial == kAllZeroSerial) continue;
        m_SlotList.push_back(std::move(entry));
    }
    // out holds non-owning pointers into m_SlotList, valid until the next GetSlots.
    for (const auto& entry : m_SlotList) out.push_back(entry.get());
    return true;
}

bool scPKCS11::OpenSession(int index, bool /*flag*/) {
    LogMessage("PKCS11 OpenSession");
    // index refers to m_SlotList as the last GetSlots left it.
    if (index < 0 || static_cast<size_t>(index) >= m_SlotList.size()) {
        LogError("PKCS11 slotListIndex out of range");
        return false;
    }
    // Always opens a read-only session, whatever flag says.
    if (!OpenSessionOnSlot(m_SlotList[index]->slotId, false)) return false;
    m_SlotIndex = index;
    return true;
}

bool scPKCS11::OpenSessionOnSlot(CK_SLOT_ID slotId, bool readWrite) {
    // A read-write session closes the current one first. A read-only one opens alongside it and
    // replaces it only after succeeding.
    CK_FLAGS flags = CKF_SERIAL_SESSION;
    if (readWrite) {
        CloseSession();
        flags |= CKF_RW_SESSION;
    }
    CK_SESSION_HANDLE session = 0;
    const CK_RV rv = Call(g_Fn.Proc_C_OpenSession, slotId, flags, static_cast<void*>(nullptr),
                          static_cast<CK_NOTIFY>(nullptr), &session);
    // On failure the instance is left without a session and m_Session is 0.
    if (rv != CKR_OK) {
        LogError("PKCS11 Proc_C_OpenSession ERROR", rv);
        m_Session = 0;
        m_SessionOpen = false;
        return false;
    }
    // A re-open replaces the earlier session; closed only now, so that the
    // card always has a session open.
    if (m_SessionOpen && m_Session != session) {
        LogMessage("PKCS11 Proc_C_CloseSession");
        Call(g_Fn.Proc_C_CloseSession, m_Session);
    }
    m_Session = session;
    m_SessionOpen = true;
    // m_SlotIndex follows the slot id when that id is in m_SlotList; otherwise it keeps its
    // earlier value.
    for (size_t i = 0; i < m_SlotList.size(); ++i) {
        if (m_SlotList[i]->slotId == slotId) {
            m_SlotIndex = static_cast<int>(i);
            break;
        }
    }
    return true;
}

bool scPKCS11::CloseSession() {
    LogMessage("PKCS11 Proc_C_CloseSession");
    // Called whether or not a session is open; the module's return value is ignored.
    Call(g_Fn.Proc_C_CloseSession, m_Session);
    m_SessionOpen = false;
    m_SlotIndex = -1;
    return true;
}

std::string scPKCS11::ReadATR(bool force) {
    if (!g_Fn.Proc_C_CardAttribute) return "";
    // Without force, the last ATR read is reused; an empty one, never read or failed, is always
    // read again.
    if (!force && !m_Atr.empty()) return m_Atr;
    m_Atr.clear();
    m_Atr = CardAttributeHex(m_Session, "ATR", 1024, "Failed get ATR, rv = ");
    return m_Atr;
}

std::string scPKCS11::Reset() {
    if (!g_Fn.Proc_C_CardAttribute) return "";
    m_Atr.clear();
    // Replaces the cached ATR with the bytes the module's Reset attribute returns, read into a
    // 256-byte buffer; the result is empty on failure.
    m_Atr = CardAttributeHex(m_Session, "Reset", 256, "Failed do Reset, rv =");
    return m_Atr;
}

bool scPKCS11::LoadCardType() {
    // Reset first, so every failing path leaves CARD_TYPE_UNKNOWN and GetCardType tries again on
    // its next call.
    m_CardType = CARD_TYPE_UNKNOWN;
    if (m_Session == 0) {
        LogError("no session (1)");
        return false;
    }
    if (m_SlotIndex < 0 || static_cast<size_t>(m_SlotIndex) >= m_SlotList.size()) {
        LogError("no session (2)");
        return false;
    }
    const std::string atr = ReadATR(false);
    // The model of the session's own slot: an index into the module's list
    // of present tokens names another token as soon as the slot list left
    // one out (a fixed reader, for example). Only ACOS cards need it.
    std::string model;
    if (IsAcosAtr(atr)) {
        TokenInfoStruct2 info;
        if (ReadTokenInfo(m_SlotList[m_SlotIndex]->slotId, info)) model = info.model;
    }
    // model stays empty for non-ACOS cards or when ReadTokenInfo fails.
    m_CardType = CardTypeOf(atr, model);
    if (m_CardType != CARD_TYPE_UNKNOWN) return true;
    LogError("Unknown atr=" + atr);
    return false;
}

unsigned int scPKCS11::GetCardType() {
    // Loads lazily; while the type stays unknown, each call asks the card again.
    if (m_CardType == CARD_TYPE_UNKNOWN) LoadCardType();
    return m_CardType;
}

// These three test only the cached m_CardType, so GetCardType or LoadCardType must have run first.
bool scPKCS11::IsAcos() const { return IsAcosType(m_CardType); }

bool scPKCS11::IsCardOS() const { return IsCardOSType(m_CardType); }

bool scPKCS11::IsECard() const { return IsECardType(m_CardType); }

bool scPKCS11::GetTokenInfo(int index, TokenInfoStruct2& info) {
    // index counts the module's slots with a token present, in the module's order, not m_SlotList
    // as GetSlotTokenInfo does.
    CK_ULONG count = 0;
    CK_RV rv = Call(g_Fn.Proc_C_GetSlotList, CK_TRUE, static_cast<CK_SLOT_ID_PTR>(nullptr), &count);
    if (rv != CKR_OK) {
        LogError("PKCS11 Proc_C_GetSlotList(1) ERROR", rv);
        return false;
    }
    if (index < 0 || static_cast<CK_ULONG>(index) >= count) return false;
    // Sized from the first call; the second call updates count to what it filled in.
    std::vector<CK_SLOT_ID> slots(count);
    rv = Call(g_Fn.Proc_C_GetSlotList, CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) {
        LogError("PKCS11 Proc_C_GetSlotList(2) ERROR", rv);
        return false;
    }
    // The list may have shrunk between the two calls.
    if (static_cast<CK_ULONG>(index) >= count) return false;
    return ReadTokenInfo(slots[index], info);
}

bool scPKCS11::GetSlotTokenInfo(int index, TokenInfoStruct2& info) {
    if (index < 0 || static_cast<size_t>(index) >= m_SlotList.size()) return false;
    return ReadTokenInfo(m_SlotList[index]->slotId, info);
}

bool scPKCS11::ListAllSlots(std::vector<SlotDescription>& out) {
    out.clear();
    CK_ULONG count = 0;
    // CK_FALSE lists every slot, with or without a token.
    CK_RV rv = Call(g_Fn.Proc_C_GetSlotList, CK_FALSE, static_cast<CK_SLOT_ID_PTR>(nullptr), &count);
    if (rv != CKR_OK) {
        LogError("PKCS11 Proc_C_GetSlotList ERROR", rv);
        return false;
    }
    std::vector<CK_SLOT_ID> ids(count);
    rv = Call(g_Fn.Proc_C_GetSlotList, CK_FALSE, ids.data(), &count);
    if (rv != CKR_OK) {
        LogError("PKCS11 Proc_C_GetSlotList(2) ERROR", rv);
        return false;
    }
    // Keeps only the ids the second call filled in.
    ids.resize(std::min<size_t>(count, ids.size()));
    for (CK_SLOT_ID id : ids) {
        CK_SLOT_INFO slot;
        std::memset(&slot, 0, sizeof slot);
        rv = Call(g_Fn.Proc_C_GetSlotInfo, id, &slot);
        if (rv != CKR_OK) {
            LogError("PKCS11 Proc_C_GetSlotInfo ERROR (continue)", rv);
            continue;
        }
        SlotDescription entry;
        entry.slotId = id;
        entry.reader = TrimBlanks(FixedText(slot.slotDescription, sizeof slot.slotDescription));
        entry.removable = (slot.flags & CKF_REMOVABLE_DEVICE) != 0;
        entry.tokenPresent = (slot.flags & CKF_TOKEN_PRESENT) != 0;
        if (entry.tokenPresent) {
            CK_TOKEN_INFO token;
            std::memset(&token, 0, sizeof token);
            rv = Call(g_Fn.Proc_C_GetTokenInfo, id, &token);
            if (rv == CKR_OK) {
                entry.label = TrimBlanks(FixedText(token.label, sizeof token.label));
                entry.model = TrimBlanks(FixedText(token.model, sizeof token.model));
                entry.serial = TrimBlanks(FixedText(token.serialNumber, sizeof token.serialNumber));
            } else if (rv == CKR_TOKEN_NOT_PRESENT) {
                // Pulled between the two calls.
                entry.tokenPresent = false;
            } else {
                LogError("PKCS11 Proc_C_GetTokenInfo ERROR (continue)", rv);
            }
        }
        out.push_back(std::move(entry));
    }
    return true;
}

bool scPKCS11::ProbeToken(CK_SLOT_ID slotId, std::string& atrHex, std::vector<unsigned char>& signingCertificate) {
    // Works on a session of its own and leaves this instance's session, ATR and card type
    // untouched. Both outputs are cleared first.
    atrHex.clear();
    signingCertificate.clear();
    CK_SESSION_HANDLE session = 0;
    const CK_RV rv = Call(g_Fn.Proc_C_OpenSession, slotId, CK_FLAGS(CKF_SERIAL_SESSION), static_cast<void*>(nullptr),
                          static_cast<CK_NOTIFY>(nullptr), &session);
    if (rv != CKR_OK) {
        LogError("PKCS11 Proc_C_OpenSession ERROR", rv);
        return false;
    }
    bool ok = true;
    // Without C_CardAttribute the ATR stays empty and only the certificate search decides. A
    // missing certificate is not a failure: the result is true with an empty signingCertificate.
    if (g_Fn.Proc_C_CardAttribute) {
        atrHex = CardAttributeHex(session, "ATR", 1024, "Failed get ATR, rv = ");
        ok = !atrHex.empty();
    }
    if (ok) ok = FindCertificate(session, "C.CH.SIG", signingCertificate, false) != FindResult::Failed;
    // Once opened, the session is closed on every path.
    Call(g_Fn.Proc_C_CloseSession, session);
    return ok;
}

bool scPKCS11::ProbeChipId(CK_SLOT_ID slotId, const std::string& model, std::string& chipIdHex) {
    chipIdHex.clear();
    // Refused while this instance has a session open, because the probe borrows m_Session and
    // m_CardType and afterwards resets them to 0 and unknown.
    if (m_SessionOpen || !g_Fn.Proc_C_CardAttribute) return false;
    CK_SESSION_HANDLE session = 0;
    const CK_RV rv = Call(g_Fn.Proc_C_OpenSession, slotId, CK_FLAGS(CKF_SERIAL_SESSION), static_cast<void*>(nullptr),
                          static_cast<CK_NOTIFY>(nullptr), &session);
    if (rv != CKR_OK) {
        LogError("PKCS11 Proc_C_OpenSession ERROR", rv);
        return false;
    }
    // GetChipId works on this instance's session and card type: lent for the call.
    m_Session = session;
    // Card type from the ATR and the given model; a failed ATR read contributes an empty ATR.
    m_CardType = CardTypeOf(CardAttributeHex(session, "ATR", 1024, "Failed get ATR, rv = "), model);
    const bool ok = GetChipId(chipIdHex);
    Call(g_Fn.Proc_C_CloseSession, session);
    m_Session = 0;
    m_CardType = CARD_TYPE_UNKNOWN;
    if (!ok) chipIdHex.clear();
    return ok;
}

bool scPKCS11::ReadTokenInfo(CK_SLOT_ID slotId, TokenInfoStruct2& info) {
    CK_TOKEN_INFO token;
    std::memset(&token, 0, sizeof token);
    const CK_RV rv = Call(g_Fn.Proc_C_GetTokenInfo, slotId, &token);
    if (rv != CKR_OK) {
        LogError("PKCS11 Proc_C_GetTokenInfo ERROR", rv);
        return false;
    }
    // Unlike FixedText, this copies the whole field width, padding and zero bytes included, so
    // info.model always has 16 characters.
    auto exact = [](const unsigned char* field, size_t width) {
        return std::string(reinterpret_cast<const char*>(field), width);
    };
    info.label = exact(token.label, 32);
    info.manufacturerID = exact(token.manufacturerID, 32);
    info.model = exact(token.model, 16);
    info.serialNumber = exact(token.serialNumber, 16);

    info.keyFlag = false;
    // Key data only comes from a known model and label. Otherwise those fields keep what info
    // held, and keyFlag is false.
    if (const TokenModelKeys* keys = FindTokenModel(info.model, info.label)) {
        info.tokenKind = keys->tokenKind;
        info.keyType = keys->keyType;
        info.keySize = keys->keySize;
        info.hashType = keys->hashType;
        info.hashSize = keys->hashSize;
        info.keyFlag = keys->keyFlag;
    }
    return true;
}

bool scPKCS11::SendAPDU(const std::vector<unsigned char>& command, std::vector<unsigned char>& response) {
    LogMessage("PKCS11 SendAPDU");
    // Card transmission needs the vendor function; a module without it fails every APDU.
    if (!g_Fn.Proc_C_CardTransmit) {
        LogError("Failed C_CardTransmit, not implemented");
        return false;
    }
    // The one gate to the card: nothing that is not a whole command passes.
    if (!IsWellFormedCommandApdu(command)) {
        LogError("Failed C_CardTransmit, malformed command APDU");
        return false;
    }
    // 4096-byte answer buffer; length goes in as the capacity and comes back as the answer length.
    std::vector<unsigned char> buffer(4096);
    CK_ULONG length = buffer.size();
    const CK_RV rv = g_Fn.Proc_C_CardTransmit(m_Session, const_cast<CK_BYTE_PTR>(command.data()), command.size(),
                                              buffer.data(), &length);
    if (rv != CKR_OK) {
        LogError("Failed C_CardTransmit, rv = ", rv);
        return false;
    }
    // Never trust a reported length beyond the buffer.
    length = std::min<CK_ULONG>(length, buffer.size());
    // Appends, so bytes already in response stay in front of the answer; callers pass an empty
    // vector.
    response.insert(response.end(), buffer.begin(), buffer.begin() + length);
    return true;
}

bool scPKCS11::SendAPDU(const unsigned char* command, unsigned long commandLength, unsigned char* response,
                        unsigned long& responseLength) {
    std::vector<unsigned char> bytes(command, command + commandLength);
    std::vector<unsigned char> answer;
    if (!SendAPDU(bytes, answer)) {
        LogError("sendAPDU failed");
        return false;
    }
    // responseLength is the capacity on the way in and the bytes written on the way out. A longer
    // answer is cut to capacity and still succeeds: 300 bytes into SendShort's 258 keep 258.
    const unsigned long copied = std::min<unsigned long>(answer.size(), responseLength);
    if (copied) std::memcpy(response, answer.data(), copied);
    responseLength = copied;
    return true;
}

bool scPKCS11::SendAPDU_HEX(const std::string& command, std::string& response) {
    std::vector<unsigned char> bytes;
    // Strict: an odd digit, a blank or a sign would otherwise become a byte.
    if (!StrictHexToBytes(command, bytes)) {
        LogError("Fehler bei HexStr2BinData");
        return false;
    }
    std::vector<unsigned char> answer;
    if (!SendAPDU(bytes, answer)) return false;
    std::string hex;
    // A zero result from BinData2HexStr counts as failure; response changes only on success.
    if (BinData2HexStr(answer, hex) == 0) {
        LogError("Fehler bei BinData2HexStr");
        return false;
    }
    response = hex;
    return true;
}

bool scPKCS11::GetCinCsn(std::string& out) {
    // Forces a fresh ATR and card type, so the directory choice follows the card now in the slot.
    ReadATR(true);
    LoadCardType();
    const bool cardos = IsCardOS();
    std::vector<unsigned char> response;
    // CardOS cards read the file under one directory and all others under the other; the first 8
    // bytes of the answer become out as hex.
    if (!ReadCardFile(*this, cardos ? "00A4000C023F00" : "00A4000C02DF71", "00A4000C02D001", response)) return false;
    if (response.size() < 8) return false;
    BinData2HexStr(std::vector<unsigned char>(response.begin(), response.begin() + 8), out);
    return true;
}

bool scPKCS11::GetChipId(std::vector<unsigned char>& out) {
    out.clear();
    LogMessage("GetChipId");
    if (m_Session == 0) {
        LogError("PKCS11 Session nicht offen");
        return false;
    }
    // Relies on m_CardType already being set; an unknown type returns false with out empty. ACOS
    // answers give 8 bytes and the CardOS file read gives 12.
    if (IsAcos()) {
        std::vector<unsigned char> response;
        if (!SendShort(*this, "80F6000008", response) || response.size() < 8) return false;
        out.assign(response.begin(), response.begin() + 8);
        return true;
    }
    if (IsCardOS()) {
        std::vector<unsigned char> response;
        if (!ReadCardFile(*this, "00A4000C023F00", "00A4000C022F02", response) || response.size() < 12) return false;
        out.assign(response.begin(), response.begin() + 12);
        return true;
    }
    return false;
}

bool scPKCS11::GetChipId(std::string& out) {
    std::vector<unsigned char> bytes;
    // out is left untouched on failure.
    if (!GetChipId(bytes)) return false;
    BinData2HexStr(bytes, out);
    return true;
}

bool scPKCS11::LoadSigningCertificate(bool signature) {
    if (m_Session == 0) {
        LogError("PKCS11 Session nicht offen");
        return false;
    }
    // Chooses the signature or the encryption certificate by its label.
    const std::string label = signature ? "C.CH.SIG" : "C.CH.EKEY";
    std::vector<unsigned char> value;
    const FindResult found = FindCertificate(m_Session, label, value, true);
    if (found == FindResult::Failed) return false;
    if (found == FindResult::NotFound) {
        LogError("Key not found !!!");
        return false;
    }
    LogMessage("PKCS11 Key Found");
    // Stored before parsing, so m_SigningCertificate holds the bytes even when they do not parse;
    // the result reports only whether they parse.
    m_SigningCertificate = value;
    slCertificate parsed;
    return parsed.LoadFromBuffer(m_SigningCertificate);
}

bool scPKCS11::GetCertificate(bool signature, slCertificate& cert) {
    if (!LoadSigningCertificate(signature)) return false;
    // Parses the stored bytes again, this time into the caller's object.
    return cert.LoadFromBuffer(m_SigningCertificate);
}

bool scPKCS11::GetSigningCertificate(std::vector<unsigned char>& out) {
    // Always true. out is empty until a LoadSigningCertificate has found a certificate, and a
    // later failed search keeps the earlier bytes.
    out = m_SigningCertificate;
    return true;
}

} // namespace Quarvel
