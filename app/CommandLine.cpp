#include "app/CommandLine.h"

#include <cerrno>
#include <cstdlib>

namespace {

CommandLine Invalid(const std::string& why) {
    CommandLine line;
    line.action = CommandAction::Invalid;
    line.error = why;
    return line;
}

struct ValueOption {
    const char* name;
    const char* kind;  // null for -Email
};

const ValueOption kValueOptions[] = {
    {"-UID", "UID"},
    {"-GLN", "GLN"},
    {"-STR", "Steuernummer"},
    {"-Email", nullptr},
};

bool ParseSeconds(const std::string& text, long& seconds) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    seconds = value;
    return true;
}

bool ParsePositive(const std::string& text, long& value) {
    return ParseSeconds(text, value) && value > 0;
}

bool IsStationValueOption(const std::string& name) {
    return name == "--card" || name == "--batch" || name == "--jobs" || name == "--count" || name == "--progress-fd";
}

// Stores the value of one of the options above; the reason when it is not usable.
std::string SetStationValue(CommandLine& line, const std::string& name, const std::string& value) {
    long number = 0;
    if (name == "--card") {
        // What --list-readers shows: a token serial has no blanks inside and at most 16 characters.
        if (value.empty() || value.size() > 16 || value.find_first_of(" \t/") != std::string::npos)
            return "--card needs a token serial of 1 to 16 characters";
        line.card = value;
    } else if (name == "--batch") {
        if (value.empty()) return "--batch needs a file";
        line.batchFile = value;
    } else if (name == "--progress-fd") {
        if (!ParseSeconds(value, number) || number < 3 || number > 1023) return "--progress-fd needs a descriptor";
        line.progressFd = static_cast<int>(number);
    } else {
        if (!ParsePositive(value, number) || number > 1000000) return name + " needs a positive number";
        (name == "--jobs" ? line.jobs : line.count) = number;
    }
    return std::string();
}

// The combinations of --all-cards and --batch; empty when the line is sound.
std::string CheckStation(const CommandLine& line, bool allCards, bool batch, bool singleOptions, bool otherMode) {
    if (allCards && batch) return "--all-cards and --batch cannot be combined";
    if (otherMode) return "these options cannot be combined";
    if (singleOptions) return "--card names one card: it cannot be combined with --all-cards or --batch";
    if (line.count && !line.waitCard) return "--count needs --wait-card";
    if (line.count && batch) return "--count belongs to --all-cards";
    return std::string();
}

} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    if (args.empty()) return line;

    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            line.action = CommandAction::Help;
            return line;
        }
    }

    std::vector<std::string> seen;
    auto once = [&seen](const std::string& name) {
        for (const std::string& s : seen)
            if (s == name) return false;
        seen.push_back(name);
        return true;
    };

    std::optional<std::string> number;
    std::optional<std::string> email;
    int kinds = 0;
    bool version = false;
    bool listReaders = false;
    bool checkService = false;
    bool allCards = false;
    bool batch = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const ValueOption* valueOption = nullptr;
        std::optional<std::string> inlineValue;
        for (const ValueOption& option : kValueOptions) {
            const std::string name = option.name;
            if (arg == name) {
                valueOption = &option;
            } else if (arg.compare(0, name.size() + 1, name + "=") == 0) {
                valueOption = &option;
                inlineValue = arg.substr(name.size() + 1);
            }
        }
        if (valueOption) {
            if (!once(valueOption->name)) return Invalid(std::string(valueOption->name) + " given twice");
            std::string value;
            if (inlineValue) {
                value = *inlineValue;
            } else {
                if (i + 1 >= args.size()) return Invalid(std::string(valueOption->name) + " needs a value");
                value = args[++i];
            }
            if (valueOption->kind) {
                ++kinds;
                line.kind = valueOption->kind;
                number = value;
            } else {
                email = value;
            }
            continue;
        }

        std::string name = arg;
        std::optional<std::string> argument;
        const size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            argument = arg.substr(equals + 1);
        }
        if (IsStationValueOption(name)) {
            if (!once(name)) return Invalid(name + " given twice");
            if (!argument) {
                if (i + 1 >= args.size()) return Invalid(name + " needs a value");
                argument = args[++i];
            }
            const std::string why = SetStationValue(line, name, *argument);
            if (!why.empty()) return Invalid(why);
            if (name == "--batch") batch = true;
            continue;
        }
        if (name == "--all-cards" || name == "--skip-activated") {
            if (!once(name)) return Invalid(name + " given twice");
            if (argument) return Invalid(name + " takes no value");
            if (name == "--all-cards") allCards = true;
            else line.skipActivated = true;
            continue;
        }
        if (name == "--json" || name == "--save-certificate" || name == "--list-readers" ||
            name == "--check-service" || name == "--version" || name == "--wait-card") {
            if (!once(name)) return Invalid(name + " given twice");
            if (argument && name != "--wait-card") return Invalid(name + " takes no value");
            if (name == "--json") line.json = true;
            else if (name == "--save-certificate") line.saveCertificate = true;
            else if (name == "--list-readers") listReaders = true;
            else if (name == "--check-service") checkService = true;
            else if (name == "--version") version = true;
            else {
                line.waitCard = true;
                if (argument) {
                    long seconds = 0;
                    if (!ParseSeconds(*argument, seconds)) return Invalid("--wait-card needs a number of seconds");
                    line.waitSeconds = seconds;
                }
            }
            continue;
        }
        return Invalid("unknown option " + arg);
    }

    const bool activation = kinds > 0 || email.has_value();
    const bool stationOptions = line.jobs || line.count || line.skipActivated;
    const bool singleOptions = !line.card.empty() || line.progressFd;
    if (allCards || batch) {
        const std::string why = CheckStation(line, allCards, batch, singleOptions, listReaders || checkService ||
                                                                                    version);
        if (!why.empty()) return Invalid(why);
        if (batch) {
            if (activation) return Invalid("--batch takes the numbers from its file, not from -UID, -GLN, -STR or -Email");
            line.action = CommandAction::Batch;
            return line;
        }
    } else if (stationOptions) {
        return Invalid("--jobs, --count and --skip-activated belong to --all-cards or --batch");
    }
    if (line.progressFd && line.card.empty()) return Invalid("--progress-fd needs --card");
    const int modes = int(activation) + int(listReaders) + int(checkService) + int(version);
    if (modes > 1) return Invalid("these options cannot be combined");
    if (singleOptions && modes == 1 && !activation) return Invalid("--card belongs to an activation");
    if (version) {
        if (line.json || line.saveCertificate || line.waitCard) return Invalid("--version stands alone");
        line.action = CommandAction::Version;
        return line;
    }
    if (listReaders) {
        if (line.saveCertificate || line.waitCard)
            return Invalid("--list-readers takes only --json");
        line.action = CommandAction::ListReaders;
        return line;
    }
    if (checkService) {
        if (line.json || line.saveCertificate || line.waitCard) return Invalid("--check-service stands alone");
        line.action = CommandAction::CheckService;
        return line;
    }
    if (kinds != 1) return Invalid(kinds == 0 ? "-UID, -GLN or -STR is missing" : "only one of -UID, -GLN, -STR");
    if (!email) return Invalid("-Email is missing");
    line.action = allCards ? CommandAction::AllCards : CommandAction::Activate;
    line.number = *number;
    line.email = *email;
    return line;
}

