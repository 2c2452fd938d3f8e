// Card over the real wrapper, bound to the scripted module: the card's
// answers are scripted, the commands that reach the module are recorded.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "card/Card.h"
#include "lib/p11fake/FakeModule.h"

using namespace fenrola::testsupport;

namespace {

// Neither ATR is decoded here. Start only hands the bytes to the fake module, and
// InitReadsTypeCinAndChipId compares against these constants to pick which chip-id answers to
// script.
const char kAcosAtr[] = "3BBF11008131FE45455041";
const char kCardosAtr[] = "3BDF18008131FE588031905241016405C903AC73B7B1D444";
// The RND_IFD every step reports back. ReadPubKeys0 also sends it inside "0088110010" + kRndIfd +
// idIfd + "00", where Lc 0x10 is 16 bytes: these 8 bytes plus the 8 bytes of ID_IFD.
const std::string kRndIfd = "F69A7581B79E239F";

std::string Repeat(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Each test runs the card object over the real wrapper against global fake-module state. Start
// rebuilds that state, and Script and Forget edit it between calls, so cases inside one test must
// reset it themselves.
class CardScripted : public ::testing::Test {
protected:
    // Every test begins with an ACOS A03 card; tests that need another model or family call Start
    // again.
    void SetUp() override { Start(kAcosAtr, "ACOS EMV-A03"); }
    void TearDown() override { Stop(); }

    void Start(const std::string& atr, const std::string& model) {
        // The old card object and wrapper go first, before ResetFakeModule, so no object still
        // bound to the old module state outlives it.
        Stop();
        ResetFakeModule();
        FakeToken token;
        token.slotId = 2;
        token.label = "Fenrola";
        token.serial = "0000000000000000";
        token.model = model;
        Fake().tokens.push_back(token);
        // The ATR is stored as bytes; Hex turns the constant's digits into them.
        Fake().atr = Hex(atr);
        token_ = std::make_unique<Quarvel::scPKCS11>();
        std::vector<Quarvel::SlotStruct*> slots;
        ASSERT_TRUE(token_->GetSlots(slots, true));
        ASSERT_TRUE(token_->OpenSession(0, false));
        card_ = std::make_unique<Card>();
        card_->SetPKCS11(token_.get());
        // The traffic of GetSlots and OpenSession is dropped, so Sent() and the log hold only what
        // the test itself causes.
        Forget();
    }
    void Stop() {
        // The card object is reset before the wrapper because it holds the raw pointer passed to
        // SetPKCS11.
        card_.reset();
        if (token_) token_->destroy();
        token_.reset();
    }
    // Forgets the traffic and the log so far.
    void Forget() {
        // Clears both the commands the module received and its event list (such as "Reset" and
        // "APDU"), plus the captured log, so each case checks only its own traffic.
        Fake().sent.clear();
        Fake().events.clear();
        log_.Clear();
    }
    // Replaces the answer queue; the tests rely on one scripted answer being consumed per command,
    // in order.
    void Script(std::vector<FakeResponse> responses) { Fake().responses.assign(responses.begin(), responses.end()); }

    static FakeModuleState& Fake() { return FakeModule(); }
    // Commands as upper-case hex, whatever case the card object was given; a command sent as
    // "00a4..." reads back as "00A4...".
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
        // The trace names the case by its expected tail and the scripted answer.
        SCOPED_TRACE("expected " + c.expected + ", answer " + ToHex(c.responses[0].bytes));
        Forget();
        Script(c.responses);
        // "untouched" shows which failures leave data alone: a short answer and a transmit failure
        // do, while a status mismatch clears it to "".
        std::string data = "untouched";
        // The expected part is matched against the end of the answer, and data is what precedes
        // it. For example, "AA99029000" with "99029000" leaves "AA", and an empty expected part
        // returns the whole answer.
        EXPECT_EQ(card_->SendApdu("00a4000c02df01", c.expected, data), c.ok);
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(log_.Errors(), c.errors);
        // The lower-case command is still sent once, as the same bytes.
        EXPECT_EQ(Sent(), std::vector<std::string>{"00A4000C02DF01"});
    }
}

TEST_F(CardScripted, SendApduWithoutWrapperFails) {
    // A card object never given a wrapper refuses to send and logs the generic send error.
    Card unlinked;
    std::string data = "untouched";
    EXPECT_FALSE(unlinked.SendApdu("00A4000C023F00", "9000", data));
    EXPECT_EQ(data, "untouched");
    EXPECT_EQ(log_.Errors(), std::vector<std::string>{"error in SendAPDU"});
}

TEST_F(CardScripted, ExecuteApduBlock) {
    // sm4 and sm8 are answer bodies in which the MAC object "8E04" or "8E08" and its MAC follow
    // "99029000"; each scripted answer adds a final "9000".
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
        {"list lengths differ",
         "00A4000C02DF01|0084000008",
         "x",
         false,
         {},
         false,
         {},
         {"error apdulist length != resplist length"}},
        {"x skips every comparison",
         "|00A4000C02DF01;9000||0084000008|",
         "x|xyz",
         false,
         {Answer("9000"), Answer("0102030405060708")},
         true,
         {"00A4000C02DF01", "0084000008"},
         {}},
        {"status part checked",
         "00A4000C02DF01;9000|0084000008",
         "x|x",
         false,
         {Answer("6A82")},
         false,
         {"00A4000C02DF01"},
         {"ACOS Error: 6A82", "error sending APDU from persodata"}},
        {"4-byte MAC passes",
         "0CB00000099701008E04AABBCCDD00;9000",
         mac4,
         false,
         {Answer(sm4 + "9000")},
         true,
         {"0CB00000099701008E04AABBCCDD00"},
         {}},
        {"4-byte MAC with one digit changed",
         "0CB0000000;9000",
         "11223345",
         false,
         {Answer(sm4 + "9000")},
         false,
         {"0CB0000000"},
         {"apdu mac verify error"}},
        {"no status part: MAC before the status word",
         "0CB0000000",
         mac4,
         false,
         {Answer(sm4 + "9000")},
         true,
         {"0CB0000000"},
         {}},
        {"no status part: the status word is not the MAC",
         "0CB0000000",
         "44339000",
         false,
         {Answer(sm4 + "9000")},
         false,
         {"0CB0000000"},
         {"apdu mac verify error"}},
        {"8-byte MAC passes", "0CB0000000;9000", mac8, true, {Answer(sm8 + "9000")}, true, {"0CB0000000"}, {}},
        {"8-byte MAC mismatch",
         "0CB0000000;9000",
         "1122334455667789",
         true,
         {Answer(sm8 + "9000")},
         false,
         {"0CB0000000"},
         {"apdu mac verify error"}},
        {"short TLV under the long flag",
         "0CB0000000;9000",
         mac4,
         true,
         {Answer(sm4 + "9000")},
         false,
         {"0CB0000000"},
         {"apdu response hat keine TLV Struktur"}},
        {"long TLV under the short flag",
         "0CB0000000;9000",
         mac8,
         false,
         {Answer(sm8 + "9000")},
         false,
         {"0CB0000000"},
         {"apdu response hat keine TLV Struktur"}},
        {"MAC compared in either case",
         "0CB0000000",
         "aabbccdd",
         false,
         {Answer("990290008E04AABBCCDD9000")},
         true,
         {"0CB0000000"},
         {}},
        {"response too short",
         "0CB0000000;9000",
         mac4,
         false,
         {Answer("990290008E9000")},
         false,
         {"0CB0000000"},
         {"apdu response invalid length"}},
        {"MAC longer than the response holds",
         "0CB0000000;9000",
         "1122334455",
         false,
         {Answer("990290008E04119000")},
         false,
         {"0CB0000000"},
         {"apdu response hat ung\xC3\xBCltige L\xC3\xA4nge"}},
        {"stops at the first failure",
         "00000001;9000|00000002;9000|00000003;9000",
         mac4 + "|" + mac4 + "|x",
         false,
         {Answer(sm4 + "9000"), Answer("990290008E04000000009000"), Answer("9000")},
         false,
         {"00000001", "00000002"},
         {"apdu mac verify error"}},
    };
    // Block rules: commands are split on '|', each optionally "command;status". An expected item
    // starting with 'x' skips comparison, and any other is a MAC. Empty items are dropped before
    // the counts are compared ("|a;9000||b|" with "x|xyz" is two and two). Without a status part,
    // the MAC is compared with the digits before the last status word, so "44339000" fails. An
    // "8E04" object under the long flag (or "8E08" under the short one) is refused as not TLV. The
    // block stops at the first failure, so the third command is never sent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forget per case, so Sent() and the errors belong to this case alone.
        Forget();
        Script(c.answers);
        EXPECT_EQ(card_->ExecuteApduBlock(c.apdus, c.responses, c.longMac), c.ok);
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(log_.Errors(), c.errors);
    }
}

