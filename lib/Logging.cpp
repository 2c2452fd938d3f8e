/*
 * Keeps a process-wide table of loggers indexed by handle number and writes timestamped, typed
 * lines to each logger's file. Rotation is optional, by entry count or by byte size, and so is an
 * in-memory buffer of recent entries. Init sets the file name and opens the file, either
 * truncating it or first moving the old log and earlier parts aside under UTC-stamped names. Log
 * formats the line outside the lock, then rotates if due, buffers and writes under m_Lock. A
 * logger leaves the table only through Destroy, which deletes it.
 */
#include "lib/Logging.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace Quarvel {

namespace {

using LoggerVector = std::vector<LibLogging*>;

// Both live for the whole process (loggers may log from static destructors).
LoggerVector& Table() {
    // Allocated once and never freed, so the table outlives static destructors that still log.
    static LoggerVector* table = new LoggerVector();
    return *table;
}

std::mutex& TableLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Offset where the last path component starts: dots in folder names never
// count as extensions.
size_t FileNameStart(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// Splits at the last dot of the file part; ext is empty when there is none.
void SplitExtension(const std::string& name, std::string& base, std::string& ext) {
    const size_t start = FileNameStart(name);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < start) {
        base = name;
        ext.clear();
    } else {
        base = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
}

std::string JoinExtension(const std::string& base, const std::string& ext) {
    return ext.empty() ? base : base + "." + ext;
}

} // namespace

// ---- table ----

LibLogging* LibLogging::GetHandle(uint32_t index) {
    std::lock_guard<std::mutex> guard(TableLock());
    LoggerVector& table = Table();
    if (table.empty()) {
        // The first call of either GetHandle or Register fills slot 0; this call returns that
        // default logger whatever index was asked for.
        table.push_back(new LibLogging(0));
        return table.front();
    }
    if (index >= table.size()) return nullptr;
    // A slot emptied by Destroy, or the slot 0 that Register reserved, gets a fresh logger with
    // that same number.
    if (!table[index]) table[index] = new LibLogging(index);
    return table[index];
}

uint32_t LibLogging::Register() {
    std::lock_guard<std::mutex> guard(TableLock());
    LoggerVector& table = Table();
    // Slot 0 is reserved for the default logger, so registered handles start at 1.
    if (table.empty()) table.push_back(nullptr);
    const uint32_t handle = static_cast<uint32_t>(table.size());
    table.push_back(new LibLogging(handle));
    return handle;
}

LibLogging::LibLogging(uint32_t handle) : m_HandleNumber(handle) {}

LibLogging::~LibLogging() = default;

void LibLogging::Destroy() {
    std::lock_guard<std::mutex> guard(TableLock());
    LoggerVector& table = Table();
    auto slot = std::find(table.begin(), table.end(), this);
    // A logger no longer in the table is left alone, so a second Destroy does nothing.
    if (slot == table.end()) return;
    // These lines go out before the file is closed; Log takes only m_Lock, not the table lock held
    // here.
    LogDebug("Destroy()");
    Log("close LibLogging", DBG_DEBUG);
    {
        std::lock_guard<std::mutex> own(m_Lock);
        m_File.Reset();
    }
    *slot = nullptr;
    // The slot is already null and delete this is the last step: nothing may touch the object
    // afterwards.
    m_HandleNumber = static_cast<uint32_t>(-1);
    delete this;
}

// ---- set-up ----

void LibLogging::Init(const std::string& fileName, uint32_t maxEntries, bool rotateExisting) {
    // Init restores every switch: all levels, verbose and debug-string output on, thread ids off.
    m_LevelThreshold = LOG_LEVEL_ALL;
    m_Verbose = true;
    m_OutputDbgString = true;
    m_LogThreadId = false;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_MaxEntries = maxEntries;
        m_EntriesWritten = 0;
        m_BytesWritten = 0;
        m_SplitCounter = 0;
        // A name without a recognised extension gets ".log", e.g. "app" becomes "app.log".
        m_FileName = AppendLogExtension(fileName);
    }
    if (rotateExisting) {
        OpenFileAndRotate();
    } else {
        std::lock_guard<std::mutex> guard(m_Lock);
        // Without rotation an existing log is truncated.
        OpenLocked(true);
    }
}

void LibLogging::OpenLocked(bool truncate) {
    m_File.Reset();
    // Reopening clears the recorded write error, so the next failure is reported on stderr again.
    m_WriteError = 0;
    // Logs hold e-mail addresses: the operators' group may read them (the
    // folder's setgid bit gives the group), nobody else.
    SafeOpenResult opened =
        SafeOpen(m_FileName, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND), 0640, OwnerRule::RootOrSelf);
    m_OpenProblem = opened.what;
    if (!opened) return;
    struct stat st {};
    // fchmod undoes the umask, but only on a file this process owns; a file of another owner keeps
    // its mode.
    if (fstat(opened.fd.Get(), &st) == 0 && st.st_uid == geteuid()) fchmod(opened.fd.Get(), 0640);
    m_File = std::move(opened.fd);
}

