// Cost of whole activations against the testbed service over a slow link.
// The worker runs headless as the unattended mode runs it (emulated cards in
// the testbed module, the service a child process behind a link with the
// given round-trip time). For each family and round-trip time it prints the
// median wall time, the client's CPU time (this process: program and card
// module), what the service counted, and the ratio of the wall time to the
// round-trip floor = wall time at no delay + (requests + 2) x RTT.
//
//   bench_activation [--runs N] [--rtt MS]...      (default 3 runs; 0 50 100 200)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <wx/init.h>

#include "lib/Logging.h"
#include "lib/http/HttpLogging.h"
#include "lib/http/WebRequest.h"
#include "BenchSupport.h"
#include "lib/p11fake/SimCards.h"
#include "lib/scPKCS11Logging.h"
#include "support/TempDir.h"
#include "support/TestServiceProcess.h"
#include "workflow/IssueCardWorkflow.h"

namespace {

using fenrola::testsupport::ScopedEnv;
using fenrola::testsupport::SimCards;
using fenrola::testsupport::TempDir;
using fenrola::testsupport::TestServiceProcess;
using Clock = std::chrono::steady_clock;
using fenrola::bench::Family;
using fenrola::bench::LoadAverage;
using fenrola::bench::Median;

// Holds the service's counters, both as absolute totals and as the difference over one activation.
struct Counts {
    double requests = 0, connections = 0, handshakes = 0, resumed = 0;
};

// ok starts false, so every early return reports a failed run.
struct Run {
    bool ok = false;
    double wallMs = 0, cpuMs = 0;
    Counts counts;
};

// These route the lower libraries' log hooks into logger 0, the same as the program does.
void LogError(const char* text) { Quarvel::LibLogging::GetHandle(0)->LogError(text); }
void LogMessage(const char* text) { Quarvel::LibLogging::GetHandle(0)->LogMessage(text); }
void LogDebug(const char* text) { Quarvel::LibLogging::GetHandle(0)->LogDebug(text); }

// RUSAGE_SELF covers every thread of this process, so the CPU time includes the worker thread and
// the card module.
double CpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The service's totals; its own answer comes over one more connection.
bool ReadCounts(const std::string& baseUrl, Counts& out) {
    LibHttp2::WebRequest request;
    request.SetUri(baseUrl + "_status");
    request.SetMethod(LibHttp2::GET);
    if (!request.Execute() || request.GetStatusCode() != 200) return false;
    rapidjson::Document doc;
    const std::string body = request.GetResponseBodyStr();
    doc.Parse(body.c_str());
    if (!doc.IsObject()) return false;
    for (const char* name : {"requests", "connections", "handshakes", "resumedHandshakes"})
        if (!doc.HasMember(name) || !doc[name].IsNumber()) return false;
    out.requests = doc["requests"].GetDouble();
    out.connections = doc["connections"].GetDouble();
    out.handshakes = doc["handshakes"].GetDouble();
    out.resumed = doc["resumedHandshakes"].GetDouble();
    return true;
}

// Takes the worker's events off its thread and wakes the waiter on the last.
class FinalEvent : public wxEvtHandler {
public:
    // Called from the worker's thread; every event is deleted here. Only the success or error
    // event ends the wait, and it records which of the two arrived.
    void QueueEvent(wxEvent* event) override {
        const wxEventType type = event->GetEventType();
        delete event;
        if (type != wxEVT_ICWF_SUCCESS && type != wxEVT_ICWF_ERROR) return;
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Done = true;
        m_Success = type == wxEVT_ICWF_SUCCESS;
        m_Cv.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // Waits at most five minutes; after a timeout m_Done is still false, so the run counts as
        // failed.
        m_Cv.wait_for(lock, std::chrono::minutes(5), [this] { return m_Done; });
        return m_Done && m_Success;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    bool m_Done = false;
    bool m_Success = false;
};

Run ActivateOnce(const Family& family, const TestServiceProcess& service, int index) {
    Run run;
    SimCards cards;
    // Each run gets newly created emulated cards from the card tool; if the tool fails, the run is
    // returned as failed before any measuring.
    if (!cards.Tool("init 1") || !cards.Tool(std::string("create 0 ") + family.kind)) {
        std::fprintf(stderr, "card tool failed\n");
        return run;
    }
    Counts before, after;
    // The totals are read before the worker starts, so the differences cover this one activation.
    if (!ReadCounts(service.BaseUrl(), before)) {
        std::fprintf(stderr, "status request failed\n");
        return run;
    }

    FinalEvent target;
    // index gives each activation its own number: index 1 becomes "ATU10000001".
    IssueCardWorkflow workflow(&target, "UID", "ATU" + std::to_string(10000000 + index), "bench@example.at");
    const double cpu0 = CpuMs();
    const Clock::time_point t0 = Clock::now();
    if (workflow.Create() != wxTHREAD_NO_ERROR || workflow.Run() != wxTHREAD_NO_ERROR) {
        std::fprintf(stderr, "worker did not start\n");
        return run;
    }
    // The wall time runs from just before the worker starts until the final event or the timeout.
    run.ok = target.Wait();
    run.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    run.cpuMs = CpuMs() - cpu0;
    // The worker is stopped and joined before the second reading, so none of its requests fall
    // after it.
    workflow.Stop();
    workflow.Wait();

    if (!ReadCounts(service.BaseUrl(), after)) {
        std::fprintf(stderr, "status request failed\n");
        run.ok = false;
        return run;
    }
    run.counts.requests = after.requests - before.requests;
    // One connection and one full handshake are taken off, because a status reading's own
    // connection falls between the two totals.
    run.counts.connections = after.connections - before.connections - 1;
    run.counts.handshakes = after.handshakes - before.handshakes - 1;
    run.counts.resumed = after.resumed - before.resumed;
    // A failed run still returns its times and counts.
    if (!run.ok) std::fprintf(stderr, "%s activation failed\n", family.name);
    return run;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::vector<int> rtts;
    for (int i = 1; i < argc; ++i) {
        // --runs is at least 1, so a value that is not a number still gives one run. A negative
        // --rtt becomes 0. Any other argument prints the usage and exits with 2.
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--rtt") == 0 && i + 1 < argc) {
            rtts.push_back(std::max(0, std::atoi(argv[++i])));
        } else {
            std::fprintf(stderr, "usage: bench_activation [--runs N] [--rtt MS]...\n");
            return 2;
        }
    }
    if (rtts.empty()) rtts = {0, 50, 100, 200};
    // The floor needs the wall time at no delay, so 0 is put in front when it is missing; "--rtt
    // 100" gives {0, 100}.
    if (std::find(rtts.begin(), rtts.end(), 0) == rtts.end()) rtts.insert(rtts.begin(), 0);

