// Worker pool for background tasks, an executor that bounds how many of its
// tasks run at once on a shared pool, and a scope that waits for its tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace dht {

/** Thread limit of the pool for blocking input and output. */
constexpr uint64_t IO_THREADS_MAX {512};

class ThreadPool {
public:
    /** Process-wide pool for computation, with the default limit. */
    static ThreadPool& computation();
    /** Process-wide pool for blocking work, with the limit IO_THREADS_MAX. */
    static ThreadPool& io();

    /** The default limit for a system that reports this many hardware threads. */
    static unsigned defaultThreadLimit(unsigned hardwareThreads);

    ThreadPool();
    /** Only the low 32 bits of the limit are kept. */
    explicit ThreadPool(uint64_t maxThreads);
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /** Queues a task; an empty task, or any task once stopped, is dropped. */
    void run(std::function<void()>&& task);

    /** Drops the queued tasks and lets every worker end after its current task. */
    void stop();
    /** stop, then waits for every worker to end. */
    void join();

private:
    void worker();

    std::mutex lock_;
    std::condition_variable cv_;
    std::queue<std::function<void()>> tasks_;
    std::vector<std::unique_ptr<std::thread>> threads_;
    std::atomic<size_t> queued_ {0}; // tasks_.size(), for idle workers to look at without the lock
    uint32_t readyThreads_ {0};
    bool running_ {true};
    const uint32_t maxThreads_;
};

/** Runs tasks on a pool, never more than its limit of them at once, in the order given. */
class Executor : public std::enable_shared_from_this<Executor> {
public:
    Executor(ThreadPool& pool, uint32_t maxConcurrent);
    ~Executor();

    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    void run(std::function<void()>&& task);

private:
    void run_(std::function<void()>&& task);
    void schedule();

    ThreadPool& threadPool_;
    const uint32_t maxConcurrent_;
    std::mutex lock_;
    uint32_t current_ {0};
    std::queue<std::function<void()>> tasks_;
};

/** Tasks given through a context; its destruction waits until all of them have run. */
class ExecutionContext {
public:
    explicit ExecutionContext(ThreadPool& pool);
    ~ExecutionContext();

    ExecutionContext(const ExecutionContext&) = delete;
    ExecutionContext& operator=(const ExecutionContext&) = delete;

    void run(std::function<void()>&& task);

    struct SharedState;

private:
    ThreadPool& threadPool_;
    std::shared_ptr<SharedState> state_;
};

} // namespace dht
