/*
 * Tests the certificate wrapper against certificates built on the fly with OpenSSL. MakeCert turns
 * a CertSpec into a DER certificate signed with the given key. The fixture makes one RSA key and
 * one EC key per suite, plus a default RSA-signed certificate per test. Each test loads such DER
 * into an slCertificate and compares its getters with values built independently: the DER itself,
 * a PEM read back, i2d_PublicKey output, or Digest for thumbprints. The cases cover empty objects,
 * refused input, reloading, copies, names, serials and dates.
 */
#include "lib/slCertificate.h"
#include "lib/OpenSslPtr.h"

#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

using Quarvel::slCertificate;

namespace {

using Quarvel::Asn1IntegerPtr;
using Quarvel::BignumPtr;
using Quarvel::BioPtr;
using Quarvel::EvpPkeyPtr;
using Quarvel::X509Ptr;

using Bytes = std::vector<unsigned char>;

// Each field defaults to a valid leaf certificate, so a test overrides only the field it checks
// and the rest still builds.
struct CertSpec {
    // A leading "-" makes a negative serial, which the "-5" serial case relies on.
    std::string serialHex = "0A"; // BN_hex2bn syntax, "-" allowed
    std::vector<std::pair<std::string, std::string>> subject = {{"C", "AT"}, {"O", "Quarvel Test"}, {"CN", "Leaf"}};
    std::vector<std::pair<std::string, std::string>> issuer = {{"C", "AT"}, {"CN", "Test CA"}};
    std::string notAfter; // ASN.1 time text; empty: an hour from now
};

// Entries go into the name in vector order, so the first pair is the first RDN in the DER. RFC
// 2253 output prints them in reverse, as NamesInRfc2253Form shows. An ASSERT here returns only
// from this helper, so MakeCert carries on after a failed entry.
void AddEntries(X509_NAME* name, const std::vector<std::pair<std::string, std::string>>& entries) {
    for (const auto& [field, value] : entries) {
        // UTF8String directly: no length limit from OpenSSL's string table.
        ASSERT_EQ(X509_NAME_add_entry_by_txt(name, field.c_str(), V_ASN1_UTF8STRING,
                                             reinterpret_cast<const unsigned char*>(value.data()),
                                             static_cast<int>(value.size()), -1, 0),
                  1);
    }
}

// A certificate signed by its own key, as DER.
Bytes MakeCert(EVP_PKEY* key, const CertSpec& spec) {
    X509Ptr cert(X509_new());
    // X.509 versions count from zero, so 2 marks a v3 certificate.
    X509_set_version(cert.get(), 2);
    BIGNUM* raw = nullptr;
    // BN_hex2bn returns the number of characters it consumed, so zero means the serial text was
    // refused.
    EXPECT_GT(BN_hex2bn(&raw, spec.serialHex.c_str()), 0);
    BignumPtr bn(raw);
    // Passing nullptr makes OpenSSL allocate a new ASN1_INTEGER, which serial owns and frees when
    // MakeCert returns.
    Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    X509_set_serialNumber(cert.get(), serial.get());
    AddEntries(X509_get_subject_name(cert.get()), spec.subject);
    AddEntries(X509_get_issuer_name(cert.get()), spec.issuer);
    // notBefore is the current time. ASN1_TIME_set_string takes either the UTCTime or the
    // GeneralizedTime text form, and NotAfterInIsoUtcFromBothTimeForms uses both.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    if (spec.notAfter.empty())
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    else
        EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), spec.notAfter.c_str()), 1) << spec.notAfter;
    // The certificate carries the signing key and is signed with it, so the signature verifies
    // against its own public key even though the issuer name differs from the subject.
    X509_set_pubkey(cert.get(), key);
    EXPECT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the output buffer. A failure returns a negative length and
    // yields an empty vector, which SetUp rejects through ASSERT_FALSE(der.empty()).
    const int len = i2d_X509(cert.get(), &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// Fetches the digest by name from the default library context and returns an empty vector when the
// algorithm is unavailable (such as MD4 without the legacy provider) or hashing fails.
// ThumbprintWithEveryAlgorithm reads an empty result as "the thumbprint must fail too".
Bytes Digest(const Bytes& data, const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) return {};
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const int ok = EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr);
    EVP_MD_free(md);
    return ok == 1 ? Bytes(buf, buf + len) : Bytes();
}

