// Echo throughput and connection set-up rate of the completion-port layer, over loopback.
// Run: build/bin/echo_bench  (Google Benchmark flags apply, e.g. --benchmark_filter=Setup)

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/ZQEchoServer.h"
#include "tests/support/ZQSocketTestUtil.h"

using namespace zqtest;

namespace {

// Every connection sends a block and reads it back, from a few driver threads at once.
void BM_EchoThroughput(benchmark::State& state) {
    const int connections = int(state.range(0));
    const size_t block = size_t(state.range(1));
    platformRaiseFileLimit();
    ZQEchoAdaptor server;
    if (!server.start()) {
        state.SkipWithError("the echo server did not start");
        return;
    }
    std::vector<PlatformSocketHandle> peers;
    for (int i = 0; i < connections; ++i)
        peers.push_back(connectLoopback(server.port()));
    const int drivers = connections < 8 ? connections : 8;
    const std::vector<char> data = pattern(block, 1);
    for (auto _ : state) {
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int d = 0; d < drivers; ++d) {
            threads.emplace_back([&, d] {
                std::vector<char> got;
                for (int i = d; i < connections; i += drivers)
                    if (!sendAll(peers[i], data))
                        failures.fetch_add(1);
                for (int i = d; i < connections; i += drivers)
                    if (!recvAll(peers[i], got, block))
                        failures.fetch_add(1);
            });
        }
        for (auto& t : threads)
            t.join();
        if (failures.load()) {
            state.SkipWithError("an echo failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * connections * int64_t(block) * 2);
    for (auto s : peers)
        platformCloseSocket(s);
    server.stop();
}
BENCHMARK(BM_EchoThroughput)->Args({1, 1 << 20})->Args({64, 64 << 10})->Args({1000, 4096})->UseRealTime();

// Connect, echo a few bytes, close: the full life of a short connection through the listener.
void BM_ConnectionSetup(benchmark::State& state) {
    ZQEchoAdaptor server;
    if (!server.start()) {
        state.SkipWithError("the echo server did not start");
        return;
    }
    const std::vector<char> data = pattern(16, 2);
    std::vector<char> got;
    for (auto _ : state) {
        PlatformSocketHandle s = connectLoopback(server.port());
        if (s == kInvalidSocket || !sendAll(s, data) || !recvAll(s, got, data.size())) {
            state.SkipWithError("a connection failed");
            break;
        }
        platformCloseSocket(s);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    server.stop();
}
BENCHMARK(BM_ConnectionSetup)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
