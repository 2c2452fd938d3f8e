#pragma once
// An advisory lock on a file (flock). The kernel drops it when the process
// ends, however it ends, so a file left behind never blocks anyone; only a
// live holder does.
#include <chrono>
#include <memory>
#include <string>

namespace Quarvel {

class FileLock {
public:
    enum class State {
        Held,       // this object holds the lock
        Busy,       // another open file description holds it
        Unavailable // the file could not be opened or locked (see Error())
    };

    // Opens path, creating it with mode (exactly, whatever the umask) when it
    // is missing, and tries to lock it without waiting. A file that this user
    // may only read is locked all the same. Anything but a regular file (a
    // FIFO, a socket, a link) leaves the lock Unavailable at once.
    explicit FileLock(const std::string& path, unsigned mode = 0600);
    // Locks a descriptor the caller keeps open, waiting at most patience for
    // another holder: nobody can stop a writer for ever by holding the lock.
    // Released (not closed) by the destructor.
    FileLock(int fd, std::chrono::milliseconds patience);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    State GetState() const { return m_State; }
    bool Held() const { return m_State == State::Held; }
    const std::string& Error() const { return m_Error; }
    // Replaces the file's content with text (e.g. the holder's process id).
    bool Write(const std::string& text);

    // A lock in a folder that several users share: the folder is made when
    // missing and must be fit (SharedFolderProblem); otherwise the lock is
    // Unavailable and Error() says why.
    static std::unique_ptr<FileLock> InSharedFolder(const std::string& path, unsigned mode);
    // Empty when the folder is fit for shared locks: a directory owned by root
    // (or by this user where FENROLA_SYSROOT moves the system folders) that
    // is not writable by others without the sticky bit; else what is wrong.
    static std::string SharedFolderProblem(const std::string& folder);

    // Creates the folder (and its parents) if missing; a folder this call
    // creates gets mode 1777, so that every user can put lock files there and
    // none can remove another's.
    static bool CreateSharedFolder(const std::string& folder);

private:
    FileLock() = default;

    int m_Fd = -1;
    bool m_OwnsFd = true;
    State m_State = State::Unavailable;
    std::string m_Error;
};

// A file-name part for a key such as a token serial: letters and digits in
// upper case, blanks dropped, anything else (a slash, a dot) as %XX.
std::string LockNameFor(const std::string& key);

} // namespace Quarvel
