#include "thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>
#include <string>

namespace dht {

namespace {

constexpr auto SPIN_TIME = std::chrono::microseconds(50);

void report(const char* what, const char* text)
{
    // One write per line, so that lines of concurrent workers do not mix.
    std::cerr << (std::string(what) + text + '\n') << std::flush;
}

// Whatever a task throws is reported and goes no further: a throw that is not a
// standard exception would otherwise end the whole process.
void runReported(const std::function<void()>& task)
{
    try {
        task();
    } catch (const std::exception& e) {
        report("Exception running task: ", e.what());
    } catch (...) {
        report("Exception running task: ", "unknown exception");
    }
}

template <typename F>
class OnExit {
public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    ~OnExit() { f_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F f_;
};

} // namespace

ThreadPool& ThreadPool::computation()
{
    static ThreadPool pool;
    return pool;
}

ThreadPool& ThreadPool::io()
{
    static ThreadPool pool(IO_THREADS_MAX);
    return pool;
}

unsigned ThreadPool::defaultThreadLimit(unsigned hardwareThreads)
{
    return std::max(hardwareThreads, 4u);
}

ThreadPool::ThreadPool() : ThreadPool(defaultThreadLimit(std::thread::hardware_concurrency())) {}

ThreadPool::ThreadPool(uint64_t maxThreads) : maxThreads_(static_cast<uint32_t>(maxThreads))
{
    // Bounded: a huge limit must not make construction itself fail. Growth past the
    // reservation is handled in run.
    threads_.reserve(std::min<uint32_t>(maxThreads_, 1024));
}

ThreadPool::~ThreadPool() { join(); }

void ThreadPool::run(std::function<void()>&& task)
{
    // A dropped task is left with the caller, to be destroyed outside this lock: its
    // destructor may take a lock that is held before this one (an execution context's).
    std::lock_guard<std::mutex> lk(lock_);
    if (!task || !running_)
        return;
    if (readyThreads_ == 0 && threads_.size() < maxThreads_) {
        try {
            // The slot comes first, so that a thread never exists without its owner.
            threads_.emplace_back();
            try {
                threads_.back() = std::make_unique<std::thread>([this] { worker(); });
            } catch (...) {
                threads_.pop_back();
                throw;
            }
        } catch (const std::exception& e) {
            report("Exception starting thread: ", e.what());
            if (threads_.empty())
                throw;
        }
    }
    tasks_.emplace(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_relaxed);
    cv_.notify_one();
}

void ThreadPool::worker()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lk(lock_);
            ++readyThreads_;
            if (running_ && tasks_.empty()) {
                // Tasks often come in bursts: look again for a short while before
                // sleeping, rather than paying a sleep and a wake for each task. Only
                // try the lock, so that looking workers never queue up on it.
                lk.unlock();
                const auto until = std::chrono::steady_clock::now() + SPIN_TIME;
                for (;;) {
                    if (queued_.load(std::memory_order_relaxed) != 0 && lk.try_lock()) {
                        if (!running_ || !tasks_.empty())
                            break;
                        lk.unlock();
                    }
                    if (std::chrono::steady_clock::now() >= until) {
                        lk.lock();
                        break;
                    }
                    std::this_thread::yield();
                }
            }
            cv_.wait(lk, [this] { return !running_ || !tasks_.empty(); });
            --readyThreads_;
            if (!running_)
                return;
            task = std::move(tasks_.front());
            tasks_.pop();
            queued_.store(tasks_.size(), std::memory_order_relaxed);
        }
        runReported(task);
    }
}

void ThreadPool::stop()
{
    std::queue<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lk(lock_);
        running_ = false;
        dropped.swap(tasks_);
        queued_.store(0, std::memory_order_relaxed);
        cv_.notify_all();
    }
    // The dropped tasks die here, with no pool lock held.
}

