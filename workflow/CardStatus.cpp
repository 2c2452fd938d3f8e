#include "workflow/CardStatus.h"

std::mutex& CardAccessLock() {
    static std::mutex lock;
    return lock;
}

CardStatus SummariseCardStatus(const CardInventory& inventory) {
    CardStatus status;
    if (!inventory.moduleLoaded) {
        status.kind = CardStatus::ModuleMissing;
        return status;
    }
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
        if (card->family.empty())
            status.kind = CardStatus::OtherCard;
        else
            status.kind = card->certificateSerialHex.empty() ? CardStatus::Blank : CardStatus::Activated;
    }
    return status;
}

CardStatusWatcher::CardStatusWatcher(Report report, std::chrono::milliseconds period,
                                     std::function<CardStatus()> scan)
    : m_Report(std::move(report)), m_Scan(std::move(scan)), m_Period(period) {
    if (!m_Scan) m_Scan = [] { return SummariseCardStatus(TakeCardInventory(true)); };
    m_Thread = std::thread([this] { Loop(); });
}

CardStatusWatcher::~CardStatusWatcher() {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Stop = true;
    }
    m_Wake.notify_all();
    m_Thread.join();
}

void CardStatusWatcher::Pause(bool paused) {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Paused = paused;
        if (!paused) m_Resumed = true;
    }
    m_Wake.notify_all();
}

void CardStatusWatcher::Loop() {
    std::unique_lock<std::mutex> lock(m_Lock);
    while (!m_Stop) {
        if (!m_Paused) {
            lock.unlock();
            // An activation holds the module: skip this round instead of waiting.
            std::unique_lock<std::mutex> card(CardAccessLock(), std::try_to_lock);
            if (card.owns_lock()) {
                const CardStatus status = m_Scan();
                card.unlock();
                lock.lock();
                if (!m_Paused && !m_Stop) {
                    lock.unlock();
                    m_Report(status);
                    lock.lock();
                }
            } else {
                lock.lock();
            }
        }
        m_Resumed = false;
        m_Wake.wait_for(lock, m_Period, [this] { return m_Stop || m_Resumed; });
    }
}
