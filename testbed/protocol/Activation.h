#pragma once
// Server side of one card activation, as the testbed activation service runs
// it for one session. Shares its cryptography with the card emulators, so an
// emulated card and this engine complete a real activation together.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/CertificateIssuer.h"
#include "emu/CardEmulator.h"

namespace fenrola::testbed {

using Fields = std::map<std::string, std::string>;

// What the contract call carried.
struct ContractInfo {
    std::string prefix; // "UID", "GLN" or "Steuernummer"
    std::string number;
    std::string email;
    std::string extCardNr;   // chip id, hex
    double acosVersion = 0;  // ACOS contract only
    std::string chipType;    // CardOS contract only
    std::string chipVersion; // CardOS contract only
};

class Activation {
public:
    virtual ~Activation() = default;
    // step is the path after the session: "acos/step0", "acos/issue",
    // "cardos/step30", "cardos/done", ... in: the request's string members;
    // out: the response's string members. False with a reason when the step
    // is unknown, out of order, or its input is malformed or fails a check.
    virtual bool Step(const std::string& step, const Fields& in, Fields& out, std::string& error) = 0;
    // True once the closing step ("acos/done" or "cardos/done") succeeded.
    virtual bool Completed() const = 0;
    // DER of the certificates issued so far (signature first, then secrecy).
    virtual std::vector<Bytes> IssuedCertificates() const = 0;
};

// False (null) with a reason when the contract data cannot be used (for
// example a chip id of the wrong length for the family).
std::unique_ptr<Activation> StartAcosActivation(const ContractInfo& contract, CertificateIssuer& issuer,
                                                std::string& error);
std::unique_ptr<Activation> StartCardosActivation(const ContractInfo& contract, CertificateIssuer& issuer,
                                                  std::string& error);

} // namespace fenrola::testbed
