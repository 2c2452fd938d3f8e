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
        {"card with a certificate, no record here",
         true,
         {Slot(true, "1234", "CardOS", "7F01")},
         CardStatus::HoldsCertificate},
        {"other card", true, {Slot(true, "1234", "")}, CardStatus::OtherCard},
    };
    for (const Case& c : cases) {
        CardInventory inventory;
        inventory.moduleLoaded = c.module;
        inventory.slots = c.slots;
        const CardStatus status = SummariseCardStatus(inventory);
        EXPECT_EQ(status.kind, c.kind) << c.what;
        if (c.kind == CardStatus::HoldsCertificate) {
            EXPECT_EQ(status.certificateSerialHex, "7F01");
            EXPECT_EQ(status.tokenSerial, "1234");
            EXPECT_EQ(status.model, "ACOS EMV-A04");
        }
    }
}

ActivationDetail Record(const std::string& chipId, const std::string& tokenSerial, bool pinChanged, bool confirmed) {
    ActivationDetail d;
    d.result = confirmed ? "activated" : "failed";
    d.chipId = chipId;
    d.tokenSerial = tokenSerial;
    d.pinChangeReached = pinChanged;
    d.doneConfirmed = confirmed;
    return d;
}

// What this machine's detail record says about the one card decides between
// stuck, activated here, and merely holding a certificate.
TEST(CardStatusTest, DetailRecordTellsStuckActivatedAndCertificateHoldingCards) {
    struct Case {
        const char* what;
        std::string certificate; // on the card
        std::string chipId;      // read from the card
        std::vector<ActivationDetail> records;
        CardStatus::Kind kind;
    };
    const Case cases[] = {
        {"blank card, no record", "", "", {}, CardStatus::Blank},
        {"certificate, no record", "7F01", "0A0B", {}, CardStatus::HoldsCertificate},
        {"certificate, only failed records",
         "7F01",
         "0A0B",
         {Record("0A0B", "1234", false, false)},
         CardStatus::HoldsCertificate},
        {"certificate, another card confirmed",
         "7F01",
         "0A0B",
         {Record("0C0D", "9999", true, true)},
         CardStatus::HoldsCertificate},
        {"confirmed by chip id", "7F01", "0A0B", {Record("0a0b", "1234", true, true)}, CardStatus::Activated},
        // Two cards can share a token serial; the chip id decides when it is known.
        {"same token serial, other chip",
         "7F01",
         "0A0B",
         {Record("0C0D", "1234", true, true)},
         CardStatus::HoldsCertificate},
        {"chip id unreadable, confirmed by token serial",
         "7F01",
         "",
         {Record("0A0B", "1234", true, true)},
         CardStatus::Activated},
        {"PIN changed, never confirmed", "7F01", "0A0B", {Record("0A0B", "1234", true, false)}, CardStatus::Stuck},
        {"stuck, then a run stopped after the contract",
         "7F01",
         "0A0B",
         {Record("0A0B", "1234", true, false), Record("0A0B", "1234", false, false)},
         CardStatus::Stuck},
        {"stuck, later confirmed",
         "7F01",
         "0A0B",
         {Record("0A0B", "1234", true, false), Record("0A0B", "1234", true, true)},
         CardStatus::Activated},
    };
    for (const Case& c : cases) {
        CardInventory inventory;
        inventory.moduleLoaded = true;
        inventory.slots = {Slot(true, "1234", "ACOS", c.certificate)};
        inventory.slots[0].chipId = c.chipId;
        const CardStatus status = SummariseCardStatus(inventory, c.records);
        EXPECT_EQ(status.kind, c.kind) << c.what;
        EXPECT_EQ(status.chipId, c.chipId) << c.what;
        EXPECT_EQ(status.certificateSerialHex, c.certificate) << c.what;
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
        std::this_thread::sleep_for(30ms); // a scan under way ends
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
        CardStatusWatcher watcher([](const CardStatus&) {}, 2ms,
                                  [&] {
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
