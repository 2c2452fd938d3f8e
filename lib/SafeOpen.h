#pragma once
// Opening files in folders that other users share: records, logs, locks and
// copies. A FIFO, device, socket or folder in place of the file must neither
// block the open nor receive our data, and a link planted by someone else must
// not send the data into a file of theirs choosing.
#include <sys/types.h>

#include <string>

namespace Quarvel {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_Fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_Fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_Fd; }
    int Release();
    void Reset(int fd = -1);
    explicit operator bool() const { return m_Fd >= 0; }

private:
    int m_Fd = -1;
};

enum class FileProblem {
    None,
    Missing,    // no such file (and not created)
    Permission, // the system refused access
    NoSpace,    // the file system or the quota is full
    Link,       // a symbolic link owned by another user
    NotRegular, // FIFO, socket, device or folder
    Owner,      // a regular file owned by another user
    Other
};

// Who may own the file (and a link leading to it).
enum class OwnerRule {
    RootOrSelf, // records and logs: root (the package) or the running user
    Anyone      // lock files, shared by the operators' group
};

struct SafeOpenResult {
    UniqueFd fd;
    FileProblem problem = FileProblem::None;
    std::string what;     // what is wrong, for the log ("is a FIFO", ...)
    bool created = false; // O_CREAT | O_EXCL made the file
    int error = 0;        // errno of a failed open, else 0
    explicit operator bool() const { return static_cast<bool>(fd); }
};

// Opens path with flags (access mode, O_APPEND, O_CREAT, O_EXCL, O_TRUNC) and
// mode for a new file. Never blocks on a FIFO, never leaks the descriptor into
// a child (close-on-exec), follows a symbolic link only when root or the
// running user owns it, and hands out only a regular file whose owner fits
// the rule. O_TRUNC is applied only after these checks.
SafeOpenResult SafeOpen(const std::string& path, int flags, mode_t mode = 0, OwnerRule owner = OwnerRule::RootOrSelf);

// The problem that a failed write, fsync or open reports as errno.
FileProblem ProblemOfErrno(int error);
// "no space left on device" for a full disk or quota, else strerror's text.
std::string ErrnoText(int error);
// strerror's text, safe on any thread.
std::string StrError(int error);

// Writes all of text (retrying short writes and EINTR). On failure errno
// tells why.
bool WriteAllTo(int fd, const std::string& text);

// False only when the file's last byte is known and is not a line feed (a
// line cut short by a crash); an empty file, or one that cannot be read
// (opened write-only), counts as ending with one.
bool EndsWithLineFeed(int fd);

} // namespace Quarvel