// Every item of a block is checked before the first one is sent: a malformed
// command or status part fails the block with nothing sent; status parts and
// MACs match the end of the answer whole, in either case.
TEST_F(CardScripted, BlockItemsAreCheckedBeforeAnythingIsSent) {
    // Only the second item is malformed in most cases below. The expected error names it as item 2
    // and Sent() stays empty, which proves the first valid command is held back too.
    const std::string select = "00A4000C02DF01";
    // Items are counted from 1.
    const std::string item2 = "error invalid APDU in apdu block, item 2";
    struct Case {
        std::string name;
        std::string apdus;
        std::string responses;
        bool mustWrite;
        std::vector<FakeResponse> answers;
        bool ok;
        std::vector<std::string> sent;
        std::vector<std::string> errors;
    } cases[] = {
        {"empty block that must write", "", "", true, {}, false, {}, {"error apdu block is empty"}},
        {"only separators", "|||", "|", true, {}, false, {}, {"error apdu block is empty"}},
        {"empty block that may be empty", "", "", false, {}, true, {}, {}},
        {"odd length", select + "|0084000008F", "x|x", false, {Answer("9000")}, false, {}, {item2}},
        {"Z0", select + "|00A4000C02DFZ0", "x|x", false, {Answer("9000")}, false, {}, {item2}},
        {"-1", select + "|00A4000C02DF-1", "x|x", false, {Answer("9000")}, false, {}, {item2}},
        {"0x", select + "|00A4000C020x01", "x|x", false, {Answer("9000")}, false, {}, {item2}},
        {"blank", select + "|00A4000C02D 01", "x|x", false, {Answer("9000")}, false, {}, {item2}},
        {"NUL",
         select + "|" +
             std::string("00A4000C02DF\0"
                         "1",
                         14),
         "x|x",
         false,
         {Answer("9000")},
         false,
         {},
         {item2}},
        {"Lc does not match the data", select + "|00A4000C03DF01", "x|x", false, {Answer("9000")}, false, {}, {item2}},
        {"header only, too short", "00A400", "x", false, {}, false, {}, {"error invalid APDU in apdu block, item 1"}},
        {"status ;", select + ";", "x", false, {}, false, {}, {"error invalid expected status in apdu block, item 1"}},
        {"status ;2",
         select + ";2",
         "x",
         false,
         {},
         false,
         {},
         {"error invalid expected status in apdu block, item 1"}},
        {"status ;82",
         select + ";82",
         "x",
         false,
         {},
         false,
         {},
         {"error invalid expected status in apdu block, item 1"}},
        {"status ;90G0",
         select + ";90G0",
         "x",
         false,
         {},
         false,
         {},
         {"error invalid expected status in apdu block, item 1"}},
        {"MAC item not hex",
         select + ";9000",
         "1122334Z",
         false,
         {},
         false,
         {},
         {"error invalid expected MAC in apdu block, item 1"}},
        {"status ;6a82 matches 6A82", select + ";6a82", "x", false, {Answer("6A82")}, true, {select}, {}},
        {"status ;6a82 is whole: 9000 fails",
         select + ";6a82",
         "x",
         false,
         {Answer("9000")},
         false,
         {select},
         {"ACOS Error: 9000", "error sending APDU from persodata"}},
        {"status ;6a82 is whole: 6A83 fails",
         select + ";6a82",
         "x",
         false,
         {Answer("6A83")},
         false,
         {select},
         {"ACOS Error: 6A83", "error sending APDU from persodata"}},
        {"status ;99029000", "00B0000000;99029000", "x", false, {Answer("AA99029000")}, true, {"00B0000000"}, {}},
        {"lower-case MAC",
         "0cb0000000;9000",
         "aabbccdd",
         false,
         {Answer("990290008E04AABBCCDD9000")},
         true,
         {"0CB0000000"},
         {}},
        {"extended length",
         "00D60000000002AABB;9000|00B00000000100",
         "x|x",
         false,
         {Answer("9000"), Answer("9000")},
         true,
         {"00D60000000002AABB", "00B00000000100"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        Script(c.answers);
        // The fourth argument decides whether an empty block is an error. "|||" counts as empty,
        // since empty items are dropped, and fails when the block must write. Status parts must be
        // whole hex of at least four digits (";2", ";82" and ";90G0" are refused), and they are
        // compared case-insensitively against the whole end of the answer.
        EXPECT_EQ(card_->ExecuteApduBlock(c.apdus, c.responses, false, c.mustWrite), c.ok);
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(log_.Errors(), c.errors);
    }
}

TEST_F(CardScripted, SendApduSendsOnlyWholeCommands) {
    struct Case {
        std::string apdu;
        std::string expected;
        std::string error;
    } cases[] = {
        {"00A4", "9000", "error invalid APDU"},
        {"00A4000C02DF0", "9000", "error invalid APDU"},
        {"", "", "error invalid APDU"},
        {"00A4000C02DF01", "90", "error invalid expected status"},
        {"00A4000C02DF01", "90O0", "error invalid expected status"},
    };
    // A command shorter than a header, of odd length, or empty is refused, and so is an expected
    // status that is not four hex digits. Each refusal logs one error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.apdu + ";" + c.expected);
        Forget();
        Script({Answer("9000")});
        std::string data = "untouched";
        // Validation comes before sending: nothing reaches the module and data keeps its value.
        EXPECT_FALSE(card_->SendApdu(c.apdu, c.expected, data));
        EXPECT_EQ(data, "untouched");
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(log_.Errors(), std::vector<std::string>{c.error});
    }
}

// Fields of the service that the program builds commands from: a wrong
// length fails the step before its first command.
TEST_F(CardScripted, ProgramBuiltCommandsCheckTheirFields) {
    // 129 bytes is a key length the wrapper accepts. The cases below show 256 bytes refused, as
    // are empty, odd and non-hex values.
    const std::string pk = Repeat("AB", 129);
    // ReadPubKeys1 takes exactly 96 bytes of AUTH_IFD: 95 and 97 fail.
    const std::string auth96 = Repeat("5A", 96);
    std::string out1, out2;
    using Op = std::function<bool(Card&)>;
    // The inner lambdas copy the arguments because the outer lambda's parameters end when it
    // returns. Only out1 and out2, which live for the whole test, are taken by reference.
    auto readPubKeys1 = [&](std::string p, std::string a, std::string rb, std::string cp) -> Op {
        return [&out1, &out2, p, a, rb, cp](Card& card) { return card.ReadPubKeys1(p, a, rb, cp, out1, out2); };
    };
    // AuthEnc wants a different AUTH_IFD length from ReadPubKeys1: 96 and 47 bytes fail, and
    // StartWriteEncAndAuthEnc shows 48 passing.
    auto authEnc = [&](std::string a) -> Op { return [&out1, a](Card& card) { return card.AuthEnc(a, out1); }; };
    // The Cardos1 block is refused when empty, odd, non-hex or 256 bytes; MutualAuthenticateHeader
    // shows 10 to 255 bytes passing.
    auto cardos1 = [&](std::string a) -> Op { return [&out1, a](Card& card) { return card.Cardos1(a, out1); }; };
    struct Case {
        std::string name;
        Op op;
        std::string error;
    } cases[] = {
        {"PK_CGA_AUTH empty", readPubKeys1("", auth96, "CAFEBABE", "DEADBEEF"), "error invalid PK_CGA_AUTH length"},
        {"PK_CGA_AUTH odd", readPubKeys1(pk + "A", auth96, "CAFEBABE", "DEADBEEF"), "error invalid PK_CGA_AUTH length"},
        {"PK_CGA_AUTH 256 bytes", readPubKeys1(Repeat("AB", 256), auth96, "CAFEBABE", "DEADBEEF"),
         "error invalid PK_CGA_AUTH length"},
        {"PK_CGA_AUTH not hex", readPubKeys1(Repeat("ZZ", 129), auth96, "CAFEBABE", "DEADBEEF"),
         "error invalid PK_CGA_AUTH length"},
        {"AUTH_IFD 95 bytes", readPubKeys1(pk, Repeat("5A", 95), "CAFEBABE", "DEADBEEF"),
         "error invalid AUTH_IFD length"},
        {"AUTH_IFD 97 bytes", readPubKeys1(pk, Repeat("5A", 97), "CAFEBABE", "DEADBEEF"),
         "error invalid AUTH_IFD length"},
        {"AUTH_IFD odd", readPubKeys1(pk, auth96 + "5", "CAFEBABE", "DEADBEEF"), "error invalid AUTH_IFD length"},
        {"MAC_RB 3 bytes", readPubKeys1(pk, auth96, "CAFEBA", "DEADBEEF"), "error invalid MAC_RB length"},
        {"MAC_RB 5 bytes", readPubKeys1(pk, auth96, "CAFEBABE00", "DEADBEEF"), "error invalid MAC_RB length"},
        {"MAC_CP odd", readPubKeys1(pk, auth96, "CAFEBABE", "DEADBEE"), "error invalid MAC_CP length"},
        {"MAC_CP empty", readPubKeys1(pk, auth96, "CAFEBABE", ""), "error invalid MAC_CP length"},
        {"AuthEnc AUTH_IFD 47 bytes", authEnc(Repeat("77", 47)), "error invalid AUTH_IFD length"},
        {"AuthEnc AUTH_IFD 96 bytes", authEnc(auth96), "error invalid AUTH_IFD length"},
        {"AuthEnc AUTH_IFD empty", authEnc(""), "error invalid AUTH_IFD length"},
        {"Cardos1 block empty", cardos1(""), "error invalid AUTH_IFD length"},
        {"Cardos1 block odd", cardos1("ABC"), "error invalid AUTH_IFD length"},
        {"Cardos1 block 256 bytes", cardos1(Repeat("3C", 256)), "error invalid AUTH_IFD length"},
        {"Cardos1 block not hex", cardos1("3C-1"), "error invalid AUTH_IFD length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        // Five answers of 9000 mean any command that slipped past the field check would succeed
        // and show up in Sent(), making the empty check meaningful.
        Script({Answer("9000"), Answer("9000"), Answer("9000"), Answer("9000"), Answer("9000")});
        EXPECT_FALSE(c.op(*card_));
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(log_.Errors(), std::vector<std::string>{c.error});
    }

    // A server APDU pair goes to the card only when both are whole commands.
    Forget();
    // The first command, "0C2401810111", is whole: Lc 01 is followed by one byte. The second,
    // "0C2401830A22", declares Lc 0x0A (10 bytes) but carries one, so the pair is refused before
    // the first is sent.
    EXPECT_FALSE(card_->WriteMfPinPukCardos("0C2401810111", "0C2401830A22"));
    EXPECT_TRUE(Sent().empty());
    // The invalid-APDU error is followed by the method's own row message.
    EXPECT_EQ(log_.Errors(), (std::vector<std::string>{"error invalid APDU", "error write cin csn"}));
}

TEST_F(CardScripted, InitReadsTypeCinAndChipId) {
    const std::string cin = "0102030405060708";
    // The CIN is the first 8 bytes of the third answer; the trailing "AABB" is not part of it.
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
        {kCardosAtr, "CardOS 5.3", true, {}, true, "C00A0102030405060708090A", {}, 3.0f, "CARDOS", "5.3"},
        // The wrong family runs every step but fails.
        {kCardosAtr,
         "CardOS 5.3",
         false,
         {},
         false,
         "",
         {"unsupported card type", "error loading chipid"},
         3.0f,
         "CARDOS",
         "5.3"},
        {kAcosAtr,
         "ACOS EMV-A04",
         true,
         {},
         false,
         "",
         {"unsupported card type", "error loading chipid"},
         4.0f,
         "ACOS",
         "4.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + (c.cardos ? " InitCardOS" : " Init"));
        // A fresh wrapper per case, so the model string reported by the fake token varies.
        Start(c.atr, c.model);
        // Every case, including the wrong family, reads the CIN the same way, which is why
        // GetCinCsn matches in all rows.
        std::vector<FakeResponse> answers = cinAnswers();
        // Chip id as the init asks for it: ACOS one command, CardOS three.
        if (std::string(c.atr) == kAcosAtr && !c.cardos) answers.push_back(Answer("11223344556677889000"));
        if (std::string(c.atr) == kCardosAtr && c.cardos) {
            answers.push_back(Answer("9000"));
            answers.push_back(Answer("9000"));
            answers.push_back(Answer("C00A0102030405060708090A9000"));
        }
        Script(answers);
        EXPECT_EQ(c.cardos ? card_->InitCardOS() : card_->Init(), c.ok);
        EXPECT_EQ(card_->GetCinCsn(), cin);
        EXPECT_EQ(card_->GetChipId(), c.chipId);
        EXPECT_EQ(log_.Errors(), c.errors);
        // Version, type and chip version follow the model string. The A03 model gives 3.0,
        // "unknown" and "3.0", and A04 and A05 both give 4.0 and "ACOS".
        EXPECT_FLOAT_EQ(card_->AcosVers(), c.acosVers);
        EXPECT_EQ(card_->ChipType(), c.chipType);
        EXPECT_EQ(card_->ChipVersion(), c.chipVersion);
    }
}

TEST_F(CardScripted, InitOfAnUnknownCardLogsEveryFailure) {
    // An ATR and model matching neither family: each lookup fails in turn and logs, with no
    // answers scripted.
    Start("3B0102", "Other");
    EXPECT_FALSE(card_->Init());
    EXPECT_EQ(log_.Errors(), (std::vector<std::string>{"error loading card type", "unsupported card type",
                                                       "error loading cincsn", "error loading chipid"}));
    // The values a card object keeps when no type was recognised.
    EXPECT_FLOAT_EQ(card_->AcosVers(), 3.0f);
    EXPECT_EQ(card_->ChipType(), "unknown");
    EXPECT_EQ(card_->ChipVersion(), "3.0");
}

// ---- ACOS steps ----

TEST_F(CardScripted, ReadPubKeys0) {
    const std::string cert = Repeat("C1", 130);
    // Six answers for six commands. The third, the certificate read, returns 130 bytes.
    Script({Answer("9000"), Answer("9000"), Answer(cert + "9000"), Answer("01020304050607089000"), Answer("9000"),
            Answer("A1A2A3A49000")});
    std::string outCert, rndIcc, authIcc, rndIfd, idIfd;
    ASSERT_TRUE(card_->ReadPubKeys0(outCert, rndIcc, authIcc, rndIfd, idIfd));
    // Only the first 129 bytes (258 hex digits) of the read are kept as the certificate.
    EXPECT_EQ(outCert, cert.substr(0, 258));
    EXPECT_EQ(rndIcc, "0102030405060708");
    EXPECT_EQ(authIcc, "A1A2A3A4");
    EXPECT_EQ(rndIfd, kRndIfd);
    // The ID_IFD is fixed by the card object, not read from the card; it is the second half of the
    // last command's data.
    EXPECT_EQ(idIfd, "3130333031303031");
    EXPECT_EQ(Sent(),
              (std::vector<std::string>{"00A4000C02DF70", "00A4000C02C001", "00B0000000", "0084000008",
                                        "002241A406840189800119", "0088110010F69A7581B79E239F313033303130303100"}));
    // The step resets the card before its first command.
    EXPECT_EQ(Fake().events.front(), "Reset");

    // 128 bytes are too few, found out after all six commands.
    Forget();
    // Too short a certificate does not stop the sequence early: all six commands are sent and the
    // length error comes last.
    Script({Answer("9000"), Answer("9000"), Answer(Repeat("C1", 128) + "9000"), Answer("01020304050607089000"),
            Answer("9000"), Answer("A1A2A3A49000")});
    EXPECT_FALSE(card_->ReadPubKeys0(outCert, rndIcc, authIcc, rndIfd, idIfd));
    EXPECT_EQ(Sent().size(), 6u);
    EXPECT_EQ(log_.Errors(), std::vector<std::string>{"PK_ICC_AUTH_CV_Cert invalid length"});
}

TEST_F(CardScripted, ReadPubKeys1) {
    const std::string pk = Repeat("AB", 129);
    const std::string authIfd = Repeat("5A", 96);
    // Five status-only answers, then the two secure-messaging reads. Their whole answers, status
    // included, become RESPONSE_RB and RESPONSE_CP.
    Script({Answer("9000"), Answer("9000"), Answer("9000"), Answer("9000"), Answer("9000"),
            Answer("8701AA990290008E04112233449000"), Answer("8701BB990290008E04556677889000")});
    std::string rb, cp;
    ASSERT_TRUE(card_->ReadPubKeys1(pk, authIfd, "CAFEBABE", "DEADBEEF", rb, cp));
    EXPECT_EQ(rb, "8701AA990290008E04112233449000");
    EXPECT_EQ(cp, "8701BB990290008E04556677889000");
    // The lengths are built from the fields: "81" is Lc 129 for the key and "60" is 96 for
    // AUTH_IFD. MAC_RB and MAC_CP go into the "8E04" objects of the last two commands.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"002241B60D8308A000000118454302800114", "002A00AE81" + pk,
                                                "002281A40D8308A000000118454303800119", "0082110060" + authIfd,
                                                "00A4000C02B001", "0CB00000099701008E04CAFEBABE00",
                                                "8CFE8800099701008E04DEADBEEF00"}));
    // Lc in lower-case hex digits.
    Forget();
    // The second command's transmit fails, but the module still records its bytes.
    Script({Answer("9000"), TransmitFailure(CKR_DEVICE_ERROR)});
    EXPECT_FALSE(card_->ReadPubKeys1(Repeat("AB", 250), authIfd, "CAFEBABE", "DEADBEEF", rb, cp));
    // A 250-byte key gives Lc 0xFA. The raw byte shows the length digits became a real byte, and
    // the hex view shows them in upper case.
    EXPECT_EQ(Fake().sent[1][4], 0xFA);
    EXPECT_EQ(SentHex(Fake())[1].substr(0, 10), "002A00AEFA");
}