void ThreadPool::join()
{
    stop();
    std::vector<std::unique_ptr<std::thread>> threads;
    {
        std::lock_guard<std::mutex> lk(lock_);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t->join();
}

Executor::Executor(ThreadPool& pool, uint32_t maxConcurrent) : threadPool_(pool), maxConcurrent_(maxConcurrent) {}

Executor::~Executor() = default;

void Executor::run(std::function<void()>&& task)
{
    std::lock_guard<std::mutex> lk(lock_);
    if (current_ < maxConcurrent_)
        run_(std::move(task));
    else
        tasks_.emplace(std::move(task));
}

void Executor::run_(std::function<void()>&& task)
{
    ++current_;
    std::weak_ptr<Executor> w = weak_from_this();
    try {
        threadPool_.run([w, task = std::move(task)] {
            runReported(task);
            if (auto self = w.lock()) {
                std::lock_guard<std::mutex> lk(self->lock_);
                --self->current_;
                self->schedule();
            }
        });
    } catch (...) {
        // The pool could start no thread at all: the task was not taken, nor its slot.
        --current_;
        throw;
    }
}

void Executor::schedule()
{
    if (!tasks_.empty() && current_ < maxConcurrent_) {
        auto task = std::move(tasks_.front());
        tasks_.pop();
        run_(std::move(task));
    }
}

struct ExecutionContext::SharedState {
    std::mutex lock;
    std::condition_variable cv;
    uint32_t pending {0};
    uint32_t ongoing {0};
    bool shutdown {false};
    std::atomic_bool destroyed {false};

    void destroy(bool wait)
    {
        std::unique_lock<std::mutex> lk(lock);
        if (destroyed)
            return;
        if (wait)
            cv.wait(lk, [this] { return pending == 0 && ongoing == 0; });
        shutdown = true;
        if (!wait)
            cv.wait(lk, [this] { return ongoing == 0; });
        destroyed = true;
    }
};

namespace {

using State = ExecutionContext::SharedState;

// An accepted task's place in the pending count. Every copy of the task's wrapper
// shares one ticket, so the count is lowered exactly once: when the task starts, or
// when the pool destroys it unrun (a stopped pool), which would otherwise leave the
// context's destructor waiting forever.
class PendingTicket {
public:
    explicit PendingTicket(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~PendingTicket()
    {
        if (!armed_)
            return;
        std::lock_guard<std::mutex> lk(state_->lock);
        --state_->pending;
        state_->cv.notify_all();
    }
    PendingTicket(const PendingTicket&) = delete;
    PendingTicket& operator=(const PendingTicket&) = delete;

    // Called with the state's lock held, right after the pending count was raised.
    void arm() { armed_ = true; }

    void run(const std::function<void()>& task)
    {
        {
            std::lock_guard<std::mutex> lk(state_->lock);
            armed_ = false;
            --state_->pending;
            ++state_->ongoing;
        }
        // Reported here, before the count drops, so that a destructor waiting on the
        // count returns only once the report is out.
        OnExit done([this] {
            std::lock_guard<std::mutex> lk(state_->lock);
            --state_->ongoing;
            state_->cv.notify_all();
        });
        if (state_->destroyed)
            return;
        runReported(task);
    }

private:
    std::shared_ptr<State> state_;
    bool armed_ {false};
};

} // namespace

ExecutionContext::ExecutionContext(ThreadPool& pool) : threadPool_(pool), state_(std::make_shared<SharedState>()) {}

ExecutionContext::~ExecutionContext() { state_->destroy(true); }

void ExecutionContext::run(std::function<void()>&& task)
{
    // Made before the lock and so destroyed after it is released: a wrapper the pool
    // refuses releases its ticket, which takes the same lock.
    auto ticket = std::make_shared<PendingTicket>(state_);
    std::function<void()> wrapper = [ticket, task = std::move(task)] { ticket->run(task); };

    std::lock_guard<std::mutex> lk(state_->lock);
    if (state_->shutdown)
        return;
    ++state_->pending;
    ticket->arm();
    threadPool_.run(std::move(wrapper));
}

} // namespace dht
