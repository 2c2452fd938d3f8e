/*
 * Reads and writes the reader configuration text. ParseSimConfig walks the lines, starts a
 * ReaderConfig at each [reader] and passes each "key = value" to SetKey, which checks and stores
 * it; afterwards it rejects slot ids used twice. FormatSimConfig writes the fields back and leaves
 * out those at their defaults. LoadSimConfig and SaveSimConfig wrap both with file reading and
 * atomic writing, and the other helpers supply default names and slot ids and resolve card paths
 * against the configuration file's folder.
 */
#include "p11/SimConfig.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "p11/AtomicFile.h"

namespace fenrola::testbed::p11 {

namespace {

// Strips spaces, tabs and carriage returns, so CRLF files parse too; "  a b \r" becomes "a b", and
// an all-blank line becomes empty.
std::string Trim(const std::string& s) {
    const char* blanks = " \t\r";
    std::string::size_type b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Only bytes 0x20 to 0x7E pass, so tabs and UTF-8 letters are rejected; an empty string passes.
bool Printable(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Digits only, so no sign, blanks or "0x". The 12-digit cap keeps strtoull far below overflow
// before the range check; "4294967296" has 10 digits but exceeds 0xFFFFFFFF and fails.
bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) return false;
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (value > max) return false;
    out = static_cast<unsigned long>(value);
    return true;
}

// Exactly two hex digits in either case: "0a" gives 10, while "A" fails.
bool ParseHexByte(const std::string& text, unsigned& out) {
    if (text.size() != 2 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    out = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

const char* HexDigits = "0123456789ABCDEF";

// Always upper case, so "80:f6 6982" is written back as "80:F6 6982".
std::string HexByte(unsigned v) { return {HexDigits[(v >> 4) & 0xF], HexDigits[v & 0xF]}; }

// Keys are case-sensitive. Every key overwrites its earlier value except "fail", which appends. On
// a rejected value only why is set and r keeps its old value. "card" is stored unchecked, even
// when empty.
bool SetKey(ReaderConfig& r, const std::string& key, const std::string& value, std::string& why) {
    unsigned long number = 0;
    if (key == "name") {
        if (value.size() > kMaxReaderName || !Printable(value)) {
            why = "name must be printable ASCII of at most 64 characters";
            return false;
        }
        r.name = value;
    } else if (key == "card") {
        r.card = value;
    } else if (key == "label") {
        if (value.size() > kMaxLabel || !Printable(value)) {
            why = "label must be printable ASCII of at most 32 characters";
            return false;
        }
        r.label = value;
    } else if (key == "serial") {
        if (value.empty() || value.size() > kMaxSerial || !Printable(value)) {
            why = "serial must be printable ASCII of 1 to 16 characters";
            return false;
        }
        r.serial = value;
    } else if (key == "removable") {
        if (value != "true" && value != "false") {
            why = "removable must be true or false";
            return false;
        }
        r.removable = value == "true";
    } else if (key == "slot_id") {
        if (!ParseUnsigned(value, 0xFFFFFFFFUL, number)) {
            why = "slot_id must be a decimal number";
            return false;
        }
        r.slotId = number;
    } else if (key == "remove_after") {
        if (!ParseUnsigned(value, 0xFFFFFFFFUL, number)) {
            why = "remove_after must be a decimal number of commands";
            return false;
        }
        r.removeAfter = number;
    } else if (key == "fail") {
        FailRule rule;
        if (!ParseFailRule(value, rule)) {
            why = "fail must be \"INS SW\" or \"CLA:INS SW\" in hex, e.g. \"80:F6 6982\"";
            return false;
        }
        r.fails.push_back(rule);
    } else if (key == "latency_ms") {
        if (!ParseUnsigned(value, 60000, number)) {
            why = "latency_ms must be a number of milliseconds up to 60000";
            return false;
        }
        r.latencyMs = static_cast<unsigned>(number);
    } else {
        why = "unknown key \"" + key + "\"";
        return false;
    }
    return true;
}

} // namespace

// Needs exactly two blank-separated words. "80:F6 6982" gives cla 0x80, ins 0xF6, sw 0x6A82 << no;
// sw 0x6982; "84 6A82" leaves cla at -1 (any class). rule is assigned only on success.
bool ParseFailRule(const std::string& text, FailRule& rule) {
    std::istringstream in(text);
    std::string code, sw, extra;
    if (!(in >> code >> sw) || (in >> extra)) return false;
    FailRule r;
    unsigned cla = 0, ins = 0, sw1 = 0, sw2 = 0;
    std::string::size_type colon = code.find(':');
    if (colon != std::string::npos) {
        if (!ParseHexByte(code.substr(0, colon), cla)) return false;
        r.cla = static_cast<int>(cla);
        code = code.substr(colon + 1);
    }
    if (!ParseHexByte(code, ins) || sw.size() != 4 || !ParseHexByte(sw.substr(0, 2), sw1) ||
        !ParseHexByte(sw.substr(2), sw2))
        return false;
    r.ins = static_cast<std::uint8_t>(ins);
    // For "6A82": 0x6A << 8 | 0x82 = 0x6A82.
    r.sw = static_cast<std::uint16_t>(sw1 << 8 | sw2);
    rule = r;
    return true;
}

std::string FormatFailRule(const FailRule& rule) {
    std::string out;
    if (rule.cla >= 0) out = HexByte(static_cast<unsigned>(rule.cla)) + ":";
    return out + HexByte(rule.ins) + " " + HexByte(rule.sw >> 8) + HexByte(rule.sw & 0xFF);
}

// Builds into a local SimConfig and moves it into config only when every line and the slot id
// check pass, so on error config is left unchanged and error names the 1-based line.
bool ParseSimConfig(const std::string& text, SimConfig& config, std::string& error) {
    SimConfig parsed;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = Trim(raw);
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        };
        // Only whole lines are comments: a "#" after a value stays part of the value.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            // The section must read exactly "[reader]" after trimming; "[ reader ]" is rejected.
            if (line != "[reader]") return fail("unknown section " + line + " (only [reader])");
            parsed.readers.emplace_back();
            continue;
        }
        // Splits at the first "=", so a value may itself contain "=".
        std::string::size_type eq = line.find('=');
        if (eq == std::string::npos) return fail("expected \"key = value\"");
        if (parsed.readers.empty()) return fail("\"key = value\" before the first [reader]");
        std::string why;
        if (!SetKey(parsed.readers.back(), Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), why)) return fail(why);
    }
    // Checks effective ids, so an explicit slot_id that equals another reader's position is
    // caught: reader 0 without slot_id (id 0) and reader 1 with slot_id = 0 fail.
    std::set<unsigned long> ids;
    for (std::size_t i = 0; i < parsed.readers.size(); ++i) {
        if (!ids.insert(SlotIdOf(parsed.readers[i], i)).second) {
            error = "reader " + std::to_string(i) + ": slot id " + std::to_string(SlotIdOf(parsed.readers[i], i)) +
                    " is used twice";
            return false;
        }
    }
    config = std::move(parsed);
    return true;
}

