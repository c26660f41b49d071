// Thread pool, executors and execution contexts.
// ctest-labels: tsan
#include <lorvane/thread_pool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using dht::ExecutionContext;
using dht::Executor;
using dht::ThreadPool;

namespace {

// Threads of this process, as the kernel counts them: the pool's size as a user
// sees it, with no look at its insides.
size_t processThreads()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoul(line.substr(8));
    throw std::runtime_error("no thread count in /proc/self/status");
}

// The thread count to measure a pool against. A sanitizer's runtime starts a helper
// thread along with the process's first thread, so one is made before counting.
size_t baseThreads()
{
    std::thread([] {}).join();
    return processThreads();
}

// A gate that tasks wait on until the test opens it.
class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> lk(m_);
        open_ = true;
        cv_.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ {false};
};

template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs f on its own thread and tells whether it returned within the limit. A hung f
// is left behind (detached) so that the test fails instead of hanging.
bool returnsWithin(std::function<void()> f, std::chrono::milliseconds limit)
{
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    std::thread([f = std::move(f), done] {
        f();
        done->set_value();
    }).detach();
    return future.wait_for(limit) == std::future_status::ready;
}

// Stderr of what f does; f must return only after the pool has written its report.
std::string stderrOf(const std::function<void()>& f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// Gives the pool tasks that block on the gate, one at a time and each once the one
// before it has started, and returns how many run at once. Every worker then holds one
// task, so that is how many threads the pool grew to. Tasks counted in ran.
size_t fillPool(ThreadPool& pool, size_t atMost, Gate& gate, std::atomic<size_t>& started, std::atomic<size_t>& ran)
{
    for (size_t i = 0; i < atMost; ++i) {
        pool.run([&] {
            ++started;
            gate.pass();
            ++ran;
        });
        if (!eventually([&] { return started == i + 1; }, 1s))
            break;
    }
    return started;
}

} // namespace

TEST(ThreadPool, GrowsOnDemandToItsLimitAndNeverShrinks)
{
    for (size_t limit : {1u, 4u, 16u}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const size_t base = baseThreads();
        Gate gate;
        std::atomic<size_t> started {0}, ran {0};
        {
            ThreadPool pool(limit);
            EXPECT_EQ(base, processThreads()) << "no thread before the first task";
            // One task more than the limit: it waits for a free worker.
            for (size_t i = 0; i <= limit; ++i) {
                pool.run([&] {
                    ++started;
                    gate.pass();
                    ++ran;
                });
                EXPECT_EQ(base + std::min(i + 1, limit), processThreads()) << "after task " << i;
                if (i < limit) {
                    ASSERT_TRUE(eventually([&] { return started == i + 1; }));
                }
            }
            gate.open();
            ASSERT_TRUE(eventually([&] { return ran == limit + 1; }));
            EXPECT_EQ(base + limit, processThreads()) << "idle workers stay";
        }
        EXPECT_EQ(base, processThreads()) << "destruction joins every worker";
    }
}

TEST(ThreadPool, DefaultLimit)
{
    struct Case {
        unsigned hardware, limit;
    };
    for (const Case& c : std::vector<Case> {{0, 4}, {1, 4}, {4, 4}, {6, 6}, {64, 64}}) {
        EXPECT_EQ(c.limit, ThreadPool::defaultThreadLimit(c.hardware)) << "hardware " << c.hardware;
    }
}

TEST(ThreadPool, ProcessWidePoolsAndTheirLimits)
{
    struct Case {
        const char* name;
        ThreadPool& pool;
        size_t limit;
    };
    const std::vector<Case> cases {
        {"computation", ThreadPool::computation(),
         ThreadPool::defaultThreadLimit(std::thread::hardware_concurrency())},
        {"io", ThreadPool::io(), dht::IO_THREADS_MAX},
    };
    EXPECT_EQ(512u, dht::IO_THREADS_MAX);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        std::atomic<size_t> started {0}, ran {0};
        EXPECT_EQ(c.limit, fillPool(c.pool, c.limit + 1, gate, started, ran));
        gate.open();
        EXPECT_TRUE(eventually([&] { return ran == c.limit + 1; }));
    }
    EXPECT_EQ(&ThreadPool::computation(), &cases[0].pool);
    EXPECT_EQ(&ThreadPool::io(), &cases[1].pool);
}

