// scPKCS11 against the scripted module: every path of the wrapper, including
// the module's failures, which a real card cannot be made to show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "lib/p11fake/FakeModule.h"
#include "lib/pkcs11/TestCertificate.h"
#include "lib/scPKCS11.h"
#include "lib/slCertificate.h"

using namespace fenrola::testsupport;
using Quarvel::scPKCS11;
using Quarvel::SlotStruct;

namespace {

// ATRs of the wrapper's card table; with the models used below, kAcosAtr maps to code 1, 5 or 6
// and an ATR starting with kCardosAtr to 9.
const char kAcosAtr[] = "3BBF11008131FE45455041";
const char kCardosAtr[] = "3BDF18008131FE588031905241016405C903AC73B7B1D444";

// Each test starts from a fresh scripted state with CK_INFO filled, and the wrapper is built only
// on first use, so a test can script tokens or forced results before the constructor loads the
// module.
class ScPkcs11Fake : public ::testing::Test {
protected:
    void SetUp() override {
        ResetFakeModule();
        Fake().info.libraryVersion = {2, 7};
        // Both fields are 32 bytes, space padded without a terminator, so the literals are exactly
        // 32 characters; the wrapper keeps the padding, as InitLoadsOnceAndLogsTheModuleInfo
        // expects.
        std::memcpy(Fake().info.manufacturerID, "Fake Maker                      ", 32);
        std::memcpy(Fake().info.libraryDescription, "Scripted module                 ", 32);
    }
    void TearDown() override {
        // destroy runs before the object goes, so the module is finalised between tests; several
        // tests also call TearDown and SetUp themselves to restart between cases.
        if (token_) token_->destroy();
        token_.reset();
    }

    static FakeModuleState& Fake() { return FakeModule(); }

    scPKCS11& Token() {
        if (!token_) token_ = std::make_unique<scPKCS11>();
        return *token_;
    }

    void AddToken(CK_SLOT_ID id, const std::string& serial, const std::string& model = "ACOS EMV-A03",
                  bool removable = true) {
        FakeToken token;
        token.slotId = id;
        // The fake pads this to the 32-character label field, so "Fenrola 11" comes back with 22
        // trailing spaces.
        token.label = "Fenrola " + std::to_string(id);
        token.serial = serial;
        token.model = model;
        token.removable = removable;
        Fake().tokens.push_back(token);
    }

    // One card in one reader, session open.
    void OpenCard(const std::string& atr, const std::string& model = "ACOS EMV-A03") {
        // Slot 5 is the only token, so it is index 0; GetSlots is asked for all tokens so no
        // filter can drop it.
        AddToken(5, "1234567890ABCDEF", model);
        Fake().atr = Hex(atr);
        std::vector<SlotStruct*> slots;
        ASSERT_TRUE(Token().GetSlots(slots, true));
        ASSERT_TRUE(Token().OpenSession(0, false));
    }

