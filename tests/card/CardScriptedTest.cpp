// Card over the real wrapper, bound to the scripted module: the card's
// answers are scripted, the commands that reach the module are recorded.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "card/Card.h"
#include "lib/p11fake/FakeModule.h"

using namespace fenrola::testsupport;

namespace {

const char kAcosAtr[] = "3BBF11008131FE45455041";
const char kCardosAtr[] = "3BDF18008131FE588031905241016405C903AC73B7B1D444";
const std::string kRndIfd = "F69A7581B79E239F";

std::string Repeat(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

class CardScripted : public ::testing::Test {
protected:
    void SetUp() override { Start(kAcosAtr, "ACOS EMV-A03"); }
    void TearDown() override { Stop(); }

    void Start(const std::string& atr, const std::string& model) {
        Stop();
        ResetFakeModule();
        FakeToken token;
        token.slotId = 2;
        token.label = "Fenrola";
        token.serial = "0000000000000000";
        token.model = model;
        Fake().tokens.push_back(token);
        Fake().atr = Hex(atr);
        token_ = std::make_unique<Quarvel::scPKCS11>();
        std::vector<Quarvel::SlotStruct*> slots;
        ASSERT_TRUE(token_->GetSlots(slots, true));
        ASSERT_TRUE(token_->OpenSession(0, false));
        card_ = std::make_unique<Card>();
        card_->SetPKCS11(token_.get());
        Forget();
    }
    void Stop() {
        card_.reset();
        if (token_) token_->destroy();
        token_.reset();
    }
    // Forgets the traffic and the log so far.
    void Forget() {
        Fake().sent.clear();
        Fake().events.clear();
        log_.Clear();
    }
    void Script(std::vector<FakeResponse> responses) { Fake().responses.assign(responses.begin(), responses.end()); }

    static FakeModuleState& Fake() { return FakeModule(); }
    std::vector<std::string> Sent() const { return SentHex(Fake()); }

    AppLogCapture log_;
    std::unique_ptr<Quarvel::scPKCS11> token_;
    std::unique_ptr<Card> card_;
};

TEST_F(CardScripted, SendApduChecksTheTail) {
    struct Case {
        std::vector<FakeResponse> responses;
        std::string expected;
        bool ok;
        std::string data;
        std::vector<std::string> errors;
    } cases[] = {
        {{Answer("0102039000")}, "9000", true, "010203", {}},
        {{Answer("6A82")}, "9000", false, "", {"ACOS Error: 6A82"}},
        {{Answer("0102039000")}, "", true, "0102039000", {}},
        {{Answer("AA99029000")}, "99029000", true, "AA", {}},
        {{Answer("9000")}, "6a82", false, "", {"ACOS Error: 9000"}},
        {{Answer("90")}, "9000", false, "untouched", {"length < expected length"}},
        {{TransmitFailure(CKR_DEVICE_ERROR)}, "9000", false, "untouched", {"error in SendAPDU"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("expected " + c.expected + ", answer " + ToHex(c.responses[0].bytes));
        Forget();
        Script(c.responses);
        std::string data = "untouched";
        EXPECT_EQ(card_->SendApdu("00a4000c02df01", c.expected, data), c.ok);
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(log_.Errors(), c.errors);
        EXPECT_EQ(Sent(), std::vector<std::string>{"00A4000C02DF01"});
    }
}

TEST_F(CardScripted, SendApduWithoutWrapperFails) {
    Card unlinked;
    std::string data = "untouched";
    EXPECT_FALSE(unlinked.SendApdu("00A4000C023F00", "9000", data));
    EXPECT_EQ(data, "untouched");
    EXPECT_EQ(log_.Errors(), std::vector<std::string>{"error in SendAPDU"});
}

TEST_F(CardScripted, ExecuteApduBlock) {
    const std::string mac4 = "11223344";
    const std::string mac8 = "1122334455667788";
    const std::string sm4 = "990290008E04" + mac4;
    const std::string sm8 = "990290008E08" + mac8;
    struct Case {
        std::string name;
        std::string apdus;
        std::string responses;
        bool longMac;
        std::vector<FakeResponse> answers;
        bool ok;
        std::vector<std::string> sent;
        std::vector<std::string> errors;
    } cases[] = {
        {"empty lists", "", "|", false, {}, true, {}, {}},
        {"list lengths differ", "00A4000C02DF01|0084000008", "x", false, {}, false, {},
         {"error apdulist length != resplist length"}},
        {"x skips every comparison", "|00A4000C02DF01;9000||0084000008|", "x|xyz", false,
         {Answer("9000"), Answer("0102030405060708")}, true, {"00A4000C02DF01", "0084000008"}, {}},
        {"status part checked", "00A4000C02DF01;9000|0084000008", "x|x", false, {Answer("6A82")}, false,
         {"00A4000C02DF01"}, {"ACOS Error: 6A82", "error sending APDU from persodata"}},
        {"4-byte MAC passes", "0CB00000099701008E04AABBCCDD00;9000", mac4, false, {Answer(sm4 + "9000")}, true,
         {"0CB00000099701008E04AABBCCDD00"}, {}},
        {"4-byte MAC with one digit changed", "0CB0;9000", "11223345", false, {Answer(sm4 + "9000")}, false,
         {"0CB0"}, {"apdu mac verify error"}},
        {"no status part: MAC before the status word", "0CB0", mac4, false, {Answer(sm4 + "9000")}, true, {"0CB0"},
         {}},
        {"no status part: the status word is not the MAC", "0CB0", "44339000", false, {Answer(sm4 + "9000")}, false,
         {"0CB0"}, {"apdu mac verify error"}},
        {"8-byte MAC passes", "0CB0;9000", mac8, true, {Answer(sm8 + "9000")}, true, {"0CB0"}, {}},
        {"8-byte MAC mismatch", "0CB0;9000", "1122334455667789", true, {Answer(sm8 + "9000")}, false, {"0CB0"},
         {"apdu mac verify error"}},
        {"short TLV under the long flag", "0CB0;9000", mac4, true, {Answer(sm4 + "9000")}, false, {"0CB0"},
         {"apdu response hat keine TLV Struktur"}},
        {"long TLV under the short flag", "0CB0;9000", mac8, false, {Answer(sm8 + "9000")}, false, {"0CB0"},
         {"apdu response hat keine TLV Struktur"}},
        {"lower-case TLV", "0CB0", "aabbccdd", false, {Answer("990290008e04aabbccdd9000")}, false, {"0CB0"},
         {"apdu mac verify error"}},
        {"response too short", "0CB0;9000", mac4, false, {Answer("990290008E9000")}, false, {"0CB0"},
         {"apdu response invalid length"}},
        {"MAC longer than the response holds", "0CB0;9000", "1122334455", false, {Answer("990290008E04119000")},
         false, {"0CB0"}, {"apdu response hat ung\xC3\xBCltige L\xC3\xA4nge"}},
        {"stops at the first failure", "01;9000|02;9000|03;9000", mac4 + "|" + mac4 + "|x", false,
         {Answer(sm4 + "9000"), Answer("990290008E04000000009000"), Answer("9000")}, false, {"01", "02"},
         {"apdu mac verify error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        Script(c.answers);
        EXPECT_EQ(card_->ExecuteApduBlock(c.apdus, c.responses, c.longMac), c.ok);
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(log_.Errors(), c.errors);
    }
}

TEST_F(CardScripted, InitReadsTypeCinAndChipId) {
    const std::string cin = "0102030405060708";
    const auto cinAnswers = [&] {
        return std::vector<FakeResponse>{Answer("9000"), Answer("9000"), Answer(cin + "AABB9000")};
    };
    struct Case {
        const char* atr;
        std::string model;
        bool cardos;
        std::vector<FakeResponse> answers;
        bool ok;
        std::string chipId;
        std::vector<std::string> errors;
        float acosVers;
        std::string chipType;
        std::string chipVersion;
    } cases[] = {
        {kAcosAtr, "ACOS EMV-A03", false, {}, true, "1122334455667788", {}, 3.0f, "unknown", "3.0"},
        {kAcosAtr, "ACOS EMV-A04", false, {}, true, "1122334455667788", {}, 4.0f, "ACOS", "4.0"},
        {kAcosAtr, "ACOS EMV-A05", false, {}, true, "1122334455667788", {}, 4.0f, "ACOS", "4.0"},
        {kCardosAtr, "CardOS 5.3", true, {}, true, "C00A01020304050607080990", {}, 3.0f, "CARDOS", "5.3"},
        // The wrong family runs every step but fails.
        {kCardosAtr, "CardOS 5.3", false, {}, false, "", {"unsupported card type", "error loading chipid"}, 3.0f,
         "CARDOS", "5.3"},
        {kAcosAtr, "ACOS EMV-A04", true, {}, false, "", {"unsupported card type", "error loading chipid"}, 4.0f,
         "ACOS", "4.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + (c.cardos ? " InitCardOS" : " Init"));
        Start(c.atr, c.model);
        std::vector<FakeResponse> answers = cinAnswers();
        // Chip id as the init asks for it: ACOS one command, CardOS three.
        if (std::string(c.atr) == kAcosAtr && !c.cardos) answers.push_back(Answer("11223344556677889000"));
        if (std::string(c.atr) == kCardosAtr && c.cardos) {
            answers.push_back(Answer("9000"));
            answers.push_back(Answer("9000"));
            answers.push_back(Answer("C00A0102030405060708099000"));
        }
        Script(answers);
        EXPECT_EQ(c.cardos ? card_->InitCardOS() : card_->Init(), c.ok);
        EXPECT_EQ(card_->GetCinCsn(), cin);
        EXPECT_EQ(card_->GetChipId(), c.chipId);
        EXPECT_EQ(log_.Errors(), c.errors);
        EXPECT_FLOAT_EQ(card_->AcosVers(), c.acosVers);
        EXPECT_EQ(card_->ChipType(), c.chipType);
        EXPECT_EQ(card_->ChipVersion(), c.chipVersion);
    }
}

TEST_F(CardScripted, InitOfAnUnknownCardLogsEveryFailure) {
    Start("3B0102", "Other");
    EXPECT_FALSE(card_->Init());
    EXPECT_EQ(log_.Errors(), (std::vector<std::string>{"error loading card type", "unsupported card type",
                                                       "error loading cincsn", "error loading chipid"}));
    EXPECT_FLOAT_EQ(card_->AcosVers(), 3.0f);
    EXPECT_EQ(card_->ChipType(), "unknown");
    EXPECT_EQ(card_->ChipVersion(), "3.0");
}

// ---- ACOS steps ----

TEST_F(CardScripted, ReadPubKeys0) {
    const std::string cert = Repeat("C1", 130);
    Script({Answer("9000"), Answer("9000"), Answer(cert + "9000"), Answer("01020304050607089000"), Answer("9000"),
            Answer("A1A2A3A49000")});
    std::string outCert, rndIcc, authIcc, rndIfd, idIfd;
    ASSERT_TRUE(card_->ReadPubKeys0(outCert, rndIcc, authIcc, rndIfd, idIfd));
    EXPECT_EQ(outCert, cert.substr(0, 258));
    EXPECT_EQ(rndIcc, "0102030405060708");
    EXPECT_EQ(authIcc, "A1A2A3A4");
    EXPECT_EQ(rndIfd, kRndIfd);
    EXPECT_EQ(idIfd, "3130333031303031");
    EXPECT_EQ(Sent(), (std::vector<std::string>{"00A4000C02DF70", "00A4000C02C001", "00B0000000", "0084000008",
                                                "002241A406840189800119",
                                                "0088110010F69A7581B79E239F313033303130303100"}));
    EXPECT_EQ(Fake().events.front(), "Reset");

    // 128 bytes are too few, found out after all six commands.
    Forget();
    Script({Answer("9000"), Answer("9000"), Answer(Repeat("C1", 128) + "9000"), Answer("01020304050607089000"),
            Answer("9000"), Answer("A1A2A3A49000")});
    EXPECT_FALSE(card_->ReadPubKeys0(outCert, rndIcc, authIcc, rndIfd, idIfd));
    EXPECT_EQ(Sent().size(), 6u);
    EXPECT_EQ(log_.Errors(), std::vector<std::string>{"PK_ICC_AUTH_CV_Cert invalid length"});
}

TEST_F(CardScripted, ReadPubKeys1) {
    const std::string pk = Repeat("AB", 129);
    const std::string authIfd = Repeat("5A", 96);
    Script({Answer("9000"), Answer("9000"), Answer("9000"), Answer("9000"), Answer("9000"),
            Answer("8701AA990290008E04112233449000"), Answer("8701BB990290008E04556677889000")});
    std::string rb, cp;
    ASSERT_TRUE(card_->ReadPubKeys1(pk, authIfd, "CAFEBABE", "DEADBEEF", rb, cp));
    EXPECT_EQ(rb, "8701AA990290008E04112233449000");
    EXPECT_EQ(cp, "8701BB990290008E04556677889000");
    EXPECT_EQ(Sent(), (std::vector<std::string>{"002241B60D8308A000000118454302800114", "002A00AE81" + pk,
                                                "002281A40D8308A000000118454303800119", "0082110060" + authIfd,
                                                "00A4000C02B001", "0CB00000099701008E04CAFEBABE00",
                                                "8CFE8800099701008E04DEADBEEF00"}));
    // Lc in lower-case hex digits.
    Forget();
    Script({Answer("9000"), TransmitFailure(CKR_DEVICE_ERROR)});
    EXPECT_FALSE(card_->ReadPubKeys1(Repeat("AB", 250), authIfd, "CAFEBABE", "DEADBEEF", rb, cp));
    EXPECT_EQ(Fake().sent[1][4], 0xFA);
    EXPECT_EQ(SentHex(Fake())[1].substr(0, 10), "002A00AEFA");
}

TEST_F(CardScripted, StartWriteEncAndAuthEnc) {
    Script({Answer("9000"), Answer("9000"), Answer("0A0B0C9000"), Answer("11111111111111119000"),
            Answer("ABCD9000")});
    std::string vk, rnd, authDec;
    ASSERT_TRUE(card_->StartWriteEnc(vk, rnd));
    EXPECT_EQ(vk, "0A0B0C");
    EXPECT_EQ(rnd, "1111111111111111");
    const std::string authIfd = Repeat("77", 48);
    ASSERT_TRUE(card_->AuthEnc(authIfd, authDec));
    EXPECT_EQ(authDec, "ABCD");
    EXPECT_EQ(Sent(), (std::vector<std::string>{"00A4000C02DF71", "00A4000C02C003", "00B0000000", "0084000008",
                                                "808A108530" + authIfd + "00"}));
    EXPECT_EQ(Fake().events.front(), "Reset");
}

TEST_F(CardScripted, SetSigPinBlocks) {
    struct Case {
        const char* atr;
        std::string model;
        std::string puk;
        bool ok;
        std::vector<std::string> sent;
        std::vector<std::string> errors;
    } cases[] = {
        {kAcosAtr, "ACOS EMV-A04", "123456789012", true,
         {"00A4000C02DF01", "0020009E082547913FFFFFFFFF", "002401810826582604FFFFFFFF",
          "00240183082C123456789012FF"},
         {}},
        {kAcosAtr, "ACOS EMV-A03", "", true,
         {"00A4000C02DF01", "0020009E082547913FFFFFFFFF", "002401810826582604FFFFFFFF",
          "002401830820" + std::string(14, 'F')},
         {}},
        {kAcosAtr, "ACOS EMV-A03", "12345678901234", true,
         {"00A4000C02DF01", "0020009E082547913FFFFFFFFF", "002401810826582604FFFFFFFF",
          "00240183082E12345678901234"},
         {}},
        {kAcosAtr, "ACOS EMV-A03", "123456789012345", false,
         {"00A4000C02DF01", "0020009E082547913FFFFFFFFF", "002401810826582604FFFFFFFF"},
         {"error invalid puk len > 14; 123456789012345"}},
        {kCardosAtr, "CardOS 5.3", "1234", true,
         {"00A4000C02DF70", "00A4040C07A0000001184543", "002410811034373931330000003538323630340000"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " PUK " + c.puk);
        Start(c.atr, c.model);
        Script({Answer("C1C2C3C4C5C6C7C89000"), Answer("9000"), Answer("9000"), Answer("9000"), Answer("9000"),
                Answer("C00A0102030405060708099000")});
        // Init copies the card type that decides the branch.
        card_->Init();
        card_->InitCardOS();
        Forget();
        Script({Answer("9000"), Answer("9000"), Answer("9000"), Answer("9000")});
        EXPECT_EQ(card_->SetSigPin(c.puk), c.ok);
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(log_.Errors(), c.errors);
        EXPECT_EQ(log_.Messages() == std::vector<std::string>{"SetSigPin success"}, c.ok);
        EXPECT_EQ(Fake().events.front(), "Reset");
    }
}

// ---- CardOS steps ----

TEST_F(CardScripted, Cardos0ReportsMissingCertificateFiles) {
    Script({Answer("9000"), Answer("9000"), Answer("0102039000"), Answer("9000"), Answer("6A82"), Answer("9000"),
            Answer("AAAAAAAAAAAAAAAA9000")});
    std::string version, chDs, caCs, rndIcc, rndIfd;
    ASSERT_TRUE(card_->Cardos0(version, chDs, caCs, rndIcc, rndIfd));
    EXPECT_EQ(version, "010203");
    EXPECT_EQ(chDs, "6A82");
    EXPECT_EQ(caCs, "9000");
    EXPECT_EQ(rndIcc, "AAAAAAAAAAAAAAAA");
    EXPECT_EQ(rndIfd, kRndIfd);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"00A4000C023F00", "00A4000C020032", "00B2000000", "00A4000C02DF01",
                                                "00A4000C02C000", "00A4000C02C608", "0084000008"}));
    EXPECT_EQ(Fake().events.front(), "Reset");
    EXPECT_TRUE(log_.Errors().empty());
}

TEST_F(CardScripted, Cardos4AndCardos7) {
    Script({Answer("9000"), Answer("9000"), Answer("9000"), Answer("6A82"), Answer("BBBBBBBBBBBBBBBB9000"),
            Answer("9000"), Answer("CCCCCCCCCCCCCCCC9000")});
    std::string chAut, caCs, rndIcc, rndIfd;
    ASSERT_TRUE(card_->Cardos4(chAut, caCs, rndIcc, rndIfd));
    EXPECT_EQ(chAut, "9000");
    EXPECT_EQ(caCs, "6A82");
    EXPECT_EQ(rndIcc, "BBBBBBBBBBBBBBBB");
    EXPECT_EQ(rndIfd, kRndIfd);
    rndIfd.clear();
    ASSERT_TRUE(card_->Cardos7(rndIcc, rndIfd));
    EXPECT_EQ(rndIcc, "CCCCCCCCCCCCCCCC");
    EXPECT_EQ(rndIfd, kRndIfd);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"00A4000C023F00", "00A4000C02DF02", "00A4000C022F01",
                                                "00A4000C022F02", "0084000008", "00A4000C023F00", "0084000008"}));
    EXPECT_EQ(Fake().events, (std::vector<std::string>{"Reset", "APDU", "APDU", "APDU", "APDU", "APDU", "Reset",
                                                       "APDU", "APDU"}));
}

TEST_F(CardScripted, MutualAuthenticateHeader) {
    struct Case {
        std::function<bool(Card&, const std::string&, std::string&)> op;
        size_t bytes;
        std::string header;
    } cases[] = {
        {&Card::Cardos1, 16, "0082008110"},
        {&Card::Cardos5, 10, "008200810a"},
        {&Card::Cardos8, 16, "0082008110"},
        {&Card::Cardos5, 120, "0082008178"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        Forget();
        Script({Answer("F1F29000")});
        const std::string block = Repeat("3C", c.bytes);
        std::string authIcc;
        ASSERT_TRUE(c.op(*card_, block, authIcc));
        EXPECT_EQ(authIcc, "F1F2");
        std::string expected;
        // The command reaches the card as bytes; compare in upper case.
        for (char ch : c.header + block + "00") expected += static_cast<char>(std::toupper(ch));
        EXPECT_EQ(Sent(), std::vector<std::string>{expected});
    }
}

TEST_F(CardScripted, ServerApdusAreSentAsTheyAreAndNeed9000) {
    using Op = std::function<bool(Card&, const std::string&)>;
    std::string out;
    struct Case {
        const char* name;
        Op op;
        const char* error;
    } cases[] = {
        {"Cardos2", [&](Card& card, const std::string& apdu) { return card.Cardos2(apdu, out); },
         "error get SMPuKSS"},
        {"WriteTPin", [](Card& card, const std::string& apdu) { return card.WriteTPin(apdu); },
         "error write sig tpin"},
        {"WriteCinCsnCardos", [](Card& card, const std::string& apdu) { return card.WriteCinCsnCardos(apdu); },
         "error write cin csn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        Script({Answer("D1D29000"), Answer("6982")});
        EXPECT_TRUE(c.op(*card_, "0C2A00AE0A112233"));
        EXPECT_FALSE(c.op(*card_, "0C2A00AE0A445566"));
        EXPECT_EQ(Sent(), (std::vector<std::string>{"0C2A00AE0A112233", "0C2A00AE0A445566"}));
        EXPECT_EQ(log_.Errors(), (std::vector<std::string>{"ACOS Error: 6982", c.error}));
    }
    Forget();
    Script({Answer("D1D29000")});
    ASSERT_TRUE(card_->Cardos2("0C2A", out));
    EXPECT_EQ(out, "D1D2");
}

TEST_F(CardScripted, WriteMfPinPukStopsAfterARefusedPin) {
    Script({Answer("6982")});
    EXPECT_FALSE(card_->WriteMfPinPukCardos("0C2401810A11", "0C2401830A22"));
    EXPECT_EQ(Sent(), std::vector<std::string>{"0C2401810A11"});
    EXPECT_EQ(log_.Errors(), (std::vector<std::string>{"ACOS Error: 6982", "error write cin csn"}));

    Forget();
    Script({Answer("9000"), Answer("6983")});
    EXPECT_FALSE(card_->WriteMfPinPukCardos("0C2401810A11", "0C2401830A22"));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"0C2401810A11", "0C2401830A22"}));

    Forget();
    Script({Answer("9000"), Answer("9000")});
    EXPECT_TRUE(card_->WriteMfPinPukCardos("0C2401810A11", "0C2401830A22"));
}

// Each sequence stops at its first failing command with that row's message.
TEST_F(CardScripted, SequencesStopAtTheFirstFailureWithTheRowsMessage) {
    std::string a, b, c, d, e;
    const std::string pk = Repeat("AB", 20);
    struct Case {
        const char* name;
        std::function<bool(Card&)> op;
        std::vector<std::string> messages;
    } cases[] = {
        {"ReadPubKeys0", [&](Card& card) { return card.ReadPubKeys0(a, b, c, d, e); },
         {"error SELECT DF_SIG", "error SELECT EF_PK_ICC_AUTH_CV_CERT", "error READ BINARY (size=200)",
          "error generiern und auslesen der Zufallszahl RND_ICC", "error MANAGE_SECURITY_ENVIRONMENT",
          "error apdu after MSE"}},
        {"ReadPubKeys1", [&](Card& card) { return card.ReadPubKeys1(pk, "00", "00", "00", a, b); },
         {"error SELECT Security Environment in der Karte",
          "error Schreiben des CV Zertifikats PK_CGA_AUTH.CV_Cert in die Smartcard",
          "error Selektieren des Security Environment in der Karte", "error Externe Authentifizierung mit Smartcard",
          "error Select File EF_PK_CH_SIG", "error READ_BINARY_SM", "error CORRESPONDENCE_PROOF_SM"}},
        {"StartWriteEnc", [&](Card& card) { return card.StartWriteEnc(a, b); },
         {"error SELECT DF_ENC", "error SELECT EF_VK", "error READ BINARY (size=200)",
          "error generiern und auslesen der Zufallszahl RND_ICC"}},
        {"AuthEnc", [&](Card& card) { return card.AuthEnc("00", a); }, {"error auth enc"}},
        {"SetSigPin", [&](Card& card) { return card.SetSigPin("1234"); },
         {"error SELECT DF_SIG", "error verify tpin", "error set sigpin", "error set sig puk"}},
        {"Cardos0", [&](Card& card) { return card.Cardos0(a, b, c, d, e); },
         {"error SELECT MF", "error SELECT EF_Version", "error READ BINARY (size=200)", "error SELECT DF_SIG",
          "error SELECT C_X509_CH_DS", "error SELECT EF_C_X509_CA_CS", "error get challange"}},
        {"Cardos1", [&](Card& card) { return card.Cardos1("00", a); }, {"error get AuthIcc"}},
        {"Cardos4", [&](Card& card) { return card.Cardos4(a, b, c, d); },
         {"error SELECT MF", "error SELECT DF_ENC", "error SELECT C_X509_CH_AUT", "error SELECT C_X509_CA_CS",
          "error get challange"}},
        {"Cardos7", [&](Card& card) { return card.Cardos7(a, b); }, {"error SELECT MF", "error get challange"}},
    };
    for (const auto& c : cases) {
        for (size_t failing = 0; failing < c.messages.size(); ++failing) {
            SCOPED_TRACE(std::string(c.name) + " failing at command " + std::to_string(failing + 1));
            Forget();
            std::vector<FakeResponse> answers(failing, Answer("9000"));
            answers.push_back(TransmitFailure(CKR_DEVICE_ERROR));
            Script(answers);
            EXPECT_FALSE(c.op(*card_));
            EXPECT_EQ(Fake().sent.size(), failing + 1);
            EXPECT_EQ(log_.Errors(), (std::vector<std::string>{"error in SendAPDU", c.messages[failing]}));
        }
    }
}

} // namespace
