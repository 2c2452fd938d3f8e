#pragma once
// One emulated smart card as the simulated PKCS#11 module sees it.
// The module owns the card state files; the emulator only serialises itself.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fenrola::testbed {

using Bytes = std::vector<std::uint8_t>;

// Kinds of card the testbed can create, one per row of the card-type table,
// plus a card whose ATR matches no row. Only the first four can be activated.
enum class CardKind {
    AcosA03,  // ATR 3BBF11008131FE45455041..., model "ACOS EMV-A03"
    AcosA04,  // same ATR, model "ACOS EMV-A04"
    AcosA05,  // same ATR, model "ACOS EMV-A05"
    CardOS53, // ATR 3BDF18008131FE588031905241016405C903AC73B7B1D444..., model "CardOS 5.3"
    ECard3,   // ATR 3BBD18008131FE45805102...
    Other4,   // ATR 3BBF94008131FE65454C55204175737472696129312E313B...
    ECard7,   // ATR 3BDD96FF81B1FE451F038031B0520203...
    ECard8,   // ATR 3BDF18008131FE588031B05202046405C903AC73B7B1D422...
    Unknown,  // an ATR that matches no row
};

// Stable names used in configuration files and on the command line:
// "acos-a03", "acos-a04", "acos-a05", "cardos53", "ecard3", "other4",
// "ecard7", "ecard8", "unknown".
const char* CardKindName(CardKind kind);
bool ParseCardKind(const std::string& name, CardKind& kind);

struct CertificateObject {
    std::string label; // "C.CH.SIG" or "C.CH.EKEY"
    Bytes der;
};

class CardEmulator {
public:
    virtual ~CardEmulator() = default;

    virtual CardKind Kind() const = 0;
    virtual Bytes Atr() const = 0;
    // Warm reset: drops the secure-messaging session and the current selection.
    virtual Bytes Reset() = 0;
    // One command APDU in; response data followed by SW1 SW2 out.
    virtual Bytes Transmit(const Bytes& apdu) = 0;

    // CK_TOKEN_INFO.model, e.g. "ACOS EMV-A04" or "CardOS 5.3".
    virtual std::string TokenModel() const = 0;
    // Chip id exactly as the program reads it (hex), and the 8-byte CIN (hex).
    virtual std::string ChipIdHex() const = 0;
    virtual std::string CinHex() const = 0;
    // Certificates currently held in the card's certificate files.
    virtual std::vector<CertificateObject> Certificates() const = 0;

    // Moves on every change of persistent state; the module saves the card
    // (atomically) whenever it differs from the last saved value.
    virtual std::uint64_t Generation() const = 0;
    virtual std::string Serialize() const = 0;
    // Readable dump for the card tool: family, chip id, CIN, PIN states and
    // retry counters, files.
    virtual std::string Describe() const = 0;
};

// A card as issued: transport PIN 47913, its own keys, no certificates.
// An empty chipIdHex picks a random chip id of the family's length.
std::unique_ptr<CardEmulator> CreateBlankCard(CardKind kind, const std::string& chipIdHex = "");
// Restores a card from Serialize()'s text; null and a reason on failure.
std::unique_ptr<CardEmulator> LoadCard(const std::string& serialized, std::string& error);

} // namespace fenrola::testbed
