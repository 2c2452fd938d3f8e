#pragma once
// One reader of the simulated module, with its card (if any), the card's
// state file, the certificate objects and the injected faults.
#include <p11-kit/pkcs11.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/CardEmulator.h"
#include "p11/CertObject.h"
#include "p11/SimConfig.h"

namespace fenrola::testbed::p11 {

// Turns a card state file's text into a card; the module uses LoadCard,
// tests may put a double in its place.
using CardParser = std::function<std::unique_ptr<CardEmulator>(const std::string& text, std::string& error)>;

class Slot {
public:
    // parse reads the card again when another process changed its file
    // (none: the card is this process's alone).
    Slot(CK_SLOT_ID id, std::size_t index, ReaderConfig reader, std::string cardFile,
         std::unique_ptr<CardEmulator> card, CardParser parse = nullptr);

    CK_SLOT_ID Id() const { return id_; }
    bool TokenPresent() const { return card_ && !pulled_; }
    // The card was taken out by fault injection while the module ran.
    bool Pulled() const { return pulled_; }
    unsigned LatencyMs() const { return reader_.latencyMs; }

    void FillSlotInfo(CK_SLOT_INFO& info) const;
    // Everything but the session counts.
    void FillTokenInfo(CK_TOKEN_INFO& info) const;

    Bytes Atr() const;
    // The caller has checked TokenPresent(). A save failure is reported as
    // CKR_DEVICE_ERROR with the reason in error.
    CK_RV Transmit(const Bytes& apdu, Bytes& response, std::string& error);
    CK_RV Reset(Bytes& atr, std::string& error);

    const std::vector<CertObject>& Objects() const { return objects_; }
    const CertObject* Object(const std::string& label) const;

private:
    // The state on file as this process last read or wrote it.
    struct FileStamp {
        bool known = false;
        unsigned long long device = 0, inode = 0, size = 0;
        long long seconds = 0, nanoseconds = 0;
        bool operator==(const FileStamp& o) const {
            return known && o.known && device == o.device && inode == o.inode && size == o.size &&
                   seconds == o.seconds && nanoseconds == o.nanoseconds;
        }
    };
    FileStamp StampOfFile() const;
    // Under the card's file lock: the card as another process left it.
    bool ReloadIfChanged(std::string& error);
    bool SaveIfChanged(std::string& error);
    void RefreshObjects();

    CK_SLOT_ID id_;
    std::size_t index_;
    ReaderConfig reader_;
    std::string cardFile_;
    std::unique_ptr<CardEmulator> card_;
    CardParser parse_;
    FileStamp stamp_;
    std::uint64_t savedGeneration_ = 0;
    std::uint64_t objectsGeneration_ = 0;
    std::vector<CertObject> objects_;
    unsigned long commands_ = 0;
    bool pulled_ = false;
};

// Builds the slots from a configuration; cards are read from their files.
bool LoadSlots(const SimConfig& config, const std::string& configPath, const CardParser& parse,
               std::vector<std::unique_ptr<Slot>>& slots, std::string& error);

// Copies text into a fixed PKCS#11 field, blank-padded, cut at the field size.
void PadField(CK_UTF8CHAR* field, std::size_t size, const std::string& text);

} // namespace fenrola::testbed::p11
