// Whole activations by the program's card side through the module: the
// protected commands that write the certificates pass C_CardTransmit, so the
// certificate objects must follow the card and its state must survive a new
// start of the module.
#include <gtest/gtest.h>

#include "SimSupport.h"
#include "common/TestCa.h"
#include "lib/slCertificate.h"
#include "p11/AtomicFile.h"
#include "testbed/protocol/ActivationRun.h"

namespace fenrola::testbed::p11test {
namespace {

using fenrola::testbed::testing::MakeContract;
using fenrola::testbed::testing::RunAcos;
using fenrola::testbed::testing::RunCardos;
using fenrola::testbed::testing::RunResult;
using fenrola::testsupport::ProgramCard;
using fenrola::testsupport::RunningModule;

// A function-local static, so one module object is built on first use and shared by every call in
// this file.
LoadedModule& M() {
    static LoadedModule module;
    return module;
}

Bytes ReadCertificate(CK_SESSION_HANDLE session, const std::string& label) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    // Searches for certificate objects with exactly this label.
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE found[10];
    CK_ULONG count = 0;
    // Any failing call or a number of matches other than one gives empty Bytes.
    if (M().FindObjectsInit(session, templ, 2) != CKR_OK || M().FindObjects(session, found, 10, &count) != CKR_OK ||
        M().FindObjectsFinal(session) != CKR_OK || count != 1)
        return {};
    // The value is read into a fixed 5012-byte buffer; a longer value makes the call fail and
    // returns empty Bytes, and a shorter one is trimmed to the length the module reports.
    Bytes value(5012);
    CK_ATTRIBUTE attr[] = {{CKA_VALUE, value.data(), value.size()}};
    if (M().GetAttributeValue(session, found[0], attr, 1) != CKR_OK) return {};
    value.resize(attr[0].ulValueLen);
    return value;
}

TEST(ActivationThroughModuleTest, IssuedCertificatesBecomeObjectsAndStay) {
    std::string error;
    std::unique_ptr<TestCa> ca = TestCa::CreateInMemory(error);
    ASSERT_TRUE(ca) << error;
    // Runs once for each family that can be activated.
    for (CardKind kind : {CardKind::AcosA04, CardKind::CardOS53}) {
        SCOPED_TRACE(CardKindName(kind));
        SimFolder sim;
        std::unique_ptr<CardEmulator> blank = CreateBlankCard(kind);
        const std::string chipId = blank->ChipIdHex();
        sim.Config().readers.push_back({});
        // The serialized blank card becomes the file of the only reader, and Write puts the
        // configuration on disk before any module starts.
        sim.Config().readers.back().card = sim.AddCardFile("card.card", blank->Serialize());
        sim.Write();
        std::vector<Bytes> issued;
        {
            RunningModule module;
            ProgramCard program;
            Quarvel::slCertificate cert;
            EXPECT_FALSE(program.Token().GetCertificate(true, cert)) << "a blank card has none";

            bool cardos = kind == CardKind::CardOS53;
            auto engine = cardos ? StartCardosActivation(MakeContract(chipId, true), *ca, error)
                                 : StartAcosActivation(MakeContract(chipId, false), *ca, error);
            ASSERT_TRUE(engine) << error;
            RunResult run = cardos ? RunCardos(program, *engine) : RunAcos(program, *engine);
            ASSERT_TRUE(run.ok) << run.where;
            // The first issued certificate is the signature one, GetCertificate(true), and the
            // second is the other, GetCertificate(false).
            issued = engine->IssuedCertificates();
            ASSERT_EQ(issued.size(), 2u);
            // In the same session, right after the writes.
            ASSERT_TRUE(program.Token().GetCertificate(true, cert));
            EXPECT_EQ(HexOf(cert.ToBin()), HexOf(issued[0]));
            ASSERT_TRUE(program.Token().GetCertificate(false, cert));
            EXPECT_EQ(HexOf(cert.ToBin()), HexOf(issued[1]));
        }

        // A new start reads the activated card from its file.
        CK_SESSION_HANDLE session = 0;
        // A new Initialize has to load the card from its file, so finding C.CH.SIG here shows the
        // writes were saved.
        ASSERT_EQ(M().Initialize(nullptr), CKR_OK);
        ASSERT_EQ(M().OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        EXPECT_EQ(HexOf(ReadCertificate(session, "C.CH.SIG")), HexOf(issued[0]));
        ASSERT_EQ(M().Finalize(nullptr), CKR_OK);
        std::string state;
        // Reading the card file itself confirms that both certificates were saved to it.
        ASSERT_TRUE(p11::ReadWholeFile(sim.Path("cards/card.card"), state, error));
        std::unique_ptr<CardEmulator> saved = LoadCard(state, error);
        ASSERT_TRUE(saved) << error;
        EXPECT_EQ(saved->Certificates().size(), 2u);
    }
}

} // namespace
} // namespace fenrola::testbed::p11test
