// The reader status: what the window is told for what the readers hold, and
// the poll that runs on its own thread, pauses, and stays out of a run.
#include "workflow/CardStatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "lib/scPKCS11Logging.h"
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

namespace {

std::mutex g_PollLogLock;
std::vector<std::string> g_PollLog;
void OnPollError(const char* text) {
    std::lock_guard<std::mutex> guard(g_PollLogLock);
    g_PollLog.emplace_back(text);
}

// A missing module fails every poll the same way: its lines reach the log
// once per change of the failure, never at every poll, and nothing goes to
// standard error (the window has no terminal to show it).
TEST(CardStatusWatcherTest, RepeatedErrorsAreLoggedOncePerChange) {
    {
        std::lock_guard<std::mutex> guard(g_PollLogLock);
        g_PollLog.clear();
    }
    Quarvel::scPKCS11Logging::SetErrorLoggingFunc(&OnPollError);
    const bool stderrBefore = Quarvel::scPKCS11Logging::LoaderErrorsToStderr();
    Quarvel::scPKCS11Logging::SetLoaderErrorsToStderr(true);
    const std::vector<std::string> missing = {"libSelvioP11.so: cannot open shared object file",
                                              "PKCS11 LoadLibrary ERROR"};
    const std::vector<std::string> noSlots = {"PKCS11 Proc_C_GetSlotList ERROR0x5"};
    // Scans 0-2 and 5-7: module missing; 3-4: fine; from 8 on: another failure.
    std::atomic<int> scans{0};
    testing::internal::CaptureStderr();
    {
        CardStatusWatcher watcher([](const CardStatus&) {}, 2ms, [&] {
            const int n = scans++;
            CardStatus status;
            if (n < 3 || (n >= 5 && n < 8)) {
                Quarvel::scPKCS11Logging::LoaderError(missing[0]);
                Quarvel::scPKCS11Logging::LogError(missing[1]);
                status.kind = CardStatus::ModuleMissing;
            } else if (n >= 8) {
                Quarvel::scPKCS11Logging::LogError(noSlots[0]);
                status.kind = CardStatus::ModuleMissing;
            }
            return status;
        });
        ASSERT_TRUE(WaitFor([&] { return scans >= 20; }));
    }
    const std::string said = testing::internal::GetCapturedStderr();
    Quarvel::scPKCS11Logging::SetLoaderErrorsToStderr(stderrBefore);
    Quarvel::scPKCS11Logging::SetErrorLoggingFunc(nullptr);

    std::vector<std::string> expected = missing;
    expected.insert(expected.end(), missing.begin(), missing.end());
    expected.insert(expected.end(), noSlots.begin(), noSlots.end());
    std::lock_guard<std::mutex> guard(g_PollLogLock);
    EXPECT_EQ(g_PollLog, expected);
    EXPECT_EQ(said, "");
}

} // namespace
