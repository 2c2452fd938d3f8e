// Throughput of the logging library: one line per iteration, from one and
// from several threads at once (each line takes the logger's lock and is
// flushed), with and without rotation by entries.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "lib/Logging.h"

namespace {

std::string BenchDir() {
    static const std::string dir = [] {
        std::string pattern = "/tmp/fenrola-bench.XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    return dir;
}

Quarvel::LibLogging* NewLogger(const std::string& name, bool rotate) {
    Quarvel::LibLogging* log = Quarvel::LibLogging::GetHandle(Quarvel::LibLogging::Register());
    log->Init(BenchDir() + "/" + name, 10000, false);
    log->LogRotation(rotate, 10000);
    log->Enabled(true);
    return log;
}

void BM_LogMessage(benchmark::State& state) {
    static Quarvel::LibLogging* log = nullptr;
    if (state.thread_index() == 0 && !log) log = NewLogger("plain", false);
    const std::string line(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) log->LogMessage(line);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LogMessage)->Arg(40)->Arg(400)->Threads(1)->Threads(4)->UseRealTime();

void BM_LogMessageRotating(benchmark::State& state) {
    static Quarvel::LibLogging* log = nullptr;
    if (state.thread_index() == 0 && !log) log = NewLogger("rotating", true);
    for (auto _ : state) log->LogMessage("a line of an activation log with a few words");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessageRotating)->Threads(1)->Threads(4)->UseRealTime();

// A logger below its threshold: the cost of a call that writes nothing.
void BM_LogDebugFiltered(benchmark::State& state) {
    static Quarvel::LibLogging* log = [] {
        Quarvel::LibLogging* l = NewLogger("filtered", false);
        l->SetLoggingLevel(Quarvel::LOG_LEVEL_MESSAGE);
        return l;
    }();
    for (auto _ : state) log->LogDebug("not written");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogDebugFiltered);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(BenchDir(), ec);
    return 0;
}
