// Operations posted to one runner from 8 application threads beside the same
// operations called directly on a node's loop, in one run on one local
// network of 16 nodes on 127.0.0.1. Each iteration issues a batch of puts and
// gets both ways, in alternating order, and waits for every done callback:
// the runner through its public operations, the twin (a secure node over the
// engine on a loop and thread of its own, as the runner builds it) from one
// task on its loop. The counters give seconds per batch each way and the
// ratio runner / direct, until all were done and until the node had all.
#include <lorvane/dht.h>
#include <lorvane/dhtrunner.h>
#include <lorvane/securedht.h>
#include <lorvane/udp_socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>
#include <asio/post.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace dht;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Endpoint = DhtRunner::Endpoint;

namespace {

constexpr size_t NODES = 16;
constexpr unsigned THREADS = 8;
/** Operations per batch: half puts, half gets of keys put before. */
constexpr unsigned BATCH = 256;
constexpr unsigned KEYS = 64;

DhtRunner::Config nodeConfig()
{
    DhtRunner::Config c;
    c.secure_config.node_config.max_requests_per_sec = -1;
    c.secure_config.node_config.max_peer_requests_per_sec = -1;
    c.bind_ipv4 = Endpoint(asio::ip::address_v4::loopback(), 0);
    c.bind_ipv6 = Endpoint(asio::ip::address_v6::loopback(), 0);
    return c;
}

/** A node on a loop and thread of its own, called from tasks on that loop. */
struct Twin {
    std::shared_ptr<asio::io_context> loop = std::make_shared<asio::io_context>();
    std::shared_ptr<asio::io_context::strand> strand = std::make_shared<asio::io_context::strand>(*loop);
    std::unique_ptr<SecureDht> node;
    std::thread thread;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*loop);

    Twin()
    {
        const auto c = nodeConfig();
        auto sock = std::make_unique<net::UdpSocket>(strand, c.bind_ipv4, c.bind_ipv6);
        auto engine = std::make_unique<Dht>(strand, std::move(sock), SecureDht::getConfig(c.secure_config));
        node = std::make_unique<SecureDht>(std::move(engine), c.secure_config);
        thread = std::thread([this] { loop->run(); });
    }
    ~Twin()
    {
        asio::post(*strand, [this] { node.reset(); });
        work.reset();
        thread.join();
    }
};

/** The application's threads, started once: each batch hands all of them one job. */
class AppThreads {
public:
    AppThreads()
    {
        for (unsigned t = 0; t < THREADS; ++t)
            threads.emplace_back([this, t] { work(t); });
    }
    ~AppThreads()
    {
        {
            std::lock_guard<std::mutex> lk(lock);
            stop = true;
        }
        cv.notify_all();
        for (auto& t : threads)
            t.join();
    }
    /** Runs job(t) on every thread t and returns once all are through. */
    void run(std::function<void(unsigned)> j)
    {
        std::unique_lock<std::mutex> lk(lock);
        job = std::move(j);
        busy = THREADS;
        ++generation;
        cv.notify_all();
        cv.wait(lk, [this] { return busy == 0; });
    }

private:
    void work(unsigned t)
    {
        uint64_t seen = 0;
        for (;;) {
            std::function<void(unsigned)> j;
            {
                std::unique_lock<std::mutex> lk(lock);
                cv.wait(lk, [&] { return stop || generation != seen; });
                if (stop)
                    return;
                seen = generation;
                j = job;
            }
            j(t);
            std::lock_guard<std::mutex> lk(lock);
            if (--busy == 0)
                cv.notify_all();
        }
    }
    std::mutex lock;
    std::condition_variable cv;
    std::function<void(unsigned)> job;
    unsigned busy {0};
    uint64_t generation {0};
    bool stop {false};
    std::vector<std::thread> threads;
};

struct Network {
    AppThreads app;
    std::vector<std::unique_ptr<DhtRunner>> peers;
    DhtRunner runner;
    Twin twin;

    Network()
    {
        for (size_t i = 0; i < NODES - 2; ++i) {
            peers.emplace_back(std::make_unique<DhtRunner>());
            peers.back()->run(nodeConfig());
        }
        runner.run(nodeConfig());
        const Endpoint first(asio::ip::address_v4::loopback(), peers[0]->getBoundPort(AF_INET));
        for (size_t i = 1; i < peers.size(); ++i)
            peers[i]->bootstrap(first);
        runner.bootstrap(first);
        asio::post(*twin.strand, [this, first] { twin.node->pingNode(first, {}); });
        std::this_thread::sleep_for(5s);
        fprintf(stderr, "runner knows %u nodes\n", runner.getNodesStats(AF_INET, nullptr));
    }
};

