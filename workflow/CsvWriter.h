#pragma once
// The machine-wide issuance log "Ausstellungen.csv".
//
// Several operators (processes of different users) append to the one file.
// Each record goes out in one write() on a descriptor opened with O_APPEND,
// under an exclusive flock() (waited for a few seconds at most), and is on disk (fsync) before AddEntry reports
// success, so a reported record survives a crash. A line cut short by an
// earlier crash is closed with a line feed first, so the next record never
// continues it.
#include <ctime>
#include <string>

#include "lib/SafeOpen.h"

class CsvWriter {
public:
    CsvWriter();
    ~CsvWriter();
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    // Creates the folder if needed and returns the file's full path.
    static std::string GetFileName();
    // Opens for appending; writes the header when this call created the file.
    bool Open();
    // One record with the current local time; false when not open or when the
    // record could not be written and synced.
    bool AddEntry(const std::string& prefix, const std::string& number, const std::string& email, bool success);
    bool AddEntry(const std::string& prefix, const std::string& number, const std::string& email, bool success,
                  time_t when);
    void Close();

    // Why the last Open or AddEntry failed (FileProblem::None when it did not).
    Quarvel::FileProblem Problem() const { return m_Problem; }
    const std::string& ProblemText() const { return m_ProblemText; }
    // The process's last failure to open or write the issuance log and what
    // was wrong (None once a record is written again).
    static Quarvel::FileProblem LastFailure(std::string& what);

    // The whole file, read without waiting on a FIFO in its place; false with
    // problem set when it cannot be read.
    static bool ReadContent(std::string& content, std::string& problem);

private:
    bool Failed(Quarvel::FileProblem problem, const std::string& what);

    // Appends text as it stands, after a line feed when the file does not end
    // in one; the file is locked meanwhile. True once it is synced.
    bool Append(const std::string& text, bool closeTrailingLine);

    int m_Fd = -1;
    Quarvel::FileProblem m_Problem = Quarvel::FileProblem::None;
    std::string m_ProblemText;
};
