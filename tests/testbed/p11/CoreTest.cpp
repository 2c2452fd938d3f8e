// The module core with a card double whose certificate a command can write,
// which the emulated cards allow only under secure messaging.
#include <gtest/gtest.h>

#include <cstring>

#include "SimSupport.h"
#include "p11/AtomicFile.h"
#include "p11/SimModule.h"

namespace fenrola::testbed::p11test {
namespace {

// State text: "fake" or "fake <certificate hex>". UPDATE BINARY (D6) writes
// the signature certificate, ERASE BINARY (0E) removes it.
class FakeCard : public CardEmulator {
public:
    // Only Transmit changes cert_, and Serialize, Certificates and Generation report it.
    explicit FakeCard(Bytes cert) : cert_(std::move(cert)) {}
    CardKind Kind() const override { return CardKind::AcosA03; }
    Bytes Atr() const override { return Hex("3BBF11008131FE45455041"); }
    Bytes Reset() override { return Atr(); }
    // An APDU longer than the five header bytes with instruction D6 stores everything after the
    // header as the certificate. One of at least four bytes with instruction 0E clears it. Any
    // other command leaves state and generation alone. Every command answers 9000.
    Bytes Transmit(const Bytes& apdu) override {
        if (apdu.size() > 5 && apdu[1] == 0xD6) {
            cert_.assign(apdu.begin() + 5, apdu.end());
            // Only these two branches raise the generation, so a command such as GET CHALLENGE
            // leaves it unchanged.
            ++generation_;
        } else if (apdu.size() >= 4 && apdu[1] == 0x0E) {
            cert_.clear();
            ++generation_;
        }
        return Hex("9000");
    }
    std::string TokenModel() const override { return "ACOS EMV-A03"; }
    std::string ChipIdHex() const override { return "0102030405060708"; }
    std::string CinHex() const override { return "1122334455667788"; }
    std::vector<CertificateObject> Certificates() const override {
        if (cert_.empty()) return {};
        return {CertificateObject{"C.CH.SIG", cert_}};
    }
    std::uint64_t Generation() const override { return generation_; }
    // Produces exactly the text ParseFake accepts, so a saved file reloads to the same
    // certificate.
    std::string Serialize() const override { return cert_.empty() ? "fake" : "fake " + HexOf(cert_); }
    std::string Describe() const override { return "fake card"; }

private:
    Bytes cert_;
    // Starts at 1 and rises by one per changing command.
    std::uint64_t generation_ = 1;
};

// The card parser handed to SimModule. "fake" gives a blank card, and "fake " plus hex decodes the
// rest as the certificate. Other text sets error and returns nullptr.
std::unique_ptr<CardEmulator> ParseFake(const std::string& text, std::string& error) {
    if (text == "fake") return std::make_unique<FakeCard>(Bytes{});
    if (text.rfind("fake ", 0) == 0) return std::make_unique<FakeCard>(Hex(text.substr(5)));
    error = "not a fake card";
    return nullptr;
}

class CoreTest : public ::testing::Test {
protected:
    // The order matters: the reader and its card file are written before Initialize, because
    // Initialize is given the configuration. The session on slot 0 is opened only once the module
    // is up.
    void SetUp() override {
        sim.Config().readers.push_back({});
        sim.Config().readers.back().card = sim.AddCardFile("fake.card", "fake");
        sim.Write();
        ASSERT_EQ(module.Initialize(nullptr), CKR_OK);
        ASSERT_EQ(module.OpenSession(0, CKF_SERIAL_SESSION, &session), CKR_OK);
    }
    void TearDown() override { EXPECT_EQ(module.Finalize(nullptr), CKR_OK); }

    // Copies the command into a mutable buffer for CardTransmit. Sixteen bytes is ample for the
    // double's two-byte reply.
    CK_RV Send(const Bytes& command) {
        Bytes in = command;
        CK_BYTE out[16];
        CK_ULONG length = sizeof out;
        return module.CardTransmit(session, in.data(), in.size(), out, &length);
    }
    std::vector<CK_OBJECT_HANDLE> FindSig() {
        // Length 8 is "C.CH.SIG" without its terminator. At most four handles are read.
        CK_ATTRIBUTE templ[] = {{CKA_LABEL, const_cast<char*>("C.CH.SIG"), 8}};
        CK_OBJECT_HANDLE found[4];
        CK_ULONG count = 0;
        EXPECT_EQ(module.FindObjectsInit(session, templ, 1), CKR_OK);
        EXPECT_EQ(module.FindObjects(session, found, 4, &count), CKR_OK);
        EXPECT_EQ(module.FindObjectsFinal(session), CKR_OK);
        return std::vector<CK_OBJECT_HANDLE>(found, found + count);
    }
    std::string SavedState() {
        std::string text, error;
        EXPECT_TRUE(p11::ReadWholeFile(sim.Path("cards/fake.card"), text, error)) << error;
        return text;
    }

