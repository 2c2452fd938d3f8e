// fenrola-card and OpenSC's pkcs11-tool run as outside programs against a
// configuration in a temporary folder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "SimSupport.h"
#include "p11/AtomicFile.h"

namespace fenrola::testbed::p11test {
namespace {

struct Result {
    int code = -1;
    std::string output; // stdout and stderr
};

// Runs the command through the shell with stderr merged into stdout, so output holds both streams.
// code stays -1 when popen fails or the child did not exit normally, for example when a signal
// killed it; otherwise it is the exit status. release hands the stream to this pclose so the
// deleter does not close it a second time.
Result Shell(const std::string& command) {
    Result result;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) result.output.append(buffer, n);
    int status = pclose(pipe.release());
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets its own SimFolder, so SELVIO_SIM_CONFIG and the configuration file are private to
// it. SetUp lets the tool itself create the configuration.
class CardToolTest : public ::testing::Test {
protected:
    // fenrola-card --config <sim.conf> <args>
    Result Tool(const std::string& args) {
        // The config path is single-quoted so that a folder name with spaces stays one argument.
        return Shell(std::string(FENROLA_CARD_TOOL) + " --config '" + sim.ConfigPath() + "' " + args);
    }
    void SetUp() override {
        // init 2 writes a configuration with two empty readers, 0 and 1, which every test starts
        // from.
        Result r = Tool("init 2");
        ASSERT_EQ(r.code, 0) << r.output;
    }
    p11::SimConfig Config() {
        p11::SimConfig config;
        std::string error;
        // EXPECT rather than ASSERT: a load failure is reported, but the test goes on with an
        // empty configuration.
        EXPECT_TRUE(p11::LoadSimConfig(sim.ConfigPath(), config, error)) << error;
        return config;
    }

    SimFolder sim;
};

TEST_F(CardToolTest, CreateShowRemoveInsert) {
    // A card created in reader 0 is stored as cards/reader0.card, named after its reader.
    Result r = Tool("create 0 acos-a03 --chip-id 0102030405060708 --serial 0000000000000000 --label 'Kasse 1'");
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(std::filesystem::exists(sim.Path("cards/reader0.card")));

    r = Tool("show 0");
    ASSERT_EQ(r.code, 0) << r.output;
    for (const char* part : {"Chip id: 0102030405060708", "ACOS EMV-A03", "serial 0000000000000000",
                             "label \"Kasse 1\"", "9E: transport PIN, 3 of 3", "Certificate objects:\n  none"})
        EXPECT_TRUE(Contains(r.output, part)) << part << " not in:\n" << r.output;

    r = Tool("list");
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "0: slot 0, Simulated Reader 0, acos-a03 card cards/reader0.card")) << r.output;
    EXPECT_TRUE(Contains(r.output, "1: slot 1, Simulated Reader 1, empty")) << r.output;

    // remove keeps the reader in the list but clears its card path and the serial that create set
    // on it.
    ASSERT_EQ(Tool("remove 0").code, 0);
    p11::SimConfig config = Config();
    ASSERT_EQ(config.readers.size(), 2u);
    EXPECT_TRUE(config.readers[0].card.empty());
    EXPECT_FALSE(config.readers[0].serial); // the card's serial went with it

    // insert is given a full path, but the configuration records it relative to the config folder.
    r = Tool("insert 1 '" + sim.Path("cards/reader0.card") + "'");
    ASSERT_EQ(r.code, 0) << r.output;
    config = Config();
    EXPECT_EQ(config.readers[1].card, "cards/reader0.card");

