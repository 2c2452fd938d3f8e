#include "lib/wxHelper.h"

#include <wx/buffer.h>
#include <wx/strconv.h>

namespace Quarvel {

std::string WxStr2MB(const wxString& text) {
    if (text.empty()) return std::string();
    const wxCharBuffer local = text.mb_str(wxConvCurrent ? *wxConvCurrent : wxConvLibc);
    if (local.length() > 0) return std::string(local.data(), local.length());
    // The locale cannot hold the text (e.g. an umlaut under LC_CTYPE "C"):
    // an empty string would lose it, UTF-8 keeps it.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

} // namespace Quarvel