void LibLogging::OpenFileAndRotate() {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_File.Reset();
    // The old log goes aside whole before a new one is started; should that
    // fail, the new lines go after the old ones instead of replacing them.
    bool keptAside = true;
    // keptAside becomes false only when an existing log could not be moved; the reopen then
    // appends instead of truncating.
    if (Exists(m_FileName)) keptAside = MoveFile(m_FileName, NumberedName(NameWithTimeStamp(m_FileName)));
    // Parts split off by an earlier run. NumberedName keeps a copy made in the
    // same second from replacing an older one.
    for (uint32_t n = 0;; ++n) {
        // Parts are numbered from 0 without gaps; the first missing number ends the search.
        const std::string part = PartName(m_FileName, n);
        if (!Exists(part)) break;
        MoveFile(part, NumberedName(NameWithTimeStamp(part)));
    }
    OpenLocked(keptAside);
}

bool LibLogging::MoveFile(const std::string& source, const std::string& target) {
    // When rename fails, for instance across file systems, the content is copied and the source
    // removed instead.
    return std::rename(source.c_str(), target.c_str()) == 0 || BackupFile(source, target, true);
}

void LibLogging::Enabled(bool enabled) { m_Enabled = enabled; }
bool LibLogging::IsEnabled() const { return m_Enabled; }
void LibLogging::Verbose(bool verbose) { m_Verbose = verbose; }
bool LibLogging::IsVerbose() const { return m_Verbose; }
void LibLogging::OutputDbgString(bool output) { m_OutputDbgString = output; }
bool LibLogging::IsOutputDbgString() const { return m_OutputDbgString; }
void LibLogging::LogThreadId(bool logThreadId) { m_LogThreadId = logThreadId; }
bool LibLogging::IsLogThreadId() const { return m_LogThreadId; }
void LibLogging::SetLoggingLevel(LOG_LEVEL level) { m_LevelThreshold = level; }
// m_LevelThreshold is read atomically because the Log* gates read it without m_Lock.
LOG_LEVEL LibLogging::GetLoggingLevel() const { return static_cast<LOG_LEVEL>(m_LevelThreshold.load()); }

void LibLogging::LogRotation(bool enable, uint32_t maxEntries) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_RotateByEntries = enable;
    m_MaxEntries = maxEntries;
}

void LibLogging::LogRotationFileSize(bool enable, uint32_t maxBytes) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_RotateBySize = enable;
    m_MaxSize = maxBytes;
}

bool LibLogging::IsLogRotationEnabled() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_RotateByEntries || m_RotateBySize;
}

uint32_t LibLogging::GetHandleNumber() const { return m_HandleNumber; }

std::string LibLogging::GetFileName() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_FileName;
}

bool LibLogging::IsFileOpen() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return static_cast<bool>(m_File);
}

int LibLogging::WriteError() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_WriteError;
}

std::string LibLogging::OpenProblem() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_OpenProblem;
}

// ---- writing ----

void LibLogging::LogError(const std::string& msg) {
    // The threshold gates by number: above 0 errors pass, above 1 warnings, above 2 messages and
    // raw lines, above 3 debug lines.
    if (m_LevelThreshold > 0) Log(msg, DBG_ERROR);
}
void LibLogging::LogWarning(const std::string& msg) {
    if (m_LevelThreshold > 1) Log(msg, DBG_WARNING);
}
void LibLogging::LogMessage(const std::string& msg) {
    if (m_LevelThreshold > 2) Log(msg, DBG_MESSAGE);
}
void LibLogging::LogRaw(const std::string& msg) {
    if (m_LevelThreshold > 2) Log(msg, DBG_RAW);
}
void LibLogging::LogDebug(const std::string& msg) {
    if (m_LevelThreshold > 3) Log(msg, DBG_DEBUG);
}

void LibLogging::LogFunction(const std::string& name, FunctionInOut inOut) {
    // Tracing needs a threshold of at least 4; the names pushed here form the trace that
    // LogStackTrace prints.
    if (m_LevelThreshold < 4) return;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // An OUT with an empty stack pops nothing but is still logged.
        if (inOut == FUNCTION_IN)
            m_FunctionStack.push_back(name);
        else if (!m_FunctionStack.empty())
            m_FunctionStack.pop_back();
    }
    Log(name, inOut == FUNCTION_IN ? DBG_FUNCTION_IN : DBG_FUNCTION_OUT);
}

