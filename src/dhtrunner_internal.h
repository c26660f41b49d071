// The node runner's state, shared by its lifecycle and its operations, and
// the record it announces by peer discovery.
#pragma once

#include <lorvane/dhtrunner.h>

#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>
#include <msgpack.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace dht {

/** What the runner announces under PEER_DISCOVERY_DHT_SERVICE: [node id, port, network]. */
struct NodeInsertionPack {
    InfoHash node_id {};
    in_port_t port {0};
    uint32_t network {0};

    template <typename Packer>
    void msgpack_pack(Packer& pk) const
    {
        pk.pack_array(3);
        pk.pack(node_id);
        pk.pack(port);
        pk.pack(network);
    }
    /** Exactly three elements: a shorter array would leave fields as they were. */
    void msgpack_unpack(const msgpack::object& o);
};

/**
 * Operations in flight, counted per run: the run number (high half) and the
 * count (low half) share one word, so that an operation of an earlier run
 * that ends late can neither lower the count of a later one nor take it
 * below 0.
 */
class OpCounter {
public:
    uint32_t run() const { return static_cast<uint32_t>(word.load() >> 32); }
    size_t count() const { return static_cast<size_t>(word.load() & COUNT_MASK); }
    /** Raised under op_lock, so never across a reset. */
    void raise() { word.fetch_add(1); }
    /** Lowers the count of run r by one; true when it reached 0 now. */
    bool lower(uint32_t r);
    /** Starts the next run with nothing counted; returns what was counted. */
    size_t reset();

private:
    static constexpr uint64_t COUNT_MASK {0xffffffffu};
    std::atomic<uint64_t> word {0};
};

/**
 * Runs f with what it throws handed to log as text: callbacks and tasks run
 * inside the node or the loop, where nothing may unwind.
 */
template <typename F, typename Log>
void logThrown(F&& f, Log&& log)
{
    try {
        f();
    } catch (const std::exception& e) {
        log(e.what());
    } catch (...) {
        log("unknown exception");
    }
}

/**
 * What a posted task owes its caller: a done callback or a future, settled
 * exactly once. The node's callbacks and the task hold it; when the last of
 * them goes without settling it (a node that drops a callback, a task that
 * never runs) it gives the caller's failure answer, and join settles every
 * one still registered.
 */
class PendingOp {
public:
    PendingOp(std::weak_ptr<DhtRunner::Impl> runner, uint32_t run, bool counted, std::function<void()> fail)
        : runner(std::move(runner)), run(run), counted(counted), fail(std::move(fail)) {}
    ~PendingOp();
    PendingOp(const PendingOp&) = delete;
    PendingOp& operator=(const PendingOp&) = delete;

    /** True for the first settlement only; leaves the registry. */
    bool settle();
    /** After the caller's answer: ends the counted operation. */
    void ended();
    /** The caller's failure answer, when this settles it. */
    void failNow();
    /**
     * Gives the caller's answer through f when this settles it, then ends
     * the operation. What the caller's callback throws is logged here: it
     * would otherwise unwind through the node that called back.
     */
    template <typename F>
    void answer(F&& f)
    {
        if (!settle())
            return;
        logThrown(f, [this](const char* what) { logError(what); });
        ended();
    }

    bool isCounted() const { return counted; }

    const std::weak_ptr<DhtRunner::Impl> runner;
    const uint32_t run;
    /** Generation of the node the operation was handed to; 0 before. */
    std::atomic<uint64_t> node_gen {0};

private:
    void logError(const char* what) const;

    const bool counted;
    const std::function<void()> fail;
    std::atomic_bool settled {false};
};

class DhtRunner::Impl : public std::enable_shared_from_this<DhtRunner::Impl> {
public:
    using Strand = asio::io_context::strand;
    using NodeTask = std::function<void(SecureDht&)>;

    /**
     * Starting and Joining are inner steps of Idle: no operation is
     * accepted, and a concurrent run or join waits for them to end.
     */
    enum class Phase { Idle, Starting, Running, Stopping, Joining };

    /**
     * How long a synchronous call waits for a loop that the application
     * runs (start_thread false). A loop that nobody runs must not hang the
     * caller: past this, the call gives the answer of a runner without node.
     */
    static constexpr std::chrono::seconds SYNC_CALL_TIMEOUT {5};

    explicit Impl(const void* owner) : owner(owner) {}

