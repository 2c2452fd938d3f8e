// fenrola-card: sets up readers and cards for the simulated PKCS#11 module.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include "common/OpenSslPtr.h"
#include "emu/CardEmulator.h"
#include "p11/AtomicFile.h"
#include "p11/SimConfig.h"

namespace fs = std::filesystem;
using namespace fenrola::testbed;
using namespace fenrola::testbed::p11;

namespace {

// Printed for --help and after every UsageError. Each command listed here is one that Tool::Run
// dispatches.
const char* kUsage =
    "usage: fenrola-card [--config FILE] <command> [arguments]\n"
    "\n"
    "The configuration file is FILE or, without --config, $SELVIO_SIM_CONFIG.\n"
    "<reader> is the reader's position in the configuration, counted from 0.\n"
    "\n"
    "commands:\n"
    "  init [N] [--force]          write a configuration with N empty readers (default 1)\n"
    "  create <reader> <kind> [--chip-id HEX] [--serial S] [--label L] [--file PATH] [--force]\n"
    "                              create a blank card and insert it (default file\n"
    "                              cards/reader<reader>.card beside the configuration)\n"
    "  create-many <N> <kind>|mixed [--latency MS]\n"
    "                              append N readers, each with a new blank card (mixed:\n"
    "                              acos-a04 and cardos53 in turn); makes the configuration\n"
    "                              when it is missing\n"
    "  insert <reader> <cardfile> [--serial S] [--label L]\n"
    "                              put an existing card into an empty reader\n"
    "  remove <reader>             take the card out (its file stays)\n"
    "  list                        readers with their cards\n"
    "  show <reader>               the card in detail: family, chip id, CIN, PINs, files,\n"
    "                              certificate objects\n"
    "  set <reader> [--name N] [--label L] [--serial S] [--removable true|false] [--slot-id N]\n"
    "                              token and reader properties (an empty value restores\n"
    "                              the default)\n"
    "  fault <reader> [--remove-after N|off] [--fail [CLA:]INS SW]... [--no-fail] [--latency MS]\n"
    "                              injected faults: pull the card after N commands,\n"
    "                              answer an instruction with a status word, delay commands\n"
    "  add-reader [N]              append N empty readers (default 1)\n"
    "\n"
    "kinds: acos-a03 acos-a04 acos-a05 cardos53 ecard3 other4 ecard7 ecard8 unknown\n";

// Thrown for a malformed command line; main prints it followed by the usage text and exits with
// status 2.
struct UsageError {
    std::string text;
};
// Thrown when a valid command cannot be carried out; main prints only the text and exits with
// status 1.
struct Failure {
    std::string text;
};

// Positional words and "--name value" options; flags listed in `flags` take no value.
struct Args {
    std::vector<std::string> words;
    // A multimap, so a repeatable option such as --fail keeps every occurrence, in the order
    // given.
    std::multimap<std::string, std::string> options;

    bool Has(const std::string& name) const { return options.count(name) > 0; }
    // Returns a stored value for the name, or an empty string when it is absent. Has tells an
    // absent option from an explicitly empty one such as --serial "".
    std::string Get(const std::string& name) const {
        auto it = options.find(name);
        return it == options.end() ? "" : it->second;
    }
    // Collects every value of a repeatable option in command-line order.
    std::vector<std::string> All(const std::string& name) const {
        std::vector<std::string> out;
        for (auto [it, end] = options.equal_range(name); it != end; ++it) out.push_back(it->second);
        return out;
    }
};

// A word starting with "--" must be a listed flag or valued option, otherwise it is a usage error;
// every other word is positional. A valued option takes the following word whatever it looks like,
// so "--label --force" sets the label to "--force".
Args ParseArgs(const std::vector<std::string>& raw, const std::vector<std::string>& valued,
               const std::vector<std::string>& flags) {
    Args args;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::string& a = raw[i];
        if (a.rfind("--", 0) != 0) {
            args.words.push_back(a);
            continue;
        }
        std::string name = a.substr(2);
        bool isFlag = std::find(flags.begin(), flags.end(), name) != flags.end();
        bool isValued = std::find(valued.begin(), valued.end(), name) != valued.end();
        if (isFlag) {
            args.options.emplace(name, "");
        } else if (isValued) {
            // --fail takes two words: "[CLA:]INS SW".
            std::size_t need = name == "fail" ? 2 : 1;
            // Bounds check before consuming. For raw {"--fail", "80:F6"}, i is 0 and need is 2,
            // and 2 >= 2 raises the error instead of reading past the end.
            if (i + need >= raw.size()) throw UsageError{a + " needs a value"};
            std::string value = raw[++i];
            if (need == 2) value += " " + raw[++i];
            args.options.emplace(name, value);
        } else {
            throw UsageError{"unknown option " + a};
        }
    }
    return args;
}

