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

/** Takes the answers of a node and drops them. */
class SinkSocket : public net::DatagramSocket {
public:
    std::error_code sendTo(const uint8_t*, size_t, const udp::endpoint&) override { return {}; }
    void setOnReceive(const OnReceive&) override {}
    bool hasIPv4() const override { return true; }
    bool hasIPv6() const override { return false; }
    udp::endpoint getBound(unsigned short) const override { return {LOOPBACK4, 4000}; }
    void stop() override {}
};

/**
 * A ping through the receive path of three nodes: one that holds no search,
 * one that holds 2,000 finished searches, one 20,000 (each a search of a node
 * that knew no other end, done at once, as a busy node holds them for an
 * hour). Batches alternate between the nodes so that all see the same load;
 * the ratios are against the node without search.
 */
void BM_DatagramCostWithHeldSearches(benchmark::State& state)
{
    static const size_t HELD[] {0, 2000, 20000};
    asio::io_context io;
    auto strand = std::make_shared<Strand>(io);
    auto clock = std::make_shared<net::EngineClock>();
    Config cfg;
    cfg.max_requests_per_sec = -1;
    cfg.max_peer_requests_per_sec = -1;
    cfg.max_searches = 30000;
    std::mt19937_64 rd(12);
    std::vector<std::unique_ptr<Dht>> nodes;
    for (auto held : HELD) {
        nodes.push_back(std::make_unique<Dht>(strand, std::make_unique<SinkSocket>(), cfg, nullptr, clock));
        for (size_t i = 0; i < held; ++i)
            nodes.back()->search(InfoHash::getRandom(rd), AF_INET);
    }
    advance(io, *clock, 5s);
    for (auto& d : nodes)
        for (const auto& e : d->searches(AF_INET))
            if (!e.second->done)
                state.SkipWithError("held searches not all done");
    Dht pinger(strand, std::make_unique<SinkSocket>(), cfg, nullptr, clock);
    msgpack::sbuffer buf;
    DhtTester::engine(pinger).packPing(buf, 77);
    const Blob ping(reinterpret_cast<const uint8_t*>(buf.data()), reinterpret_cast<const uint8_t*>(buf.data()) + buf.size());
    const udp::endpoint from {LOOPBACK4, 5000};
    constexpr int BATCH = 500;
    auto batch = [&](Dht& d) {
        auto& engine = DhtTester::engine(d);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < BATCH; ++i)
            engine.processMessage(ping.data(), ping.size(), from);
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / BATCH;
    };
    for (auto& d : nodes)
        batch(*d);
    std::vector<double> total(nodes.size(), 0.0);
    size_t round = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < nodes.size(); ++k) {
            const size_t i = (k + round) % nodes.size();
            total[i] += batch(*nodes[i]);
        }
        ++round;
    }
    state.counters["us_0"] = total[0] / round;
    state.counters["us_2000"] = total[1] / round;
    state.counters["us_20000"] = total[2] / round;
    state.counters["ratio_2000"] = total[1] / total[0];
    state.counters["ratio_20000"] = total[2] / total[0];
    state.counters["ratio_20000_2000"] = total[2] / total[1];
}
BENCHMARK(BM_DatagramCostWithHeldSearches)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
