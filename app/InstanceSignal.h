#pragma once
// A second start asks the running instance to raise its window: a Unix socket
// next to the instance lock, private to the user. No toolkit calls: the
// listener reports on its own thread and the caller moves it to the GUI.
#include <functional>
#include <string>
#include <thread>

class InstanceListener {
public:
    // Listens on path (a stale socket file there is replaced); onRaise runs on
    // the listener's thread for every request.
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

// The per-user socket path, in the home folder like the instance lock.
std::string InstanceSocketPath(const std::string& instanceName);
