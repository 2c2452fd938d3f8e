#pragma once
// The testbed set up for one test: card readers made by the card tool (the
// module finds them through SELVIO_SIM_CONFIG) and the activation service as
// a child process, which the program finds through FENROLA_SERVICE_URL and
// FENROLA_CA_BUNDLE.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/p11fake/SimCards.h"
#include "support/Ports.h"
#include "support/TempDir.h"
#include "support/TestServiceProcess.h"

namespace fenrola::testsupport {

class TestbedPlace {
public:
    SimCards& Cards() { return cards_; }
    const SimCards& Cards() const { return cards_; }
    bool Tool(const std::string& args) { return cards_.Tool(args); }

    // The service's folder; what is put there before StartService is its state.
    std::string StateDir() const { return dir_ / "state"; }

    // Starts the service and points the program at it; a service that does
    // not start fails the test (call in ASSERT_NO_FATAL_FAILURE).
    void StartService(const std::vector<std::string>& args = {}) {
        service_ = std::make_unique<TestServiceProcess>(StateDir(), args);
        ASSERT_TRUE(service_->Started()) << service_->Error();
        url_ = std::make_unique<ScopedEnv>("FENROLA_SERVICE_URL", service_->BaseUrl());
        bundle_ = std::make_unique<ScopedEnv>("FENROLA_CA_BUNDLE", service_->CaFile());
    }
    // Ends the service; the program still points at its address.
    void StopService() { service_.reset(); }
    // Ends the service, if any, and points the program at an address where
    // nothing answers.
    void NoService() {
        service_.reset();
        url_ = std::make_unique<ScopedEnv>("FENROLA_SERVICE_URL",
                                           "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/Fenrola/v1/");
    }
    // The running service.
    const TestServiceProcess& Service() const { return *service_; }

private:
    TempDir dir_;
    SimCards cards_;
    std::unique_ptr<TestServiceProcess> service_;
    std::unique_ptr<ScopedEnv> url_;
    std::unique_ptr<ScopedEnv> bundle_;
};

} // namespace fenrola::testsupport
