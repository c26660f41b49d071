// The node runner's lifecycle: start-up with the saved ports, the network
// thread, shutdown with its count of operations in flight, join, and the
// posting primitive that every operation goes through. Discovery is in
// dhtrunner_discovery.cpp, the operations in dhtrunner_ops.cpp.
#include "dhtrunner_internal.h"

#include <lorvane/dht.h>
#include <lorvane/peer_discovery.h>
#include <lorvane/udp_socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include <fstream>
#include <stdexcept>

namespace dht {

// ---------------------------------------------------------------------------
// Counting

bool OpCounter::lower(uint32_t r)
{
    uint64_t w = word.load();
    for (;;) {
        if (static_cast<uint32_t>(w >> 32) != r || (w & COUNT_MASK) == 0)
            return false;
        if (word.compare_exchange_weak(w, w - 1))
            return (w & COUNT_MASK) == 1;
    }
}

size_t OpCounter::reset()
{
    uint64_t w = word.load();
    while (!word.compare_exchange_weak(w, ((w >> 32) + 1) << 32)) {
    }
    return static_cast<size_t>(w & COUNT_MASK);
}

PendingOp::~PendingOp()
{
    if (!settle())
        return;
    // Destructors run inside the node or the loop: nothing may escape.
    try {
        if (fail)
            fail();
        ended();
    } catch (const std::exception& e) {
        if (auto r = runner.lock())
            r->logError(e.what());
    } catch (...) {
    }
}

bool PendingOp::settle()
{
    if (settled.exchange(true))
        return false;
    if (auto r = runner.lock()) {
        std::lock_guard<std::mutex> lk(r->pending_lock);
        r->pending.erase(this);
    }
    return true;
}

void PendingOp::ended()
{
    if (!counted)
        return;
    if (auto r = runner.lock())
        r->opEnded(run);
}

void PendingOp::logError(const char* what) const
{
    if (auto r = runner.lock())
        r->logError(what);
}

void PendingOp::failNow()
{
    answer([this] {
        if (fail)
            fail();
    });
}

std::shared_ptr<PendingOp> DhtRunner::Impl::newOp(std::function<void()> fail, bool count)
{
    const uint32_t r = ongoing_ops.run();
    auto op = std::make_shared<PendingOp>(weak_from_this(), r, count, std::move(fail));
    {
        std::lock_guard<std::mutex> lk(pending_lock);
        pending.emplace(op.get(), op);
    }
    if (count)
        ongoing_ops.raise();
    return op;
}

void DhtRunner::Impl::opEnded(uint32_t r)
{
    if (ongoing_ops.lower(r))
        checkShutdown(r);
}

void DhtRunner::Impl::checkShutdown(uint32_t r)
{
    std::list<ShutdownCallback> callbacks;
    {
        std::lock_guard<std::mutex> lk(op_lock);
        if (state.load() != Phase::Stopping || ongoing_ops.run() != r || ongoing_ops.count() != 0)
            return;
        callbacks.swap(shutdown_callbacks);
    }
    // On the thread that ended the last operation, often inside the node.
    for (auto& cb : callbacks) {
        if (cb)
            logThrown(cb, [this](const char* what) { logError(what); });
    }
}

void DhtRunner::Impl::failPending()
{
    std::unordered_map<const PendingOp*, std::weak_ptr<PendingOp>> left;
    {
        std::lock_guard<std::mutex> lk(pending_lock);
        left.swap(pending);
    }
    for (auto& p : left) {
        if (auto op = p.second.lock()) {
            try {
                op->failNow();
            } catch (const std::exception& e) {
                logError(e.what());
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Logging

std::shared_ptr<Logger> DhtRunner::Impl::getLogger() const
{
    std::lock_guard<std::mutex> lk(logger_lock);
    return logger;
}

void DhtRunner::Impl::logError(const char* what) const
{
    if (auto l = getLogger())
        l->e("[dhtrunner] run error: %s", what);
}

// ---------------------------------------------------------------------------
// Posting

bool DhtRunner::Impl::onLoopThreadLocked() const
{
    std::lock_guard<std::mutex> lk(runner_lock);
    return onLoopThread();
}

bool DhtRunner::Impl::onLoopThread() const
{
    if (std::this_thread::get_id() == network_thread_id.load())
        return true;
    return io_context && io_context->get_executor().running_in_this_thread();
}

void DhtRunner::Impl::post(std::function<void()>&& task)
{
    std::shared_ptr<Strand> s;
    {
        std::lock_guard<std::mutex> lk(op_lock);
        s = strand;
    }
    if (!s)
        return;
    asio::post(*s, [task = std::move(task), w = weak_from_this()] {
        logThrown(task, [&w](const char* what) {
            if (auto r = w.lock())
                r->logError(what);
        });
    });
}

void DhtRunner::Impl::postToNode(uint32_t r, NodeTask&& task)
{
    // The caller holds op_lock, so the strand cannot change under it.
    asio::post(*strand, [task = std::move(task), r, w = weak_from_this()] {
        auto runner = w.lock();
        // A task of an earlier run (left on a loop the application keeps
        // running) finds no node of its own and does nothing; what it owed
        // its caller is settled by join or by its operation's destructor.
        if (!runner || runner->ongoing_ops.run() != r || !runner->node)
            return;
        logThrown([&] { task(*runner->node); }, [&runner](const char* what) { runner->logError(what); });
    });
}

void DhtRunner::Impl::counted(std::function<void()> fail,
                              std::function<void(SecureDht&, const std::shared_ptr<PendingOp>&)> task)
{
    // Released after op_lock: a last reference dropped inside it would fail
    // the operation, and call back, with the lock held.
    std::shared_ptr<PendingOp> op;
    {
        std::lock_guard<std::mutex> lk(op_lock);
        if (state.load() == Phase::Running) {
            op = newOp(std::move(fail), true);
            postToNode(op->run, [this, op, task = std::move(task)](SecureDht& n) {
                // A proxy switch fails what its old node still holds.
                op->node_gen.store(node_generation.load());
                task(n, op);
            });
            return;
        }
    }
    if (fail)
        fail();
}

bool DhtRunner::Impl::whileRunning(NodeTask&& task)
{
    std::lock_guard<std::mutex> lk(op_lock);
    if (state.load() != Phase::Running)
        return false;
    postToNode(ongoing_ops.run(), std::move(task));
    return true;
}

void DhtRunner::Impl::anyState(NodeTask&& task)
{
    std::lock_guard<std::mutex> lk(op_lock);
    if (strand)
        postToNode(ongoing_ops.run(), std::move(task));
}

DoneCallback DhtRunner::Impl::wrap(const std::shared_ptr<PendingOp>& op, DoneCallback done)
{
    return [op, done = std::move(done)](bool ok, const std::vector<std::shared_ptr<Node>>& nodes) {
        op->answer([&] {
            if (done)
                done(ok, nodes);
        });
    };
}

DoneCallbackSimple DhtRunner::Impl::wrap(const std::shared_ptr<PendingOp>& op, DoneCallbackSimple done)
{
    return [op, done = std::move(done)](bool ok) {
        op->answer([&] {
            if (done)
                done(ok);
        });
    };
}

// ---------------------------------------------------------------------------
// Start-up

namespace {

std::string portPath(const Config& c)
{
    return c.state_path.empty() ? std::string {} : c.state_path + "_port.txt";
}

// Families the socket lacks read as the unspecified endpoint: asking the
// socket for them throws.
DhtRunner::Endpoint boundOf(const net::DatagramSocket& s, sa_family_t af)
{
    const bool has = af == AF_INET ? s.hasIPv4() : s.hasIPv6();
    return has ? s.getBound(af) : DhtRunner::Endpoint {};
}

} // namespace

namespace {

// The bind endpoints, with the saved ports in place of port 0.
std::pair<DhtRunner::Endpoint, DhtRunner::Endpoint> bindEndpoints(const Config& node_config,
                                                                  const DhtRunner::Config& c,
                                                                  const std::shared_ptr<Logger>& l,
                                                                  const void* owner)
{
    auto bind4 = c.bind_ipv4;
    auto bind6 = c.bind_ipv6;
    const std::string port_path = portPath(node_config);
    if (!port_path.empty() && (bind4.port() == 0 || bind6.port() == 0)) {
        std::ifstream f(port_path);
        in_port_t p4 {0};
        in_port_t p6 {0};
        if (f && (f >> p4)) {
            if (bind4.port() == 0) {
                if (l)
                    l->d("[runner %p] Using IPv4 port %hu from saved configuration", owner, p4);
                bind4.port(p4);
            }
            if ((f >> p6) && bind6.port() == 0) {
                if (l)
                    l->d("[runner %p] Using IPv6 port %hu from saved configuration", owner, p6);
                bind6.port(p6);
            }
        }
    }
    return {bind4, bind6};
}

} // namespace

void DhtRunner::Impl::applySettings(SecureDht& n, const NodeSettings& settings)
{
    if (settings.status_callback)
        n.addOnStateChangeCallback(settings.status_callback);
    if (settings.certificate_store) {
        auto store = settings.certificate_store;
        n.setLocalCertificateStore(std::move(store));
    }
    for (const auto& type : settings.types)
        n.registerType(type);
}

std::unique_ptr<SecureDht> DhtRunner::Impl::buildDhtNode(const Config& c, const std::shared_ptr<Strand>& s,
                                                         const std::function<void(bool)>& announced,
                                                         const std::shared_ptr<Logger>& l,
                                                         std::unique_ptr<net::DatagramSocket> socket,
                                                         Endpoint& b4, Endpoint& b6) const
{
    if (!socket) {
        const auto bind = bindEndpoints(c.secure_config.node_config, c, l, owner);
        socket = std::make_unique<net::UdpSocket>(s, bind.first, bind.second);
    }
    b4 = boundOf(*socket, AF_INET);
    b6 = boundOf(*socket, AF_INET6);
    const std::string port_path = portPath(c.secure_config.node_config);
    if (!port_path.empty()) {
        // A file that cannot be written is no reason to stop.
        std::ofstream f(port_path, std::ios::trunc);
        f << b4.port() << '\n' << b6.port() << '\n';
    }
    auto engine = std::make_unique<Dht>(s, std::move(socket), SecureDht::getConfig(c.secure_config), l);
    return std::make_unique<SecureDht>(std::move(engine), c.secure_config, announced, l);
}

void DhtRunner::Impl::run(const Config& cfg, Context&& context)
{
    std::unique_lock<std::mutex> lk(runner_lock);
    // A join on another thread ends before a new run begins; on the loop's
    // own thread waiting would never end.
    if (!onLoopThread())
        join_cv.wait(lk, [&] { return state.load() != Phase::Joining; });
    Phase expected = Phase::Idle;
    if (!state.compare_exchange_strong(expected, Phase::Starting)) {
        if (auto l = context.logger ? context.logger : getLogger())
            l->w("[runner %p] Node is already running. Call join() first before calling run() again.", owner);
        return;
    }

    try {
        if (context.logger) {
            std::lock_guard<std::mutex> l(logger_lock);
            logger = context.logger;
        }
        if (context.logger)
            context.logger->d("[runner %p] state changed to Running", owner);
        // The context's logger when it has one, else the one set before.
        const auto l = getLogger();
        // Push settings given before run are kept unless the configuration brings its own.
        const Config before = config;
        config = cfg;
        if (config.push_token.empty())
            config.push_token = before.push_token;
        if (config.push_topic.empty())
            config.push_topic = before.push_topic;
        if (config.push_platform.empty())
            config.push_platform = before.push_platform;
        identity_announced = context.identity_announced;
        node_settings = NodeSettings {};
        node_settings.status_callback = std::move(context.status_callback);
        node_settings.certificate_store = std::move(context.certificate_store);

        if (!context.io_context)
            context.io_context = std::make_shared<asio::io_context>();
        auto new_strand = std::make_shared<Strand>(*context.io_context);
        {
            std::lock_guard<std::mutex> lo(op_lock);
            io_context = context.io_context;
            strand = new_strand;
        }

        Endpoint b4 {};
        Endpoint b6 {};
        if (!cfg.proxy_server.empty()) {
            node = buildProxyNode(config, new_strand, identity_announced, l);
            use_proxy.store(true);
        } else {
            node = buildDhtNode(config, new_strand, identity_announced, l, std::move(context.socket), b4, b6);
            use_proxy.store(false);
        }
        applySettings(*node, node_settings);
        node_generation.fetch_add(1);
        std::lock_guard<std::mutex> li(info_lock);
        cached_id = node->getId();
        cached_node_id = node->getNodeId();
        cached_public_key = node->getPublicKey();
        bound4 = b4;
        bound6 = b6;
    } catch (...) {
        config = Config {};
        identity_announced = {};
        node_settings = NodeSettings {};
        node.reset();
        {
            std::lock_guard<std::mutex> li(info_lock);
            proxy_client = nullptr;
        }
        state.store(Phase::Idle);
        throw;
    }

    network_id.store(cfg.secure_config.node_config.network);

    {
        std::lock_guard<std::mutex> l(op_lock);
        state.store(Phase::Running);
    }

    if (!cfg.start_thread)
        return;
    // A loop that an earlier join stopped would return at once.
    if (io_context->stopped())
        io_context->restart();
    // Discovery first: the loop's tasks read it.
    if (!use_proxy.load() && (cfg.peer_discovery || cfg.peer_publish))
        startDiscovery(context);
    network_thread = std::thread([self = shared_from_this()] { self->networkLoop(); });
}

void DhtRunner::Impl::networkLoop()
{
    network_thread_id.store(std::this_thread::get_id());
    auto l = getLogger();
    if (l)
        l->d("[dhtrunner] starting io_context");
    auto work = asio::make_work_guard(*io_context);
    // An exception out of a handler is logged and the loop goes on: a
    // stopped loop would leave the runner Running with nothing to run its
    // operations, and shutdown waiting until join.
    for (;;) {
        try {
            io_context->run();
            break;
        } catch (const std::exception& e) {
            logError(e.what());
        } catch (...) {
            logError("unknown exception");
        }
    }
    if ((l = getLogger()))
        l->d("[dhtrunner] io_context stopped");
    if (join_on_thread) {
        std::unique_lock<std::mutex> lk(runner_lock);
        finishJoin(lk);
    }
}

// ---------------------------------------------------------------------------
// Shutdown and join

void DhtRunner::Impl::shutdown(ShutdownCallback callback, bool stop)
{
    std::shared_ptr<PendingOp> op;
    size_t before {0};
    {
        std::lock_guard<std::mutex> lk(op_lock);
        Phase expected = Phase::Running;
        if (state.compare_exchange_strong(expected, Phase::Stopping)) {
            before = ongoing_ops.count();
            shutdown_callbacks.emplace_back(std::move(callback));
            op = newOp({}, true);
            postToNode(op->run, [op, stop](SecureDht& n) {
                n.shutdown([op] {
                    if (op->settle())
                        op->ended();
                }, stop);
            });
        } else if (expected == Phase::Stopping && ongoing_ops.count() != 0) {
            if (callback)
                shutdown_callbacks.emplace_back(std::move(callback));
            return;
        }
    }
    if (op) {
        if (auto l = getLogger())
            l->d("[runner %p] state changed to Stopping, %zu ongoing ops", owner, before);
        return;
    }
    if (callback)
        callback();
}

void DhtRunner::Impl::join()
{
    if (std::this_thread::get_id() == network_thread_id.load())
        throw std::logic_error("DhtRunner::join() called from the runner's network thread");
    std::unique_lock<std::mutex> lk(runner_lock);
    join_cv.wait(lk, [&] { return state.load() != Phase::Joining; });
    finishJoin(lk);
}

void DhtRunner::Impl::joinFromDestructor()
{
    if (std::this_thread::get_id() != network_thread_id.load()) {
        join();
        return;
    }
    // Destroyed by one of its own callbacks: the thread cannot join itself,
    // and the node is still on the stack. Stop the loop; the thread ends the
    // join once the loop returns, holding this state alive.
    std::lock_guard<std::mutex> lk(runner_lock);
    if (auto l = getLogger())
        l->e("[runner %p] destroyed on its network thread: joining when the loop returns", owner);
    join_on_thread = true;
    io_context->stop();
    network_thread.detach();
}

void DhtRunner::Impl::finishJoin(std::unique_lock<std::mutex>& lk)
{
    const Phase old = state.exchange(Phase::Joining);
    if (old == Phase::Idle) {
        state.store(Phase::Idle);
        return;
    }
    if (peer_discovery)
        peer_discovery->stop();
    std::thread thread = std::move(network_thread);
    auto loop = io_context;
    lk.unlock();

    // From here no operation of this run counts, and no shutdown callback
    // runs: they are dropped.
    size_t dropped;
    std::list<ShutdownCallback> discarded;
    {
        std::lock_guard<std::mutex> l(op_lock);
        dropped = ongoing_ops.reset();
        discarded.swap(shutdown_callbacks);
    }
    if (dropped)
        if (auto l = getLogger())
            l->w("[runner %p] stopping with %zu remaining ops", owner, dropped);

    if (thread.joinable()) {
        loop->stop();
        thread.join();
    }
    network_thread_id.store({});

    std::unique_ptr<SecureDht> old_node;
    std::shared_ptr<PeerDiscovery> old_discovery;
    lk.lock();
    old_node = std::move(node);
    old_discovery = std::move(peer_discovery);
    node_settings = NodeSettings {};
    {
        std::lock_guard<std::mutex> l(info_lock);
        proxy_client = nullptr;
        cached_id = {};
        cached_node_id = {};
        cached_public_key = {};
        bound4 = {};
        bound6 = {};
    }
    lk.unlock();
    // Completions the node drops fail their operations: no lock may be held.
    old_node.reset();
    old_discovery.reset();
    discarded.clear();
    failPending();

    lk.lock();
    state.store(Phase::Idle);
    join_cv.notify_all();
    if (auto l = getLogger())
        l->d("[runner %p] state changed to Idle", owner);
}

// ---------------------------------------------------------------------------
// Public lifecycle

DhtRunner::Context::Context() = default;
DhtRunner::Context::~Context() = default;
DhtRunner::Context::Context(Context&&) noexcept = default;
DhtRunner::Context& DhtRunner::Context::operator=(Context&&) noexcept = default;

DhtRunner::DhtRunner() : impl(std::make_shared<Impl>(this)) {}

DhtRunner::~DhtRunner()
{
    try {
        impl->joinFromDestructor();
    } catch (const std::exception& e) {
        impl->logError(e.what());
    }
}

void DhtRunner::run(const Config& config, Context&& context)
{
    impl->run(config, std::move(context));
}

void DhtRunner::run(in_port_t port, Config& config, Context&& context)
{
    config.bind_ipv4 = Endpoint(asio::ip::address_v4::any(), port);
    config.bind_ipv6 = Endpoint(asio::ip::address_v6::any(), port);
    run(config, std::move(context));
}

void DhtRunner::run(const char* ipv4_host, const char* ipv6_host, const char* service, Config& config,
                    Context&& context)
{
    if (!context.io_context)
        context.io_context = std::make_shared<asio::io_context>();
    asio::ip::udp::resolver resolver(*context.io_context);
    const std::string port = service ? service : "";
    if (ipv4_host) {
        auto res = resolver.resolve(ipv4_host, port);
        if (!res.empty())
            config.bind_ipv4 = res.begin()->endpoint();
    }
    if (ipv6_host) {
        auto res = resolver.resolve(ipv6_host, port);
        if (!res.empty())
            config.bind_ipv6 = res.begin()->endpoint();
    }
    run(config, std::move(context));
}

void DhtRunner::shutdown(ShutdownCallback callback, bool stop)
{
    impl->shutdown(std::move(callback), stop);
}

void DhtRunner::join()
{
    impl->join();
}

void DhtRunner::post(std::function<void()>&& task)
{
    impl->post(std::move(task));
}

} // namespace dht