TEST_F(CardScripted, StartWriteEncAndAuthEnc) {
    // Select, select, read, challenge, authenticate: the third answer's data becomes VK and the
    // fourth becomes RND_ICC.
    Script({Answer("9000"), Answer("9000"), Answer("0A0B0C9000"), Answer("11111111111111119000"), Answer("ABCD9000")});
    std::string vk, rnd, authDec;
    ASSERT_TRUE(card_->StartWriteEnc(vk, rnd));
    EXPECT_EQ(vk, "0A0B0C");
    EXPECT_EQ(rnd, "1111111111111111");
    const std::string authIfd = Repeat("77", 48);
    ASSERT_TRUE(card_->AuthEnc(authIfd, authDec));
    EXPECT_EQ(authDec, "ABCD");
    // The AuthEnc header's "30" is Lc 48, the AUTH_IFD length.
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
        {kAcosAtr,
         "ACOS EMV-A04",
         "123456789012",
         true,
         {"00A4000C02DF01", "0020009E082547913FFFFFFFFF", "002401810826582604FFFFFFFF", "00240183082C123456789012FF"},
         {}},
        {kAcosAtr,
         "ACOS EMV-A03",
         "",
         true,
         {"00A4000C02DF01", "0020009E082547913FFFFFFFFF", "002401810826582604FFFFFFFF",
          "002401830820" + std::string(14, 'F')},
         {}},
        {kAcosAtr,
         "ACOS EMV-A03",
         "12345678901234",
         true,
         {"00A4000C02DF01", "0020009E082547913FFFFFFFFF", "002401810826582604FFFFFFFF", "00240183082E12345678901234"},
         {}},
        {kAcosAtr,
         "ACOS EMV-A03",
         "123456789012345",
         false,
         {"00A4000C02DF01", "0020009E082547913FFFFFFFFF", "002401810826582604FFFFFFFF"},
         {"error invalid puk len > 14; 123456789012345"}},
        {kCardosAtr,
         "CardOS 5.3",
         "1234",
         true,
         {"00A4000C02DF70", "00A4040C07A0000001184543", "002410811034373931330000003538323630340000"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " PUK " + c.puk);
        Start(c.atr, c.model);
        // Answers for whichever init matches the ATR, so the card type is set for the branch
        // SetSigPin takes.
        Script({Answer("C1C2C3C4C5C6C7C89000"), Answer("9000"), Answer("9000"), Answer("9000"), Answer("9000"),
                Answer("C00A0102030405060708090A9000")});
        // Init copies the card type that decides the branch.
        card_->Init();
        card_->InitCardOS();
        Forget();
        // Four answers cover the longest sequence; ACOS sends four commands, CardOS three.
        Script({Answer("9000"), Answer("9000"), Answer("9000"), Answer("9000")});
        // On ACOS, the PUK fills the last command's 8 data bytes, padded with F, so an empty PUK
        // sends only F digits. A 15-digit PUK is refused after the first three commands, and the
        // PUK command is never sent.
        EXPECT_EQ(card_->SetSigPin(c.puk), c.ok);
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(log_.Errors(), c.errors);
        // The success message is logged only when the whole change succeeds.
        EXPECT_EQ(log_.Messages() == std::vector<std::string>{"SetSigPin success"}, c.ok);
        EXPECT_EQ(Fake().events.front(), "Reset");
    }
}