Network& network()
{
    static Network* n = new Network;
    return *n;
}

InfoHash keyOf(unsigned i)
{
    return InfoHash::get("bench-key-" + std::to_string(i % KEYS));
}

/** Waits until every done callback of a batch came. */
struct Countdown {
    std::atomic<unsigned> left {0};
    void wait() const
    {
        while (left.load(std::memory_order_acquire) != 0)
            std::this_thread::sleep_for(50us);
    }
};

/** Seconds until every operation of a batch was handed to the node, and until all were done. */
struct Times {
    double issued;
    double done;
};

Times runnerBatch(Network& net, unsigned round)
{
    Countdown c;
    c.left = BATCH;
    std::atomic<double> issued {0};
    const auto start = Clock::now();
    net.app.run([&](unsigned t) {
        for (unsigned i = t; i < BATCH; i += THREADS) {
            DoneCallbackSimple done = [&c](bool) { c.left.fetch_sub(1, std::memory_order_release); };
            if (i % 2 == 0)
                net.runner.put(keyOf(round * BATCH + i), Value(std::string("runner")), std::move(done));
            else
                net.runner.get(keyOf(round * BATCH + i), GetCallback {}, std::move(done));
        }
    });
    // Tasks run in the order posted: once this one runs, so did the batch's.
    std::atomic_bool marked {false};
    net.runner.post([&] {
        issued = std::chrono::duration<double>(Clock::now() - start).count();
        marked = true;
    });
    c.wait();
    while (!marked)
        std::this_thread::yield();
    return {issued, std::chrono::duration<double>(Clock::now() - start).count()};
}

Times directBatch(Network& net, unsigned round)
{
    Countdown c;
    c.left = BATCH;
    std::atomic<double> issued {0};
    const auto start = Clock::now();
    asio::post(*net.twin.strand, [&] {
        auto& node = *net.twin.node;
        for (unsigned i = 0; i < BATCH; ++i) {
            DoneCallback done = [&c](bool, const std::vector<std::shared_ptr<Node>>&) {
                c.left.fetch_sub(1, std::memory_order_release);
            };
            if (i % 2 == 0)
                node.put(keyOf(round * BATCH + i), std::make_shared<Value>(std::string("direct")), std::move(done),
                         time_point::max(), false);
            else
                node.get(keyOf(round * BATCH + i), GetCallback {}, std::move(done), {}, {});
        }
        issued = std::chrono::duration<double>(Clock::now() - start).count();
    });
    c.wait();
    // The issuing task may still be returning when the last done came.
    while (issued.load() == 0)
        std::this_thread::yield();
    return {issued, std::chrono::duration<double>(Clock::now() - start).count()};
}

void BM_PostedBesideDirect(benchmark::State& state)
{
    auto& net = network();
    // Warm-up: the searches of every key exist on both sides.
    runnerBatch(net, 0);
    directBatch(net, 0);
    double posted = 0, direct = 0, posted_issue = 0, direct_issue = 0;
    unsigned round = 1;
    for (auto _ : state) {
        Times p, d;
        if (round % 2) {
            p = runnerBatch(net, round);
            d = directBatch(net, round);
        } else {
            d = directBatch(net, round);
            p = runnerBatch(net, round);
        }
        ++round;
        posted += p.done;
        direct += d.done;
        posted_issue += p.issued;
        direct_issue += d.issued;
        state.SetIterationTime(p.done);
    }
    const double n = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(n * BATCH));
    state.counters["posted_s"] = benchmark::Counter(posted / n);
    state.counters["direct_s"] = benchmark::Counter(direct / n);
    state.counters["ratio"] = benchmark::Counter(direct > 0 ? posted / direct : 0);
    // Until the node has every operation: the posting itself, beside the calls.
    state.counters["posted_issue_s"] = benchmark::Counter(posted_issue / n);
    state.counters["direct_issue_s"] = benchmark::Counter(direct_issue / n);
    state.counters["issue_ratio"] = benchmark::Counter(direct_issue > 0 ? posted_issue / direct_issue : 0);
}
BENCHMARK(BM_PostedBesideDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