    // Init reads the middleware's configuration below HOME and /etc.
    TempDir root_;
    // Members are built in order, so root_ exists before these variables point into it; they are
    // destroyed after token_, so the wrapper is gone before HOME and the system root change back.
    ScopedEnv home_{"HOME", root_ / "home"};
    ScopedEnv sysroot_{"FENROLA_SYSROOT", root_ / "sys"};
    // Declared before token_, so the capture outlives the wrapper and still collects what its
    // destruction logs.
    P11LogCapture log_;
    std::unique_ptr<scPKCS11> token_;
};

TEST_F(ScPkcs11Fake, InitLoadsOnceAndLogsTheModuleInfo) {
    EXPECT_TRUE(Token().init());
    EXPECT_EQ(Fake().initializeCalls, 1) << "the constructor loaded, init() must not load again";
    EXPECT_EQ(Token().m_Manufacturer, "Fake Maker                      ");
    EXPECT_EQ(Token().m_Description, "Scripted module                 ");
    EXPECT_EQ(Token().m_Version, "2.7");
    EXPECT_EQ(Token().GetSelvioClientVersion(), "0.0.0.0");
    // Compared as a whole list, so the order and the absence of any other message are checked too;
    // the padded names are logged as they are.
    const std::vector<std::string> expected = {"PKCS11 INIT",
                                               "PKCS11 LoadLibrary",
                                               "PKCS11 Proc_C_Initialize",
                                               "m_Manufacturer: Fake Maker                      ",
                                               "m_Description: Scripted module                 ",
                                               "m_Version: 2.7"};
    EXPECT_EQ(P11LogCapture::Messages(), expected);
    EXPECT_TRUE(P11LogCapture::Errors().empty());

    // The module is process-wide: a second instance finds it loaded, and
    // its Destroy unloads the module for every instance.
    scPKCS11 second;
    EXPECT_EQ(Fake().initializeCalls, 1);
    EXPECT_EQ(second.m_Manufacturer, Token().m_Manufacturer) << "the module info is the process's";
    EXPECT_EQ(second.m_Description, Token().m_Description);
    EXPECT_EQ(second.m_Version, "2.7");
    EXPECT_TRUE(second.destroy());
    EXPECT_EQ(Fake().finalizeCalls, 1);
    EXPECT_TRUE(Token().destroy());
    EXPECT_EQ(Fake().finalizeCalls, 1) << "nothing left to unload";
    EXPECT_TRUE(P11LogCapture::HasMessage("PKCS11 Destroy"));
    EXPECT_TRUE(Token().init()) << "after Destroy the module is loaded again";
    EXPECT_EQ(Fake().initializeCalls, 2);
}

TEST_F(ScPkcs11Fake, InitReadsTheClientVersionFromTheMiddlewareConfiguration) {
    // The user file sits below HOME and the machine file below FENROLA_SYSROOT/etc, both
    // redirected into root_ by the fixture.
    const std::string user = root_ / "home/.quarvel/selvioclient/config";
    const std::string machine = root_ / "sys/etc/quarvel/selvioclient/config";
    // An "Other" section with its own Version comes first, so a match needs the section name, not
    // just the first Version value.
    const auto config = [](const std::string& section, const std::string& value) {
        return "<?xml version=\"1.0\"?>\n<config>\n  <section name=\"Other\">\n    <value "
               "name=\"Version\">9.9.9.9</value>\n"
               "  </section>\n  <section name=\"" +
               section +
               "\">\n    <value name=\"Path\">/opt</value>\n"
               "    <value name=\"Version\">" +
               value + "</value>\n  </section>\n</config>\n";
    };
    struct Case {
        std::string userText;
        std::string machineText;
        std::string version;
    } cases[] = {
        {"", "", "0.0.0.0"},
        {"", config("Selvio Client", "3.1.0.12"), "3.1.0.12"},
        {config("Selvio Client", " 4.0.2.7 "), config("Selvio Client", "3.1.0.12"), "4.0.2.7"},
        {config("Selvio Client", ""), config("Selvio Client", "3.1.0.12"), "3.1.0.12"},
        {config("Elsewhere", "4.0.2.7"), "", "0.0.0.0"},
        {"", config("Selvio Client", "3.1"), "0.0.0.0"},
        {"", config("Selvio Client", "3.1.0.4294967308"), "0.0.0.0"}, // beyond int: no wrap-around to 12
        {"", "not xml at all", "0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("user: " + c.userText + "\nmachine: " + c.machineText);
        // Both trees are removed so each case sees only its own files; an empty text means the
        // file is not written at all.
        std::filesystem::remove_all(root_ / "home");
        std::filesystem::remove_all(root_ / "sys");
        for (const auto& [path, text] : {std::pair{user, c.userText}, std::pair{machine, c.machineText}}) {
            if (text.empty()) continue;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            std::ofstream(path) << text;
        }
        // A fresh instance per case, and no init() call: the version is already read when the
        // constructor returns.
        scPKCS11 token;
        EXPECT_EQ(token.GetSelvioClientVersion(), c.version);
        token.destroy();
    }
}

TEST_F(ScPkcs11Fake, FailedInitIsRetriedByInit) {
    // The logged codes are the forced values: 0x2 is CKR_HOST_MEMORY and 0x5 CKR_GENERAL_ERROR.
    struct Case {
        const char* function;
        CK_RV rv;
        const char* error;
    } cases[] = {
        {"C_Initialize", CKR_HOST_MEMORY, "PKCS11 Aufruf Proc_C_Initialize() ERROR0x2"},
        {"C_GetInfo", CKR_GENERAL_ERROR, "PKCS11 Aufruf Proc_C_GetInfo(&info) ERROR0x5"},
    };
    for (const auto& c : cases) {
        // SetUp inside the loop resets the scripted state, so each case counts its calls from
        // zero.
        SetUp();
        P11LogCapture::Clear();
        Fake().forced[c.function] = c.rv;
        scPKCS11 token;
        EXPECT_FALSE(token.init()) << c.function;
        EXPECT_TRUE(P11LogCapture::HasError(c.error)) << c.function;
        Fake().forced.clear();
        EXPECT_TRUE(token.init()) << c.function;
        // So each failed load is retried from C_Initialize, including when only C_GetInfo failed.
        EXPECT_EQ(Fake().initializeCalls, 3) << c.function << ": constructor, failed init(), init()";
        token.destroy();
    }
}

TEST_F(ScPkcs11Fake, CallsAfterDestroyFailInsteadOfCrashing) {
    AddToken(1, "1111111111111111");
    Fake().atr = Hex(kAcosAtr);
    std::vector<SlotStruct*> slots;
    ASSERT_TRUE(Token().GetSlots(slots));
    ASSERT_TRUE(Token().OpenSession(0, false));
    // After destroy every call below fails or returns empty text, except CloseSession, which still
    // reports success.
    Token().destroy();
    P11LogCapture::Clear();

    EXPECT_FALSE(Token().GetSlots(slots));
    EXPECT_TRUE(P11LogCapture::HasError("PKCS11 Proc_C_GetSlotList ERROR0x54"));
    std::string response;
    EXPECT_FALSE(Token().SendAPDU_HEX("00A4000C023F00", response));
    EXPECT_TRUE(P11LogCapture::HasError("Failed C_CardTransmit, not implemented"));
    EXPECT_EQ(Token().ReadATR(true), "");
    EXPECT_EQ(Token().Reset(), "");
    EXPECT_FALSE(Token().LoadSigningCertificate(true));
    EXPECT_TRUE(Token().CloseSession());
}

TEST_F(ScPkcs11Fake, GetSlotsListsRemovableTokensAndFiltersAllZeroSerials) {
    // One token per filter: 10 has an all-zero serial, 12 is not removable, 13 and 14 fail their
    // token and slot info, 15 has a short serial.
    AddToken(10, "0000000000000000");
    AddToken(11, "1234567890ABCDEF");
    AddToken(12, "2222222222222222", "ACOS EMV-A03", false);
    AddToken(13, "3333333333333333");
    Fake().tokens.back().failTokenInfo = true;
    AddToken(14, "4444444444444444");
    Fake().tokens.back().failSlotInfo = true;
    AddToken(15, "5555");

    struct Case {
        bool all;
        std::vector<CK_SLOT_ID> ids;
    } cases[] = {{false, {11, 15}}, {true, {10, 11, 15}}};
    for (const auto& c : cases) {
        P11LogCapture::Clear();
        // The placeholder shows the earlier content of the list is replaced.
        std::vector<SlotStruct*> slots = {nullptr};
        ASSERT_TRUE(Token().GetSlots(slots, c.all)) << "all=" << c.all;
        std::vector<CK_SLOT_ID> ids;
        for (auto* slot : slots) ids.push_back(slot->slotId);
        EXPECT_EQ(ids, c.ids) << "all=" << c.all;
        // Both info failures are reported with the same text and skipped.
        EXPECT_EQ(std::count(P11LogCapture::Errors().begin(), P11LogCapture::Errors().end(),
                             "PKCS11 Proc_C_GetTokenInfo ERROR (continue)0x30"),
                  2);
        // The all-zero serial is logged even when its token is then filtered out.
        EXPECT_TRUE(P11LogCapture::HasMessage("token serial:  0000000000000000"));
    }
    std::vector<SlotStruct*> slots;
    ASSERT_TRUE(Token().GetSlots(slots, true));
    // With all tokens the list is 10, 11, 15, so index 1 is token 11 and index 2 token 15; the
    // short serial keeps the padding of its 16-character field.
    EXPECT_EQ(slots[1]->label, "Fenrola 11" + std::string(22, ' ')) << "label keeps its 32 characters";
    EXPECT_EQ(slots[2]->serial, "5555" + std::string(12, ' '));
    EXPECT_TRUE(P11LogCapture::HasMessage("token label:  Fenrola 11" + std::string(22, ' ')));
}

TEST_F(ScPkcs11Fake, GetSlotsEdgeCounts) {
    std::vector<SlotStruct*> slots = {nullptr};
    EXPECT_TRUE(Token().GetSlots(slots)) << "no token is no error";
    // The placeholder entry is removed even though nothing was found.
    EXPECT_TRUE(slots.empty());

    // 129 tokens are one more than the wrapper's list takes; 0x150 is the CKR_BUFFER_TOO_SMALL the
    // fake returns then, and 128 tokens fit.
    for (CK_SLOT_ID id = 0; id < 129; ++id) AddToken(id, "1234567890ABCDEF");
    EXPECT_FALSE(Token().GetSlots(slots));
    EXPECT_TRUE(P11LogCapture::HasError("PKCS11 Proc_C_GetSlotList(2) ERROR0x150"));

    Fake().tokens.resize(128);
    EXPECT_TRUE(Token().GetSlots(slots));
    EXPECT_EQ(slots.size(), 128u);

    // 0x32 in the expected text is CKR_DEVICE_REMOVED.
    Fake().forced["C_GetSlotList"] = CKR_DEVICE_REMOVED;
    EXPECT_FALSE(Token().GetSlots(slots));
    EXPECT_TRUE(P11LogCapture::HasError("PKCS11 Proc_C_GetSlotList ERROR0x32"));
    EXPECT_TRUE(slots.empty()) << "the old list is dropped first";
}

TEST_F(ScPkcs11Fake, OpenSessionChecksTheIndexAndOpensReadOnly) {
    AddToken(7, "1111111111111111");
    AddToken(9, "2222222222222222");
    std::vector<SlotStruct*> slots;
    ASSERT_TRUE(Token().GetSlots(slots));
    // Two tokens allow indexes 0 and 1; both outside values are refused before any session is
    // opened.
    for (int index : {-1, 2}) {
        P11LogCapture::Clear();
        EXPECT_FALSE(Token().OpenSession(index, true)) << index;
        EXPECT_TRUE(P11LogCapture::HasError("PKCS11 slotListIndex out of range")) << index;
    }
    EXPECT_TRUE(Fake().openedSlots.empty());

    // Index 1 is the second token, slot 9; the fake's first handle is 1, which CloseSession then
    // closes.
    ASSERT_TRUE(Token().OpenSession(1, true));
    ASSERT_EQ(Fake().openedSlots, std::vector<CK_SLOT_ID>{9});
    EXPECT_EQ(Fake().openedFlags[0], CKF_SERIAL_SESSION) << "the flag is not passed on";
    EXPECT_TRUE(Fake().closedSessions.empty());

    EXPECT_TRUE(Token().CloseSession());
    EXPECT_EQ(Fake().closedSessions, std::vector<CK_SESSION_HANDLE>{1});
    EXPECT_TRUE(P11LogCapture::HasMessage("PKCS11 Proc_C_CloseSession"));
    // The handle stays, the slot index is gone.
    EXPECT_FALSE(Token().LoadCardType());
    EXPECT_TRUE(P11LogCapture::HasError("no session (2)"));

    // Opening again replaces the open session: the earlier one is closed
    // once the new one is open, so one session stays.
    Fake().closedSessions.clear();
    // Handles 2 and 3: the second open closes 2 after 3 is open, and CloseSession then closes 3.
    ASSERT_TRUE(Token().OpenSession(0, false));
    ASSERT_TRUE(Token().OpenSession(0, false));
    // Three opens in all: one from index 1 earlier and these two.
    EXPECT_EQ(Fake().openedSlots.size(), 3u);
    EXPECT_EQ(Fake().closedSessions, std::vector<CK_SESSION_HANDLE>{2});
    EXPECT_TRUE(Token().CloseSession());
    EXPECT_EQ(Fake().closedSessions, (std::vector<CK_SESSION_HANDLE>{2, 3}));

    // 0x3 in the expected text is CKR_SLOT_ID_INVALID.
    Fake().forced["C_OpenSession"] = CKR_SLOT_ID_INVALID;
    EXPECT_FALSE(Token().OpenSession(0, false));
    EXPECT_TRUE(P11LogCapture::HasError("PKCS11 Proc_C_OpenSession ERROR0x3"));
    EXPECT_FALSE(Token().LoadCardType());
    EXPECT_TRUE(P11LogCapture::HasError("no session (1)")) << "a failed open clears the session handle";
}

TEST_F(ScPkcs11Fake, CardTypeFromAtrAndModel) {
    // The card type comes from the ATR table, with a longer ATR still matching its entry; for
    // kAcosAtr the model picks the code, A04 and A05 their own and any other model 1.
    struct Case {
        std::string atr;
        std::string model;
        bool loaded;
        unsigned int code;
        bool acos, cardos, ecard;
    } cases[] = {
        {std::string(kAcosAtr) + "0102", "ACOS EMV-A03", true, 1, true, false, false},
        {kAcosAtr, "ACOS EMV-A04", true, 5, true, false, false},
        {kAcosAtr, "ACOS EMV-A05", true, 6, true, false, false},
        {kAcosAtr, "Something else", true, 1, true, false, false},
        {"3BBD18008131FE45805102AA", "", true, 3, false, false, true},
        {"3BBF94008131FE65454C55204175737472696129312E313B", "", true, 4, false, false, false},
        {"3BDD96FF81B1FE451F038031B0520203", "", true, 7, false, false, true},
        {"3BDF18008131FE588031B05202046405C903AC73B7B1D422", "", true, 8, false, false, true},
        {std::string(kCardosAtr) + "00", "CardOS 5.3", true, 9, false, true, false},
        // A strict prefix of a table entry is no match.
        {"3BBF11008131FE454550", "ACOS EMV-A04", false, 0, false, false, false},
        {"3BDF18008131FE588031905241016405C903AC73B7B1D4", "", false, 0, false, false, false},
        {"3B00", "", false, 0, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.atr + " / " + c.model);
        // A full restart per case gives a fresh wrapper and scripted state, as OpenCard adds slot
        // 5 each time.
        TearDown();
        SetUp();
        P11LogCapture::Clear();
        OpenCard(c.atr, c.model);
        EXPECT_EQ(Token().LoadCardType(), c.loaded);
        EXPECT_EQ(Token().GetCardType(), c.code);
        EXPECT_EQ(Token().IsAcos(), c.acos);
        EXPECT_EQ(Token().IsCardOS(), c.cardos);
        EXPECT_EQ(Token().IsECard(), c.ecard);
        // The "Unknown atr=" error appears exactly when no table entry matched.
        EXPECT_EQ(P11LogCapture::HasError("Unknown atr=" + c.atr), !c.loaded);
    }
}

TEST_F(ScPkcs11Fake, LoadCardTypeNeedsASession) {
    AddToken(1, "1111111111111111");
    Fake().atr = Hex(kAcosAtr);
    // Fails before reading anything: no card attribute is requested and the type stays 0.
    EXPECT_FALSE(Token().LoadCardType());
    EXPECT_TRUE(P11LogCapture::HasError("no session (1)"));
    EXPECT_EQ(Token().GetCardType(), 0u);
    EXPECT_FALSE(Token().IsAcos());
    EXPECT_FALSE(Token().IsCardOS());
    EXPECT_TRUE(Fake().attributeCalls.empty());
}

TEST_F(ScPkcs11Fake, AtrCacheResetAndTheirFailures) {
    OpenCard(kAcosAtr);
    Fake().resetAtr = Hex("3BBF11008131FE4545504199");
    // The first read fills the cache from the module's ATR; changing the scripted ATR afterwards
    // shows that later reads with false skip the module.
    EXPECT_EQ(Token().ReadATR(false), kAcosAtr);
    Fake().atr = Hex(kCardosAtr);
    EXPECT_EQ(Token().ReadATR(false), kAcosAtr) << "served from the cache";
    EXPECT_EQ(Token().ReadATR(true), kCardosAtr);
    EXPECT_EQ(Token().Reset(), "3BBF11008131FE4545504199");
    EXPECT_EQ(Token().ReadATR(false), "3BBF11008131FE4545504199") << "Reset refills the cache";
    // Two ATR reads and one Reset reach the module; the cached reads add none.
    EXPECT_EQ(Fake().attributeCalls, (std::vector<std::string>{"ATR", "ATR", "Reset"}));

    // The forced result hits both Reset and the later ATR read; the two error texts differ in the
    // space before the code, so they are matched exactly.
    Fake().forced["C_CardAttribute"] = CKR_DEVICE_ERROR;
    EXPECT_EQ(Token().Reset(), "");
    EXPECT_TRUE(P11LogCapture::HasError("Failed do Reset, rv =0x30"));
    EXPECT_EQ(Token().ReadATR(false), "") << "the failed reset cleared the cache";
    EXPECT_TRUE(P11LogCapture::HasError("Failed get ATR, rv = 0x30"));
}

TEST_F(ScPkcs11Fake, TokenInfoModelTable) {
    // Per model the wrapper fills kind, key type, key size, hash type, hash size and key flag;
    // Starcos SPK 3.1 also depends on the label, and unknown models give kind -1 with zeros.
    struct Case {
        std::string model;
        std::string label;
        int kind;
        int values[4];
        bool keyFlag;
    } cases[] = {
        {"ACOS EMV-A03", "x", 0, {0, 1536, 1, 192}, false},
        {"ACOS EMV-A04", "x", 1, {0, 1536, 1, 256}, true},
        {"ACOS EMV-A05", "x", 2, {0, 1536, 1, 256}, true},
        {"ATOS 5.3", "Selvio premium e-card", 6, {0, 2048, 1, 256}, true},
        {"Starcos SPK 3.4+", "Selvio premium e", 5, {0, 1536, 1, 256}, true},
        {"Starcos SPK 3.4", "Selvio premium e", 4, {0, 1536, 1, 256}, false},
        {"Starcos SPK 3.1", "Selvio premium e", 3, {1, 192, 1, 192}, false},
        {"Starcos SPK 3.1", "Other label", -1, {0, 0, 0, 0}, false},
        {"CardOS 5.3", "x", 7, {0, 2048, 1, 256}, true},
        {"Unknown", "x", -1, {0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " / " + c.label);
        // The token list is replaced each case and no GetSlots call precedes GetTokenInfo, so
        // index 0 names the one token.
        Fake().tokens.clear();
        AddToken(3, "1111111111111111", c.model);
        Fake().tokens[0].label = c.label;
        Quarvel::TokenInfoStruct2 info;
        ASSERT_TRUE(Token().GetTokenInfo(0, info));
        // Model and label keep their full padded widths of 16 and 32 characters; the serial is
        // compared as is since it fills all 16.
        EXPECT_EQ(info.model.size(), 16u);
        EXPECT_EQ(info.label.size(), 32u);
        EXPECT_EQ(info.serialNumber, "1111111111111111");
        EXPECT_EQ(info.tokenKind, c.kind);
        EXPECT_EQ(info.keyType, c.values[0]);
        EXPECT_EQ(info.keySize, c.values[1]);
        EXPECT_EQ(info.hashType, c.values[2]);
        EXPECT_EQ(info.hashSize, c.values[3]);
        EXPECT_EQ(info.keyFlag, c.keyFlag);
    }
    Quarvel::TokenInfoStruct2 info;
    // With one token, index 1 and -1 are out of range.
    EXPECT_FALSE(Token().GetTokenInfo(1, info));
    EXPECT_FALSE(Token().GetTokenInfo(-1, info));
    Fake().tokens[0].failTokenInfo = true;
    EXPECT_FALSE(Token().GetTokenInfo(0, info));
    // 0x30 is CKR_DEVICE_ERROR, the code the failing token returns.
    EXPECT_TRUE(P11LogCapture::HasError("PKCS11 Proc_C_GetTokenInfo ERROR0x30"));
}

TEST_F(ScPkcs11Fake, SendApduForms) {
    OpenCard(kAcosAtr);
    // Four answers in order: data for the vector call, a failure, five bytes for the buffer call
    // and a final failure.
    Fake().responses = {Answer("0102039000"), TransmitFailure(CKR_DEVICE_ERROR), Answer("AABBCC9000"),
                        TransmitFailure(CKR_DEVICE_ERROR)};

    std::vector<unsigned char> response = {0xEE};
    EXPECT_TRUE(Token().SendAPDU(Hex("00B0000000"), response));
    EXPECT_EQ(ToHex(response), "EE0102039000") << "the response is appended";
    // The failed second call leaves the appended response unchanged.
    EXPECT_FALSE(Token().SendAPDU(Hex("00B0000000"), response));
    EXPECT_TRUE(P11LogCapture::HasError("Failed C_CardTransmit, rv = 0x30"));
    EXPECT_EQ(ToHex(response), "EE0102039000");

    // Buffer form: cut to the caller's capacity, which then holds the count.
    const unsigned char command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char buffer[3] = {0, 0, 0};
    unsigned long length = sizeof buffer;
    // Five answer bytes against capacity 3: the call still succeeds, keeps the first three and
    // sets length to 3.
    EXPECT_TRUE(Token().SendAPDU(command, sizeof command, buffer, length));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(ToHex(Bytes(buffer, buffer + 3)), "AABBCC");
    length = sizeof buffer;
    EXPECT_FALSE(Token().SendAPDU(command, sizeof command, buffer, length));
    EXPECT_TRUE(P11LogCapture::HasError("sendAPDU failed"));
    // The command was still sent before the scripted failure came back.
    EXPECT_EQ(SentHex(Fake()).back(), "0084000008");
    // One "PKCS11 SendAPDU" message per call, the two failed calls included.
    EXPECT_EQ(std::count(P11LogCapture::Messages().begin(), P11LogCapture::Messages().end(), "PKCS11 SendAPDU"), 4);
}

// A module that claims more response bytes than the buffer holds.
TEST_F(ScPkcs11Fake, SendApduTrustsNoLengthBeyondItsBuffer) {
    OpenCard(kAcosAtr);
    FakeResponse overlong = Answer("9000");
    overlong.claimedLength = 5000;
    Fake().responses = {overlong};
    std::vector<unsigned char> response;
    ASSERT_TRUE(Token().SendAPDU(Hex("00B0000000"), response));
    // The reported 5000 is cut to 4096 bytes, and the first byte is the answer's own.
    EXPECT_EQ(response.size(), 4096u);
    EXPECT_EQ(response[0], 0x90);
}

TEST_F(ScPkcs11Fake, SendApduHex) {
    OpenCard(kAcosAtr);
    // Three answers: one for the valid command, an empty one and a failure, used by the last two
    // cases below.
    Fake().responses = {Answer("0aff9000"), Answer(""), TransmitFailure(CKR_DEVICE_ERROR)};
    std::string response = "unchanged";
    EXPECT_TRUE(Token().SendAPDU_HEX("00a4000c02df01", response));
    // Lower-case input is accepted and the answer comes back in upper case, status word included.
    EXPECT_EQ(response, "0AFF9000");
    EXPECT_EQ(SentHex(Fake()), std::vector<std::string>{"00A4000C02DF01"});

    // All but the last two cases are refused before anything is sent; those two are sent and fail
    // on the empty answer and on the scripted failure.
    struct Case {
        std::string command;
        const char* error;
    } cases[] = {
        {"", "Fehler bei HexStr2BinData"},
        {"0", "Fehler bei HexStr2BinData"},
        // Not turned into other bytes: an odd digit, signs, "0x", blanks, NUL.
        {"00A4000C02DF0", "Fehler bei HexStr2BinData"},
        {"00A4000C02DF-1", "Fehler bei HexStr2BinData"},
        {"00A4000C020x01", "Fehler bei HexStr2BinData"},
        {"00A4000C02D 01", "Fehler bei HexStr2BinData"},
        {std::string("00A4000C02DF\0"
                     "1",
                     14),
         "Fehler bei HexStr2BinData"},
        {"00A4000C03DF01", "Failed C_CardTransmit, malformed command APDU"},
        {"00B0000000", "Fehler bei BinData2HexStr"}, // zero response bytes
        {"00B0000000", "Failed C_CardTransmit, rv = 0x30"},
    };
    for (const auto& c : cases) {
        P11LogCapture::Clear();
        response = "unchanged";
        EXPECT_FALSE(Token().SendAPDU_HEX(c.command, response)) << c.command;
        EXPECT_TRUE(P11LogCapture::HasError(c.error)) << c.error;
        // A failure never touches the caller's string.
        EXPECT_EQ(response, "unchanged");
    }
    EXPECT_EQ(Fake().sent.size(), 3u) << "nothing is sent for an empty command";
}

TEST_F(ScPkcs11Fake, CinCsnCommandsAndLength) {
    // Ten data bytes, of which the identity keeps the first eight, returned as 16 hex digits; with
    // 492 more 'E' digits the answer holds 256 data bytes.
    const std::string cin10 = "0102030405060708090A";
    // Each case lists the answers, the expected result and error, and the exact commands sent;
    // ACOS and CardOS differ only in the first command.
    struct Case {
        const char* atr;
        std::string model;
        std::vector<FakeResponse> responses;
        bool ok;
        std::string cin;
        const char* error;
        std::vector<std::string> sent;
    } cases[] = {
        {kAcosAtr,
         "ACOS EMV-A04",
         {Answer("9000"), Answer("9000"), Answer(cin10 + "9000")},
         true,
         "0102030405060708",
         nullptr,
         {"00A4000C02DF71", "00A4000C02D001", "00B0000000"}},
        {kCardosAtr,
         "CardOS 5.3",
         {Answer("9000"), Answer("9000"), Answer(cin10 + "9000")},
         true,
         "0102030405060708",
         nullptr,
         {"00A4000C023F00", "00A4000C02D001", "00B0000000"}},
        // A full answer: 256 data bytes and the status word.
        {kAcosAtr,
         "ACOS EMV-A04",
         {Answer("9000"), Answer("9000"), Answer(cin10 + std::string(492, 'E') + "9000")},
         true,
         "0102030405060708",
         nullptr,
         {"00A4000C02DF71", "00A4000C02D001", "00B0000000"}},
        // Status words count: no data is read after a refused SELECT, and a
        // READ BINARY answer without 9000 is no identity.
        {kAcosAtr, "ACOS EMV-A04", {Answer("6A82")}, false, "", "error select DF DEC", {"00A4000C02DF71"}},
        {kAcosAtr,
         "ACOS EMV-A04",
         {Answer("9000"), Answer("6A82")},
         false,
         "",
         "error select EF DEC",
         {"00A4000C02DF71", "00A4000C02D001"}},
        {kCardosAtr,
         "CardOS 5.3",
         {Answer("9000"), Answer("9000"), Answer(cin10)},
         false,
         "",
         "error read binary",
         {"00A4000C023F00", "00A4000C02D001", "00B0000000"}},
        // Nine bytes are too few, without a message.
        {kAcosAtr,
         "ACOS EMV-A03",
         {Answer("9000"), Answer("9000"), Answer("010203040506079000")},
         false,
         "",
         nullptr,
         {"00A4000C02DF71", "00A4000C02D001", "00B0000000"}},
        {kAcosAtr,
         "ACOS EMV-A03",
         {TransmitFailure(CKR_DEVICE_ERROR)},
         false,
         "",
         "error select DF DEC",
         {"00A4000C02DF71"}},
        {kAcosAtr,
         "ACOS EMV-A03",
         {Answer("9000"), TransmitFailure(CKR_DEVICE_ERROR)},
         false,
         "",
         "error select EF DEC",
         {"00A4000C02DF71", "00A4000C02D001"}},
        {kAcosAtr,
         "ACOS EMV-A03",
         {Answer("9000"), Answer("9000"), TransmitFailure(CKR_DEVICE_ERROR)},
         false,
         "",
         "error read binary",
         {"00A4000C02DF71", "00A4000C02D001", "00B0000000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.atr) + " case with " + std::to_string(c.responses.size()) + " responses");
        TearDown();
        SetUp();
        P11LogCapture::Clear();
        OpenCard(c.atr, c.model);
        // Each case's answers replace the queue, so unused answers from the previous case never
        // carry over, and TearDown and SetUp restart the state.
        Fake().responses.assign(c.responses.begin(), c.responses.end());
        std::string cin;
        EXPECT_EQ(Token().GetCinCsn(cin), c.ok);
        EXPECT_EQ(cin, c.cin);
        EXPECT_EQ(SentHex(Fake()), c.sent);
        if (c.error) {
            EXPECT_TRUE(P11LogCapture::HasError(c.error));
        } else {
            // Cases without an error text also check that nothing was logged as an error, like the
            // too-short answer with seven data bytes.
            EXPECT_TRUE(P11LogCapture::Errors().empty());
        }
        // Even cases that fail at the first command leave the card type set.
        EXPECT_NE(Token().GetCardType(), 0u) << "GetCinCsn loads the card type";
    }
}

TEST_F(ScPkcs11Fake, ChipIdByFamily) {
    // ACOS cards send one command whose eight data bytes become the id; CardOS sends three, and
    // its whole data, here twelve bytes, is the id.
    struct Case {
        const char* atr;
        std::string model;
        std::vector<FakeResponse> responses;
        bool ok;
        std::string chipId;
        std::vector<std::string> sent;
        const char* error;
    } cases[] = {
        {kAcosAtr, "ACOS EMV-A05", {Answer("11223344556677889000")}, true, "1122334455667788", {"80F6000008"}, nullptr},
        {kAcosAtr, "ACOS EMV-A03", {Answer("6D00")}, false, "", {"80F6000008"}, nullptr},
        {kCardosAtr,
         "CardOS 5.3",
         {Answer("9000"), Answer("9000"), Answer("C00A0102030405060708090A9000")},
         true,
         "C00A0102030405060708090A",
         {"00A4000C023F00", "00A4000C022F02", "00B0000000"},
         nullptr},
        // The status word is never part of the chip id.
        {kCardosAtr,
         "CardOS 5.3",
         {Answer("9000"), Answer("9000"), Answer("C00A01020304050607080990")},
         false,
         "",
         {"00A4000C023F00", "00A4000C022F02", "00B0000000"},
         "error read binary"},
        {kCardosAtr, "CardOS 5.3", {Answer("6A82")}, false, "", {"00A4000C023F00"}, "error select DF DEC"},
        {kAcosAtr, "ACOS EMV-A03", {Answer("11223344556677886D00")}, false, "", {"80F6000008"}, nullptr},
        {kCardosAtr,
         "CardOS 5.3",
         {Answer("9000"), Answer("9000"), Answer("C00A01020304059000")},
         false,
         "",
         {"00A4000C023F00", "00A4000C022F02", "00B0000000"},
         nullptr},
        {kCardosAtr,
         "CardOS 5.3",
         {Answer("9000"), TransmitFailure(CKR_DEVICE_ERROR)},
         false,
         "",
         {"00A4000C023F00", "00A4000C022F02"},
         "error select EF DEC"},
        {"3BBD18008131FE45805102", "", {}, false, "", {}, nullptr},
    };
    // The last case's ATR is loaded by LoadCardType, but GetChipId sends nothing for it and fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.atr) + " " + c.model);
        TearDown();
        SetUp();
        OpenCard(c.atr, c.model);
        // The card type is loaded before clearing the log, so only GetChipId's own lines are
        // checked.
        ASSERT_TRUE(Token().LoadCardType());
        P11LogCapture::Clear();
        Fake().responses.assign(c.responses.begin(), c.responses.end());
        // Failing cases start from "unchanged" to show a failure leaves the argument as it was;
        // successes start empty.
        std::string chipId = c.ok ? "" : "unchanged";
        EXPECT_EQ(Token().GetChipId(chipId), c.ok);
        EXPECT_EQ(chipId, c.ok ? c.chipId : "unchanged");
        EXPECT_EQ(SentHex(Fake()), c.sent);
        EXPECT_TRUE(P11LogCapture::HasMessage("GetChipId"));
        // Cases without an error text fail quietly, such as a refused status word or too few data
        // bytes.
        if (c.error) {
            EXPECT_TRUE(P11LogCapture::HasError(c.error));
        }
    }
}

TEST_F(ScPkcs11Fake, ChipIdAndCertificateNeedASession) {
    std::vector<unsigned char> bytes = {1};
    EXPECT_FALSE(Token().GetChipId(bytes));
    // The vector form empties its argument even when it fails.
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(Token().LoadSigningCertificate(true));
    // Both calls log the same missing-session text, so the count is 2.
    EXPECT_EQ(std::count(P11LogCapture::Errors().begin(), P11LogCapture::Errors().end(), "PKCS11 Session nicht offen"),
              2);
}

TEST_F(ScPkcs11Fake, SigningCertificateIsFoundByLabel) {
    OpenCard(kAcosAtr);
    const Bytes sigDer = MakeTestCertificateDer("Signature", 0x1234);
    const Bytes encDer = MakeTestCertificateDer("Secrecy", 0x99);
    ASSERT_FALSE(sigDer.empty());
    // Handles follow this order, 1 to 4; only the last is a readable certificate with the signing
    // label, and it is the one parsed.
    Fake().objects = {
        {CKO_CERTIFICATE, "C.CH.EKEY", encDer, false},
        {CKO_PUBLIC_KEY, "C.CH.SIG", Hex("0102"), false},
        {CKO_CERTIFICATE, "C.CH.SIG", Hex("3000"), true}, // unreadable: skipped
        {CKO_CERTIFICATE, "C.CH.SIG", sigDer, false},
    };
    Quarvel::slCertificate cert;
    ASSERT_TRUE(Token().GetCertificate(true, cert));
    // The serial and subject come from the values given to MakeTestCertificateDer.
    EXPECT_EQ(cert.GetSerialNumber(), "0x1234");
    EXPECT_EQ(cert.GetSubjectCN(), "Signature");
    std::vector<unsigned char> der;
    EXPECT_TRUE(Token().GetSigningCertificate(der));
    EXPECT_EQ(der, sigDer);
    EXPECT_TRUE(P11LogCapture::HasMessage("Objects Found Final Fertig"));
    EXPECT_TRUE(P11LogCapture::HasMessage("Label: C.CH.SIG"));
    EXPECT_TRUE(P11LogCapture::HasMessage("PKCS11 Key Found"));

    // false selects the "C.CH.EKEY" certificate, whose subject is "Secrecy".
    ASSERT_TRUE(Token().GetCertificate(false, cert));
    EXPECT_EQ(cert.GetSubjectCN(), "Secrecy");

    // An object that is no certificate is found but fails to parse.
    Fake().objects = {{CKO_CERTIFICATE, "C.CH.SIG", Hex("0102"), false}};
    EXPECT_FALSE(Token().LoadSigningCertificate(true));
}

TEST_F(ScPkcs11Fake, SigningCertificateFailures) {
    // Errors are compared as whole lists: a forced step logs its own code and then the common
    // FindObjects error, while no matching object logs only "Key not found !!!".
    struct Case {
        const char* forced;
        std::vector<std::string> errors;
    } cases[] = {
        {nullptr, {"Key not found !!!"}},
        {"C_FindObjectsInit", {"PKCS11 Proc_C_FindObjectsInit0x30", "PKCS11 FindObjects ERROR"}},
        {"C_FindObjects", {"PKCS11 Proc_C_FindObjects0x30", "PKCS11 FindObjects ERROR"}},
        {"C_FindObjectsFinal", {"PKCS11 Proc_C_FindObjectsFinal0x30", "PKCS11 FindObjects ERROR"}},
    };
    OpenCard(kAcosAtr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forced ? c.forced : "no object");
        P11LogCapture::Clear();
        // Forced results are cleared per case, so each case forces one step.
        Fake().forced.clear();
        // Only a C.CH.EKEY certificate is present, so even the unforced search finds no signing
        // certificate.
        Fake().objects = {{CKO_CERTIFICATE, "C.CH.EKEY", MakeTestCertificateDer("x", 1), false}};
        if (c.forced) Fake().forced[c.forced] = CKR_DEVICE_ERROR;
        Quarvel::slCertificate cert;
        EXPECT_FALSE(Token().GetCertificate(true, cert));
        EXPECT_EQ(P11LogCapture::Errors(), c.errors);
    }
}

// A search ended by a failed C_FindObjects is still finalised, so the next
// one in the same session can start.
TEST_F(ScPkcs11Fake, FailedSearchIsFinalised) {
    OpenCard(kAcosAtr);
    Fake().objects = {{CKO_CERTIFICATE, "C.CH.SIG", MakeTestCertificateDer("Signature", 0x1234), false}};
    Fake().forced["C_FindObjects"] = CKR_DEVICE_ERROR;
    EXPECT_FALSE(Token().LoadSigningCertificate(true));
    // The fake's flag shows C_FindObjectsFinal ran after the failed step; without it the next
    // search would get CKR_OPERATION_ACTIVE.
    EXPECT_FALSE(Fake().searchActive);
    Fake().forced.clear();
    P11LogCapture::Clear();
    EXPECT_TRUE(Token().LoadSigningCertificate(true));
    EXPECT_TRUE(P11LogCapture::Errors().empty());
}

} // namespace