void LibLogging::LogStackTrace() {
    if (m_LevelThreshold < 4) return;
    std::deque<std::string> stack;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // The swap empties the recorded stack, so a second trace prints nothing until functions
        // are entered again.
        stack.swap(m_FunctionStack);
    }
    // Innermost function first.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) Log(*it, DBG_STACKTRACE);
}

const char* LibLogging::TypeName(DebugLevel type) {
    switch (type) {
    case DBG_ERROR: return "ERROR";
    case DBG_MESSAGE: return "MESSAGE";
    case DBG_DEBUG: return "DEBUG";
    case DBG_FUNCTION_IN: return "IN FUNCTION";
    case DBG_FUNCTION_OUT: return "OUT FUNCTION";
    case DBG_STACKTRACE: return "STACKTRACE";
    case DBG_WARNING: return "WARNING";
    case DBG_RAW: return "";
    }
    // Reached only for a value outside the enum.
    return "MESSAGE";
}

std::string LibLogging::FormatLine(const std::string& msg, DebugLevel type, time_t when) const {
    // Raw lines carry no time or type, only a leading blank.
    if (type == DBG_RAW) return " " + msg + "\n";
    struct tm local;
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::ostringstream line;
    // The type is right-aligned in 13 columns, one wider than "OUT FUNCTION"; "ERROR" gets 8
    // leading blanks.
    line << stamp << ' ' << std::setw(13) << std::right << TypeName(type);
    if (m_LogThreadId) line << " (" << static_cast<long>(syscall(SYS_gettid)) << ")";
    line << ' ' << msg << '\n';
    return line.str();
}

void LibLogging::Log(const std::string& msg, DebugLevel type) {
    if (!m_Enabled) return;
    // The time is taken before the lock, so a line keeps the moment of the call even when it waits
    // for m_Lock.
    const time_t now = std::time(nullptr);
    const std::string line = FormatLine(msg, type, now);
    // Rotation check, split and write under one lock: two threads can neither
    // split at the same time nor write into a file that is being split.
    std::lock_guard<std::mutex> guard(m_Lock);
    // With no open file nothing is logged, not even into the buffer.
    if (!m_File) return;
    RotateIfDueLocked();
    // OFF only writes, ONLY only buffers, and any other mode does both.
    if (m_BufferMode != LOG_BUFFER_OFF) AddToBufferLocked(LogEntry{now, type, msg});
    if (m_BufferMode != LOG_BUFFER_ONLY) WriteLineLocked(line);
}

void LibLogging::RotateIfDueLocked() {
    if (m_RotateByEntries && m_EntriesWritten >= m_MaxEntries)
        SplitLogLocked();
    else if (m_RotateBySize && m_BytesWritten >= m_MaxSize)
        SplitLogLocked();
}

void LibLogging::WriteLineLocked(const std::string& line) {
    if (!m_File) return;
    // Only the first failure is reported; m_WriteError keeps its errno until the file is reopened.
    if (!WriteAllTo(m_File.Get(), line) && m_WriteError == 0) {
        m_WriteError = errno;
        // The log cannot say it itself; a full disk must not pass unnoticed.
        std::fprintf(stderr, "log %s not writable: %s\n", m_FileName.c_str(), ErrnoText(m_WriteError).c_str());
    }
    // Counters advance even when the write failed, and only while their kind of rotation is
    // enabled.
    if (m_RotateByEntries) ++m_EntriesWritten;
    if (m_RotateBySize) m_BytesWritten += static_cast<uint32_t>(line.size());
}

void LibLogging::SplitLogLocked() {
    m_File.Reset();
    // A rename moves the part in one step: a crash cannot leave half a copy
    // behind with the log already emptied. A part that cannot be placed
    // leaves its lines in the log; the next split takes the next number.
    const bool split = MoveFile(m_FileName, PartName(m_FileName, m_SplitCounter));
    ++m_SplitCounter;
    m_EntriesWritten = 0;
    m_BytesWritten = 0;
    // When the move failed, the log is reopened for appending and keeps its lines.
    OpenLocked(split);
}

// ---- buffer ----

void LibLogging::AddToBufferLocked(LogEntry entry) {
    while (!m_Buffer.empty() && static_cast<long>(m_Buffer.size()) >= m_BufferCapacity) m_Buffer.pop_back();
    // The newest entry goes to the front and the oldest are dropped from the back; a capacity of 0
    // or less still keeps the latest entry.
    m_Buffer.push_front(std::move(entry));
}

void LibLogging::LogToBuffer(LOG_BUFFER_MODE mode, int capacity) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_BufferMode = mode;
    m_BufferCapacity = capacity;
}

bool LibLogging::IsLogToBuffer() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_BufferMode != LOG_BUFFER_OFF;
}

