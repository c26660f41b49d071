// 65,536 empty tasks through ThreadPool (limits 1, 4 and 16) and through an
// Executor of limit 8, each batch beside asio::thread_pool with as many threads
// posting the same tasks. Every iteration runs one batch of each, alternately, so
// both see the same machine; the counters give nanoseconds per task and the ratio
// (ThreadPool / asio: below 1 is faster than asio).
#include <lorvane/thread_pool.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

constexpr size_t TASKS = 65536;

using Clock = std::chrono::steady_clock;

// The tasks only count themselves, so that the batch's end can be seen.
struct Batch {
    std::atomic<size_t> done {0};

    template <typename Post>
    double run(Post&& post)
    {
        done.store(0, std::memory_order_relaxed);
        const auto start = Clock::now();
        for (size_t i = 0; i < TASKS; ++i)
            post([this] { done.fetch_add(1, std::memory_order_relaxed); });
        while (done.load(std::memory_order_acquire) != TASKS)
            std::this_thread::yield();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

template <typename Post>
void compare(benchmark::State& state, unsigned threads, Post&& post)
{
    asio::thread_pool baseline(threads);
    auto postAsio = [&](auto&& task) { asio::post(baseline, std::move(task)); };
    Batch batch;
    // Warm-up: the pool starts its workers on demand.
    batch.run(post);
    batch.run(postAsio);

    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const double t = batch.run(post);
        ours += t;
        theirs += batch.run(postAsio);
        state.SetIterationTime(t);
    }
    baseline.join();

    const double tasks = static_cast<double>(state.iterations()) * TASKS;
    state.SetItemsProcessed(static_cast<int64_t>(tasks));
    state.counters["ns_per_task"] = ours * 1e9 / tasks;
    state.counters["asio_ns_per_task"] = theirs * 1e9 / tasks;
    state.counters["ratio"] = ours / theirs;
}

void BM_ThreadPool(benchmark::State& state)
{
    const auto limit = static_cast<unsigned>(state.range(0));
    dht::ThreadPool pool(limit);
    compare(state, limit, [&](auto&& task) { pool.run(std::move(task)); });
}
BENCHMARK(BM_ThreadPool)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Executor8(benchmark::State& state)
{
    dht::ThreadPool pool(8);
    auto executor = std::make_shared<dht::Executor>(pool, 8);
    compare(state, 8, [&](auto&& task) { executor->run(std::move(task)); });
}
BENCHMARK(BM_Executor8)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace
