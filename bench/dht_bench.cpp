// Searches toward random ids in a 256-node network on ports of 127.0.0.1,
// after the tables have settled: time until the search is synced with the 8
// closest nodes, requests and datagrams sent per search by all nodes, beside
// the loopback UDP round trip measured in the same run.
#include "network_measures.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <numeric>
#include <random>
#include <vector>

using namespace dht;
using namespace dht::test;
using namespace bench;
using namespace std::chrono_literals;

namespace {

constexpr size_t NODES = 256;

Swarm& settledSwarm()
{
    static Swarm* s = [] {
        auto* sw = new Swarm;
        for (size_t i = 0; i < NODES; ++i)
            sw->add();
        for (size_t i = 1; i < NODES; ++i)
            sw->peers[i].dht->addBootstrap("127.0.0.1", std::to_string(sw->peers[0].addr.port()));
        sw->run(180s, 500ms);
        const auto t0 = std::chrono::steady_clock::now();
        const bool meshed = sw->meshPing();
        fprintf(stderr, "ping mesh %s in %.1f s\n", meshed ? "answered" : "NOT answered",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        sw->run(10s, 500ms);
        return sw;
    }();
    return *s;
}

void BM_SearchToSynced(benchmark::State& state)
{
    auto& s = settledSwarm();
    const double rtt = loopbackRttMicros();
    std::mt19937_64 rd(2024);
    std::vector<double> times;
    uint64_t requests = 0, searcher_finds = 0, datagrams = 0, exact = 0, searches = 0;
    for (auto _ : state) {
        const size_t who = rd() % NODES;
        auto& searcher = *s.peers[who].dht;
        const auto target = InfoHash::getRandom(rd);
        s.io.poll();
        s.io.restart();
        requestsSent(s);
        const auto d0 = datagramsSent(s);
        const auto t0 = std::chrono::steady_clock::now();
        auto sr = searcher.search(target, AF_INET);
        // Done: a step found the 8 closest good nodes synced and nothing left to ask.
        s.runUntil([&] { return sr->done; }, 10000ms);
        const auto t1 = std::chrono::steady_clock::now();
        const auto own = searcher.getNodeMessageStats(false);
        searcher_finds += own[1];
        requests += own[1] + requestsSent(s) + std::accumulate(own.begin(), own.end(), 0u) - own[1];
        datagrams += datagramsSent(s) - d0;
        times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        exact += sr->isSynced(searcher.time()) && firstGood(*sr, TARGET_NODES) == s.closest(target, TARGET_NODES, who);
        ++searches;
    }
    const double p50 = percentile(times, 0.5), p95 = percentile(times, 0.95);
    state.counters["rtt_us"] = rtt;
    state.counters["p50_us"] = p50;
    state.counters["p95_us"] = p95;
    state.counters["p50_rtts"] = p50 / rtt;
    state.counters["p95_rtts"] = p95 / rtt;
    state.counters["requests"] = double(requests) / searches;
    state.counters["searcher_finds"] = double(searcher_finds) / searches;
    state.counters["datagrams"] = double(datagrams) / searches;
    state.counters["exact8_pct"] = 100.0 * exact / searches;
}
BENCHMARK(BM_SearchToSynced)->Iterations(200)->Unit(benchmark::kMicrosecond);

} // namespace
