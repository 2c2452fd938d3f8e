// Card against emulated cards behind the testbed module, with the testbed's
// activation engine run in-process as the server side: its protected APDU
// blocks and expected MACs are real, so the comparison in ExecuteApduBlock
// and every card step of both families meet a card that checks them.
#include <gtest/gtest.h>

#include <memory>

#include "card/Card.h"
#include "common/TestCa.h"
#include "lib/p11fake/P11TestSupport.h"
#include "lib/p11fake/SimCards.h"
#include "lib/slCertificate.h"
#include "protocol/Activation.h"

using namespace fenrola::testsupport;
using fenrola::testbed::Fields;

namespace {

// Splits on every '|' and keeps empty items, so the count is always bars plus one. "a||b" gives
// {"a", "", "b"} and "" gives {""}.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
        items.push_back(text.substr(start, bar - start));
    items.push_back(text.substr(start));
    return items;
}

// Join(Split(s)) gives back s; an empty vector gives "".
std::string Join(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) text += (i ? "|" : "") + items[i];
    return text;
}

// One hex digit changed.
std::string Flip(std::string hex, size_t position) {
    // A '0' becomes '1' and any other digit becomes '0', so the result always differs at that
    // position. For example, "11223344" at position 7 gives "11223340". The position must be
    // inside the string.
    hex[position] = hex[position] == '0' ? '1' : '0';
    return hex;
}

// Index of the first item whose MAC is compared.
size_t FirstProtected(const std::vector<std::string>& expected) {
    // ExecuteApduBlock skips items that start with 'x'. An empty item reads '\0' at index 0 and so
    // counts as compared. The function returns the size when nothing is compared, and callers
    // assert it is below that.
    for (size_t i = 0; i < expected.size(); ++i)
        if (expected[i][0] != 'x') return i;
    return expected.size();
}

// Each test builds a fresh simulated reader and card, the module wrapper, the card object, an
// in-memory CA and the server side of one activation. The steps pass data between card and server
// through Fields.
class CardEmulated : public ::testing::Test {
protected:
    // Guarded because an ASSERT in Open can return before token_ is set.
    void TearDown() override {
        if (token_) {
            token_->CloseSession();
            token_->destroy();
        }
    }

    // A blank card of this kind in the only reader, the card object
    // initialised and the server side of its activation started.
    void Open(const std::string& kind) {
        // The kind picks both the card object's init and which server activation is started.
        const bool cardos = kind == "cardos53";
        ASSERT_TRUE(sim_.Tool("init 1"));
        ASSERT_TRUE(sim_.Tool("create 0 " + kind));
        token_ = std::make_unique<Quarvel::scPKCS11>();
        ASSERT_TRUE(token_->init());
        std::vector<Quarvel::SlotStruct*> slots;
        // Slot 0, the only reader, is opened, and the card type is loaded on the wrapper before
        // the card object's init runs.
        ASSERT_TRUE(token_->GetSlots(slots, true));
        ASSERT_TRUE(token_->OpenSession(0, false));
        ASSERT_TRUE(token_->LoadCardType());
        card_.SetPKCS11(token_.get());
        // Each family needs its own init; the scripted tests show the other family's init failing.
        ASSERT_TRUE(cardos ? card_.InitCardOS() : card_.Init());

        std::string error;
        ca_ = fenrola::testbed::TestCa::CreateInMemory(error);
        ASSERT_TRUE(ca_) << error;
        fenrola::testbed::ContractInfo contract;
        contract.prefix = "UID";
        contract.number = "ATU13585627";
        contract.email = "kasse@example.com";
        // The contract takes the chip data the init just read, so the card must be initialised
        // before the server starts.
        contract.extCardNr = card_.GetChipId();
        contract.acosVersion = card_.AcosVers();
        contract.chipType = card_.ChipType();
        contract.chipVersion = card_.ChipVersion();
        server_ = cardos ? fenrola::testbed::StartCardosActivation(contract, *ca_, error)
                         : fenrola::testbed::StartAcosActivation(contract, *ca_, error);
        ASSERT_TRUE(server_) << error;
    }

    // EXPECT rather than ASSERT, so the step name and the server's error are reported. The result
    // is returned for callers to ASSERT on and stop.
    bool Step(const std::string& step, const Fields& in, Fields& out) {
        std::string error;
        const bool ok = server_->Step(step, in, out, error);
        EXPECT_TRUE(ok) << step << ": " << error;
        return ok;
    }
    // For steps whose output nothing reads.
    bool Step(const std::string& step, const Fields& in = {}) {
        Fields out;
        return Step(step, in, out);
    }

