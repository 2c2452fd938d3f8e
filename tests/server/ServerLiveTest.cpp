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
#include "support/TestbedPlace.h"

using namespace fenrola::testsupport;

namespace {

const char* const kAcosChip = "0011223344556677";
const char* const kCardosChip = "5A0A00112233445566778899";

// Fixture giving each test a fresh temporary directory, logger 0 routed to a file there, and a
// testbed place whose service is started by the test itself through StartService.
class ServerLiveTest : public ::testing::Test {
protected:
    // The log file is m_Dir/"live", and 100000 serves both as the file size and as the buffer size
    // that RoutedAppLog passes to LogToBuffer.
    void SetUp() override { m_Log = std::make_unique<RoutedAppLog>(m_Dir / "live", 100000); }

    void TearDown() override {
        // The service is stopped while the log routing is still installed; the routing is then
        // undone by resetting m_Log.
        m_Place.StopService();
        m_Log.reset();
    }

    // Chips listed in activatedChips count as activated before.
    void StartService(const std::vector<std::string>& activatedChips = {}) {
        // With no chips given, no state file is written at all.
        if (!activatedChips.empty()) {
            std::filesystem::create_directories(m_Place.StateDir());
            // One chip id per line; the stream closes at the end of this block, so the file is
            // complete before StartService runs.
            std::ofstream file(m_Place.StateDir() + "/activated.txt");
            for (const auto& chip : activatedChips) file << chip << "\n";
        }
        m_Place.StartService();
    }

    // A simulated reader holding a blank card of this kind.
    void InsertBlankCard(fenrola::testbed::CardKind kind) {
        // A failed ASSERT here only returns from this void helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test.
        ASSERT_TRUE(m_Place.Tool("init 1"));
        ASSERT_TRUE(m_Place.Tool(std::string("create 0 ") + fenrola::testbed::CardKindName(kind)));
    }

    // Members are destroyed in reverse order, so the temporary directory holding the log file
    // outlives m_Log and m_Place.
    TempDir m_Dir;
    std::unique_ptr<RoutedAppLog> m_Log;
    TestbedPlace m_Place;
};

TEST_F(ServerLiveTest, SessionAndContractForEachFamily) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    // Captureless lambdas convert to the plain function pointer, so both contract calls share one
    // table and one session lifecycle below.
    struct Case {
        const char* family;
        bool (*contract)(ServerCommunication&, int&);
    };
    const Case cases[] = {
        {"ACOS", [](ServerCommunication& s,
                    int& r) { return s.CreateContract("UID", "ATU12345678", "office@example.at", kAcosChip, 5, r); }},
        {"CardOS",
         [](ServerCommunication& s, int& r) {
             return s.CreateContract2("GLN", "9012345678901", "office@example.at", kCardosChip, "CARDOS", "5.3", r);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        ServerCommunication server;
        EXPECT_EQ(server.GetBaseUrl(), m_Place.Service().BaseUrl());
        ASSERT_TRUE(server.CreateSession());
        EXPECT_FALSE(server.GetSessionId().empty());
        // Seeded with a value neither call is expected to report, so an out-parameter left
        // untouched fails the check against 0.
        int result = -7;
        EXPECT_TRUE(c.contract(server, result));
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(server.DeleteSession());
        // Closed on the service's side: a second close finds no session.
        EXPECT_FALSE(server.DeleteSession());
        // LastAppError returns the newest error line in logger 0's buffer, where RoutedAppLog
        // sends the HTTP library's errors.
        EXPECT_EQ(LastAppError(), "error in webcall delete session invalid statuscode=404");
    }
}

// A chip written to activated.txt before start makes CreateContract return false with result 100,
// while the session itself still deletes normally.
TEST_F(ServerLiveTest, ActivatedChipGetsResult100) {
    ASSERT_NO_FATAL_FAILURE(StartService({kAcosChip}));
    ServerCommunication server;
    ASSERT_TRUE(server.CreateSession());
    int result = -7;
    EXPECT_FALSE(server.CreateContract("UID", "ATU12345678", "office@example.at", kAcosChip, 5, result));
    EXPECT_EQ(result, 100);
    EXPECT_EQ(LastAppError(), "error create contract");
    EXPECT_TRUE(server.DeleteSession());
}

// The card is opened as the workflow opens it; values pass between card and
// service unchanged.
class CardOnToken {
public:
    // m_Ready is true only when there is exactly one slot, slot 0 opens and the card type loads;
    // && skips later steps after the first failure, but SetPKCS11 runs either way.
    CardOnToken() {
        m_Token.init();
        std::vector<Quarvel::SlotStruct*> slots;
        m_Ready = m_Token.GetSlots(slots, true) && slots.size() == 1 && m_Token.OpenSession(0, false) &&
                  m_Token.LoadCardType();
        m_Card.SetPKCS11(&m_Token);
    }
    // Runs whether or not construction reached Ready.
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

// Each server step consumes the card's previous outputs and the card consumes the server's, so the
// calls must run in this order.
TEST_F(ServerLiveTest, AcosFirstStepsWithAnEmulatedCard) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_NO_FATAL_FAILURE(InsertBlankCard(fenrola::testbed::CardKind::AcosA05));
    CardOnToken token;
    ASSERT_TRUE(token.Ready());
    ASSERT_TRUE(token.Token().IsAcos());
    Card& card = token.GetCard();
    ASSERT_TRUE(card.Init());

    ServerCommunication server;
    ASSERT_TRUE(server.CreateSession());
    int result = -7;
    ASSERT_TRUE(
        server.CreateContract("UID", "ATU12345678", "office@example.at", card.GetChipId(), card.AcosVers(), result));
    EXPECT_EQ(result, 0);

    std::string cert, rndIcc, authIcc, rndIfd, idIfd;
    ASSERT_TRUE(card.ReadPubKeys0(cert, rndIcc, authIcc, rndIfd, idIfd));
    std::string pkCgaAuth, authIfd, macRb, macCp;
    ASSERT_TRUE(server.Acos0(cert, rndIcc, authIcc, rndIfd, idIfd, pkCgaAuth, authIfd, macRb, macCp));
    std::string responseRb, responseCp;
    ASSERT_TRUE(card.ReadPubKeys1(pkCgaAuth, authIfd, macRb, macCp, responseRb, responseCp));
    EXPECT_TRUE(server.Acos10(responseRb, responseCp));
    EXPECT_TRUE(server.DeleteSession());
    // The streamed front() is evaluated only when the vector is not empty, because gtest builds
    // the message only on failure.
    EXPECT_TRUE(AppLogLines(Quarvel::DBG_ERROR).empty()) << AppLogLines(Quarvel::DBG_ERROR).front();
}

TEST_F(ServerLiveTest, CardosFirstStepsWithAnEmulatedCard) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_NO_FATAL_FAILURE(InsertBlankCard(fenrola::testbed::CardKind::CardOS53));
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
    // Three round trips follow: Cardos0, then Cardos1 with Cardos10, then Cardos2 with Cardos20,
    // each passing the card's result to the server.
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
    EXPECT_TRUE(AppLogLines(Quarvel::DBG_ERROR).empty()) << AppLogLines(Quarvel::DBG_ERROR).front();
}

} // namespace
