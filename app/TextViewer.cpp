/*
 * Shows a read-only text in a resizable modal dialog, with the file's path above it when one is
 * given, a search row, and a Close button. The text is monospaced and not wrapped. Enter in the
 * search field and the Weitersuchen button both call FindNext. FindNext starts just after the
 * current selection and passes the text to the static FindIn, which ignores case and wraps round
 * to the start. FromFileBytes turns a file's raw bytes into the text to show, falling back to one
 * character per byte.
 */
#include "app/TextViewer.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/Accessibility.h"

namespace {

// The German source texts contain non-ASCII letters such as "ß", so each literal is decoded from
// UTF-8 before it is looked up in the catalogue.
wxString Tr(const char* utf8) { return wxGetTranslation(wxString::FromUTF8(utf8)); }

} // namespace

TextViewer::TextViewer(wxWindow* parent, const wxString& title, const wxString& path, const wxString& text)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_Path(path) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    if (!path.empty()) {
        // The path as text that can be selected and copied.
        auto* file = new wxTextCtrl(this, wxID_ANY, path, wxDefaultPosition, wxDefaultSize,
                                    wxTE_READONLY | wxBORDER_NONE, wxDefaultValidator, "viewerPath");
        SetAccessibleName(file, Tr("Datei"));
        sizer->Add(file, 0, wxALL | wxEXPAND, 6);
    }
    auto* searchRow = new wxBoxSizer(wxHORIZONTAL);
    auto* searchLabel = new wxStaticText(this, wxID_ANY, Tr("&Suchen:"));
    // wxTE_PROCESS_ENTER makes Enter raise wxEVT_TEXT_ENTER, which is bound to FindNext below.
    m_Search = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER,
                              wxDefaultValidator, "viewerSearch");
    auto* next = new wxButton(this, wxID_ANY, Tr("&Weitersuchen"));
    searchRow->Add(searchLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, 3);
    searchRow->Add(m_Search, 1, wxALL | wxALIGN_CENTER_VERTICAL, 3);
    searchRow->Add(next, 0, wxALL | wxALIGN_CENTER_VERTICAL, 3);
    sizer->Add(searchRow, 0, wxLEFT | wxRIGHT | wxEXPAND, 3);

    // With no wrapping and a horizontal scroll bar, each line of a log stays on one row; 760 x 480
    // is the starting size that SetSizerAndFit fits the dialog around.
    m_Text =
        new wxTextCtrl(this, wxID_ANY, text, wxDefaultPosition, wxSize(760, 480),
                       wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxHSCROLL, wxDefaultValidator, "viewerText");
    // Keeps the default point size and changes only the family, so that columns line up.
    m_Text->SetFont(wxFont(wxFontInfo(m_Text->GetFont().GetPointSize()).Family(wxFONTFAMILY_TELETYPE)));
    SetAccessibleName(m_Text, title);
    sizer->Add(m_Text, 1, wxALL | wxEXPAND, 6);

    auto* close = new wxButton(this, wxID_CLOSE, Tr("Schl&ießen"));
    sizer->Add(close, 0, wxALL | wxALIGN_RIGHT, 6);
    // Escape ends the dialog as the Close button does, with wxID_CLOSE.
    SetEscapeId(wxID_CLOSE);
    SetSizerAndFit(sizer);
    BindLabel(searchLabel, m_Search);

    m_Search->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { FindNext(); });
    next->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { FindNext(); });
    close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CLOSE); });
    // Focus starts in the search field, so typing begins a search at once.
    m_Search->SetFocus();
}

wxString TextViewer::GetText() const { return m_Text->GetValue(); }

void TextViewer::SetSearch(const wxString& what) { m_Search->ChangeValue(what); }

// Example: text "abcab", what "AB", from 4: the search from 4 finds nothing, so the search from 0
// returns 0. A from that is negative or beyond the end counts as 0.
long TextViewer::FindIn(const wxString& text, const wxString& what, long from) {
    if (what.empty() || text.empty()) return -1;
    const wxString haystack = text.Lower();
    const wxString needle = what.Lower();
    if (from < 0 || static_cast<size_t>(from) > haystack.size()) from = 0;
    size_t at = haystack.find(needle, static_cast<size_t>(from));
    if (at == wxString::npos) at = haystack.find(needle);
    return at == wxString::npos ? -1 : static_cast<long>(at);
}

wxString TextViewer::FromFileBytes(const std::string& bytes) {
    const wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    // FromUTF8 gives an empty string for invalid UTF-8, so a non-empty result, or empty input,
    // means the bytes were valid.
    if (!text.empty() || bytes.empty()) return text;
    return wxString::From8BitData(bytes.data(), bytes.size());
}

bool TextViewer::FindNext() {
    long selectionStart = 0;
    long selectionEnd = 0;
    m_Text->GetSelection(&selectionStart, &selectionEnd);
    const wxString text = m_Text->GetValue();
    // With a selection, the search starts one past its start, so a repeated search moves beyond
    // the current match; for a selection from 10 to 13 it starts at 11. With no selection it
    // starts at the caret.
    const long from = selectionEnd > selectionStart ? selectionStart + 1 : selectionEnd;
    const long at = FindIn(text, m_Search->GetValue(), from);
    if (at < 0) {
        wxBell();
        return false;
    }
    // The selection spans the search text's length, and ShowPosition scrolls the match into view.
    m_Text->SetSelection(at, at + static_cast<long>(m_Search->GetValue().size()));
    m_Text->ShowPosition(at);
    return true;
}
