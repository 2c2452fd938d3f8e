#pragma once
// The provisioning station of the console face: --all-cards and --batch
// activate many cards at once, one child process per card. Each child is
// this program run with --card, so every card's run is exactly the
// single-card run (its checks, log file, issuance-log line, locks, JSON).
// The station starts the children, shows their progress on stderr, passes
// their JSON objects on, forwards Ctrl-C to them and ends with a summary.
#include <string>

#include "app/CommandLine.h"

class wxEvtHandler;

// The whole station run; returns the exit status (0 only when every card
// succeeded, or was activated already and skipActivated is set).
int RunStation(const CommandLine& line);

// In a child run (--progress-fd): writes the worker's stages and gauge steps
// to the station as lines ("stage <label>", "step <done>/<range>"). A station
// that has gone away costs nothing but the lines.
class StationProgress {
public:
    StationProgress(wxEvtHandler& target, int fd);
    StationProgress(const StationProgress&) = delete;
    StationProgress& operator=(const StationProgress&) = delete;

private:
    void Send(const std::string& line);

    int m_Fd;
    int m_Done = 0;
    int m_Range = 0;
};