// Accepts one to six decimal digits only, so stoul never sees a sign or a space and cannot
// overflow. For example "007" gives 7, while "", "-1" and "1000000" are usage errors.
std::size_t ParseCount(const std::string& text, const char* what) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6)
        throw UsageError{std::string(what) + " must be a number: " + text};
    return static_cast<std::size_t>(std::stoul(text));
}

// Most commands load the configuration, edit config_ in place, check it with Validate and write it
// with Save. Problems leave as UsageError or Failure for main to report.
class Tool {
public:
    explicit Tool(std::string configPath) : path_(std::move(configPath)) {}

    // Each command declares its own valued options and flags, so an option accepted by one command
    // is "unknown" to another.
    int Run(const std::string& command, const std::vector<std::string>& rest) {
        if (command == "init") return Init(ParseArgs(rest, {}, {"force"}));
        if (command == "add-reader") return AddReader(ParseArgs(rest, {}, {}));
        if (command == "create") return Create(ParseArgs(rest, {"chip-id", "serial", "label", "file"}, {"force"}));
        if (command == "create-many") return CreateMany(ParseArgs(rest, {"latency"}, {}));
        if (command == "insert") return Insert(ParseArgs(rest, {"serial", "label"}, {}));
        if (command == "remove") return Remove(ParseArgs(rest, {}, {}));
        if (command == "list") return List(ParseArgs(rest, {}, {}));
        if (command == "show") return Show(ParseArgs(rest, {}, {}));
        if (command == "set") return Set(ParseArgs(rest, {"name", "label", "serial", "removable", "slot-id"}, {}));
        if (command == "fault") return Fault(ParseArgs(rest, {"remove-after", "fail", "latency"}, {"no-fail"}));
        throw UsageError{"unknown command " + command};
    }

private:
    // Replaces config_ with the contents of path_; any load error becomes a Failure carrying the
    // loader's message.
    void Load() {
        std::string error;
        if (!LoadSimConfig(path_, config_, error)) throw Failure{error};
    }
    void Save() {
        std::string error;
        if (!SaveSimConfig(path_, config_, error)) throw Failure{error};
    }
    // The first positional word picks the reader and is also written to index for messages. It is
    // checked against the loaded reader count, so Load must run first.
    ReaderConfig& Reader(const Args& args, std::size_t& index) {
        if (args.words.empty()) throw UsageError{"missing <reader>"};
        index = ParseCount(args.words[0], "<reader>");
        if (index >= config_.readers.size())
            throw Failure{"no reader " + std::to_string(index) + " (the configuration has " +
                          std::to_string(config_.readers.size()) + ")"};
        return config_.readers[index];
    }
    static void Expect(const Args& args, std::size_t words) {
        if (args.words.size() != words) throw UsageError{"wrong number of arguments"};
    }
    // Absolute folder of the configuration file; it is the base for default card files and for
    // StoredPath.
    std::string Folder() const { return fs::absolute(path_).parent_path().string(); }

    // A path given on the command line, as stored in the configuration:
    // relative to the configuration's folder when it lies below it.
    std::string StoredPath(const std::string& given) const {
        fs::path absolute = fs::weakly_canonical(fs::absolute(given));
        fs::path folder = fs::weakly_canonical(Folder());
        fs::path relative = absolute.lexically_relative(folder);
        // For a configuration in /t, a card given as /t/cards/r0.card is stored as
        // "cards/r0.card", while /u/x.card yields "../u/x.card" and is stored absolute.
        // weakly_canonical makes both sides comparable despite links or "..".
        if (!relative.empty() && *relative.begin() != "..") return relative.string();
        return absolute.string();
    }

