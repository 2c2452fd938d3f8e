#pragma once
// What every start of the program does before its face runs (both faces):
// logger 0 on its file, the logging hooks of the lower libraries, and the
// issuance log with its header. No toolkit here.
#include <functional>
#include <memory>
#include <string>

#include "lib/FileLock.h"

// Write through logger 0; usable from any thread and as hooks of the lower libraries.
void LogDbg(const char* text);
void LogMsg(const char* text);
void LogError(const char* text);

// The program's short name, used for the log file and the instance lock.
extern const char* const kProgramShortName;

// Days a program log (and its split parts) is kept: $FENROLA_LOG_RETENTION_DAYS,
// else 180; 0 keeps logs for ever. Older logs of the running user are removed
// when the log is opened.
const unsigned kDefaultLogRetentionDays = 180;
unsigned LogRetentionDays();

// beforeVersionLine runs between "program started" and the version line
// (the window face's XInitThreads).
void OpenProgramLog(const std::function<void()>& beforeVersionLine = nullptr);

// The home folder of the instance lock and of everything beside it.
std::string UserHomeFolder();

// The per-user instance lock "QuarvelFenrola-<user id>" in the home folder.
// The lock dies with the process, so neither a crash nor a reused process id
// can block later starts; a lock file that cannot be made is ignored (state
// Unavailable). instanceName receives the lock's name. When held, the file
// names the holder's process id.
std::unique_ptr<Quarvel::FileLock> TakeInstanceLock(std::string& instanceName);

// The same lock for a run that names its card (--card): one per user and
// card, "QuarvelFenrola-<user id>.cards/card-<serial>" in the home folder, so
// that one user's runs on different cards go on at once. The serial is
// compared ignoring letter case, as card selection compares it.
std::unique_ptr<Quarvel::FileLock> TakeCardInstanceLock(const std::string& tokenSerial, std::string& instanceName);
