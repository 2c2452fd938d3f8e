// The engine refuses what it must refuse; the card enforces its secure
// messaging. Fresh card and engine per case.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <sstream>

#include "common/TestCa.h"
#include "testbed/emu/CardHelpers.h"
#include "testbed/protocol/ActivationRun.h"

using namespace fenrola::testbed;
using namespace fenrola::testbed::testing;
using fenrola::testsupport::LastAppError;
using fenrola::testsupport::TestbedReaders;

namespace {

TestCa& Ca() {
    static std::unique_ptr<TestCa> ca = [] {
        std::string error;
        return TestCa::CreateInMemory(error);
    }();
    return *ca;
}

std::string FlipLastDigit(std::string hex) {
    hex.back() = hex.back() == '0' ? '1' : '0';
    return hex;
}

// A fresh ACOS activation for the program's card, with the step-0 data the
// program read from it (reading starts with a reset, so a card serves many).
struct AcosStep0 {
    std::unique_ptr<Activation> engine;
    Fields in;
    explicit AcosStep0(ProgramCard& program) {
        std::string error, cert, rndIcc, authIcc, rndIfd, idIfd;
        engine = StartAcosActivation(MakeContract(program->GetChipId(), false), Ca(), error);
        EXPECT_TRUE(engine) << error;
        EXPECT_TRUE(program->ReadPubKeys0(cert, rndIcc, authIcc, rndIfd, idIfd)) << LastAppError();
        in = {{"PK_ICC_AUTH_CV_Cert", cert},
              {"RND_ICC", rndIcc},
              {"AUTH_ICC", authIcc},
              {"RND_IFD", rndIfd},
              {"ID_IFD", idIfd}};
    }
};

} // namespace

