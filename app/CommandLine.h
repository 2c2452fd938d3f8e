#pragma once
// The program's command line, read before any toolkit call: it decides
// between the window and the console face. Only wxBase's catalogue here,
// for the texts in the run's language (UseTranslations first); no display.
#include <optional>
#include <string>
#include <vector>

enum class CommandAction {
    Window,       // no arguments
    Help,         // --help, -h
    Version,      // --version
    Activate,     // -UID|-GLN|-STR <number> -Email <address> [...]
    ListReaders,  // --list-readers [--json]
    CheckService, // --check-service
    AllCards,     // --all-cards -UID|-GLN|-STR <number> -Email <address> [...]
    Batch,        // --batch FILE [...]
    Invalid       // anything else; error says why
};

struct CommandLine {
    CommandAction action = CommandAction::Window;
    std::string error;  // Invalid: what is wrong, one line
    std::string kind;   // Activate: "UID", "GLN" or "Steuernummer"
    std::string number; // as given
    std::string email;
    bool json = false;
    bool saveCertificate = false;
    bool waitCard = false;
    bool acceptCheckDigit = false;   // activate a UID whose check digit is wrong
    std::optional<long> waitSeconds; // waitCard without a limit: none
    std::string card;                // --card: the token serial of the card to activate
    std::string batchFile;           // Batch: the file of lines to activate
    std::optional<long> jobs;        // AllCards, Batch: at most this many runs at once
    std::optional<long> count;       // AllCards with waitCard: stop after this many cards
    bool skipActivated = false;      // AllCards, Batch: cards already activated do not fail the whole
    std::optional<int> progressFd;   // a station's child run: stage lines go to this descriptor
};

// args without the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text in the run's language (ends with a line break).
std::string UsageText();