    // Read errors and parse errors both become a Failure, the latter prefixed with the file name,
    // so the result is never null.
    std::unique_ptr<CardEmulator> ReadCard(const std::string& file) const {
        std::string text, error;
        if (!ReadWholeFile(file, text, error)) throw Failure{error};
        std::unique_ptr<CardEmulator> card = LoadCard(text, error);
        if (!card) throw Failure{file + ": " + error};
        return card;
    }

    // Refuses a card file that another reader holds. A match in the target reader itself is
    // allowed, as when create --force rewrites that reader's own card. A negative result from
    // ReaderWithCard counts as no holder.
    void CheckNotInserted(const std::string& file, std::size_t into) const {
        int holder = ReaderWithCard(config_, path_, file);
        if (holder >= 0 && static_cast<std::size_t>(holder) != into)
            throw Failure{file + " is the card in reader " + std::to_string(holder) + " (remove it there first)"};
    }

    // Runs before Load, so an overlong --label or --serial is reported as a usage error before the
    // configuration is touched.
    static void CheckToken(const Args& args) {
        if (args.Has("label") && args.Get("label").size() > kMaxLabel)
            throw UsageError{"--label: at most 32 characters"};
        if (args.Has("serial") && args.Get("serial").size() > kMaxSerial)
            throw UsageError{"--serial: at most 16 characters"};
    }
    // An empty --serial removes the override, so List and Show fall back to the card's CIN. An
    // empty --label stores an empty label, which they print as kDefaultLabel.
    static void ApplyToken(const Args& args, ReaderConfig& r) {
        if (args.Has("label")) r.label = args.Get("label");
        if (args.Has("serial")) {
            if (args.Get("serial").empty())
                r.serial.reset();
            else
                r.serial = args.Get("serial");
        }
    }
    // The card file goes into the reader and the configuration is saved. Label
    // and serial belong to the card: the old card's go, the options' come.
    void PutCard(const Args& args, const std::string& file, ReaderConfig& r) {
        // ResolveCardPath turns this stored form back into a usable path whenever the card is read
        // later.
        r.card = StoredPath(file);
        r.label.clear();
        r.serial.reset();
        ApplyToken(args, r);
        Validate();
        Save();
    }
    void Validate() {
        // Round trip through the parser, so the tool never writes a file the module rejects.
        SimConfig check;
        std::string error;
        if (!ParseSimConfig(FormatSimConfig(config_), check, error)) throw Failure{error};
    }

    // Does not Load: config_ is replaced by n default readers, which is why an existing file needs
    // --force. "init 0" writes a configuration with no readers.
    int Init(const Args& args) {
        if (args.words.size() > 1) throw UsageError{"wrong number of arguments"};
        std::size_t n = args.words.empty() ? 1 : ParseCount(args.words[0], "N");
        if (fs::exists(path_) && !args.Has("force")) throw Failure{path_ + " exists (use --force to replace it)"};
        config_.readers.assign(n, ReaderConfig{});
        Save();
        std::cout << "wrote " << path_ << " with " << n << " empty reader(s)\n";
        return 0;
    }

    int AddReader(const Args& args) {
        if (args.words.size() > 1) throw UsageError{"wrong number of arguments"};
        std::size_t n = args.words.empty() ? 1 : ParseCount(args.words[0], "N");
        Load();
        // New readers are default-constructed and therefore empty, and their indices follow the
        // existing ones. Three readers plus "add-reader 2" gives readers 3 and 4.
        config_.readers.resize(config_.readers.size() + n);
        Validate();
        Save();
        return 0;
    }

