/*
 * Opens files so that what sits at the path is checked before any data reaches it, and supplies
 * the descriptor owner, errno mapping and write helpers the callers use. SafeOpen opens
 * non-blocking and without following links, and follows a refused link only when its owner fits.
 * It then checks the type and owner of what was opened, and only after that clears non-blocking
 * mode and truncates. A refusal returns a fresh result with an empty fd, so the descriptor held by
 * the local result is closed when that result goes away.
 */
#include "lib/SafeOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace Quarvel {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Takes other's descriptor first and then closes the one held here; a self-move leaves the
    // object as it was.
    if (this != &other) Reset(other.Release());
    return *this;
}

int UniqueFd::Release() {
    const int fd = m_Fd;
    m_Fd = -1;
    return fd;
}

void UniqueFd::Reset(int fd) {
    // Negative values mean empty, so only a held descriptor is closed; Reset() with no argument
    // closes and leaves the object empty.
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = fd;
}

namespace {

const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "is a FIFO";
    if (S_ISSOCK(mode)) return "is a socket";
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
    if (S_ISLNK(mode)) return "is a symbolic link";
    return "is not a regular file";
}

// Anyone accepts every owner; otherwise only uid 0 or the effective user of this process passes.
bool OwnerFits(uid_t uid, OwnerRule rule) { return rule == OwnerRule::Anyone || uid == 0 || uid == geteuid(); }

SafeOpenResult Refused(FileProblem problem, std::string what) {
    SafeOpenResult result;
    result.problem = problem;
    result.what = std::move(what);
    return result;
}

SafeOpenResult FromErrno(const std::string& path, int error) {
    // A FIFO without a reader or a socket answers the non-blocking open with
    // ENXIO, a FIFO of another user with EACCES: name what is there instead.
    struct stat st {};
    // ENOENT skips the lstat since nothing is there; a regular file or link at the path falls
    // through to the plain errno text, and any other kind is reported by its kind while keeping
    // the errno.
    if (error != ENOENT && lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        SafeOpenResult result = Refused(FileProblem::NotRegular, KindOf(st.st_mode));
        result.error = error;
        return result;
    }
    SafeOpenResult result = Refused(ProblemOfErrno(error), ErrnoText(error));
    result.error = error;
    return result;
}

} // namespace

FileProblem ProblemOfErrno(int error) {
    switch (error) {
    case 0: return FileProblem::None;
    case ENOENT:
    case ENOTDIR: return FileProblem::Missing;
    case EACCES:
    case EPERM:
    case EROFS: return FileProblem::Permission;
    case ENOSPC:
    case EDQUOT: return FileProblem::NoSpace;
    default: return FileProblem::Other;
    }
}

std::string ErrnoText(int error) {
    if (error == ENOSPC) return "no space left on device";
    if (error == EDQUOT) return "no space left (disk quota exceeded)";
    return StrError(error);
}

std::string StrError(int error) {
    char buffer[256] = {};
    // The GNU form: returns either buffer or a static text.
    return strerror_r(error, buffer, sizeof buffer);
}

SafeOpenResult SafeOpen(const std::string& path, int flags, mode_t mode, OwnerRule owner) {
    const bool truncate = (flags & O_TRUNC) != 0;
    // O_TRUNC is held back until the checks pass, so a refused file is never emptied; O_NONBLOCK
    // keeps a FIFO from stalling the open, O_NOCTTY keeps a terminal from becoming the controlling
    // one, O_CLOEXEC keeps the descriptor out of children.
    const int base = (flags & ~O_TRUNC) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

    SafeOpenResult result;
    // O_NOFOLLOW makes a symbolic link in the last component fail with ELOOP instead of being
    // followed.
    int fd = open(path.c_str(), base | O_NOFOLLOW, mode);
    struct stat link {};
    bool viaLink = false;
    // Only an ELOOP whose path lstat shows to be a link gets the owner check and a second open;
    // every other failure goes to FromErrno.
    if (fd < 0 && errno == ELOOP && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // Where the folder is not world-writable the kernel's protected_symlinks
        // rule does not apply: the same rule, applied here.
        if (!OwnerFits(link.st_uid, OwnerRule::RootOrSelf))
            return Refused(FileProblem::Link,
                           "is a symbolic link owned by another user (uid " + std::to_string(link.st_uid) + ")");
        viaLink = true;
        // Opened again without O_NOFOLLOW, so the link is followed; link keeps its lstat data for
        // the check below.
        fd = open(path.c_str(), base, mode);
    }
    if (fd < 0) return FromErrno(path, errno);
    result.fd.Reset(fd);
    // Reported only when both O_CREAT and O_EXCL were asked for and no link was followed.
    result.created = (flags & O_CREAT) && (flags & O_EXCL) && !viaLink;

    struct stat st {};
    if (fstat(fd, &st) != 0) return Refused(ProblemOfErrno(errno), ErrnoText(errno));
    // Checked on the opened descriptor, so this is the type of the file actually reached, through
    // a link or not.
    if (!S_ISREG(st.st_mode)) return Refused(FileProblem::NotRegular, KindOf(st.st_mode));
    if (!OwnerFits(st.st_uid, owner))
        return Refused(FileProblem::Owner, "is owned by another user (uid " + std::to_string(st.st_uid) + ")");
    if (viaLink) {
        // The link must still be the one that was checked.
        struct stat again {};
        if (lstat(path.c_str(), &again) != 0 || again.st_ino != link.st_ino || again.st_dev != link.st_dev)
            return Refused(FileProblem::Link, "was replaced while it was opened");
    }

    const int status = fcntl(fd, F_GETFL);
    // Back to blocking so later writes wait rather than fail with EAGAIN; a failed F_GETFL leaves
    // the flags as they are.
    if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    // Truncation comes last, so only a regular file with a fitting owner is emptied;
    // O_WRONLY|O_CREAT|O_TRUNC opens as O_WRONLY|O_CREAT and then ftruncates to 0.
    if (truncate && ftruncate(fd, 0) != 0) return Refused(ProblemOfErrno(errno), ErrnoText(errno));
    return result;
}

bool EndsWithLineFeed(int fd) {
    struct stat st {};
    // A failed fstat or an empty file counts as ending with a line feed.
    if (fstat(fd, &st) != 0 || st.st_size == 0) return true;
    char last = 0;
    // pread reads the byte at offset size-1 without moving the file offset; a write-only
    // descriptor fails here and counts as ending with one.
    if (pread(fd, &last, 1, st.st_size - 1) != 1) return true;
    return last == '\n';
}

bool WriteAllTo(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            // An interrupted call is retried on the same remaining range; any other error returns
            // with errno as write set it.
            if (errno == EINTR) continue;
            return false;
        }
        // A zero-byte write would loop forever; setting EIO gives the caller an errno to report.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace Quarvel
