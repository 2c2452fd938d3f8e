#pragma once
// The testbed's stand-in for the card issuer's activation service: HTTPS on
// loopback below "/Fenrola/v1/", one activation engine per session, state
// kept in a folder, faults on request, and connection counts for benchmarks.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/Counters.h"
#include "service/Faults.h"
#include "service/ServiceState.h"
#include "service/TlsCredentials.h"

namespace fenrola::testbed::service {

inline constexpr const char* kBasePath = "/Fenrola/v1/";

// "result" codes of the service's answers.
enum ResultCode : int {
    kResultOk = 0,
    kResultInternal = 1,        // HTTP 500: the engine or the state folder failed
    kResultMalformed = 2,       // HTTP 400: body not JSON, not an object, member missing or of the wrong type
    kResultUnknownPrefix = 3,   // prefix other than "UID", "GLN", "Steuernummer"
    kResultContractRefused = 4, // chip id not hex, or the engine cannot use the contract data
    kResultContractExists = 5,  // the session already has a contract
    kResultStepRefused = 6,     // the engine refused the step: out of order, malformed value, failed check
    kResultBlockedNumber = 7,   // number given with --blocked-number
    kResultNoContract = 8,      // a step before the contract
    kResultUnknownSession = 9,  // HTTP 404
    kResultWrongFamily = 10,    // an ACOS step on a CardOS contract or the other way round
    kResultUnknownPath = 11,    // HTTP 404: no such call (an unknown step, a wrong method)
    kResultAlreadyActivated = 100,
};

struct ServiceOptions {
    std::string stateDir; // required
    std::string host = "127.0.0.1";
    int port = 0; // 0: any free port
    std::vector<std::string> blockedNumbers;
    std::vector<Fault> faults;
    std::string sessionIdPrefix; // put before the random part of every session id
    int threads = 8;
    // Round-trip time of an emulated slow link between clients and the
    // service (0: none); see LatencyLink.
    int rttMs = 0;
    // Every answer carries "Connection: close" and its connection ends.
    bool closeAfterEachAnswer = false;
    // One line per request ("POST /Fenrola/v1/Session 200"); null: standard error.
    std::function<void(const std::string&)> log;
};

class ActivationService {
public:
    explicit ActivationService(ServiceOptions options);
    ~ActivationService();
    ActivationService(const ActivationService&) = delete;
    ActivationService& operator=(const ActivationService&) = delete;

    // Loads or creates the state folder, binds and starts serving on a
    // thread of its own. Returns once connections are accepted.
    bool Start(std::string& error);
    // Stops serving and joins every thread. Safe to call twice.
    void Stop();

    int Port() const { return port_; }
    std::string BaseUrl() const; // "https://127.0.0.1:<port>/Fenrola/v1/"
    std::string CaFile() const;  // <state>/ca.pem
    FaultTable& Faults() { return faults_; }
    ServiceCounts Counts() const;
    std::string StatusJson() const;

private:
    class Impl;
    ServiceOptions options_;
    std::unique_ptr<Impl> impl_;
    FaultTable faults_;
    std::atomic<int> port_{0};
};

} // namespace fenrola::testbed::service
