/*
 * Builds the issuance table dialog. JoinIssuances parses the semicolon-separated log into rows and
 * gives each the first unused detail record of the same attempt; IssuanceTable then shows those
 * rows. The dialog keeps every row in m_Rows, and Fill rebuilds m_Shown (the indexes of rows
 * passing the filter, in sort order) and refills the list control from it on every filter or sort
 * change. ShownRows and CopySelection read m_Shown, so list item i stands for m_Rows[m_Shown[i]].
 */
#include "app/IssuanceTable.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/Accessibility.h"

namespace {

// Sources are UTF-8; FromUTF8 keeps umlauts intact before the catalogue lookup.
wxString Tr(const char* utf8) { return wxGetTranslation(wxString::FromUTF8(utf8)); }

// getline yields no field after a trailing separator, so one is added: "a;b;" gives "a", "b", ""
// and "a;;b" gives "a", "", "b"; an empty line gives no fields.
std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator)) fields.push_back(field);
    if (!line.empty() && line.back() == separator) fields.emplace_back();
    return fields;
}

// "YYYY-MM-DD HH-MM-SS" local time; -1 when it is not one.
time_t LocalTime(const std::string& text) {
    std::tm tm{};
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d-%2d-%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // -1 lets mktime decide for itself whether daylight saving time applies on that day.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// "YYYY-MM-DDTHH:MM:SSZ"; -1 when it is not one.
time_t UtcTime(const std::string& text) {
    std::tm tm{};
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC, so both sides end up as seconds since the epoch and can be
    // compared.
    return timegm(&tm);
}

// Indexed by the numbers Column uses; the titles are catalogue keys translated when the columns
// are made.
const char* const kColumnTitles[IssuanceRow::kColumns] = {
    "Datum", "Prefix", "Nummer", "E-Mail", "Ergebnis", "Karte (Seriennummer)", "Chip-ID", "Zertifikat", "Gültig bis"};

} // namespace

std::string IssuanceRow::Column(int column) const {
    switch (column) {
    case 0: return date;
    case 1: return prefix;
    case 2: return number;
    case 3: return email;
    case 4: return result;
    case 5: return tokenSerial;
    case 6: return chipId;
    // The stored serial has no prefix; it is shown and searched with "0x", and an empty one stays
    // empty.
    case 7: return certificateSerialHex.empty() ? std::string() : "0x" + certificateSerialHex;
    case 8: return notAfter;
    default: return std::string();
    }
}

std::vector<IssuanceRow> JoinIssuances(const std::string& csv, const std::vector<ActivationDetail>& details) {
    std::vector<IssuanceRow> rows;
    // Marks records already joined, so each record joins one line at most.
    std::vector<bool> used(details.size(), false);
    std::istringstream in(csv);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        // Lines ending in CR LF lose the CR before fields are split.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (header) {
            header = false;
            // Only the first line can be a header, and only when it starts with "Prefix;"; any
            // other first line is read as data.
            if (line.rfind("Prefix;", 0) == 0) continue;
        }
        if (line.empty()) continue;
        const std::vector<std::string> fields = Split(line, ';');
        IssuanceRow row;
        row.prefix = fields.size() > 0 ? fields[0] : "";
        row.number = fields.size() > 1 ? fields[1] : "";
        row.email = fields.size() > 2 ? fields[2] : "";
        row.date = fields.size() > 3 ? fields[3] : "";
        row.result = fields.size() > 4 ? fields[4] : "";
        const time_t when = LocalTime(row.date);
        // Only "Erfolgreich" matches records with result "activated"; every other log result is
        // compared with "failed".
        const std::string result = row.result == "Erfolgreich" ? "activated" : "failed";
        for (size_t i = 0; i < details.size(); ++i) {
            const ActivationDetail& d = details[i];
            if (used[i] || d.prefix != row.prefix || d.number != row.number || d.email != row.email ||
                d.result != result)
                continue;
            const time_t recorded = UtcTime(d.time);
            // A record joins only within 120 seconds either way of the log line; a date or time
            // that does not parse never joins.
            if (when < 0 || recorded < 0 || std::labs(static_cast<long>(recorded - when)) > 120) continue;
            used[i] = true;
            row.tokenSerial = d.tokenSerial;
            row.chipId = d.chipId;
            row.certificateSerialHex = d.certificateSerialHex;
            row.notAfter = d.notAfter;
            // The first fitting record in the records' order wins.
            break;
        }
        // A line with no fitting record is still listed, with its detail columns empty.
        rows.push_back(row);
    }
    return rows;
}