class SlCertificateTest : public ::testing::Test {
protected:
    // The keys are static and made once for the suite, so the tests share one 2048-bit RSA key and
    // one P-256 key instead of generating them per test.
    static void SetUpTestSuite() {
        rsa.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
        ec.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    }
    static void TearDownTestSuite() {
        rsa.reset();
        ec.reset();
    }
    // The keys are checked here because SetUpTestSuite cannot fail a test itself. der is a fresh
    // RSA-signed certificate with the default spec and serial 0A.
    void SetUp() override {
        ASSERT_TRUE(rsa);
        ASSERT_TRUE(ec);
        der = MakeCert(rsa.get(), CertSpec{});
        ASSERT_FALSE(der.empty());
    }

    static EvpPkeyPtr rsa;
    static EvpPkeyPtr ec;
    Bytes der;
};
EvpPkeyPtr SlCertificateTest::rsa;
EvpPkeyPtr SlCertificateTest::ec;

// out starts as {1, 2, 3} and must still hold exactly that after both failing calls, so a failing
// getter leaves its output parameter untouched.
TEST_F(SlCertificateTest, EmptyObjectGivesNothing) {
    const slCertificate cert;
    Bytes out{1, 2, 3};
    EXPECT_TRUE(cert.ToBin().empty());
    EXPECT_EQ(cert.GetSerialNumber(), "");
    EXPECT_EQ(cert.GetSerialNumberDecimal(), "");
    EXPECT_EQ(cert.GetNotAfter(), "");
    EXPECT_EQ(cert.ToPem(), "");
    EXPECT_EQ(cert.GetSubjectWithFormat(XN_FLAG_RFC2253), "");
    EXPECT_EQ(cert.GetIssuerWithFormat(XN_FLAG_RFC2253), "");
    EXPECT_EQ(cert.GetSubjectCN(), "");
    EXPECT_FALSE(cert.GetPublicKeyValue(out));
    EXPECT_FALSE(cert.GetThumbprint(out, Quarvel::HASH_SHA1));
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

// The vector overload and the pointer-and-length overload must both give back the loaded DER byte
// for byte.
TEST_F(SlCertificateTest, DerRoundTripsExactly) {
    slCertificate cert;
    ASSERT_TRUE(cert.LoadFromBuffer(der));
    EXPECT_EQ(cert.ToBin(), der);
    slCertificate byPointer;
    ASSERT_TRUE(byPointer.LoadFromBuffer(der.data(), der.size()));
    EXPECT_EQ(byPointer.ToBin(), der);
}

TEST_F(SlCertificateTest, SerialNumberAsBnHexAndDecimal) {
    struct Case {
        std::string serial, expected, decimal;
    };
    // The hex form is "0x" followed by the hex text of the serial. An odd digit count is padded to
    // whole bytes ("100" gives "0x0100"), zero stays "0x0", and a negative serial puts the sign
    // after the prefix ("-5" gives "0x-05"). The decimal form is the exact value: 80000000 gives
    // 2147483648, beyond INT_MAX, and the 40-digit serial shows that no machine-integer limit
    // applies.
    const Case cases[] = {
        {"0A", "0x0A", "10"},
        {"0", "0x0", "0"},
        {"80000000", "0x80000000", "2147483648"},
        {"FF", "0xFF", "255"},
        {"100", "0x0100", "256"},
        {"-5", "0x-05", "-5"},
        {"0123456789ABCDEF0123456789ABCDEF01234567", "0x0123456789ABCDEF0123456789ABCDEF01234567",
         "6495562832581790663061892574634853316331521383"},
    };
    for (const Case& c : cases) {
        CertSpec spec;
        spec.serialHex = c.serial;
        slCertificate cert;
        ASSERT_TRUE(cert.LoadFromBuffer(MakeCert(ec.get(), spec))) << c.serial;
        EXPECT_EQ(cert.GetSerialNumber(), c.expected) << "serial " << c.serial;
        EXPECT_EQ(cert.GetSerialNumberDecimal(), c.decimal) << "serial " << c.serial;
    }
}

// A notAfter in 2030 fits UTCTime's two-digit year, but 2051 lies past 2049 and needs
// GeneralizedTime. Both must come out in the same ISO form with "T" and "Z".
TEST_F(SlCertificateTest, NotAfterInIsoUtcFromBothTimeForms) {
    const struct {
        const char* asn1;
        const char* expected;
    } cases[] = {
        {"300131235959Z", "2030-01-31T23:59:59Z"},   // UTCTime
        {"20510101000000Z", "2051-01-01T00:00:00Z"}, // GeneralizedTime beyond 2049
    };
    for (const auto& c : cases) {
        CertSpec spec;
        spec.notAfter = c.asn1;
        slCertificate cert;
        ASSERT_TRUE(cert.LoadFromBuffer(MakeCert(ec.get(), spec))) << c.asn1;
        EXPECT_EQ(cert.GetNotAfter(), c.expected) << c.asn1;
    }
}

// The PEM must start with the certificate header, contain line feeds only, end with a newline and
// decode back to the identical DER.
TEST_F(SlCertificateTest, PemHoldsTheSameCertificateWithLineFeeds) {
    slCertificate cert;
    ASSERT_TRUE(cert.LoadFromBuffer(der));
    const std::string pem = cert.ToPem();
    // rfind with start position 0 can only match at 0, so this is a starts-with test.
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    ASSERT_FALSE(pem.empty());
    EXPECT_EQ(pem.back(), '\n');
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr back(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(back);
    unsigned char* bytes = nullptr;
    const int len = i2d_X509(back.get(), &bytes);
    const Bytes roundTrip(bytes, bytes + (len > 0 ? len : 0));
    OPENSSL_free(bytes);
    EXPECT_EQ(roundTrip, der);
}

// The PEM is written by OpenSSL from the same valid certificate, so the "PEM text" case shows that
// LoadFromBuffer accepts DER only, not merely valid certificates in any encoding.
TEST_F(SlCertificateTest, NotDerIsRefusedAndLeavesTheObjectEmpty) {
    X509Ptr parsed;
    {
        const unsigned char* p = der.data();
        parsed.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(parsed);
    }
    BioPtr pemBio(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_X509(pemBio.get(), parsed.get()), 1);
    char* pemData = nullptr;
    const long pemLen = BIO_get_mem_data(pemBio.get(), &pemData);
    const Bytes pem(pemData, pemData + pemLen);

    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"PEM text", pem},
        {"empty", {}},
        {"garbage", {0x01, 0x02, 0x03, 0x04}},
        {"truncated DER", Bytes(der.begin(), der.begin() + der.size() / 2)},
        {"DER of a SEQUENCE that is no certificate", {0x30, 0x03, 0x02, 0x01, 0x05}},
    };
    // Each object first loads a valid certificate, so the checks after the refused load show that
    // a failed load drops the certificate held before instead of keeping it.
    for (const Case& c : cases) {
        slCertificate cert;
        ASSERT_TRUE(cert.LoadFromBuffer(der));
        EXPECT_FALSE(cert.LoadFromBuffer(c.bytes)) << c.what;
        EXPECT_TRUE(cert.ToBin().empty()) << c.what;
        EXPECT_EQ(cert.GetSerialNumber(), "") << c.what;
    }
    slCertificate cert;
    // A null pointer with a non-zero length must be refused.
    EXPECT_FALSE(cert.LoadFromBuffer(nullptr, 10));
}