    // ACOS card side and server steps up to the signature blocks of step 20.
    void AcosUntilStep20(Fields& step20) {
        Fields s0;
        std::string cert, rndIcc, authIcc, rndIfd, idIfd;
        // The card's certificate and challenge values go to step0 under the server's field names.
        ASSERT_TRUE(card_.ReadPubKeys0(cert, rndIcc, authIcc, rndIfd, idIfd));
        ASSERT_TRUE(Step("acos/step0",
                         {{"PK_ICC_AUTH_CV_Cert", cert},
                          {"RND_ICC", rndIcc},
                          {"AUTH_ICC", authIcc},
                          {"RND_IFD", rndIfd},
                          {"ID_IFD", idIfd}},
                         s0));
        std::string rb, cp;
        // Step0's key, AUTH_IFD and MACs drive the card's ReadPubKeys1; its two secure-messaging
        // answers go to step10.
        ASSERT_TRUE(card_.ReadPubKeys1(s0["PK_CGA_AUTH"], s0["AUTH_IFD"], s0["MAC_RB"], s0["MAC_CP"], rb, cp));
        ASSERT_TRUE(Step("acos/step10", {{"RESPONSE_RB", rb}, {"RESPONSE_CP", cp}}));
        // "issue" runs before step20, so the certificates exist when step20 builds the signature
        // blocks and IssuedCertificates has them later.
        ASSERT_TRUE(Step("acos/issue"));
        ASSERT_TRUE(Step("acos/step20", {}, step20));
    }

    // CardOS card side and server steps up to the signature blocks of step 30.
    void CardosUntilStep30(Fields& step30) {
        std::string version, chDs, caCs, rndIcc, rndIfd, authIcc, smPuKss;
        // First card round: version, the two certificate selects and both challenges go to step0.
        ASSERT_TRUE(card_.Cardos0(version, chDs, caCs, rndIcc, rndIfd));
        Fields s0, s10;
        ASSERT_TRUE(Step("cardos/step0",
                         {{"EF_Version", version},
                          {"C_X509_CH_DS", chDs},
                          {"C_X509_CA_CS", caCs},
                          {"RND_ICC", rndIcc},
                          {"RND_IFD", rndIfd}},
                         s0));
        // Step0's AUTH_IFD gets AuthIcc from the card for step10, and step10's MacRequest gets
        // SMPuKSS for step20.
        ASSERT_TRUE(card_.Cardos1(s0["AUTH_IFD"], authIcc));
        ASSERT_TRUE(Step("cardos/step10", {{"AuthIcc", authIcc}}, s10));
        ASSERT_TRUE(card_.Cardos2(s10["MacRequest"], smPuKss));
        ASSERT_TRUE(Step("cardos/step20", {{"SMPuKSS", smPuKss}}));
        ASSERT_TRUE(Step("cardos/issue"));
        ASSERT_TRUE(Step("cardos/step30", {}, step30));
    }

    // The block with one digit of its first compared MAC changed (the last
    // digit or the first) is refused by the comparison, not by the card.
    void ExpectChangedMacRefused(const std::string& apdus, const std::string& responses, bool longMac, bool lastDigit) {
        std::vector<std::string> expected = Split(responses);
        const size_t item = FirstProtected(expected);
        ASSERT_LT(item, expected.size());
        // A short MAC is 8 hex digits (4 bytes) and a long one is 16 (8 bytes), matching the flag
        // the block is run with.
        EXPECT_EQ(expected[item].size(), longMac ? 16u : 8u) << "MAC length";
        expected[item] = Flip(expected[item], lastDigit ? expected[item].size() - 1 : 0);
        // The only logged error is the MAC check, with no card status error, so the card accepted
        // every command and the refusal came from the comparison.
        EXPECT_FALSE(card_.ExecuteApduBlock(apdus, Join(expected), longMac));
        EXPECT_EQ(log_.Errors(), std::vector<std::string>{"apdu mac verify error"});
    }

    // The certificate object the card now shows through the module.
    void ExpectCertificate(bool signature, const fenrola::testbed::Bytes& issued) {
        Quarvel::slCertificate cert;
        // The first argument picks the signature certificate (true) or the other one; both are
        // compared byte for byte with what the CA issued.
        ASSERT_TRUE(token_->GetCertificate(signature, cert));
        EXPECT_EQ(cert.ToBin(), std::vector<unsigned char>(issued.begin(), issued.end()));
    }

