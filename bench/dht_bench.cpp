// Searches toward random ids in a 256-node network on ports of 127.0.0.1,
// after the tables have settled: time until the search is synced with the 8
// closest nodes, requests and datagrams sent per search by all nodes, beside
// the loopback UDP round trip measured in the same run.
#include "../tests/unit/dht_test_support.h"

#include <asio/ip/udp.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <numeric>
#include <random>
#include <vector>

using namespace dht;
using namespace dht::test;
using namespace std::chrono_literals;

namespace {

constexpr size_t NODES = 256;

/** Median round trip of one datagram between two plain UDP sockets on loopback. */
double loopbackRttMicros()
{
    asio::io_context io;
    udp::socket a(io, udp::endpoint(LOOPBACK4, 0));
    udp::socket b(io, udp::endpoint(LOOPBACK4, 0));
    std::array<uint8_t, 64> buf {};
    udp::endpoint from;
    std::vector<double> rtts;
    for (int i = 0; i < 2000; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        a.send_to(asio::buffer(buf), b.local_endpoint());
        b.receive_from(asio::buffer(buf), from);
        b.send_to(asio::buffer(buf), from);
        a.receive_from(asio::buffer(buf), from);
        rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(rtts.begin(), rtts.begin() + rtts.size() / 2, rtts.end());
    return rtts[rtts.size() / 2];
}

uint64_t datagramsSent(const Swarm& s)
{
    uint64_t n = 0;
    for (const auto& p : s.peers)
        n += p.sock->sent;
    return n;
}

/** Requests of every kind sent by all nodes since the last call (reading resets the counters). */
uint64_t requestsSent(Swarm& s)
{
    uint64_t n = 0;
    for (auto& p : s.peers)
        for (auto c : p.dht->getNodeMessageStats(false))
            n += c;
    return n;
}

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

double percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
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
