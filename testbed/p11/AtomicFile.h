#pragma once
// Whole-file reads and crash-safe replacement of a file.
#include <string>
#include <sys/types.h>

namespace fenrola::testbed::p11 {

bool ReadWholeFile(const std::string& path, std::string& out, std::string& error);

// Writes a temporary file in the target's folder, syncs it and renames it over
// the target, so that readers see either the old or the new content, never a
// mixture, even after a crash.
bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode, std::string& error);

} // namespace fenrola::testbed::p11