// Serial 77 yields "0x77", so the getters report the second certificate, not a mix of both.
TEST_F(SlCertificateTest, SecondLoadReplacesTheFirst) {
    CertSpec second;
    second.serialHex = "77";
    const Bytes der2 = MakeCert(ec.get(), second);
    slCertificate cert;
    ASSERT_TRUE(cert.LoadFromBuffer(der));
    ASSERT_TRUE(cert.LoadFromBuffer(der2));
    EXPECT_EQ(cert.ToBin(), der2);
    EXPECT_EQ(cert.GetSerialNumber(), "0x77");
}

// operator== compares the held X509 pointers, so a copy is unequal to its source and equal only to
// itself, while ToBin shows the same DER. Destroying original afterwards shows that copies and
// assigned objects do not depend on it.
TEST_F(SlCertificateTest, CopiesAreIndependentDuplicates) {
    auto original = std::make_unique<slCertificate>();
    ASSERT_TRUE(original->LoadFromBuffer(der));

    slCertificate copy(*original);
    EXPECT_FALSE(copy == *original) << "a copy holds its own X509";
    EXPECT_TRUE(copy == copy);
    EXPECT_EQ(copy.ToBin(), der);

    slCertificate assigned;
    CertSpec other;
    other.serialHex = "42";
    ASSERT_TRUE(assigned.LoadFromBuffer(MakeCert(ec.get(), other)));
    // assigned already held a certificate with serial 42, which the assignment replaces with the
    // original's serial 0A.
    assigned = *original;
    EXPECT_EQ(assigned.ToBin(), der);
    EXPECT_FALSE(assigned == *original);

    original.reset();
    EXPECT_EQ(copy.GetSerialNumber(), "0x0A");
    EXPECT_EQ(assigned.GetSerialNumber(), "0x0A");

    // Self-assignment through a const reference must keep the held certificate intact.
    const slCertificate& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.ToBin(), der);

    const slCertificate empty;
    slCertificate emptyCopy(empty);
    EXPECT_TRUE(emptyCopy.ToBin().empty());
    assigned = empty;
    EXPECT_TRUE(assigned.ToBin().empty()) << "assigning an empty object releases the held one";
    EXPECT_TRUE(empty == emptyCopy) << "two empty objects hold the same null pointer";

    // The moved-from copy is not used again; only the target must hold the certificate.
    slCertificate moved(std::move(copy));
    EXPECT_EQ(moved.ToBin(), der);
}

