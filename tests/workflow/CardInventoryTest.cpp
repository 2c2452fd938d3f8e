// The read-only card inventory against the testbed module: what each reader
// holds, and that taking it leaves the cards exactly as they were.
#include "workflow/CardInventory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/p11fake/P11TestSupport.h"
#include "lib/p11fake/SimCards.h"
#include "lib/scPKCS11.h"
#include "support/Files.h"
#include "support/TempDir.h"

using fenrola::testsupport::P11LogCapture;
using fenrola::testsupport::ReadFile;
using fenrola::testsupport::SimCards;

namespace {

// A module that fails to start is tried once per inventory (the poll takes one
// every second): one failure, one set of error lines.
TEST(CardInventoryTest, FailingModuleIsAskedOncePerInventory) {
    fenrola::testsupport::TempDir dir;
    fenrola::testsupport::ScopedEnv config("SELVIO_SIM_CONFIG", dir / "missing.conf");
    P11LogCapture log;
    for (int round = 0; round < 2; ++round) {
        P11LogCapture::Clear();
        const CardInventory inventory = TakeCardInventory();
        EXPECT_FALSE(inventory.moduleLoaded);
        int failures = 0;
        for (const std::string& line : P11LogCapture::Errors())
            if (line.find("Proc_C_Initialize") != std::string::npos) ++failures;
        EXPECT_EQ(failures, 1) << "round " << round;
    }
}

TEST(CardInventoryTest, ReportsEachReaderAndChangesNoCard) {
    SimCards cards;
    ASSERT_TRUE(cards.Tool("init 5"));
    ASSERT_TRUE(cards.Tool("set 0 --name 'Kasse links'"));
    ASSERT_TRUE(cards.Tool("create 1 acos-a04 --serial 1122334455667788"));
    ASSERT_TRUE(cards.Tool("create 2 cardos53"));
    ASSERT_TRUE(cards.Tool("create 3 other4"));
    ASSERT_TRUE(cards.Tool("create 4 acos-a03"));
    ASSERT_TRUE(cards.Tool("set 4 --removable false"));
    std::vector<std::string> before;
    for (int i = 1; i <= 4; ++i)
        before.push_back(ReadFile(cards.Dir() / ("cards/reader" + std::to_string(i) + ".card")));

    P11LogCapture log;

    const CardInventory inventory = TakeCardInventory();
    ASSERT_TRUE(inventory.moduleLoaded) << inventory.reason;
    ASSERT_EQ(inventory.slots.size(), 5u);

    struct Expected {
        const char* reader;
        bool present;
        const char* model;
        const char* family;
    };
    const Expected expected[] = {
        {"Kasse links", false, "", ""},
        {"Simulated Reader 1", true, "ACOS EMV-A04", "ACOS"},
        {"Simulated Reader 2", true, "CardOS 5.3", "CardOS"},
        {"Simulated Reader 3", true, nullptr, ""},
        {"Simulated Reader 4", true, "ACOS EMV-A03", "ACOS"},
    };
    for (size_t i = 0; i < 5; ++i) {
        const SlotInventory& slot = inventory.slots[i];
        SCOPED_TRACE("slot " + std::to_string(i));
        EXPECT_EQ(slot.slotId, i);
        EXPECT_EQ(slot.reader, expected[i].reader);
        EXPECT_EQ(slot.tokenPresent, expected[i].present);
        if (expected[i].model) {
            EXPECT_EQ(slot.model, expected[i].model);
        }
        EXPECT_EQ(slot.family, expected[i].family);
        // Blank cards hold no signing certificate yet.
        EXPECT_EQ(slot.certificateSerialHex, "");
        EXPECT_EQ(slot.tokenSerial.empty(), !expected[i].present);
        EXPECT_EQ(slot.removable, i != 4);
    }
    EXPECT_EQ(inventory.slots[1].tokenSerial, "1122334455667788");
    EXPECT_FALSE(inventory.slots[3].model.empty());

    // Read only: no card state moved, and a poll leaves no messages in the log.
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(ReadFile(cards.Dir() / ("cards/reader" + std::to_string(i) + ".card")), before[i - 1]) << i;
    EXPECT_TRUE(log.Messages().empty()) << log.Messages().front();
    EXPECT_TRUE(log.Errors().empty()) << log.Errors().front();
}

TEST(CardInventoryTest, CountsCardsAsCardSelectionDoes) {
    auto slot = [](bool present, const char* serial, bool removable = true) {
        SlotInventory s;
        s.tokenPresent = present;
        s.tokenSerial = serial;
        s.removable = removable;
        return s;
    };
    struct Case {
        std::vector<SlotInventory> slots;
        int count;
    };
    const Case cases[] = {
        {{}, 0},
        {{slot(false, "")}, 0},
        {{slot(false, ""), slot(true, "A1")}, 1},
        {{slot(true, "A1"), slot(true, "B2")}, 2},
        {{slot(true, "ab12"), slot(true, "AB12")}, 1}, // one card seen through two slots
        {{slot(true, "A1"), slot(true, "A1", false)}, 1},
        {{slot(true, "A1"), slot(true, "A1"), slot(true, "A1")}, 3},
    };
    int index = 0;
    for (const Case& c : cases) {
        CardInventory inventory;
        inventory.moduleLoaded = true;
        inventory.slots = c.slots;
        EXPECT_EQ(inventory.CardCount(), c.count) << "case " << index;
        ++index;
    }
}

TEST(CardInventoryTest, ModuleThatCannotStartGivesItsReason) {
    SimCards cards;
    std::ofstream(cards.Config()) << "[reader]\nbogus = 1\n";
    const CardInventory inventory = TakeCardInventory();
    EXPECT_FALSE(inventory.moduleLoaded);
    EXPECT_NE(inventory.reason.find("C_Initialize"), std::string::npos) << inventory.reason;
    EXPECT_TRUE(inventory.slots.empty());
}

TEST(CardInventoryTest, FamilyNames) {
    EXPECT_EQ(CardFamilyName(Quarvel::CARD_TYPE_ACOS_A03), "ACOS");
    EXPECT_EQ(CardFamilyName(Quarvel::CARD_TYPE_ACOS_A05), "ACOS");
    EXPECT_EQ(CardFamilyName(Quarvel::CARD_TYPE_CARDOS), "CardOS");
    EXPECT_EQ(CardFamilyName(Quarvel::CARD_TYPE_ECARD_8), "");
    EXPECT_EQ(CardFamilyName(Quarvel::CARD_TYPE_UNKNOWN), "");
}

} // namespace
