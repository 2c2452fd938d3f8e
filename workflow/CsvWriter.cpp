#include "workflow/CsvWriter.h"

#include "lib/FileAndDirectory.h"

namespace {

const char* const kHeader = "Prefix;Nummer;E-Mail;Datum;Ergebnis";

// A line break inside a field would split the record in two.
std::string Field(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

} // namespace

CsvWriter::CsvWriter() = default;

CsvWriter::~CsvWriter() { Close(); }

std::string CsvWriter::GetFileName() {
    const std::string folder = Quarvel::CombinePaths(Quarvel::GetAllUsersDir(), "/Quarvel GmbH/Fenrola");
    Quarvel::CreateDirectories(folder + "/");
    return Quarvel::CombinePaths(folder, "Ausstellungen.csv");
}

bool CsvWriter::Open() {
    Close();
    const std::string path = GetFileName();
    const bool existed = Quarvel::FileExists(path);
    m_File.clear();
    m_File.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (m_File.is_open() && !existed) {
        m_File << kHeader << '\n';
        m_File.flush();
    }
    return m_File.is_open();
}

bool CsvWriter::AddEntry(const std::string& prefix, const std::string& number, const std::string& email,
                         bool success) {
    return AddEntry(prefix, number, email, success, std::time(nullptr));
}

bool CsvWriter::AddEntry(const std::string& prefix, const std::string& number, const std::string& email,
                         bool success, time_t when) {
    if (!m_File.is_open()) return false;
    struct tm local;
    localtime_r(&when, &local);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H-%M-%S", &local);
    m_File << Field(prefix) << ';' << Field(number) << ';' << Field(email) << ';' << date << ';'
           << (success ? "Erfolgreich" : "Fehler") << '\n';
    m_File.flush();
    return true;
}

void CsvWriter::Close() {
    if (m_File.is_open()) m_File.close();
}