// RFC 2253 lists RDNs last to first and escapes "," and "+" with a backslash. XN_FLAG_ONELINE
// keeps DER order and joins parts with " = " and ", ".
TEST_F(SlCertificateTest, NamesInRfc2253Form) {
    CertSpec spec;
    spec.subject = {{"C", "AT"}, {"O", "Quarvel Test"}, {"OU", "a+b"}, {"CN", "Doe, John"}};
    spec.issuer = {{"C", "AT"}, {"O", "Quarvel"}, {"CN", "Issuing CA 1"}};
    slCertificate cert;
    ASSERT_TRUE(cert.LoadFromBuffer(MakeCert(rsa.get(), spec)));
    EXPECT_EQ(cert.GetSubjectWithFormat(XN_FLAG_RFC2253), "CN=Doe\\, John,OU=a\\+b,O=Quarvel Test,C=AT");
    EXPECT_EQ(cert.GetIssuerWithFormat(XN_FLAG_RFC2253), "CN=Issuing CA 1,O=Quarvel,C=AT");
    EXPECT_EQ(cert.GetIssuerWithFormat(XN_FLAG_ONELINE), "C = AT, O = Quarvel, CN = Issuing CA 1");
}

TEST_F(SlCertificateTest, SubjectCommonName) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> subject;
        std::string cn;
    };
    // AddEntries writes UTF8String directly, so a 1500-character CN fits in the certificate. The
    // expected common name is its first 1023 characters.
    const std::string longName(1500, 'n');
    const Case cases[] = {
        {"plain", {{"C", "AT"}, {"CN", "Leaf"}}, "Leaf"},
        {"first of two", {{"CN", "First"}, {"CN", "Second"}}, "First"},
        {"absent", {{"C", "AT"}, {"O", "Quarvel"}}, ""},
        {"longer than the buffer", {{"CN", longName}}, longName.substr(0, 1023)},
    };
    for (const Case& c : cases) {
        CertSpec spec;
        spec.subject = c.subject;
        slCertificate cert;
        ASSERT_TRUE(cert.LoadFromBuffer(MakeCert(ec.get(), spec))) << c.what;
        EXPECT_EQ(cert.GetSubjectCN(), c.cn) << c.what;
    }
}

