#pragma once
// An advisory lock on a file (flock). The kernel drops it when the process
// ends, however it ends, so a file left behind never blocks anyone; only a
// live holder does.
#include <string>

namespace Quarvel {

class FileLock {
public:
    enum class State {
        Held,        // this object holds the lock
        Busy,        // another open file description holds it
        Unavailable  // the file could not be opened or locked (see Error())
    };

    // Opens path, creating it with mode (exactly, whatever the umask) when it
    // is missing, and tries to lock it without waiting. A file that this user
    // may only read is locked all the same.
    explicit FileLock(const std::string& path, unsigned mode = 0600);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    State GetState() const { return m_State; }
    bool Held() const { return m_State == State::Held; }
    const std::string& Error() const { return m_Error; }
    // Replaces the file's content with text (e.g. the holder's process id).
    bool Write(const std::string& text);

    // Creates the folder (and its parents) if missing; a folder this call
    // creates gets mode 1777, so that every user can put lock files there and
    // none can remove another's.
    static bool CreateSharedFolder(const std::string& folder);

private:
    int m_Fd = -1;
    State m_State = State::Unavailable;
    std::string m_Error;
};

} // namespace Quarvel