    // Declared first, so it is destroyed last, after the wrapper and card object that use it.
    SimCards sim_;
    // Tests compare its Errors() and Messages() whole.
    AppLogCapture log_;
    std::unique_ptr<Quarvel::scPKCS11> token_;
    Card card_;
    std::unique_ptr<fenrola::testbed::TestCa> ca_;
    std::unique_ptr<fenrola::testbed::Activation> server_;
};

TEST_F(CardEmulated, AcosSignatureBlockPassesOnTheCard) {
    ASSERT_NO_FATAL_FAILURE(Open("acos-a04"));
    Fields step20;
    ASSERT_NO_FATAL_FAILURE(AcosUntilStep20(step20));
    // Guards that the block contains at least one compared item, so passing means a MAC was really
    // checked.
    ASSERT_LT(FirstProtected(Split(step20["sig_cert_resp"])), Split(step20["sig_cert_resp"]).size());
    EXPECT_TRUE(card_.ExecuteApduBlock(step20["sig_cert_apdu"], step20["sig_cert_resp"], false));
    EXPECT_TRUE(log_.Errors().empty());
    // Index 0 of the issued list is the signature certificate.
    ExpectCertificate(true, server_->IssuedCertificates().at(0));
}

TEST_F(CardEmulated, AcosChangedExpectedMacIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Open("acos-a03"));
    Fields step20;
    ASSERT_NO_FATAL_FAILURE(AcosUntilStep20(step20));
    ExpectChangedMacRefused(step20["sig_cert_apdu"], step20["sig_cert_resp"], false, true);
}

TEST_F(CardEmulated, AcosCardRefusesATamperedCommandMac) {
    ASSERT_NO_FATAL_FAILURE(Open("acos-a05"));
    Fields step20;
    ASSERT_NO_FATAL_FAILURE(AcosUntilStep20(step20));
    std::vector<std::string> commands = Split(step20["sig_cert_apdu"]);
    const std::vector<std::string> expected = Split(step20["sig_cert_resp"]);
    const size_t item = FirstProtected(expected);
    ASSERT_LT(item, commands.size());
    // Everything before the first protected command, then that command with
    // the last digit of its MAC changed (the MAC object ends before Le 00).
    std::vector<std::string> before(commands.begin(), commands.begin() + item);
    // The commands before the protected one are run with all-"x" expectations, so the card is at
    // the point where the protected command comes next.
    ASSERT_TRUE(card_.ExecuteApduBlock(Join(before), Join(std::vector<std::string>(item, "x")), false));
    const std::string& command = commands[item];
    // The last 14 digits are "8E04" (4), the MAC (8) and Le "00" (2).
    ASSERT_EQ(command.substr(command.size() - 14, 4), "8E04") << command;
    std::string data;
    // Size minus 3 is the last MAC digit, just before "00". The card, not the comparison, refuses
    // the command with 6988.
    EXPECT_FALSE(card_.SendApdu(Flip(command, command.size() - 3), "9000", data));
    EXPECT_EQ(log_.Errors(), std::vector<std::string>{"ACOS Error: 6988"});
}

TEST_F(CardEmulated, AcosActivationCardSide) {
    ASSERT_NO_FATAL_FAILURE(Open("acos-a04"));
    Fields step20;
    ASSERT_NO_FATAL_FAILURE(AcosUntilStep20(step20));
    ASSERT_TRUE(card_.ExecuteApduBlock(step20["sig_cert_apdu"], step20["sig_cert_resp"], false));
    // The signature certificate block runs before the PIN and PUK block.
    ASSERT_TRUE(card_.ExecuteApduBlock(step20["sig_pin_puk_apdu"], step20["sig_pin_puk_resp"], false));

    std::string vk, rndIcc, authIccDec;
    // StartWriteEnc's VK and RND_ICC feed step30, and AuthEnc answers step30's AUTH_IFD for
    // step40.
    ASSERT_TRUE(card_.StartWriteEnc(vk, rndIcc));
    Fields s30, s40;
    ASSERT_TRUE(Step("acos/step30", {{"VK_DEC", vk}, {"RND_ICC", rndIcc}}, s30));
    ASSERT_TRUE(card_.AuthEnc(s30["AUTH_IFD"], authIccDec));
    ASSERT_TRUE(Step("acos/step40", {{"AUTH_ICC_DEC", authIccDec}}, s40));
    // The four blocks run in this order; SCOPED_TRACE names the one that fails.
    for (const char* block : {"dec_cert", "dec_data", "dec_pin_puk", "dec_infobox"}) {
        SCOPED_TRACE(block);
        ASSERT_TRUE(
            card_.ExecuteApduBlock(s40[std::string(block) + "_apdu"], s40[std::string(block) + "_resp"], false));
    }
    ASSERT_TRUE(token_->OpenSession(0, false));
    // An empty PUK is accepted for ACOS.
    ASSERT_TRUE(card_.SetSigPin(""));
    ASSERT_TRUE(Step("acos/done"));
    EXPECT_TRUE(server_->Completed());
    EXPECT_TRUE(log_.Errors().empty());
    // SetSigPin's success line is the only message logged.
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{"SetSigPin success"});
    ExpectCertificate(true, server_->IssuedCertificates().at(0));
    // The second issued certificate is the non-signature one.
    ExpectCertificate(false, server_->IssuedCertificates().at(1));

    // The transport PIN is gone: a second change is refused by the card.
    EXPECT_FALSE(card_.SetSigPin(""));
    // Only the last error is checked, after the card's own status error for the refused verify.
    EXPECT_EQ(log_.Errors().back(), "error verify tpin");
}

