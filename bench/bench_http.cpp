// Cost of one request to the activation service as the program makes it:
// the first of an activation (BM_CreateSession: a new TCP connection and
// verified TLS handshake) and a later one over the activation's kept
// connection (BM_PostWithBody). Runs against the testbed service on loopback
// and prints, beside the times, how many connections and handshakes the
// service counted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "lib/http/WebRequest.h"
#include "server/ServerCommunication.h"
#include "support/TestServiceProcess.h"

namespace {

std::unique_ptr<fenrola::testsupport::TestServiceProcess> g_service;

void BM_CreateSession(benchmark::State& state) {
    for (auto _ : state) {
        ServerCommunication server;
        if (!server.CreateSession()) {
            state.SkipWithError("CreateSession failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateSession)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PostWithBody(benchmark::State& state) {
    ServerCommunication server;
    if (!server.CreateSession()) {
        state.SkipWithError("CreateSession failed");
        return;
    }
    for (auto _ : state) {
        int result = 0;
        // A refused contract still makes the full round trip.
        server.CreateContract("UID", "ATU12345678", "a@b.at", "zz", 4.0, result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostWithBody)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintServiceCounts() {
    LibHttp2::WebRequest request;
    request.SetUri(g_service->BaseUrl() + "_status");
    request.SetMethod(LibHttp2::GET);
    if (!request.Execute()) {
        std::fprintf(stderr, "status request failed\n");
        return;
    }
    rapidjson::Document doc;
    doc.Parse(request.GetResponseBodyStr().c_str());
    if (!doc.IsObject() || !doc.HasMember("requests") || !doc.HasMember("connections") ||
        !doc.HasMember("handshakes")) {
        std::fprintf(stderr, "unexpected status answer\n");
        return;
    }
    const double requests = doc["requests"].GetDouble();
    std::printf(
        "service counted: %.0f requests, %.0f TCP connections, %.0f TLS handshakes "
        "(%.2f connections and %.2f handshakes per request)\n",
        requests, doc["connections"].GetDouble(), doc["handshakes"].GetDouble(),
        doc["connections"].GetDouble() / requests, doc["handshakes"].GetDouble() / requests);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    char dir[] = "/tmp/fenrola-bench-http.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    g_service = std::make_unique<fenrola::testsupport::TestServiceProcess>(std::string(dir) + "/state");
    int status = 0;
    if (!g_service->Started()) {
        std::fprintf(stderr, "activation service did not start: %s\n", g_service->Error().c_str());
        status = 1;
    } else {
        setenv("FENROLA_SERVICE_URL", g_service->BaseUrl().c_str(), 1);
        setenv("FENROLA_CA_BUNDLE", g_service->CaFile().c_str(), 1);
        benchmark::RunSpecifiedBenchmarks();
        PrintServiceCounts();
    }
    benchmark::Shutdown();
    g_service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