    // Lifecycle (dhtrunner.cpp)
    void run(const Config& config, Context&& context);
    void shutdown(ShutdownCallback callback, bool stop);
    void join();
    /** The destructor's join: from the network thread it cannot wait, so the thread finishes it. */
    void joinFromDestructor();

    // Posting
    /** Through the strand, with exceptions caught and logged; nothing before the first run. */
    void post(std::function<void()>&& task);
    /** A task that runs on the node of run r, or does nothing once that run is over. */
    void postToNode(uint32_t r, NodeTask&& task);
    /**
     * Counts an operation and posts task with it, under op_lock; when not
     * Running, gives fail at once on the caller's thread instead.
     */
    void counted(std::function<void()> fail, std::function<void(SecureDht&, const std::shared_ptr<PendingOp>&)> task);
    /** Posts task only while Running; otherwise false. */
    bool whileRunning(NodeTask&& task);
    /** Posts task in any state once a loop exists. */
    void anyState(NodeTask&& task);

    /**
     * What the application gave the runner for its node, handed to every
     * node the runner builds: the context's status callback and certificate
     * store (or the store set later), and the value types registered.
     */
    struct NodeSettings {
        StatusCallback status_callback {};
        SecureDht::CertificateStoreQuery certificate_store {};
        std::vector<ValueType> types {};
    };
    static void applySettings(SecureDht& n, const NodeSettings& settings);

    // Proxy mode (dhtrunner_proxy.cpp)
    /** Switches on the loop, waiting for it off the loop; lk holds runner_lock. */
    void switchProxy(std::unique_lock<std::mutex>& lk, bool proxy);
    /** On the loop, runner_lock not held. */
    void switchNode(bool proxy);
    /** A secure node over a proxy client built from config and its push settings. */
    std::unique_ptr<SecureDht> buildProxyNode(const Config& c, const std::shared_ptr<Strand>& s,
                                              const std::function<void(bool)>& announced,
                                              const std::shared_ptr<Logger>& l);
    /**
     * A secure node over an engine on socket, or on a socket bound to the
     * configured endpoints (port 0: the saved port) when there is none;
     * b4 and b6 receive the bound endpoints. Writes the saved-ports file.
     */
    std::unique_ptr<SecureDht> buildDhtNode(const Config& c, const std::shared_ptr<Strand>& s,
                                            const std::function<void(bool)>& announced,
                                            const std::shared_ptr<Logger>& l,
                                            std::unique_ptr<net::DatagramSocket> socket, Endpoint& b4,
                                            Endpoint& b6) const;
    /** Fails, once each, the counted operations handed to node generation gen. */
    void failOpsOf(uint64_t gen);

    void opEnded(uint32_t r);
    void checkShutdown(uint32_t r);

    /** Runs f on the loop and waits for it; fallback without a node. */
    template <typename R>
    R onLoop(const std::function<R(SecureDht&)>& f, R fallback) const;
    /** runner_lock held. */
    bool onLoopThread() const;
    bool onLoopThreadLocked() const;
    /** Creates and registers an operation; op_lock held. */
    std::shared_ptr<PendingOp> newOp(std::function<void()> fail, bool counted);

    // Callbacks handed to the node
    static DoneCallback wrap(const std::shared_ptr<PendingOp>& op, DoneCallback done);
    static DoneCallbackSimple wrap(const std::shared_ptr<PendingOp>& op, DoneCallbackSimple done);
    /** The callback with its exceptions logged: a throwing callback stops its operation, not the loop. */
    template <typename Cb>
    Cb guarded(Cb cb) const;

    /** A record heard by peer discovery (on the discovery thread). */
    void onPeerDiscovered(const NodeInsertionPack& pack, Endpoint endpoint);

    std::shared_ptr<Logger> getLogger() const;
    void logError(const char* what) const;

    // Locks: runner_lock serialises run, join and the synchronous calls;
    // op_lock the check-count-post step, the reset of the count and the
    // shutdown callbacks. Only run (to publish the loop and go Running) and
    // the push setters (to post to the node) take op_lock inside
    // runner_lock; nothing takes runner_lock inside op_lock. The proxy
    // switch takes runner_lock on the loop to replace the node, so its
    // caller waits for it with runner_lock released. pending_lock, info_lock and logger_lock are innermost and
    // never held while calling out.

    const void* owner;

