/*
 * Forwards the card CA and engine creation to their libraries: the CA is loaded or created below
 * the state folder, and Family picks which engine starts for a contract.
 */
#include "service/EngineBinding.h"

#include "common/TestCa.h"

namespace fenrola::testbed::service {

std::unique_ptr<CertificateIssuer> CreateCardIssuer(const std::string& stateDir, std::string& error) {
    return TestCa::LoadOrCreate(stateDir, error);
}

std::unique_ptr<Activation> StartEngine(Family family, const ContractInfo& contract, CertificateIssuer& issuer,
                                        std::string& error) {
    return family == Family::Acos ? StartAcosActivation(contract, issuer, error)
                                  : StartCardosActivation(contract, issuer, error);
}

} // namespace fenrola::testbed::service
