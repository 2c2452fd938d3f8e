/*
 * Checks Quarvel's Base64 encoder against the RFC 4648 vectors and against OpenSSL's
 * EVP_EncodeBlock, which serves as a one-line reference, and checks PemFromDer by having OpenSSL
 * read its output back. The line-break test builds its expected text by cutting the reference into
 * lines and adding "\r\n" after each full-width line: 64 characters in mode 1, 76 in mode 2, and
 * no breaks in modes 0 and 7. The PEM test builds self-signed certificates whose DER lengths are
 * 0, 1 and 2 modulo 48, so the last Base64 line is either full or ends in padding.
 */
#include "lib/Base64.h"

#include <random>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "support/Certificates.h"

using fenrola::testsupport::DerFromPem;
using fenrola::testsupport::DerOf;

namespace {

std::vector<unsigned char> Bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// One unbroken line from OpenSSL, as reference.
std::string Reference(const std::vector<unsigned char>& bytes) {
    // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a
    // terminating NUL. For 5 bytes that is 4*((5+2)/3)+1 = 9.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes.data(), static_cast<int>(bytes.size()));
    // The returned length excludes the NUL, so this resize drops it.
    out.resize(static_cast<size_t>(len));
    return out;
}

TEST(Base64, Rfc4648VectorsInEveryLineMode) {
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
        {std::string("\xfb\xff\xfe", 3), "+//+"},
    };
    // No vector is longer than eight characters, which is shorter than any line width, so every
    // mode must give the same unbroken text.
    for (int mode : {0, 1, 2, 3}) {
        for (const Case& c : cases) {
            // Starting with non-empty output checks that b64encode replaces the string rather than
            // appending to it. Its return value must equal the encoded length.
            std::string out = "previous content";
            EXPECT_EQ(Quarvel::b64encode(Bytes(c.bytes), out, mode), c.text.size()) << c.bytes << " mode " << mode;
            EXPECT_EQ(out, c.text) << c.bytes << " mode " << mode;
        }
    }
}

TEST(Base64, LineBreaks) {
    struct Case {
        size_t bytes;
        int mode;
        std::vector<size_t> lines; // lengths of the lines; "\r\n" after each full one
    };
    // A full line gets "\r\n" even when it is the last one. 47 bytes encode to 16 groups, which is
    // 64 characters and one full line. 300 bytes give 400 characters, which is six lines of 64
    // plus one of 16.
    const Case cases[] = {
        {48, 1, {64}},      {49, 1, {64, 4}},
        {96, 1, {64, 64}},  {47, 1, {64}},
        {57, 2, {76}},      {58, 2, {76, 4}},
        {114, 2, {76, 76}}, {200, 0, {268}},
        {200, 7, {268}},    {300, 1, {64, 64, 64, 64, 64, 64, 16}},
    };
    std::mt19937 rng(1);
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes(c.bytes);
        for (auto& b : bytes) b = static_cast<unsigned char>(rng());
        std::string out;
        const size_t len = Quarvel::b64encode(bytes, out, c.mode);
        EXPECT_EQ(len, out.size());

        const std::string flat = Reference(bytes);
        std::string expected;
        size_t pos = 0;
        // A width of 0 never matches a line length, so modes 0 and 7 expect no breaks.
        const size_t full = c.mode == 1 ? 64 : c.mode == 2 ? 76 : 0;
        for (size_t l : c.lines) {
            expected += flat.substr(pos, l);
            pos += l;
            if (l == full) expected += "\r\n";
        }
        // Catches a case whose line lengths don't add up to the whole reference text.
        EXPECT_EQ(pos, flat.size()) << "bad case " << c.bytes;
        EXPECT_EQ(out, expected) << c.bytes << " bytes, mode " << c.mode;
    }
}

TEST(Base64, MatchesOpenSslForEveryShortLength) {
    std::mt19937 rng(2);
    // Lengths 0 to 99 cover every residue modulo 3, and so every padding form.
    for (size_t n = 0; n < 100; ++n) {
        std::vector<unsigned char> bytes(n);
        for (auto& b : bytes) b = static_cast<unsigned char>(rng());
        std::string out;
        Quarvel::b64encode(bytes, out, 0);
        EXPECT_EQ(out, Reference(bytes)) << n << " bytes";
    }
}

// A self-signed certificate whose DER has exactly the length wanted modulo
// 48 (48 bytes fill one 64-character Base64 line), by growing the subject.
std::map<size_t, std::vector<unsigned char>> CertificatesByResidue() {
    Quarvel::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    std::map<size_t, std::vector<unsigned char>> found;
    // Each try lengthens the subject by one character. The loop stops once three residues are
    // found or after 200 tries, and the ASSERT in the test reports any shortfall.
    for (int pad = 0; pad < 200 && found.size() < 3; ++pad) {
        Quarvel::X509Ptr cert(X509_new());
        // Version value 2 means X.509 v3. The certificate is valid for 86400 seconds from now.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4711);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
        X509_NAME* name = X509_get_subject_name(cert.get());
        auto add = [name](const char* field, const std::string& value) {
            X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()),
                                       -1, -1, 0);
        };
        add("CN", "Registrierkasse");
        // Each entry takes at most 64 characters.
        for (int left = pad; left > 0; left -= 50) add("OU", std::string(std::min(left, 50), 'x'));
        // The issuer equals the subject and the certificate is signed with its own key, which
        // makes it self-signed.
        X509_set_issuer_name(cert.get(), name);
        X509_set_pubkey(cert.get(), key.get());
        X509_sign(cert.get(), key.get(), EVP_sha256());
        std::vector<unsigned char> der = DerOf(cert.get());
        if (der.empty()) continue;
        const size_t residue = der.size() % 48;
        // Only residues 0 to 2 are kept, and the first certificate found for each one wins. A
        // failed DER encoding was already skipped above.
        if (residue <= 2 && !found.count(residue)) found[residue] = std::move(der);
    }
    return found;
}

TEST(Pem, CertStoreTextReadsBackWithOpenSslForEveryLength) {
    const auto certificates = CertificatesByResidue();
    // With residue 0 the last Base64 line is exactly full, which is where an empty line before END
    // could appear. Residues 1 and 2 end in "==" and "=".
    ASSERT_EQ(certificates.size(), 3u) << "DER lengths 0, 1 and 2 modulo 48";
    for (const auto& [residue, der] : certificates) {
        SCOPED_TRACE("DER length " + std::to_string(der.size()) + " (" + std::to_string(residue) + " mod 48)");
        const std::string pem = Quarvel::PemFromDer(der);
        EXPECT_EQ(pem.find("\r\n\r\n"), std::string::npos) << "no empty line";
        EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
        const std::string end = "\r\n-----END CERTIFICATE-----";
        ASSERT_GT(pem.size(), end.size());
        // The END line must be the last text, with no line break after it.
        EXPECT_EQ(pem.substr(pem.size() - end.size()), end) << "no line break after the END line";

        EXPECT_EQ(DerFromPem(pem), der) << "OpenSSL reads back the same certificate";
    }
}

} // namespace
