#include "workflow/Records.h"

#include <string>

#include "lib/Logging.h"
#include "workflow/CsvWriter.h"
#include "workflow/Outcome.h"

wxString StartupRecordsWarning() {
    Quarvel::LibLogging* log = Quarvel::LibLogging::GetHandle(0);
    const std::string logFile = log->GetFileName();
    const std::string logFolder = logFile.substr(0, logFile.rfind('/') + 1);
    const bool logWritable = log->IsFileOpen();

    CsvWriter writer;
    const bool issuanceWritable = writer.Open();
    if (!issuanceWritable) log->LogError("issuance log not writable: " + CsvWriter::GetFileName());
    return RecordsUnwritableWarning(logFolder, logWritable, CsvWriter::GetFileName(), issuanceWritable);
}
