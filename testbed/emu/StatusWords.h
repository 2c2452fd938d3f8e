#pragma once
// The status words the emulated cards answer, with their meanings.
#include <cstdint>

namespace fenrola::testbed::sw {

inline constexpr std::uint16_t kOk = 0x9000;
inline constexpr std::uint16_t kEndOfFile = 0x6282;          // fewer bytes than Le
inline constexpr std::uint16_t kVerificationFailed = 0x6300; // certificate or cryptogram
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kSmObjectsMissing = 0x6987;
inline constexpr std::uint16_t kIncompatibleFile = 0x6981;
inline constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr std::uint16_t kAuthBlocked = 0x6983;
inline constexpr std::uint16_t kDataUnusable = 0x6984;
inline constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr std::uint16_t kNoCurrentEf = 0x6986;
inline constexpr std::uint16_t kSmDataIncorrect = 0x6988;
inline constexpr std::uint16_t kWrongData = 0x6A80;
inline constexpr std::uint16_t kFileNotFound = 0x6A82;
inline constexpr std::uint16_t kRecordNotFound = 0x6A83;
inline constexpr std::uint16_t kWrongP1P2 = 0x6A86;
inline constexpr std::uint16_t kRefNotFound = 0x6A88;
inline constexpr std::uint16_t kWrongOffset = 0x6B00;
inline constexpr std::uint16_t kInsNotSupported = 0x6D00;
inline constexpr std::uint16_t kClaNotSupported = 0x6E00;
// 63Cx: wrong PIN, x tries left.
inline constexpr std::uint16_t TriesLeft(int n) { return static_cast<std::uint16_t>(0x63C0 | (n & 0x0F)); }

// "wrong length", "file not found", ...; "unknown status" for others.
const char* Meaning(std::uint16_t sw);

} // namespace fenrola::testbed::sw