    mutable std::mutex runner_lock;
    std::condition_variable join_cv {};
    /** Written under runner_lock and op_lock, read under either. */
    std::shared_ptr<asio::io_context> io_context {};
    std::shared_ptr<Strand> strand {};
    /** Replaced by run and join while no task runs on it (see joinFromDestructor). */
    std::unique_ptr<SecureDht> node {};
    std::atomic_bool use_proxy {false};
    /** Raised each time a node is installed; operations remember the one they went to. */
    std::atomic<uint64_t> node_generation {0};
    Config config {};
    std::function<void(bool)> identity_announced {};
    NodeSettings node_settings {};
    std::thread network_thread {};
    std::atomic<std::thread::id> network_thread_id {};
    /** Set when the runner was destroyed on its own thread: the thread ends the join. */
    bool join_on_thread {false};

    mutable std::mutex op_lock;
    std::atomic<Phase> state {Phase::Idle};
    OpCounter ongoing_ops {};
    std::list<ShutdownCallback> shutdown_callbacks {};

    std::shared_ptr<PeerDiscovery> peer_discovery {};
    std::atomic<uint32_t> network_id {0};

    mutable std::mutex logger_lock;
    std::shared_ptr<Logger> logger {};

    // Kept when the node is installed, so that these getters need no loop.
    mutable std::mutex info_lock;
    InfoHash cached_id {};
    InfoHash cached_node_id {};
    /** The proxy client under the node, whose id callbacks keep cached_node_id; null in DHT mode. */
    const void* proxy_client {nullptr};
    std::shared_ptr<crypto::PublicKey> cached_public_key {};
    Endpoint bound4 {};
    Endpoint bound6 {};

    std::mutex pending_lock;
    std::unordered_map<const PendingOp*, std::weak_ptr<PendingOp>> pending {};

private:
    void networkLoop();
    /** Joins the network thread when there is one, then drops the node and fails what is left. */
    void finishJoin(std::unique_lock<std::mutex>& lk);
    void startDiscovery(Context& context);
    void failPending();
};

// ---------------------------------------------------------------------------

template <typename Cb>
Cb DhtRunner::Impl::guarded(Cb cb) const
{
    if (!cb)
        return {};
    return [cb = std::move(cb), w = weak_from_this()](auto&&... args) -> bool {
        try {
            return cb(std::forward<decltype(args)>(args)...);
        } catch (const std::exception& e) {
            if (auto r = w.lock())
                r->logError(e.what());
        } catch (...) {
            if (auto r = w.lock())
                r->logError("unknown exception");
        }
        return false;
    };
}

namespace runner_detail {

/** One synchronous call waiting for the loop; the loop side may outlive the caller. */
template <typename R>
struct SyncCall {
    enum Step { Queued, Started, Finished, Abandoned };
    std::mutex lock;
    std::condition_variable cv;
    Step step {Queued};
    R result {};
};

} // namespace runner_detail

template <typename R>
R DhtRunner::Impl::onLoop(const std::function<R(SecureDht&)>& f, R fallback) const
{
    using Call = runner_detail::SyncCall<R>;
    std::shared_ptr<Strand> s;
    uint32_t r;
    bool own_thread;
    {
        std::lock_guard<std::mutex> lk(runner_lock);
        if (!node)
            return fallback;
        if (onLoopThread())
            return f(*node);
        s = strand;
        r = ongoing_ops.run();
        own_thread = network_thread.joinable();
    }
    auto call = std::make_shared<Call>();
    asio::post(*s, [call, f, r, fallback, w = weak_from_this()] {
        {
            std::lock_guard<std::mutex> lk(call->lock);
            if (call->step != Call::Queued)
                return;
            call->step = Call::Started;
        }
        R result = fallback;
        auto runner = w.lock();
        try {
            if (runner && runner->ongoing_ops.run() == r && runner->node)
                result = f(*runner->node);
        } catch (const std::exception& e) {
            if (runner)
                runner->logError(e.what());
        }
        {
            std::lock_guard<std::mutex> lk(call->lock);
            call->result = std::move(result);
            call->step = Call::Finished;
        }
        call->cv.notify_all();
    });

    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lk(call->lock);
    while (!call->cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return call->step == Call::Finished; })) {
        const bool run_over = ongoing_ops.run() != r;
        const bool timed_out = !own_thread && std::chrono::steady_clock::now() - start > SYNC_CALL_TIMEOUT;
        if (call->step == Call::Queued && (run_over || timed_out)) {
            call->step = Call::Abandoned;
            return fallback;
        }
    }
    return std::move(call->result);
}

} // namespace dht
