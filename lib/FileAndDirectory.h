#pragma once
// Paths, folders and files. System folders move below $FENROLA_SYSROOT when it is set.
#include <string>

namespace Quarvel {

std::string CombinePaths(const std::string& first, const std::string& second);
// Creates every folder up to the last "/" of path (pass folders with a trailing "/").
bool CreateDirectories(const std::string& path);
bool CreateOneDir(const std::string& path);

std::string GetTempDir();        // $TMPDIR, else "/tmp/"
std::string GetUserDir();        // $HOME, else ""
std::string GetAllUsersDir();    // "/etc/" (or "$FENROLA_SYSROOT/etc/")
std::string GetSystemLogDir();   // "/var/log/" (or "$FENROLA_SYSROOT/var/log/")
std::string GetSystemLockDir();  // "/run/lock/" (or "$FENROLA_SYSROOT/run/lock/")
std::string GetSystemStateDir(); // "/var/lib/" (or "$FENROLA_SYSROOT/var/lib/")

// A file that can be opened for reading (without waiting on a FIFO).
bool FileExists(const std::string& path);
// True when FENROLA_SYSROOT moves the system folders (tests, the demo).
bool SystemFoldersMoved();
// Logs failures on logging handle 0. Refuses a source or target that is not a
// regular file or a target link planted by another user; the copy is private (0600).
bool CopyFile(const std::string& source, const std::string& target);

// prefix + "_" + local "%Y-%m-%d-%H-%M-%S" + "." + extension
std::string GenerateFilenameWithTimestamp(const std::string& prefix, const std::string& extension);
// Creates a new, empty file directory + stem + "." + extension, or, when that
// exists, stem + "-2", "-3", ...; never opens an existing file. Returns the
// path, or "" when no file could be made.
// mode: of the new file, less the umask.
std::string CreateUniqueFile(const std::string& directory, const std::string& stem, const std::string& extension,
                             unsigned mode = 0666);
// directory + prefix + N + ".tmp"; never the same name twice in a process, never an existing file.
std::string GenerateTempFilename(const std::string& directory, const std::string& prefix);

} // namespace Quarvel
