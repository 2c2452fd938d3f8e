// Throughput of the provisioning station: 8 blank cards, each command taking
// the given card latency, the testbed service behind a link with the given
// round-trip time, activated by `quarvel-fenrola --all-cards` with 1, 2 and
// 4 readers. With fewer readers than cards the readers are filled again after
// each round (an operator swapping cards at once). Prints wall time, cards
// per minute, the speed-up against one reader, the service's TCP connections
// and TLS handshakes per card and the most sessions it had open at once.
//
//   bench_provisioning [--cards N] [--latency MS] [--rtt MS] [--readers N]...
//                      (default 8 cards, 30 ms, 100 ms; readers 1 2 4)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "app/ProcessHarness.h"
#include "lib/http/WebRequest.h"
#include "lib/p11fake/SimCards.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "support/Text.h"
#include "support/TestServiceProcess.h"

namespace {

using fenrola::testsupport::ReadFile;
using fenrola::testsupport::SimCards;
using fenrola::testsupport::TempDir;
using fenrola::testsupport::TestServiceProcess;
using Clock = std::chrono::steady_clock;

// One reading of the service's counters; inside a Result the first four fields hold differences
// over a run, while peakOpen holds the service's own peak as read at the end.
struct Counts {
    double connections = 0, handshakes = 0, resumed = 0, activations = 0, peakOpen = 0;
};

// The service's totals; the status request itself comes over one more connection.
bool ReadCounts(const std::string& baseUrl, Counts& out) {
    LibHttp2::WebRequest request;
    request.SetUri(baseUrl + "_status");
    request.SetMethod(LibHttp2::GET);
    // Fails on a transport error or any status other than 200, leaving out unchanged.
    if (!request.Execute() || request.GetStatusCode() != 200) return false;
    rapidjson::Document doc;
    const std::string body = request.GetResponseBodyStr();
    doc.Parse(body.c_str());
    if (!doc.IsObject()) return false;
    // All five members are checked before any is copied, so a partial or malformed answer never
    // leaves out half updated.
    for (const char* name : {"connections", "handshakes", "resumedHandshakes", "activations", "peakOpenSessions"})
        if (!doc.HasMember(name) || !doc[name].IsNumber()) return false;
    out.connections = doc["connections"].GetDouble();
    out.handshakes = doc["handshakes"].GetDouble();
    out.resumed = doc["resumedHandshakes"].GetDouble();
    out.activations = doc["activations"].GetDouble();
    out.peakOpen = doc["peakOpenSessions"].GetDouble();
    return true;
}

// ok is set only when the station's output reported as many activated cards as were asked for; a
// non-zero exit returns early with ok false.
struct Result {
    bool ok = false;
    double wallMs = 0;
    Counts counts; // the station's share
    int activated = 0;
};

// Takes a counter reading, runs the station in rounds of at most `readers` cards until `cards` are
// done, then reads the counters again and keeps the difference. With 8 cards and 3 readers the
// rounds hold 3, 3 and 2 cards.
Result Provision(const TempDir& dir, const TestServiceProcess& service, int readers, int cards, int latencyMs) {
    Result result;
    const std::string name = "readers" + std::to_string(readers);
    SimCards sim;
    Counts before, after;
    if (!ReadCounts(service.BaseUrl(), before)) {
        std::fprintf(stderr, "status request failed\n");
        return result;
    }
    const std::map<std::string, std::string> env{{"DISPLAY", ""},
                                                 {"HOME", dir / (name + "-home")},
                                                 {"FENROLA_SYSROOT", dir / (name + "-root")},
                                                 {"FENROLA_SERVICE_URL", service.BaseUrl()},
                                                 {"FENROLA_CA_BUNDLE", service.CaFile()},
                                                 {"SELVIO_SIM_CONFIG", sim.Config()},
                                                 {"LD_LIBRARY_PATH", std::string(FENROLA_TEST_BUILD_DIR) + "/lib"}};
    std::filesystem::create_directories(env.at("HOME"));
    // Only the station process is timed, from its start to its exit; card creation between rounds
    // stays outside the sum.
    double wall = 0;
    int left = cards;
    for (int round = 0; left > 0; ++round) {
        const int now = std::min(readers, left);
        // The operator's swap is not timed: the readers get fresh blank cards.
        std::error_code ec;
        // The error code is ignored, so a missing directory on the first round does not stop the
        // run.
        std::filesystem::remove_all(sim.Dir() / "cards", ec);
        if (!sim.Tool("init 0 --force") ||
            !sim.Tool("create-many " + std::to_string(now) + " acos-a04 --latency " + std::to_string(latencyMs))) {
            std::fprintf(stderr, "card tool failed\n");
            return result;
        }
        const std::string out = dir / (name + "-" + std::to_string(round) + ".out");
        const std::string err = dir / (name + "-" + std::to_string(round) + ".err");
        const Clock::time_point t0 = Clock::now();
        apptest::ChildProcess station(
            {apptest::ProgramPath(), "--all-cards", "-UID", "ATU12345675", "-Email", "bench@example.at", "--json"}, env,
            out, err);
        // An empty optional after 10 minutes also compares unequal to 0, so a hang counts as a
        // failure and is printed as "no exit".
        const std::optional<int> status = station.WaitExit(std::chrono::minutes(10));
        wall += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Activated lines are counted before the exit check, so a failed round still reports how
        // many cards made it.
        for (const std::string& line : fenrola::testsupport::SplitLines(ReadFile(out)))
            if (line.find("\"result\":\"activated\"") != std::string::npos) ++result.activated;
        if (status != 0) {
            std::fprintf(stderr, "station failed (%s):\n%s\n", status ? std::to_string(*status).c_str() : "no exit",
                         ReadFile(err).c_str());
            return result;
        }
        left -= now;
    }
    if (!ReadCounts(service.BaseUrl(), after)) {
        std::fprintf(stderr, "status request failed\n");
        return result;
    }
    result.wallMs = wall;
    // The closing status request brought its own connection and handshake, hence the 1 taken off;
    // with 5 before and 14 after, the station made 8. Resumed handshakes are left as they are.
    result.counts.connections = after.connections - before.connections - 1;
    result.counts.handshakes = after.handshakes - before.handshakes - 1;
    result.counts.resumed = after.resumed - before.resumed;
    result.counts.activations = after.activations - before.activations;
    // Taken as is, not as a difference; main starts a service for each row, so the peak belongs to
    // that row.
    result.counts.peakOpen = after.peakOpen;
    result.ok = result.activated == cards;
    return result;
}

// The first three fields of /proc/loadavg; if the file cannot be read, the result is just two
// spaces.
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace

int main(int argc, char** argv) {
    int cards = 8, latency = 30, rtt = 100;
    std::vector<int> readerCounts;
    for (int i = 1; i < argc; ++i) {
        // Consumes the next argument and clamps it at 0; atoi turns text that is not a number into
        // 0. Returns false when the flag is the last argument.
        auto value = [&](int& out) {
            if (i + 1 >= argc) return false;
            out = std::max(0, std::atoi(argv[++i]));
            return true;
        };
        int readers = 0;
        bool ok = false;
        // An unknown flag leaves ok false and ends with the usage text. --cards must be above 0,
        // while --latency and --rtt accept 0.
        if (std::strcmp(argv[i], "--cards") == 0)
            ok = value(cards) && cards > 0;
        else if (std::strcmp(argv[i], "--latency") == 0)
            ok = value(latency);
        else if (std::strcmp(argv[i], "--rtt") == 0)
            ok = value(rtt);
        else if (std::strcmp(argv[i], "--readers") == 0 && (ok = value(readers) && readers > 0))
            readerCounts.push_back(readers);
        if (!ok) {
            std::fprintf(stderr, "usage: bench_provisioning [--cards N] [--latency MS] [--rtt MS] [--readers N]...\n");
            return 2;
        }
    }
    // The defaults apply only when no --readers was given; the rows follow the order given,
    // repeats included.
    if (readerCounts.empty()) readerCounts = {1, 2, 4};

    TempDir dir;
    std::printf("load average at start: %s\n%d blank ACOS cards, card latency %d ms per command, link RTT %d ms\n",
                LoadAverage().c_str(), cards, latency, rtt);
    std::printf("%7s %9s %10s %8s %9s %9s %9s %10s\n", "readers", "wall s", "cards/min", "speed-up", "TCP/card",
                "TLS/card", "resumed", "peak open");
    // The first row that succeeds sets the baseline, so the speed-up is against one reader only
    // when that row comes first, as it does by default.
    double baseline = 0;
    int status = 0;
    for (int readers : readerCounts) {
        // A service per row, so that its peak of open sessions is the row's.
        TestServiceProcess service(dir / ("state-" + std::to_string(readers)),
                                   {"--rtt-ms", std::to_string(rtt), "--threads", "16"});
        if (!service.Started()) {
            std::fprintf(stderr, "service did not start: %s\n", service.Error().c_str());
            return 1;
        }
        // This process asks the service for its counters over verified TLS too.
        fenrola::testsupport::ScopedEnv bundle("FENROLA_CA_BUNDLE", service.CaFile());
        const Result r = Provision(dir, service, readers, cards, latency);
        // A failed row sets the exit status but does not stop the rows after it; it also never
        // sets the baseline.
        if (!r.ok) {
            std::fprintf(stderr, "%d readers: %d of %d cards activated\n", readers, r.activated, cards);
            status = 1;
            continue;
        }
        // Cards per minute from the summed station time: 8 cards in 120000 ms give 8 / 2 = 4.0.
        const double perMinute = cards / (r.wallMs / 60000.0);
        if (baseline == 0) baseline = perMinute;
        // The per-card figures divide by the cards asked for, not by the activations the service
        // counted.
        std::printf("%7d %9.1f %10.1f %7.2fx %9.2f %9.2f %9.0f %10.0f\n", readers, r.wallMs / 1000, perMinute,
                    perMinute / baseline, r.counts.connections / cards, r.counts.handshakes / cards, r.counts.resumed,
                    r.counts.peakOpen);
        std::fflush(stdout);
    }
    std::printf("load average at end: %s\n", LoadAverage().c_str());
    return status;
}
