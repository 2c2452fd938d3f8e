#pragma once
// Sends hex APDUs to an emulated card as the program does.
#include <string>

#include "common/Hex.h"
#include "emu/CardEmulator.h"

namespace fenrola::testbed::testing {

inline std::string Tx(CardEmulator& card, const std::string& apduHex) {
    return ToHex(card.Transmit(HexBytes(apduHex)));
}

// The status word (last four digits) of an answer.
inline std::string Sw(const std::string& answer) {
    return answer.size() >= 4 ? answer.substr(answer.size() - 4) : answer;
}

// The answer without its status word.
inline std::string Data(const std::string& answer) {
    return answer.size() >= 4 ? answer.substr(0, answer.size() - 4) : std::string();
}

} // namespace fenrola::testbed::testing
