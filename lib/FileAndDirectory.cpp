#include "lib/FileAndDirectory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/Environment.h"
#include "lib/LogText.h"
#include "lib/Logging.h"
#include "lib/SafeOpen.h"

namespace Quarvel {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Tests and the demo point this at a private folder so that the real
// /etc and /var/log are never touched.
std::string SystemFolder(const char* folder) {
    const std::string root = EnvironmentValue("FENROLA_SYSROOT");
    if (!root.empty()) return CombinePaths(root, folder);
    return std::string("/") + folder;
}

void LogCopyError(const std::string& text) {
    if (LibLogging* log = LibLogging::GetHandle(0)) log->LogError(text);
}

} // namespace

std::string CombinePaths(const std::string& first, const std::string& second) {
    std::string result = first;
    if (!result.empty() && result.back() != '/') result += '/';
    if (second.empty()) return result;
    if (second.front() == '/')
        result.append(second, 1, std::string::npos);
    else
        result += second;
    return result;
}

bool CreateOneDir(const std::string& path) {
    if (path.empty()) return true;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::exists(status)) return fs::is_directory(status);
    // Mode 0777 less the umask. Another process may have made it meanwhile.
    return fs::create_directory(path, ec) || fs::is_directory(path, ec);
}

bool CreateDirectories(const std::string& path) {
    for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        if (!CreateOneDir(path.substr(0, pos))) return false;
    }
    return true;
}

std::string GetTempDir() {
    const std::string dir = EnvironmentValue("TMPDIR");
    return dir.empty() ? std::string("/tmp/") : dir;
}

std::string GetUserDir() { return EnvironmentValue("HOME"); }

bool SystemFoldersMoved() { return !EnvironmentValue("FENROLA_SYSROOT").empty(); }

std::string GetAllUsersDir() { return SystemFolder("etc/"); }

std::string GetSystemLogDir() { return SystemFolder("var/log/"); }

std::string GetSystemLockDir() { return SystemFolder("run/lock/"); }

std::string GetSystemStateDir() { return SystemFolder("var/lib/"); }

bool FileExists(const std::string& path) {
    // Non-blocking: a FIFO opened for reading would otherwise wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool CopyFile(const std::string& source, const std::string& target) {
    SafeOpenResult from = SafeOpen(source, O_RDONLY, 0, OwnerRule::Anyone);
    // The target is only opened (and so truncated) once the source is there:
    // a missing source must not wipe an existing target. Copies are private.
    SafeOpenResult to;
    if (from) to = SafeOpen(target, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FilePtr in(from ? fdopen(from.fd.Release(), "rb") : nullptr);
    FilePtr out(to ? fdopen(to.fd.Release(), "wb") : nullptr);
    if (!in || !out) {
        LogCopyError("copy: source or dest is NULL");
        if (!from.what.empty()) LogCopyError(source + ": " + LogSafeText(from.what));
        if (!to.what.empty()) LogCopyError(target + ": " + LogSafeText(to.what));
        return false;
    }
    long remaining = 0;
    if (std::fseek(in.get(), 0, SEEK_END) == 0) remaining = std::ftell(in.get());
    std::rewind(in.get());
    if (remaining < 0) remaining = 0;

    char chunk[1024];
    while (remaining > 0 && !std::feof(in.get())) {
        const size_t want = remaining < static_cast<long>(sizeof chunk) ? static_cast<size_t>(remaining) : sizeof chunk;
        const size_t got = std::fread(chunk, 1, want, in.get());
        // A read error does not clear itself (a folder as source fails every
        // read): stop instead of looping and report the copy as failed.
        if (got != want && std::ferror(in.get())) {
            LogCopyError("WARNING: error during copy from");
            LogCopyError(source);
            LogCopyError("to");
            LogCopyError(target);
            return false;
        }
        if (std::fwrite(chunk, 1, got, out.get()) != got || std::fflush(out.get()) != 0) {
            LogCopyError("WARNING: error during copy from");
            LogCopyError(source);
            LogCopyError("to");
            LogCopyError(target);
            return false;
        }
        remaining -= static_cast<long>(got);
    }
    return true;
}

std::string GenerateFilenameWithTimestamp(const std::string& prefix, const std::string& extension) {
    const time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
    return prefix + "_" + stamp + "." + extension;
}

std::string CreateUniqueFile(const std::string& directory, const std::string& stem, const std::string& extension,
                             unsigned mode) {
    for (int n = 1; n < 1000; ++n) {
        std::string name = stem;
        if (n > 1) name += "-" + std::to_string(n);
        name += ".";
        name += extension;
        std::string path = CombinePaths(directory, name);
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
        if (fd >= 0) {
            close(fd);
            return path;
        }
        if (errno != EEXIST) return std::string();
    }
    return std::string();
}

std::string GenerateTempFilename(const std::string& directory, const std::string& prefix) {
    // Seeding rand with the time on every call gave the same name twice within
    // a second; one generator seeded once, and a memory of handed-out names,
    // keep each name new.
    static std::mutex lock;
    static std::mt19937 engine(std::random_device{}() ^ static_cast<unsigned>(std::time(nullptr)));
    static std::set<std::string> issued;
    std::uniform_int_distribution<int> number(0, RAND_MAX);

    std::lock_guard<std::mutex> guard(lock);
    for (;;) {
        std::string name = CombinePaths(directory, prefix + std::to_string(number(engine)) + ".tmp");
        std::error_code ec;
        if (issued.count(name) == 0 && !fs::exists(name, ec)) {
            issued.insert(name);
            return name;
        }
    }
}

} // namespace Quarvel
