// The shared primitives and the test CA.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/Crypto.h"
#include "common/EcKey.h"
#include "common/Profile.h"
#include "common/SecureMessaging.h"
#include "common/TestCa.h"
#include "common/Tlv.h"
#include "support/TempDir.h"

using namespace fenrola::testbed;

TEST(ProtocolCrypto, AesCmacKnownAnswers) {
    // RFC 4493, examples 1 to 3.
    Bytes key = HexBytes("2B7E151628AED2A6ABF7158809CF4F3C");
    struct Case {
        const char* message;
        const char* mac;
    } cases[] = {
        {"", "BB1D6929E95937287FA37D129B756746"},
        {"6BC1BEE22E409F96E93D7E117393172A", "070A16B46B4D4144F79BDD9DD04A287C"},
        {"6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E5130C81C46A35CE411",
         "DFA66747DE9AE63030CA32611497C827"},
    };
    for (const Case& c : cases) EXPECT_EQ(ToHex(AesCmac(key, HexBytes(c.message))), c.mac) << c.message;
    EXPECT_TRUE(AesCmac(Bytes(15, 0), {}).empty());
}

TEST(ProtocolCrypto, PaddingAndCbcRoundTrip) {
    struct Case {
        const char* in;
        const char* padded;
    } cases[] = {
        {"", "80000000000000000000000000000000"},
        {"0102", "01028000000000000000000000000000"},
        {"000102030405060708090A0B0C0D0E0F", "000102030405060708090A0B0C0D0E0F80000000000000000000000000000000"},
    };
    for (const Case& c : cases) {
        Bytes padded = PadIso(HexBytes(c.in));
        EXPECT_EQ(ToHex(padded), c.padded);
        Bytes back, crypt, plain;
        ASSERT_TRUE(UnpadIso(padded, back));
        EXPECT_EQ(ToHex(back), c.in);
        ASSERT_TRUE(AesCbcEncrypt(Bytes(16, 7), Bytes(16, 1), padded, crypt));
        ASSERT_TRUE(AesCbcDecrypt(Bytes(16, 7), Bytes(16, 1), crypt, plain));
        EXPECT_EQ(plain, padded);
    }
    Bytes out;
    for (const char* bad : {"", "00000000000000000000000000000000", "01020300000000000000000000000000",
                            "8000000000000000000000000000000000000000000000000000000000000000"})
        EXPECT_FALSE(UnpadIso(HexBytes(bad), out)) << bad;
    EXPECT_FALSE(AesCbcEncrypt(Bytes(16, 7), Bytes(16, 1), Bytes(15, 0), out));
}

TEST(ProtocolCrypto, HexIsStrict) {
    Bytes out;
    EXPECT_TRUE(FromHex("0aFf", out));
    EXPECT_EQ(out, (Bytes{0x0A, 0xFF}));
    for (const char* bad : {"0", "0g", " 00", "00 ", "0x00"}) EXPECT_FALSE(FromHex(bad, out)) << bad;
    EXPECT_EQ(ToHex({0x0A, 0xFF}), "0AFF");
}

TEST(ProtocolCrypto, TlvLengthsAndTruncation) {
    EXPECT_EQ(ToHex(EncodeTlv(0x81, Bytes(0x7F, 0))).substr(0, 4), "817F");
    EXPECT_EQ(ToHex(EncodeTlv(0x81, Bytes(0x80, 0))).substr(0, 6), "818180");
    EXPECT_EQ(ToHex(EncodeTlv(0x7F21, Bytes(0x100, 0))).substr(0, 10), "7F21820100");
    std::vector<Tlv> list;
    for (const char* bad : {"81", "8102AA", "818101", "1F", "7F", "8180", "8183000001"})
        EXPECT_FALSE(ParseTlvList(HexBytes(bad), list)) << bad;
    ASSERT_TRUE(ParseTlvList(HexBytes("5F2001AA990290008E00"), list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].tag, 0x5F20u);
}

TEST(ProtocolCrypto, PinBlocks) {
    EXPECT_EQ(ToHex(profile::Format2Block("47913")), "2547913FFFFFFFFF");
    EXPECT_EQ(ToHex(profile::Format2Block("")), "20FFFFFFFFFFFFFF");
    EXPECT_EQ(ToHex(profile::Format2Block("12345678901234")), "2E12345678901234");
    EXPECT_TRUE(profile::Format2Block("123456789012345").empty());
    std::string digits;
    for (const char* bad : {"2547913FFFFFFFF0", "1547913FFFFFFFFF", "2F47913FFFFFFFFF", "25479A3FFFFFFFFF"})
        EXPECT_FALSE(profile::ParseFormat2Block(HexBytes(bad), digits)) << bad;
    EXPECT_EQ(ToHex(profile::AsciiPinBlock("47913", 8)), "3437393133000000");
    EXPECT_FALSE(profile::ParseAsciiPinBlock(HexBytes("3437003133000000"), digits));
    EXPECT_TRUE(profile::ParseAsciiPinBlock(HexBytes("3538323630340000"), digits));
    EXPECT_EQ(digits, "582604");
}