// Leaves out empty strings, removable = true, unset optionals and latency 0, which parsing
// restores to the same defaults.
std::string FormatSimConfig(const SimConfig& config) {
    std::ostringstream out;
    out << "# Readers of the simulated libSelvioP11.so, in slot order (see fenrola-card).\n";
    for (const ReaderConfig& r : config.readers) {
        out << "\n[reader]\n";
        if (!r.name.empty()) out << "name = " << r.name << "\n";
        if (!r.card.empty()) out << "card = " << r.card << "\n";
        if (!r.label.empty()) out << "label = " << r.label << "\n";
        if (r.serial) out << "serial = " << *r.serial << "\n";
        if (!r.removable) out << "removable = false\n";
        if (r.slotId) out << "slot_id = " << *r.slotId << "\n";
        if (r.removeAfter) out << "remove_after = " << *r.removeAfter << "\n";
        for (const FailRule& f : r.fails) out << "fail = " << FormatFailRule(f) << "\n";
        if (r.latencyMs) out << "latency_ms = " << r.latencyMs << "\n";
    }
    return out.str();
}

bool LoadSimConfig(const std::string& path, SimConfig& config, std::string& error) {
    std::string text;
    if (!ReadWholeFile(path, text, error)) return false;
    if (!ParseSimConfig(text, config, error)) {
        // Prefixes the path to parse errors only; ReadWholeFile writes its own errors.
        error = path + ", " + error;
        return false;
    }
    return true;
}

bool SaveSimConfig(const std::string& path, const SimConfig& config, std::string& error) {
    return WriteFileAtomically(path, FormatSimConfig(config), 0644, error);
}

std::string ReaderName(const ReaderConfig& reader, std::size_t index) {
    return reader.name.empty() ? "Simulated Reader " + std::to_string(index) : reader.name;
}

unsigned long SlotIdOf(const ReaderConfig& reader, std::size_t index) {
    return reader.slotId ? *reader.slotId : static_cast<unsigned long>(index);
}

// Example: config "/etc/sim/p11.conf" with card "cards/r0.card" gives "/etc/sim/cards/r0.card".
// Empty and absolute card paths come back as given, and so does a card path when the config path
// has no "/".
std::string ResolveCardPath(const std::string& configPath, const std::string& cardPath) {
    if (cardPath.empty() || cardPath[0] == '/') return cardPath;
    std::string::size_type slash = configPath.rfind('/');
    if (slash == std::string::npos) return cardPath;
    return configPath.substr(0, slash + 1) + cardPath;
}

// Both sides go through absolute and weakly_canonical, so ".", ".." and links in existing parts
// compare equal; the error_code overloads do not throw. The first matching reader wins, and
// readers without a card are skipped.
int ReaderWithCard(const SimConfig& config, const std::string& configPath, const std::string& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path wanted = fs::weakly_canonical(fs::absolute(file, ec), ec);
    for (std::size_t i = 0; i < config.readers.size(); ++i) {
        if (config.readers[i].card.empty()) continue;
        const std::string path = ResolveCardPath(configPath, config.readers[i].card);
        if (fs::weakly_canonical(fs::absolute(path, ec), ec) == wanted) return static_cast<int>(i);
    }
    return -1;
}

} // namespace fenrola::testbed::p11
