/*
 * Turns the argument list into one CommandLine in three stages. A --help or -h anywhere wins at
 * once. Each other argument is then matched as a value option (-UID, -GLN, -STR, -Email, a station
 * value option) or a flag, and each may appear only once. Finally the combinations are checked, so
 * that exactly one action results. Any fault returns an Invalid line with a one-line reason,
 * usually from the translation catalogue. UsageText builds the help from translated pieces, lining
 * up the option column and wrapping the meanings to 79 columns with Width and Wrap.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <wx/intl.h>
#include <wx/string.h>

namespace {

// Sources are UTF-8 and German; the catalogue gives the run's language.
std::string Tr(const char* utf8) { return wxGetTranslation(wxString::FromUTF8(utf8)).utf8_string(); }

// The translated text is a format string whose one %s receives argument.
std::string Tr(const char* utf8, const std::string& argument) {
    return wxString::Format(wxGetTranslation(wxString::FromUTF8(utf8)), wxString::FromUTF8(argument)).utf8_string();
}

// Only action and error are set; every other field keeps its default.
CommandLine Invalid(const std::string& why) {
    CommandLine line;
    line.action = CommandAction::Invalid;
    line.error = why;
    return line;
}

// kind becomes CommandLine::kind when the option is given.
struct ValueOption {
    const char* name;
    const char* kind; // null for -Email
};

const ValueOption kValueOptions[] = {
    {"-UID", "UID"},
    {"-GLN", "GLN"},
    {"-STR", "Steuernummer"},
    {"-Email", nullptr},
};

const long kMaxWaitSeconds = 1000000;

// Accepts digits only, so "-5", "+5" and " 5" fail; a value too large for long sets errno and
// fails too. "0" passes, so callers set their own lower bound.
bool ParseSeconds(const std::string& text, long& seconds) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    seconds = value;
    return true;
}

// Same as ParseSeconds, but "0" fails.
bool ParsePositive(const std::string& text, long& value) { return ParseSeconds(text, value) && value > 0; }

// Each of these takes a value, either as the next argument or after "=".
bool IsStationValueOption(const std::string& name) {
    return name == "--card" || name == "--batch" || name == "--jobs" || name == "--count" || name == "--progress-fd";
}

// Stores the value of one of the options above; the reason when it is not usable.
std::string SetStationValue(CommandLine& line, const std::string& name, const std::string& value) {
    // Filled by ParseSeconds or ParsePositive for the numeric options.
    long number = 0;
    if (name == "--card") {
        // What --list-readers shows: a token serial has no blanks inside and at most 16 characters.
        if (value.empty() || value.size() > 16 || value.find_first_of(" \t/") != std::string::npos)
            return Tr("--card braucht eine Seriennummer mit 1 bis 16 Zeichen");
        line.card = value;
    } else if (name == "--batch") {
        if (value.empty()) return Tr("--batch braucht eine Datei");
        line.batchFile = value;
    } else if (name == "--progress-fd") {
        // 0, 1 and 2 are the standard streams, so the descriptor must lie in 3 to 1023.
        if (!ParseSeconds(value, number) || number < 3 || number > 1023)
            return Tr("--progress-fd braucht einen Dateideskriptor");
        line.progressFd = static_cast<int>(number);
    } else {
        // --jobs and --count both allow 1 to 1000000: "--jobs=0" and "--count=x" both fail here.
        if (!ParsePositive(value, number) || number > 1000000) return Tr("%s braucht eine positive Zahl", name);
        (name == "--jobs" ? line.jobs : line.count) = number;
    }
    return std::string();
}

// The combinations of --all-cards and --batch; empty when the line is sound.
std::string CheckStation(const CommandLine& line, bool allCards, bool batch, bool singleOptions, bool otherMode) {
    // The first rule that matches gives the reason, so --all-cards with --batch is reported before
    // any other clash.
    if (allCards && batch) return Tr("--all-cards und --batch können nicht zusammen angegeben werden");
    if (otherMode) return Tr("diese Optionen können nicht zusammen angegeben werden");
    if (singleOptions) return Tr("--card nennt eine Karte und passt nicht zu --all-cards oder --batch");
    if (line.count && !line.waitCard) return Tr("--count braucht --wait-card");
    if (line.count && batch) return Tr("--count gehört zu --all-cards");
    return std::string();
}

} // namespace

// An empty list leaves the default action, Window.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    if (args.empty()) return line;

    // This runs before any other check, so "--bogus --help" still gives Help.
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            line.action = CommandAction::Help;
            return line;
        }
    }

    std::vector<std::string> seen;
    // seen holds canonical option names, so "-UID 1" and "-UID=2" count as the same option given
    // twice.
    auto once = [&seen](const std::string& name) {
        for (const std::string& s : seen)
            if (s == name) return false;
        seen.push_back(name);
        return true;
    };

    std::optional<std::string> number;
    std::optional<std::string> email;
    // Counts the kind options. Each may appear once, so up to three; the last one sets kind and
    // number, and the end checks reject any count but one.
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
        // Every table entry is tried. The "=" test compares name plus "=", so "-UIDX" matches no
        // entry and "-Email=a" matches only -Email.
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
            if (!once(valueOption->name)) return Invalid(Tr("%s wurde zweimal angegeben", valueOption->name));
            std::string value;
            if (inlineValue) {
                value = *inlineValue;
            } else {
                // The next argument is taken as the value even when it looks like an option: "-UID
                // -Email" makes "-Email" the number.
                if (i + 1 >= args.size()) return Invalid(Tr("%s braucht einen Wert", valueOption->name));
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
        // Only "--" options split at "="; "-x=1" stays whole and ends up as an unknown option.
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
            // Set only once the file name has been accepted.
            if (name == "--batch") batch = true;
            continue;
        }
        // Station flags: they never take a value, unlike --wait-card.
        if (name == "--all-cards" || name == "--skip-activated") {
            if (!once(name)) return Invalid(name + " given twice");
            if (argument) return Invalid(name + " takes no value");
            if (name == "--all-cards")
                allCards = true;
            else
                line.skipActivated = true;
            continue;
        }
        if (name == "--json" || name == "--save-certificate" || name == "--list-readers" || name == "--check-service" ||
            name == "--version" || name == "--wait-card" || name == "--accept-check-digit") {
            if (!once(name)) return Invalid(Tr("%s wurde zweimal angegeben", name));
            // Of this group, only --wait-card takes an optional "=" value.
            if (argument && name != "--wait-card") return Invalid(Tr("%s nimmt keinen Wert", name));
            if (name == "--json")
                line.json = true;
            else if (name == "--accept-check-digit")
                line.acceptCheckDigit = true;
            else if (name == "--save-certificate")
                line.saveCertificate = true;
            else if (name == "--list-readers")
                listReaders = true;
            else if (name == "--check-service")
                checkService = true;
            else if (name == "--version")
                version = true;
            else {
                // Without "=SECONDS", waitSeconds stays empty, which means waiting without a
                // limit.
                line.waitCard = true;
                if (argument) {
                    long seconds = 0;
                    // A bound that keeps the deadline far from any clock overflow.
                    if (!ParseSeconds(*argument, seconds) || seconds < 1 || seconds > kMaxWaitSeconds)
                        return Invalid(Tr("--wait-card braucht eine Anzahl Sekunden von 1 bis 1000000"));
                    line.waitSeconds = seconds;
                }
            }
            continue;
        }
        return Invalid(Tr("unbekannte Option %s", arg));
    }

    // Any kind option or -Email makes this a single-card activation, or part of --all-cards.
    const bool activation = kinds > 0 || email.has_value();
    // Options that only --all-cards or --batch use; alone, they are rejected below.
    const bool stationOptions = line.jobs || line.count || line.skipActivated;
    // Options that name one card or a child run, not a whole station.
    const bool singleOptions = !line.card.empty() || line.progressFd;
    // With a station, CheckStation also rejects --list-readers, --check-service and --version.
    if (allCards || batch) {
        const std::string why =
            CheckStation(line, allCards, batch, singleOptions, listReaders || checkService || version);
        if (!why.empty()) return Invalid(why);
        // Batch ends here. AllCards falls through and, like a single activation, needs one kind
        // option and -Email.
        if (batch) {
            if (activation)
                return Invalid(
                    Tr("--batch nimmt die Nummern aus seiner Datei, nicht aus -UID, -GLN, -STR oder -Email"));
            line.action = CommandAction::Batch;
            return line;
        }
    } else if (stationOptions) {
        return Invalid(Tr("--jobs, --count und --skip-activated gehören zu --all-cards oder --batch"));
    }
    // Checked before the modes, so --progress-fd without --card fails even with an activation.
    if (line.progressFd && line.card.empty()) return Invalid(Tr("--progress-fd braucht --card"));
    // At most one of activation, --list-readers, --check-service and --version may be given. With
    // none, the checks fall through to the missing -UID/-GLN/-STR reason.
    const int modes = int(activation) + int(listReaders) + int(checkService) + int(version);
    if (modes > 1) return Invalid(Tr("diese Optionen können nicht zusammen angegeben werden"));
    // --card with --list-readers, --check-service or --version, which are no activation.
    if (singleOptions && modes == 1 && !activation) return Invalid(Tr("--card gehört zu einer Aktivierung"));
    // --version accepts no other flag at all.
    if (version) {
        if (line.json || line.saveCertificate || line.waitCard || line.acceptCheckDigit)
            return Invalid(Tr("--version steht allein"));
        line.action = CommandAction::Version;
        return line;
    }
    // --list-readers allows only --json.
    if (listReaders) {
        if (line.saveCertificate || line.waitCard || line.acceptCheckDigit)
            return Invalid(Tr("--list-readers nimmt nur --json"));
        line.action = CommandAction::ListReaders;
        return line;
    }
    if (checkService) {
        if (line.json || line.saveCertificate || line.waitCard || line.acceptCheckDigit)
            return Invalid(Tr("--check-service steht allein"));
        line.action = CommandAction::CheckService;
        return line;
    }
    // Zero kind options and two or more get different reasons; one is required, e.g. "-UID 1 -GLN
    // 2" fails.
    if (kinds != 1)
        return Invalid(kinds == 0 ? Tr("-UID, -GLN oder -STR fehlt") : Tr("nur eine der Optionen -UID, -GLN, -STR"));
    // number is set whenever kinds is 1, so only -Email can still be missing.
    if (!email) return Invalid(Tr("-Email fehlt"));
    // allCards reaches here only after CheckStation passed; a plain activation is Activate.
    line.action = allCards ? CommandAction::AllCards : CommandAction::Activate;
    line.number = *number;
    line.email = *email;
    return line;
}

namespace {

// Columns on a terminal: UTF-8 continuation bytes take none.
size_t Width(const std::string& text) {
    // Counts bytes that do not start with the bits 10 (UTF-8 continuation bytes), so each code
    // point counts one column: "ü" has two bytes but width 1.
    size_t width = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
    return width;
}

// Greedy word wrap; every line starts with indent (the first with first).
std::string Wrap(const std::string& text, const std::string& first, const std::string& indent, size_t columns) {
    // Splits at single spaces, so runs of spaces collapse into one. A word that overflows a line
    // that already holds one starts a new line with indent. Example: columns 10 with "aaaa bbbb
    // cc" and empty first gives "aaaa bbbb" and then "cc".
    std::string out = first;
    size_t used = Width(first);
    bool lineEmpty = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        // A word wider than columns is never split; it stands alone on an over-long line.
        if (!lineEmpty && used + 1 + Width(word) > columns) {
            out += "\n" + indent;
            used = Width(indent);
            lineEmpty = true;
        }
        if (!lineEmpty) {
            out += ' ';
            ++used;
        }
        out += word;
        used += Width(word);
        lineEmpty = false;
    }
    // The result always ends with a line break, even for empty text.
    return out + "\n";
}

} // namespace

std::string UsageText() {
    const size_t columns = 79;
    const std::string number = Tr("<Nummer>");
    const std::string address = Tr("<Adresse>");
    const std::string seconds = Tr("SEKUNDEN");
    const std::string serial = Tr("<Seriennummer>");
    const std::string file = Tr("DATEI");
    const std::string program = "quarvel-fenrola";
    const std::string usage = Tr("Aufruf:") + " ";
    // Puts later usage lines' program name under the first one's, after the translated "Aufruf: ".
    const std::string blank(Width(usage), ' ');
    // Puts continuation lines after the program name and one space.
    const std::string continued(Width(usage) + program.size() + 1, ' ');

    std::string text = usage + program + "  " + Tr("das Fenster öffnen") + "\n";
    text += blank + program + " -UID|-GLN|-STR " + number + " -Email " + address + "\n";
    text += continued + "[--json] [--save-certificate] [--wait-card[=" + seconds + "]]\n";
    text += continued + "[--accept-check-digit]\n";
    text += blank + program + " -UID|-GLN|-STR " + number + " -Email " + address + "\n";
    text += continued + "--card " + serial + " [...]\n";
    text += blank + program + " --all-cards -UID|-GLN|-STR " + number + " -Email " + address + "\n";
    text += continued + "[--jobs N] [--count N] [--skip-activated]\n";
    text += continued + "[--wait-card[=" + seconds + "]] [--json] [--save-certificate]\n";
    text += blank + program + " --batch " + file + " [--jobs N] [--skip-activated]\n";
    text += continued + "[--wait-card[=" + seconds + "]] [--json] [--save-certificate]\n";
    text += blank + program + " --list-readers [--json]\n";
    text += blank + program + " --check-service\n";
    text += blank + program + " --version | --help | -h\n\n";

    struct Row {
        std::string option;
        std::string meaning;
    };
    const Row rows[] = {
        {"-UID " + number, Tr("die eingelegte Karte für eine Umsatzsteuer-Identifikations-Nummer aktivieren")},
        {"-GLN " + number, Tr("… für eine Global Location Number")},
        {"-STR " + number, Tr("… für eine Finanzamt- und Steuernummer (AABBB/CCCC)")},
        {"-Email " + address, Tr("die e-Mail-Adresse, die mit der Aktivierung gesendet wird")},
        {"--json", Tr("ein JSON-Objekt mit dem Ergebnis auf der Standardausgabe ausgeben")},
        {"--save-certificate", Tr("das Zertifikat auch in ~/CertStore speichern, wie das Fenster")},
        {"--wait-card[=" + seconds + "]",
         Tr("zuerst warten, bis genau eine Karte eingelegt ist (unbegrenzt oder höchstens %s; Strg-C beendet das "
            "Warten)",
            seconds)},
        {"--accept-check-digit", Tr("eine UID auch mit falscher Prüfziffer aktivieren")},
        {"--card " + serial, Tr("diese Karte unter mehreren eingelegten aktivieren (siehe --list-readers)")},
        {"--all-cards", Tr("jede eingelegte leere Karte aktivieren, eine Aktivierung je Karte gleichzeitig")},
        {"--batch " + file,
         Tr("die in der Datei genannten Karten aktivieren, Zeilen Art;Nummer;E-Mail;Seriennummer der Karte")},
        {"--jobs N", Tr("höchstens N Aktivierungen gleichzeitig (ohne: eine je Karte)")},
        {"--count N", Tr("mit --all-cards --wait-card: nach N Karten enden")},
        {"--skip-activated", Tr("bereits aktivierte Karten lassen den Rückgabewert nicht scheitern")},
        {"--list-readers", Tr("die Kartenleser und ihre Karten auflisten (ändert nichts)")},
        {"--check-service", Tr("prüfen, ob der Aktivierungsdienst über geprüftes TLS antwortet")},
        {"--version", Tr("die Version ausgeben")},
        {"-h, --help", Tr("diese Hilfe ausgeben")},
    };
    // The widest option sets the column: each row pads its option to it and adds two spaces, so
    // every meaning, and each of its wrapped lines, starts at column 2 + optionWidth + 2.
    size_t optionWidth = 0;
    for (const Row& row : rows) optionWidth = std::max(optionWidth, Width(row.option));
    const std::string indent(2 + optionWidth + 2, ' ');
    for (const Row& row : rows) {
        const std::string first = "  " + row.option + std::string(optionWidth - Width(row.option) + 2, ' ');
        text += Wrap(row.meaning, first, indent, columns);
    }
    text += "\n";
    // The closing paragraph wraps with no indent at all.
    text += Wrap(Tr("Aufrufe mit Optionen brauchen keine Anzeige. Rückgabewert 0 bei Erfolg, 255 bei jedem Fehler, "
                    "mit dem Grund in einer Zeile auf der Standardfehlerausgabe und im Protokoll."),
                 "", "", columns);
    return text;
}
