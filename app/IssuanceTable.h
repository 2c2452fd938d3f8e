#pragma once
// "Ausstellungen anzeigen" without a spreadsheet program: the issuance log
// joined with the detail records in a table of the program's own, sortable
// (click a column), searchable (rows holding the text), copyable (Ctrl+C).
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "workflow/DetailRecord.h"

class wxListCtrl;
class wxListEvent;
class wxTextCtrl;

// One line of the issuance log, with the detail record of the same attempt
// when there is one (same kind, number, e-mail and result, within two minutes).
struct IssuanceRow {
    std::string date; // as the log has it, "YYYY-MM-DD HH-MM-SS" local time
    std::string prefix;
    std::string number;
    std::string email;
    std::string result; // "Erfolgreich" or "Fehler"
    std::string tokenSerial;
    std::string chipId;
    std::string certificateSerialHex;
    std::string notAfter;

    static constexpr int kColumns = 9;
    std::string Column(int column) const;
};

// The log's lines (its header skipped) joined with the records; each record
// joins one line at most.
std::vector<IssuanceRow> JoinIssuances(const std::string& csv, const std::vector<ActivationDetail>& details);

class IssuanceTable : public wxDialog {
public:
    IssuanceTable(wxWindow* parent, const std::string& path, std::vector<IssuanceRow> rows);

    // Shown rows in their order, each as its columns separated by tabs.
    std::vector<std::string> ShownRows() const;
    void SetFilter(const wxString& text);
    void SortBy(int column);
    // The selected rows (all shown ones when none is selected) as tab-separated lines, put on the clipboard.
    wxString CopySelection();

private:
    void Fill();

    std::vector<IssuanceRow> m_Rows;
    std::vector<size_t> m_Shown;
    int m_SortColumn = 0;
    bool m_Ascending = true;
    wxString m_Filter;
    wxListCtrl* m_List = nullptr;
    wxTextCtrl* m_Search = nullptr;
};
