// ServerCommunication against the testbed activation service over verified
// TLS, and the first steps of each card family with an emulated card.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "card/Card.h"
#include "emu/CardEmulator.h"
#include "lib/Logging.h"
#include "lib/http/HttpLogging.h"
#include "lib/scPKCS11.h"
#include "server/ServerCommunication.h"
#include "support/AppLog.h"
#include "support/TempDir.h"
#include "support/TestServiceProcess.h"

using fenrola::testsupport::ScopedEnv;
using fenrola::testsupport::TempDir;
using fenrola::testsupport::TestServiceProcess;
using fenrola::testsupport::Logger;
using fenrola::testsupport::RoutedAppLog;

namespace {

const char* const kAcosChip = "0011223344556677";
const char* const kCardosChip = "5A0A00112233445566778899";

class ServerLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Log = std::make_unique<RoutedAppLog>(m_Dir / "live", 100000);
    }

    void TearDown() override {
        m_Service.reset();
        m_Log.reset();
    }

    // Chips listed in activatedChips count as activated before.
    void StartService(const std::vector<std::string>& activatedChips = {}) {
        const std::string state = m_Dir / "state";
        if (!activatedChips.empty()) {
            std::filesystem::create_directories(state);
            std::ofstream file(state + "/activated.txt");
            for (const auto& chip : activatedChips) file << chip << "\n";
        }
        m_Service = std::make_unique<TestServiceProcess>(state);
        ASSERT_TRUE(m_Service->Started()) << m_Service->Error();
        m_Url = std::make_unique<ScopedEnv>("FENROLA_SERVICE_URL", m_Service->BaseUrl());
        m_Bundle = std::make_unique<ScopedEnv>("FENROLA_CA_BUNDLE", m_Service->CaFile());
    }

    std::vector<std::string> Errors() const {
        std::vector<std::string> errors;
        for (const auto& entry : Logger()->GetLogBuffer())
            if (entry.type == Quarvel::DBG_ERROR) errors.insert(errors.begin(), entry.message);
        return errors;
    }

    // A simulated reader holding a blank card of this kind.
    void InsertBlankCard(fenrola::testbed::CardKind kind) {
        const std::string sim = m_Dir / "sim";
        std::filesystem::create_directories(sim + "/cards");
        auto card = fenrola::testbed::CreateBlankCard(kind);
        ASSERT_NE(card, nullptr);
        std::ofstream(sim + "/cards/r0.card") << card->Serialize();
        std::ofstream(sim + "/sim.conf") << "[reader]\ncard = cards/r0.card\n";
        m_Sim = std::make_unique<ScopedEnv>("SELVIO_SIM_CONFIG", sim + "/sim.conf");
    }

    TempDir m_Dir;
    std::unique_ptr<RoutedAppLog> m_Log;
    std::unique_ptr<TestServiceProcess> m_Service;
    std::unique_ptr<ScopedEnv> m_Url;
    std::unique_ptr<ScopedEnv> m_Bundle;
    std::unique_ptr<ScopedEnv> m_Sim;
};