TEST(ProtocolCrypto, DerivationsDependOnChipAndLabel) {
    Bytes a = HexBytes("0011223344556677");
    Bytes b = HexBytes("0011223344556678");
    EXPECT_EQ(profile::DeriveKey("X", a).size(), 16u);
    EXPECT_EQ(profile::DeriveKey("X", a), profile::DeriveKey("X", a));
    EXPECT_NE(profile::DeriveKey("X", a), profile::DeriveKey("X", b));
    EXPECT_NE(profile::DeriveKey("X", a), profile::DeriveKey("Y", a));
    EXPECT_EQ(profile::AcosSigPuk(a).size(), 8u);
    EXPECT_EQ(profile::CardosSigPuk(a).find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(ToHex(profile::CardCin(a)).find_first_not_of("0123456789"), std::string::npos);
}

TEST(ProtocolCrypto, ChannelsOnBothSidesAgree) {
    SmChannel terminal = SmChannel::Derive(Bytes(32, 1), Bytes(32, 2), Bytes(8, 3), Bytes(8, 4), 8);
    SmChannel card = terminal;
    Bytes apdu = terminal.WrapCommand(0x00, 0x24, 0x01, 0x81, AsciiBytes("12345"), true, -1);
    EXPECT_EQ(apdu[0], 0x0C);
    Bytes data;
    bool hasLe = false;
    std::size_t le = 0;
    ASSERT_EQ(card.UnwrapCommand(Slice(apdu, 0, 4), Slice(apdu, 5, apdu[4]), data, hasLe, le), SmChannel::Unwrap::Ok);
    EXPECT_EQ(data, AsciiBytes("12345"));
    EXPECT_FALSE(hasLe);
    Bytes answer = card.WrapResponse(HexBytes("0102"), 0x9000);
    Bytes value;
    std::uint16_t sw = 0;
    std::string error;
    ASSERT_TRUE(terminal.UnwrapResponse(answer, value, sw, error)) << error;
    EXPECT_EQ(value, HexBytes("0102"));
    EXPECT_EQ(sw, 0x9000);
    // The same answer a second time no longer verifies: the counter moved.
    EXPECT_FALSE(terminal.UnwrapResponse(answer, value, sw, error));
}

TEST(ProtocolTestCa, IssuesVerifiableCertificatesWithTheRightUsage) {
    std::string error;
    auto ca = TestCa::CreateInMemory(error);
    ASSERT_TRUE(ca) << error;
    EcKey key = EcKey::Generate();
    for (bool signature : {true, false}) {
        Bytes der;
        ASSERT_TRUE(ca->Issue(key.Spki(), "UID:ATU12345678", signature, der, error)) << error;
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_TRUE(cert);
        Bytes caDer = ca->CertificateDer();
        const unsigned char* q = caDer.data();
        X509* caCert = d2i_X509(nullptr, &q, static_cast<long>(caDer.size()));
        ASSERT_TRUE(caCert);
        EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(caCert)), 1);
        EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(caCert)), 0);
        std::uint32_t usage = X509_get_key_usage(cert);
        EXPECT_EQ((usage & KU_NON_REPUDIATION) != 0, signature);
        EXPECT_EQ((usage & KU_KEY_AGREEMENT) != 0, !signature);
        char cn[128] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
        EXPECT_STREQ(cn, "UID:ATU12345678");
        X509_free(caCert);
        X509_free(cert);
    }
    Bytes der;
    EXPECT_FALSE(ca->Issue(HexBytes("3000"), "x", true, der, error));
    EXPECT_FALSE(ca->Issue(key.Spki(), "", true, der, error));
}

TEST(ProtocolTestCa, LoadOrCreateKeepsTheSameCa) {
    fenrola::testsupport::TempDir dir;
    std::string error;
    std::string caDir = dir / "ca";
    auto first = TestCa::LoadOrCreate(caDir, error);
    ASSERT_TRUE(first) << error;
    struct stat st {};
    ASSERT_EQ(::stat((caDir + "/testca-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = TestCa::LoadOrCreate(caDir, error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(second->CertificateDer(), first->CertificateDer());
    EXPECT_EQ(second->CertificatePem().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);

    // A CA cut in half or with a foreign key is refused, not replaced.
    fenrola::testsupport::TempDir other;
    auto foreign = TestCa::LoadOrCreate(other.path(), error);
    ASSERT_TRUE(foreign);
    std::filesystem::copy_file(other / "testca-key.pem", caDir + "/testca-key.pem",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(TestCa::LoadOrCreate(caDir, error));
    EXPECT_NE(error.find("do not belong together"), std::string::npos) << error;
    std::filesystem::remove(caDir + "/testca-key.pem");
    EXPECT_FALSE(TestCa::LoadOrCreate(caDir, error));
    EXPECT_NE(error.find("incomplete"), std::string::npos) << error;
    std::ofstream(caDir + "/testca-key.pem") << "garbage";
    EXPECT_FALSE(TestCa::LoadOrCreate(caDir, error));
}
