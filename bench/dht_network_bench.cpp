// The whole network: 64, 256 and 1,024 nodes on ports of 127.0.0.1, joined
// from 4 seeds in batches and settled; then 200 puts of 64-byte values from
// random nodes and 200 gets of them from other random nodes, one at a time.
// Per size: latencies (put until done, get until the first value and until
// done), success, what all nodes sent per operation, CPU per operation, memory
// and background traffic per node, beside the loopback UDP round trip
// measured in the same run. A Markdown table of each size goes to stderr.
#include "network_measures.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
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

/** What one kind of operation cost, summed over its runs. */
struct Costs {
    std::vector<double> done_us, first_us;
    size_t runs {0}, succeeded {0};
    uint64_t requests {0}, datagrams {0}, bytes {0};
    double cpu_ms {0};
};

/** Counts what every node sends between start and stop. */
class Meter {
public:
    explicit Meter(Swarm& s) : s(s) {}

    void start()
    {
        // Let what an earlier operation left in flight land first.
        advance(s.io, *s.clock, 0ns);
        requestsSent(s);
        datagrams = datagramsSent(s);
        bytes = bytesSent(s);
        cpu = cpuMillis();
    }
    void stop(Costs& c)
    {
        c.cpu_ms += cpuMillis() - cpu;
        c.requests += requestsSent(s);
        c.datagrams += datagramsSent(s) - datagrams;
        c.bytes += bytesSent(s) - bytes;
        ++c.runs;
    }

private:
    Swarm& s;
    uint64_t datagrams {0}, bytes {0};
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
    Meter meter(s);
    for (size_t i = 0; i < OPERATIONS; ++i) {
        Stored v {InfoHash::getRandom(rd), Blob(VALUE_SIZE), pick(rd, s.peers.size())};
        for (auto& b : v.data)
            b = static_cast<uint8_t>(rd());
        bool done = false, ok = false;
        meter.start();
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
        meter.stop(c);
        if (done)
            c.done_us.push_back(micros(t_done - t0));
        c.succeeded += ok;
        stored.push_back(std::move(v));
    }
}

void getAll(Network& net, std::mt19937_64& rd, const std::vector<Stored>& stored, Costs& c)
{
    auto& s = net.swarm;
    Meter meter(s);
    for (const auto& v : stored) {
        bool done = false, found = false;
        meter.start();
        const auto t0 = Clock::now();
        Clock::time_point t_first, t_done;
        s.peers[pick(rd, s.peers.size(), v.putter)].dht->get(
            v.key,
            [&](const std::vector<std::shared_ptr<Value>>& vals) {
                for (const auto& val : vals)
                    if (!found && val->data == v.data) {
                        found = true;
                        t_first = Clock::now();
                    }
                return true;
            },
            [&](bool, const std::vector<std::shared_ptr<Node>>&) {
                t_done = Clock::now();
                done = true;
            },
            Value::Filter {}, Where {});
        s.runUntil([&] { return done; }, OP_LIMIT);
        meter.stop(c);
        if (found)
            c.first_us.push_back(micros(t_first - t0));
        if (done)
            c.done_us.push_back(micros(t_done - t0));
        c.succeeded += found;
    }
}

void latencyCounters(benchmark::State& state, const char* name, const std::vector<double>& us, double rtt)
{
    if (us.empty())
        return;
    const std::string n(name);
    for (auto [q, label] : {std::pair {0.5, "p50"}, {0.95, "p95"}, {1.0, "max"}}) {
        const double v = percentile(us, q);
        state.counters[n + "_" + label + "_us"] = v;
        state.counters[n + "_" + label + "_rtts"] = v / rtt;
    }
}

void costCounters(benchmark::State& state, const char* name, const Costs& c)
{
    const std::string n(name);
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
    snprintf(buf, sizeof buf, "%.2f ms (%.1f)", v / 1000, v / rtt);
    return buf;
}

/** One Markdown table per size, as bench/README.md shows them. */
void printTable(size_t n, const Network& net, double rtt, const Costs& put, const Costs& get)
{
    fprintf(stderr, "\n### %zu nodes\n\nloopback round trip %.1f µs; settled after %.0f s simulated, %zu table entries; "
            "heap %.0f KiB and resident %.0f KiB per node; background %.2f datagrams/s per node\n\n",
            n, rtt, net.settle_s, net.tables, net.heap_per_node / 1024, net.resident_per_node / 1024,
            net.background_per_node_s);
    fprintf(stderr, "| | p50 (RTTs) | p95 (RTTs) | max (RTTs) | success | requests | datagrams | bytes | CPU ms |\n"
                    "|---|---|---|---|---|---|---|---|---|\n");
    auto row = [&](const char* what, const std::vector<double>& us, const Costs& c, bool costs) {
        const double runs = double(std::max<size_t>(c.runs, 1));
        fprintf(stderr, "| %s | %s | %s | %s |", what, cell(us, 0.5, rtt).c_str(), cell(us, 0.95, rtt).c_str(),
                cell(us, 1.0, rtt).c_str());
        if (costs)
            fprintf(stderr, " %.1f %% | %.1f | %.1f | %.0f | %.2f |\n", 100.0 * double(c.succeeded) / runs,
                    double(c.requests) / runs, double(c.datagrams) / runs, double(c.bytes) / runs, c.cpu_ms / runs);
        else
            fprintf(stderr, " | | | | |\n");
    };
    row("put, until done", put.done_us, put, true);
    row("get, first value", get.first_us, get, false);
    row("get, until done", get.done_us, get, true);
}

void BM_Network(benchmark::State& state)
{
    const auto n = static_cast<size_t>(state.range(0));
    Network net;
    build(net, n);
    const double rtt = loopbackRttMicros();
    std::mt19937_64 rd(n + 1);
    Costs put, get;
    for (auto _ : state) {
        std::vector<Stored> stored;
        putAll(net, rd, stored, put);
        getAll(net, rd, stored, get);
    }
    state.counters["rtt_us"] = rtt;
    latencyCounters(state, "put", put.done_us, rtt);
    latencyCounters(state, "get_first", get.first_us, rtt);
    latencyCounters(state, "get_done", get.done_us, rtt);
    costCounters(state, "put", put);
    costCounters(state, "get", get);
    state.counters["heap_per_node_kib"] = net.heap_per_node / 1024;
    state.counters["rss_per_node_kib"] = net.resident_per_node / 1024;
    state.counters["background_dgrams_per_node_s"] = net.background_per_node_s;
    printTable(n, net, rtt, put, get);
}
BENCHMARK(BM_Network)->Arg(64)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
