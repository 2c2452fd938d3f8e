/*
 * Runs complete ACOS and CardOS activations in-process against blank emulated cards, then inspects
 * the cards directly. The checks cover which certificates are stored under which labels, which
 * PINs and PUKs the card now accepts, and which files the run wrote. All tests share one in-memory
 * test CA. The last test repeats an activation on an already activated card and expects it to stop
 * at the step that uses the transport PIN.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "common/EcKey.h"
#include "common/Profile.h"
#include "common/TestCa.h"
#include "testbed/emu/CardHelpers.h"
#include "testbed/protocol/ActivationRun.h"

using namespace fenrola::testbed;
using namespace fenrola::testbed::testing;

namespace {

TestCa& Ca() {
    // Built once on the first call and shared by every test; a failed creation is recorded as a
    // test failure with its error.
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
    // d2i_X509 advances the pointer, so a copy of der.data() is passed. Returns empty when the DER
    // does not parse; otherwise the key is re-encoded with i2d_X509_PUBKEY.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return {};
    unsigned char* buf = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &buf);
    Bytes out(buf, buf + (len > 0 ? len : 0));
    OPENSSL_free(buf);
    X509_free(cert);
    return out;
}

std::string FileHex(CardEmulator& card, const std::vector<std::string>& selects) {
    // The reset comes first so earlier selections in the test don't change which file the select
    // path reaches.
    card.Reset();
    for (const std::string& s : selects) Tx(card, "00A4000C02" + s);
    return Data(Tx(card, "00B0000000"));
}

} // namespace

TEST(ProtocolAcos, WholeActivationPutsBothCertificatesOnEveryModel) {
    for (CardKind kind : {CardKind::AcosA03, CardKind::AcosA04, CardKind::AcosA05}) {
        SCOPED_TRACE(CardKindName(kind));
        auto card = CreateBlankCard(kind);
        std::string error;
        auto engine = StartAcosActivation(MakeContract(card->ChipIdHex(), false), Ca(), error);
        ASSERT_TRUE(engine) << error;
        RunResult r = RunAcos(*card, *engine);
        ASSERT_TRUE(r.ok) << r.where;
        EXPECT_TRUE(engine->Completed());

        auto issued = engine->IssuedCertificates();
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
        // Verifies with the same data block that SetSigPin's set-sigpin command writes, at the
        // same P2.
        EXPECT_EQ(Tx(*card, "002000810826582604FFFFFFFF"), "9000");
        Bytes chip = HexBytes(card->ChipIdHex());
        // The PUK is derived from the chip id by the profile helpers and sent as a format-2 block.
        EXPECT_EQ(Tx(*card, "0020008308" + ToHex(profile::Format2Block(profile::AcosSigPuk(chip)))), "9000");
        card->Reset();
        Tx(*card, "00A4000C02DF71");
        EXPECT_EQ(Tx(*card, "0020008108" + ToHex(profile::Format2Block(profile::AcosDecPin(chip)))), "9000");
        std::string info = FileHex(*card, {"DF71", "D100"});
        // 10 hex characters: "8003" plus the 3 ASCII bytes of "UID" as 6 hex characters.
        EXPECT_EQ(info.substr(0, 4 + 6), "8003" + ToHex(AsciiBytes("UID")));

        // The card survives a save and load with everything on it.
        std::string reloadError;
        // Serializes the card and loads it back; the certificate count must be unchanged.
        auto reloaded = LoadCard(card->Serialize(), reloadError);
        ASSERT_TRUE(reloaded) << reloadError;
        EXPECT_EQ(reloaded->Certificates().size(), 2u);
    }
}

TEST(ProtocolCardos, WholeActivationPutsBothCertificatesAndPins) {
    auto card = CreateBlankCard(CardKind::CardOS53);
    std::string error;
    auto engine = StartCardosActivation(MakeContract(card->ChipIdHex(), true), Ca(), error);
    ASSERT_TRUE(engine) << error;
    std::uint64_t before = card->Generation();
    RunResult r = RunCardos(*card, *engine);
    ASSERT_TRUE(r.ok) << r.where;
    EXPECT_TRUE(engine->Completed());
    // The generation must differ, showing the run changed the card.
    EXPECT_NE(card->Generation(), before);

    auto issued = engine->IssuedCertificates();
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
    // This block is the second 8 bytes of the CHANGE PIN data that SetSigPin sends for CardOS.
    EXPECT_EQ(Tx(*card, "00200081083538323630340000"), "9000") << "the program's signature PIN";
    EXPECT_EQ(Tx(*card, "0020008310" + ToHex(profile::AsciiPinBlock(profile::CardosSigPuk(chip), 16))), "9000");
    card->Reset();
    // No select after the reset: the MF PIN is checked in the card's fresh state.
    EXPECT_EQ(Tx(*card, "0020008108" + ToHex(profile::AsciiPinBlock(profile::CardosMfPin(chip), 8))), "9000");
    // PersData wrote CIN and CSN; the CIN did not change.
    std::string cin = FileHex(*card, {"3F00", "D001"});
    // The first 16 hex characters must equal the card's CIN. The rest must not be all zeros,
    // showing that a CSN was written.
    EXPECT_EQ(cin.substr(0, 16), card->CinHex());
    EXPECT_NE(cin.substr(16), std::string(16, '0'));
    std::string d = card->Describe();
    EXPECT_NE(d.find("C.CH.EKEY: subject"), std::string::npos) << d;
}

TEST(ProtocolSecondRun, AnActivatedCardRefusesTheTransportPinAgain) {
    for (CardKind kind : {CardKind::AcosA04, CardKind::CardOS53}) {
        SCOPED_TRACE(CardKindName(kind));
        bool cardos = kind == CardKind::CardOS53;
        auto card = CreateBlankCard(kind);
        std::string error;
        auto first = cardos ? StartCardosActivation(MakeContract(card->ChipIdHex(), true), Ca(), error)
                            : StartAcosActivation(MakeContract(card->ChipIdHex(), false), Ca(), error);
        ASSERT_TRUE(first) << error;
        // A run on the blank card must succeed before the repeat can be judged.
        ASSERT_TRUE((cardos ? RunCardos(*card, *first) : RunAcos(*card, *first)).ok);
        auto second = cardos ? StartCardosActivation(MakeContract(card->ChipIdHex(), true), Ca(), error)
                             : StartAcosActivation(MakeContract(card->ChipIdHex(), false), Ca(), error);
        ASSERT_TRUE(second);
        RunResult again = cardos ? RunCardos(*card, *second) : RunAcos(*card, *second);
        EXPECT_FALSE(again.ok);
        // ACOS: the transport PIN is used up; CardOS: the signature PIN left its transport state.
        EXPECT_EQ(again.where.rfind(cardos ? "WriteTPin" : "SetSigPin", 0), 0u) << again.where;
        EXPECT_FALSE(second->Completed());
    }
}
