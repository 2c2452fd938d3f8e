// The reader status: what the window is told for what the readers hold, and
// the poll that runs on its own thread, pauses, and stays out of a run.
#include "workflow/CardStatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

SlotInventory Slot(bool token, const std::string& serial = "", const std::string& family = "ACOS",
                   const std::string& certificate = "", bool removable = true) {
    SlotInventory slot;
    slot.removable = removable;
    slot.tokenPresent = token;
    slot.model = token ? "ACOS EMV-A04" : "";
    slot.tokenSerial = serial;
    slot.family = token ? family : "";
    slot.certificateSerialHex = certificate;
    return slot;
}

TEST(CardStatusTest, SummarisesTheInventory) {
    struct Case {
        const char* what;
        bool module;
        std::vector<SlotInventory> slots;
        CardStatus::Kind kind;
    };
    const Case cases[] = {
        {"no module", false, {}, CardStatus::ModuleMissing},
        {"no reader", true, {}, CardStatus::NoReader},
        {"only a fixed reader", true, {Slot(true, "1", "ACOS", "", false)}, CardStatus::NoReader},
        {"empty reader", true, {Slot(false)}, CardStatus::NoCard},
        {"two cards", true, {Slot(true, "1111"), Slot(true, "2222")}, CardStatus::SeveralCards},
        {"one card seen twice", true, {Slot(true, "ABCD"), Slot(true, "abcd")}, CardStatus::Blank},
        {"blank card beside an empty reader", true, {Slot(false), Slot(true, "1234")}, CardStatus::Blank},
        {"activated card", true, {Slot(true, "1234", "CardOS", "7F01")}, CardStatus::Activated},
        {"other card", true, {Slot(true, "1234", "")}, CardStatus::OtherCard},
    };
    for (const Case& c : cases) {
        CardInventory inventory;
        inventory.moduleLoaded = c.module;
        inventory.slots = c.slots;
        const CardStatus status = SummariseCardStatus(inventory);
        EXPECT_EQ(status.kind, c.kind) << c.what;
        if (c.kind == CardStatus::Activated) {
            EXPECT_EQ(status.certificateSerialHex, "7F01");
            EXPECT_EQ(status.tokenSerial, "1234");
            EXPECT_EQ(status.model, "ACOS EMV-A04");
        }
    }
}

bool WaitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(CardStatusWatcherTest, PollsOffTheCallersThreadPausesAndKeepsOutOfARun) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> scans{0};
    std::atomic<int> reports{0};
    std::atomic<bool> foreignThread{true};
    {
        CardStatusWatcher watcher(
            [&](const CardStatus& status) {
                if (std::this_thread::get_id() == caller) foreignThread = false;
                EXPECT_EQ(status.kind, CardStatus::NoCard);
                ++reports;
            },
            10ms,
            [&] {
                ++scans;
                return CardStatus{};
            });
        ASSERT_TRUE(WaitFor([&] { return reports >= 3; }));

        // Paused: no scan starts.
        watcher.Pause(true);
        std::this_thread::sleep_for(30ms);  // a scan under way ends
        const int pausedAt = scans;
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(scans, pausedAt);
        watcher.Pause(false);
        ASSERT_TRUE(WaitFor([&] { return scans > pausedAt; }));

        // An activation holds the module: the poll skips instead of waiting.
        {
            std::lock_guard<std::mutex> run(CardAccessLock());
            std::this_thread::sleep_for(30ms);
            const int during = scans;
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(scans, during);
        }
        const int after = scans;
        ASSERT_TRUE(WaitFor([&] { return scans > after; }));
    }
    // Joined: nothing more arrives.
    const int final = reports;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reports, final);
    EXPECT_TRUE(foreignThread);
}

} // namespace
