#include "workflow/CardInventory.h"

#include <map>
#include <mutex>
#include <set>
#include <tuple>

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

// The chip id of each card in a reader, read once while the card stays there:
// the status poll takes an inventory every second, and the chip id never
// changes. A card is known by its reader, token serial and certificate, so a
// card taken out (or newly activated) and put back is read again. A failed
// read is kept too: a card that cannot tell its chip id is not asked every
// second.
class ChipIdMemory {
public:
    using Key = std::tuple<unsigned long, std::string, std::string>;

    template <class Read>
    std::string Get(const Key& key, Read read) {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            const auto known = m_ChipIds.find(key);
            if (known != m_ChipIds.end()) return known->second;
        }
        // Read outside the lock; two inventories at once at worst both read.
        std::string chipId = read();
        std::lock_guard<std::mutex> guard(m_Lock);
        m_ChipIds[key] = chipId;
        return chipId;
    }

    // Forgets every card that is not among those present now.
    void KeepOnly(const std::set<Key>& present) {
        std::lock_guard<std::mutex> guard(m_Lock);
        for (auto it = m_ChipIds.begin(); it != m_ChipIds.end();)
            it = present.count(it->first) ? std::next(it) : m_ChipIds.erase(it);
    }

private:
    std::mutex m_Lock;
    std::map<Key, std::string> m_ChipIds;
};

ChipIdMemory& KnownChipIds() {
    static ChipIdMemory memory;
    return memory;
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
    if (present.size() == 2 && Quarvel::nocase_cmp(present[0]->tokenSerial, present[1]->tokenSerial, 0) == 0) return 1;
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
    std::set<ChipIdMemory::Key> seen; // cards whose chip id is known now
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
            if (!entry.family.empty() && !entry.certificateSerialHex.empty()) {
                const ChipIdMemory::Key key{slot.slotId, slot.serial, entry.certificateSerialHex};
                entry.chipId = KnownChipIds().Get(key, [&] {
                    std::string chipId;
                    token.ProbeChipId(slot.slotId, slot.model, chipId);
                    return chipId;
                });
                seen.insert(key);
            }
        }
        inventory.slots.push_back(std::move(entry));
    }
    if (withDetails && inventory.moduleLoaded) KnownChipIds().KeepOnly(seen);
    if (!wasLoaded) token.destroy();
    return inventory;
}
