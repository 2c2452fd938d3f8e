#pragma once
// A second start asks the running instance to raise its window: a Unix socket
// in an owner-only folder next to the instance lock. No toolkit calls: the
// listener reports on its own thread and the caller moves it to the GUI.
#include <functional>
#include <string>
#include <thread>

class InstanceListener {
public:
    // Listens on path (a stale socket file there is replaced) in its folder,
    // created or tightened to mode 0700 (not listening when that folder is not
    // the user's own or is a link); onRaise runs on the listener's thread for
    // every request.
    InstanceListener(const std::string& path, std::function<void()> onRaise);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    bool Listening() const { return m_Socket >= 0; }

private:
    void Loop();

    std::string m_Path;
    std::function<void()> m_OnRaise;
    int m_Socket = -1;
    int m_WakePipe[2] = {-1, -1};
    std::thread m_Thread;
};

// Asks the instance listening on path to raise its window; false when none answered.
bool AskRunningInstanceToRaise(const std::string& path);

// The per-user socket "<home>/.<instance name>/raise.sock"; the listener makes
// its folder owner-only. homeFolder is the one the instance lock is in.
std::string InstanceSocketPath(const std::string& homeFolder, const std::string& instanceName);
