// Whole activations: the program's card side against the engine in-process,
// then the card as the module saved it.
#include <gtest/gtest.h>

#include "common/EcKey.h"
#include "common/OpenSslPtr.h"
#include "common/Profile.h"
#include "common/TestCa.h"
#include "testbed/emu/CardHelpers.h"
#include "testbed/protocol/ActivationRun.h"

using namespace fenrola::testbed;
using namespace fenrola::testbed::testing;
using fenrola::testsupport::TestbedReaders;

namespace {

TestCa& Ca() {
    static std::unique_ptr<TestCa> ca = [] {
        std::string error;
        auto made = TestCa::CreateInMemory(error);
        EXPECT_TRUE(made) << error;
        return made;
    }();
    return *ca;
}

// The SubjectPublicKeyInfo inside a certificate.
Bytes CertKey(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return {};
    unsigned char* buf = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &buf);
    OpenSslString owner(reinterpret_cast<char*>(buf));
    return Bytes(buf, buf + (len > 0 ? len : 0));
}

// The engine's certificates after a whole activation of a blank card of this
// kind by the program's card side; the card as the module saved it.
struct Activated {
    std::vector<Bytes> issued;
    std::unique_ptr<CardEmulator> card;
};

Activated Activate(CardKind kind) {
    const bool cardos = kind == CardKind::CardOS53;
    TestbedReaders readers({kind});
    Activated result;
    {
        ProgramCard program;
        std::string error;
        auto engine = cardos ? StartCardosActivation(MakeContract(program->GetChipId(), true), Ca(), error)
                             : StartAcosActivation(MakeContract(program->GetChipId(), false), Ca(), error);
        EXPECT_TRUE(engine) << error;
        if (!engine) return result;
        RunResult r = cardos ? RunCardos(program, *engine) : RunAcos(program, *engine);
        EXPECT_TRUE(r.ok) << r.where;
        EXPECT_TRUE(engine->Completed());
        result.issued = engine->IssuedCertificates();
    }
    result.card = readers.Saved();
    return result;
}

std::string FileHex(CardEmulator& card, const std::vector<std::string>& selects) {
    card.Reset();
    for (const std::string& s : selects) Tx(card, "00A4000C02" + s);
    return Data(Tx(card, "00B0000000"));
}

} // namespace

TEST(ProtocolAcos, WholeActivationPutsBothCertificatesOnEveryModel) {
    for (CardKind kind : {CardKind::AcosA03, CardKind::AcosA04, CardKind::AcosA05}) {
        SCOPED_TRACE(CardKindName(kind));
        Activated run = Activate(kind);
        ASSERT_TRUE(run.card);
        const auto& issued = run.issued;
        auto& card = run.card;
        ASSERT_EQ(issued.size(), 2u);
        auto onCard = card->Certificates();
        ASSERT_EQ(onCard.size(), 2u);
        EXPECT_EQ(onCard[0].label, "C.CH.SIG");
        EXPECT_EQ(onCard[0].der, issued[0]);
        EXPECT_EQ(onCard[1].label, "C.CH.EKEY");
        EXPECT_EQ(onCard[1].der, issued[1]);
        // Each certificate is for the card's own key.
        EXPECT_EQ(CertKey(issued[1]), HexBytes(FileHex(*card, {"DF71", "C003"})));

        // The signature PIN is the program's, the service's PUK stayed.
        card->Reset();
        Tx(*card, "00A4000C02DF01");
        EXPECT_EQ(Tx(*card, "002000810826582604FFFFFFFF"), "9000");
        Bytes chip = HexBytes(card->ChipIdHex());
        EXPECT_EQ(Tx(*card, "0020008308" + ToHex(profile::Format2Block(profile::AcosSigPuk(chip)))), "9000");
        card->Reset();
        Tx(*card, "00A4000C02DF71");
        EXPECT_EQ(Tx(*card, "0020008108" + ToHex(profile::Format2Block(profile::AcosDecPin(chip)))), "9000");
        std::string info = FileHex(*card, {"DF71", "D100"});
        EXPECT_EQ(info.substr(0, 4 + 6), "8003" + ToHex(AsciiBytes("UID")));

        // The card survives a save and load with everything on it.
        std::string reloadError;
        auto reloaded = LoadCard(card->Serialize(), reloadError);
        ASSERT_TRUE(reloaded) << reloadError;
        EXPECT_EQ(reloaded->Certificates().size(), 2u);
    }
}

TEST(ProtocolCardos, WholeActivationPutsBothCertificatesAndPins) {
    Activated run = Activate(CardKind::CardOS53);
    ASSERT_TRUE(run.card);
    const auto& issued = run.issued;
    auto& card = run.card;
    auto onCard = card->Certificates();
    ASSERT_EQ(issued.size(), 2u);
    ASSERT_EQ(onCard.size(), 2u);
    EXPECT_EQ(onCard[0].label, "C.CH.SIG");
    EXPECT_EQ(onCard[0].der, issued[0]);
    EXPECT_EQ(onCard[1].label, "C.CH.EKEY");
    EXPECT_EQ(onCard[1].der, issued[1]);

    Bytes chip = HexBytes(card->ChipIdHex());
    card->Reset();
    Tx(*card, "00A4040C07A0000001184543");
    EXPECT_EQ(Tx(*card, "00200081083538323630340000"), "9000") << "the program's signature PIN";
    EXPECT_EQ(Tx(*card, "0020008310" + ToHex(profile::AsciiPinBlock(profile::CardosSigPuk(chip), 16))), "9000");
    card->Reset();
    EXPECT_EQ(Tx(*card, "0020008108" + ToHex(profile::AsciiPinBlock(profile::CardosMfPin(chip), 8))), "9000");
    // PersData wrote CIN and CSN; the CIN did not change.
    std::string cin = FileHex(*card, {"3F00", "D001"});
    EXPECT_EQ(cin.substr(0, 16), card->CinHex());
    EXPECT_NE(cin.substr(16), std::string(16, '0'));
    std::string d = card->Describe();
    EXPECT_NE(d.find("C.CH.EKEY: subject"), std::string::npos) << d;
}

TEST(ProtocolSecondRun, AnActivatedCardRefusesTheTransportPinAgain) {
    for (CardKind kind : {CardKind::AcosA04, CardKind::CardOS53}) {
        SCOPED_TRACE(CardKindName(kind));
        const bool cardos = kind == CardKind::CardOS53;
        TestbedReaders readers({kind});
        ProgramCard program;
        const ContractInfo contract = MakeContract(program->GetChipId(), cardos);
        std::string error;
        auto first = cardos ? StartCardosActivation(contract, Ca(), error) : StartAcosActivation(contract, Ca(), error);
        ASSERT_TRUE(first) << error;
        ASSERT_TRUE((cardos ? RunCardos(program, *first) : RunAcos(program, *first)).ok);
        auto second =
            cardos ? StartCardosActivation(contract, Ca(), error) : StartAcosActivation(contract, Ca(), error);
        ASSERT_TRUE(second);
        RunResult again = cardos ? RunCardos(program, *second) : RunAcos(program, *second);
        EXPECT_FALSE(again.ok);
        // ACOS: the transport PIN is used up; CardOS: the signature PIN left its transport state.
        EXPECT_EQ(again.where.rfind(cardos ? "WriteTPin" : "SetSigPin", 0), 0u) << again.where;
        EXPECT_FALSE(second->Completed());
    }
}
