// scPKCS11 against the testbed module and its emulated cards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "lib/p11fake/P11TestSupport.h"
#include "lib/p11fake/SimCards.h"
#include "lib/scPKCS11.h"

using namespace fenrola::testsupport;
using Quarvel::scPKCS11;
using Quarvel::SlotStruct;

namespace {

// Each test builds emulated readers and cards through sim_, and log_ captures the module's log so
// tests can look for error texts.
class ScPkcs11Module : public ::testing::Test {
protected:
    // The module reads its configuration when it is initialised, so every
    // test unloads it at the end.
    void TearDown() override {
        // A fresh instance is enough to unload the module, so the next test's configuration is
        // read when the module is initialised again.
        scPKCS11 any;
        any.destroy();
    }

    // Gives the slot IDs in list order, so a test can compare a whole listing in one EXPECT.
    static std::vector<CK_SLOT_ID> Ids(const std::vector<SlotStruct*>& slots) {
        std::vector<CK_SLOT_ID> ids;
        for (const auto* slot : slots) ids.push_back(slot->slotId);
        return ids;
    }

    SimCards sim_;
    P11LogCapture log_;
};

// Reader 1 is non-removable, reader 3 has no card and reader 4 reports slot ID 40. Only slots 2
// and 40 are listed by default. The all-zero serial on reader 0 is listed only when the second
// argument is true. Neither listing has the non-removable or the empty reader.
TEST_F(ScPkcs11Module, SlotListingRules) {
    ASSERT_TRUE(sim_.Tool("init 5"));
    ASSERT_TRUE(sim_.Tool("create 0 acos-a04 --serial 0000000000000000"));
    ASSERT_TRUE(sim_.Tool("create 1 cardos53"));
    ASSERT_TRUE(sim_.Tool("set 1 --removable false"));
    ASSERT_TRUE(sim_.Tool("create 2 acos-a03"));
    ASSERT_TRUE(sim_.Tool("create 4 ecard3"));
    ASSERT_TRUE(sim_.Tool("set 4 --slot-id 40"));

    scPKCS11 token;
    ASSERT_TRUE(token.init());
    std::vector<SlotStruct*> slots;
    ASSERT_TRUE(token.GetSlots(slots, false));
    EXPECT_EQ(Ids(slots), (std::vector<CK_SLOT_ID>{2, 40}));
    ASSERT_TRUE(token.GetSlots(slots, true));
    ASSERT_EQ(Ids(slots), (std::vector<CK_SLOT_ID>{0, 2, 40}));
    EXPECT_EQ(slots[0]->serial, "0000000000000000");
    EXPECT_EQ(slots[1]->serial, sim_.CardIn(2)->CinHex()) << "the tool's default serial is the CIN";
    EXPECT_EQ(slots[1]->label, "Fenrola" + std::string(25, ' '));
    EXPECT_FALSE(token.m_Manufacturer.empty());

    // OpenSession takes an index into the last slot list, which has three entries, so both -1 and
    // 3 are rejected with a log message.
    for (int index : {-1, 3}) {
        P11LogCapture::Clear();
        EXPECT_FALSE(token.OpenSession(index, false)) << index;
        EXPECT_TRUE(P11LogCapture::HasError("PKCS11 slotListIndex out of range")) << index;
    }
    EXPECT_FALSE(token.LoadCardType()) << "no session yet";
    EXPECT_EQ(token.GetCardType(), 0u);
    EXPECT_FALSE(token.IsAcos());
    EXPECT_FALSE(token.IsCardOS());
    // Index 2 is the third entry of the listing, slot 40, which holds the ecard3 card.
    ASSERT_TRUE(token.OpenSession(2, false));
    EXPECT_TRUE(token.LoadCardType());
    EXPECT_TRUE(token.IsECard());
    EXPECT_TRUE(token.CloseSession());
}

TEST_F(ScPkcs11Module, NoTokenAndTooManyTokens) {
    ASSERT_TRUE(sim_.Tool("init 2"));
    {
        scPKCS11 token;
        // GetSlots empties the vector even when no reader holds a token, and it works here without
        // a prior init() call.
        std::vector<SlotStruct*> slots = {nullptr};
        ASSERT_TRUE(token.GetSlots(slots, true));
        EXPECT_TRUE(slots.empty());
        token.destroy();
    }
    // 129 readers, each with a copy of one card.
    ASSERT_TRUE(sim_.Tool("create 0 acos-a03"));
    {
        // The configuration is rewritten with 129 readers. That many slots makes the second
        // C_GetSlotList call fail, and GetSlots returns false.
        std::ofstream config(sim_.Config(), std::ios::trunc);
        for (int i = 0; i < 129; ++i) {
            const std::string name = "cards/copy" + std::to_string(i) + ".card";
            std::filesystem::copy_file(sim_.Dir() / "cards/reader0.card", sim_.Dir() / name);
            config << "[reader]\ncard = " << name << "\n";
        }
    }
    scPKCS11 token;
    ASSERT_TRUE(token.init());
    std::vector<SlotStruct*> slots;
    EXPECT_FALSE(token.GetSlots(slots, true));
    EXPECT_TRUE(P11LogCapture::HasError("PKCS11 Proc_C_GetSlotList(2) ERROR0x150"));
}

TEST_F(ScPkcs11Module, CardTypeOfEveryKind) {
    struct Case {
        const char* kind;
        bool known;
        // The code GetCardType should report. A kind marked unknown gives false from LoadCardType,
        // code 0 and an "Unknown atr=" error naming the card's ATR.
        unsigned int code;
    } cases[] = {
        {"acos-a03", true, 1}, {"acos-a04", true, 5}, {"acos-a05", true, 6}, {"cardos53", true, 9}, {"ecard3", true, 3},
        {"other4", true, 4},   {"ecard7", true, 7},   {"ecard8", true, 8},   {"unknown", false, 0},
    };
    const int count = static_cast<int>(std::size(cases));
    ASSERT_TRUE(sim_.Tool("init " + std::to_string(count)));
    for (int i = 0; i < count; ++i) ASSERT_TRUE(sim_.Tool("create " + std::to_string(i) + " " + cases[i].kind));

    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].kind);
        P11LogCapture::Clear();
        // A new instance is created for each card, as the inline comment says, so no cached ATR
        // from an earlier card can affect the type found.
        scPKCS11 token; // a fresh ATR cache for every card
        std::vector<SlotStruct*> slots;
        ASSERT_TRUE(token.GetSlots(slots, true));
        ASSERT_EQ(slots.size(), static_cast<size_t>(count));
        ASSERT_TRUE(token.OpenSession(i, false));
        EXPECT_EQ(token.LoadCardType(), cases[i].known);
        EXPECT_EQ(token.GetCardType(), cases[i].code);
        const std::string atr = token.ReadATR(false);
        EXPECT_EQ(atr, ToHex(sim_.CardIn(i)->Atr()));
        EXPECT_EQ(P11LogCapture::HasError("Unknown atr=" + atr), !cases[i].known);
        token.CloseSession();
    }
}

