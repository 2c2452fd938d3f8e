#pragma once
// The process environment as it was at start-up. getenv is not safe while
// another thread may change the environment (the toolkit's threads, a
// library's setenv), so the program copies it once on the main thread before
// any worker runs, and the workers read the copy.
#include <string>

namespace Quarvel {

// Copies the whole environment; later reads return these values whatever the
// environment becomes. Call on the main thread while no worker runs.
void CaptureEnvironment();

// Back to reading the environment at each call (a test that changes it).
void ReleaseEnvironment();

// The variable's value, from the copy once it was taken; empty when unset.
std::string EnvironmentValue(const char* name);

// The name of the running user (from the password database, else the uid).
std::string RunningUserName();

} // namespace Quarvel
