#include "app/Translations.h"

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/translation.h>
#include <wx/utils.h>

namespace {

const char* const kDomain = "quarvel-fenrola";

void AddLookupPaths() {
    static bool added = false;
    if (added) return;
    added = true;
    // Beside the executable (build tree and relocated installs), then the configured install location.
    wxFileName exe(wxStandardPaths::Get().GetExecutablePath());
    exe.RemoveLastDir();
    exe.AppendDir("share");
    exe.AppendDir("locale");
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(exe.GetPath());
#ifdef FENROLA_LOCALEDIR
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(FENROLA_LOCALEDIR);
#endif
}

} // namespace

void UseTranslations(const wxString& language) {
    AddLookupPaths();
    auto* translations = new wxTranslations();
    if (language.Lower().StartsWith("en")) {
        translations->SetLanguage("en");
        wxLogNull quiet;
        translations->AddCatalog(kDomain, wxLANGUAGE_GERMAN);
    } else {
        translations->SetLanguage(wxLANGUAGE_GERMAN);
    }
    wxTranslations::Set(translations);
}

wxString UserLanguageName() {
    // As the C library picks the messages' language. The toolkit counts "C"
    // as English; here it is no choice at all and keeps the German texts.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        wxString value;
        if (!wxGetEnv(name, &value) || value.empty()) continue;
        if (value == "C" || value == "POSIX" || value.StartsWith("C.")) return wxString();
        return value.BeforeFirst('.').BeforeFirst('@');
    }
    return wxString();
}
