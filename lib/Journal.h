#pragma once
// Each activation attempt as one structured entry of the systemd journal,
// which operators cannot rewrite and which systemd-journal-upload can collect
// from every workstation of a shop chain. Where no journal runs, nothing is
// sent and nothing is said.
#include <string>

namespace Quarvel {

// MESSAGE_ID of every activation entry: journalctl MESSAGE_ID=<this>.
extern const char* const kActivationMessageId;

struct JournalActivation {
    bool success = false;
    int errorCode = 0;
    std::string prefix;
    std::string number;
    std::string chipId;
    std::string tokenSerial;
    std::string certificateSerial;
    std::string user;
    std::string version;
};

// True when the journal took the entry.
bool SendActivationToJournal(const JournalActivation& activation);

} // namespace Quarvel
