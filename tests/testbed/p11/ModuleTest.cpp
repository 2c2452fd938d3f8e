// The simulated module loaded with dlopen by its bare name, as the program
// loads the issuer's module, and configured through SELVIO_SIM_CONFIG.
#include <gtest/gtest.h>

#include <algorithm>

#include <dirent.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "SimSupport.h"
#include "p11/AtomicFile.h"

namespace fenrola::testbed::p11test {
namespace {

// One LoadedModule per test process, created on first use. Every test shares it, so each must
// leave it finalized for the next.
LoadedModule& M() {
    static LoadedModule module;
    return module;
}

// Copies a fixed-width field that has no terminator.
std::string Field(const CK_UTF8CHAR* data, std::size_t size) { return std::string(data, data + size); }
// Pads with blanks to the field width for comparison. The text must not be longer than size.
std::string Padded(const std::string& text, std::size_t size) { return text + std::string(size - text.size(), ' '); }

class ModuleTest : public ::testing::Test {
protected:
    // Finalizes only after Init succeeded, so a test whose Initialize failed or that finalized
    // itself gets no extra failure here.
    void TearDown() override {
        if (initialized_) {
            EXPECT_EQ(M().Finalize(nullptr), CKR_OK);
        }
    }
    // Writes the configuration before Initialize and records success for TearDown.
    CK_RV Init() {
        sim.Write();
        CK_RV rv = M().Initialize(nullptr);
        initialized_ = rv == CKR_OK;
        return rv;
    }
    // Finalize followed by Initialize reloads the configuration and card files from disk.
    // initialized_ is updated after each step, so an assertion failing between them still leaves
    // TearDown correct.
    void Reinit() {
        ASSERT_EQ(M().Finalize(nullptr), CKR_OK);
        initialized_ = false;
        ASSERT_EQ(M().Initialize(nullptr), CKR_OK);
        initialized_ = true;
    }
    // Two-call pattern: a null list asks for the count, then a second call fills it. The resize
    // keeps only what the second call reported.
    std::vector<CK_SLOT_ID> Slots(CK_BBOOL present) {
        CK_ULONG count = 0;
        EXPECT_EQ(M().GetSlotList(present, nullptr, &count), CKR_OK);
        std::vector<CK_SLOT_ID> ids(count);
        EXPECT_EQ(M().GetSlotList(present, ids.data(), &count), CKR_OK);
        ids.resize(count);
        return ids;
    }
    // A 4096-byte answer buffer. On failure out is emptied, so callers never read bytes from an
    // earlier command.
    CK_RV Send(CK_SESSION_HANDLE session, const std::string& hex, Bytes& out) {
        Bytes command = Hex(hex);
        out.assign(4096, 0);
        CK_ULONG length = out.size();
        CK_RV rv = M().CardTransmit(session, command.data(), command.size(), out.data(), &length);
        out.resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    // Status word of a command, or "" when the transmission failed.
    std::string Sw(CK_SESSION_HANDLE session, const std::string& hex) {
        Bytes out;
        // An answer shorter than two bytes has no status word and is reported as "" as well.
        if (Send(session, hex, out) != CKR_OK || out.size() < 2) return "";
        return HexOf(Bytes(out.end() - 2, out.end()));
    }

    SimFolder sim;

private:
    bool initialized_ = false;
};

// ---------------------------------------------------------------- slots and tokens

TEST_F(ModuleTest, SlotsReportReadersTokensAndTheirProperties) {
    // Four readers: a named one with a card, an empty one, a fixed one with a label, and one with
    // an all-zero serial and slot id 17.
    sim.AddReaderWithCard(CardKind::AcosA04).name = "Reader A";
    sim.AddReader(); // empty
    auto& fixed = sim.AddReaderWithCard(CardKind::CardOS53);
    fixed.removable = false;
    fixed.label = "Selvio premium e";
    auto& zero = sim.AddReaderWithCard(CardKind::AcosA03);
    zero.serial = "0000000000000000";
    zero.slotId = 17;
    ASSERT_EQ(Init(), CKR_OK);

    // The first three ids come from the reader index (0, 1, 2), and the fourth is configured as
    // 17. The present-only list drops the empty reader 1.
    EXPECT_EQ(Slots(CK_FALSE), (std::vector<CK_SLOT_ID>{0, 1, 2, 17}));
    EXPECT_EQ(Slots(CK_TRUE), (std::vector<CK_SLOT_ID>{0, 2, 17}));

    struct Row {
        CK_SLOT_ID slot;
        bool removable, present;
        std::string description, label, model, serial; // serial "" = the card's CIN
    };
    // Unnamed readers are described as "Simulated Reader" plus their index, and a label falls back
    // to the same default unless set. The empty reader has no token, so its label and model are
    // never checked.
    const Row rows[] = {
        {0, true, true, "Reader A", "Fenrola", "ACOS EMV-A04", ""},
        {1, true, false, "Simulated Reader 1", "", "", ""},
        {2, false, true, "Simulated Reader 2", "Selvio premium e", "CardOS 5.3", ""},
        {17, true, true, "Simulated Reader 3", "Fenrola", "ACOS EMV-A03", "0000000000000000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("slot " + std::to_string(row.slot));
        CK_SLOT_INFO slot;
        ASSERT_EQ(M().GetSlotInfo(row.slot, &slot), CKR_OK);
        EXPECT_EQ(Field(slot.slotDescription, 64), Padded(row.description, 64));
        EXPECT_EQ((slot.flags & CKF_REMOVABLE_DEVICE) != 0, row.removable);
        EXPECT_EQ((slot.flags & CKF_TOKEN_PRESENT) != 0, row.present);
        CK_TOKEN_INFO token;
        if (!row.present) {
            EXPECT_EQ(M().GetTokenInfo(row.slot, &token), CKR_TOKEN_NOT_PRESENT);
            continue;
        }
        ASSERT_EQ(M().GetTokenInfo(row.slot, &token), CKR_OK);
        EXPECT_EQ(Field(token.label, 32), Padded(row.label, 32));
        EXPECT_EQ(Field(token.model, 16), Padded(row.model, 16));
        std::string serial = Field(token.serialNumber, 16);
        // With no configured serial the token serial is the card's CIN. Here it is only checked to
        // hold digits alone, so blank padding would fail too.
        if (row.serial.empty()) {
            EXPECT_TRUE(serial.find_first_not_of("0123456789") == std::string::npos) << serial;
        } else {
            EXPECT_EQ(serial, row.serial);
        }
    }
    CK_SLOT_INFO info;
    // Slot 3 does not exist because the fourth reader took 17 instead of its index. A null info
    // pointer is refused.
    EXPECT_EQ(M().GetSlotInfo(3, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(M().GetSlotInfo(0, nullptr), CKR_ARGUMENTS_BAD);
}

// The token serial must equal the card's CinHex exactly, filling all 16 characters.
TEST_F(ModuleTest, DefaultSerialIsTheCardsCin) {
    std::unique_ptr<CardEmulator> card = CreateBlankCard(CardKind::AcosA05);
    sim.Config().readers.push_back({});
    sim.Config().readers.back().card = sim.AddCardFile("a05.card", card->Serialize());
    ASSERT_EQ(Init(), CKR_OK);
    CK_TOKEN_INFO token;
    ASSERT_EQ(M().GetTokenInfo(0, &token), CKR_OK);
    EXPECT_EQ(Field(token.serialNumber, 16), card->CinHex());
}

// 130 tokens, more than the 128 a caller's fixed buffer offers.
TEST_F(ModuleTest, SlotListFollowsTheSizeRulesAndHoldsMoreThan128Tokens) {
    const std::size_t readers = 130;
    for (std::size_t i = 0; i < readers; ++i) sim.AddReaderWithCard(CardKind::ECard3);
    ASSERT_EQ(Init(), CKR_OK);

    CK_ULONG count = 0;
    ASSERT_EQ(M().GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, readers);
    // The program's second call offers room for 128.
    std::vector<CK_SLOT_ID> ids(128);
    count = ids.size();
    EXPECT_EQ(M().GetSlotList(CK_TRUE, ids.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, readers);
    ids.resize(readers);
    EXPECT_EQ(M().GetSlotList(CK_TRUE, ids.data(), &count), CKR_OK);
    // Ids follow the reader index, so the last of 130 is 129.
    EXPECT_EQ(ids.back(), readers - 1);
    // A null count pointer is refused even when a list is given.
    EXPECT_EQ(M().GetSlotList(CK_TRUE, ids.data(), nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleTest, NoConfigurationMeansNoReaders) {
    // With the variable empty, Initialize still succeeds with no readers. count starts at 99 to
    // show it is overwritten with 0.
    testsupport::ScopedEnv unset("SELVIO_SIM_CONFIG", "");
    ASSERT_EQ(M().Initialize(nullptr), CKR_OK);
    CK_ULONG count = 99;
    EXPECT_EQ(M().GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(M().Finalize(nullptr), CKR_OK);
}

// ---------------------------------------------------------------- life cycle

TEST_F(ModuleTest, CallsOutsideInitializeAndFinalizeAreRefused) {
    CK_INFO info;
    CK_ULONG count = 0;
    CK_SESSION_HANDLE session = 0;
    // Before Initialize every call is refused, Finalize included.
    EXPECT_EQ(M().GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(M().GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(M().OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(M().Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    sim.AddReader();
    ASSERT_EQ(Init(), CKR_OK);
    // A second Initialize is refused. Finalize with a non-null reserved pointer is refused and
    // leaves the module initialized, so TearDown still finalizes it.
    EXPECT_EQ(M().Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(M().Finalize(&info), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(M().GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(Field(info.manufacturerID, 32), Padded("Quarvel (testbed)", 32));

    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(M().GetFunctionList(&list), CKR_OK);
    // Entries of the function list are the very functions the library exports by name.
    EXPECT_EQ(reinterpret_cast<void*>(list->C_GetSlotList), M().Symbol("C_GetSlotList"));
    EXPECT_EQ(reinterpret_cast<void*>(list->C_GetAttributeValue), M().Symbol("C_GetAttributeValue"));
}

// Initialize is called directly, not through Init, so TearDown will not finalize and the test does
// it itself. A non-null pReserved is refused. Setting only one of the four mutex callbacks is
// refused. OS locking with no callbacks is accepted.
TEST_F(ModuleTest, InitializeChecksItsArguments) {
    sim.AddReader();
    sim.Write();
    CK_C_INITIALIZE_ARGS args{};
    int dummy = 0;
    args.pReserved = &dummy;
    EXPECT_EQ(M().Initialize(&args), CKR_ARGUMENTS_BAD);
    args = CK_C_INITIALIZE_ARGS{};
    args.CreateMutex = [](void**) -> CK_RV { return CKR_OK; }; // one of four
    EXPECT_EQ(M().Initialize(&args), CKR_ARGUMENTS_BAD);
    args = CK_C_INITIALIZE_ARGS{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(M().Initialize(&args), CKR_OK);
    EXPECT_EQ(M().Finalize(nullptr), CKR_OK);
}

// Each case writes its configuration directly and expects CKR_GENERAL_ERROR. Every next Initialize
// in the loop would return already-initialized if a failed one had left the module up.
TEST_F(ModuleTest, BrokenConfigurationFailsInitialize) {
    const std::string card = CreateBlankCard(CardKind::AcosA03)->Serialize();
    struct Case {
        const char* what;
        std::string config;
        std::string cardFile; // written to cards/x.card when not empty
    };
    // A card file written by one case stays for those after it. The last case overwrites x.card
    // with a valid card, so only the second path, which resolves to the same file, is wrong.
    const Case cases[] = {
        {"unknown key", "[reader]\ncolour = red\n", ""},
        {"key before a section", "card = cards/x.card\n", ""},
        {"unknown section", "[slot]\n", ""},
        {"missing card file", "[reader]\ncard = cards/none.card\n", ""},
        {"card file that is no card", "[reader]\ncard = cards/x.card\n", "{\"format\":\"other\"}"},
        {"slot id used twice", "[reader]\nslot_id = 1\n[reader]\n", ""},
        {"serial longer than 16", "[reader]\nserial = 00000000000000001\n", ""},
        {"bad fail rule", "[reader]\nfail = 84 6A8\n", ""},
        {"one card in two readers", "[reader]\ncard = cards/x.card\n[reader]\ncard = ./cards/x.card\n", card},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.cardFile.empty()) sim.AddCardFile("x.card", c.cardFile);
        std::string error;
        ASSERT_TRUE(p11::WriteFileAtomically(sim.ConfigPath(), c.config, 0644, error)) << error;
        EXPECT_EQ(M().Initialize(nullptr), CKR_GENERAL_ERROR);
    }
    // A good configuration afterwards still works.
    std::string error;
    ASSERT_TRUE(p11::WriteFileAtomically(sim.ConfigPath(), "[reader]\ncard = cards/y.card\n", 0644, error));
    sim.AddCardFile("y.card", card);
    // After the failed attempts, a good configuration still initializes and shows its one present
    // reader.
    ASSERT_EQ(M().Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(M().GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(M().Finalize(nullptr), CKR_OK);
}

// ---------------------------------------------------------------- a card and a session

// One blank ACOS A04 card in reader 0 and a read-only session on it.
class CardTest : public ModuleTest {
protected:
    // Hook for subclasses to supply other card contents. It takes the card by reference so a
    // subclass can replace it to match what it writes.
    virtual std::string CardState(std::unique_ptr<CardEmulator>& card) { return card->Serialize(); }
    // Configure runs after the card path is set and before Init writes the file, so reader
    // settings from subclasses reach the configuration.
    void SetUp() override {
        card = CreateBlankCard(CardKind::AcosA04);
        sim.Config().readers.push_back({});
        sim.Config().readers.back().card = sim.AddCardFile("card.card", CardState(card));
        Configure(sim.Config().readers.back());
        ASSERT_EQ(Init(), CKR_OK);
        ASSERT_EQ(M().OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    }
    virtual void Configure(p11::ReaderConfig&) {}

    // Always filters on certificate class. The label is added only when it is not empty, hence a
    // count of 1 or 2. The label length excludes any terminator.
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, const std::string& label) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        std::vector<CK_OBJECT_HANDLE> found(10);
        CK_ULONG count = 0;
        EXPECT_EQ(M().FindObjectsInit(s, templ, label.empty() ? 1 : 2), CKR_OK);
        EXPECT_EQ(M().FindObjects(s, found.data(), found.size(), &count), CKR_OK);
        EXPECT_EQ(M().FindObjectsFinal(s), CKR_OK);
        found.resize(count);
        return found;
    }

    std::unique_ptr<CardEmulator> card;
    CK_SESSION_HANDLE session = 0;
};

TEST_F(CardTest, SessionsNeedAPresentTokenAndASerialSession) {
    CK_SESSION_HANDLE other = 0;
    // Without CKF_SERIAL_SESSION the call is refused. Slot 1 does not exist with one reader. A
    // null handle pointer is refused. The read-write session is counted in both totals.
    EXPECT_EQ(M().OpenSession(0, 0, nullptr, nullptr, &other), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(M().OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(M().OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(M().OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &other), CKR_OK);
    EXPECT_NE(other, session);
    CK_TOKEN_INFO token;
    ASSERT_EQ(M().GetTokenInfo(0, &token), CKR_OK);
    EXPECT_EQ(token.ulSessionCount, 2u);
    EXPECT_EQ(token.ulRwSessionCount, 1u);

    ASSERT_EQ(M().CloseSession(other), CKR_OK);
    // Closing twice fails, and a closed handle can no longer transmit.
    EXPECT_EQ(M().CloseSession(other), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Sw(other, "0084000008"), "");
    EXPECT_EQ(Sw(session, "0084000008"), "9000");
    // Closing all sessions of slot 0 also ends the fixture's session. Unknown slot 5 is refused.
    ASSERT_EQ(M().CloseAllSessions(0), CKR_OK);
    EXPECT_EQ(Sw(session, "0084000008"), "");
    EXPECT_EQ(M().CloseAllSessions(5), CKR_SLOT_ID_INVALID);
}

// A reader without a card lists its slot but refuses sessions on it.
TEST_F(ModuleTest, EmptyReaderRefusesSessions) {
    sim.AddReader();
    ASSERT_EQ(Init(), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(M().OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(CardTest, AtrAndResetFollowTheLengthRules) {
    const Bytes atr = card->Atr();
    CK_ULONG length = 0;
    // A null buffer asks for the length. A buffer one byte short fails but still reports the full
    // length.
    ASSERT_EQ(M().CardAttribute(session, "ATR", nullptr, &length), CKR_OK);
    EXPECT_EQ(length, atr.size());
    Bytes buffer(length - 1);
    length = buffer.size();
    EXPECT_EQ(M().CardAttribute(session, "ATR", buffer.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, atr.size());
    buffer.assign(64, 0);
    length = buffer.size();
    ASSERT_EQ(M().CardAttribute(session, "ATR", buffer.data(), &length), CKR_OK);
    EXPECT_EQ(HexOf(Bytes(buffer.begin(), buffer.begin() + length)), HexOf(atr));
    // Only the leading bytes of the ATR are fixed here.
    EXPECT_EQ(HexOf(atr).rfind("3BBF11008131FE45455041", 0), 0u) << HexOf(atr);

    length = buffer.size();
    // "Reset" answers with the ATR.
    ASSERT_EQ(M().CardAttribute(session, "Reset", buffer.data(), &length), CKR_OK);
    EXPECT_EQ(HexOf(Bytes(buffer.begin(), buffer.begin() + length)), HexOf(atr));

    // An unknown name, a null name, a null length pointer and an unknown session are each refused.
    EXPECT_EQ(M().CardAttribute(session, "Colour", buffer.data(), &length), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(M().CardAttribute(session, nullptr, buffer.data(), &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(M().CardAttribute(session, "ATR", buffer.data(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(M().CardAttribute(session + 100, "ATR", buffer.data(), &length), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(CardTest, TransmitRoundTripAndBufferRules) {
    Bytes first, second;
    // Eight bytes plus the status word make 10, and two answers must differ.
    ASSERT_EQ(Send(session, "0084000008", first), CKR_OK); // GET CHALLENGE
    ASSERT_EQ(Send(session, "0084000008", second), CKR_OK);
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(HexOf(Bytes(first.end() - 2, first.end())), "9000");
    EXPECT_NE(first, second);
    // The chip id command of the ACOS cards.
    Bytes chip;
    // The answer is the card's chip id followed by 9000.
    ASSERT_EQ(Send(session, "80F6000008", chip), CKR_OK);
    EXPECT_EQ(HexOf(chip), card->ChipIdHex() + "9000");

    Bytes command = Hex("0084000008");
    Bytes small(9);
    CK_ULONG length = small.size();
    // A 9-byte buffer is one short of the 10-byte answer: too small, and the needed 10 is written
    // back.
    EXPECT_EQ(M().CardTransmit(session, command.data(), command.size(), small.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 10u);

    struct Bad {
        const char* what;
        CK_BYTE_PTR command;
        CK_ULONG commandLength;
        CK_BYTE_PTR response;
        CK_ULONG_PTR responseLength;
    };
    Bytes out(64);
    CK_ULONG outLength = out.size();
    // Each entry breaks exactly one argument, so a pass proves each check on its own.
    const Bad bad[] = {
        {"no command", nullptr, 5, out.data(), &outLength},
        {"empty command", command.data(), 0, out.data(), &outLength},
        {"no response buffer", command.data(), command.size(), nullptr, &outLength},
        {"no response length", command.data(), command.size(), out.data(), nullptr},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(M().CardTransmit(session, b.command, b.commandLength, b.response, b.responseLength),
                  CKR_ARGUMENTS_BAD)
            << b.what;
}

TEST_F(CardTest, BlankCardHasNoCertificateObjects) {
    EXPECT_TRUE(Find(session, "C.CH.SIG").empty());
    EXPECT_TRUE(Find(session, "").empty());
}

// A wrong PIN changes the card's retry counter, so the card file must be rewritten during the
// command, whole and without leftovers.
TEST_F(CardTest, ChangedCardIsSavedAtomicallyAndReloaded) {
    const std::string file = sim.Path("cards/card.card");
    std::string before, after, error;
    ASSERT_TRUE(p11::ReadWholeFile(file, before, error));
    // SELECT the PIN folder, then VERIFY the transport PIN with a wrong value.
    ASSERT_EQ(Sw(session, "00A4000C02DF01"), "9000");
    ASSERT_EQ(Sw(session, "0020009E082512345FFFFFFFFF"), "63C2");
    ASSERT_TRUE(p11::ReadWholeFile(file, after, error));
    EXPECT_NE(before, after);
    std::unique_ptr<CardEmulator> saved = LoadCard(after, error);
    ASSERT_TRUE(saved) << error;
    // The saved state, loaded on its own, shows the counter at 2 of 3, matching status 63C2.
    EXPECT_NE(saved->Describe().find("9E: transport PIN, 2 of 3"), std::string::npos) << saved->Describe();
    // Only the card file and its lock (which other processes with the module wait on) are left in the folder.
    std::vector<std::string> names;
    // Names are sorted because directory_iterator gives no fixed order.
    for (const auto& entry : std::filesystem::directory_iterator(sim.Path("cards")))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"card.card", "card.card.lock"}));

    // After a restart the card comes from the file. VERIFY with no PIN data still reports 63C2, so
    // the saved counter was loaded and this query used no try.
    Reinit();
    ASSERT_EQ(M().OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(Sw(session, "00A4000C02DF01"), "9000");
    EXPECT_EQ(Sw(session, "0020009E00"), "63C2");
}

// With the cards folder gone, SELECT changes nothing and needs no save, so it succeeds. VERIFY
// changes the card, its save fails with CKR_DEVICE_ERROR, and the folder is not recreated.
TEST_F(CardTest, CardThatCannotBeSavedReportsADeviceError) {
    std::filesystem::remove_all(sim.Path("cards"));
    ASSERT_EQ(Sw(session, "00A4000C02DF01"), "9000"); // no change, nothing to save
    Bytes out;
    EXPECT_EQ(Send(session, "0020009E082512345FFFFFFFFF", out), CKR_DEVICE_ERROR);
    EXPECT_FALSE(std::filesystem::exists(sim.Path("cards")));
}

// ---------------------------------------------------------------- certificate objects

// The card of CardTest with both certificates written.
class CertCardTest : public CardTest {
protected:
    // Runs during SetUp, before the test body, which is why it also sets sigDer and ekeyDer. The
    // card is replaced by one loaded from the written state, so the fixture's card matches the
    // file.
    std::string CardState(std::unique_ptr<CardEmulator>& c) override {
        sigDer = MakeCertificate("Signature Test", 4711);
        ekeyDer = MakeCertificate("Secrecy Test", 815);
        std::string state = WithCertificate(c->Serialize(), CardKind::AcosA04, "C.CH.SIG", sigDer);
        state = WithCertificate(state, CardKind::AcosA04, "C.CH.EKEY", ekeyDer);
        std::string error;
        c = LoadCard(state, error);
        EXPECT_EQ(c ? c->Certificates().size() : 0u, 2u) << error;
        return state;
    }
    Bytes sigDer, ekeyDer;
};

TEST_F(CertCardTest, SearchFindsEachCertificateByLabel) {
    EXPECT_EQ(Find(session, "").size(), 2u);
    EXPECT_EQ(Find(session, "C.CH.SIG").size(), 1u);
    EXPECT_EQ(Find(session, "C.CH.EKEY").size(), 1u);
    EXPECT_TRUE(Find(session, "C.CH").empty());
    // The two labels give different handles.
    EXPECT_NE(Find(session, "C.CH.SIG"), Find(session, "C.CH.EKEY"));

    // A class that is not certificate finds nothing.
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
    CK_OBJECT_HANDLE found[4];
    // count starts at 9 to show it is overwritten with 0.
    CK_ULONG count = 9;
    ASSERT_EQ(M().FindObjectsInit(session, templ, 1), CKR_OK);
    ASSERT_EQ(M().FindObjects(session, found, 4, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(M().FindObjectsFinal(session), CKR_OK);
}

TEST_F(CertCardTest, SearchStatesAndPaging) {
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    EXPECT_EQ(M().FindObjects(session, found, 4, &count), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(M().FindObjectsFinal(session), CKR_OPERATION_NOT_INITIALIZED);
    // A null template is refused with a count of 1. With a count of 0 it matches every object.
    EXPECT_EQ(M().FindObjectsInit(session, nullptr, 1), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(M().FindObjectsInit(session, nullptr, 0), CKR_OK);
    // A second search cannot start while one is active.
    EXPECT_EQ(M().FindObjectsInit(session, nullptr, 0), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(M().FindObjects(session, nullptr, 4, &count), CKR_ARGUMENTS_BAD);
    // Paging one handle at a time gives the two certificates with distinct handles. A further call
    // returns 0 once they are used up.
    ASSERT_EQ(M().FindObjects(session, found, 1, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(M().FindObjects(session, found + 1, 1, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_NE(found[0], found[1]);
    ASSERT_EQ(M().FindObjects(session, found, 4, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(M().FindObjectsFinal(session), CKR_OK);
}

TEST_F(CertCardTest, AttributesAsTheProgramReadsThem) {
    std::vector<CK_OBJECT_HANDLE> sig = Find(session, "C.CH.SIG");
    ASSERT_EQ(sig.size(), 1u);
    // Label and value in one call, into fixed buffers.
    char label[256];
    CK_BYTE value[5012];
    CK_ATTRIBUTE pair[] = {{CKA_LABEL, label, sizeof label}, {CKA_VALUE, value, sizeof value}};
    ASSERT_EQ(M().GetAttributeValue(session, sig[0], pair, 2), CKR_OK);
    // ulValueLen is set to the actual length, with no terminator.
    EXPECT_EQ(std::string(label, pair[0].ulValueLen), "C.CH.SIG");
    EXPECT_EQ(HexOf(Bytes(value, value + pair[1].ulValueLen)), HexOf(sigDer));

    const CertFields fields = FieldsOf(sigDer);
    CK_OBJECT_CLASS cls = 0;
    CK_CERTIFICATE_TYPE type = 0;
    CK_BBOOL token = CK_FALSE;
    CK_BYTE subject[512], issuer[512], serial[64], id[16];
    CK_ATTRIBUTE all[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                          {CKA_TOKEN, &token, sizeof token},
                          {CKA_SUBJECT, subject, sizeof subject},
                          {CKA_ISSUER, issuer, sizeof issuer},
                          {CKA_SERIAL_NUMBER, serial, sizeof serial},
                          {CKA_ID, id, sizeof id}};
    ASSERT_EQ(M().GetAttributeValue(session, sig[0], all, 7), CKR_OK);
    EXPECT_EQ(cls, CKO_CERTIFICATE);
    EXPECT_EQ(type, CKC_X_509);
    EXPECT_EQ(token, CK_TRUE);
    EXPECT_EQ(HexOf(Bytes(subject, subject + all[3].ulValueLen)), HexOf(fields.subject));
    EXPECT_EQ(HexOf(Bytes(issuer, issuer + all[4].ulValueLen)), HexOf(fields.issuer));
    EXPECT_EQ(HexOf(Bytes(serial, serial + all[5].ulValueLen)), HexOf(fields.serial));
    // The signature certificate has id 01 and the encryption one has id 02.
    EXPECT_EQ(HexOf(Bytes(id, id + all[6].ulValueLen)), "01");

    std::vector<CK_OBJECT_HANDLE> ekey = Find(session, "C.CH.EKEY");
    ASSERT_EQ(ekey.size(), 1u);
    CK_ATTRIBUTE ekeyValue[] = {{CKA_VALUE, value, sizeof value}, {CKA_ID, id, sizeof id}};
    ASSERT_EQ(M().GetAttributeValue(session, ekey[0], ekeyValue, 2), CKR_OK);
    EXPECT_EQ(HexOf(Bytes(value, value + ekeyValue[0].ulValueLen)), HexOf(ekeyDer));
    EXPECT_EQ(HexOf(Bytes(id, id + ekeyValue[1].ulValueLen)), "02");
}

TEST_F(CertCardTest, AttributeLengthRules) {
    std::vector<CK_OBJECT_HANDLE> sig = Find(session, "C.CH.SIG");
    ASSERT_EQ(sig.size(), 1u);
    // Length query.
    CK_ATTRIBUTE query[] = {{CKA_VALUE, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
    ASSERT_EQ(M().GetAttributeValue(session, sig[0], query, 2), CKR_OK);
    EXPECT_EQ(query[0].ulValueLen, sigDer.size());
    EXPECT_EQ(query[1].ulValueLen, 8u);
    // Too small, an unknown type and a good one in one call: every entry is
    // still processed.
    CK_BYTE small[10];
    char label[32];
    CK_ATTRIBUTE mixed[] = {
        {CKA_VALUE, small, sizeof small}, {CKA_MODULUS, small, sizeof small}, {CKA_LABEL, label, sizeof label}};
    // Either error may be returned, but every entry is handled: the too-small value and the
    // unknown type get CK_UNAVAILABLE_INFORMATION, and the label is still filled.
    CK_RV rv = M().GetAttributeValue(session, sig[0], mixed, 3);
    EXPECT_TRUE(rv == CKR_BUFFER_TOO_SMALL || rv == CKR_ATTRIBUTE_TYPE_INVALID) << rv;
    EXPECT_EQ(mixed[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(mixed[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(std::string(label, mixed[2].ulValueLen), "C.CH.SIG");

    CK_ATTRIBUTE only[] = {{CKA_MODULUS, small, sizeof small}};
    EXPECT_EQ(M().GetAttributeValue(session, sig[0], only, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    CK_ATTRIBUTE tooSmall[] = {{CKA_VALUE, small, sizeof small}};
    EXPECT_EQ(M().GetAttributeValue(session, sig[0], tooSmall, 1), CKR_BUFFER_TOO_SMALL);
    // A handle that was never issued is refused.
    EXPECT_EQ(M().GetAttributeValue(session, sig[0] + 1000, query, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(CertCardTest, ClosingASessionInvalidatesItsObjectHandles) {
    std::vector<CK_OBJECT_HANDLE> sig = Find(session, "C.CH.SIG");
    ASSERT_EQ(sig.size(), 1u);
    CK_SESSION_HANDLE other = 0;
    ASSERT_EQ(M().OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
    CK_ATTRIBUTE query[] = {{CKA_VALUE, nullptr, 0}};
    // Handles belong to the session that found them.
    EXPECT_EQ(M().GetAttributeValue(other, sig[0], query, 1), CKR_OBJECT_HANDLE_INVALID);
    ASSERT_EQ(M().CloseSession(session), CKR_OK);
    EXPECT_EQ(M().GetAttributeValue(session, sig[0], query, 1), CKR_SESSION_HANDLE_INVALID);
    std::vector<CK_OBJECT_HANDLE> again = Find(other, "C.CH.SIG");
    ASSERT_EQ(again.size(), 1u);
    // A new search in the other session issues a new handle.
    EXPECT_NE(again[0], sig[0]);
    EXPECT_EQ(M().GetAttributeValue(other, again[0], query, 1), CKR_OK);
}

// ---------------------------------------------------------------- injected faults

class RemovalTest : public CertCardTest {
protected:
    // With removeAfter = 2, the card is taken out right after its second command.
    void Configure(p11::ReaderConfig& reader) override { reader.removeAfter = 2; }
};

TEST_F(RemovalTest, CardIsPulledAfterItsLastCommand) {
    std::vector<CK_OBJECT_HANDLE> sig = Find(session, "C.CH.SIG");
    ASSERT_EQ(sig.size(), 1u);
    EXPECT_EQ(Sw(session, "0084000008"), "9000");
    EXPECT_EQ(Slots(CK_TRUE).size(), 1u);
    EXPECT_EQ(Sw(session, "0084000008"), "9000");
    // Gone right after the second command.
    EXPECT_TRUE(Slots(CK_TRUE).empty());
    EXPECT_EQ(Slots(CK_FALSE).size(), 1u);
    CK_SLOT_INFO slot;
    ASSERT_EQ(M().GetSlotInfo(0, &slot), CKR_OK);
    EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, 0u);
    CK_TOKEN_INFO token;
    EXPECT_EQ(M().GetTokenInfo(0, &token), CKR_TOKEN_NOT_PRESENT);

    Bytes out;
    // The open session remains, yet every call that needs the card returns CKR_DEVICE_REMOVED. New
    // sessions are refused, but closing still works.
    EXPECT_EQ(Send(session, "0084000008", out), CKR_DEVICE_REMOVED);
    CK_ULONG length = 0;
    EXPECT_EQ(M().CardAttribute(session, "ATR", nullptr, &length), CKR_DEVICE_REMOVED);
    CK_ATTRIBUTE query[] = {{CKA_VALUE, nullptr, 0}};
    EXPECT_EQ(M().GetAttributeValue(session, sig[0], query, 1), CKR_DEVICE_REMOVED);
    CK_SESSION_HANDLE other = 0;
    EXPECT_EQ(M().OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(M().CloseSession(session), CKR_OK);

    // A new start puts the card back, as in the configuration.
    Reinit();
    EXPECT_EQ(Slots(CK_TRUE).size(), 1u);
}

class RemovalAtOnceTest : public CardTest {
protected:
    // With removeAfter = 0, the card is present until the first command, and that command already
    // fails.
    void Configure(p11::ReaderConfig& reader) override { reader.removeAfter = 0; }
};

TEST_F(RemovalAtOnceTest, FirstCommandFindsTheCardGone) {
    EXPECT_EQ(Slots(CK_TRUE).size(), 1u);
    Bytes out;
    EXPECT_EQ(Send(session, "0084000008", out), CKR_DEVICE_REMOVED);
    EXPECT_TRUE(Slots(CK_TRUE).empty());
}

class FaultRuleTest : public CardTest {
protected:
    // One rule with no class and one for class 80 only. latencyMs is set to 1, the smallest
    // nonzero value.
    void Configure(p11::ReaderConfig& reader) override {
        p11::FailRule rule;
        ASSERT_TRUE(p11::ParseFailRule("84 6A82", rule));
        reader.fails.push_back(rule);
        ASSERT_TRUE(p11::ParseFailRule("80:F6 6982", rule));
        reader.fails.push_back(rule);
        reader.latencyMs = 1;
    }
};

// The rule with no class answers 6A82 for any class. The class rule fires only for class 80. With
// class 00, F6 reaches the card, which answers 6D00. SELECT matches no rule and gets 9000.
TEST_F(FaultRuleTest, MatchingInstructionsAnswerTheConfiguredStatus) {
    struct Case {
        const char* command;
        const char* sw;
    };
    const Case cases[] = {
        {"0084000008", "6A82"},                             // any class
        {"8084000008", "6A82"},     {"80F6000008", "6982"}, // class and instruction
        {"00F6000008", "6D00"},                             // other class: the card answers (unknown instruction)
        {"00A4000C02DF01", "9000"},                         // untouched
    };
    for (const Case& c : cases) EXPECT_EQ(Sw(session, c.command), c.sw) << c.command;
}

} // namespace
} // namespace fenrola::testbed::p11test
