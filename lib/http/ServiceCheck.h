#pragma once
// Whether the activation service can be reached with the transport security
// of an activation: one GET on its base URL, no session is created.
#include <string>

namespace LibHttp2 {

struct ServiceCheckResult {
    bool tlsVerified = false; // the TLS handshake completed with the peer verified
    long httpStatus = 0;      // status of the GET, 0 without an answer
    std::string problem;      // empty when the GET was answered; else what failed, in one line
};

// timeoutSeconds bounds the whole check.
ServiceCheckResult CheckService(const std::string& baseUrl, long timeoutSeconds = 30);

} // namespace LibHttp2
