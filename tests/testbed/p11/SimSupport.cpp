/*
 * Builds the fixtures that module tests run against: self-signed certificates and their DER
 * fields, card state with a certificate patched in, a temporary folder with sim.conf and card
 * files, and the module opened by dlopen. SimFolder keeps its configuration in memory until Write
 * saves it to disk. Every helper throws std::runtime_error on failure, so a test stops at the
 * helper that broke.
 */
#include "SimSupport.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/Hex.h"
#include "common/OpenSslPtr.h"
#include "p11/AtomicFile.h"

namespace fenrola::testbed::p11test {

namespace {

// Follows the i2d convention: given a pointer to a null buffer, the encoder allocates one and
// returns its length. The bytes are copied out and the buffer is freed with OPENSSL_free. A length
// of zero or less counts as failure.
template <typename T>
Bytes Der(const T* value, int (*encode)(const T*, unsigned char**)) {
    unsigned char* buffer = nullptr;
    int len = encode(value, &buffer);
    if (len <= 0) throw std::runtime_error("DER encoding failed");
    Bytes out(buffer, buffer + len);
    OPENSSL_free(buffer);
    return out;
}

// d2i_X509 advances the pointer it is given, so it gets the local p rather than der.data() itself.
X509Ptr Parse(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) throw std::runtime_error("not a certificate");
    return x;
}

// Where the card families keep their certificates.
std::string CertificatePath(CardKind kind, const std::string& label) {
    // Only the exact label C.CH.SIG selects the signature file; any other label takes the second
    // path. CardOS53 has its own pair of files, and every other kind uses the DF70/DF71 files.
    bool sig = label == "C.CH.SIG";
    if (kind == CardKind::CardOS53) return sig ? "3F00/DF01/C000" : "3F00/DF02/2F01";
    return sig ? "3F00/DF70/C000" : "3F00/DF71/C000";
}

} // namespace

// The subject doubles as the issuer and the new P-256 key signs, so the certificate is
// self-signed. The key is discarded when the function returns. Version value 2 means X.509 v3. The
// certificate is valid for 3600*24*365 = 31,536,000 seconds from now.
Bytes MakeCertificate(const std::string& commonName, long serial) {
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    X509Ptr x(X509_new());
    if (!key || !x) throw std::runtime_error("OpenSSL allocation failed");
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("P11 Test"), -1, -1, 0);
    X509_set_issuer_name(x.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
    X509_set_pubkey(x.get(), key.get());
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
    return Der<X509>(x.get(), i2d_X509);
}

// Each field is encoded separately so that tests can compare it byte for byte with what the module
// reports.
CertFields FieldsOf(const Bytes& der) {
    X509Ptr x = Parse(der);
    return CertFields{Der<X509_NAME>(X509_get_subject_name(x.get()), i2d_X509_NAME),
                      Der<X509_NAME>(X509_get_issuer_name(x.get()), i2d_X509_NAME),
                      Der<ASN1_INTEGER>(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER)};
}

// Overwrites the start of the matching file's hex data with the certificate and re-serializes the
// whole state. The file keeps its length: a 400-byte certificate in a 600-byte file leaves the
// last 200 bytes unchanged. Bad JSON, bad hex, a file that is too short or no matching path all
// throw.
std::string WithCertificate(const std::string& serialized, CardKind kind, const std::string& label, const Bytes& der) {
    rapidjson::Document doc;
    doc.Parse(serialized.c_str());
    if (doc.HasParseError() || !doc.HasMember("files")) throw std::runtime_error("card state is not as expected");
    const std::string path = CertificatePath(kind, label);
    for (auto& file : doc["files"].GetArray()) {
        if (path != file["path"].GetString()) continue;
        Bytes data;
        if (!FromHex(file["data"].GetString(), data) || data.size() < der.size())
            throw std::runtime_error("certificate file too small");
        std::copy(der.begin(), der.end(), data.begin());
        file["data"].SetString(ToHex(data).c_str(), doc.GetAllocator());
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        doc.Accept(writer);
        // Only the first file with the path is patched.
        return buffer.GetString();
    }
    throw std::runtime_error("card has no file " + path);
}

