// The whole network: 64, 256 and 1,024 nodes on ports of 127.0.0.1, joined
// from 4 seeds in batches and settled; then 200 puts of 64-byte values from
// random nodes and 200 gets of them from other random nodes, one at a time.
// Per size: latencies (put until done, get until the first value and until
// done), success, what all nodes sent per operation, CPU per operation, memory
// and background traffic per node, beside the loopback UDP round trip
// measured in the same run. A Markdown table of each size goes to stderr.
#include "network_measures.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

using namespace dht;
using namespace dht::test;
using namespace bench;
using namespace std::chrono_literals;

namespace {

constexpr size_t OPERATIONS = 200;
constexpr size_t VALUE_SIZE = 64;
/** The longest a single operation may take before it counts as failed. */
constexpr auto OP_LIMIT = 10000ms;

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

/** Kinds of request, as the node's message statistics count them. */
constexpr std::array<const char*, 5> REQUEST_KINDS {"ping", "find", "get", "listen", "put"};

/** What one kind of operation cost, summed over its runs. */
struct Costs {
    std::vector<double> done_us, first_us;
    /** Sequential round trips of the operating node until done and until the first value. */
    std::vector<double> done_trips, first_trips;
    size_t runs {0}, succeeded {0};
    uint64_t requests {0}, datagrams {0}, bytes {0}, datagrams_first {0};
    /** Requests by kind: of the operating node, and of all the others. */
    std::array<uint64_t, REQUEST_KINDS.size()> own {}, others {};
    double cpu_ms {0};
};

/**
 * Round trips one after another in a node's journal up to its event upto: a
 * request sent after a reply of depth d has depth d + 1 (the first ones 1),
 * a reply takes the depth of the latest request to its peer still open.
 */
double roundTrips(const LoopSocket::Journal& j, size_t upto)
{
    std::map<udp::endpoint, std::vector<unsigned>> open;
    unsigned deepest = 0;
    for (size_t i = 0; i < std::min(upto, j.events.size()); ++i) {
        const auto& [sent, peer] = j.events[i];
        auto& waiting = open[peer];
        if (sent) {
            waiting.push_back(deepest + 1);
        } else if (!waiting.empty()) {
            deepest = std::max(deepest, waiting.back());
            waiting.pop_back();
        }
    }
    return deepest;
}

/** Counts what every node sends while the node at who runs one operation. */
class Meter {
public:
    Meter(Swarm& s, size_t who) : s(s), who(who), journal(*s.peers[who].sock->journal)
    {
        // Let what an earlier operation left in flight land first.
        advance(s.io, *s.clock, 0ns);
        requestsSent(s);
        datagrams = datagramsSent(s);
        bytes = bytesSent(s);
        journal.events.clear();
        journal.on = true;
        cpu = cpuMillis();
    }