TEST(ProtocolContract, UnusableContractsAreRefused) {
    struct Case {
        const char* name;
        bool cardos;
        std::string chip;
        std::string prefix;
        std::string number;
        std::string email;
        std::string chipType;
    } cases[] = {
        {"ACOS chip id too short", false, "00112233445566", "UID", "ATU1", "a@b.at", ""},
        {"ACOS chip id not hex", false, "00112233445566GG", "UID", "ATU1", "a@b.at", ""},
        {"ACOS with a CardOS chip id", false, "5A0A00112233445566778899", "UID", "ATU1", "a@b.at", ""},
        {"CardOS without 5A0A", true, "5B0A00112233445566778899", "UID", "ATU1", "a@b.at", "CARDOS"},
        {"CardOS with an ACOS chip id", true, "0011223344556677", "UID", "ATU1", "a@b.at", "CARDOS"},
        {"CardOS chip type", true, "5A0A00112233445566778899", "UID", "ATU1", "a@b.at", "ACOS"},
        {"prefix", false, "0011223344556677", "VAT", "ATU1", "a@b.at", ""},
        {"empty number", false, "0011223344556677", "GLN", "", "a@b.at", ""},
        {"long number", false, "0011223344556677", "GLN", std::string(41, '1'), "a@b.at", ""},
        {"empty email", true, "5A0A00112233445566778899", "Steuernummer", "12 345/6789", "", "CARDOS"},
    };
    for (const Case& c : cases) {
        ContractInfo contract = MakeContract(c.chip, c.cardos);
        contract.prefix = c.prefix;
        contract.number = c.number;
        contract.email = c.email;
        contract.chipType = c.chipType;
        std::string error;
        auto engine =
            c.cardos ? StartCardosActivation(contract, Ca(), error) : StartAcosActivation(contract, Ca(), error);
        EXPECT_FALSE(engine) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(ProtocolOrder, StepsOutOfOrderAbandonTheActivation) {
    std::string error;
    auto engine = StartAcosActivation(MakeContract("0011223344556677", false), Ca(), error);
    ASSERT_TRUE(engine);
    Fields out;
    EXPECT_FALSE(engine->Step("acos/issue", {}, out, error));
    EXPECT_NE(error.find("out of order"), std::string::npos) << error;
    EXPECT_FALSE(engine->Step("acos/step0", {}, out, error));
    EXPECT_NE(error.find("abandoned"), std::string::npos) << error;

    auto other = StartCardosActivation(MakeContract("5A0A00112233445566778899", true), Ca(), error);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->Step("acos/step0", {}, out, error)) << "an ACOS step on a CardOS activation";
    EXPECT_NE(error.find("unknown step"), std::string::npos) << error;
    EXPECT_FALSE(other->Completed());
    EXPECT_TRUE(other->IssuedCertificates().empty());
}

TEST(ProtocolAcos, Step0RefusesMalformedOrForgedCardData) {
    TestbedReaders readers({CardKind::AcosA04, CardKind::AcosA04});
    ProgramCard program(0);
    ProgramCard otherCard(1);
    AcosStep0 other(otherCard); // data that belongs to another chip
    struct Case {
        const char* name;
        std::function<void(Fields&)> change;
    } cases[] = {
        {"missing member", [](Fields& f) { f.erase("AUTH_ICC"); }},
        {"odd hex", [](Fields& f) { f["RND_ICC"] += "0"; }},
        {"not hex", [](Fields& f) { f["RND_IFD"][3] = 'Q'; }},
        {"short certificate", [](Fields& f) { f["PK_ICC_AUTH_CV_Cert"].resize(256); }},
        {"forged cryptogram", [](Fields& f) { f["AUTH_ICC"] = FlipLastDigit(f["AUTH_ICC"]); }},
        {"changed certificate", [](Fields& f) { f["PK_ICC_AUTH_CV_Cert"] = FlipLastDigit(f["PK_ICC_AUTH_CV_Cert"]); }},
        {"another chip's certificate", [&](Fields& f) { f["PK_ICC_AUTH_CV_Cert"] = other.in["PK_ICC_AUTH_CV_Cert"]; }},
        {"another chip's cryptogram", [&](Fields& f) { f["AUTH_ICC"] = other.in["AUTH_ICC"]; }},
        {"other terminal challenge", [](Fields& f) { f["RND_IFD"] = "0000000000000000"; }},
        {"other card challenge", [](Fields& f) { f["RND_ICC"] = FlipLastDigit(f["RND_ICC"]); }},
        {"other terminal id", [](Fields& f) { f["ID_IFD"] = "3130333031303032"; }},
    };
    for (const Case& c : cases) {
        AcosStep0 run(program);
        c.change(run.in);
        Fields out;
        std::string error;
        EXPECT_FALSE(run.engine->Step("acos/step0", run.in, out, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
    // The unchanged data passes, so each refusal above is the change's.
    Fields out;
    std::string error;
    EXPECT_TRUE(other.engine->Step("acos/step0", other.in, out, error)) << error;
}

TEST(ProtocolAcos, Step10RefusesResponsesThatFailTheirMac) {
    TestbedReaders readers({CardKind::AcosA04});
    ProgramCard program;
    for (const char* which : {"RESPONSE_RB", "RESPONSE_CP"}) {
        AcosStep0 run(program);
        Fields out;
        std::string error, rb, cp;
        ASSERT_TRUE(run.engine->Step("acos/step0", run.in, out, error)) << error;
        ASSERT_TRUE(program->ReadPubKeys1(out["PK_CGA_AUTH"], out["AUTH_IFD"], out["MAC_RB"], out["MAC_CP"], rb, cp));
        Fields in{{"RESPONSE_RB", rb}, {"RESPONSE_CP", cp}};
        // Change one byte of the protected data (after tag and length).
        in[which][8] = in[which][8] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(run.engine->Step("acos/step10", in, out, error)) << which;
        EXPECT_NE(error.find(which), std::string::npos) << error;
    }
}

TEST(ProtocolAcos, CardRefusesForgedServerAnswers) {
    struct Case {
        const char* name;
        const char* field;
        std::string expectedError;
    } cases[] = {
        {"server certificate", "PK_CGA_AUTH",
         "error Schreiben des CV Zertifikats PK_CGA_AUTH.CV_Cert in die Smartcard"},
        {"external authentication", "AUTH_IFD", "error Externe Authentifizierung mit Smartcard"},
        {"MAC of the protected read", "MAC_RB", "error READ_BINARY_SM"},
        {"MAC of the correspondence proof", "MAC_CP", "error CORRESPONDENCE_PROOF_SM"},
    };
    TestbedReaders readers({CardKind::AcosA04});
    ProgramCard program;
    for (const Case& c : cases) {
        AcosStep0 run(program);
        Fields out;
        std::string error, rb, cp;
        ASSERT_TRUE(run.engine->Step("acos/step0", run.in, out, error)) << error;
        out[c.field] = FlipLastDigit(out[c.field]);
        EXPECT_FALSE(program->ReadPubKeys1(out["PK_CGA_AUTH"], out["AUTH_IFD"], out["MAC_RB"], out["MAC_CP"], rb, cp))
            << c.name;
        EXPECT_EQ(LastAppError(), c.expectedError) << c.name;
    }
}

// ------------------------------------------------------------ secure messaging on the card

class ProtectedBlock : public ::testing::Test {
protected:
    void SetUp() override {
        readers = std::make_unique<TestbedReaders>(std::vector<CardKind>{CardKind::AcosA05});
        program = std::make_unique<ProgramCard>();
        std::string error;
        engine = StartAcosActivation(MakeContract((*program)->GetChipId(), false), Ca(), error);
        ASSERT_TRUE(engine) << error;
        RunResult r = PrepareAcosStep20(*program, *engine, step20);
        ASSERT_TRUE(r.ok) << r.where;
        std::stringstream s(step20["sig_cert_apdu"]);
        std::string item;
        while (std::getline(s, item, '|')) items.push_back(item.substr(0, item.find(';')));
        ASSERT_GE(items.size(), 4u);
    }
    std::string Tx(const std::string& apdu) { return program->Tx(apdu); }
    // The card as the module saved it.
    std::unique_ptr<CardEmulator> Saved() const { return readers->Saved(); }

    std::unique_ptr<TestbedReaders> readers;
    std::unique_ptr<ProgramCard> program;
    std::unique_ptr<Activation> engine;
    Fields step20;
    std::vector<std::string> items; // SELECT, SELECT, protected writes
};

TEST_F(ProtectedBlock, ProtectedAnswerCarriesTheExpectedMac) {
    EXPECT_EQ(Tx(items[0]), "9000");
    EXPECT_EQ(Tx(items[1]), "9000");
    std::string answer = Tx(items[2]);
    std::string firstMac = step20["sig_cert_resp"].substr(4, 8); // after "x|x|"
    EXPECT_EQ(answer, "990290008E04" + firstMac + "9000");
}

TEST_F(ProtectedBlock, ReplayedCommandEndsTheSession) {
    Tx(items[0]);
    Tx(items[1]);
    ASSERT_EQ(Sw(Tx(items[2])), "9000");
    EXPECT_EQ(Tx(items[2]), "6988") << "same MAC, counter moved on";
    EXPECT_EQ(Tx(items[3]), "6982") << "no session any more";
}

TEST_F(ProtectedBlock, WrongMacEndsTheSession) {
    Tx(items[0]);
    Tx(items[1]);
    std::string forged = items[2];
    forged[forged.size() - 3] = forged[forged.size() - 3] == '0' ? '1' : '0'; // last MAC digit before Le
    EXPECT_EQ(Tx(forged), "6988");
    EXPECT_EQ(Tx(items[2]), "6982");
}

TEST_F(ProtectedBlock, ResetEndsTheSession) {
    program->Reset();
    EXPECT_FALSE((*program)->ExecuteApduBlock(step20["sig_cert_apdu"], step20["sig_cert_resp"], false));
    EXPECT_TRUE(Saved()->Certificates().empty());
}

TEST_F(ProtectedBlock, BlocksRunInOrderAndWriteTheCertificate) {
    Card& card = program->Side();
    ASSERT_TRUE(card.ExecuteApduBlock(step20["sig_cert_apdu"], step20["sig_cert_resp"], false)) << LastAppError();
    ASSERT_TRUE(card.ExecuteApduBlock(step20["sig_pin_puk_apdu"], step20["sig_pin_puk_resp"], false)) << LastAppError();
    auto saved = Saved();
    ASSERT_EQ(saved->Certificates().size(), 1u);
    EXPECT_EQ(saved->Certificates()[0].der, engine->IssuedCertificates()[0]);
}

TEST_F(ProtectedBlock, PinBlockBeforeTheCertificateBlockFailsOnTheMac) {
    EXPECT_FALSE((*program)->ExecuteApduBlock(step20["sig_pin_puk_apdu"], step20["sig_pin_puk_resp"], false));
    EXPECT_EQ(LastAppError(), "apdu response invalid length") << "the card answered 6988 alone";
}

// ------------------------------------------------------------ CardOS

TEST(ProtocolCardos, Step0ChecksVersionAndCertificateFiles) {
    struct Case {
        const char* name;
        const char* field;
        std::string value;
        bool ok;
    } cases[] = {
        {"as read", "", "", true},
        {"no CA certificate file", "C_X509_CA_CS", "6A82", true},
        {"no signature certificate file", "C_X509_CH_DS", "6A82", false},
        {"other status", "C_X509_CA_CS", "6982", false},
        {"other version", "EF_Version", "80020504", false},
        {"version not TLV", "EF_Version", "8005", false},
        {"short challenge", "RND_ICC", "00112233", false},
    };
    TestbedReaders readers({CardKind::CardOS53});
    ProgramCard program;
    for (const Case& c : cases) {
        std::string error, version, chDs, caCs, rndIcc, rndIfd;
        auto engine = StartCardosActivation(MakeContract(program->GetChipId(), true), Ca(), error);
        ASSERT_TRUE(engine) << error;
        ASSERT_TRUE(program->Cardos0(version, chDs, caCs, rndIcc, rndIfd)) << LastAppError();
        Fields in{{"EF_Version", version},
                  {"C_X509_CH_DS", chDs},
                  {"C_X509_CA_CS", caCs},
                  {"RND_ICC", rndIcc},
                  {"RND_IFD", rndIfd}};
        if (*c.field) in[c.field] = c.value;
        Fields out;
        EXPECT_EQ(engine->Step("cardos/step0", in, out, error), c.ok) << c.name << ": " << error;
        EXPECT_EQ(out.count("AUTH_IFD"), c.ok ? 1u : 0u) << c.name;
    }
}

TEST(ProtocolCardos, ForgedAuthIccIsRefused) {
    TestbedReaders readers({CardKind::CardOS53});
    ProgramCard program;
    std::string error, version, chDs, caCs, rndIcc, rndIfd, authIcc;
    auto engine = StartCardosActivation(MakeContract(program->GetChipId(), true), Ca(), error);
    ASSERT_TRUE(engine) << error;
    ASSERT_TRUE(program->Cardos0(version, chDs, caCs, rndIcc, rndIfd));
    Fields out;
    ASSERT_TRUE(engine->Step("cardos/step0",
                             {{"EF_Version", version},
                              {"C_X509_CH_DS", chDs},
                              {"C_X509_CA_CS", caCs},
                              {"RND_ICC", rndIcc},
                              {"RND_IFD", rndIfd}},
                             out, error));
    ASSERT_TRUE(program->Cardos1(out["AUTH_IFD"], authIcc)) << LastAppError();
    EXPECT_FALSE(engine->Step("cardos/step10", {{"AuthIcc", FlipLastDigit(authIcc)}}, out, error));
    EXPECT_EQ(error, "AuthIcc does not verify");
    // The card refuses a forged AUTH_IFD the same way.
    auto card2 = CreateBlankCard(CardKind::CardOS53);
    Tx(*card2, "0084000008");
    EXPECT_EQ(Tx(*card2, "0082008138" + std::string(112, '0') + "00"), "6300");
}

// ------------------------------------------------------------ garbage

TEST(ProtocolGarbage, RandomInputNeverPassesOrCrashes) {
    std::mt19937 rng(20261212);
    const char* acosSteps[] = {"acos/step0", "acos/step10", "acos/step30", "acos/step40"};
    const char* cardosSteps[] = {"cardos/step0",  "cardos/step10", "cardos/step20", "cardos/step40",
                                 "cardos/step50", "cardos/step70", "cardos/step80"};
    const char* names[] = {"PK_ICC_AUTH_CV_Cert", "RND_ICC",      "AUTH_ICC",      "RND_IFD",      "ID_IFD",
                           "RESPONSE_RB",         "RESPONSE_CP",  "VK_DEC",        "AUTH_ICC_DEC", "EF_Version",
                           "C_X509_CH_DS",        "C_X509_CA_CS", "C_X509_CH_AUT", "AuthIcc",      "SMPuKSS"};
    auto randomValue = [&] {
        std::size_t bytes = rng() % 3 == 0 ? rng() % 300 : std::vector<std::size_t>{8, 48, 56, 96, 129}[rng() % 5];
        std::string s;
        const char* alphabet = rng() % 4 == 0 ? "0123456789ABCDEFxyz ;|" : "0123456789ABCDEF";
        std::size_t n = std::strlen(alphabet);
        for (std::size_t i = 0; i < bytes * 2 + (rng() % 8 == 0); ++i) s.push_back(alphabet[rng() % n]);
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        bool cardos = round % 2 == 1;
        std::string error;
        auto engine = cardos ? StartCardosActivation(MakeContract("5A0A00112233445566778899", true), Ca(), error)
                             : StartAcosActivation(MakeContract("0011223344556677", false), Ca(), error);
        ASSERT_TRUE(engine);
        Fields in;
        for (const char* name : names)
            if (rng() % 4 != 0) in[name] = randomValue();
        // Status fields sometimes right, so that later checks are reached.
        if (rng() % 2) in["C_X509_CH_DS"] = in["C_X509_CH_AUT"] = "9000";
        if (rng() % 2) in["EF_Version"] = "80020503";
        const char* step = cardos ? cardosSteps[0] : acosSteps[0];
        Fields out;
        EXPECT_FALSE(engine->Step(step, in, out, error)) << step;
        EXPECT_FALSE(error.empty());
    }
}

TEST(ProtocolGarbage, RandomProtectedResponsesAreRefused) {
    std::mt19937 rng(777);
    // Prefixes that look like protected responses, so the parser goes deep.
    const char* starts[] = {"", "81", "8105", "990290008E04", "8101AA99029000", "81815B", "99029000"};
    TestbedReaders readers({CardKind::AcosA04});
    ProgramCard program;
    for (int round = 0; round < 150; ++round) {
        AcosStep0 run(program);
        Fields out;
        std::string error;
        ASSERT_TRUE(run.engine->Step("acos/step0", run.in, out, error)) << error;
        auto value = [&] {
            std::string s = starts[rng() % 7];
            std::size_t n = rng() % 120;
            for (std::size_t i = 0; i < n; ++i) s += "0123456789ABCDEF"[rng() % 16];
            if (s.size() % 2) s += "0";
            return s;
        };
        Fields in{{"RESPONSE_RB", value()}, {"RESPONSE_CP", value()}};
        EXPECT_FALSE(run.engine->Step("acos/step10", in, out, error)) << in["RESPONSE_RB"];
    }
}
