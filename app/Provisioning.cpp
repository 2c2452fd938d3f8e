/*
 * Runs the provisioning station. It watches the card readers, starts one child run of the same
 * program for each blank card it claims, and gathers each run's JSON result, progress lines and
 * stderr until no card is left or the station is interrupted. Station::Run checks the request or
 * loads the batch, then loops: signals arriving through SignalWatch's pipe are passed on to the
 * running children, LookAtReaders claims cards as CardJobs, StartRuns spawns children up to the
 * job limit, Redraw refreshes the status block on stderr, and Collect polls the pipes and reaps a
 * child once all three of its streams have ended. Summary then prints a table and picks the exit
 * status. StationProgress is the child's side, turning the run's gauge events into lines on the
 * progress descriptor.
 */
#include "app/Provisioning.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <wx/event.h>
#include <wx/intl.h>

#include "app/BatchFile.h"
#include "app/InputValidation.h"
#include "app/Startup.h"
#include "workflow/CardInventory.h"
#include "workflow/DetailRecord.h"
#include "workflow/IssueCardWorkflow.h"
#include "workflow/Outcome.h"

// Passed to posix_spawn, so each child run gets the station's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The status Run and Summary return for a refused request and for any card that did not end well.
const int kExitFailure = 255;
// The cancel code of a run; cards the station never started after Ctrl-C get it too.
const int kCodeCancelled = 7;

// ---- small helpers ----

std::string Upper(const std::string& text) {
    // Token serials are compared without regard to case. Each byte reaches toupper as unsigned
    // char, so bytes above 127 are never passed as negative values.
    std::string out;
    for (unsigned char c : text) out += static_cast<char>(std::toupper(c));
    return out;
}

void ErrLine(const std::string& text) {
    // Reap strips this same prefix from a child's stderr text, since the child writes its lines
    // through this function too.
    std::fprintf(stderr, "quarvel-fenrola: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string KindOption(const std::string& kind) {
    // For example, Steuernummer becomes the option -STR, and any other kind becomes "-" followed
    // by the kind.
    if (kind == "Steuernummer") return "-STR";
    return "-" + kind;
}

std::string Business(const std::string& kind, const std::string& number) {
    // For example, kind Steuernummer with number 12 gives "STR 12", which is the summary's
    // business column.
    return (kind == "Steuernummer" ? std::string("STR") : kind) + " " + number;
}

// A descriptor above the standard ones and fd 3, so that the child's dup2
// onto 0 to 3 always makes a new descriptor (which drops close-on-exec).
int HighFd(int fd) {
    // A failed pipe call hands -1 through unchanged, and a failed dup returns -1 after closing the
    // original. Either way Start's check sees the failure.
    if (fd < 0) return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return high;
}

// The sole owner of one descriptor, closed on destruction or Reset. It is move-only, so a
// descriptor is never closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : m_Fd(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : m_Fd(other.m_Fd) { other.m_Fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            // The descriptor held before is closed before the other one is taken over.
            Reset();
            m_Fd = other.m_Fd;
            other.m_Fd = -1;
        }
        return *this;
    }
    int Get() const { return m_Fd; }
    void Reset() {
        if (m_Fd >= 0) close(m_Fd);
        m_Fd = -1;
    }

private:
    int m_Fd;
};

// ---- signals: a byte per signal on a pipe the main loop polls ----

int g_SignalPipe = -1;
extern "C" void OnStationSignal(int signal) {
    // Does only a single write of the signal number as one byte; errno is put back so the
    // interrupted code sees its own value.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // The pipe is non-blocking: when it is full, the byte is lost rather than the handler
    // blocking.
    if (g_SignalPipe >= 0) (void)!write(g_SignalPipe, &byte, 1);
    errno = saved;
}

// Routes SIGINT, SIGTERM and SIGHUP into a pipe that Collect polls and Run drains. It must outlive
// the loop, and its destructor puts the earlier handlers back.
class SignalWatch {
public:
    SignalWatch() {
        int fds[2];
        // If the pipe cannot be made, no handler is installed; the signals keep their earlier
        // disposition and ReadFd stays -1.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        m_Read = ::Fd(fds[0]);
        m_Write = ::Fd(fds[1]);
        g_SignalPipe = m_Write.Get();
        struct sigaction action {};
        action.sa_handler = OnStationSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets calls the signal interrupts resume where the system allows it, instead
        // of failing with EINTR.
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &m_Old[i]);
    }
    ~SignalWatch() {
        for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &m_Old[i], nullptr);
        g_SignalPipe = -1;
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    int ReadFd() const { return m_Read.Get(); }
    // The signals that arrived since the last call.
    std::vector<int> Take() {
        // The read end is non-blocking, so the loop ends once the pipe is empty instead of
        // waiting.
        std::vector<int> signals;
        unsigned char buffer[16];
        ssize_t n;
        while ((n = read(m_Read.Get(), buffer, sizeof buffer)) > 0)
            for (ssize_t i = 0; i < n; ++i) signals.push_back(buffer[i]);
        return signals;
    }

private:
    static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
    ::Fd m_Read, m_Write;
    // Entry i holds the disposition kSignals[i] had before.
    struct sigaction m_Old[3]{};
};

