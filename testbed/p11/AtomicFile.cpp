/*
 * Reads a whole file through an ifstream, and replaces a file by writing a temporary beside it,
 * syncing it, closing it, renaming it over the target and then syncing the folder. A non-copyable
 * wrapper owns each POSIX descriptor, so every early return closes it. Error texts are built from
 * errno at the point of failure. The write steps must keep their order, because the data has to be
 * durable before the rename makes it visible under the target's name.
 */
#include "p11/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fenrola::testbed::p11 {

namespace {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return fd_; }
    // Closes now and reports the result, which matters after a write.
    bool Close() {
        // fd_ is cleared before close, so the destructor's Reset cannot close the same number
        // again even when close fails.
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Gives the folder to sync after the rename: "a/b.conf" gives "a", "/x" gives "/", and "b.conf"
// gives ".".
std::string Folder(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Must be called directly after the failing call, before anything else can overwrite errno.
std::string Failed(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

} // namespace

bool ReadWholeFile(const std::string& path, std::string& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = Failed("cannot open", path);
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    out = buffer.str();
    return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode, std::string& error) {
    // mkstemp replaces the six trailing X characters in place, so it needs a writable
    // NUL-terminated copy. Creating the temporary beside the target keeps the rename on one
    // filesystem.
    std::string pattern = path + ".tmp.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd fd(::mkstemp(name.data()));
    if (fd.Get() < 0) {
        error = Failed("cannot create a temporary file for", path);
        return false;
    }
    const std::string tmp = name.data();
    // Closes the descriptor and deletes the temporary, so a failed attempt leaves the target
    // untouched and no stray file behind.
    auto fail = [&](const std::string& message) {
        error = message;
        fd.Reset();
        ::unlink(tmp.c_str());
        return false;
    };
    // mkstemp creates the file as 0600, so the requested mode is applied before any data is
    // written.
    if (::fchmod(fd.Get(), mode) != 0) return fail(Failed("cannot set the mode of", tmp));
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd.Get(), p, left);
        // A signal interruption retries the same write, and a short write advances p and loops. A
        // result of zero is treated as a failure, so the loop cannot spin forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(Failed("cannot write", tmp));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.Get()) != 0) return fail(Failed("cannot sync", tmp));
    if (!fd.Close()) return fail(Failed("cannot close", tmp));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Failed("cannot rename onto", path));
    // The rename itself survives a crash only once the folder is synced.
    UniqueFd dir(::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY));
    // Opening or syncing the folder may fail without failing the call, because by this point the
    // target already holds the new content.
    if (dir.Get() >= 0) ::fsync(dir.Get());
    return true;
}

} // namespace fenrola::testbed::p11
