#pragma once
// Readers and cards of the testbed module (libSelvioP11.so), set up with its
// card tool in a temporary folder named by SELVIO_SIM_CONFIG.
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/CardEmulator.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fenrola::testsupport {

class SimCards {
public:
    SimCards() : config_(dir_ / "sim.conf"), env_("SELVIO_SIM_CONFIG", config_) {}

    const std::string& Config() const { return config_; }
    const TempDir& Dir() const { return dir_; }

    // Runs the card tool on this configuration; false when it fails.
    bool Tool(const std::string& args) const {
        const char* build = std::getenv("FENROLA_BUILD_DIR");
#ifdef FENROLA_TEST_BUILD_DIR
        if (!build || !*build) build = FENROLA_TEST_BUILD_DIR;
#endif
        if (!build) return false;
        const std::string command = std::string("'") + build + "/bin/fenrola-card' --config '" + config_ + "' " + args +
                                    " >>'" + (dir_ / "tool.log") + "' 2>&1";
        return std::system(command.c_str()) == 0;
    }

    // The card the tool created in a reader (its default card file).
    std::unique_ptr<testbed::CardEmulator> CardIn(int reader) const {
        std::string error;
        auto card = testbed::LoadCard(ReadFile(dir_ / ("cards/reader" + std::to_string(reader) + ".card")), error);
        if (!card) throw std::runtime_error("card file: " + error);
        return card;
    }

    // The DER of that card's signing certificate ("C.CH.SIG"); empty when it has none.
    std::vector<unsigned char> SigningCertificate(int reader) const {
        for (const auto& object : CardIn(reader)->Certificates())
            if (object.label == "C.CH.SIG") return std::vector<unsigned char>(object.der.begin(), object.der.end());
        return {};
    }

private:
    TempDir dir_;
    std::string config_;
    ScopedEnv env_;
};

} // namespace fenrola::testsupport
