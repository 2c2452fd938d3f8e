#pragma once
// What every start of the program does before its face runs (both faces):
// logger 0 on its file, the logging hooks of the lower libraries, and the
// issuance log with its header. No toolkit here.
#include <functional>

// Write through logger 0; usable from any thread and as hooks of the lower libraries.
void LogDbg(const char* text);
void LogMsg(const char* text);
void LogError(const char* text);

// The program's short name, used for the log file and the instance lock.
extern const char* const kProgramShortName;

// beforeVersionLine runs between "program started" and the version line
// (the window face's XInitThreads).
void OpenProgramLog(const std::function<void()>& beforeVersionLine = nullptr);
