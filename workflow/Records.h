#pragma once
// Whether this process can keep its records: logger 0's file and the issuance
// log. Without them an activation leaves no trace of which business got which
// card, so both faces check at start and warn the operator.
#include <wx/string.h>

// RecordsUnwritableWarning for this process, empty when logger 0 has its file
// open and the issuance log opens for appending. Logs "issuance log not
// writable: <path>" when it cannot be written.
wxString StartupRecordsWarning();
