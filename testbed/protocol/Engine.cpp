/*
 * Implements the parts both card engines share: the step state machine, the input and certificate
 * helpers, and ApduBlock. EngineBase::Step checks that a step is known and is the next in the list
 * given to the constructor, then calls the engine's Run and advances. Any refusal except "already
 * complete" sets failed_, so a session that fails once stays failed. ApduBlock keeps two lists of
 * equal length, the commands and what each should answer, and joins each with "|" for the client.
 * CheckContract holds the contract rules that do not depend on the card family.
 */
#include "protocol/Engine.h"

#include "common/Hex.h"

namespace fenrola::testbed {

namespace {
// An empty list gives an empty string; {"a", "b", "c"} gives "a|b|c".
std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) {
        if (!out.empty()) out += "|";
        out += s;
    }
    return out;
}
} // namespace

void ApduBlock::Plain(const std::string& apduHex) {
    // The ";9000" suffix marks the status the plain command must return, and "x" keeps expected_
    // aligned index by index with commands_.
    commands_.push_back(apduHex + ";9000");
    expected_.push_back("x");
}

void ApduBlock::Protected(SmChannel& sm, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                          const Bytes& data, bool encrypt) {
    commands_.push_back(ToHex(sm.WrapCommand(cla, ins, p1, p2, data, encrypt, -1)));
    // ResponseMac is taken right after WrapCommand, so each expected item is computed in the same
    // order in which its command was wrapped.
    expected_.push_back(ToHex(sm.ResponseMac({}, 0x9000)));
}

void ApduBlock::WriteBinary(SmChannel& sm, const Bytes& content) {
    // Each chunk of up to 224 bytes goes to its byte offset, high byte in P1 and low byte in P2.
    // For 500 bytes: offset 0 (P1 00, P2 00, 224 bytes), 224 (00 E0, 224 bytes), 448 (01 C0, 52
    // bytes). Empty content adds no command.
    const std::size_t chunk = 224;
    for (std::size_t offset = 0; offset < content.size(); offset += chunk) {
        Bytes part = Slice(content, offset, chunk);
        Protected(sm, 0x00, 0xD6, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset & 0xFF),
                  part, false);
    }
}

std::string ApduBlock::Commands() const { return Join(commands_); }
std::string ApduBlock::Expected() const { return Join(expected_); }

EngineBase::EngineBase(ContractInfo contract, CertificateIssuer& issuer, Bytes chipId, std::vector<std::string> steps)
    : contract_(std::move(contract)), issuer_(issuer), chipId_(std::move(chipId)), steps_(std::move(steps)) {}

bool EngineBase::Step(const std::string& step, const Fields& in, Fields& out, std::string& error) {
    // Cleared first, so a refused step never returns members left over from an earlier call.
    out.clear();
    if (failed_) {
        error = "activation was abandoned after an earlier failure";
        return false;
    }
    // Unlike the checks below, this refusal does not set failed_, and Completed stays true.
    if (next_ >= steps_.size()) {
        error = "activation is already complete";
        return false;
    }
    bool known = false;
    for (const std::string& s : steps_) known = known || s == step;
    if (!known) {
        error = "unknown step \"" + step + "\"";
        failed_ = true;
        return false;
    }
    if (step != steps_[next_]) {
        error = "step \"" + step + "\" out of order, expected \"" + steps_[next_] + "\"";
        failed_ = true;
        return false;
    }
    // A step that fails leaves the session state unusable: no retries.
    if (!Run(step, in, out, error)) {
        out.clear();
        failed_ = true;
        return false;
    }
    if (++next_ == steps_.size()) completed_ = true;
    return true;
}

bool EngineBase::Hex(const Fields& in, const char* name, std::size_t min, std::size_t max, Bytes& out,
                     std::string& error) {
    auto it = in.find(name);
    if (it == in.end()) {
        error = std::string("missing ") + name;
        return false;
    }
    if (!FromHex(it->second, out)) {
        error = std::string(name) + " is not hex";
        return false;
    }
    // With min 8 and max 8 the message reads "expected 8"; with 1 and 254 it reads "expected 1 to
    // 254".
    if (out.size() < min || out.size() > max) {
        error = std::string(name) + " has " + std::to_string(out.size()) + " bytes, expected " +
                (min == max ? std::to_string(min) : std::to_string(min) + " to " + std::to_string(max));
        return false;
    }
    return true;
}

std::string EngineBase::SubjectName() const { return contract_.prefix + ":" + contract_.number; }

bool EngineBase::IssueFor(const Bytes& spki, bool signatureKey, std::string& error) {
    Bytes cert;
    std::string reason;
    if (!issuer_.Issue(spki, SubjectName(), signatureKey, cert, reason)) {
        error = "certificate not issued: " + reason;
        return false;
    }
    // Certificates are appended in issue order, so the first issued is front() and the latest is
    // back().
    issued_.push_back(cert);
    return true;
}

bool CheckContract(const ContractInfo& contract, std::string& error) {
    if (contract.prefix != "UID" && contract.prefix != "GLN" && contract.prefix != "Steuernummer") {
        error = "prefix must be UID, GLN or Steuernummer";
        return false;
    }
    // Limits count bytes of the string, not characters: a 40-byte number passes, 41 bytes fails.
    if (contract.number.empty() || contract.number.size() > 40) {
        error = "number must have 1 to 40 characters";
        return false;
    }
    if (contract.email.empty() || contract.email.size() > 254) {
        error = "email must have 1 to 254 characters";
        return false;
    }
    return true;
}

} // namespace fenrola::testbed
