/*
 * Picks the start-up records warning from logger 0's file state and a trial open of the issuance
 * log. A full disk under the log wins over any issuance problem, then a full disk under the
 * issuance log, then a refused file, and only then the general unwritable warning, which is empty
 * when both work.
 */
#include "workflow/Records.h"

#include <cerrno>
#include <string>

#include "lib/Logging.h"
#include "lib/LogText.h"
#include "lib/SafeOpen.h"
#include "workflow/CsvWriter.h"
#include "workflow/Outcome.h"

wxString StartupRecordsWarning() {
    Quarvel::LibLogging* log = Quarvel::LibLogging::GetHandle(0);
    const std::string logFile = log->GetFileName();
    // Keeps the trailing slash; a name without a slash gives an empty folder, since npos + 1 wraps
    // to 0.
    const std::string logFolder = logFile.substr(0, logFile.rfind('/') + 1);
    const int logError = log->WriteError();
    const bool logWritable = log->IsFileOpen() && logError == 0;

    CsvWriter writer;
    const bool issuanceWritable = writer.Open();
    const std::string issuancePath = CsvWriter::GetFileName();
    if (!issuanceWritable) {
        // What is wrong (a FIFO, a link of another user, a full disk) goes with the path.
        log->LogError("issuance log not writable: " + issuancePath + ": " + Quarvel::LogSafeText(writer.ProblemText()));
    }
    // EDQUOT, an exhausted disk quota, is treated like a full disk.
    const bool logFull = logError == ENOSPC || logError == EDQUOT;
    if (logFull) return RecordsNoSpaceWarning(logFile);
    if (!issuanceWritable && writer.Problem() == Quarvel::FileProblem::NoSpace)
        return RecordsNoSpaceWarning(issuancePath);
    const Quarvel::FileProblem problem = writer.Problem();
    if (!issuanceWritable && (problem == Quarvel::FileProblem::NotRegular || problem == Quarvel::FileProblem::Link ||
                              problem == Quarvel::FileProblem::Owner))
        return RecordsRefusedWarning(issuancePath, writer.ProblemText());
    return RecordsUnwritableWarning(logFolder, logWritable, issuancePath, issuanceWritable);
}
