#include "service/EngineBinding.h"

namespace fenrola::testbed::service {

// The engine library is not part of the build yet; contracts are answered
// with an internal error until it is.
std::unique_ptr<CertificateIssuer> CreateCardIssuer(const std::string&, std::string& error) {
    error = "no card certificate authority in this build";
    return nullptr;
}

std::unique_ptr<Activation> StartEngine(Family, const ContractInfo&, CertificateIssuer&, std::string& error) {
    error = "no activation engine in this build";
    return nullptr;
}

} // namespace fenrola::testbed::service
