#pragma once
// Configuration of the simulated module: its readers, the card state file in
// each, token properties and injected faults. Read by the module at
// C_Initialize and read and written by the card tool.
//
//   # comment
//   [reader]
//   name = Reader 0            slot description (default "Simulated Reader <n>")
//   card = cards/r0.card       card state file, relative to this file's folder;
//                              absent: an empty reader
//   label = Fenrola            token label, at most 32 characters
//   serial = 0000000000000000  token serial, at most 16 characters (default: the CIN)
//   removable = true           CKF_REMOVABLE_DEVICE (default true)
//   slot_id = 7                PKCS#11 slot id (default: the reader's position)
//   remove_after = 3           the card is pulled after this many commands
//   fail = 84 6A82             INS (or CLA:INS, e.g. 80:F6) answered with this SW
//   latency_ms = 20            delay of every command
//
// One [reader] section per reader, in slot order; "fail" may repeat.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fenrola::testbed::p11 {

struct FailRule {
    int cla = -1; // -1: any class byte
    std::uint8_t ins = 0;
    std::uint16_t sw = 0;

    bool Matches(std::uint8_t commandCla, std::uint8_t commandIns) const {
        return commandIns == ins && (cla < 0 || commandCla == cla);
    }
};

struct ReaderConfig {
    std::string name;
    std::string card; // as written in the file; empty: no card
    std::string label;
    std::optional<std::string> serial;
    bool removable = true;
    std::optional<unsigned long> slotId;
    std::optional<unsigned long> removeAfter;
    std::vector<FailRule> fails;
    unsigned latencyMs = 0;
};

struct SimConfig {
    std::vector<ReaderConfig> readers;
};

inline constexpr std::size_t kMaxLabel = 32;
inline constexpr std::size_t kMaxSerial = 16;
inline constexpr std::size_t kMaxReaderName = 64;
inline constexpr const char* kDefaultLabel = "Fenrola";

bool ParseSimConfig(const std::string& text, SimConfig& config, std::string& error);
std::string FormatSimConfig(const SimConfig& config);
bool LoadSimConfig(const std::string& path, SimConfig& config, std::string& error);
bool SaveSimConfig(const std::string& path, const SimConfig& config, std::string& error);

// The reader's name, or the default one for its position.
std::string ReaderName(const ReaderConfig& reader, std::size_t index);
unsigned long SlotIdOf(const ReaderConfig& reader, std::size_t index);
// A card path made absolute against the configuration file's folder.
std::string ResolveCardPath(const std::string& configPath, const std::string& cardPath);
// The reader whose card is this file (compared after resolving), or -1.
int ReaderWithCard(const SimConfig& config, const std::string& configPath, const std::string& file);
// "80:F6 6982" and back.
bool ParseFailRule(const std::string& text, FailRule& rule);
std::string FormatFailRule(const FailRule& rule);

} // namespace fenrola::testbed::p11
