/*
 * Turns a card inventory and this machine's detail records into one status, and polls that status
 * on a thread of its own. SummariseCardStatus checks, in order, for a reader, then the number of
 * cards, then the family, stuck state, certificate and a confirmed record of the first removable
 * slot with a token. CardStatusWatcher runs Loop from construction until its destructor joins it.
 * Each round skips the scan when CardAccessLock is taken, and otherwise reports unless it is
 * paused or stopping. m_Lock guards the flags shared with Pause and the destructor.
 */
#include "workflow/CardStatus.h"

#include "lib/StringUtils.h"

namespace {

// A confirmed run on this card: known by its chip id when it was read, else
// by its token serial.
bool ConfirmedHere(const std::vector<ActivationDetail>& records, const std::string& chipId,
                   const std::string& tokenSerial) {
    // Without a chip id, the token serial decides the match.
    if (chipId.empty()) return HasConfirmedRecord(records, tokenSerial);
    for (const ActivationDetail& record : records) {
        // The lengths must match before nocase_cmp is asked.
        if (record.doneConfirmed && record.chipId.size() == chipId.size() &&
            Quarvel::nocase_cmp(record.chipId, chipId) == 0)
            return true;
    }
    return false;
}

} // namespace
#include "lib/scPKCS11Logging.h"

std::mutex& CardAccessLock() {
    // A function-local static: one mutex for the process, created on first use.
    static std::mutex lock;
    return lock;
}

CardStatus SummariseCardStatus(const CardInventory& inventory, const std::vector<ActivationDetail>& records) {
    CardStatus status;
    if (!inventory.moduleLoaded) {
        status.kind = CardStatus::ModuleMissing;
        return status;
    }
    // card is the first removable slot with a token; reader records whether any removable slot
    // exists at all. Non-removable slots are ignored.
    const SlotInventory* card = nullptr;
    bool reader = false;
    for (const SlotInventory& slot : inventory.slots) {
        if (!slot.removable) continue;
        reader = true;
        if (slot.tokenPresent && !card) card = &slot;
    }
    const int cards = inventory.CardCount();
    if (!reader) {
        status.kind = CardStatus::NoReader;
    } else if (cards == 0 || !card) {
        status.kind = CardStatus::NoCard;
    } else if (cards > 1) {
        status.kind = CardStatus::SeveralCards;
    } else {
        status.family = card->family;
        status.model = card->model;
        status.tokenSerial = card->tokenSerial;
        status.certificateSerialHex = card->certificateSerialHex;
        status.chipId = card->chipId;
        // The order decides the kind: a card of an unknown family is OtherCard before stuck
        // records are consulted, and a stuck card is Stuck even without a certificate.
        if (card->family.empty())
            status.kind = CardStatus::OtherCard;
        else if (IsCardStuck(records, card->chipId))
            status.kind = CardStatus::Stuck;
        else if (card->certificateSerialHex.empty())
            status.kind = CardStatus::Blank;
        else
            status.kind = ConfirmedHere(records, card->chipId, card->tokenSerial) ? CardStatus::Activated
                                                                                  : CardStatus::HoldsCertificate;
    }
    return status;
}

CardStatusWatcher::CardStatusWatcher(Report report, std::chrono::milliseconds period, std::function<CardStatus()> scan)
    : m_Report(std::move(report)), m_Scan(std::move(scan)), m_Period(period) {
    if (!m_Scan) {
        // By default each round takes a full inventory with details and rereads this machine's
        // detail record.
        m_Scan = [] { return SummariseCardStatus(TakeCardInventory(true), ReadDetailRecords(DetailRecordPath())); };
    }
    // The thread starts last, so Loop sees every member initialised.
    m_Thread = std::thread([this] { Loop(); });
}

CardStatusWatcher::~CardStatusWatcher() {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // The flag is set under the lock, so the wait predicate cannot miss it. Join then waits
        // for a running scan and report to finish.
        m_Stop = true;
    }
    m_Wake.notify_all();
    m_Thread.join();
}

void CardStatusWatcher::Pause(bool paused) {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Paused = paused;
        // m_Resumed ends the current wait at once, so a scan starts without waiting out the
        // period.
        if (!paused) m_Resumed = true;
    }
    m_Wake.notify_all();
}

void CardStatusWatcher::Loop() {
    std::unique_lock<std::mutex> lock(m_Lock);
    while (!m_Stop) {
        if (!m_Paused) {
            // m_Lock is released during the scan and the report, so Pause and the destructor are
            // not held up and m_Report may call Pause.
            lock.unlock();
            // An activation holds the module: skip this round instead of waiting.
            std::unique_lock<std::mutex> card(CardAccessLock(), std::try_to_lock);
            if (card.owns_lock()) {
                const CardStatus status = ScanLoggingChanges();
                card.unlock();
                lock.lock();
                // A pause or stop that arrived during the scan suppresses this report.
                if (!m_Paused && !m_Stop) {
                    lock.unlock();
                    m_Report(status);
                    lock.lock();
                }
            } else {
                lock.lock();
            }
        }
        // Cleared before each wait, so only a resume that arrives during the wait cuts it short.
        m_Resumed = false;
        m_Wake.wait_for(lock, m_Period, [this] { return m_Stop || m_Resumed; });
    }
}

CardStatus CardStatusWatcher::ScanLoggingChanges() {
    CardStatus status;
    std::vector<std::string> errors;
    {
        // Errors raised by m_Scan are collected within this scope, and their lines are taken
        // before it ends. m_LastErrors is used only on the poll thread, so it needs no lock.
        Quarvel::scPKCS11Logging::CollectErrors collect;
        status = m_Scan();
        errors = collect.Lines();
    }
    // A missing module or reader fails the same way every second: its
    // errors reach the log when they change, not at every poll.
    if (errors != m_LastErrors) {
        for (const std::string& line : errors) Quarvel::scPKCS11Logging::LogError(line);
        m_LastErrors = std::move(errors);
    }
    return status;
}
