/*
 * Keeps a copy of the process environment in an immutable map that a shared pointer holds under a
 * mutex. Readers copy the pointer under the lock and search without it, so a concurrent capture or
 * release swaps the pointer while earlier readers keep their own map alive. Until a copy is taken,
 * or after it is released, values come straight from getenv.
 */
#include "lib/Environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace Quarvel {

namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

std::mutex g_Mutex;
std::shared_ptr<const Variables> g_Captured; // null: not captured

} // namespace

void CaptureEnvironment() {
    auto variables = std::make_shared<Variables>();
    // Also stops at once when environ itself is null.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        // Entries without '=' are skipped.
        if (equals == std::string::npos) continue;
        // As getenv: the first of two entries of one name wins.
        variables->emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    // The map is built before the lock, so the lock covers only the pointer swap.
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Captured = std::move(variables);
}

void ReleaseEnvironment() {
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Captured.reset();
}

std::string EnvironmentValue(const char* name) {
    std::shared_ptr<const Variables> captured;
    {
        std::lock_guard<std::mutex> lock(g_Mutex);
        captured = g_Captured;
    }
    if (!captured) {
        const char* value = std::getenv(name); // NOLINT(concurrency-mt-unsafe): no copy taken, as in tests
        return value ? value : "";
    }
    const auto found = captured->find(name);
    // The transparent comparator std::less<> lets find take the const char* name without building
    // a std::string.
    return found == captured->end() ? std::string() : found->second;
}

std::string RunningUserName() {
    const uid_t uid = geteuid();
    // A fixed 16384-byte buffer; when an entry does not fit, getpwuid_r fails and the numeric uid
    // is returned instead.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

} // namespace Quarvel