// The model that tells A04 from A03 is read from the session's own slot,
// also when the slot list left out a token before it.
TEST_F(ScPkcs11Module, AcosModelComesFromTheSessionsSlot) {
    // Reader 0 is non-removable, so it is left out and index 0 of the list is slot 1 with the A04
    // card. Code 5 shows the model came from that slot; reading reader 0's A05 would give 6.
    ASSERT_TRUE(sim_.Tool("init 2"));
    ASSERT_TRUE(sim_.Tool("create 0 acos-a05"));
    ASSERT_TRUE(sim_.Tool("set 0 --removable false"));
    ASSERT_TRUE(sim_.Tool("create 1 acos-a04"));
    scPKCS11 token;
    std::vector<SlotStruct*> slots;
    ASSERT_TRUE(token.GetSlots(slots, true));
    ASSERT_EQ(Ids(slots), std::vector<CK_SLOT_ID>{1});
    ASSERT_TRUE(token.OpenSession(0, false));
    ASSERT_TRUE(token.LoadCardType());
    EXPECT_EQ(token.GetCardType(), 5u);
    token.CloseSession();
}

TEST_F(ScPkcs11Module, IdentityOfAcosAndCardosCards) {
    ASSERT_TRUE(sim_.Tool("init 2"));
    ASSERT_TRUE(sim_.Tool("create 0 acos-a05"));
    ASSERT_TRUE(sim_.Tool("create 1 cardos53"));
    for (int reader : {0, 1}) {
        SCOPED_TRACE(reader);
        const auto card = sim_.CardIn(reader);
        scPKCS11 token;
        std::vector<SlotStruct*> slots;
        ASSERT_TRUE(token.GetSlots(slots, true));
        ASSERT_TRUE(token.OpenSession(reader, false));
        std::string cin;
        ASSERT_TRUE(token.GetCinCsn(cin));
        EXPECT_EQ(cin, card->CinHex());
        EXPECT_EQ(token.IsAcos(), reader == 0);
        EXPECT_EQ(token.IsCardOS(), reader == 1);
        std::string chipId;
        ASSERT_TRUE(token.GetChipId(chipId));
        EXPECT_EQ(chipId, card->ChipIdHex());
        // An ACOS chip ID is 8 bytes (16 hex digits) and a CardOS chip ID is 12 bytes (24 hex
        // digits).
        EXPECT_EQ(chipId.size(), reader == 0 ? 16u : 24u);
        token.CloseSession();
    }
}

TEST_F(ScPkcs11Module, ApdusResetAndCertificateOnABlankCard) {
    ASSERT_TRUE(sim_.Tool("init 1"));
    ASSERT_TRUE(sim_.Tool("create 0 cardos53"));
    scPKCS11 token;
    std::vector<SlotStruct*> slots;
    ASSERT_TRUE(token.GetSlots(slots, true));
    ASSERT_TRUE(token.OpenSession(0, false));

    // SendAPDU appends to the response rather than replacing it, so the 0xEE placed first stays
    // ahead of the status word 9000.
    std::vector<unsigned char> response = {0xEE};
    ASSERT_TRUE(token.SendAPDU(Hex("00A4000C023F00"), response));
    EXPECT_EQ(ToHex(response), "EE9000") << "appended";
    std::string hex;
    // The command asks for 8 bytes. Those bytes plus the 2-byte status word come back as 20 hex
    // digits, with 9000 at the end.
    ASSERT_TRUE(token.SendAPDU_HEX("0084000008", hex));
    EXPECT_EQ(hex.size(), 20u);
    EXPECT_EQ(hex.substr(16), "9000");
    // An empty hex command fails at the hex-to-binary step, before anything is sent to the card.
    EXPECT_FALSE(token.SendAPDU_HEX("", hex));
    EXPECT_TRUE(P11LogCapture::HasError("Fehler bei HexStr2BinData"));
    EXPECT_EQ(token.Reset(), ToHex(sim_.CardIn(0)->Atr()));

    // A blank card has no signing key, so loading fails. GetSigningCertificate still returns true
    // and leaves the vector empty, removing the 1 placed in it.
    EXPECT_FALSE(token.LoadSigningCertificate(true));
    EXPECT_TRUE(P11LogCapture::HasError("Key not found !!!"));
    std::vector<unsigned char> der = {1};
    EXPECT_TRUE(token.GetSigningCertificate(der));
    EXPECT_TRUE(der.empty());
    token.CloseSession();
}

} // namespace
