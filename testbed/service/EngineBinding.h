#pragma once
// The one place where the service meets the activation engine and the card
// certificate authority, both of which live in their own libraries.
#include <memory>
#include <string>

#include "protocol/Activation.h"

namespace fenrola::testbed::service {

enum class Family { Acos, Cardos };

// The CA that issues the cards' certificates, kept below stateDir.
std::unique_ptr<CertificateIssuer> CreateCardIssuer(const std::string& stateDir, std::string& error);

std::unique_ptr<Activation> StartEngine(Family family, const ContractInfo& contract, CertificateIssuer& issuer,
                                        std::string& error);

} // namespace fenrola::testbed::service
