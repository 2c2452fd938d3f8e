#pragma once
// What the ACOS and CardOS engines share: the step state machine, input
// checking, and building APDU blocks whose protected items carry the MAC
// the card is expected to answer with.
#include <string>
#include <vector>

#include "common/SecureMessaging.h"
#include "protocol/Activation.h"

namespace fenrola::testbed {

// Commands "a|b|c" and the expected list "x|MAC|...", as the program runs them.
class ApduBlock {
public:
    // A plain command; the program checks its status 9000, no MAC.
    void Plain(const std::string& apduHex);
    // A protected command; the expected item is the card's response MAC.
    void Protected(SmChannel& sm, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                   const Bytes& data, bool encrypt);
    // UPDATE BINARY of the current EF in chunks small enough for short APDUs.
    void WriteBinary(SmChannel& sm, const Bytes& content);
    std::string Commands() const;
    std::string Expected() const;

private:
    std::vector<std::string> commands_;
    std::vector<std::string> expected_;
};

class EngineBase : public Activation {
public:
    EngineBase(ContractInfo contract, CertificateIssuer& issuer, Bytes chipId, std::vector<std::string> steps);

    bool Step(const std::string& step, const Fields& in, Fields& out, std::string& error) override;
    bool Completed() const override { return completed_; }
    std::vector<Bytes> IssuedCertificates() const override { return issued_; }

protected:
    // One step, already checked to be the next in order.
    virtual bool Run(const std::string& step, const Fields& in, Fields& out, std::string& error) = 0;

    // Hex member of exact length (or min..max) in bytes.
    static bool Hex(const Fields& in, const char* name, std::size_t min, std::size_t max, Bytes& out,
                    std::string& error);
    bool IssueFor(const Bytes& spki, bool signatureKey, std::string& error);
    std::string SubjectName() const;

    ContractInfo contract_;
    CertificateIssuer& issuer_;
    Bytes chipId_;
    SmChannel sm_;
    std::vector<Bytes> issued_;

private:
    std::vector<std::string> steps_;
    std::size_t next_ = 0;
    bool failed_ = false;
    bool completed_ = false;
};

// Common contract checks; false with a reason.
bool CheckContract(const ContractInfo& contract, std::string& error);

} // namespace fenrola::testbed