// ---- CardOS steps ----

TEST_F(CardScripted, Cardos0ReportsMissingCertificateFiles) {
    // The fifth answer, 6A82, is for the select of the signing certificate file. The step still
    // succeeds.
    Script({Answer("9000"), Answer("9000"), Answer("0102039000"), Answer("9000"), Answer("6A82"), Answer("9000"),
            Answer("AAAAAAAAAAAAAAAA9000")});
    std::string version, chDs, caCs, rndIcc, rndIfd;
    // The two certificate outputs hold the status words of their selects, not file contents. That
    // is how the step reports files that are missing.
    ASSERT_TRUE(card_->Cardos0(version, chDs, caCs, rndIcc, rndIfd));
    EXPECT_EQ(version, "010203");
    EXPECT_EQ(chDs, "6A82");
    EXPECT_EQ(caCs, "9000");
    EXPECT_EQ(rndIcc, "AAAAAAAAAAAAAAAA");
    EXPECT_EQ(rndIfd, kRndIfd);
    // The seven commands include a record read after the EF_Version select.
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
    // Cleared so the check below proves Cardos7 fills RND_IFD itself.
    rndIfd.clear();
    ASSERT_TRUE(card_->Cardos7(rndIcc, rndIfd));
    EXPECT_EQ(rndIcc, "CCCCCCCCCCCCCCCC");
    EXPECT_EQ(rndIfd, kRndIfd);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"00A4000C023F00", "00A4000C02DF02", "00A4000C022F01", "00A4000C022F02",
                                                "0084000008", "00A4000C023F00", "0084000008"}));
    // Cardos4 and Cardos7 each begin with their own reset.
    EXPECT_EQ(Fake().events,
              (std::vector<std::string>{"Reset", "APDU", "APDU", "APDU", "APDU", "APDU", "Reset", "APDU", "APDU"}));
}

