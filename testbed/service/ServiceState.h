#pragma once
// What the service remembers between runs besides its TLS files: the chip
// ids that completed an activation and the certificates issued to them.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "emu/CardEmulator.h"

namespace fenrola::testbed::service {

inline constexpr const char* kActivatedFile = "activated.txt";
inline constexpr const char* kCertificatesFolder = "certs";

// Chip ids are hex text; the state keeps them in upper case so that the
// client's spelling does not matter.
bool IsHexChipId(const std::string& chipId);
std::string NormalizeChipId(const std::string& chipId);

class ServiceState {
public:
    // Creates the folder on first use and reads the activated chip ids.
    bool Open(const std::string& dir, std::string& error);

    bool IsActivated(const std::string& chipId) const;
    // Adds the chip id and writes certs/<CHIPID>-sig.pem, -enc.pem (further
    // ones -cert3.pem, ...). The chip id must be hex.
    bool RecordActivation(const std::string& chipId, const std::vector<Bytes>& certificatesDer, std::string& error);
    std::vector<std::string> ActivatedChips() const;

private:
    mutable std::mutex mutex_;
    std::string dir_;
    std::set<std::string> activated_;
};

} // namespace fenrola::testbed::service
