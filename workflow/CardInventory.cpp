#include "workflow/CardInventory.h"

#include "lib/StringUtils.h"
#include "lib/scPKCS11.h"
#include "lib/slCertificate.h"

namespace {

// Serial of a DER certificate as upper-case hex without "0x"; empty when the
// bytes do not parse.
std::string SerialHexOf(const std::vector<unsigned char>& der) {
    Quarvel::slCertificate cert;
    if (der.empty() || !cert.LoadFromBuffer(der)) return std::string();
    const std::string serial = cert.GetSerialNumber();
    return serial.compare(0, 2, "0x") == 0 ? serial.substr(2) : serial;
}

} // namespace

std::string CardFamilyName(unsigned int code) {
    if (Quarvel::IsAcosType(code)) return "ACOS";
    if (Quarvel::IsCardOSType(code)) return "CardOS";
    return std::string();
}

int CardInventory::CardCount() const {
    std::vector<const SlotInventory*> present;
    for (const SlotInventory& slot : slots) {
        if (slot.tokenPresent && slot.removable) present.push_back(&slot);
    }
    if (present.size() == 2 && Quarvel::nocase_cmp(present[0]->tokenSerial, present[1]->tokenSerial, 0) == 0)
        return 1;
    return static_cast<int>(present.size());
}

CardInventory TakeCardInventory(bool withDetails) {
    Quarvel::scPKCS11Logging::QuietMessages quiet;
    CardInventory inventory;
    const bool wasLoaded = Quarvel::scPKCS11::IsLoaded();
    // The constructor has tried to load the module: one attempt per inventory.
    Quarvel::scPKCS11 token;
    if (!Quarvel::scPKCS11::IsLoaded()) {
        inventory.reason = Quarvel::scPKCS11::LastInitError();
        if (!wasLoaded) token.destroy();
        return inventory;
    }
    inventory.moduleLoaded = true;

    std::vector<Quarvel::SlotDescription> slots;
    if (!token.ListAllSlots(slots)) {
        inventory.moduleLoaded = false;
        inventory.reason = "the module cannot list its readers";
    }
    for (const Quarvel::SlotDescription& slot : slots) {
        SlotInventory entry;
        entry.slotId = slot.slotId;
        entry.reader = slot.reader;
        entry.removable = slot.removable;
        entry.tokenPresent = slot.tokenPresent;
        entry.model = slot.model;
        entry.tokenSerial = slot.serial;
        if (slot.tokenPresent && withDetails) {
            std::string atr;
            std::vector<unsigned char> certificate;
            token.ProbeToken(slot.slotId, atr, certificate);
            entry.family = CardFamilyName(Quarvel::CardTypeOf(atr, slot.model));
            entry.certificateSerialHex = SerialHexOf(certificate);
            // Whether an earlier run left the card stuck is known by its chip id;
            // a blank card cannot be, and is spared the commands.
            if (!entry.family.empty() && !entry.certificateSerialHex.empty())
                token.ProbeChipId(slot.slotId, slot.model, entry.chipId);
        }
        inventory.slots.push_back(std::move(entry));
    }
    if (!wasLoaded) token.destroy();
    return inventory;
}