    // The module sees the card where the tool put it.
    LoadedModule module;
    ASSERT_EQ(module.Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    // With tokenPresent true, only slots holding a card are listed. After the move that is slot 1
    // alone, so count drops from 4 to 1.
    EXPECT_EQ(module.GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(slots[0], 1u);
    CK_TOKEN_INFO token;
    ASSERT_EQ(module.GetTokenInfo(1, &token), CKR_OK);
    // The serial given at creation left with the card: the CIN is the default.
    std::string state, error;
    ASSERT_TRUE(p11::ReadWholeFile(sim.Path("cards/reader0.card"), state, error)) << error;
    std::unique_ptr<CardEmulator> card = LoadCard(state, error);
    ASSERT_TRUE(card) << error;
    // serialNumber is a fixed 16-byte field with no terminator, so exactly 16 characters are
    // compared with the card's CIN in hex.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(token.serialNumber), 16), card->CinHex());
    EXPECT_EQ(card->ChipIdHex(), "0102030405060708");
    EXPECT_EQ(module.Finalize(nullptr), CKR_OK);
}

TEST_F(CardToolTest, ShowListsCertificateObjectsWithSubjectAndSerial) {
    std::unique_ptr<CardEmulator> card = CreateBlankCard(CardKind::CardOS53);
    std::string state =
        WithCertificate(card->Serialize(), CardKind::CardOS53, "C.CH.SIG", MakeCertificate("Signature Test", 4711));
    sim.AddCardFile("issued.card", state);
    ASSERT_EQ(Tool("insert 1 '" + sim.Path("cards/issued.card") + "'").code, 0);
    Result r = Tool("show 1");
    ASSERT_EQ(r.code, 0) << r.output;
    // The serial is shown in hex and in decimal: 0x1267 is 4711.
    for (const char* part : {"CardOS 5.3", "C.CH.SIG", "subject: O=P11 Test,CN=Signature Test", "serial:  1267 (4711)"})
        EXPECT_TRUE(Contains(r.output, part)) << part << " not in:\n" << r.output;
}

TEST_F(CardToolTest, FaultSettings) {
    // Each --fail takes an APDU prefix and the status word to answer with. The two here build two
    // rules in order, and list prints them all on one line.
    ASSERT_EQ(Tool("fault 1 --remove-after 3 --fail 80:F6 6982 --fail 84 6A82 --latency 5").code, 0);
    p11::SimConfig config = Config();
    EXPECT_EQ(config.readers[1].removeAfter.value_or(0), 3u);
    ASSERT_EQ(config.readers[1].fails.size(), 2u);
    EXPECT_EQ(p11::FormatFailRule(config.readers[1].fails[0]), "80:F6 6982");
    EXPECT_EQ(config.readers[1].latencyMs, 5u);
    EXPECT_TRUE(Contains(Tool("list").output, "remove-after=3 fail=80:F6 6982 fail=84 6A82 latency=5ms"));

    // off, --no-fail and 0 each clear their setting rather than set a value.
    ASSERT_EQ(Tool("fault 1 --remove-after off --no-fail --latency 0").code, 0);
    config = Config();
    EXPECT_FALSE(config.readers[1].removeAfter);
    EXPECT_TRUE(config.readers[1].fails.empty());
    EXPECT_EQ(config.readers[1].latencyMs, 0u);

    ASSERT_EQ(Tool("set 1 --removable false --serial 0000000000000000 --slot-id 9").code, 0);
    config = Config();
    EXPECT_FALSE(config.readers[1].removable);
    EXPECT_EQ(config.readers[1].serial.value_or(""), "0000000000000000");
    // SlotIdOf reports 9, the id given by --slot-id, instead of a default.
    EXPECT_EQ(p11::SlotIdOf(config.readers[1], 1), 9u);
}

// One command makes a desk of readers with blank cards, after the readers
// there are, or a whole configuration where there is none.
TEST_F(CardToolTest, CreateManyAppendsReadersWithBlankCards) {
    ASSERT_EQ(Tool("create 0 acos-a04").code, 0);
    // After init 2 and create 0 there are two readers. create-many appends three more as readers 2
    // to 4 and leaves reader 1 empty. mixed alternates the card kinds, as expected shows.
    Result r = Tool("create-many 3 mixed --latency 30");
    ASSERT_EQ(r.code, 0) << r.output;
    const p11::SimConfig config = Config();
    ASSERT_EQ(config.readers.size(), 5u);
    EXPECT_TRUE(config.readers[1].card.empty());
    const CardKind expected[] = {CardKind::AcosA04, CardKind::CardOS53, CardKind::AcosA04};
    std::set<std::string> cins;
    for (std::size_t i = 2; i < 5; ++i) {
        SCOPED_TRACE(i);
        const p11::ReaderConfig& reader = config.readers[i];
        EXPECT_EQ(reader.card, "cards/reader" + std::to_string(i) + ".card");
        EXPECT_EQ(reader.latencyMs, 30u);
        std::string text, error;
        ASSERT_TRUE(p11::ReadWholeFile(sim.Path(reader.card), text, error)) << error;
        std::unique_ptr<CardEmulator> card = LoadCard(text, error);
        ASSERT_TRUE(card) << error;
        EXPECT_EQ(card->Kind(), expected[i - 2]);
        EXPECT_TRUE(card->Certificates().empty());
        // Each new card must get its own CIN; three distinct entries show that no two cards share
        // one.
        cins.insert(card->CinHex());
        EXPECT_TRUE(Contains(r.output, "reader " + std::to_string(i) + ": new")) << r.output;
    }
    EXPECT_EQ(cins.size(), 3u);

    // This config path lies in a folder that does not exist yet. The tool creates the whole
    // configuration there, with card paths relative to that folder and latency left at 0.
    const std::string fresh = sim.Path("desk/sim.conf");
    r = Shell(std::string(FENROLA_CARD_TOOL) + " --config '" + fresh + "' create-many 2 cardos53");
    ASSERT_EQ(r.code, 0) << r.output;
    p11::SimConfig desk;
    std::string error;
    ASSERT_TRUE(p11::LoadSimConfig(fresh, desk, error)) << error;
    ASSERT_EQ(desk.readers.size(), 2u);
    EXPECT_EQ(desk.readers[1].card, "cards/reader1.card");
    EXPECT_EQ(desk.readers[1].latencyMs, 0u);
}

TEST_F(CardToolTest, MistakesExitNonZeroWithAReason) {
    ASSERT_EQ(Tool("create 0 acos-a04").code, 0);
    std::string before, error;
    ASSERT_TRUE(p11::ReadWholeFile(sim.ConfigPath(), before, error));
    struct Case {
        std::string args;
        int code;
        const char* message;
    };
    // Exit code 2 marks usage mistakes caught while parsing arguments. Exit code 1 marks mistakes
    // against the configuration's state, such as a full reader or a card file already used by
    // another reader.
    const Case cases[] = {
        {"", 2, "missing command"},
        {"frobnicate", 2, "unknown command frobnicate"},
        {"create 1 floppy", 2, "unknown card kind floppy"},
        {"create 1 acos-a03 --colour red", 2, "unknown option --colour"},
        {"create 5 acos-a03", 1, "no reader 5"},
        {"create 0 acos-a03", 1, "reader 0 holds a card"},
        {"create 1 cardos53 --chip-id 0102", 1, "does not fit"},
        {"insert 1 sim.conf", 1, "sim.conf"},
        {"insert 0 cards/reader0.card", 1, "reader 0 holds a card"},
        {"insert 1 '" + sim.Path("cards/reader0.card") + "'", 1, "is the card in reader 0"},
        {"create 1 acos-a03 --force --file '" + sim.Path("cards/reader0.card") + "'", 1, "is the card in reader 0"},
        {"remove 1", 1, "reader 1 is empty"},
        {"show x", 2, "<reader> must be a number"},
        {"init 2", 1, "exists"},
        {"set 0 --serial 00000000000000001", 2, "--serial"},
        {"fault 0 --fail 84", 2, "--fail needs a value"},
        {"fault 0 --fail 84 6A8", 2, "--fail takes"},
        {"create-many 0 acos-a04", 2, "N must be at least 1"},
        {"create-many 2 floppy", 2, "unknown card kind floppy"},
        {"create-many 2", 2, "wrong number of arguments"},
    };
    for (const Case& c : cases) {
        Result r = Tool(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
        EXPECT_TRUE(Contains(r.output, c.message)) << c.args << "\n" << r.output;
    }
    std::string after;
    ASSERT_TRUE(p11::ReadWholeFile(sim.ConfigPath(), after, error));
    EXPECT_EQ(after, before); // no failed command changed the configuration

    // With no --config and the variable removed, the tool has no configuration and prints usage.
    // With the variable that SimFolder set, list finds the card created above.
    Result usage = Shell("env -u SELVIO_SIM_CONFIG " + std::string(FENROLA_CARD_TOOL) + " list");
    EXPECT_EQ(usage.code, 2);
    EXPECT_TRUE(Contains(usage.output, "no configuration")) << usage.output;
    EXPECT_TRUE(Contains(usage.output, "usage: fenrola-card")) << usage.output;
    // The environment variable names the configuration too.
    Result viaEnv = Shell(std::string(FENROLA_CARD_TOOL) + " list");
    EXPECT_EQ(viaEnv.code, 0) << viaEnv.output;
    EXPECT_TRUE(Contains(viaEnv.output, "acos-a04")) << viaEnv.output;
}

TEST_F(CardToolTest, Pkcs11ToolListsReadersAndCertificateObjects) {
#ifdef FENROLA_SANITIZED_BUILD
    GTEST_SKIP() << "pkcs11-tool is not built with the sanitizers this module needs";
#endif
    std::unique_ptr<CardEmulator> card = CreateBlankCard(CardKind::AcosA04);
    std::string state =
        WithCertificate(card->Serialize(), CardKind::AcosA04, "C.CH.SIG", MakeCertificate("Signature Test", 4711));
    state = WithCertificate(state, CardKind::AcosA04, "C.CH.EKEY", MakeCertificate("Secrecy Test", 815));
    sim.AddCardFile("issued.card", state);
    // --label on insert names the token, and set --name renames reader 0. Both names must appear
    // in pkcs11-tool's listing.
    ASSERT_EQ(Tool("insert 1 '" + sim.Path("cards/issued.card") + "' --label 'Kasse 2'").code, 0);
    ASSERT_EQ(Tool("set 0 --name 'Front Reader'").code, 0);

    const std::string tool = std::string("pkcs11-tool --module '") + FENROLA_P11_MODULE + "' ";
    Result list = Shell(tool + "-L");
    ASSERT_EQ(list.code, 0) << list.output;
    for (const std::string& part : {std::string("Front Reader"), std::string("Simulated Reader 1"),
                                    std::string("Kasse 2"), std::string("ACOS EMV-A04"), card->CinHex()})
        EXPECT_TRUE(Contains(list.output, part)) << part << " not in:\n" << list.output;

    // -O lists the objects on slot 1; both certificates must show with their labels and common
    // names.
    Result objects = Shell(tool + "-O --slot 1");
    ASSERT_EQ(objects.code, 0) << objects.output;
    for (const char* part : {"Certificate Object", "C.CH.SIG", "C.CH.EKEY", "Signature Test", "Secrecy Test"})
        EXPECT_TRUE(Contains(objects.output, part)) << part << " not in:\n" << objects.output;
}

} // namespace
} // namespace fenrola::testbed::p11test
