// The state folder: TLS files, activated chip ids, issued certificates, and
// what a restarted service keeps.
#include <sys/stat.h>

#include <fstream>

#include <openssl/x509v3.h>

#include "ServiceFixture.h"
#include "service/TlsCredentials.h"

namespace fenrola::testbed::service {
namespace {

std::string ReadFile(const std::string& path) {
    std::string content;
    ReadWholeFile(path, content);
    return content;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(TlsCredentialsTest, CreatedOnceThenLoaded) {
    testsupport::TempDir dir;
    TlsCredentials first, second;
    std::string error;
    ASSERT_TRUE(LoadOrCreateTlsCredentials(dir.path(), first, error)) << error;
    std::string caPem = ReadFile(dir / kCaCertFile), serverPem = ReadFile(dir / kServerCertFile);
    ASSERT_FALSE(caPem.empty());
    EXPECT_EQ(ModeOf(dir / kCaKeyFile), 0600u);
    EXPECT_EQ(ModeOf(dir / kServerKeyFile), 0600u);

    // The server certificate is what a verifying client needs.
    X509* server = first.serverCert.get();
    EXPECT_EQ(X509_verify(server, X509_get0_pubkey(first.caCert.get())), 1);
    EXPECT_EQ(X509_check_host(server, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(server, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(server, "example.org", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_ca(first.caCert.get()), 1);
    EXPECT_EQ(X509_check_ca(server), 0);

    ASSERT_TRUE(LoadOrCreateTlsCredentials(dir.path(), second, error)) << error;
    EXPECT_EQ(X509_cmp(first.caCert.get(), second.caCert.get()), 0);
    EXPECT_EQ(X509_cmp(first.serverCert.get(), second.serverCert.get()), 0);
    EXPECT_EQ(ReadFile(dir / kCaCertFile), caPem);
    EXPECT_EQ(ReadFile(dir / kServerCertFile), serverPem);
}

TEST(TlsCredentialsTest, MissingServerFilesAreRenewedUnderTheSameCa) {
    testsupport::TempDir dir;
    TlsCredentials first, second;
    std::string error;
    ASSERT_TRUE(LoadOrCreateTlsCredentials(dir.path(), first, error)) << error;
    std::filesystem::remove(dir / kServerKeyFile);
    ASSERT_TRUE(LoadOrCreateTlsCredentials(dir.path(), second, error)) << error;
    EXPECT_EQ(X509_cmp(first.caCert.get(), second.caCert.get()), 0);
    EXPECT_NE(X509_cmp(first.serverCert.get(), second.serverCert.get()), 0);
    EXPECT_EQ(X509_verify(second.serverCert.get(), X509_get0_pubkey(second.caCert.get())), 1);
}

TEST(TlsCredentialsTest, DamagedFilesAreReportedNotReplaced) {
    struct Case {
        const char* file;
        const char* content;
    } cases[] = {
        {kCaCertFile, "garbage"},
        {kCaKeyFile, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
        {kServerCertFile, "garbage"},
    };
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        TlsCredentials creds;
        std::string error;
        ASSERT_TRUE(LoadOrCreateTlsCredentials(dir.path(), creds, error)) << error;
        std::ofstream(dir / c.file, std::ios::trunc) << c.content;
        EXPECT_FALSE(LoadOrCreateTlsCredentials(dir.path(), creds, error)) << c.file;
        EXPECT_FALSE(error.empty()) << c.file;
        EXPECT_EQ(ReadFile(dir / c.file), c.content) << c.file;
    }
}

TEST(TlsCredentialsTest, KeyOfAnotherCaIsRefused) {
    testsupport::TempDir a, b;
    TlsCredentials creds;
    std::string error;
    ASSERT_TRUE(LoadOrCreateTlsCredentials(a.path(), creds, error)) << error;
    ASSERT_TRUE(LoadOrCreateTlsCredentials(b.path(), creds, error)) << error;
    std::filesystem::copy_file(b / kCaKeyFile, a / kCaKeyFile, std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(LoadOrCreateTlsCredentials(a.path(), creds, error));
}

TEST(ServiceStateTest, ActivationsSurviveReopening) {
    testsupport::TempDir dir;
    std::string error;
    {
        ServiceState state;
        ASSERT_TRUE(state.Open(dir.path(), error)) << error;
        EXPECT_FALSE(state.IsActivated("0A0B0C"));
        ASSERT_TRUE(state.RecordActivation("0a0b0c", {Bytes{0x30, 0x01, 0x00}, Bytes{0x30, 0x01, 0x01}}, error))
            << error;
        ASSERT_TRUE(state.RecordActivation("FFEE", {}, error)) << error;
    }
    ServiceState state;
    ASSERT_TRUE(state.Open(dir.path(), error)) << error;
    EXPECT_TRUE(state.IsActivated("0A0B0C"));
    EXPECT_TRUE(state.IsActivated("0a0b0c"));
    EXPECT_TRUE(state.IsActivated("ffee"));
    EXPECT_FALSE(state.IsActivated("0A0B0D"));
    EXPECT_EQ(state.ActivatedChips(), (std::vector<std::string>{"0A0B0C", "FFEE"}));

    const std::string certs = dir / kCertificatesFolder;
    EXPECT_EQ(ReadFile(certs + "/0A0B0C-sig.pem"), "-----BEGIN CERTIFICATE-----\nMAEA\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(ReadFile(certs + "/0A0B0C-enc.pem"), "-----BEGIN CERTIFICATE-----\nMAEB\n-----END CERTIFICATE-----\n");
}

TEST(ServiceStateTest, ChipIdsThatAreNoHexAreNotRecorded) {
    testsupport::TempDir dir;
    std::string error;
    ServiceState state;
    ASSERT_TRUE(state.Open(dir / "state", error)) << error;
    for (const char* chip : {"../evil", "", "0A0B/0C", "0x0A", "0A 0B"}) {
        EXPECT_FALSE(state.RecordActivation(chip, {Bytes{0x30, 0x00}}, error)) << chip;
        EXPECT_FALSE(state.IsActivated(chip)) << chip;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "evil-sig.pem"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "state/certs"));
}

class RestartTest : public ServiceFixture {};

TEST_F(RestartTest, SameCaAndActivatedChipsAfterARestart) {
    {
        std::filesystem::create_directories(StateDir());
        std::ofstream(StateDir() + "/" + kActivatedFile) << "C0FFEE01\n";
    }
    StartService();
    std::string caPem = ReadFile(Service().CaFile());
    std::string cardCaPem = ReadFile(StateDir() + "/testca-cert.pem");
    ASSERT_FALSE(cardCaPem.empty());
    ASSERT_EQ(Post("Session").status, 200);

    StartService();
    EXPECT_EQ(ReadFile(Service().CaFile()), caPem);
    EXPECT_EQ(ReadFile(StateDir() + "/testca-cert.pem"), cardCaPem);
    // A client that saved the CA from the first run still verifies.
    std::string id = OpenSession();
    Reply r = Post(
        SessionPath(id, "Contract2"),
        R"({"prefix": "GLN", "number": "9012345000004", "email": "e@x.at", "extCardNr": "c0ffee01", "chipType": "CARDOS", "chipVersion": "5.3"})");
    EXPECT_EQ(r.Result(), kResultAlreadyActivated) << r.body;
}

} // namespace
} // namespace fenrola::testbed::service
