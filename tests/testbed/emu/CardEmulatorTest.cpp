/*
 * Checks the card emulator against the commands the program really sends: kind names, ATRs, chip
 * ids and CINs of blank cards, ISO file selection and READ BINARY, status words for malformed
 * commands, PIN counters, and saving and loading cards. The local helpers read a chip id and a CIN
 * with the same command order as the program, so a test fails if the emulator's file layout stops
 * matching it. Each test makes its own card with CreateBlankCard, and the fixed chip ids give
 * repeatable contents. The last test sends seeded random APDUs to show that every answer carries a
 * status word and the card still serializes.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/Profile.h"
#include "emu/CardEmulator.h"
#include "emu/StatusWords.h"
#include "testbed/emu/CardHelpers.h"

using namespace fenrola::testbed;
using fenrola::testbed::testing::Data;
using fenrola::testbed::testing::Sw;
using fenrola::testbed::testing::Tx;

namespace {

// One row per named card kind; activatable decides whether the chip-id checks run, and an empty
// model skips the model check.
struct KindCase {
    CardKind kind;
    const char* name;
    const char* atrPrefix;
    const char* model;
    bool activatable;
};

const KindCase kKinds[] = {
    {CardKind::AcosA03, "acos-a03", "3BBF11008131FE45455041", "ACOS EMV-A03", true},
    {CardKind::AcosA04, "acos-a04", "3BBF11008131FE45455041", "ACOS EMV-A04", true},
    {CardKind::AcosA05, "acos-a05", "3BBF11008131FE45455041", "ACOS EMV-A05", true},
    {CardKind::CardOS53, "cardos53", "3BDF18008131FE588031905241016405C903AC73B7B1D444", "CardOS 5.3", true},
    {CardKind::ECard3, "ecard3", "3BBD18008131FE45805102", "", false},
    {CardKind::Other4, "other4", "3BBF94008131FE65454C55204175737472696129312E313B", "", false},
    {CardKind::ECard7, "ecard7", "3BDD96FF81B1FE451F038031B0520203", "", false},
    {CardKind::ECard8, "ecard8", "3BDF18008131FE588031B05202046405C903AC73B7B1D422", "", false},
};

// Holds each distinct prefix from kKinds once; the three ACOS kinds share one.
const char* kAllPrefixes[] = {
    "3BBF11008131FE45455041",
    "3BBF94008131FE65454C55204175737472696129312E313B",
    "3BBD18008131FE45805102",
    "3BDD96FF81B1FE451F038031B0520203",
    "3BDF18008131FE588031B05202046405C903AC73B7B1D422",
    "3BDF18008131FE588031905241016405C903AC73B7B1D444",
};

bool IsAcos(CardKind k) { return k == CardKind::AcosA03 || k == CardKind::AcosA04 || k == CardKind::AcosA05; }

// The chip id as the program reads it.
std::string ReadChipIdLikeProgram(CardEmulator& card) {
    if (IsAcos(card.Kind())) {
        std::string a = Tx(card, "80F6000008");
        // Needs status 9000 and at least 8 data bytes (16 hex digits) plus the 4 status digits;
        // otherwise the result is empty.
        return Sw(a) == "9000" && a.size() >= 16 + 4 ? a.substr(0, 16) : "";
    }
    // Selects the MF and then EF 2F02 and reads all of it; only the length is checked here, not
    // the status word, and the first 12 bytes (24 hex digits) are the chip id.
    Tx(card, "00A4000C023F00");
    Tx(card, "00A4000C022F02");
    std::string a = Tx(card, "00B0000000");
    return a.size() >= 24 + 4 ? a.substr(0, 24) : "";
}

std::string ReadCinLikeProgram(CardEmulator& card) {
    bool cardos = card.Kind() == CardKind::CardOS53;
    // CardOS starts from the MF and the other kinds from DF71; both then select D001, and a length
    // of at least 20 means 8 data bytes plus the status word.
    Tx(card, cardos ? "00A4000C023F00" : "00A4000C02DF71");
    Tx(card, "00A4000C02D001");
    std::string a = Tx(card, "00B0000000");
    return a.size() >= 20 ? a.substr(0, 16) : "";
}

} // namespace

TEST(EmuKinds, NamesRoundTripAndUnknownNamesFail) {
    for (const KindCase& k : kKinds) {
        CardKind parsed = CardKind::Unknown;
        EXPECT_STREQ(CardKindName(k.kind), k.name);
        ASSERT_TRUE(ParseCardKind(k.name, parsed)) << k.name;
        EXPECT_EQ(parsed, k.kind) << k.name;
    }
    CardKind kind;
    // "unknown" is a valid name, but matching is case-sensitive and an empty name fails.
    EXPECT_TRUE(ParseCardKind("unknown", kind));
    EXPECT_EQ(kind, CardKind::Unknown);
    EXPECT_FALSE(ParseCardKind("ACOS-A03", kind));
    EXPECT_FALSE(ParseCardKind("", kind));
}

TEST(EmuKinds, BlankCardsAnswerAsTheProgramReadsThem) {
    for (const KindCase& k : kKinds) {
        SCOPED_TRACE(k.name);
        auto card = CreateBlankCard(k.kind);
        ASSERT_TRUE(card);
        std::string atr = ToHex(card->Atr());
        // rfind with start position 0 is a starts-with test, and the next check makes the ATR
        // longer than its prefix.
        EXPECT_EQ(atr.rfind(k.atrPrefix, 0), 0u) << atr;
        EXPECT_GT(atr.size(), std::string(k.atrPrefix).size());
        if (*k.model) {
            EXPECT_EQ(card->TokenModel(), k.model);
        }
        // Reset must give back the same ATR as Atr().
        EXPECT_EQ(ToHex(card->Reset()), atr);
        EXPECT_EQ(ReadCinLikeProgram(*card), card->CinHex());
        EXPECT_EQ(card->CinHex().size(), 16u);
        if (k.activatable) {
            EXPECT_EQ(ReadChipIdLikeProgram(*card), card->ChipIdHex());
            EXPECT_EQ(card->ChipIdHex().size(), k.kind == CardKind::CardOS53 ? 24u : 16u);
        }
        EXPECT_TRUE(card->Certificates().empty());
    }
}

TEST(EmuKinds, UnknownCardMatchesNoPrefix) {
    auto card = CreateBlankCard(CardKind::Unknown);
    ASSERT_TRUE(card);
    std::string atr = ToHex(card->Atr());
    for (const char* p : kAllPrefixes) EXPECT_NE(atr.rfind(p, 0), 0u) << p;
}

TEST(EmuKinds, ChipIdsGivenOrRandom) {
    auto a = CreateBlankCard(CardKind::AcosA04, "0102030405060708");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ChipIdHex(), "0102030405060708");
    auto c = CreateBlankCard(CardKind::CardOS53, "5A0A00112233445566778899");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ChipIdHex(), "5A0A00112233445566778899");
    // Without a given chip id each card gets its own, so two blank cards differ.
    EXPECT_NE(CreateBlankCard(CardKind::AcosA03)->ChipIdHex(), CreateBlankCard(CardKind::AcosA03)->ChipIdHex());
    // The CIN follows from the chip id.
    EXPECT_EQ(a->CinHex(), CreateBlankCard(CardKind::AcosA04, "0102030405060708")->CinHex());

    // ACOS chip ids must be exactly 16 hex digits; the CardOS ones must be 24 and, as the rows
    // show, a different leading byte is refused as well.
    struct Bad {
        CardKind kind;
        const char* chip;
    } bad[] = {
        {CardKind::AcosA04, "01020304050607"},
        {CardKind::AcosA04, "010203040506070809"},
        {CardKind::AcosA04, "01020304050607ZZ"},
        {CardKind::CardOS53, "0102030405060708"},
        {CardKind::CardOS53, "5B0A00112233445566778899"},
        {CardKind::CardOS53, "5A0A001122334455667788"},
    };
    for (const Bad& b : bad) EXPECT_FALSE(CreateBlankCard(b.kind, b.chip)) << b.chip;
}

// ------------------------------------------------------------ ISO core

class AcosBlank : public ::testing::Test {
protected:
    // gtest builds the fixture anew for each test, so each test starts with a fresh card.
    std::unique_ptr<CardEmulator> card = CreateBlankCard(CardKind::AcosA04, "1122334455667788");
};

TEST_F(AcosBlank, ReadBinaryHonoursOffsetAndLe) {
    ASSERT_EQ(Tx(*card, "00A4000C02DF70"), "9000");
    ASSERT_EQ(Tx(*card, "00A4000C02C001"), "9000");
    std::string all = Tx(*card, "00B0000000");
    ASSERT_EQ(Sw(all), "9000");
    std::string cert = Data(all);
    // The file holds 129 bytes, so 258 hex digits.
    EXPECT_EQ(cert.size(), 129u * 2); // at most 256 bytes, Le 00 gives all of it with 9000
    EXPECT_EQ(cert.substr(0, 6), "7F217E");
    // Offset 0x10 and Le 4 give bytes 16 to 19, which are hex digits 32 to 39 of the whole file.
    EXPECT_EQ(Tx(*card, "00B0001004"), cert.substr(32, 8) + "9000");
    // More than remains with an explicit Le: the rest and 6282.
    EXPECT_EQ(Tx(*card, "00B0007F10"), cert.substr(254) + "6282");
    // Offset 0x81 is 129, the end of the file, so nothing can be read and the card answers 6B00.
    EXPECT_EQ(Tx(*card, "00B0008100"), "6B00");
}

TEST_F(AcosBlank, WrongCommandsGetTheIsoAnswer) {
    struct Case {
        const char* apdu;
        const char* sw;
    } cases[] = {
        {"00", "6700"},                   // too short
        {"00A4000C03DF70", "6700"},       // Lc beyond the data
        {"00A4000C0000", "6700"},         // extended length
        {"A0A4000C02DF70", "6E00"},       // class
        {"00EE000000", "6D00"},           // instruction
        {"80B0000000", "6D00"},           // ISO instruction in the proprietary class
        {"00A4000C02ABCD", "6A82"},       // file not found
        {"00A4010C02DF70", "6A86"},       // P1
        {"00A4000C01DF", "6700"},         // file id of one byte
        {"00A4040C05A000000000", "6A82"}, // no such application
        {"00B0000000", "6986"},           // no current EF after reset
        {"0084000004", "6700"},           // challenge of the wrong size
        {"0084010008", "6A86"},
        {"0CB00000099701008E040102030400", "6982"}, // SM without a session
        {"0020009E082547913FFFFFFFFF", "6A88"},     // no PIN 9E in the MF
    };
    for (const Case& c : cases) {
        // Resetting before each case means no selection carries over, which is why READ BINARY
        // gets 6986.
        card->Reset();
        EXPECT_EQ(Tx(*card, c.apdu), c.sw) << c.apdu;
    }
}

TEST_F(AcosBlank, AccessConditionsProtectFiles) {
    Tx(*card, "00A4000C02DF70");
    Tx(*card, "00A4000C02B001");
    EXPECT_EQ(Tx(*card, "00B0000000"), "6982") << "the signature key file needs secure messaging";
    Tx(*card, "00A4000C02C000");
    EXPECT_EQ(Tx(*card, "00D6000003010203"), "6982") << "certificate files are written under SM only";
    Tx(*card, "00A4000C02C001");
    EXPECT_EQ(Tx(*card, "00D6000003010203"), "6982");
    EXPECT_EQ(Tx(*card, "00B2010400"), "6981") << "READ RECORD on a transparent file";
}

TEST_F(AcosBlank, GetChallengeIsFreshEachTime) {
    // 8 bytes requested, so 16 hex digits plus a 4-digit status word make 20.
    std::string a = Tx(*card, "0084000008");
    std::string b = Tx(*card, "0084000008");
    EXPECT_EQ(Sw(a), "9000");
    EXPECT_EQ(a.size(), 20u);
    EXPECT_NE(a, b);
}

TEST_F(AcosBlank, SelectWithFcpAndSiblings) {
    std::string fcp = Tx(*card, "00A4000002DF70");
    // The FCP template 62 holds descriptor 82 and file id 83.
    EXPECT_EQ(fcp,
              "6207"
              "820138"
              "8302DF70"
              "9000");
    // A sibling DF is found from inside another DF.
    EXPECT_EQ(Tx(*card, "00A4000C02DF71"), "9000");
    EXPECT_EQ(Tx(*card, "00A4000C02C003"), "9000");
    // Only the first 26 hex digits are compared: the template header, tags 82 and 83, and the size
    // in tag 80; the rest of the FCP is not checked.
    EXPECT_EQ(Tx(*card, "00A4000002C003").substr(0, 26),
              "620B"
              "820101"
              "8302C003"
              "8002005B");
}

TEST(EmuCardos, FileSystemAsTheProgramUsesIt) {
    auto card = CreateBlankCard(CardKind::CardOS53, "5A0A00112233445566778899");
    ASSERT_EQ(Tx(*card, "00A4000C023F00"), "9000");
    ASSERT_EQ(Tx(*card, "00A4000C020032"), "9000");
    std::string version = Tx(*card, "00B2000000");
    EXPECT_EQ(Sw(version), "9000");
    EXPECT_EQ(version.substr(0, 8), "80020503");
    // Reading record 2 fails with 6A83, so the version file holds one record.
    EXPECT_EQ(Tx(*card, "00B2020400"), "6A83");
    ASSERT_EQ(Tx(*card, "00A4000C02DF01"), "9000");
    EXPECT_EQ(Tx(*card, "00A4000C02C000"), "9000");
    EXPECT_EQ(Tx(*card, "00A4000C02C608"), "9000");
    EXPECT_EQ(Tx(*card, "00A4000C02C609"), "6A82");
    // The signature key's application by name, from anywhere.
    EXPECT_EQ(Tx(*card, "00A4000C02DF70"), "9000");
    EXPECT_EQ(Tx(*card, "00A4040C07A0000001184543"), "9000");
    Tx(*card, "00A4000C023F00");
    EXPECT_EQ(Tx(*card, "00A4000C02DF02"), "9000");
    EXPECT_EQ(Tx(*card, "00A4000C022F01"), "9000");
    // DF02 has its own 2F02; the chip id file is the MF's.
    EXPECT_EQ(Data(Tx(*card, "00B0000000")).size(), 2u * 256);
}

// ------------------------------------------------------------ PINs

TEST(EmuPins, AcosTransportPinCountsDownAndBlocks) {
    auto card = CreateBlankCard(CardKind::AcosA03, "0011223344556677");
    ASSERT_EQ(Tx(*card, "00A4000C02DF01"), "9000");
    // An empty VERIFY only asks for the counter, and 63C3 means 3 tries are left.
    EXPECT_EQ(Tx(*card, "0020009E00"), "63C3") << "status query without data";
    EXPECT_EQ(Tx(*card, "0020009E082511111FFFFFFFFF"), "63C2");
    EXPECT_EQ(Tx(*card, "0020009E082547913FFFFFFFFF"), "9000") << "a right PIN restores the counter";
    EXPECT_EQ(Tx(*card, "0020009E00"), "9000");
    EXPECT_EQ(Tx(*card, "0020009E08FFFFFFFFFFFFFFFF"), "6A80") << "not a format-2 block";
    // Starting from 3 again, three wrong tries count down to zero, and after that even the right
    // PIN gets 6983.
    for (const char* left : {"63C2", "63C1", "63C0"}) EXPECT_EQ(Tx(*card, "0020009E082511111FFFFFFFFF"), left);
    EXPECT_EQ(Tx(*card, "0020009E082547913FFFFFFFFF"), "6983");
    EXPECT_NE(card->Describe().find("blocked"), std::string::npos);
}

TEST(EmuPins, AcosNewPinOnlyAfterTransportPin) {
    auto card = CreateBlankCard(CardKind::AcosA05, "0011223344556677");
    Tx(*card, "00A4000C02DF01");
    // Setting PIN 81 from a new value alone is refused until the transport PIN is verified.
    EXPECT_EQ(Tx(*card, "002401810826582604FFFFFFFF"), "6982");
    EXPECT_EQ(Tx(*card, "0020009E082547913FFFFFFFFF"), "9000");
    EXPECT_EQ(Tx(*card, "002401830820FFFFFFFFFFFFFF"), "6A80") << "an empty PUK is refused while none is set";
    EXPECT_EQ(Tx(*card, "002401810826582604FFFFFFFF"), "9000");
    EXPECT_EQ(Tx(*card, "002000810826582604FFFFFFFF"), "9000");
    card->Reset();
    Tx(*card, "00A4000C02DF01");
    EXPECT_EQ(Tx(*card, "0020009E082547913FFFFFFFFF"), "6984") << "the transport PIN is used up";
    // Old and new value: PIN 81 changes itself.
    EXPECT_EQ(Tx(*card, "002400811026582604FFFFFFFF26123456FFFFFFFF"), "9000");
    // A value other than the new PIN takes one of the three tries.
    EXPECT_EQ(Tx(*card, "0020008108241234FFFFFFFFFF"), "63C2");
}

TEST(EmuPins, CardosChangeWithAsciiBlocks) {
    auto card = CreateBlankCard(CardKind::CardOS53, "5A0A00112233445566778899");
    Tx(*card, "00A4000C02DF70");
    ASSERT_EQ(Tx(*card, "00A4040C07A0000001184543"), "9000");
    // CardOS blocks are ASCII digits padded with zero bytes to 8, old block first, then new block.
    EXPECT_EQ(Tx(*card,
                 "00241081103131313131000000"
                 "3538323630340000"),
              "63C2")
        << "wrong old PIN";
    EXPECT_EQ(Tx(*card,
                 "0024108110"
                 "3437393133000000"
                 "3538323630340000"),
              "9000");
    EXPECT_EQ(Tx(*card, "00200081083538323630340000"), "9000");
    EXPECT_EQ(Tx(*card,
                 "0024018108"
                 "3131313131000000"),
              "6982")
        << "a new value alone needs SM";
}

// ------------------------------------------------------------ persistence

TEST(EmuPersistence, SerializeLoadKeepsEverythingPersistent) {
    // Covers both activatable families, a non-activatable kind and Unknown.
    for (CardKind kind : {CardKind::AcosA04, CardKind::CardOS53, CardKind::ECard7, CardKind::Unknown}) {
        SCOPED_TRACE(CardKindName(kind));
        auto card = CreateBlankCard(kind);
        std::uint64_t g0 = card->Generation();
        if (kind == CardKind::AcosA04) {
            Tx(*card, "00A4000C02DF01");
            EXPECT_EQ(Tx(*card, "0020009E082511111FFFFFFFFF"), "63C2");
            // A wrong transport PIN changes the stored counter, so the generation must move.
            EXPECT_NE(card->Generation(), g0) << "a retry counter is persistent";
        }
        std::string text = card->Serialize();
        std::string error;
        auto loaded = LoadCard(text, error);
        ASSERT_TRUE(loaded) << error;
        EXPECT_EQ(loaded->Kind(), kind);
        EXPECT_EQ(loaded->ChipIdHex(), card->ChipIdHex());
        EXPECT_EQ(loaded->CinHex(), card->CinHex());
        // Reloading and serializing again must give the same text byte for byte.
        EXPECT_EQ(loaded->Serialize(), text);
        EXPECT_EQ(loaded->Describe(), card->Describe());
    }
}

TEST(EmuPersistence, ReadOnlyCommandsLeaveGenerationAlone) {
    auto card = CreateBlankCard(CardKind::CardOS53);
    std::uint64_t g = card->Generation();
    Tx(*card, "00A4000C023F00");
    Tx(*card, "00A4000C022F02");
    Tx(*card, "00B0000000");
    Tx(*card, "0084000008");
    card->Reset();
    EXPECT_EQ(card->Generation(), g);
}

TEST(EmuPersistence, CorruptTextIsRejectedWithAReason) {
    auto card = CreateBlankCard(CardKind::AcosA03, "0011223344556677");
    std::string good = card->Serialize();
    // The EXPECT_NE makes sure each fragment really occurs in the good text, so a case cannot pass
    // just because nothing was replaced.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        std::size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    struct Case {
        std::string name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "card"},
        {"array", "[]"},
        {"truncated", good.substr(0, good.size() / 2)},
        {"format", replace("fenrola-testbed-card/1", "other/1")},
        {"kind", replace("\"acos-a03\"", "\"acos-a09\"")},
        {"chip id length", replace("\"0011223344556677\"", "\"00112233\"")},
        {"chip id hex", replace("\"0011223344556677\"", "\"00112233445566ZZ\"")},
        {"unknown file", replace("3F00/DF70/C001", "3F00/DF70/C0FF")},
        {"file size", replace("\"data\": \"7F21", "\"data\": \"007F21")},
        {"PIN digits", replace("\"value\": \"47913\"", "\"value\": \"47A13\"")},
        {"PIN retries", replace("\"retries\": 3", "\"retries\": 9")},
        {"key", replace("\"sig\": \"30", "\"sig\": \"31")},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(LoadCard(c.text, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(EmuDescribe, NamesFamilyPinsAndFiles) {
    auto card = CreateBlankCard(CardKind::CardOS53, "5A0A00112233445566778899");
    std::string d = card->Describe();
    for (const char* part : {"CardOS 5.3", "5A0A00112233445566778899", "3F00/DF01 81: transport PIN, 3 of 3",
                             "3F00/DF01/C000", "2048 bytes", "Certificates:\n  none"})
        EXPECT_NE(d.find(part), std::string::npos) << part << "\n" << d;
}

TEST(EmuStatusWords, MeaningsForTheTable) {
    EXPECT_STREQ(sw::Meaning(0x6A82), "file or application not found");
    EXPECT_STREQ(sw::Meaning(0x63C1), "wrong PIN, tries left in the low nibble");
    EXPECT_STREQ(sw::Meaning(0x1234), "unknown status");
}

// ------------------------------------------------------------ garbage

TEST(EmuGarbage, RandomApdusAlwaysGetAStatusWord) {
    // A fixed seed makes the random APDUs the same on every run.
    std::mt19937 rng(1212);
    const std::uint8_t classes[] = {0x00, 0x0C, 0x80, 0x8C, 0xFF};
    const std::uint8_t instructions[] = {0xA4, 0xB0, 0xD6, 0xB2, 0x84, 0x20, 0x24, 0x22,
                                         0x2A, 0x88, 0x82, 0xF6, 0x8A, 0xFE, 0xDA, 0x00};
    for (CardKind kind : {CardKind::AcosA04, CardKind::CardOS53, CardKind::ECard3}) {
        auto card = CreateBlankCard(kind);
        for (int i = 0; i < 3000; ++i) {
            Bytes apdu{classes[rng() % 5], instructions[rng() % 16], static_cast<std::uint8_t>(rng()),
                       static_cast<std::uint8_t>(rng())};
            // One APDU in four gets up to 299 extra bytes and the others up to 19.
            std::size_t extra = rng() % 4 == 0 ? rng() % 300 : rng() % 20;
            for (std::size_t j = 0; j < extra; ++j) apdu.push_back(static_cast<std::uint8_t>(rng()));
            // About one time in three, the Lc byte is set to the real data length or one less, so
            // more commands get past the length checks; the cast wraps lengths over 255.
            if (rng() % 3 == 0 && apdu.size() > 5) apdu[4] = static_cast<std::uint8_t>(apdu.size() - 5 - rng() % 2);
            Bytes answer = card->Transmit(apdu);
            ASSERT_GE(answer.size(), 2u) << ToHex(apdu);
            if (rng() % 50 == 0) card->Reset();
        }
        std::string error;
        // After all the garbage the card must still serialize into text that loads.
        EXPECT_TRUE(LoadCard(card->Serialize(), error)) << error;
    }
}