TEST(ThreadPool, EmptyTaskIsDroppedAndStartsNoThread)
{
    const size_t base = baseThreads();
    ThreadPool pool(4);
    const std::string err = stderrOf([&] {
        pool.run({});
        std::function<void()> empty;
        pool.run(std::move(empty));
    });
    EXPECT_EQ(base, processThreads());
    EXPECT_EQ("", err);

    std::atomic_bool ran {false};
    pool.run([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(ThreadPool, ManyTasksAtOnceEachRunOnceWithinTheLimit)
{
    constexpr size_t N = 65536;
    const size_t base = baseThreads();
    std::vector<std::atomic_uint> runs(N);
    std::mutex idsLock;
    std::set<std::thread::id> ids;
    std::atomic<size_t> done {0};
    {
        ThreadPool pool(16);
        for (size_t i = 0; i < N; ++i)
            pool.run([&, i] {
                if (runs[i]++ == 0 && i % 64 == 0) {
                    std::lock_guard<std::mutex> lk(idsLock);
                    ids.insert(std::this_thread::get_id());
                }
                ++done;
            });
        ASSERT_TRUE(eventually([&] { return done == N; }, 60s));
        // Workers never end before the pool stops, so the count now is the peak.
        EXPECT_LE(processThreads(), base + 16);
        EXPECT_GE(processThreads(), base + 1);
    }
    EXPECT_LE(ids.size(), 16u);
    EXPECT_EQ(N, static_cast<size_t>(std::count(runs.begin(), runs.end(), 1u)));
}

TEST(ThreadPool, StopDropsQueuedTasksLetsRunningOnesFinishAndRefusesLaterOnes)
{
    ThreadPool pool(1);
    Gate gate;
    std::atomic_bool started {false}, finished {false}, queuedRan {false}, laterRan {false};
    auto token = std::make_shared<int>(0);

    pool.run([&] {
        started = true;
        gate.pass();
        finished = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    for (int i = 0; i < 3; ++i)
        pool.run([&, token] { queuedRan = true; });
    EXPECT_EQ(4, token.use_count());

    pool.stop();
    EXPECT_EQ(1, token.use_count()) << "queued tasks are destroyed at once";
    pool.run([&, token] { laterRan = true; });
    EXPECT_EQ(1, token.use_count()) << "a stopped pool keeps nothing";

    gate.open();
    pool.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(queuedRan);
    EXPECT_FALSE(laterRan);

    pool.join(); // a second join has nothing left to wait for
}

TEST(ThreadPool, ThrowingTaskIsReportedAndTheWorkerGoesOn)
{
    struct Case {
        const char* name;
        std::function<void()> task;
        std::string report;
    };
    const std::vector<Case> cases {
        {"standard exception", [] { throw std::runtime_error("boom"); }, "Exception running task: boom\n"},
        {"other type", [] { throw 42; }, "Exception running task: unknown exception\n"},
    };
    ThreadPool pool(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic_bool after {false};
        const std::string err = stderrOf([&] {
            pool.run(std::function<void()>(c.task));
            // One worker: the next task runs once the report is written.
            pool.run([&] { after = true; });
            ASSERT_TRUE(eventually([&] { return after.load(); }));
        });
        EXPECT_EQ(c.report, err);
    }
}

TEST(Executor, LimitOneRunsTasksOneAfterAnotherInOrder)
{
    ThreadPool pool(8);
    auto executor = std::make_shared<Executor>(pool, 1);
    constexpr int N = 2000;
    // Written without a lock: overlapping tasks would show as a data race under
    // ThreadSanitizer and as a wrong order here.
    std::vector<int> order;
    std::atomic_int done {0};
    for (int i = 0; i < N; ++i)
        executor->run([&, i] {
            order.push_back(i);
            ++done;
        });
    ASSERT_TRUE(eventually([&] { return done == N; }));
    std::vector<int> expected(N);
    for (int i = 0; i < N; ++i)
        expected[i] = i;
    EXPECT_EQ(expected, order);
}

TEST(Executor, NeverRunsMoreThanItsLimitAtOnce)
{
    ThreadPool pool(16);
    for (uint32_t limit : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        auto executor = std::make_shared<Executor>(pool, limit);
        std::atomic_uint active {0}, peak {0}, done {0};
        const uint32_t n = 12 * limit;
        for (uint32_t i = 0; i < n; ++i)
            executor->run([&] {
                const unsigned now = ++active;
                unsigned seen = peak;
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                // Held until the whole limit runs (or briefly, for the last few).
                eventually([&] { return active >= limit; }, 50ms);
                --active;
                ++done;
            });
        ASSERT_TRUE(eventually([&] { return done == n; }));
        EXPECT_LE(peak.load(), limit);
        EXPECT_EQ(limit, peak.load()) << "the executor uses its whole limit";
    }
}

TEST(Executor, DestroyedExecutorDropsWaitingTasksAndLetsStartedOnesFinish)
{
    ThreadPool pool(4);
    auto executor = std::make_shared<Executor>(pool, 1);
    Gate gate;
    std::atomic_bool started {false}, finished {false}, waitingRan {false};
    auto token = std::make_shared<int>(0);

    executor->run([&] {
        started = true;
        gate.pass();
        finished = true;
    });
    for (int i = 0; i < 3; ++i)
        executor->run([&, token] { waitingRan = true; });
    ASSERT_TRUE(eventually([&] { return started.load(); }));

    executor.reset();
    EXPECT_EQ(1, token.use_count()) << "waiting tasks are destroyed with the executor";
    gate.open();
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    pool.join();
    EXPECT_FALSE(waitingRan);
}

TEST(Executor, FailingTaskIsReportedAndReleasesItsSlot)
{
    struct Case {
        const char* name;
        std::function<void()> task;
        std::string report;
    };
    const std::vector<Case> cases {
        {"empty task", {}, std::string("Exception running task: ") + std::bad_function_call().what() + "\n"},
        {"standard exception", [] { throw std::logic_error("bad"); }, "Exception running task: bad\n"},
        {"other type", [] { throw "text"; }, "Exception running task: unknown exception\n"},
    };
    ThreadPool pool(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto executor = std::make_shared<Executor>(pool, 1);
        std::atomic_bool after {false};
        const std::string err = stderrOf([&] {
            executor->run(std::function<void()>(c.task));
            // Runs only once the failed task has given its single slot back.
            executor->run([&] { after = true; });
            ASSERT_TRUE(eventually([&] { return after.load(); }));
        });
        // The pool's worker must not report the same failure a second time.
        EXPECT_EQ(c.report, err);
    }
}

TEST(Executor, OnAStoppedPoolNothingRuns)
{
    ThreadPool pool(4);
    pool.stop();
    auto executor = std::make_shared<Executor>(pool, 2);
    std::atomic_int ran {0};
    auto token = std::make_shared<int>(0);
    for (int i = 0; i < 5; ++i)
        executor->run([&, token] { ++ran; });
    // The pool dropped the started ones; the rest wait in the executor until it dies.
    EXPECT_EQ(4, token.use_count());
    executor.reset();
    EXPECT_EQ(1, token.use_count());
    EXPECT_EQ(0, ran);
}

TEST(Executor, TaskMayRunFurtherTasksOnItsOwnExecutor)
{
    ThreadPool pool(4);
    auto executor = std::make_shared<Executor>(pool, 2);
    std::atomic_int done {0};
    for (int i = 0; i < 100; ++i)
        executor->run([&] {
            executor->run([&] { ++done; });
            ++done;
        });
    EXPECT_TRUE(eventually([&] { return done == 200; }));
}

TEST(ExecutionContext, DestructionWithNothingGivenReturnsAtOnce)
{
    // The pool's only worker is busy: a context that waited for the pool would hang.
    ThreadPool pool(1);
    Gate gate;
    pool.run([&] { gate.pass(); });
    EXPECT_TRUE(returnsWithin([&] { ExecutionContext ctx(pool); }, 5s));
    gate.open();
}

TEST(ExecutionContext, DestructionWaitsForEveryGivenTask)
{
    ThreadPool pool(4);
    Gate gate;
    std::atomic_int done {0};
    auto ctx = std::make_unique<ExecutionContext>(pool);
    constexpr int N = 100;
    for (int i = 0; i < N; ++i)
        ctx->run([&] {
            gate.pass();
            ++done;
        });
    std::atomic_bool returned {false};
    std::thread destroyer([&] {
        ctx.reset();
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "returned while tasks were still held at the gate";
    gate.open();
    destroyer.join();
    EXPECT_EQ(N, done);
}

TEST(ExecutionContext, WaitsAlsoForTasksGivenByItsTasks)
{
    std::atomic_int done {0};
    constexpr int N = 1000;
    {
        ExecutionContext ctx(ThreadPool::computation());
        for (int i = 0; i < N; ++i)
            ctx.run([&] {
                ctx.run([&] { ++done; });
                ++done;
            });
    }
    EXPECT_EQ(2 * N, done);
}

TEST(ExecutionContext, ThrowingTaskIsReportedAndDoesNotHoldDestruction)
{
    struct Case {
        const char* name;
        std::function<void()> task;
        std::string report;
    };
    const std::vector<Case> cases {
        {"standard exception", [] { throw std::runtime_error("ctx"); }, "Exception running task: ctx\n"},
        {"other type", [] { throw 7; }, "Exception running task: unknown exception\n"},
    };
    ThreadPool pool(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic_int ran {0};
        const std::string err = stderrOf([&] {
            EXPECT_TRUE(returnsWithin(
                [&] {
                    ExecutionContext ctx(pool);
                    ctx.run(std::function<void()>(c.task));
                    ctx.run([&] { ++ran; });
                },
                10s));
        });
        EXPECT_EQ(1, ran);
        EXPECT_EQ(c.report, err);
    }
}

TEST(ExecutionContext, TasksDroppedByAStoppedPoolDoNotHoldDestruction)
{
    // Refused at once by a pool that had already stopped.
    {
        ThreadPool pool(2);
        pool.stop();
        std::atomic_int ran {0};
        EXPECT_TRUE(returnsWithin(
            [&] {
                ExecutionContext ctx(pool);
                for (int i = 0; i < 3; ++i)
                    ctx.run([&] { ++ran; });
            },
            5s));
        EXPECT_EQ(0, ran);
    }
    // Queued, then dropped when the pool stops.
    {
        ThreadPool pool(1);
        Gate gate;
        std::atomic_bool blocking {false};
        std::atomic_int ran {0};
        pool.run([&] {
            blocking = true;
            gate.pass();
        });
        ASSERT_TRUE(eventually([&] { return blocking.load(); }));
        EXPECT_TRUE(returnsWithin(
            [&] {
                ExecutionContext ctx(pool);
                for (int i = 0; i < 3; ++i)
                    ctx.run([&] { ++ran; });
                pool.stop();
            },
            5s));
        gate.open();
        pool.join();
        EXPECT_EQ(0, ran);
    }
}
