#pragma once
// Test helpers for the simulated module: a configuration folder with cards,
// certificates to put on cards, and the module loaded as the program loads it.
#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>

#include "emu/CardEmulator.h"
#include "p11/SelvioVendor.h"
#include "p11/SimConfig.h"
#include "support/TempDir.h"

namespace fenrola::testbed::p11test {

using fenrola::testbed::Bytes;
using fenrola::testbed::CardEmulator;
using fenrola::testbed::CardKind;

// A self-signed EC certificate with the given common name and serial number.
Bytes MakeCertificate(const std::string& commonName, long serial);
// The DER encodings a module should report for a certificate.
struct CertFields {
    Bytes subject, issuer, serial;
};
CertFields FieldsOf(const Bytes& der);

// A card's state text with a certificate written into its certificate file
// for the label ("C.CH.SIG" or "C.CH.EKEY").
std::string WithCertificate(const std::string& serialized, CardKind kind, const std::string& label, const Bytes& der);

// A temporary folder with sim.conf and card state files; SELVIO_SIM_CONFIG
// points at it while the object lives.
class SimFolder {
public:
    SimFolder();
    std::string ConfigPath() const { return dir_ / "sim.conf"; }
    std::string Path(const std::string& name) const { return dir_ / name; }
    p11::SimConfig& Config() { return config_; }

    // Writes the card's state into cards/<name> and returns the path as the
    // configuration names it.
    std::string AddCardFile(const std::string& name, const std::string& serialized);
    // A new reader, with a fresh blank card of this kind when kind is given.
    p11::ReaderConfig& AddReader(const CardKind* kind = nullptr);
    p11::ReaderConfig& AddReaderWithCard(CardKind kind) { return AddReader(&kind); }
    void Write();

private:
    testsupport::TempDir dir_;
    testsupport::ScopedEnv env_;
    p11::SimConfig config_;
    int cards_ = 0;
};

// libSelvioP11.so opened by its bare name and its functions found by name.
class LoadedModule {
public:
    LoadedModule();
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    void* Symbol(const char* name) const;

    CK_C_Initialize Initialize;
    CK_C_Finalize Finalize;
    CK_C_GetInfo GetInfo;
    CK_C_GetFunctionList GetFunctionList;
    CK_C_GetSlotList GetSlotList;
    CK_C_GetSlotInfo GetSlotInfo;
    CK_C_GetTokenInfo GetTokenInfo;
    CK_C_OpenSession OpenSession;
    CK_C_CloseSession CloseSession;
    CK_C_CloseAllSessions CloseAllSessions;
    CK_C_FindObjectsInit FindObjectsInit;
    CK_C_FindObjects FindObjects;
    CK_C_FindObjectsFinal FindObjectsFinal;
    CK_C_GetAttributeValue GetAttributeValue;
    CK_C_Login Login;
    CK_C_CardTransmit CardTransmit;
    CK_C_CardAttribute CardAttribute;

private:
    void* handle_;
};

// Hex text to bytes for literals in tests.
Bytes Hex(const std::string& text);
std::string HexOf(const Bytes& data);

} // namespace fenrola::testbed::p11test
