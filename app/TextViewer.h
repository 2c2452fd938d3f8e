#pragma once
// A read-only text in a dialog of its own, searchable: the program's log and
// the manual, without any program outside.
#include <wx/dialog.h>
#include <wx/string.h>

#include <string>

class wxTextCtrl;

class TextViewer : public wxDialog {
public:
    // path: shown above the text (empty: none).
    TextViewer(wxWindow* parent, const wxString& title, const wxString& path, const wxString& text);

    wxString GetText() const;
    wxString GetPath() const { return m_Path; }
    // Selects the next match of the search field's text after the selection,
    // round to the start; false when there is none.
    bool FindNext();
    void SetSearch(const wxString& what);

    // The position of the next match of what (case ignored) at or after from,
    // round to the start; -1 when there is none.
    static long FindIn(const wxString& text, const wxString& what, long from);
    // UTF-8 text as it stands; a file with bytes that are not UTF-8 is shown byte by byte instead of not at all.
    static wxString FromFileBytes(const std::string& bytes);

private:
    wxString m_Path;
    wxTextCtrl* m_Text = nullptr;
    wxTextCtrl* m_Search = nullptr;
};
