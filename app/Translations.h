#pragma once
// The window's texts are German in the sources; the catalogue
// "quarvel-fenrola" holds their English translation.
#include <wx/string.h>

// English catalogue for an English language name ("en", "en_US", ...),
// the German source texts for any other.
void UseTranslations(const wxString& language);

// The user's language as the environment gives it, e.g. "de_AT"; empty for C/POSIX.
wxString UserLanguageName();
