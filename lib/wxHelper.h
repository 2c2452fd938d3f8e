#pragma once
#include <string>

#include <wx/string.h>

namespace Quarvel {

// The text in the current locale's multibyte encoding; UTF-8 when the locale
// cannot represent it (wx leaves LC_CTYPE at "C" unless a locale is set up).
std::string WxStr2MB(const wxString& text);

} // namespace Quarvel