// env_ is built from dir_, so dir_ must stay declared before it, because members are initialized
// in declaration order. The cards folder is made here because AddCardFile writes into it.
SimFolder::SimFolder() : env_("SELVIO_SIM_CONFIG", dir_ / "sim.conf") {
    std::filesystem::create_directories(dir_ / "cards");
}

std::string SimFolder::AddCardFile(const std::string& name, const std::string& serialized) {
    std::string error;
    if (!p11::WriteFileAtomically(dir_ / ("cards/" + name), serialized, 0600, error)) throw std::runtime_error(error);
    return "cards/" + name;
}

// A null kind leaves the card path empty, which means an empty reader. cards_ names the blank
// cards card0.card, card1.card and so on. The returned reference lives only until the next
// AddReader, since push_back may reallocate the vector.
p11::ReaderConfig& SimFolder::AddReader(const CardKind* kind) {
    p11::ReaderConfig reader;
    if (kind) {
        std::unique_ptr<CardEmulator> card = CreateBlankCard(*kind);
        reader.card = AddCardFile("card" + std::to_string(cards_++) + ".card", card->Serialize());
    }
    config_.readers.push_back(reader);
    return config_.readers.back();
}

void SimFolder::Write() {
    std::string error;
    if (!p11::SaveSimConfig(ConfigPath(), config_, error)) throw std::runtime_error(error);
}

// With a bare name the loader searches its usual paths. Each export is looked up here, so a
// missing one fails construction rather than a later call.
LoadedModule::LoadedModule() : handle_(dlopen("libSelvioP11.so", RTLD_LAZY)) {
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    Initialize = reinterpret_cast<CK_C_Initialize>(Symbol("C_Initialize"));
    Finalize = reinterpret_cast<CK_C_Finalize>(Symbol("C_Finalize"));
    GetInfo = reinterpret_cast<CK_C_GetInfo>(Symbol("C_GetInfo"));
    GetFunctionList = reinterpret_cast<CK_C_GetFunctionList>(Symbol("C_GetFunctionList"));
    GetSlotList = reinterpret_cast<CK_C_GetSlotList>(Symbol("C_GetSlotList"));
    GetSlotInfo = reinterpret_cast<CK_C_GetSlotInfo>(Symbol("C_GetSlotInfo"));
    GetTokenInfo = reinterpret_cast<CK_C_GetTokenInfo>(Symbol("C_GetTokenInfo"));
    OpenSession = reinterpret_cast<CK_C_OpenSession>(Symbol("C_OpenSession"));
    CloseSession = reinterpret_cast<CK_C_CloseSession>(Symbol("C_CloseSession"));
    CloseAllSessions = reinterpret_cast<CK_C_CloseAllSessions>(Symbol("C_CloseAllSessions"));
    FindObjectsInit = reinterpret_cast<CK_C_FindObjectsInit>(Symbol("C_FindObjectsInit"));
    FindObjects = reinterpret_cast<CK_C_FindObjects>(Symbol("C_FindObjects"));
    FindObjectsFinal = reinterpret_cast<CK_C_FindObjectsFinal>(Symbol("C_FindObjectsFinal"));
    GetAttributeValue = reinterpret_cast<CK_C_GetAttributeValue>(Symbol("C_GetAttributeValue"));
    Login = reinterpret_cast<CK_C_Login>(Symbol("C_Login"));
    CardTransmit = reinterpret_cast<CK_C_CardTransmit>(Symbol("C_CardTransmit"));
    CardAttribute = reinterpret_cast<CK_C_CardAttribute>(Symbol("C_CardAttribute"));
}

LoadedModule::~LoadedModule() { dlclose(handle_); }

void* LoadedModule::Symbol(const char* name) const {
    void* p = dlsym(handle_, name);
    if (!p) throw std::runtime_error(std::string("missing export ") + name);
    return p;
}

// The message quotes the text so the bad literal is easy to find.
Bytes Hex(const std::string& text) {
    Bytes out;
    if (!FromHex(text, out)) throw std::runtime_error("bad hex in test: " + text);
    return out;
}

std::string HexOf(const Bytes& data) { return ToHex(data); }

} // namespace fenrola::testbed::p11test