std::list<LogEntry> LibLogging::GetLogBuffer() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Buffer;
}

size_t LibLogging::GetLogBufferSize() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Buffer.size();
}

void LibLogging::ClearLogBuffer() {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Buffer.clear();
}

void LibLogging::LogBufferToFile() {
    if (!m_Enabled) return;
    // Written straight to the file with each entry's own time: going through
    // Log would buffer every entry a second time and, in buffer-only mode,
    // never reach the file.
    const std::list<LogEntry> entries = GetLogBuffer();
    for (const LogEntry& entry : entries) {
        const std::string line = FormatLine(entry.message, entry.type, entry.time);
        std::lock_guard<std::mutex> guard(m_Lock);
        // Stops at the first entry that finds no open file.
        if (!m_File) return;
        RotateIfDueLocked();
        WriteLineLocked(line);
    }
}

// ---- names ----

bool LibLogging::HasExtension(const std::string& name) {
    // ".log" or ".txt" anywhere in the file part counts, as does a last dot followed by at most 4
    // characters: "app.2" counts, "app.backup" does not.
    const std::string file = name.substr(FileNameStart(name));
    if (file.find(".log") != std::string::npos || file.find(".txt") != std::string::npos) return true;
    const size_t dot = file.rfind('.');
    return dot != std::string::npos && file.size() - dot - 1 <= 4;
}

std::string LibLogging::AppendLogExtension(const std::string& name) {
    return HasExtension(name) ? name : name + ".log";
}

std::string LibLogging::NameWithTimeStamp(const std::string& name) {
    std::string base, ext;
    SplitExtension(name, base, ext);
    const time_t now = std::time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char stamp[32];
    // UTC, unlike the local time of the lines: "app.log" becomes "app_<UTC date>_<UTC time>.log",
    // with hyphens inside the date and the time.
    std::strftime(stamp, sizeof stamp, "_%Y-%m-%d_%H-%M-%S", &utc);
    return JoinExtension(base + stamp, ext);
}

std::string LibLogging::PartName(const std::string& name, uint32_t n) {
    std::string base, ext;
    SplitExtension(name, base, ext);
    // "app.log" with n = 2 gives "app_2.log"; a name without an extension just gets "_2".
    return JoinExtension(base + "_" + std::to_string(n), ext);
}

std::string LibLogging::NumberedName(const std::string& name) {
    if (!Exists(name)) return name;
    // The name itself is used when free, else the first free one of name_0, name_1, and so on.
    for (uint32_t n = 0;; ++n) {
        std::string candidate = PartName(name, n);
        if (!Exists(candidate)) return candidate;
    }
}

bool LibLogging::BackupFile(const std::string& source, const std::string& target, bool removeSource) {
    {
        SafeOpenResult in = SafeOpen(source, O_RDONLY);
        if (!in) return false;
        // O_TRUNC means an existing target of that name is overwritten.
        SafeOpenResult out = SafeOpen(target, O_WRONLY | O_CREAT | O_TRUNC, 0640);
        if (!out) return false;
        char chunk[65536];
        for (;;) {
            const ssize_t n = read(in.fd.Get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            // Each chunk is written in full before the next read.
            if (!WriteAllTo(out.fd.Get(), std::string(chunk, static_cast<size_t>(n)))) return false;
        }
    }
    // A move that leaves the source behind did not happen.
    return !removeSource || std::remove(source.c_str()) == 0;
}

size_t LibLogging::PruneOldLogs(const std::string& folder, const std::string& prefix, unsigned maxAgeDays) {
    // Zero days turns pruning off.
    if (maxAgeDays == 0) return 0;
    // The names are checked and removed relative to this descriptor, so all of them refer to the
    // one folder that was opened.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    // On success fdopendir takes over dir and closedir closes it later, so only this failure path
    // closes it by hand.
    DIR* list = fdopendir(dir);
    if (!list) {
        close(dir);
        return 0;
    }
    // For 7 days the limit is 604800 seconds back; files modified before it are removed.
    const time_t limit = std::time(nullptr) - static_cast<time_t>(maxAgeDays) * 24 * 60 * 60;
    const std::string suffix = ".log";
    size_t removed = 0;
    while (const dirent* entry = readdir(list)) {
        const std::string name = entry->d_name;
        // A name must start with prefix and end in ".log"; the length test keeps both compares in
        // range, so prefix "app" rejects "app.lo".
        if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        struct stat st {};
        // Only the user's own regular files; links and other users' logs stay.
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid() || st.st_mtime >= limit)
            continue;
        // Only successful unlinks are counted.
        if (unlinkat(dir, name.c_str(), 0) == 0) ++removed;
    }
    closedir(list);
    return removed;
}

} // namespace Quarvel