TEST_F(ServerLiveTest, SessionAndContractForEachFamily) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    struct Case {
        const char* family;
        bool (*contract)(ServerCommunication&, int&);
    };
    const Case cases[] = {
        {"ACOS",
         [](ServerCommunication& s, int& r) {
             return s.CreateContract("UID", "ATU12345678", "office@example.at", kAcosChip, 5, r);
         }},
        {"CardOS",
         [](ServerCommunication& s, int& r) {
             return s.CreateContract2("GLN", "9012345678901", "office@example.at", kCardosChip, "CARDOS", "5.3", r);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        ServerCommunication server;
        EXPECT_EQ(server.GetBaseUrl(), m_Service->BaseUrl());
        ASSERT_TRUE(server.CreateSession());
        EXPECT_FALSE(server.GetSessionId().empty());
        int result = -7;
        EXPECT_TRUE(c.contract(server, result));
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(server.DeleteSession());
        // Closed on the service's side: a second close finds no session.
        EXPECT_FALSE(server.DeleteSession());
        EXPECT_EQ(Errors().back(), "error in webcall delete session invalid statuscode=404");
    }
}

TEST_F(ServerLiveTest, ActivatedChipGetsResult100) {
    ASSERT_NO_FATAL_FAILURE(StartService({kAcosChip}));
    ServerCommunication server;
    ASSERT_TRUE(server.CreateSession());
    int result = -7;
    EXPECT_FALSE(server.CreateContract("UID", "ATU12345678", "office@example.at", kAcosChip, 5, result));
    EXPECT_EQ(result, 100);
    EXPECT_EQ(Errors().back(), "error create contract");
    EXPECT_TRUE(server.DeleteSession());
}

// The card is opened as the workflow opens it; values pass between card and
// service unchanged.
class CardOnToken {
public:
    CardOnToken() {
        m_Token.init();
        std::vector<Quarvel::SlotStruct*> slots;
        m_Ready = m_Token.GetSlots(slots, true) && slots.size() == 1 && m_Token.OpenSession(0, false) &&
                  m_Token.LoadCardType();
        m_Card.SetPKCS11(&m_Token);
    }
    ~CardOnToken() {
        m_Token.CloseSession();
        m_Token.destroy();
    }
    bool Ready() const { return m_Ready; }
    Quarvel::scPKCS11& Token() { return m_Token; }
    Card& GetCard() { return m_Card; }

private:
    Quarvel::scPKCS11 m_Token;
    Card m_Card;
    bool m_Ready = false;
};

TEST_F(ServerLiveTest, AcosFirstStepsWithAnEmulatedCard) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    InsertBlankCard(fenrola::testbed::CardKind::AcosA05);
    CardOnToken token;
    ASSERT_TRUE(token.Ready());
    ASSERT_TRUE(token.Token().IsAcos());
    Card& card = token.GetCard();
    ASSERT_TRUE(card.Init());

    ServerCommunication server;
    ASSERT_TRUE(server.CreateSession());
    int result = -7;
    ASSERT_TRUE(server.CreateContract("UID", "ATU12345678", "office@example.at", card.GetChipId(), card.AcosVers(),
                                      result));
    EXPECT_EQ(result, 0);

    std::string cert, rndIcc, authIcc, rndIfd, idIfd;
    ASSERT_TRUE(card.ReadPubKeys0(cert, rndIcc, authIcc, rndIfd, idIfd));
    std::string pkCgaAuth, authIfd, macRb, macCp;
    ASSERT_TRUE(server.Acos0(cert, rndIcc, authIcc, rndIfd, idIfd, pkCgaAuth, authIfd, macRb, macCp));
    std::string responseRb, responseCp;
    ASSERT_TRUE(card.ReadPubKeys1(pkCgaAuth, authIfd, macRb, macCp, responseRb, responseCp));
    EXPECT_TRUE(server.Acos10(responseRb, responseCp));
    EXPECT_TRUE(server.DeleteSession());
    EXPECT_TRUE(Errors().empty()) << Errors().front();
}

TEST_F(ServerLiveTest, CardosFirstStepsWithAnEmulatedCard) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    InsertBlankCard(fenrola::testbed::CardKind::CardOS53);
    CardOnToken token;
    ASSERT_TRUE(token.Ready());
    ASSERT_TRUE(token.Token().IsCardOS());
    Card& card = token.GetCard();
    ASSERT_TRUE(card.InitCardOS());

    ServerCommunication server;
    ASSERT_TRUE(server.CreateSession());
    int result = -7;
    ASSERT_TRUE(server.CreateContract2("Steuernummer", "12-345/6789", "office@example.at", card.GetChipId(),
                                       card.ChipType(), card.ChipVersion(), result));
    EXPECT_EQ(result, 0);

    std::string version, chDs, caCs, rndIcc, rndIfd;
    ASSERT_TRUE(card.Cardos0(version, chDs, caCs, rndIcc, rndIfd));
    std::string authIfd;
    ASSERT_TRUE(server.Cardos0(version, chDs, caCs, rndIcc, rndIfd, authIfd));
    std::string authIcc;
    ASSERT_TRUE(card.Cardos1(authIfd, authIcc));
    std::string macRequest;
    ASSERT_TRUE(server.Cardos10(authIcc, macRequest));
    std::string smPuKss;
    ASSERT_TRUE(card.Cardos2(macRequest, smPuKss));
    EXPECT_TRUE(server.Cardos20(smPuKss));
    EXPECT_TRUE(server.DeleteSession());
    EXPECT_TRUE(Errors().empty()) << Errors().front();
}

} // namespace
