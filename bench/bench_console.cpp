// The console face end to end: process start to exit of one unattended
// activation against the testbed service with no added delay, as an installer
// runs it from a script. Each run gets a fresh card, HOME and system root; the
// program finds the testbed module through LD_LIBRARY_PATH. With several
// programs (two builds), their runs take turns, so that both meet the same
// load on a shared machine.
//
//   bench_console [--runs N] [--program PATH]...   (default 11 runs; this build's program)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "lib/p11fake/SimCards.h"
#include "support/TempDir.h"
#include "support/TestServiceProcess.h"

extern char** environ;

namespace {

using fenrola::testsupport::ScopedEnv;
using fenrola::testsupport::SimCards;
using fenrola::testsupport::TempDir;
using fenrola::testsupport::TestServiceProcess;
using Clock = std::chrono::steady_clock;
using fenrola::bench::Family;
using fenrola::bench::LoadAverage;
using fenrola::bench::Median;

// Runs the program with the given variables replaced; its exit status, or
// -1. cpuMs: the child's user and system time, steadier than the wall time
// on a busy machine.
int RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& output, double& cpuMs) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (env.count(entry.substr(0, entry.find('='))) == 0) envStrings.push_back(entry);
    }
    for (const auto& [name, value] : env)
        if (!value.empty()) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    for (std::string& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return -1;
    }
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "ATU" with seven digits and their check digit, so that each run has its own
// number that the input checks accept.
std::string AustrianUid(int sevenDigits) {
    const std::string digits = std::to_string(sevenDigits % 10000000 + 10000000).substr(1);
    int sum = 0;
    for (size_t i = 0; i < digits.size(); ++i) {
        const int d = digits[i] - '0';
        sum += i % 2 == 0 ? d : (2 * d) / 10 + (2 * d) % 10;
    }
    return "ATU" + digits + std::to_string((10 - (sum + 4) % 10) % 10);
}

} // namespace

int main(int argc, char** argv) {
    int runs = 11;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
            programs.push_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_console [--runs N] [--program PATH]\n");
            return 2;
        }
    }
    if (programs.empty()) programs.push_back(std::string(FENROLA_TEST_BUILD_DIR) + "/bin/quarvel-fenrola");
    TempDir dir;
    TestServiceProcess service(dir / "service");
    if (!service.Started()) {
        std::fprintf(stderr, "service did not start: %s\n", service.Error().c_str());
        return 1;
    }
    ScopedEnv libraries("LD_LIBRARY_PATH", std::string(FENROLA_TEST_BUILD_DIR) + "/lib");

    for (size_t p = 0; p < programs.size(); ++p) std::printf("program %zu: %s\n", p + 1, programs[p].c_str());
    std::printf("load average at start: %s; %d runs each, RTT 0 ms\n", LoadAverage().c_str(), runs);
    std::printf("%-7s %7s %9s %9s %9s %9s\n", "family", "program", "median ms", "min ms", "max ms", "CPU ms");
    int status = 0;
    int index = 0;
    for (const Family& family : fenrola::bench::kFamilies) {
        std::vector<std::vector<double>> walls(programs.size()), cpus(programs.size());
        for (int r = 0; r < runs; ++r) {
            for (size_t p = 0; p < programs.size(); ++p) {
                SimCards cards;
                if (!cards.Tool("init 1") || !cards.Tool(std::string("create 0 ") + family.kind)) {
                    std::fprintf(stderr, "card tool failed\n");
                    return 1;
                }
                const std::string run = dir / ("run" + std::to_string(++index));
                std::filesystem::create_directories(run + "/home");
                std::filesystem::create_directories(run + "/root");
                const std::map<std::string, std::string> env{{"DISPLAY", ""},
                                                             {"WAYLAND_DISPLAY", ""},
                                                             {"HOME", run + "/home"},
                                                             {"FENROLA_SYSROOT", run + "/root"},
                                                             {"FENROLA_SERVICE_URL", service.BaseUrl()},
                                                             {"FENROLA_CA_BUNDLE", service.CaFile()}};
                const std::string number = AustrianUid(1000000 + index);
                double cpuMs = 0;
                const Clock::time_point t0 = Clock::now();
                const int exit =
                    RunProgram({programs[p], "-UID", number, "-Email", "bench@example.at"}, env, run + ".out", cpuMs);
                walls[p].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                cpus[p].push_back(cpuMs);
                if (exit != 0) {
                    std::fprintf(stderr, "%s run %d of program %zu ended with %d; see %s.out\n", family.name, r + 1,
                                 p + 1, exit, run.c_str());
                    status = 1;
                }
            }
        }
        for (size_t p = 0; p < programs.size(); ++p) {
            std::printf("%-7s %7zu %9.1f %9.1f %9.1f %9.1f\n", family.name, p + 1, Median(walls[p]),
                        *std::min_element(walls[p].begin(), walls[p].end()),
                        *std::max_element(walls[p].begin(), walls[p].end()), Median(cpus[p]));
        }
        std::fflush(stdout);
    }
    std::printf("load average at end: %s\n", LoadAverage().c_str());
    return status;
}
