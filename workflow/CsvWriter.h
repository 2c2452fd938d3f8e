#pragma once
// The machine-wide issuance log "Ausstellungen.csv".
#include <ctime>
#include <fstream>
#include <string>

class CsvWriter {
public:
    CsvWriter();
    ~CsvWriter();
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    // Creates the folder if needed and returns the file's full path.
    static std::string GetFileName();
    // Opens for appending; writes the header when the file is new.
    bool Open();
    // One record with the current local time; false when not open.
    bool AddEntry(const std::string& prefix, const std::string& number, const std::string& email,
                  bool success);
    bool AddEntry(const std::string& prefix, const std::string& number, const std::string& email,
                  bool success, time_t when);
    void Close();

private:
    std::ofstream m_File;
};