IssuanceTable::IssuanceTable(wxWindow* parent, const std::string& path, std::vector<IssuanceRow> rows)
    : wxDialog(parent, wxID_ANY, Tr("Ausstellungen"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_Rows(std::move(rows)) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* file = new wxTextCtrl(this, wxID_ANY, wxString::FromUTF8(path), wxDefaultPosition, wxDefaultSize,
                                wxTE_READONLY | wxBORDER_NONE, wxDefaultValidator, "tablePath");
    SetAccessibleName(file, Tr("Datei"));
    sizer->Add(file, 0, wxALL | wxEXPAND, 6);

    auto* searchRow = new wxBoxSizer(wxHORIZONTAL);
    auto* searchLabel = new wxStaticText(this, wxID_ANY, Tr("&Suchen:"));
    m_Search = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                              "tableSearch");
    searchRow->Add(searchLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, 3);
    searchRow->Add(m_Search, 1, wxALL | wxALIGN_CENTER_VERTICAL, 3);
    sizer->Add(searchRow, 0, wxLEFT | wxRIGHT | wxEXPAND, 3);

    m_List = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(900, 420), wxLC_REPORT, wxDefaultValidator,
                            "tableList");
    for (int column = 0; column < IssuanceRow::kColumns; ++column) m_List->AppendColumn(Tr(kColumnTitles[column]));
    SetAccessibleName(m_List, Tr("Ausstellungen"));
    sizer->Add(m_List, 1, wxALL | wxEXPAND, 6);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* copy = new wxButton(this, wxID_ANY, Tr("&Kopieren"));
    auto* close = new wxButton(this, wxID_CLOSE, Tr("Schl&ießen"));
    buttons->Add(copy, 0, wxALL, 3);
    buttons->AddStretchSpacer(1);
    buttons->Add(close, 0, wxALL, 3);
    sizer->Add(buttons, 0, wxALL | wxEXPAND, 3);
    SetEscapeId(wxID_CLOSE);
    SetSizerAndFit(sizer);
    BindLabel(searchLabel, m_Search);

    m_Search->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { SetFilter(m_Search->GetValue()); });
    m_List->Bind(wxEVT_LIST_COL_CLICK, [this](wxListEvent& event) { SortBy(event.GetColumn()); });
    m_List->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
        if (event.ControlDown() && (event.GetKeyCode() == 'C' || event.GetKeyCode() == 'c'))
            CopySelection();
        else
            event.Skip();
    });
    copy->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { CopySelection(); });
    close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CLOSE); });
    // Newest first, as one looks up the card just issued.
    m_Ascending = false;
    Fill();
    m_Search->SetFocus();
}

void IssuanceTable::Fill() {
    m_Shown.clear();
    // The filter is lowered once and each cell lowered before Contains; an empty filter shows
    // every row.
    const wxString filter = m_Filter.Lower();
    for (size_t i = 0; i < m_Rows.size(); ++i) {
        if (!filter.empty()) {
            bool match = false;
            for (int column = 0; column < IssuanceRow::kColumns && !match; ++column)
                match = wxString::FromUTF8(m_Rows[i].Column(column)).Lower().Contains(filter);
            if (!match) continue;
        }
        m_Shown.push_back(i);
    }
    // Compares cells as byte strings, so digits sort as text ("10" before "9"); stable_sort keeps
    // log order among equal cells.
    std::stable_sort(m_Shown.begin(), m_Shown.end(), [this](size_t a, size_t b) {
        const std::string left = m_Rows[a].Column(m_SortColumn);
        const std::string right = m_Rows[b].Column(m_SortColumn);
        return m_Ascending ? left < right : right < left;
    });
    // The list is rebuilt entirely, so item positions match m_Shown.
    m_List->DeleteAllItems();
    for (size_t i = 0; i < m_Shown.size(); ++i) {
        const IssuanceRow& row = m_Rows[m_Shown[i]];
        const long item = m_List->InsertItem(static_cast<long>(i), wxString::FromUTF8(row.Column(0)));
        for (int column = 1; column < IssuanceRow::kColumns; ++column)
            m_List->SetItem(item, column, wxString::FromUTF8(row.Column(column)));
    }
    for (int column = 0; column < IssuanceRow::kColumns; ++column)
        m_List->SetColumnWidth(column, m_Shown.empty() ? wxLIST_AUTOSIZE_USEHEADER : wxLIST_AUTOSIZE);
}

void IssuanceTable::SetFilter(const wxString& text) {
    m_Filter = text;
    Fill();
}

void IssuanceTable::SortBy(int column) {
    // Out-of-range columns, such as -1 from a click beside the columns, are ignored.
    if (column < 0 || column >= IssuanceRow::kColumns) return;
    // A second click on the same column turns the order round.
    m_Ascending = column == m_SortColumn ? !m_Ascending : true;
    m_SortColumn = column;
    Fill();
}

std::vector<std::string> IssuanceTable::ShownRows() const {
    std::vector<std::string> lines;
    for (size_t index : m_Shown) {
        std::string line;
        for (int column = 0; column < IssuanceRow::kColumns; ++column)
            line += (column ? "\t" : "") + m_Rows[index].Column(column);
        lines.push_back(line);
    }
    return lines;
}

wxString IssuanceTable::CopySelection() {
    const std::vector<std::string> lines = ShownRows();
    std::vector<long> selected;
    for (long item = m_List->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); item != -1;
         item = m_List->GetNextItem(item, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        selected.push_back(item);
    // With nothing selected, every shown row is copied.
    if (selected.empty())
        for (size_t i = 0; i < lines.size(); ++i) selected.push_back(static_cast<long>(i));
    wxString text;
    for (long item : selected)
        if (item >= 0 && static_cast<size_t>(item) < lines.size()) text += wxString::FromUTF8(lines[item]) + "\n";
    if (!text.empty()) {
        wxClipboardLocker locker;
        // When the clipboard cannot be opened, the text is still returned but not copied.
        if (!locker) return text;
        wxTheClipboard->SetData(new wxTextDataObject(text));
        // Flush keeps the text on the clipboard after the program ends.
        wxTheClipboard->Flush();
    }
    return text;
}
