#include "lib/wxHelper.h"

#include <clocale>
#include <string>

#include <gtest/gtest.h>

namespace {

// Sets LC_CTYPE for one test and puts the old value back.
class CtypeLocale {
public:
    explicit CtypeLocale(const char* name) : m_Old(std::setlocale(LC_CTYPE, nullptr)) {
        m_Set = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CtypeLocale() { std::setlocale(LC_CTYPE, m_Old.c_str()); }
    bool IsSet() const { return m_Set; }

private:
    std::string m_Old;
    bool m_Set = false;
};

TEST(wxHelper, WxStr2MB) {
    struct Case {
        const char* locale;
        const wchar_t* text;
        std::string expected;
    };
    const Case cases[] = {
        {"C.UTF-8", L"ATU98765432", "ATU98765432"},
        {"C.UTF-8", L"M\u00fcller \u00e4\u00f6\u00df", "M\xC3\xBCller \xC3\xA4\xC3\xB6\xC3\x9F"},
        {"C.UTF-8", L"", ""},
        {"C", L"98765/4321", "98765/4321"},
        // The C locale cannot hold an umlaut: the text survives as UTF-8.
        {"C", L"Registrierkasse_M\u00fcller", "Registrierkasse_M\xC3\xBCller"},
    };
    for (const Case& c : cases) {
        CtypeLocale locale(c.locale);
        ASSERT_TRUE(locale.IsSet()) << c.locale;
        EXPECT_EQ(Quarvel::WxStr2MB(wxString(c.text)), c.expected) << c.locale << ": " << c.expected;
    }
}

} // namespace
