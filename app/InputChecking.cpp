#include "app/InputChecking.h"

#include <regex.h>

#include <algorithm>
#include <cstddef>

namespace {

// Owns one compiled POSIX extended expression.
class Regex {
public:
    explicit Regex(const std::string& pattern) : m_Ok(regcomp(&m_Re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) == 0) {}
    ~Regex() {
        if (m_Ok) regfree(&m_Re);
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    bool Matches(const std::string& text) const { return m_Ok && regexec(&m_Re, text.c_str(), 0, nullptr, 0) == 0; }

private:
    regex_t m_Re;
    bool m_Ok;
};

// None of the patterns accepts a byte outside printable ASCII, so such a
// byte settles the answer before the locale-dependent regex engine sees it;
// an embedded NUL would otherwise cut the text short for regexec.
bool PlainAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u > 0 && u < 0x80;
    });
}

bool MatchesWhole(const std::string& pattern, const std::string& text) {
    if (!PlainAscii(text)) return false;
    return Regex(pattern).Matches(text);
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void RemoveWhiteSpace(std::string& text) {
    text.erase(std::remove_if(text.begin(), text.end(), IsAsciiSpace), text.end());
}

void RemoveFirst(std::string& text, char c) {
    const std::string::size_type pos = text.find(c);
    if (pos != std::string::npos) text.erase(pos, 1);
}

struct VatCountry {
    const char* prefix;
    int minDigits;
    int maxDigits;
};

// Checked in this order; the first prefix that matches decides.
const VatCountry kVatCountries[] = {
    {"ATU", 8, 8}, {"DE", 9, 9}, {"CZ", 8, 10}, {"IT", 11, 11}, {"SK", 10, 10}, {"SI", 8, 8}, {"HU", 8, 8},
};

} // namespace

bool InputChecking::CheckEMail(const std::string& text) {
    // No mail system takes a longer address, and the service refuses it.
    if (text.size() > 254) return false;
    // "[.-.]" is the collating element for "-"; the backslash is literal in a bracket.
    return MatchesWhole("^([a-zA-Z0-9_[.-.]\\.]+)@([a-zA-Z0-9_[.-.]\\.]+)((\\.([a-zA-Z0-9]){2,})+)$", text);
}

bool InputChecking::CheckVatNumber(const std::string& text) {
    if (text.size() < 5) return false;
    for (const VatCountry& country : kVatCountries) {
        const std::string prefix = country.prefix;
        if (text.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string pattern =
            "^[0-9]{" + std::to_string(country.minDigits) + "," + std::to_string(country.maxDigits) + "}$";
        return MatchesWhole(pattern, text.substr(prefix.size()));
    }
    return false;
}

bool InputChecking::CheckVatCheckDigit(const std::string& text) {
    if (text.compare(0, 3, "ATU") != 0) return true;
    const std::string digits = text.substr(3);
    if (!MatchesWhole("^[0-9]{8}$", digits)) return false;
    // Digits 1 to 7: odd positions count as they are, even positions with the
    // digit sum of their double; the eighth is (10 - (sum + 4) mod 10) mod 10.
    int sum = 0;
    for (std::size_t i = 0; i < 7; ++i) {
        const int digit = digits[i] - '0';
        if (i % 2 == 0) {
            sum += digit;
        } else {
            const int twice = 2 * digit;
            sum += twice / 10 + twice % 10;
        }
    }
    return digits[7] - '0' == (10 - (sum + 4) % 10) % 10;
}

bool InputChecking::CheckGlnNumber(const std::string& text) {
    if (!MatchesWhole("^[0-9]{13}$", text)) return false;
    int sum = 0;
    for (std::size_t i = 0; i < 12; ++i) {
        const int digit = text[i] - '0';
        sum += (i % 2 == 0) ? digit : 3 * digit;
    }
    return text[12] - '0' == (10 - sum % 10) % 10;
}

bool InputChecking::CheckStNrNumber(const std::string& text) {
    return text.size() == 10 && MatchesWhole("^[0-9]{5}/[0-9]{4}$", text);
}

void InputChecking::FormatVatNumber(std::string& text) { RemoveWhiteSpace(text); }

void InputChecking::FormatGlnNumber(std::string& text) { RemoveWhiteSpace(text); }

void InputChecking::FormatStNrNumber(std::string& text) {
    RemoveWhiteSpace(text);
    RemoveFirst(text, '/');
    RemoveFirst(text, '\\');
    // Too short for the Finanzamt part: left without "/", the check rejects it.
    if (text.size() >= 5) text.insert(5, "/");
}
