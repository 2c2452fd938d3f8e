// fenrola-testservice: the testbed's activation service as a program.
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "service/ActivationService.h"

namespace {

// Usage text, printed on its own for --help and after the message for a missing value or an
// unknown option.
const char* const kUsage =
    "usage: fenrola-testservice --state DIR [--port N] [--blocked-number NUMBER]...\n"
    "                           [--fault TARGET:KIND[=VALUE][@TIMES]]... [--session-id-prefix TEXT]\n"
    "                           [--threads N] [--rtt-ms N] [--close-connections]\n"
    "Prints the base URL and the CA file to trust, then serves until SIGINT or SIGTERM.\n"
    "Fault kinds: status=HTTP, result=N, missing=MEMBER, notjson, delay=MS, drop,\n"
    "resulttext=NUMBER-AS-WRITTEN; @0 = every time.\n"
    "--rtt-ms N puts a link with that round-trip time in front of the service;\n"
    "--close-connections ends every connection after its answer.\n";

// Takes only a whole decimal number within [min, max]: "" fails because end stays at text, "80x"
// fails because end stops at 'x', and a value beyond long sets errno. On failure out keeps its
// earlier value.
bool ParseNumber(const char* text, int min, int max, int& out) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    using namespace fenrola::testbed::service;
    ServiceOptions options;
    // --help and --close-connections take no value, so they are handled before the check that a
    // value follows; every other option consumes the next argument, which is why i is advanced at
    // the value read.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--close-connections") {
            options.closeAfterEachAnswer = true;
            continue;
        }
        // A value-taking option as the last argument, e.g. "--port" alone, ends with status 2.
        if (i + 1 >= argc) {
            std::cerr << "missing value after " << arg << "\n" << kUsage;
            return 2;
        }
        const char* value = argv[++i];
        std::string error;
        if (arg == "--port") {
            if (!ParseNumber(value, 0, 65535, options.port)) {
                std::cerr << "bad port: " << value << "\n";
                return 2;
            }
        } else if (arg == "--state") {
            options.stateDir = value;
        } else if (arg == "--blocked-number") {
            // --blocked-number and --fault may be repeated; each occurrence adds one entry.
            options.blockedNumbers.emplace_back(value);
        } else if (arg == "--fault") {
            Fault fault;
            if (!ParseFaultSpec(value, fault, error)) {
                std::cerr << error << "\n";
                return 2;
            }
            options.faults.push_back(fault);
        } else if (arg == "--session-id-prefix") {
            options.sessionIdPrefix = value;
        } else if (arg == "--threads") {
            if (!ParseNumber(value, 1, 1024, options.threads)) {
                std::cerr << "bad thread count: " << value << "\n";
                return 2;
            }
        } else if (arg == "--rtt-ms") {
            if (!ParseNumber(value, 0, 60000, options.rttMs)) {
                std::cerr << "bad round-trip time: " << value << "\n";
                return 2;
            }
        } else {
            std::cerr << "unknown option " << arg << "\n" << kUsage;
            return 2;
        }
    }
    // Status 2 marks a wrong command line, status 1 a service that failed to start.
    if (options.stateDir.empty()) {
        std::cerr << "--state DIR is required\n" << kUsage;
        return 2;
    }

    // Every thread inherits this mask, so the signals reach only sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask is set before Start; otherwise a signal delivered to another thread would take its
    // default action and end the process without Stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ActivationService service(options);
    std::string error;
    if (!service.Start(error)) {
        std::cerr << "fenrola-testservice: " << error << "\n";
        return 1;
    }
    // Base URL, then the CA file, one per line; endl flushes them so a reader of the pipe gets
    // both before the program blocks in sigwait.
    std::cout << service.BaseUrl() << "\n" << service.CaFile() << std::endl;

    int signal = 0;
    // Blocks until SIGINT or SIGTERM is pending and stores which one in signal.
    sigwait(&stopSignals, &signal);
    std::cerr << "fenrola-testservice: " << strsignal(signal) << ", stopping\n";
    service.Stop();
    return 0;
}
