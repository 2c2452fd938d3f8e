// The card inventory against the scripted module, which records every command
// sent: the status poll takes an inventory every second, and a card that holds
// a signing certificate must not be asked for its chip id each time.
#include "workflow/CardInventory.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/p11fake/FakeModule.h"
#include "lib/pkcs11/TestCertificate.h"
#include "support/TempDir.h"

using namespace fenrola::testsupport;

namespace {

const char kAcosAtr[] = "3BBF11008131FE45455041";

class CardInventoryChipId : public ::testing::Test {
protected:
    void SetUp() override {
        FakeModuleState& fake = ResetFakeModule();
        fake.atr = Hex(kAcosAtr);
        // An inventory of empty readers: no card from an earlier test is remembered.
        ASSERT_TRUE(TakeCardInventory().moduleLoaded);
        fake.objects = {Certificate(0x1234)};
    }

    static FakeObject Certificate(long serial) {
        return FakeObject{CKO_CERTIFICATE, "C.CH.SIG", MakeTestCertificateDer("Signature", serial), false};
    }
    static void Insert(CK_SLOT_ID id, const std::string& serial) {
        FakeToken token;
        token.slotId = id;
        token.label = "Fenrola";
        token.serial = serial;
        token.model = "ACOS EMV-A03";
        FakeModule().tokens.push_back(token);
    }
    static void AnswerChipId(const std::string& hex) { FakeModule().responses.push_back(Answer(hex)); }
    static size_t Commands() { return FakeModule().sent.size(); }

    // The chip ids of the inventory's slots, in slot order.
    static std::vector<std::string> ChipIds() {
        const CardInventory inventory = TakeCardInventory();
        EXPECT_TRUE(inventory.moduleLoaded) << inventory.reason;
        std::vector<std::string> ids;
        for (const SlotInventory& slot : inventory.slots) ids.push_back(slot.chipId);
        return ids;
    }

    TempDir root_;
    ScopedEnv home_{"HOME", root_ / "home"};
    ScopedEnv sysroot_{"FENROLA_SYSROOT", root_ / "sys"};
    P11LogCapture log_;
};

using Ids = std::vector<std::string>;

TEST_F(CardInventoryChipId, ReadOnceWhileTheCardStays) {
    Insert(0, "FNRA000000000001");
    AnswerChipId("01020304050607089000");
    EXPECT_EQ(ChipIds(), Ids{"0102030405060708"});
    const size_t afterFirst = Commands();
    EXPECT_GE(afterFirst, 1u);
    for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(ChipIds(), Ids{"0102030405060708"}) << "poll " << poll;
    EXPECT_EQ(Commands(), afterFirst) << "the chip id was read again";

    // A second card is read once; the first is not read again.
    Insert(1, "FNRA000000000002");
    AnswerChipId("11121314151617189000");
    EXPECT_EQ(ChipIds(), (Ids{"0102030405060708", "1112131415161718"}));
    const size_t afterSecond = Commands();
    EXPECT_GT(afterSecond, afterFirst);
    EXPECT_EQ(ChipIds(), (Ids{"0102030405060708", "1112131415161718"}));
    EXPECT_EQ(Commands(), afterSecond);
}

TEST_F(CardInventoryChipId, CardPutInAgainOrActivatedAnewIsReadAgain) {
    Insert(0, "FNRA000000000001");
    AnswerChipId("01020304050607089000");
    EXPECT_EQ(ChipIds(), Ids{"0102030405060708"});
    size_t before = Commands();

    // Taken out, and another card with the same token serial put in.
    FakeModule().tokens.clear();
    EXPECT_EQ(ChipIds(), Ids{});
    Insert(0, "FNRA000000000001");
    AnswerChipId("0A0B0C0D0E0F10119000");
    EXPECT_EQ(ChipIds(), Ids{"0A0B0C0D0E0F1011"});
    EXPECT_GT(Commands(), before);
    before = Commands();
    EXPECT_EQ(ChipIds(), Ids{"0A0B0C0D0E0F1011"});
    EXPECT_EQ(Commands(), before);

    // The card in the reader now holds another certificate: read again.
    FakeModule().objects = {Certificate(0x5678)};
    AnswerChipId("21222324252627289000");
    EXPECT_EQ(ChipIds(), Ids{"2122232425262728"});
    EXPECT_GT(Commands(), before);
}

// A card that cannot tell its chip id is not asked every second either.
TEST_F(CardInventoryChipId, FailedReadIsNotRepeated) {
    Insert(0, "FNRA000000000001");
    AnswerChipId("6982");
    EXPECT_EQ(ChipIds(), Ids{""});
    const size_t afterFirst = Commands();
    EXPECT_GE(afterFirst, 1u);
    AnswerChipId("01020304050607089000");
    EXPECT_EQ(ChipIds(), Ids{""});
    EXPECT_EQ(Commands(), afterFirst);
}

} // namespace