    // Every check comes before anything is written: argument count, token sizes, reader index,
    // kind, occupied reader, existing file and a holder elsewhere. --force overrides both the
    // occupied reader and the existing file.
    int Create(const Args& args) {
        Expect(args, 2);
        CheckToken(args);
        Load();
        std::size_t index = 0;
        ReaderConfig& r = Reader(args, index);
        CardKind kind;
        if (!ParseCardKind(args.words[1], kind)) throw UsageError{"unknown card kind " + args.words[1]};
        if (!r.card.empty() && !args.Has("force"))
            throw Failure{"reader " + std::to_string(index) + " holds a card (remove it first)"};
        std::string file =
            args.Has("file") ? args.Get("file") : Folder() + "/cards/reader" + std::to_string(index) + ".card";
        if (fs::exists(file) && !args.Has("force")) throw Failure{file + " exists (use --force to replace it)"};
        CheckNotInserted(file, index);
        // Without --chip-id, Get returns "", and that is what CreateBlankCard receives. A null
        // result is reported as a chip id that does not fit the kind.
        std::unique_ptr<CardEmulator> card = CreateBlankCard(kind, args.Get("chip-id"));
        if (!card) throw Failure{"--chip-id " + args.Get("chip-id") + " does not fit a " + args.words[1] + " card"};
        std::error_code ec;
        fs::path parent = fs::absolute(file).parent_path();
        // The error-code overload does not throw for an existing folder or a creation failure; a
        // real problem surfaces when WriteFileAtomically tries to create its temporary.
        fs::create_directories(parent, ec);
        std::string error;
        if (!WriteFileAtomically(file, card->Serialize(), 0600, error)) throw Failure{error};
        PutCard(args, file, r);
        std::cout << "reader " << index << ": new " << args.words[1] << " card, chip id " << card->ChipIdHex()
                  << ", CIN " << card->CinHex() << ", file " << file << "\n";
        return 0;
    }

