#pragma once
// The reader and card status the window shows while it is idle, from the card
// inventory, polled on a thread of its own (never the GUI thread) and never
// while an activation runs: the worker holds CardAccessLock() for its run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vector>

#include "workflow/CardInventory.h"
#include "workflow/DetailRecord.h"

// Held by whoever uses the PKCS#11 module: the activation worker for its whole
// run, the status poll for one scan (it skips a scan rather than wait).
std::mutex& CardAccessLock();

struct CardStatus {
    enum Kind {
        ModuleMissing, // the PKCS#11 module could not be loaded
        NoReader,
        NoCard,
        SeveralCards,
        Blank,            // one card, no signing certificate yet
        Activated,        // one card with C.CH.SIG and a confirmed activation on record here
        OtherCard,        // one card of a family the program cannot activate
        HoldsCertificate, // one card with C.CH.SIG but no confirmed activation on record here
        Stuck,            // one card whose PIN an earlier run changed without a confirmed activation
    };
    Kind kind = NoCard;
    std::string family;               // of the one card: "ACOS", "CardOS", empty for another kind
    std::string model;                // of the one card
    std::string tokenSerial;          // of the one card
    std::string certificateSerialHex; // Activated, HoldsCertificate: the signing certificate's serial
    std::string chipId;               // of the one card, when it was read
};

// records: the detail record of this machine (ReadDetailRecords), which tells
// a card activated here from one that merely holds a certificate, and a
// stuck card.
CardStatus SummariseCardStatus(const CardInventory& inventory, const std::vector<ActivationDetail>& records = {});

// Polls the readers every period on its own thread and reports each result
// (on that thread) while not paused. Errors of a scan are logged once per
// change, never at every poll. The destructor stops and joins it.
class CardStatusWatcher {
public:
    using Report = std::function<void(const CardStatus&)>;
    // scan: how a status is taken (tests replace it).
    CardStatusWatcher(Report report, std::chrono::milliseconds period, std::function<CardStatus()> scan = nullptr);
    ~CardStatusWatcher();
    CardStatusWatcher(const CardStatusWatcher&) = delete;
    CardStatusWatcher& operator=(const CardStatusWatcher&) = delete;

    // Paused: no scan starts (one under way still reports); resuming scans at once.
    void Pause(bool paused);

private:
    void Loop();
    // One scan; the module's errors are collected and logged only when they
    // differ from the previous scan's (nothing reaches standard error).
    CardStatus ScanLoggingChanges();

    Report m_Report;
    std::function<CardStatus()> m_Scan;
    std::chrono::milliseconds m_Period;
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    bool m_Stop = false;
    bool m_Paused = false;
    bool m_Resumed = false;
    std::vector<std::string> m_LastErrors; // of the previous scan; the poll thread's own
    std::thread m_Thread;
};