    if (!wxInitialize()) return 1;
    TempDir dir;
    // For the whole bench, FENROLA_SYSROOT and HOME point into the temporary folder.
    ScopedEnv sysroot("FENROLA_SYSROOT", dir / "root");
    ScopedEnv home("HOME", dir / "home");
    // Logged to a file at the full level, as the program logs.
    Quarvel::LibLogging* log = Quarvel::LibLogging::GetHandle(0);
    log->Init(dir / "bench.log", 10000, false);
    log->Enabled(true);
    Quarvel::scPKCS11Logging::SetErrorLoggingFunc(LogError);
    Quarvel::scPKCS11Logging::SetMessageLoggingFunc(LogMessage);
    LibHttp2::SetErrorLoggingFunc(LogError);
    LibHttp2::SetMessageLoggingFunc(LogMessage);
    LibHttp2::SetDebugLoggingFunc(LogDebug);

    std::printf("load average at start: %s; %d runs each, medians\n", LoadAverage().c_str(), runs);
    std::printf("%-7s %6s %9s %8s %8s %5s %8s %8s %9s %6s\n", "family", "RTT ms", "wall ms", "CPU ms", "requests",
                "TCP", "TLS full", "resumed", "floor ms", "ratio");
    int status = 0;
    int index = 0;
    for (const Family& family : fenrola::bench::kFamilies) {
        // Reset for each family, so every floor uses the 0 ms time of the same family.
        double wallAtZero = 0;
        for (int rtt : rtts) {
            // Each family and RTT gets a new service with its own state folder. If one fails to
            // start, the whole bench stops with 1.
            TestServiceProcess service(dir / ("state-" + std::string(family.kind) + "-" + std::to_string(rtt)),
                                       {"--rtt-ms", std::to_string(rtt)});
            if (!service.Started()) {
                std::fprintf(stderr, "service did not start: %s\n", service.Error().c_str());
                return 1;
            }
            // Both variables are set only while this service exists.
            ScopedEnv url("FENROLA_SERVICE_URL", service.BaseUrl());
            ScopedEnv bundle("FENROLA_CA_BUNDLE", service.CaFile());
            std::vector<double> walls, cpus;
            Counts counts;
            bool ok = true;
            // Runs stop at the first failure; that family and RTT then print no row, and the exit
            // status becomes 1.
            for (int r = 0; r < runs && ok; ++r) {
                const Run run = ActivateOnce(family, service, ++index);
                ok = run.ok;
                walls.push_back(run.wallMs);
                cpus.push_back(run.cpuMs);
                // The counts come from the last run, not a median.
                counts = run.counts;
            }
            if (!ok) {
                status = 1;
                continue;
            }
            const double wall = Median(walls);
            if (rtt == 0) wallAtZero = wall;
            // Example: 900 ms at no delay, 12 requests and an RTT of 100 give 900 + 14 × 100 =
            // 2300 ms; a wall time of 2760 then gives a ratio of 1.20.
            const double floor = wallAtZero + (counts.requests + 2) * rtt;
            std::printf("%-7s %6d %9.0f %8.0f %8.0f %5.0f %8.0f %8.0f %9.0f %6.2f\n", family.name, rtt, wall,
                        Median(cpus), counts.requests, counts.connections, counts.handshakes - counts.resumed,
                        counts.resumed, floor, wall / floor);
            // Flushing makes each row appear as soon as its runs finish.
            std::fflush(stdout);
        }
    }
    std::printf("load average at end: %s\n", LoadAverage().c_str());
    // The library hooks are cleared before the logger is disabled and the toolkit shut down.
    LibHttp2::SetErrorLoggingFunc(nullptr);
    LibHttp2::SetMessageLoggingFunc(nullptr);
    LibHttp2::SetDebugLoggingFunc(nullptr);
    log->Enabled(false);
    wxUninitialize();
    return status;
}