TEST_F(CardScripted, MutualAuthenticateHeader) {
    struct Case {
        std::function<bool(Card&, const std::string&, std::string&)> op;
        size_t bytes;
        std::string header;
    } cases[] = {
        {&Card::Cardos1, 16, "0082008110"},  {&Card::Cardos5, 10, "008200810a"},  {&Card::Cardos8, 16, "0082008110"},
        {&Card::Cardos5, 120, "0082008178"}, {&Card::Cardos5, 255, "00820081ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        Forget();
        // One answer; its data before 9000 becomes AuthIcc.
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
        {"Cardos2", [&](Card& card, const std::string& apdu) { return card.Cardos2(apdu, out); }, "error get SMPuKSS"},
        {"WriteTPin", [](Card& card, const std::string& apdu) { return card.WriteTPin(apdu); }, "error write sig tpin"},
        {"WriteCinCsnCardos", [](Card& card, const std::string& apdu) { return card.WriteCinCsnCardos(apdu); },
         "error write cin csn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        // The first call gets 9000, the second 6982.
        Script({Answer("D1D29000"), Answer("6982")});
        EXPECT_TRUE(c.op(*card_, "0C2A00AE03112233"));
        // Server APDUs are sent as they are: a lower-case one reaches the card as the same bytes,
        // and any status other than 9000 fails with the card error plus the row's message.
        EXPECT_FALSE(c.op(*card_, "0c2a00ae03445566"));
        EXPECT_EQ(Sent(), (std::vector<std::string>{"0C2A00AE03112233", "0C2A00AE03445566"}));
        EXPECT_EQ(log_.Errors(), (std::vector<std::string>{"ACOS Error: 6982", c.error}));
    }
    Forget();
    Script({Answer("D1D29000")});
    // A bare four-byte header counts as a whole command, and the data before 9000 is returned.
    ASSERT_TRUE(card_->Cardos2("0C2A0000", out));
    EXPECT_EQ(out, "D1D2");
}

TEST_F(CardScripted, WriteMfPinPukStopsAfterARefusedPin) {
    Script({Answer("6982")});
    // A refused PIN command ends the method before the PUK command.
    EXPECT_FALSE(card_->WriteMfPinPukCardos("0C2401810111", "0C2401830122"));
    EXPECT_EQ(Sent(), std::vector<std::string>{"0C2401810111"});
    EXPECT_EQ(log_.Errors(), (std::vector<std::string>{"ACOS Error: 6982", "error write cin csn"}));

    Forget();
    // A refused PUK also fails the method, after both were sent.
    Script({Answer("9000"), Answer("6983")});
    EXPECT_FALSE(card_->WriteMfPinPukCardos("0C2401810111", "0C2401830122"));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"0C2401810111", "0C2401830122"}));

    Forget();
    // Only two 9000 answers make the pair succeed.
    Script({Answer("9000"), Answer("9000")});
    EXPECT_TRUE(card_->WriteMfPinPukCardos("0C2401810111", "0C2401830122"));
}