std::string UsageText() {
    return "Usage: quarvel-fenrola                      open the window\n"
           "       quarvel-fenrola -UID|-GLN|-STR <number> -Email <address>\n"
           "                       [--json] [--save-certificate] [--wait-card[=SECONDS]]\n"
           "       quarvel-fenrola -UID|-GLN|-STR <number> -Email <address> --card <token serial> [...]\n"
           "       quarvel-fenrola --all-cards -UID|-GLN|-STR <number> -Email <address>\n"
           "                       [--jobs N] [--wait-card[=SECONDS] [--count N]] [--skip-activated]\n"
           "                       [--json] [--save-certificate]\n"
           "       quarvel-fenrola --batch FILE [--jobs N] [--wait-card[=SECONDS]] [--skip-activated]\n"
           "                       [--json] [--save-certificate]\n"
           "       quarvel-fenrola --list-readers [--json]\n"
           "       quarvel-fenrola --check-service\n"
           "       quarvel-fenrola --version | --help | -h\n"
           "\n"
           "  -UID <number>          activate the inserted card for a VAT identification number\n"
           "  -GLN <number>          ... for a Global Location Number\n"
           "  -STR <number>          ... for a Finanzamt- und Steuernummer (AABBB/CCCC)\n"
           "  -Email <address>       the e-mail address sent with the activation\n"
           "  --json                 print one JSON object with the outcome on stdout\n"
           "  --save-certificate     also store the certificate in ~/CertStore, as the window does\n"
           "  --wait-card[=SECONDS]  first wait until exactly one card is present\n"
           "                         (for ever, or at most SECONDS; Ctrl-C ends the wait)\n"
           "  --card <token serial>  activate this card among several inserted (see --list-readers)\n"
           "  --all-cards            activate every blank card inserted, one run per card at once\n"
           "  --batch FILE           activate the cards named in FILE, lines kind;number;email;token serial\n"
           "  --jobs N               at most N activations at once (default: one per card)\n"
           "  --wait-card[=SECONDS]  with --all-cards or --batch: keep watching the readers until\n"
           "                         SECONDS pass without a new card (or Ctrl-C)\n"
           "  --count N              with --all-cards --wait-card: stop after N cards\n"
           "  --skip-activated       cards already activated do not make the exit status fail\n"
           "  --list-readers         list the readers and their cards (changes nothing)\n"
           "  --check-service        check that the activation service answers over verified TLS\n"
           "  --version              print the version\n"
           "  -h, --help             print this help\n"
           "\n"
           "Runs with options need no display. Exit status 0 on success, 255 on any\n"
           "failure, with the reason in one line on standard error and in the log.\n";
}
