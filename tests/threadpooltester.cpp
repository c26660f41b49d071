// Scenario suite of the thread pool, its executors and execution contexts: every
// task runs, executors keep to their limits, and a context waits for its tasks.
// Each scenario gives N tasks and compares a counter with N; a lost or repeated
// task shows as a counter that differs from N.
#include "threadpooltester.h"

#include <lorvane/thread_pool.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace test {

CPPUNIT_TEST_SUITE_REGISTRATION(ThreadPoolTester);

namespace {

constexpr uint32_t N = 64 * 1024;

using clock = std::chrono::steady_clock;

// Sleeps in steps of 10 ms while done() is false and the time limit has not passed;
// the caller's assertion then tells a slow run from a lost task.
template <typename Done>
void waitFor(Done done, clock::duration limit)
{
    const auto start = clock::now();
    while (!done() && clock::now() - start < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

void ThreadPoolTester::testThreadPool()
{
    dht::ThreadPool pool(16);
    std::atomic_uint count {0};

    for (uint32_t i = 0; i < N; i++)
        pool.run([&] { count++; });

    waitFor([&] { return count == N; }, std::chrono::seconds(10));

    // Nothing runs once the pool has joined: the counter is final, also after a
    // time-out, when a lost task leaves it below N and a repeated one above.
    pool.join();

    CPPUNIT_ASSERT_EQUAL(N, count.load());
}

void ThreadPoolTester::testExecutor()
{
    dht::ThreadPool pool(8);
    auto executor1 = std::make_shared<dht::Executor>(pool, 1);
    auto executor4 = std::make_shared<dht::Executor>(pool, 4);
    auto executor8 = std::make_shared<dht::Executor>(pool, 8);

    // The limit-1 executor never overlaps two of its tasks, so a plain counter is
    // enough; overlapping tasks would lose increments. The loop below must not read it
    // while tasks run, so each task also raises an atomic count of finished ones.
    uint32_t count1 {0};
    std::atomic_uint done1 {0};
    std::atomic_uint count4 {0};
    std::atomic_uint count8 {0};

    for (uint32_t i = 0; i < N; i++) {
        executor1->run([&] { count1++; done1++; });
        executor4->run([&] { count4++; });
        executor8->run([&] { count8++; });
    }

    waitFor([&] { return done1 == N && count4 == N && count8 == N; }, std::chrono::seconds(20));

    executor1.reset();
    executor4.reset();
    executor8.reset();
    // Even after a time-out no task runs past this point, so count1 is read safely.
    pool.join();
    CPPUNIT_ASSERT_EQUAL(N, count1);
    CPPUNIT_ASSERT_EQUAL(N, count4.load());
    CPPUNIT_ASSERT_EQUAL(N, count8.load());
}

void ThreadPoolTester::testContext()
{
    std::atomic_uint count {0};

    {
        // The context's destruction is the only wait: it returns once every task ran,
        // on the process-wide pool for computation.
        dht::ExecutionContext ctx(dht::ThreadPool::computation());
        for (uint32_t i = 0; i < N; i++)
            ctx.run([&] { count++; });
    }

    // No wait here: a context that returned early leaves the counter below N.
    CPPUNIT_ASSERT_EQUAL(N, count.load());
}

} // namespace test