    // Appends n readers after the existing ones, each with a new blank card file named by its
    // reader index. Every card file is written inside the loop, while Validate and Save run once
    // at the end.
    int CreateMany(const Args& args) {
        Expect(args, 2);
        const std::size_t n = ParseCount(args.words[0], "N");
        if (n == 0) throw UsageError{"N must be at least 1"};
        const bool mixed = args.words[1] == "mixed";
        CardKind kinds[2];
        if (mixed) {
            ParseCardKind("acos-a04", kinds[0]);
            ParseCardKind("cardos53", kinds[1]);
        } else if (!ParseCardKind(args.words[1], kinds[0])) {
            throw UsageError{"unknown card kind " + args.words[1]};
        }
        const unsigned latency =
            args.Has("latency") ? static_cast<unsigned>(ParseCount(args.Get("latency"), "--latency")) : 0;
        // Without a configuration file, config_ starts empty, so create-many can also set up a new
        // configuration.
        if (fs::exists(path_)) Load();
        const std::size_t first = config_.readers.size();
        std::error_code ec;
        fs::create_directories(Folder() + "/cards", ec);
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t index = first + i;
            const std::string file = Folder() + "/cards/reader" + std::to_string(index) + ".card";
            // Checked per card, before its write. With three existing readers, n = 3 and
            // reader5.card already present, the files for readers 3 and 4 are written before this
            // error ends the command without saving the configuration.
            if (fs::exists(file)) throw Failure{file + " exists (remove it or use another configuration)"};
            // For mixed, even loop positions get kinds[0] and odd positions get kinds[1], so
            // readers alternate starting from kinds[0].
            const CardKind kind = kinds[mixed ? i % 2 : 0];
            std::unique_ptr<CardEmulator> card = CreateBlankCard(kind, "");
            if (!card) throw Failure{"cannot create a card"};
            std::string error;
            if (!WriteFileAtomically(file, card->Serialize(), 0600, error)) throw Failure{error};
            ReaderConfig reader;
            reader.card = StoredPath(file);
            reader.latencyMs = latency;
            config_.readers.push_back(reader);
            lines.push_back("reader " + std::to_string(index) + ": new " + CardKindName(kind) + " card, chip id " +
                            card->ChipIdHex() + ", CIN " + card->CinHex() + ", file " + file);
        }
        Validate();
        Save();
        // Printed only after Save returns, so every line reported names a reader that was
        // recorded.
        for (const std::string& line : lines) std::cout << line << "\n";
        return 0;
    }

    // There is no --force here: an occupied reader must be emptied with remove first. ReadCard
    // runs before PutCard, so a file that does not parse never enters the configuration.
    int Insert(const Args& args) {
        Expect(args, 2);
        CheckToken(args);
        Load();
        std::size_t index = 0;
        ReaderConfig& r = Reader(args, index);
        if (!r.card.empty()) throw Failure{"reader " + std::to_string(index) + " holds a card (remove it first)"};
        CheckNotInserted(args.words[1], index);
        std::unique_ptr<CardEmulator> card = ReadCard(args.words[1]);
        PutCard(args, args.words[1], r);
        std::cout << "reader " << index << ": inserted " << CardKindName(card->Kind()) << " card, CIN "
                  << card->CinHex() << "\n";
        return 0;
    }

    // Clears only the card reference and its token fields. The card file stays on disk, and the
    // name, slot id, removability and fault settings stay with the reader.
    int Remove(const Args& args) {
        Expect(args, 1);
        Load();
        std::size_t index = 0;
        ReaderConfig& r = Reader(args, index);
        if (r.card.empty()) throw Failure{"reader " + std::to_string(index) + " is empty"};
        std::cout << "reader " << index << ": removed " << r.card << "\n";
        // Label and serial belong to the card, not to the reader.
        r.card.clear();
        r.label.clear();
        r.serial.reset();
        Save();
        return 0;
    }

    // Builds the fault suffix shared by List and Show, each part with a leading space. The result
    // is empty when nothing is set, which Show uses to skip its Faults line; a latency of 0 counts
    // as unset.
    std::string Faults(const ReaderConfig& r) const {
        std::ostringstream out;
        if (r.removeAfter) out << " remove-after=" << *r.removeAfter;
        for (const FailRule& f : r.fails) out << " fail=" << FormatFailRule(f);
        if (r.latencyMs) out << " latency=" << r.latencyMs << "ms";
        return out.str();
    }

    int List(const Args& args) {
        Expect(args, 0);
        Load();
        for (std::size_t i = 0; i < config_.readers.size(); ++i) {
            const ReaderConfig& r = config_.readers[i];
            std::cout << i << ": slot " << SlotIdOf(r, i) << ", " << ReaderName(r, i)
                      << (r.removable ? "" : ", not removable");
            if (r.card.empty()) {
                std::cout << ", empty";
            } else {
                std::string file = ResolveCardPath(path_, r.card);
                std::string text, error;
                std::unique_ptr<CardEmulator> card;
                // A card that cannot be read or parsed is reported on its own line instead of
                // aborting, so the remaining readers are still listed. error holds whichever of
                // the two steps failed.
                if (ReadWholeFile(file, text, error)) card = LoadCard(text, error);
                if (!card) {
                    std::cout << ", card " << r.card << " UNREADABLE: " << error;
                } else {
                    std::cout << ", " << CardKindName(card->Kind()) << " card " << r.card << ", label \""
                              << (r.label.empty() ? kDefaultLabel : r.label) << "\", serial "
                              << (r.serial ? *r.serial : card->CinHex()) << ", " << card->Certificates().size()
                              << " certificate(s)";
                }
            }
            std::cout << Faults(r) << "\n";
        }
        return 0;
    }

    // Prints the name in RFC 2253 form into a memory BIO, or returns "?" when the BIO cannot be
    // made or printing fails. The BIO's data is not NUL-terminated, hence the explicit length.
    static std::string NameText(const X509_NAME* name) {
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
        char* data = nullptr;
        long len = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(len));
    }
    // Shows the serial in hex and then in decimal, so a serial of 255 prints "FF (255)". Each part
    // falls back to "?" on its own.
    static std::string SerialText(const ASN1_INTEGER* serial) {
        BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
        if (!bn) return "?";
        OpenSslString hex(BN_bn2hex(bn.get()));
        OpenSslString dec(BN_bn2dec(bn.get()));
        return std::string(hex ? hex.get() : "?") + " (" + (dec ? dec.get() : "?") + ")";
    }

    int Show(const Args& args) {
        Expect(args, 1);
        Load();
        std::size_t index = 0;
        ReaderConfig& r = Reader(args, index);
        std::cout << "Reader:  " << index << ", slot " << SlotIdOf(r, index) << ", " << ReaderName(r, index)
                  << (r.removable ? "" : ", not removable") << "\n";
        std::string faults = Faults(r);
        if (!faults.empty()) std::cout << "Faults: " << faults << "\n";
        if (r.card.empty()) {
            std::cout << "(no card)\n";
            return 0;
        }
        // Unlike List, an unreadable card ends Show with a Failure, after the reader and fault
        // lines are already printed.
        std::unique_ptr<CardEmulator> card = ReadCard(ResolveCardPath(path_, r.card));
        std::cout << "File:    " << r.card << "\n";
        std::cout << "Token:   label \"" << (r.label.empty() ? kDefaultLabel : r.label) << "\", serial "
                  << (r.serial ? *r.serial : card->CinHex()) << ", model " << card->TokenModel() << "\n";
        std::cout << card->Describe();
        std::cout << "Certificate objects:\n";
        std::vector<CertificateObject> certs = card->Certificates();
        if (certs.empty()) std::cout << "  none\n";
        for (const CertificateObject& c : certs) {
            const unsigned char* p = c.der.data();
            // d2i_X509 advances the pointer it is given, so a local copy is passed. The label and
            // size are printed even when the DER does not parse.
            X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(c.der.size())));
            std::cout << "  " << c.label << " (" << c.der.size() << " bytes)\n";
            if (!x) {
                std::cout << "    not a readable X.509 certificate\n";
                continue;
            }
            std::cout << "    subject: " << NameText(X509_get_subject_name(x.get())) << "\n";
            std::cout << "    issuer:  " << NameText(X509_get_issuer_name(x.get())) << "\n";
            std::cout << "    serial:  " << SerialText(X509_get0_serialNumber(x.get())) << "\n";
        }
        return 0;
    }

    // Applies every given option, then validates and saves once.
    int Set(const Args& args) {
        Expect(args, 1);
        CheckToken(args);
        Load();
        std::size_t index = 0;
        ReaderConfig& r = Reader(args, index);
        if (args.Has("name")) r.name = args.Get("name");
        ApplyToken(args, r);
        if (args.Has("removable")) {
            std::string v = args.Get("removable");
            if (v != "true" && v != "false") throw UsageError{"--removable takes true or false"};
            r.removable = v == "true";
        }
        if (args.Has("slot-id")) {
            // The emptiness test must come first, because ParseCount rejects an empty string. An
            // empty --slot-id removes the override.
            if (args.Get("slot-id").empty())
                r.slotId.reset();
            else
                r.slotId = ParseCount(args.Get("slot-id"), "--slot-id");
        }
        Validate();
        Save();
        return 0;
    }

    // --no-fail is applied before any --fail, whatever their order on the command line, so both
    // "--no-fail --fail 80:F6 6982" and the reverse leave exactly that one rule. Without
    // --no-fail, rules accumulate across calls.
    int Fault(const Args& args) {
        Expect(args, 1);
        Load();
        std::size_t index = 0;
        ReaderConfig& r = Reader(args, index);
        if (args.Has("remove-after")) {
            std::string v = args.Get("remove-after");
            // "off" removes the setting; any number, including 0, sets it.
            if (v == "off")
                r.removeAfter.reset();
            else
                r.removeAfter = ParseCount(v, "--remove-after");
        }
        if (args.Has("no-fail")) r.fails.clear();
        for (const std::string& text : args.All("fail")) {
            FailRule rule;
            if (!ParseFailRule(text, rule)) throw UsageError{"--fail takes [CLA:]INS SW in hex, e.g. 80:F6 6982"};
            r.fails.push_back(rule);
        }
        if (args.Has("latency")) r.latencyMs = static_cast<unsigned>(ParseCount(args.Get("latency"), "--latency"));
        Validate();
        Save();
        return 0;
    }

    // The configuration path exactly as given; the card paths stored in the configuration are
    // resolved against it.
    std::string path_;
    // Starts default-constructed, and Load fills it except when init or create-many build it from
    // scratch.
    SimConfig config_;
};

} // namespace

// --help and --config are recognised only as the first word, before the command. Without --config,
// SELVIO_SIM_CONFIG is used. Exit status is 0 on success, 1 for a Failure or another
// std::exception, and 2 for a usage error.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string config;
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        std::cout << kUsage;
        return 0;
    }
    if (args.size() >= 2 && args[0] == "--config") {
        config = args[1];
        args.erase(args.begin(), args.begin() + 2);
    } else if (const char* env = std::getenv("SELVIO_SIM_CONFIG")) {
        config = env;
    }
    try {
        if (args.empty()) throw UsageError{"missing command"};
        if (config.empty()) throw UsageError{"no configuration: pass --config FILE or set SELVIO_SIM_CONFIG"};
        std::string command = args[0];
        args.erase(args.begin());
        return Tool(config).Run(command, args);
    } catch (const UsageError& e) {
        std::cerr << "fenrola-card: " << e.text << "\n\n" << kUsage;
        return 2;
    } catch (const Failure& e) {
        std::cerr << "fenrola-card: " << e.text << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "fenrola-card: " << e.what() << "\n";
        return 1;
    }
}