// Each sequence stops at its first failing command with that row's message.
TEST_F(CardScripted, SequencesStopAtTheFirstFailureWithTheRowsMessage) {
    std::string a, b, c, d, e;
    // A 20-byte key passes the field check, so every command of the sequence can be reached.
    const std::string pk = Repeat("AB", 20);
    struct Case {
        const char* name;
        std::function<bool(Card&)> op;
        std::vector<std::string> messages;
    } cases[] = {
        {"ReadPubKeys0",
         [&](Card& card) { return card.ReadPubKeys0(a, b, c, d, e); },
         {"error SELECT DF_SIG", "error SELECT EF_PK_ICC_AUTH_CV_CERT", "error READ BINARY (size=200)",
          "error generiern und auslesen der Zufallszahl RND_ICC", "error MANAGE_SECURITY_ENVIRONMENT",
          "error apdu after MSE"}},
        {"ReadPubKeys1",
         [&](Card& card) { return card.ReadPubKeys1(pk, Repeat("5A", 96), "CAFEBABE", "DEADBEEF", a, b); },
         {"error SELECT Security Environment in der Karte",
          "error Schreiben des CV Zertifikats PK_CGA_AUTH.CV_Cert in die Smartcard",
          "error Selektieren des Security Environment in der Karte", "error Externe Authentifizierung mit Smartcard",
          "error Select File EF_PK_CH_SIG", "error READ_BINARY_SM", "error CORRESPONDENCE_PROOF_SM"}},
        {"StartWriteEnc",
         [&](Card& card) { return card.StartWriteEnc(a, b); },
         {"error SELECT DF_ENC", "error SELECT EF_VK", "error READ BINARY (size=200)",
          "error generiern und auslesen der Zufallszahl RND_ICC"}},
        {"AuthEnc", [&](Card& card) { return card.AuthEnc(Repeat("77", 48), a); }, {"error auth enc"}},
        {"SetSigPin",
         [&](Card& card) { return card.SetSigPin("1234"); },
         {"error SELECT DF_SIG", "error verify tpin", "error set sigpin", "error set sig puk"}},
        {"Cardos0",
         [&](Card& card) { return card.Cardos0(a, b, c, d, e); },
         {"error SELECT MF", "error SELECT EF_Version", "error READ BINARY (size=200)", "error SELECT DF_SIG",
          "error SELECT C_X509_CH_DS", "error SELECT EF_C_X509_CA_CS", "error get challange"}},
        {"Cardos1", [&](Card& card) { return card.Cardos1("00", a); }, {"error get AuthIcc"}},
        {"Cardos4",
         [&](Card& card) { return card.Cardos4(a, b, c, d); },
         {"error SELECT MF", "error SELECT DF_ENC", "error SELECT C_X509_CH_AUT", "error SELECT C_X509_CA_CS",
          "error get challange"}},
        {"Cardos7", [&](Card& card) { return card.Cardos7(a, b); }, {"error SELECT MF", "error get challange"}},
    };
    for (const auto& c : cases) {
        // For each position k, k answers of 9000 are followed by a transmit failure at command
        // k+1. This walks every command of each sequence.
        for (size_t failing = 0; failing < c.messages.size(); ++failing) {
            SCOPED_TRACE(std::string(c.name) + " failing at command " + std::to_string(failing + 1));
            Forget();
            std::vector<FakeResponse> answers(failing, Answer("9000"));
            answers.push_back(TransmitFailure(CKR_DEVICE_ERROR));
            Script(answers);
            EXPECT_FALSE(c.op(*card_));
            // Exactly k+1 commands reach the module, so nothing after the failing one is sent.
            EXPECT_EQ(Fake().sent.size(), failing + 1);
            // Each failure logs the send error, then the row's message for that command.
            EXPECT_EQ(log_.Errors(), (std::vector<std::string>{"error in SendAPDU", c.messages[failing]}));
        }
    }
}

} // namespace