    /** At the first value: the journal so far and the datagrams sent. */
    void first()
    {
        first_event = journal.events.size();
        first_datagrams = datagramsSent(s) - datagrams;
    }
    void stop(Costs& c, bool done, bool found)
    {
        c.cpu_ms += cpuMillis() - cpu;
        journal.on = false;
        const auto own = s.peers[who].dht->getNodeMessageStats(false);
        for (size_t k = 0; k < own.size() && k < c.own.size(); ++k) {
            c.own[k] += own[k];
            c.requests += own[k];
        }
        for (size_t i = 0; i < s.peers.size(); ++i) {
            const auto st = s.peers[i].dht->getNodeMessageStats(false);
            for (size_t k = 0; k < st.size() && k < c.others.size(); ++k) {
                c.others[k] += st[k];
                c.requests += st[k];
            }
        }
        c.datagrams += datagramsSent(s) - datagrams;
        c.bytes += bytesSent(s) - bytes;
        if (done)
            c.done_trips.push_back(roundTrips(journal, journal.events.size()));
        if (found) {
            c.first_trips.push_back(roundTrips(journal, first_event));
            c.datagrams_first += first_datagrams;
        }
        ++c.runs;
    }

private:
    Swarm& s;
    size_t who;
    LoopSocket::Journal& journal;
    uint64_t datagrams {0}, bytes {0}, first_datagrams {0};
    size_t first_event {0};
    double cpu {0};
};

struct Network {
    Swarm swarm;
    double heap_per_node {0}, resident_per_node {0}, settle_s {0}, background_per_node_s {0};
    size_t tables {0};
};

/** Joins n nodes from 4 seeds and settles them; memory is what the nodes added. */
void build(Network& net, size_t n)
{
    const double heap0 = heapInUse(), rss0 = residentBytes();
    std::mt19937_64 ids(n);
    joinFromSeeds(net.swarm, n, ids, 4, 32);
    net.settle_s = double(settleTables(net.swarm).count());
    net.tables = tableSize(net.swarm);
    net.heap_per_node = (heapInUse() - heap0) / double(n);
    net.resident_per_node = (residentBytes() - rss0) / double(n);

    // Background: a minute of simulated time with nothing asked of the nodes.
    const auto d0 = datagramsSent(net.swarm);
    net.swarm.run(60s);
    net.background_per_node_s = double(datagramsSent(net.swarm) - d0) / 60.0 / double(n);
}

/**
 * Every node pings each node of its table once, as the maintenance of a
 * network older than this one would have: the replies make those nodes good,
 * so that an operation no longer triggers pings of dubious nodes.
 */
void confirmTables(Swarm& s)
{
    for (auto& p : s.peers) {
        std::vector<udp::endpoint> addrs;
        for (const auto& b : p.dht->buckets(AF_INET))
            for (const auto& n : b.nodes)
                addrs.emplace_back(n->getAddr());
        size_t answered = 0;
        for (const auto& a : addrs)
            p.dht->pingNode(a, [&answered](bool) { ++answered; });
        s.runUntil([&] { return answered == addrs.size(); }, 10000ms);
    }
}

/** A node other than avoid. */
size_t pick(std::mt19937_64& rd, size_t n, size_t avoid = SIZE_MAX)
{
    size_t i;
    do
        i = rd() % n;
    while (i == avoid);
    return i;
}

struct Stored {
    InfoHash key;
    Blob data;
    size_t putter;
};

void putAll(Network& net, std::mt19937_64& rd, std::vector<Stored>& stored, Costs& c)
{
    auto& s = net.swarm;
    for (size_t i = 0; i < OPERATIONS; ++i) {
        Stored v {InfoHash::getRandom(rd), Blob(VALUE_SIZE), pick(rd, s.peers.size())};
        for (auto& b : v.data)
            b = static_cast<uint8_t>(rd());
        bool done = false, ok = false;
        Meter meter(s, v.putter);
        const auto t0 = Clock::now();
        Clock::time_point t_done;
        s.peers[v.putter].dht->put(
            v.key, std::make_shared<Value>(ValueType::USER_DATA.id, Blob(v.data)),
            [&](bool success, const std::vector<std::shared_ptr<Node>>&) {
                t_done = Clock::now();
                done = true;
                ok = success;
            },
            time_point::max(), false);
        s.runUntil([&] { return done; }, OP_LIMIT);
        meter.stop(c, done, false);
        if (done)
            c.done_us.push_back(micros(t_done - t0));
        c.succeeded += ok;
        stored.push_back(std::move(v));
    }
}

void getAll(Network& net, std::mt19937_64& rd, const std::vector<Stored>& stored, Costs& c)
{
    auto& s = net.swarm;
    for (const auto& v : stored) {
        bool done = false, found = false;
        const size_t getter = pick(rd, s.peers.size(), v.putter);
        Meter meter(s, getter);
        const auto t0 = Clock::now();
        Clock::time_point t_first, t_done;
        s.peers[getter].dht->get(
            v.key,
            [&](const std::vector<std::shared_ptr<Value>>& vals) {
                for (const auto& val : vals)
                    if (!found && val->data == v.data) {
                        found = true;
                        t_first = Clock::now();
                        meter.first();
                    }
                return true;
            },
            [&](bool, const std::vector<std::shared_ptr<Node>>&) {
                t_done = Clock::now();
                done = true;
            },
            Value::Filter {}, Where {});
        s.runUntil([&] { return done; }, OP_LIMIT);
        meter.stop(c, done, found);
        if (found)
            c.first_us.push_back(micros(t_first - t0));
        if (done)
            c.done_us.push_back(micros(t_done - t0));
        c.succeeded += found;
    }
}

void latencyCounters(benchmark::State& state, const std::string& n, const std::vector<double>& us,
                     const std::vector<double>& trips, double rtt)
{
    if (us.empty())
        return;
    for (auto [q, label] : {std::pair {0.5, "p50"}, {0.95, "p95"}, {1.0, "max"}}) {
        const double v = percentile(us, q);
        state.counters[n + "_" + label + "_us"] = v;
        state.counters[n + "_" + label + "_rtts"] = v / rtt;
    }
    if (!trips.empty())
        state.counters[n + "_trips_p50"] = percentile(trips, 0.5);
}

void costCounters(benchmark::State& state, const std::string& n, const Costs& c)
{
    const double runs = double(std::max<size_t>(c.runs, 1));
    state.counters[n + "_ok_pct"] = 100.0 * double(c.succeeded) / runs;
    state.counters[n + "_requests"] = double(c.requests) / runs;
    state.counters[n + "_datagrams"] = double(c.datagrams) / runs;
    state.counters[n + "_bytes"] = double(c.bytes) / runs;
    state.counters[n + "_cpu_ms"] = c.cpu_ms / runs;
}

std::string cell(const std::vector<double>& us, double q, double rtt)
{
    if (us.empty())
        return "–";
    char buf[64];
    const double v = percentile(us, q);
    snprintf(buf, sizeof buf, "%.2f ms (%.0f)", v / 1000, v / rtt);
    return buf;
}

/** The Markdown tables of one size, as bench/README.md shows them. */
void printTables(size_t n, bool confirmed, const Network& net, double rtt, const Costs& put, const Costs& get)
{
    fprintf(stderr,
            "\n### %zu nodes%s\n\nLoopback round trip %.1f µs; settled after %.0f s (simulated), %zu table entries "
            "in all; resident %.0f KiB and heap %.0f KiB per node; background %.2f datagrams/s per node.\n\n",
            n, confirmed ? ", tables confirmed" : "", rtt, net.settle_s, net.tables, net.resident_per_node / 1024, net.heap_per_node / 1024,
            net.background_per_node_s);
    fprintf(stderr, "| | p50 (× RTT) | p95 (× RTT) | max (× RTT) | round trips p50 | success | requests | "
                    "datagrams | bytes | CPU ms |\n|---|---|---|---|---|---|---|---|---|---|\n");
    auto row = [&](const char* what, const std::vector<double>& us, const std::vector<double>& trips,
                   const Costs& c, bool costs) {
        const double runs = double(std::max<size_t>(c.runs, 1));
        fprintf(stderr, "| %s | %s | %s | %s | %.0f |", what, cell(us, 0.5, rtt).c_str(), cell(us, 0.95, rtt).c_str(),
                cell(us, 1.0, rtt).c_str(), trips.empty() ? 0.0 : percentile(trips, 0.5));
        if (costs)
            fprintf(stderr, " %.1f %% | %.1f | %.1f | %.0f | %.2f |\n", 100.0 * double(c.succeeded) / runs,
                    double(c.requests) / runs, double(c.datagrams) / runs, double(c.bytes) / runs, c.cpu_ms / runs);
        else
            fprintf(stderr, " | | %.1f | | |\n", double(c.datagrams_first) / double(std::max<size_t>(c.succeeded, 1)));
    };
    row("put, until done", put.done_us, put.done_trips, put, true);
    row("get, first value", get.first_us, get.first_trips, get, false);
    row("get, until done", get.done_us, get.done_trips, get, true);

    fprintf(stderr, "\nRequests per operation by kind, of the operating node + of all others:\n\n| |");
    for (auto k : REQUEST_KINDS)
        fprintf(stderr, " %s |", k);
    fprintf(stderr, "\n|---|---|---|---|---|---|\n");
    for (auto [what, c] : {std::pair<const char*, const Costs*> {"put", &put}, {"get", &get}}) {
        const double runs = double(std::max<size_t>(c->runs, 1));
        fprintf(stderr, "| %s |", what);
        for (size_t k = 0; k < REQUEST_KINDS.size(); ++k)
            fprintf(stderr, " %.1f + %.1f |", double(c->own[k]) / runs, double(c->others[k]) / runs);
        fprintf(stderr, "\n");
    }
}

void BM_Network(benchmark::State& state)
{
    const auto n = static_cast<size_t>(state.range(0));
    const bool confirmed = state.range(1) != 0;
    Network net;
    build(net, n);
    if (confirmed)
        confirmTables(net.swarm);
    const double rtt = loopbackRttMicros();
    std::mt19937_64 rd(n + 1);
    Costs put, get;
    for (auto _ : state) {
        std::vector<Stored> stored;
        putAll(net, rd, stored, put);
        getAll(net, rd, stored, get);
    }
    state.counters["rtt_us"] = rtt;
    latencyCounters(state, "put", put.done_us, put.done_trips, rtt);
    latencyCounters(state, "get_first", get.first_us, get.first_trips, rtt);
    latencyCounters(state, "get_done", get.done_us, get.done_trips, rtt);
    costCounters(state, "put", put);
    costCounters(state, "get", get);
    state.counters["heap_per_node_kib"] = net.heap_per_node / 1024;
    state.counters["rss_per_node_kib"] = net.resident_per_node / 1024;
    state.counters["background_dgrams_per_node_s"] = net.background_per_node_s;
    printTables(n, confirmed, net, rtt, put, get);
}
/**
 * Churn: 256 nodes settled, 200 values of an hour-long type put from random
 * nodes, then 10 minutes of simulated time in rounds of 30 seconds; with
 * churn a tenth of the live nodes die each round (no shutdown: they go deaf)
 * and as many fresh nodes join. Afterwards every value is asked for from a
 * random live node. Background traffic is what all live nodes sent per node
 * and second over the 10 minutes, beside the idle minute before.
 */
void BM_NetworkChurn(benchmark::State& state)
{
    const auto n = static_cast<size_t>(state.range(0));
    const bool churn = state.range(1) != 0;
    const ValueType hour(60, "hour", 1h);
    Network net;
    build(net, n);
    auto& s = net.swarm;
    for (auto& p : s.peers)
        p.dht->registerType(hour);
    std::mt19937_64 rd(n + 7);
    std::vector<bool> dead(s.peers.size(), false);
    auto live = [&] {
        size_t i;
        do
            i = rd() % s.peers.size();
        while (dead[i]);
        return i;
    };
    std::vector<std::pair<InfoHash, Value::Id>> stored;
    for (size_t i = 0; i < OPERATIONS; ++i) {
        const auto key = InfoHash::getRandom(rd);
        auto v = std::make_shared<Value>(hour.id, Blob(VALUE_SIZE, uint8_t(i)), Value::Id(i + 1));
        bool done = false;
        s.peers[live()].dht->put(key, v, [&](bool, const std::vector<std::shared_ptr<Node>>&) { done = true; },
                                 time_point::max(), false);
        s.runUntil([&] { return done; }, OP_LIMIT);
        stored.emplace_back(key, v->id);
    }
    // Idle with the values stored: what maintenance costs when nothing changes.
    s.run(2min, 250ms);
    const auto idle_d0 = datagramsSent(s);
    const auto idle_b0 = bytesSent(s);
    s.run(2min, 250ms);
    const double idle_dgrams = double(datagramsSent(s) - idle_d0) / 120.0 / double(n);
    const double idle_bytes = double(bytesSent(s) - idle_b0) / 120.0 / double(n);

    const auto d0 = datagramsSent(s);
    const auto b0 = bytesSent(s);
    const double cpu0 = cpuMillis();
    std::mt19937_64 ids(n + 11);
    for (auto _ : state) {
        for (int round = 0; round < 20; ++round) {
            if (churn) {
                for (size_t k = 0; k < n / 10; ++k) {
                    const auto i = live();
                    *s.peers[i].sock->deaf = true;
                    dead[i] = true;
                }
                for (size_t k = 0; k < n / 10; ++k) {
                    Config cfg;
                    cfg.node_id = InfoHash::getRandom(ids);
                    const auto from = s.peers[live()].addr.port();
                    auto& p = s.add(cfg);
                    dead.push_back(false);
                    p.dht->registerType(hour);
                    p.dht->addBootstrap("127.0.0.1", std::to_string(from));
                }
            }
            s.run(30s, 250ms);
        }
    }
    const double churn_dgrams = double(datagramsSent(s) - d0) / 600.0 / double(n);
    const double churn_bytes = double(bytesSent(s) - b0) / 600.0 / double(n);
    const double cpu_ms = cpuMillis() - cpu0;
    size_t found = 0;
    for (const auto& [key, id] : stored) {
        bool done = false, got = false;
        s.peers[live()].dht->get(
            key,
            [&](const std::vector<std::shared_ptr<Value>>& vals) {
                for (const auto& v : vals)
                    got = got || v->id == id;
                return !got;
            },
            [&](bool, const std::vector<std::shared_ptr<Node>>&) { done = true; }, Value::Filter {}, Where {});
        for (int i = 0; i < 60 && !done; ++i)
            s.run(1s, 250ms);
        found += got;
    }
    uint64_t handed = 0, probes = 0;
    for (auto& p : s.peers) {
        handed += DhtTester::handedOnValues(*p.dht);
        probes += DhtTester::handedOnProbes(*p.dht);
    }
    // Each probe and each put is answered: two datagrams apiece.
    const double maintenance_dgrams = 2.0 * double(handed + probes) / 600.0 / double(n);
    const double found_pct = 100.0 * double(found) / double(stored.size());
    state.counters["found_pct"] = found_pct;
    state.counters["idle_dgrams_per_node_s"] = idle_dgrams;
    state.counters["idle_bytes_per_node_s"] = idle_bytes;
    state.counters["dgrams_per_node_s"] = churn_dgrams;
    state.counters["bytes_per_node_s"] = churn_bytes;
    state.counters["handed_on_values"] = double(handed);
    state.counters["maintenance_dgrams_per_node_s"] = maintenance_dgrams;
    fprintf(stderr,
            "\n| %zu nodes, %s | %.1f %% | %.3f | %.0f | %.3f | %.0f | %.3f | %llu | %llu | %.0f |\n", n,
            churn ? "10 % replaced every 30 s" : "no churn", found_pct, idle_dgrams, idle_bytes, churn_dgrams,
            churn_bytes, maintenance_dgrams, static_cast<unsigned long long>(probes),
            static_cast<unsigned long long>(handed), cpu_ms);
}

// Second argument 1: the tables are confirmed first (see confirmTables).
BENCHMARK(BM_Network)
    ->ArgsProduct({{64, 256, 1024}, {0, 1}})
    ->ArgNames({"nodes", "confirmed"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_NetworkChurn)
    ->ArgsProduct({{256}, {0, 1}})
    ->ArgNames({"nodes", "churn"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
