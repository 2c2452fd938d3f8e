/*
 * Represents one reader of the simulated module: its card emulator, the path of the card's state
 * file, the certificate objects derived from the card and the reader's configured behaviour
 * (latency, failing commands, removal after a command count). Each card command or reset holds an
 * flock on "<card file>.lock" and reloads the card when the file's stat stamp differs from what
 * this process last read or wrote. It then runs the command, rebuilds the objects and writes the
 * file back only when the card's generation moved. LoadSlots builds every slot from the
 * configuration and refuses a card file that an earlier reader already uses.
 */
#include "p11/Slot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "p11/AtomicFile.h"

namespace fenrola::testbed::p11 {

namespace {
constexpr const char* kManufacturer = "Quarvel (testbed)";

// One card command at a time per card across all processes that use the
// module: "<card file>.lock", held with flock for the command and its save.
class CardFileLock {
public:
    explicit CardFileLock(const std::string& cardFile) {
        if (cardFile.empty()) return;
        // O_NOFOLLOW makes the open fail on a symlink at the lock path; a new lock file gets mode
        // 0600.
        fd_ = ::open((cardFile + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return; // a read-only folder: the card is this process's alone
        // Retries only on EINTR; on any other flock error the command runs without the lock.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~CardFileLock() {
        if (fd_ >= 0) ::close(fd_); // closing drops the lock
    }
    CardFileLock(const CardFileLock&) = delete;
    CardFileLock& operator=(const CardFileLock&) = delete;

private:
    int fd_ = -1;
};
} // namespace

// With size 32 and text "abc" the field holds "abc" and 29 spaces, with no terminator; longer text
// is cut at size bytes.
void PadField(CK_UTF8CHAR* field, std::size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

Slot::Slot(CK_SLOT_ID id, std::size_t index, ReaderConfig reader, std::string cardFile,
           std::unique_ptr<CardEmulator> card, CardParser parse)
    : id_(id),
      index_(index),
      reader_(std::move(reader)),
      cardFile_(std::move(cardFile)),
      card_(std::move(card)),
      parse_(std::move(parse)) {
    // The stamp stays unknown: the first command reads the file again under
    // the lock, since another process may have changed it after it was loaded.
    if (card_) {
        // With the generations equal, SaveIfChanged writes nothing until the card actually
        // changes.
        savedGeneration_ = card_->Generation();
        RefreshObjects();
    }
}

void Slot::FillSlotInfo(CK_SLOT_INFO& info) const {
    std::memset(&info, 0, sizeof info);
    PadField(info.slotDescription, sizeof info.slotDescription, ReaderName(reader_, index_));
    PadField(info.manufacturerID, sizeof info.manufacturerID, kManufacturer);
    info.flags = CKF_HW_SLOT;
    if (reader_.removable) info.flags |= CKF_REMOVABLE_DEVICE;
    if (TokenPresent()) info.flags |= CKF_TOKEN_PRESENT;
    info.hardwareVersion = {1, 0};
    info.firmwareVersion = {1, 0};
}

// Dereferences card_, so callers must only ask slots that hold a card; SimModule asks through
// UseSlot with tokenNeeded.
void Slot::FillTokenInfo(CK_TOKEN_INFO& info) const {
    std::memset(&info, 0, sizeof info);
    PadField(info.label, sizeof info.label, reader_.label.empty() ? kDefaultLabel : reader_.label);
    PadField(info.manufacturerID, sizeof info.manufacturerID, kManufacturer);
    PadField(info.model, sizeof info.model, card_->TokenModel());
    PadField(info.serialNumber, sizeof info.serialNumber, reader_.serial ? *reader_.serial : card_->CinHex());
    info.flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    info.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info.ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info.ulMaxPinLen = 12;
    info.ulMinPinLen = 4;
    info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.hardwareVersion = {1, 0};
    info.firmwareVersion = {1, 0};
    PadField(info.utcTime, sizeof info.utcTime, "");
}

Bytes Slot::Atr() const { return card_->Atr(); }

CK_RV Slot::Transmit(const Bytes& apdu, Bytes& response, std::string& error) {
    // The check comes before counting, so with removeAfter 0 the first command pulls the card
    // without running it.
    if (reader_.removeAfter && commands_ >= *reader_.removeAfter) {
        pulled_ = true;
        return CKR_DEVICE_REMOVED;
    }
    ++commands_;
    // The lock lives until return, so reload, command and save form one step for every process
    // that shares the file.
    CardFileLock lock(cardFile_);
    if (!ReloadIfChanged(error)) return CKR_DEVICE_ERROR;
    const FailRule* fault = nullptr;
    // Rules match on the first two command bytes, and the last matching rule wins because the loop
    // keeps overwriting fault; commands shorter than two bytes never match.
    if (apdu.size() >= 2)
        for (const FailRule& rule : reader_.fails)
            if (rule.Matches(apdu[0], apdu[1])) fault = &rule;
    if (fault) {
        // The status word goes out high byte first, so 0x1234 becomes {0x12, 0x34}. The card is
        // not called, so its generation stays and nothing is saved.
        response = Bytes{static_cast<std::uint8_t>(fault->sw >> 8), static_cast<std::uint8_t>(fault->sw & 0xFF)};
    } else {
        response = card_->Transmit(apdu);
        RefreshObjects();
    }
    // Taken out right after its last command, so the slot shows it gone at once.
    if (reader_.removeAfter && commands_ >= *reader_.removeAfter) pulled_ = true;
    // On a failed save the command has already changed the in-memory card.
    return SaveIfChanged(error) ? CKR_OK : CKR_DEVICE_ERROR;
}

// Not counted toward removeAfter and not checked against pulled_.
CK_RV Slot::Reset(Bytes& atr, std::string& error) {
    CardFileLock lock(cardFile_);
    if (!ReloadIfChanged(error)) return CKR_DEVICE_ERROR;
    atr = card_->Reset();
    RefreshObjects();
    return SaveIfChanged(error) ? CKR_OK : CKR_DEVICE_ERROR;
}

const CertObject* Slot::Object(const std::string& label) const {
    for (const CertObject& o : objects_)
        if (o.Label() == label) return &o;
    return nullptr;
}

// No file name or a failed stat gives an unknown stamp, which never equals another stamp, not even
// an unknown one.
Slot::FileStamp Slot::StampOfFile() const {
    FileStamp stamp;
    struct stat st {};
    if (cardFile_.empty() || ::stat(cardFile_.c_str(), &st) != 0) return stamp;
    stamp.known = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = static_cast<unsigned long long>(st.st_size);
    stamp.seconds = st.st_mtim.tv_sec;
    stamp.nanoseconds = st.st_mtim.tv_nsec;
    return stamp;
}

bool Slot::ReloadIfChanged(std::string& error) {
    // Without a parser the card is never read again, so the in-memory card is the only state.
    if (!parse_ || cardFile_.empty()) return true;
    const FileStamp now = StampOfFile();
    // Every save renames a new file into place, so a new inode means a new state.
    if (!now.known || now == stamp_) return true;
    std::string text, why;
    if (!ReadWholeFile(cardFile_, text, why)) {
        error = why;
        return false;
    }
    std::unique_ptr<CardEmulator> card = parse_(text, why);
    if (!card) {
        error = "card " + cardFile_ + ": " + why;
        return false;
    }
    card_ = std::move(card);
    savedGeneration_ = card_->Generation();
    // Zero forces RefreshObjects to rebuild, even when the new card's generation equals the old
    // one.
    objectsGeneration_ = 0;
    RefreshObjects();
    // The stamp moves only after a successful parse, so a failed reload is tried again on the next
    // command.
    stamp_ = now;
    return true;
}

bool Slot::SaveIfChanged(std::string& error) {
    if (card_->Generation() == savedGeneration_) return true;
    if (!WriteFileAtomically(cardFile_, card_->Serialize(), 0600, error)) return false;
    savedGeneration_ = card_->Generation();
    // Stamping this process's own write keeps the next ReloadIfChanged from reading the same file
    // back.
    stamp_ = StampOfFile();
    return true;
}

void Slot::RefreshObjects() {
    // A generation of 0 counts as never built, so it always rebuilds.
    if (card_->Generation() == objectsGeneration_ && objectsGeneration_ != 0) return;
    objects_.clear();
    for (const CertificateObject& cert : card_->Certificates()) objects_.push_back(CertObject::FromCard(cert));
    objectsGeneration_ = card_->Generation();
}

bool LoadSlots(const SimConfig& config, const std::string& configPath, const CardParser& parse,
               std::vector<std::unique_ptr<Slot>>& slots, std::string& error) {
    std::vector<std::unique_ptr<Slot>> loaded;
    for (std::size_t i = 0; i < config.readers.size(); ++i) {
        const ReaderConfig& reader = config.readers[i];
        // An empty path leaves the reader without a card, and its slot reports no token.
        std::string file = ResolveCardPath(configPath, reader.card);
        std::unique_ptr<CardEmulator> card;
        if (!file.empty()) {
            // Two emulators saving into one file would overwrite each other's changes.
            int first = ReaderWithCard(config, configPath, file);
            // Only a later reader fails, so the error names the reader whose card ReaderWithCard
            // found at a lower index.
            if (first >= 0 && static_cast<std::size_t>(first) < i) {
                error = "reader " + std::to_string(i) + ": card " + file + " is in reader " + std::to_string(first) +
                        " already";
                return false;
            }
            std::string text, why;
            if (!ReadWholeFile(file, text, why)) {
                error = "reader " + std::to_string(i) + ": " + why;
                return false;
            }
            card = parse(text, why);
            if (!card) {
                error = "reader " + std::to_string(i) + ": card " + file + ": " + why;
                return false;
            }
        }
        // Each slot gets the parser, so it can reread its file when another process changes it.
        loaded.push_back(std::make_unique<Slot>(SlotIdOf(reader, i), i, reader, file, std::move(card), parse));
    }
    // Filled only on full success; on any error slots is left unchanged.
    slots = std::move(loaded);
    return true;
}

} // namespace fenrola::testbed::p11