// ---- what the station knows about each card ----

enum class Result { Pending, Running, Activated, AlreadyActivated, DoneBefore, Failed };

// One card from claim or batch line to its result. It is Pending until its child runs, Running
// while the child lives, and then one of the finished results.
struct CardJob {
    std::string tokenSerial; // as the reader shows it (or the batch names it)
    std::string reader;      // empty while not seen in a reader
    std::string kind, number, email;
    int batchLine = 0;

    Result result = Result::Pending;
    int code = 0;
    std::string message;
    std::string certificateSerial; // hex, upper case, no "0x"
    std::string stage;             // shown while running
    int done = 0, range = 0;       // gauge steps
    Clock::time_point started, ended;

    // The child run.
    pid_t pid = -1;
    // The parent's read ends of the child's stdout, stderr and progress socket. Each one is reset
    // when its stream ends.
    Fd out, err, progress;
    // The text gathered from each stream; outText is parsed as JSON only once the child has been
    // reaped.
    std::string outText, errText, progressText;
};

// Pending and Running are the only unfinished results.
bool Finished(Result r) { return r != Result::Pending && r != Result::Running; }

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void Member(JsonWriter& json, const char* name, const std::string& value) {
    // The length is passed explicitly, so rapidjson does not measure the value again.
    json.Key(name);
    json.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// The object a single run prints for a card the station did not run.
std::string FailedRunJson(const CardJob& job, const std::string& family, const std::string& model, bool cardSelected) {
    // Builds an object with result, prefix, number and error{code, message}, and card{family,
    // model, tokenSerial} only when cardSelected. An empty family is written as null. The result
    // is a single newline-terminated line, the same shape a child run prints.
    rapidjson::StringBuffer buffer;
    JsonWriter json(buffer);
    json.StartObject();
    Member(json, "result", "failed");
    Member(json, "prefix", job.kind);
    Member(json, "number", job.number);
    json.Key("error");
    json.StartObject();
    json.Key("code");
    json.Int(job.code);
    Member(json, "message", job.message);
    json.EndObject();
    if (cardSelected) {
        json.Key("card");
        json.StartObject();
        json.Key("family");
        if (family.empty())
            json.Null();
        else
            json.String(family.c_str());
        Member(json, "model", model);
        Member(json, "tokenSerial", job.tokenSerial);
        json.EndObject();
    }
    json.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// ---- progress on stderr ----

class ProgressView {
public:
    // Station sets terminal mode when stderr is a terminal.
    explicit ProgressView(bool terminal) : m_Terminal(terminal) {}

    // A plain line (both modes); on a terminal it goes above the redrawn block.
    void Line(const std::string& text) {
        // Clearing first keeps a plain line on a terminal from being overwritten by the next
        // redraw of the block.
        Clear();
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
    // The block of status lines; redrawn in place on a terminal, otherwise
    // printed again only when it changed.
    // key: what must change for a plain line to be printed again.
    void Show(const std::vector<std::string>& lines, const std::string& key) {
        if (!m_Terminal) {
            // Without a terminal only the first line, the head, is printed, and only when key
            // differs from the last one printed.
            if (!lines.empty() && key != m_LastPlain) {
                std::fprintf(stderr, "%s\n", lines[0].c_str());
                std::fflush(stderr);
                m_LastPlain = key;
            }
            return;
        }
        if (m_Shown > 0 && lines == m_LastLines) return; // no flicker while nothing changes
        Clear();
        // Each line also clears the rest of its row, so a shorter line leaves nothing of a longer
        // one behind.
        for (const std::string& line : lines) std::fprintf(stderr, "%s\x1b[K\n", line.c_str());
        std::fflush(stderr);
        m_Shown = lines.size();
        m_LastLines = lines;
    }
    bool Terminal() const { return m_Terminal; }
    void Clear() {
        if (!m_Terminal || m_Shown == 0) return;
        // Moves the cursor up over the block just shown and clears from there down, so that the
        // next output starts where the block began.
        std::fprintf(stderr, "\x1b[%zuA\r\x1b[J", m_Shown);
        m_Shown = 0;
    }

private:
    bool m_Terminal;
    size_t m_Shown = 0;
    std::string m_LastPlain;
    std::vector<std::string> m_LastLines;
};

std::string Seconds(double seconds) {
    // Rounded to whole seconds. For example, 89.6 gives 90, shown as "1 min 30 s"; below 60 only
    // seconds are shown.
    const long s = static_cast<long>(seconds + 0.5);
    if (s < 60) return std::to_string(s) + " s";
    return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
}

// ---- the station ----

class Station {
public:
    // The progress view redraws in place only when stderr is a terminal.
    explicit Station(const CommandLine& line) : m_Line(line), m_View(isatty(2) == 1) {}
    int Run();

private:
    bool LoadBatch();
    void LookAtReaders();
    void StartRuns();
    bool Start(CardJob& job);
    void Collect(int timeoutMs);
    void Reap(CardJob& job);
    void Skip(CardJob& job, Result result, int code, const std::string& message, const std::string& family,
              const std::string& model, bool cardSelected);
    void Report(CardJob& job);
    void Interrupt(int signal);
    bool Watching() const;
    size_t Count(Result result) const;
    void Redraw();
    std::string Estimate() const;
    int Summary();

    const CommandLine& m_Line;
    ProgressView m_View;
    SignalWatch m_Signals;
    std::vector<std::unique_ptr<CardJob>> m_Jobs; // in the order they came; kept for the summary
    std::map<std::string, CardJob*> m_Claimed;    // serial key -> the card's job while it stays in its reader
    std::set<std::string> m_Known;                // serial keys in the readers at the last look
    std::string m_ModuleProblem;                  // why the last look saw no readers at all
    bool m_Batch = false;
    bool m_Interrupted = false;
    bool m_WatchEnded = false;
    long m_Started = 0; // runs started (--count)
    Clock::time_point m_Begin = Clock::now();
    Clock::time_point m_LastNewCard = Clock::now();
    Clock::time_point m_LastLook;
};

bool Station::LoadBatch() {
    // Set even when loading fails, so that LookAtReaders claims only batch cards.
    m_Batch = true;
    BatchFile batch;
    std::string error;
    // Returns false, having started nothing, when the file cannot be read, any line is refused, or
    // the file names no card.
    if (!ReadBatchFile(m_Line.batchFile, batch, error)) {
        LogError(error.c_str());
        ErrLine(error);
        return false;
    }
    // Every line checked before anything starts, each problem with its line.
    std::vector<BatchProblem> problems = batch.problems;
    for (const BatchEntry& entry : batch.entries) {
        std::string number = entry.number;
        // The check gets a copy, so the entry's number stays as the file gives it.
        const ValidationResult check = ValidateActivationInput(KindIndexOf(entry.kind), number, entry.email);
        if (!check.ok) problems.push_back({entry.lineNumber, OneLine(check.text)});
    }
    if (!problems.empty()) {
        // File-format problems and input problems come from two lists; the sort puts them in line
        // order together.
        std::sort(problems.begin(), problems.end(),
                  [](const BatchProblem& a, const BatchProblem& b) { return a.lineNumber < b.lineNumber; });
        for (const BatchProblem& p : problems) {
            const std::string text = m_Line.batchFile + ":" + std::to_string(p.lineNumber) + ": " + p.text;
            LogError(("batch line refused: " + text).c_str());
            ErrLine(text);
        }
        ErrLine("nothing was started: mend the lines above and run the batch again");
        return false;
    }
    if (batch.entries.empty()) {
        ErrLine(m_Line.batchFile + " names no card");
        return false;
    }
    // A card this machine activated with the service's confirmation is done,
    // so that a batch runs again after an interruption.
    const std::vector<ActivationDetail> records = ReadDetailRecords(DetailRecordPath());
    for (const BatchEntry& entry : batch.entries) {
        auto job = std::make_unique<CardJob>();
        job->tokenSerial = entry.tokenSerial;
        job->kind = entry.kind;
        job->number = entry.number;
        job->email = entry.email;
        job->batchLine = entry.lineNumber;
        // A DoneBefore job is never claimed, since LookAtReaders picks only Pending jobs.
        if (HasConfirmedRecord(records, entry.tokenSerial)) {
            job->result = Result::DoneBefore;
            job->message = "activated and confirmed before on this machine";
            LogMsg(("batch line " + std::to_string(entry.lineNumber) + ": card " + entry.tokenSerial +
                    " done before, skipped")
                       .c_str());
            m_View.Line(entry.tokenSerial + ": done before, skipped (line " + std::to_string(entry.lineNumber) + ")");
        }
        m_Jobs.push_back(std::move(job));
    }
    return true;
}

void Station::Skip(CardJob& job, Result result, int code, const std::string& message, const std::string& family,
                   const std::string& model, bool cardSelected) {
    // Ends a card without a child run. Equal start and end times keep it out of Estimate's mean.
    // In JSON mode it writes a line to stdout just as a run would, and it always reports a line on
    // stderr.
    job.result = result;
    job.code = code;
    job.message = message;
    job.started = job.ended = Clock::now();
    if (m_Line.json) {
        const std::string json = FailedRunJson(job, family, model, cardSelected);
        std::fwrite(json.data(), 1, json.size(), stdout);
        std::fflush(stdout);
    }
    Report(job);
}

void Station::LookAtReaders() {
    // Run compares against this time to look again every 500 ms.
    m_LastLook = Clock::now();
    // A glance first: the cards' details (a session on each card, the ones in
    // use by runs included) only when a card came that is not handled yet.
    const CardInventory glance = TakeCardInventory(false);
    const bool newCard = std::any_of(glance.slots.begin(), glance.slots.end(), [this](const SlotInventory& slot) {
        return slot.tokenPresent && slot.removable && !slot.tokenSerial.empty() &&
               m_Known.count(Upper(slot.tokenSerial)) == 0;
    });
    // The detailed inventory is taken only when the module loads and some card serial was absent
    // at the last look.
    const bool detailed = glance.moduleLoaded && newCard;
    const CardInventory inventory = detailed ? TakeCardInventory(true) : glance;
    if (!inventory.moduleLoaded) {
        // Logged only on the first failure of a row of failed looks; a look that succeeds clears
        // m_ModuleProblem.
        if (m_ModuleProblem.empty()) LogError(("the PKCS#11 module cannot be used: " + inventory.reason).c_str());
        m_ModuleProblem = "the PKCS#11 module cannot be used: " + inventory.reason;
        return;
    }
    m_ModuleProblem.clear();
    std::set<std::string> present;
    for (const SlotInventory& slot : inventory.slots) {
        if (!slot.tokenPresent || !slot.removable || slot.tokenSerial.empty()) continue;
        const std::string key = Upper(slot.tokenSerial);
        // One card seen through two slots is one card.
        if (!present.insert(key).second || m_Claimed.count(key) || !detailed) continue;

        CardJob* job = nullptr;
        if (m_Batch) {
            for (auto& j : m_Jobs)
                if (Upper(j->tokenSerial) == key && j->result == Result::Pending) job = j.get();
            if (!job) continue; // not in the batch, or done
        } else {
            // --count limits runs that have started, as counted by m_Started.
            if (m_Line.count && m_Started >= *m_Line.count) continue;
            m_Jobs.push_back(std::make_unique<CardJob>());
            job = m_Jobs.back().get();
            job->tokenSerial = slot.tokenSerial;
            job->kind = m_Line.kind;
            job->number = m_Line.number;
            job->email = m_Line.email;
        }
        // The claim comes before any Skip, so a refused card stays claimed and is not offered
        // again while it stays in its reader.
        m_Claimed[key] = job;
        m_LastNewCard = Clock::now();
        job->reader = slot.reader;
        // A card with no family is refused with the card-type error, without a run.
        if (slot.family.empty()) {
            Skip(*job, Result::Failed, IssueCardWorkflow::ERROR_CARD_TYPE,
                 OneLine(FailureMessage(IssueCardWorkflow::ERROR_CARD_TYPE, FailureCause::CardType)), "", slot.model,
                 true);
        } else if (!slot.certificateSerialHex.empty()) {
            // The card holds a signing certificate already; the service would refuse it (100).
            job->certificateSerial = slot.certificateSerialHex;
            Skip(*job, Result::AlreadyActivated, IssueCardWorkflow::ERROR_ALREADY_ACTIVATED,
                 OneLine(FailureMessage(IssueCardWorkflow::ERROR_ALREADY_ACTIVATED, FailureCause::AlreadyActivated)),
                 slot.family, slot.model, true);
        } else {
            LogMsg(("card " + job->tokenSerial + " in " + slot.reader + " queued").c_str());
        }
    }
    // The next glance treats a serial as new only if it was absent at this look.
    if (inventory.moduleLoaded) m_Known = present;
    // A finished card taken out may come back (a failed one, to try again): it is new then.
    for (auto it = m_Claimed.begin(); it != m_Claimed.end();) {
        // A card still running stays claimed even when it leaves the reader.
        if (present.count(it->first) == 0 && Finished(it->second->result))
            it = m_Claimed.erase(it);
        else
            ++it;
    }
}

bool Station::Start(CardJob& job) {
    // On any failure Start returns false, and the Fd destructors close every descriptor made so
    // far.
    int out[2], err[2], progress[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    Fd outRead(HighFd(out[0])), outWrite(HighFd(out[1]));
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    Fd errRead(HighFd(err[0])), errWrite(HighFd(err[1]));
    // A socket, so that the child's lines never raise SIGPIPE in it (MSG_NOSIGNAL).
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, progress) != 0) return false;
    Fd progressRead(HighFd(progress[0])), progressWrite(HighFd(progress[1]));
    // HighFd returns -1 when a dup fails, and this check catches it.
    if (outRead.Get() < 0 || outWrite.Get() < 0 || errRead.Get() < 0 || errWrite.Get() < 0 || progressRead.Get() < 0 ||
        progressWrite.Get() < 0)
        return false;

    // The child is this same program, run for exactly this card with its JSON result on stdout and
    // progress lines on descriptor 3. argv points into args, which must outlive posix_spawn.
    std::vector<std::string> args{"quarvel-fenrola", KindOption(job.kind), job.number, "-Email",        job.email,
                                  "--card",          job.tokenSerial,      "--json",   "--progress-fd", "3"};
    if (m_Line.saveCertificate) args.push_back("--save-certificate");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads from /dev/null and never from the station's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), 2);
    posix_spawn_file_actions_adddup2(&actions, progressWrite.Get(), 3);
    // The station's own signal handlers are not the child's.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    // These signals start at their default disposition in the child, whatever the station has
    // installed.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Blocked until the run's own signal pipe is in place: a Ctrl-C passed on
    // right after the start is then the run's cancel, not its death.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // /proc/self/exe starts the executable the station is running.
    const int rc = posix_spawn(&job.pid, "/proc/self/exe", &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        job.pid = -1;
        LogError(("cannot start the run for card " + job.tokenSerial + ": " + std::strerror(rc)).c_str());
        return false;
    }
    // Only the read ends are kept. The write ends close when Start returns, so the child holds the
    // only write ends and each stream ends when the child exits.
    job.out = std::move(outRead);
    job.err = std::move(errRead);
    job.progress = std::move(progressRead);
    job.result = Result::Running;
    job.stage.clear();
    job.started = Clock::now();
    ++m_Started;
    LogMsg(("card " + job.tokenSerial + ": run started, process " + std::to_string(job.pid)).c_str());
    // On a terminal the start shows in the redrawn block instead.
    if (!m_View.Terminal()) m_View.Line(job.tokenSerial + " in \"" + job.reader + "\": started");
    return true;
}

void Station::StartRuns() {
    // No run starts once the station is interrupted.
    if (m_Interrupted) return;
    // A limit of 0 means no limit. With --jobs 2 and two runs going, the loop returns before the
    // third card.
    const long limit = m_Line.jobs.value_or(0);
    for (auto& job : m_Jobs) {
        // Only claimed cards, which have a known reader, are started.
        if (job->result != Result::Pending || job->reader.empty()) continue;
        if (limit > 0 && static_cast<long>(Count(Result::Running)) >= limit) return;
        if (!Start(*job)) {
            // A child that cannot be spawned ends its card as failed, with the generic code.
            Skip(*job, Result::Failed, IssueCardWorkflow::ERROR_NONE,
                 OneLine(FailureMessage(IssueCardWorkflow::ERROR_NONE, FailureCause::StepFailed)), "", "", true);
        }
    }
}

size_t Station::Count(Result result) const {
    return static_cast<size_t>(
        std::count_if(m_Jobs.begin(), m_Jobs.end(), [result](const auto& j) { return j->result == result; }));
}

// The lines a child wrote to its progress socket.
void TakeProgress(CardJob& job) {
    // Only complete lines are taken; a partial line stays for the next read. "stage <text>" is
    // translated and "step d/r" is stored when r > 0; for example, "step 3/12" gives done 3 and
    // range 12.
    size_t end;
    while ((end = job.progressText.find('\n')) != std::string::npos) {
        const std::string line = job.progressText.substr(0, end);
        job.progressText.erase(0, end + 1);
        if (line.compare(0, 6, "stage ") == 0) {
            job.stage = OneLine(wxGetTranslation(wxString::FromUTF8(line.substr(6))));
        } else if (line.compare(0, 5, "step ") == 0) {
            int done = 0, range = 0;
            if (std::sscanf(line.c_str() + 5, "%d/%d", &done, &range) == 2 && range > 0) {
                job.done = done;
                job.range = range;
            }
        }
    }
}

void Station::Collect(int timeoutMs) {
    // Waits up to timeoutMs for a signal byte or child output. Entry 0 of fds is always the signal
    // pipe, and owners runs in step with fds.
    std::vector<pollfd> fds;
    std::vector<std::pair<CardJob*, std::string*>> owners;
    fds.push_back({m_Signals.ReadFd(), POLLIN, 0});
    owners.push_back({nullptr, nullptr});
    for (auto& job : m_Jobs) {
        if (job->result != Result::Running) continue;
        for (auto [fd, text] : {std::pair<Fd*, std::string*>{&job->out, &job->outText},
                                {&job->err, &job->errText},
                                {&job->progress, &job->progressText}}) {
            // A stream that has already ended is not polled again.
            if (fd->Get() < 0) continue;
            fds.push_back({fd->Get(), POLLIN, 0});
            owners.push_back({job.get(), text});
        }
    }
    // On timeout or poll failure nothing is read; Run's loop calls again after its next round.
    if (poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
    if (fds[0].revents) {
        // Signals are handled here as well, so a Ctrl-C during the wait reaches the children at
        // once.
        for (int signal : m_Signals.Take()) Interrupt(signal);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        CardJob& job = *owners[i].first;
        char buffer[4096];
        // One read per ready descriptor per call; anything further waits for the next poll.
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            owners[i].second->append(buffer, static_cast<size_t>(n));
            if (owners[i].second == &job.progressText) TakeProgress(job);
            continue;
        }
        // EINTR and EAGAIN are retried on the next poll; zero or any other error counts as the end
        // of the stream.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of this stream.
        if (fds[i].fd == job.out.Get())
            job.out.Reset();
        else if (fds[i].fd == job.err.Get())
            job.err.Reset();
        else
            job.progress.Reset();
        // Reaping only after all three streams have ended, so waitpid waits for a child that has
        // closed all its output.
        if (job.out.Get() < 0 && job.err.Get() < 0 && job.progress.Get() < 0) Reap(job);
    }
}

void Station::Reap(CardJob& job) {
    int status = 0;
    // Retried while a signal interrupts the wait.
    while (waitpid(job.pid, &status, 0) < 0 && errno == EINTR) {
    }
    job.pid = -1;
    job.ended = Clock::now();
    rapidjson::Document json;
    // The child's whole stdout is parsed as one JSON object.
    json.Parse(job.outText.c_str());
    if (!json.HasParseError() && json.IsObject() && json.HasMember("result") && json["result"].IsString()) {
        const std::string result = json["result"].GetString();
        // Only "activated" is success; any other result string counts as failure.
        if (result == "activated") {
            job.result = Result::Activated;
            if (json.HasMember("certificate") && json["certificate"].IsObject() &&
                json["certificate"].HasMember("serialHex") && json["certificate"]["serialHex"].IsString())
                job.certificateSerial = json["certificate"]["serialHex"].GetString();
        } else {
            job.result = Result::Failed;
            if (json.HasMember("error") && json["error"].IsObject()) {
                const rapidjson::Value& error = json["error"];
                if (error.HasMember("code") && error["code"].IsInt()) job.code = error["code"].GetInt();
                if (error.HasMember("message") && error["message"].IsString())
                    job.message = error["message"].GetString();
            }
            // Code 100 from the child becomes AlreadyActivated, which Summary counts as good only
            // with --skip-activated.
            if (job.code == IssueCardWorkflow::ERROR_ALREADY_ACTIVATED) job.result = Result::AlreadyActivated;
        }
        if (m_Line.json) {
            // A line that names its card goes out exactly as the child wrote it; otherwise it is
            // written again with a card object added.
            std::string line = job.outText;
            if (!json.HasMember("card")) {
                // A run that stopped before it selected its card does not name it; the station knows it.
                rapidjson::Value card(rapidjson::kObjectType);
                auto& allocator = json.GetAllocator();
                // A null family and an empty model, as FailedRunJson writes for a card the station
                // never ran.
                card.AddMember("family", rapidjson::Value(), allocator);
                card.AddMember("model", rapidjson::Value("", allocator), allocator);
                card.AddMember("tokenSerial", rapidjson::Value(job.tokenSerial.c_str(), allocator), allocator);
                json.AddMember("card", card, allocator);
                rapidjson::StringBuffer buffer;
                JsonWriter writer(buffer);
                json.Accept(writer);
                line.assign(buffer.GetString(), buffer.GetSize());
            }
            // Every JSON result is a single line ending in a newline.
            if (line.empty() || line.back() != '\n') line += '\n';
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
    } else {
        // No object: the run was ended from outside; what it said on stderr is all there is.
        job.result = Result::Failed;
        job.code = IssueCardWorkflow::ERROR_NONE;
        std::string said = job.errText;
        while (!said.empty() && said.back() == '\n') said.pop_back();
        // 17 is the length of the prefix ErrLine writes before each line.
        if (said.rfind("quarvel-fenrola: ", 0) == 0) said.erase(0, 17);
        // The child's stderr comes first; without it, the signal that ended the child, then the
        // exit status.
        job.message = !said.empty() ? OneLine(wxString::FromUTF8(said))
                      : WIFSIGNALED(status)
                          ? "the run was ended by signal " + std::to_string(WTERMSIG(status)) + " before its result"
                          : "the run ended without a result (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
        if (m_Line.json) {
            const std::string object = FailedRunJson(job, "", "", true);
            std::fwrite(object.data(), 1, object.size(), stdout);
            std::fflush(stdout);
        }
    }
    LogMsg(("card " + job.tokenSerial + ": run ended, code " + std::to_string(job.code)).c_str());
    Report(job);
}

void Station::Report(CardJob& job) {
    // One line per finished card. Failed and any other result show the code and the message.
    std::string text = job.tokenSerial + ": ";
    switch (job.result) {
    case Result::Activated: text += "activated, certificate " + job.certificateSerial; break;
    case Result::AlreadyActivated: text += "already activated, skipped"; break;
    case Result::DoneBefore: text += "done before, skipped"; break;
    default: text += "failed (" + std::to_string(job.code) + "): " + job.message; break;
    }
    m_View.Line(text);
}

void Station::Interrupt(int signal) {
    // Only the first signal is logged and announced; every later signal is still passed on.
    if (!m_Interrupted) {
        m_Interrupted = true;
        LogMsg(("station interrupted by signal " + std::to_string(signal)).c_str());
        m_View.Line("interrupted: runs before the point of no return are cancelled, the others finish");
    }
    // Each run decides for itself whether it can still stop.
    for (auto& job : m_Jobs)
        if (job->result == Result::Running && job->pid > 0) kill(job->pid, signal);
}

bool Station::Watching() const {
    // Watching means looking for new cards. It stops after an interruption, after the wait time
    // runs out, or once --count runs have started.
    if (!m_Line.waitCard || m_Interrupted || m_WatchEnded) return false;
    if (m_Line.count && m_Started >= *m_Line.count) return false;
    // In a batch, watching goes on only while some Pending card has not yet been seen in a reader.
    if (m_Batch && std::none_of(m_Jobs.begin(), m_Jobs.end(),
                                [](const auto& j) { return j->result == Result::Pending && j->reader.empty(); }))
        return false;
    return true;
}

std::string Station::Estimate() const {
    // The mean of the runs that ended, else what the running ones' gauges say.
    double finished = 0;
    int finishedCount = 0;
    for (const auto& job : m_Jobs) {
        // Only runs whose child ended as activated or failed, with a real duration, count toward
        // the mean; skipped cards do not.
        if (job->pid < 0 && (job->result == Result::Activated || job->result == Result::Failed) &&
            job->ended > job->started) {
            finished += std::chrono::duration<double>(job->ended - job->started).count();
            ++finishedCount;
        }
    }
    const double mean = finishedCount ? finished / finishedCount : 0;
    double longest = 0;
    size_t running = 0, queued = 0;
    for (const auto& job : m_Jobs) {
        if (job->result == Result::Pending && !job->reader.empty()) ++queued;
        if (job->result != Result::Running) continue;
        ++running;
        const double elapsed = std::chrono::duration<double>(Clock::now() - job->started).count();
        double left = -1;
        if (mean > 0) {
            left = std::max(0.0, mean - elapsed);
        } else if (job->range > 0 && job->done > 0) {
            const double part = std::min(1.0, static_cast<double>(job->done) / job->range);
            left = elapsed * (1 - part) / part;
        }
        // A running card that has neither a mean nor any gauge progress makes the estimate
        // unknown, so nothing is shown.
        if (left < 0) return "";
        longest = std::max(longest, left);
    }
    if (running == 0 && queued == 0) return "";
    const double per = mean > 0 ? mean : longest;
    // Parallel slots are --jobs if given, otherwise all running and queued cards at once, and at
    // least 1.
    const long slots = std::max<long>(1, m_Line.jobs.value_or(static_cast<long>(running + queued)));
    // For example, with a mean of 40 s, one running card at 10 s, 3 queued cards and --jobs 2: 30
    // + 40 × ((3 + 1) / 2 = 2) = 110 s, shown as "about 1 min 50 s left".
    const double total = longest + per * static_cast<double>((queued + slots - 1) / slots);
    return "about " + Seconds(total) + " left";
}

void Station::Redraw() {
    // A card counts as done when it is activated, already activated, or done before.
    const size_t failed = Count(Result::Failed);
    const size_t done = Count(Result::Activated) + Count(Result::AlreadyActivated) + Count(Result::DoneBefore);
    size_t waiting = 0, running = 0;
    for (const auto& job : m_Jobs) {
        if (job->result == Result::Pending) ++waiting;
        if (job->result == Result::Running) ++running;
    }
    std::string head = "done " + std::to_string(done) + ", failed " + std::to_string(failed) + ", running " +
                       std::to_string(running) + ", waiting " + std::to_string(waiting);
    // The key leaves out the estimate and the watching note, so plain output prints a new line
    // only when a count changes.
    const std::string key = head;
    const std::string estimate = Estimate();
    if (!estimate.empty()) head += ", " + estimate;
    if (Watching()) head += "; watching the readers for new cards";
    std::vector<std::string> lines{head};
    for (const auto& job : m_Jobs) {
        if (job->result != Result::Running) continue;
        std::string line = "  " + job->reader + " (" + job->tokenSerial +
                           "): " + (job->stage.empty() ? std::string("starting") : job->stage);
        if (job->range > 0) line += " [" + std::to_string(job->done) + "/" + std::to_string(job->range) + "]";
        lines.push_back(line);
    }
    m_View.Show(lines, key);
}

int Station::Summary() {
    m_View.Clear();
    struct Row {
        std::string card, business, result, certificate;
    };
    std::vector<Row> rows{{"card", "business", "result", "certificate serial"}};
    // Good only when there is at least one card and every card is activated, done before, or
    // already activated with --skip-activated.
    bool allGood = !m_Jobs.empty();
    for (const auto& job : m_Jobs) {
        Row row{job->tokenSerial, Business(job->kind, job->number), "", job->certificateSerial};
        switch (job->result) {
        case Result::Activated: row.result = "activated"; break;
        case Result::AlreadyActivated:
            row.result = "already activated (100)";
            allGood = allGood && m_Line.skipActivated;
            break;
        case Result::DoneBefore: row.result = "done before"; break;
        case Result::Pending:
            // A card left Pending is given code 7 after an interruption, and the not-present code
            // otherwise.
            row.result = m_Interrupted ? "not started (" + std::to_string(kCodeCancelled) + ")"
                                       : "not present (" + std::to_string(IssueCardWorkflow::ERROR_SELECT_CARD) + ")";
            allGood = false;
            break;
        default:
            row.result = "failed (" + std::to_string(job->code) + ")";
            allGood = false;
            break;
        }
        if (row.certificate.empty()) row.certificate = "-";
        rows.push_back(row);
    }
    if (m_Jobs.empty()) {
        // With no card at all, one reason line replaces the table. A module problem comes first,
        // then the empty wait, then the empty readers.
        ErrLine(!m_ModuleProblem.empty() ? m_ModuleProblem
                : m_Line.waitCard        ? "no blank card was inserted"
                                         : "no card to activate: no card is inserted");
        return kExitFailure;
    }
    size_t widths[3] = {0, 0, 0};
    for (const Row& row : rows) {
        widths[0] = std::max(widths[0], row.card.size());
        widths[1] = std::max(widths[1], row.business.size());
        widths[2] = std::max(widths[2], row.result.size());
    }
    std::string table;
    for (const Row& row : rows) {
        auto pad = [](const std::string& text, size_t width) {
            // Each column gets two spaces after its widest entry; for example, width 10 turns
            // "card" into 4 letters and 8 spaces. The certificate column comes last and is not
            // padded.
            return text + std::string(width - text.size() + 2, ' ');
        };
        table += pad(row.card, widths[0]) + pad(row.business, widths[1]) + pad(row.result, widths[2]) +
                 row.certificate + "\n";
    }
    std::fputs(table.c_str(), stderr);
    std::fflush(stderr);
    return allGood ? 0 : kExitFailure;
}

int Station::Run() {
    if (m_Line.action == CommandAction::Batch) {
        if (!LoadBatch()) return kExitFailure;
    } else {
        std::string number = m_Line.number;
        // The single-card request is checked once, before any reader is looked at.
        const ValidationResult check = ValidateActivationInput(KindIndexOf(m_Line.kind), number, m_Line.email);
        if (!check.ok) {
            LogError(("parameter check failed: " + check.failedCheck).c_str());
            ErrLine(OneLine(check.text));
            return kExitFailure;
        }
    }
    LogMsg(m_Batch ? ("provisioning station: batch " + m_Line.batchFile).c_str()
                   : ("provisioning station: every blank card for " + m_Line.kind + ": " + m_Line.number).c_str());
    // The first look comes before the loop, so cards already inserted are claimed even without
    // waiting for cards.
    LookAtReaders();
    while (true) {
        for (int signal : m_Signals.Take()) Interrupt(signal);
        if (Watching()) {
            // The wait time counts from the last card claimed, or from the station's start.
            if (m_Line.waitSeconds && Clock::now() - m_LastNewCard >= std::chrono::seconds(*m_Line.waitSeconds)) {
                m_WatchEnded = true;
                LogMsg("no new card for the time given: watching ends");
            } else if (Clock::now() - m_LastLook >= std::chrono::milliseconds(500)) {
                LookAtReaders();
            }
        }
        StartRuns();
        const bool busy = std::any_of(m_Jobs.begin(), m_Jobs.end(), [](const auto& j) {
            return j->result == Result::Running || (j->result == Result::Pending && !j->reader.empty());
        });
        // The loop ends when nothing runs or waits in a reader and no watching goes on. After an
        // interruption it ends as soon as no child runs, and queued cards stay Pending.
        if (!busy && (!Watching() || m_Interrupted)) {
            if (!m_Interrupted || Count(Result::Running) == 0) break;
        }
        if (m_Interrupted && Count(Result::Running) == 0) break;
        Redraw();
        // Collect blocks for at most 200 ms, so the loop redraws and looks at the readers at least
        // that often.
        Collect(200);
    }
    // Cards never started after Ctrl-C, and batch cards never seen.
    for (auto& job : m_Jobs) {
        // Cards still Pending get their code and message here, and a JSON line in JSON mode.
        if (job->result != Result::Pending) continue;
        if (m_Interrupted) {
            job->code = kCodeCancelled;
            job->message = "not started: the station was interrupted";
        } else {
            job->code = IssueCardWorkflow::ERROR_SELECT_CARD;
            job->message = OneLine(
                FailureMessage(IssueCardWorkflow::ERROR_SELECT_CARD, FailureCause::NamedCardAbsent, job->tokenSerial));
        }
        if (m_Line.json) {
            // The station knows the card even when no run selected it: the line says which.
            const std::string object = FailedRunJson(*job, "", "", true);
            std::fwrite(object.data(), 1, object.size(), stdout);
            std::fflush(stdout);
        }
    }
    return Summary();
}

} // namespace

int RunStation(const CommandLine& line) {
    // Returns the process exit status that Summary chose: 0 or kExitFailure.
    Station station(line);
    return station.Run();
}

// Runs inside a child run. fd is its progress descriptor, 3 when the station started it. The three
// bindings keep m_Done and m_Range in step with the frame's gauge.
StationProgress::StationProgress(wxEvtHandler& target, int fd) : m_Fd(fd) {
    // A station that dies leaves no run behind it: the run gets the cancel request
    // it would get from Ctrl-C.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    target.Bind(wxEVT_SETUPDATEGAUGE, [this](wxCommandEvent& event) {
        // Each update event counts one step. A non-empty label is sent as a stage line, and the
        // step sent never exceeds the range: with range 12, the 13th update still sends "step
        // 12/12".
        ++m_Done;
        const std::string label = OneLine(event.GetString());
        if (!label.empty()) Send("stage " + label);
        if (m_Range > 0) Send("step " + std::to_string(std::min(m_Done, m_Range)) + "/" + std::to_string(m_Range));
        // Skip lets the frame's own handlers still receive the event.
        event.Skip();
    });
    target.Bind(wxEVT_SETGAUGEVALUE, [this](wxCommandEvent& event) {
        // A set-value event replaces the step count, and the next update counts on from it.
        m_Done = event.GetInt();
        event.Skip();
    });
    target.Bind(wxEVT_SETGAUGERANGE, [this](wxCommandEvent& event) {
        m_Range = event.GetInt();
        event.Skip();
    });
}

// MSG_NOSIGNAL turns a closed station into a failed send, with no SIGPIPE. MSG_DONTWAIT lets a
// full socket lose the line rather than stall the run.
void StationProgress::Send(const std::string& line) {
    const std::string text = line + "\n";
    // Not a socket (started by hand): a plain write; SIGPIPE then is the caller's choice.
    if (send(m_Fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == ENOTSOCK)
        (void)!write(m_Fd, text.data(), text.size());
}