TEST_F(SlCertificateTest, PublicKeyValueIsTheBitStringContent) {
    for (EVP_PKEY* key : {rsa.get(), ec.get()}) {
        slCertificate cert;
        ASSERT_TRUE(cert.LoadFromBuffer(MakeCert(key, CertSpec{})));
        // i2d_PublicKey gives RSAPublicKey DER for RSA and the point for EC.
        unsigned char* ref = nullptr;
        const int len = i2d_PublicKey(key, &ref);
        ASSERT_GT(len, 0);
        const Bytes expected(ref, ref + len);
        OPENSSL_free(ref);
        // value starts non-empty, so a successful call must replace its contents, not append to
        // them.
        Bytes value{9, 9};
        ASSERT_TRUE(cert.GetPublicKeyValue(value)) << EVP_PKEY_get0_type_name(key);
        EXPECT_EQ(value, expected) << EVP_PKEY_get0_type_name(key);
    }
}

// Each algorithm is given as its enum number. Numbers 7 and 9 and -1 select no digest and must
// fail without touching the output, while 8 is SHA384.
TEST_F(SlCertificateTest, ThumbprintWithEveryAlgorithm) {
    slCertificate cert;
    ASSERT_TRUE(cert.LoadFromBuffer(der));
    struct Case {
        int algorithm;
        const char* name; // nullptr: selects no digest
        size_t size;
        bool alwaysAvailable;
    };
    const Case cases[] = {
        {0, "SHA1", 20, true},   {1, "RIPEMD160", 20, false}, {2, "SHA224", 28, true}, {3, "SHA256", 32, true},
        {4, "SHA512", 64, true}, {5, "MD5", 16, true},        {6, "MD4", 16, false},   {8, "SHA384", 48, true},
        {7, nullptr, 0, false},  {9, nullptr, 0, false},      {-1, nullptr, 0, false},
    };
    for (const Case& c : cases) {
        Bytes digest{1, 2, 3};
        const bool ok = cert.GetThumbprint(digest, static_cast<Quarvel::HashAlgorithm>(c.algorithm));
        if (!c.name) {
            EXPECT_FALSE(ok) << c.algorithm;
            EXPECT_EQ(digest, (Bytes{1, 2, 3})) << c.algorithm;
            continue;
        }
        // MD4 (and RIPEMD-160 on older builds) need OpenSSL's legacy provider:
        // without it the thumbprint must fail, with it it must match.
        const Bytes expected = Digest(der, c.name);
        // For digests that every build has, the reference must have the expected size, so a
        // missing reference cannot quietly turn into an expected failure.
        if (c.alwaysAvailable) {
            ASSERT_EQ(expected.size(), c.size) << c.name;
        }
        if (expected.empty()) {
            EXPECT_FALSE(ok) << c.name;
            continue;
        }
        ASSERT_TRUE(ok) << c.name;
        EXPECT_EQ(digest.size(), c.size) << c.name;
        EXPECT_EQ(digest, expected) << c.name;
    }
}

} // namespace