    SimFolder sim;
    p11::SimModule module{ParseFake};
    CK_SESSION_HANDLE session = 0;
};

TEST_F(CoreTest, CertificateWrittenByACommandBecomesAnObjectAndIsSaved) {
    EXPECT_TRUE(FindSig().empty());
    const Bytes der = MakeCertificate("Written", 99);
    // Four header bytes: class 00, instruction D6, two zero parameter bytes.
    Bytes update = Hex("00D60000");
    update.push_back(0); // length byte is not checked by the double
    update.insert(update.end(), der.begin(), der.end());
    ASSERT_EQ(Send(update), CKR_OK);

    std::vector<CK_OBJECT_HANDLE> sig = FindSig();
    ASSERT_EQ(sig.size(), 1u);
    std::vector<CK_BYTE> value(der.size());
    CK_ATTRIBUTE attr[] = {{CKA_VALUE, value.data(), value.size()}};
    ASSERT_EQ(module.GetAttributeValue(session, sig[0], attr, 1), CKR_OK);
    EXPECT_EQ(HexOf(Bytes(value.begin(), value.end())), HexOf(der));
    // The file already holds the new certificate once the command returns, so the changed card is
    // saved during CardTransmit.
    EXPECT_EQ(SavedState(), "fake " + HexOf(der));

    // Erased again: the handle goes with the object.
    ASSERT_EQ(Send(Hex("000E0000")), CKR_OK);
    // Erasing removes the object, so the handle found before now fails with
    // CKR_OBJECT_HANDLE_INVALID.
    EXPECT_EQ(module.GetAttributeValue(session, sig[0], attr, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_TRUE(FindSig().empty());
    EXPECT_EQ(SavedState(), "fake");
}

// The card file is deleted first, so any write would recreate it. GET CHALLENGE does not change
// the double, and the file must stay absent.
TEST_F(CoreTest, CommandWithoutChangeLeavesTheFileAlone) {
    std::filesystem::remove(sim.Path("cards/fake.card"));
    ASSERT_EQ(Send(Hex("0084000008")), CKR_OK);
    EXPECT_FALSE(std::filesystem::exists(sim.Path("cards/fake.card")));
}

// Two processes with the module loaded share the card files (two module
// instances stand for them here): each command runs on the card as the other
// left it, so neither works on a stale copy and overwrites the other's change.
TEST(SharedCardTest, EachCommandSeesWhatTheOtherModuleWroteToTheCard) {
    SimFolder sim;
    sim.Config().readers.push_back({});
    sim.Config().readers.back().card = sim.AddCardFile("fake.card", "fake");
    sim.Write();
    // Two module objects on one folder stand for two processes. Both read the blank card when they
    // are initialized, before either sends a command.
    p11::SimModule a{ParseFake}, b{ParseFake};
    CK_SESSION_HANDLE sa = 0, sb = 0;
    // Both loaded the blank card before either sent a command.
    ASSERT_EQ(a.Initialize(nullptr), CKR_OK);
    ASSERT_EQ(b.Initialize(nullptr), CKR_OK);
    ASSERT_EQ(a.OpenSession(0, CKF_SERIAL_SESSION, &sa), CKR_OK);
    ASSERT_EQ(b.OpenSession(0, CKF_SERIAL_SESSION, &sb), CKR_OK);
    auto send = [](p11::SimModule& m, CK_SESSION_HANDLE s, Bytes command) {
        CK_BYTE out[16];
        CK_ULONG length = sizeof out;
        return m.CardTransmit(s, command.data(), command.size(), out, &length);
    };
    auto sig = [](p11::SimModule& m, CK_SESSION_HANDLE s) {
        CK_ATTRIBUTE templ[] = {{CKA_LABEL, const_cast<char*>("C.CH.SIG"), 8}};
        CK_OBJECT_HANDLE found[4];
        CK_ULONG count = 0;
        EXPECT_EQ(m.FindObjectsInit(s, templ, 1), CKR_OK);
        EXPECT_EQ(m.FindObjects(s, found, 4, &count), CKR_OK);
        EXPECT_EQ(m.FindObjectsFinal(s), CKR_OK);
        if (count != 1) return Bytes{};
        CK_BYTE value[2048];
        CK_ATTRIBUTE attr[] = {{CKA_VALUE, value, sizeof value}};
        EXPECT_EQ(m.GetAttributeValue(s, found[0], attr, 1), CKR_OK);
        return Bytes(value, value + attr[0].ulValueLen);
    };
    // Reads the card file straight from disk, independent of either module.
    auto saved = [&] {
        std::string text, error;
        EXPECT_TRUE(p11::ReadWholeFile(sim.Path("cards/fake.card"), text, error)) << error;
        return text;
    };
    // The five-byte header ends in a zero length byte, which the double ignores.
    auto write = [](const Bytes& der) {
        Bytes update = Hex("00D6000000");
        update.insert(update.end(), der.begin(), der.end());
        return update;
    };
    const Bytes x = MakeCertificate("Written by A", 1);
    const Bytes y = MakeCertificate("Written by B", 2);

    ASSERT_EQ(send(a, sa, write(x)), CKR_OK);
    // A's write reaches the shared file during the command.
    EXPECT_EQ(saved(), "fake " + HexOf(x));
    // B's next command runs on A's card, and its objects follow.
    ASSERT_EQ(send(b, sb, Hex("0084000008")), CKR_OK);
    EXPECT_EQ(HexOf(sig(b, sb)), HexOf(x));
    ASSERT_EQ(send(b, sb, write(y)), CKR_OK);
    EXPECT_EQ(saved(), "fake " + HexOf(y));
    // A's copy is stale now; a command that changes nothing must not write it back.
    ASSERT_EQ(send(a, sa, Hex("0084000008")), CKR_OK);
    EXPECT_EQ(saved(), "fake " + HexOf(y));
    EXPECT_EQ(HexOf(sig(a, sa)), HexOf(y));
    // A's erase acts on y as reloaded from the file, and the file then reads "fake".
    ASSERT_EQ(send(a, sa, Hex("000E0000")), CKR_OK);
    EXPECT_EQ(saved(), "fake");
    // B sees the erase only after its next command, which brings its object list in line with the
    // file.
    ASSERT_EQ(send(b, sb, Hex("0084000008")), CKR_OK);
    EXPECT_TRUE(sig(b, sb).empty());
    EXPECT_EQ(a.Finalize(nullptr), CKR_OK);
    EXPECT_EQ(b.Finalize(nullptr), CKR_OK);
}

} // namespace
} // namespace fenrola::testbed::p11test
