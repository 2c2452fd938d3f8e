#pragma once
// Access to the card issuer's PKCS#11 module "libSelvioP11.so", loaded at run
// time: slots, one read-only session, card type from the ATR, raw APDUs
// through the module's C_CardTransmit, card identity and the signing
// certificate object.
#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/CardTypes.h"
#include "lib/HexConversion.h"
#include "lib/scPKCS11Logging.h"

namespace Quarvel {

class slCertificate;

class Uncopyable {
protected:
    Uncopyable() = default;
    ~Uncopyable() = default;
    Uncopyable(const Uncopyable&) = delete;
    Uncopyable& operator=(const Uncopyable&) = delete;
};

// One reader holding a card.
struct SlotStruct {
    CK_SLOT_ID slotId = 0;
    std::string label;  // up to 32 characters, trailing blanks kept
    std::string serial; // up to 16 characters
};

struct TokenInfoStruct {
    std::string label;          // 32 characters
    std::string manufacturerID; // 32
    std::string model;          // 16
    std::string serialNumber;   // 16
};

// Token strings plus the key properties looked up from the token's model.
struct TokenInfoStruct2 : TokenInfoStruct {
    int tokenKind = -1;
    int keyType = 0;
    int keySize = 0;
    int hashType = 0;
    int hashSize = 0;
    bool keyFlag = false;
};

// One slot as the module reports it, with or without a token. Texts have
// their trailing blanks removed.
struct SlotDescription {
    CK_SLOT_ID slotId = 0;
    std::string reader; // the slot description
    bool removable = false;
    bool tokenPresent = false;
    std::string label; // token fields, empty without a token
    std::string model;
    std::string serial;
};

class scPKCS11 : private Uncopyable {
public:
    // Loads the module (Init); a failure is retried by a later init().
    scPKCS11();
    virtual ~scPKCS11();

    // The module is loaded and initialised once per process.
    bool init() { return Init(); }
    bool Init();
    // Finalises and unloads the module; always true.
    bool destroy() { return Destroy(); }
    bool Destroy();

    // Rebuilds the slot list; the pointers stay valid until the next call
    // or the destructor. all=false leaves out tokens with an all-zero serial.
    bool GetSlots(std::vector<SlotStruct*>& out, bool all = false);
    // Read-only session on the slot at index of the slot list (the flag is
    // not passed on).
    bool OpenSession(int index, bool flag);
    bool CloseSession();

    bool LoadCardType();
    unsigned int GetCardType();
    bool IsAcos() const;
    bool IsCardOS() const;
    bool IsECard() const;

    std::string ReadATR(bool force);
    std::string Reset();

    // Appends the response (data and status word) to response.
    bool SendAPDU(const std::vector<unsigned char>& command, std::vector<unsigned char>& response);
    // responseLength: the buffer's capacity in, the copied count out.
    bool SendAPDU(const unsigned char* command, unsigned long commandLength, unsigned char* response,
                  unsigned long& responseLength);
    // Hex in, upper-case hex out (ending in the status word).
    bool SendAPDU_HEX(const std::string& command, std::string& response);

    bool GetCinCsn(std::string& out);
    bool GetChipId(std::vector<unsigned char>& out);
    bool GetChipId(std::string& out);

    // Finds "C.CH.SIG" (signature) or "C.CH.EKEY" and keeps its DER bytes.
    bool LoadSigningCertificate(bool signature);
    bool GetCertificate(bool signature, slCertificate& cert);
    bool GetSigningCertificate(std::vector<unsigned char>& out);

    // index: position in the module's list of present tokens.
    bool GetTokenInfo(int index, TokenInfoStruct2& info);
    // Token information of the slot at index of this instance's slot list.
    bool GetSlotTokenInfo(int index, TokenInfoStruct2& info);

    // Read only, and logging only failures, so that readers can be polled:
    // every slot the module reports, with or without a token.
    bool ListAllSlots(std::vector<SlotDescription>& out);
    // Read only, on a session of its own that is closed again (no reset, no
    // APDU): the card's ATR as upper-case hex and the DER bytes of its
    // "C.CH.SIG" object, empty when the card holds none.
    bool ProbeToken(CK_SLOT_ID slotId, std::string& atrHex, std::vector<unsigned char>& signingCertificate);
    // The chip id (upper-case hex) of the card in a slot, on a session of its
    // own that is closed again: no reset, only the reading commands GetChipId
    // sends. model: the token model (tells the ACOS generations apart). Not
    // while this instance has a session open.
    bool ProbeChipId(CK_SLOT_ID slotId, const std::string& model, std::string& chipIdHex);

    // Whether a module is loaded and initialised in this process.
    static bool IsLoaded();
    // Why the last Init failed (the loader's message or the failing call),
    // empty after a successful one.
    static std::string LastInitError();

    // "%d.%d.%d.%d" of the middleware client version that Init read from
    // the middleware's configuration (0.0.0.0 without one).
    std::string GetSelvioClientVersion() const;

    std::string m_Manufacturer;
    std::string m_Description;
    std::string m_Version;

private:
    bool OpenSessionOnSlot(CK_SLOT_ID slotId, bool readWrite);
    bool ReadTokenInfo(CK_SLOT_ID slotId, TokenInfoStruct2& info);
    void LoadSelvioClientVersion();

    std::vector<std::unique_ptr<SlotStruct>> m_SlotList;
    CK_SESSION_HANDLE m_Session = 0;
    bool m_SessionOpen = false;
    std::vector<unsigned char> m_SigningCertificate;
    std::string m_Atr;
    unsigned int m_CardType = CARD_TYPE_UNKNOWN;
    int m_SlotIndex = -1;
    int m_ClientVersion[4] = {0, 0, 0, 0};
};

} // namespace Quarvel