TEST_F(CardEmulated, CardosActivationCardSide) {
    ASSERT_NO_FATAL_FAILURE(Open("cardos53"));
    Fields s30, s40, s60, s70, s80, s90;
    ASSERT_NO_FATAL_FAILURE(CardosUntilStep30(s30));
    // CardOS blocks run with the long-MAC flag.
    ASSERT_TRUE(card_.ExecuteApduBlock(s30["sig_cert_apdu"], s30["sig_cert_resp"], true));
    ASSERT_TRUE(card_.WriteTPin(s30["sig_set_tpin_apdu"]));

    std::string chAut, caCs, rndIcc, rndIfd, authIcc;
    // Second authentication round, with the authentication certificate, before step60's blocks.
    ASSERT_TRUE(card_.Cardos4(chAut, caCs, rndIcc, rndIfd));
    ASSERT_TRUE(Step("cardos/step40",
                     {{"C_X509_CH_AUT", chAut}, {"C_X509_CA_CS", caCs}, {"RND_ICC", rndIcc}, {"RND_IFD", rndIfd}},
                     s40));
    ASSERT_TRUE(card_.Cardos5(s40["AUTH_IFD"], authIcc));
    ASSERT_TRUE(Step("cardos/step50", {{"AuthIcc", authIcc}}));
    ASSERT_TRUE(Step("cardos/step60", {}, s60));
    ASSERT_TRUE(card_.ExecuteApduBlock(s60["enc_cert_apdu"], s60["enc_cert_resp"], true));
    ASSERT_TRUE(card_.ExecuteApduBlock(s60["enc_key_apdu"], s60["enc_key_resp"], true));

    ASSERT_TRUE(card_.Cardos7(rndIcc, rndIfd));
    ASSERT_TRUE(Step("cardos/step70", {{"RND_ICC", rndIcc}, {"RND_IFD", rndIfd}}, s70));
    // The third round reuses Cardos5 to answer step70's AUTH_IFD.
    ASSERT_TRUE(card_.Cardos5(s70["AUTH_IFD"], authIcc));
    ASSERT_TRUE(Step("cardos/step80", {{"AuthIcc", authIcc}}, s80));
    ASSERT_TRUE(card_.WriteCinCsnCardos(s80["PersData"]));
    ASSERT_TRUE(Step("cardos/step90", {}, s90));
    ASSERT_TRUE(card_.WriteMfPinPukCardos(s90["card_set_pin"], s90["card_set_puk"]));

    ASSERT_TRUE(token_->OpenSession(0, false));
    // The CardOS PIN change takes the PUK the server gave in step30.
    ASSERT_TRUE(card_.SetSigPin(s30["sig_puk"]));
    ASSERT_TRUE(Step("cardos/done"));
    EXPECT_TRUE(server_->Completed());
    EXPECT_TRUE(log_.Errors().empty());
    ExpectCertificate(true, server_->IssuedCertificates().at(0));
}

TEST_F(CardEmulated, CardosChangedExpectedMacIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Open("cardos53"));
    Fields s30;
    ASSERT_NO_FATAL_FAILURE(CardosUntilStep30(s30));
    // The long MAC is changed at its first digit.
    ExpectChangedMacRefused(s30["sig_cert_apdu"], s30["sig_cert_resp"], true, false);
}

} // namespace
