#pragma once
// Numbered loggers, each writing to one text file with level threshold,
// optional rotation and an optional in-memory ring of recent entries.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "lib/SafeOpen.h"

namespace Quarvel {

// Type of one entry; the value selects the name written into the line. The
// underlying type is fixed so that any int is a valid value ("MESSAGE").
enum DebugLevel : int {
    DBG_ERROR = 0,        // "ERROR"
    DBG_MESSAGE = 1,      // "MESSAGE"
    DBG_DEBUG = 2,        // "DEBUG"
    DBG_FUNCTION_IN = 3,  // "IN FUNCTION"
    DBG_FUNCTION_OUT = 4, // "OUT FUNCTION"
    DBG_STACKTRACE = 5,   // "STACKTRACE"
    DBG_WARNING = 6,      // "WARNING"
    DBG_RAW = 7           // no time, no type name
};

// Level threshold: a type is written when the threshold is above its limit.
enum LOG_LEVEL : int {
    LOG_LEVEL_NONE = 0,
    LOG_LEVEL_ERROR = 1,   // errors
    LOG_LEVEL_WARNING = 2, // + warnings
    LOG_LEVEL_MESSAGE = 3, // + messages and raw lines
    LOG_LEVEL_DEBUG = 4,   // + debug, function in/out, stack traces
    LOG_LEVEL_ALL = 5
};

enum LOG_BUFFER_MODE : int {
    LOG_BUFFER_OFF = 0,
    LOG_BUFFER_ONLY = 1,    // entries go to the buffer, not to the file
    LOG_BUFFER_AND_FILE = 2 // any value other than 0 and 1 means both
};

enum FunctionInOut : int { FUNCTION_IN = 0, FUNCTION_OUT = 1 };

struct LogEntry {
    time_t time; // seconds since the epoch
    DebugLevel type;
    std::string message;
};

class LibLogging {
public:
    // Table of loggers (process-wide).
    static LibLogging* GetHandle(uint32_t index);
    static uint32_t Register();

    void Init(const std::string& fileName, uint32_t maxEntries, bool rotateExisting);
    // Closes the file, empties the table slot and deletes the logger.
    void Destroy();

    void Enabled(bool enabled);
    bool IsEnabled() const;
    void Verbose(bool verbose);
    bool IsVerbose() const;
    void OutputDbgString(bool output);
    bool IsOutputDbgString() const;
    void LogThreadId(bool logThreadId);
    bool IsLogThreadId() const;
    void SetLoggingLevel(LOG_LEVEL level);
    LOG_LEVEL GetLoggingLevel() const;

    void LogRotation(bool enable, uint32_t maxEntries);
    void LogRotationFileSize(bool enable, uint32_t maxBytes);
    bool IsLogRotationEnabled() const;

    void LogError(const std::string& msg);
    void LogWarning(const std::string& msg);
    void LogMessage(const std::string& msg);
    void LogRaw(const std::string& msg);
    void LogDebug(const std::string& msg);
    void LogFunction(const std::string& name, FunctionInOut inOut);
    void LogStackTrace();

    // Writes one entry of the given type, whatever the threshold.
    void Log(const std::string& msg, DebugLevel type);

    void LogToBuffer(LOG_BUFFER_MODE mode, int capacity);
    bool IsLogToBuffer() const;
    std::list<LogEntry> GetLogBuffer() const; // newest first
    size_t GetLogBufferSize() const;
    void ClearLogBuffer();
    void LogBufferToFile();

    uint32_t GetHandleNumber() const;
    std::string GetFileName() const; // the name after Init, with its extension
    // False when Init could not open the file: entries are then dropped.
    bool IsFileOpen() const;
    // errno of the first write that failed since Init (0: none); such a
    // failure is also said once on standard error.
    int WriteError() const;
    // What is wrong with the file when Init could not open it ("is a FIFO", ...).
    std::string OpenProblem() const;

    // Removes the running user's files in folder whose names start with
    // prefix and end in ".log" (split parts included) and that were last
    // written more than maxAgeDays ago. Returns how many were removed.
    static size_t PruneOldLogs(const std::string& folder, const std::string& prefix, unsigned maxAgeDays);

    // Naming helpers; only the last path component counts for the extension.
    static bool HasExtension(const std::string& name);
    static std::string AppendLogExtension(const std::string& name);
    static std::string NameWithTimeStamp(const std::string& name);
    static std::string NumberedName(const std::string& name);
    static bool BackupFile(const std::string& source, const std::string& target, bool removeSource);
    // Name of split part n: base_n.ext.
    static std::string PartName(const std::string& name, uint32_t n);
    static const char* TypeName(DebugLevel type);

private:
    explicit LibLogging(uint32_t handle);
    ~LibLogging();
    LibLogging(const LibLogging&) = delete;
    LibLogging& operator=(const LibLogging&) = delete;

    void OpenFileAndRotate();
    // Opens m_FileName (truncating or appending) through SafeOpen.
    void OpenLocked(bool truncate);
    // Moves a whole file to its new name: a rename, or a copy where renaming fails.
    static bool MoveFile(const std::string& source, const std::string& target);
    // The *Locked members expect the logger's lock to be held.
    void SplitLogLocked();
    void RotateIfDueLocked();
    void WriteLineLocked(const std::string& line);
    void AddToBufferLocked(LogEntry entry);
    std::string FormatLine(const std::string& msg, DebugLevel type, time_t when) const;

    // Flags read outside the lock are atomic; everything else is guarded by m_Lock.
    std::atomic<uint32_t> m_HandleNumber;
    std::atomic<bool> m_Enabled{false};
    std::atomic<bool> m_Verbose{false};
    bool m_RotateByEntries = true;
    uint32_t m_MaxEntries = 10000;
    uint32_t m_EntriesWritten = 0;
    bool m_RotateBySize = false;
    uint32_t m_MaxSize = 10000;
    uint32_t m_BytesWritten = 0;
    std::atomic<bool> m_OutputDbgString{false};
    std::atomic<bool> m_LogThreadId{true};
    UniqueFd m_File;
    std::string m_OpenProblem;
    int m_WriteError = 0;
    std::string m_FileName;
    uint32_t m_SplitCounter = 0;
    std::deque<std::string> m_FunctionStack;
    std::atomic<int> m_LevelThreshold{4};
    std::list<LogEntry> m_Buffer;
    int m_BufferCapacity = 200;
    int m_BufferMode = LOG_BUFFER_OFF;
    mutable std::mutex m_Lock;
};

} // namespace Quarvel
