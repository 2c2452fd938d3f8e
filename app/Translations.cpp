#include "app/Translations.h"

#include <unistd.h>

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/translation.h>
#include <wx/utils.h>

#include <vector>

namespace {

const char* const kDomain = "quarvel-fenrola";

// The catalogue folders: beside the executable (build tree and relocated
// installs), then the configured install location.
std::vector<wxString> CatalogFolders() {
    std::vector<wxString> folders;
    // From /proc, not the toolkit's paths: usage and help are printed before
    // any application object exists.
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) {
        path[length] = '\0';
        wxFileName exe(wxString::FromUTF8(path));
        exe.RemoveLastDir();
        exe.AppendDir("share");
        exe.AppendDir("locale");
        folders.push_back(exe.GetPath());
    }
#ifdef FENROLA_LOCALEDIR
    folders.push_back(FENROLA_LOCALEDIR);
#endif
    return folders;
}

// Loads <folder>/<lang>/LC_MESSAGES/<domain>.mo from our own folders only.
class CatalogLoader : public wxTranslationsLoader {
public:
    wxMsgCatalog* LoadCatalog(const wxString& domain, const wxString& language) override {
        for (const wxString& folder : CatalogFolders()) {
            const wxString file = folder + "/" + language + "/LC_MESSAGES/" + domain + ".mo";
            if (wxFileName::FileExists(file)) return wxMsgCatalog::CreateFromFile(file, domain);
        }
        return nullptr;
    }
    wxArrayString GetAvailableTranslations(const wxString& domain) const override {
        wxArrayString languages;
        for (const wxString& folder : CatalogFolders()) {
            if (wxFileName::FileExists(folder + "/en/LC_MESSAGES/" + domain + ".mo")) {
                languages.Add("en");
                break;
            }
        }
        return languages;
    }
};

} // namespace

void UseTranslations(const wxString& language) {
    auto* translations = new wxTranslations();
    translations->SetLoader(new CatalogLoader());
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
