#include "lib/Journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

// The source location says nothing to whoever reads the entry.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace Quarvel {

const char* const kActivationMessageId = "9e72251e7d25410dbb7e40037af5d5ca";

bool SendActivationToJournal(const JournalActivation& a) {
    // libsystemd reports success without a journal as well: look first.
    struct stat socketInfo {};
    if (stat("/run/systemd/journal/socket", &socketInfo) != 0 || !S_ISSOCK(socketInfo.st_mode)) return false;
    const std::string result = a.success ? "success" : "failure";
    std::vector<std::string> fields = {
        "MESSAGE=Fenrola card activation " + result + " for " + a.prefix + " " + a.number + " (error code " +
            std::to_string(a.errorCode) + ")",
        std::string("MESSAGE_ID=") + kActivationMessageId,
        // info for a success, error otherwise
        a.success ? "PRIORITY=6" : "PRIORITY=3",
        "SYSLOG_IDENTIFIER=quarvel-fenrola",
        "FENROLA_RESULT=" + result,
        "FENROLA_ERROR_CODE=" + std::to_string(a.errorCode),
        "FENROLA_PREFIX=" + a.prefix,
        "FENROLA_NUMBER=" + a.number,
        "FENROLA_CHIP_ID=" + a.chipId,
        "FENROLA_TOKEN_SERIAL=" + a.tokenSerial,
        "FENROLA_CERTIFICATE_SERIAL=" + a.certificateSerial,
        "FENROLA_USER=" + a.user,
        "FENROLA_VERSION=" + a.version,
    };
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (std::string& field : fields) parts.push_back(iovec{field.data(), field.size()});
    // Values are sent with their lengths, so a line break or any byte in a
    // field stays inside that field.
    return sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) == 0;
}

} // namespace Quarvel
