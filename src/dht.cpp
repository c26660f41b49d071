// The node's core: construction, status and its observers, timers, shutdown.
#include "dht_internal.h"
#include "dht_storage.h"

#include <lorvane/logger.h>
#include <lorvane/utils.h>

#include <utility>

namespace dht {

namespace {
// Zero in a configured limit means "not set": orDefault(0, 100) gives 100, orDefault(5, 100) gives
// 5. A limit of zero can therefore not be configured through this helper.
uint64_t orDefault(uint64_t value, uint64_t fallback)
{
    return value ? value : fallback;
}

uint64_t randomU64(std::mt19937_64& rd)
{
    return std::uniform_int_distribution<uint64_t> {}(rd);
}
} // namespace

// The engine's callbacks capture this and just forward to member functions. They are handed over
// while the object is still being built: the store, the reply budget and the timers only come into
// being in the body.
Dht::Dht(std::shared_ptr<Strand> strand, std::unique_ptr<net::DatagramSocket>&& sock, const Config& config,
         const std::shared_ptr<Logger>& l, std::shared_ptr<net::EngineClock> clock)
    : DhtInterface(l), random_engine(crypto::getSeededRandomEngine<std::mt19937_64>()),
      node_id(config.node_id ? config.node_id : InfoHash::getRandom(random_engine)),
      max_searches(orDefault(config.max_searches, DEFAULT_MAX_SEARCHES)),
      network_engine(
          node_id, fromDhtConfig(config), std::move(strand), std::move(sock), logger, random_engine,
          [this](std::shared_ptr<net::Request> r, net::DhtProtocolException e) { onError(std::move(r), std::move(e)); },
          [this](const std::shared_ptr<Node>& n, int confirm) { onNewNode(n, confirm); },
          [this](const InfoHash& id, const asio::ip::udp::endpoint& a) { onReportedAddr(id, a); },
          [this](std::shared_ptr<Node> n) { return onPing(std::move(n)); },
          [this](std::shared_ptr<Node> n, const InfoHash& t, int8_t w) { return onFindNode(std::move(n), t, w); },
          [this](std::shared_ptr<Node> n, const InfoHash& k, int8_t w, const Query& q) {
              return onGetValues(std::move(n), k, w, q);
          },
          [this](std::shared_ptr<Node> n, const InfoHash& k, const Blob& t, uint32_t sid, const Query& q, int v) {
              return onListen(std::move(n), k, t, sid, q, v);
          },
          [this](std::shared_ptr<Node> n, const InfoHash& k, const Blob& t,
                 const std::vector<std::shared_ptr<Value>>& vals, const time_point& created) {
              return onAnnounce(std::move(n), k, t, vals, created);
          },
          [this](std::shared_ptr<Node> n, const InfoHash& k, const Blob& t, const uint64_t& vid) {
              return onRefresh(std::move(n), k, t, vid);
          },
          std::move(clock)),
      persist_path(config.state_path), maintain_storage(config.maintain_storage), public_node(config.public_node)
{
    makeStorage();
    // The limits stay 64-bit: narrowing them would turn 2^32 keys into 0
    // and 3 GiB into an unlimited store.
    store->setKeyLimit(orDefault(config.storage_key_limit, DEFAULT_STORAGE_KEY_LIMIT));
    store->setStorageLimit(orDefault(config.storage_limit, DEFAULT_STORAGE_LIMIT));
    store->setListenerLimits(orDefault(config.max_listeners_per_address, DEFAULT_MAX_LISTENERS_PER_ADDRESS),
                             orDefault(config.max_listeners_per_key, DEFAULT_MAX_LISTENERS_PER_KEY));
    // The answers' budget is a rate limit too: a node whose request rate
    // limits are off (a negative rate) has it off unless it names one.
    pushes = std::make_unique<Pushes>();
    // The hook looks up reply_budget each time it runs, not when it is installed, which is why it
    // can be set just before the budget is created.
    network_engine.setOnAnswer([this](const asio::ip::udp::endpoint& from) {
        reply_budget->setReceiver(from.address(), time());
    });
    // A non-zero byte rate always wins. With the byte rate at 0, a request rate of -1 gives a
    // budget of -1, and a request rate of 0 or more gives the default budget.
    reply_budget = std::make_unique<ReplyBudget>(
        config.max_reply_bytes_per_sec ? config.max_reply_bytes_per_sec
                                       : (config.max_requests_per_sec < 0 ? -1 : DEFAULT_MAX_REPLY_BYTES_PER_SEC));
    rotate_secrets_timer = makeTimer();
    bootstrap_timer = makeTimer();
    confirm_nodes_timer = makeTimer();
    expire_timer = makeTimer();
    status_check_timer = makeTimer();

    network_engine.syncTime();
    // Throwing here means the destructor never runs; only the members built so far are destroyed.
    if (!network_engine.getSocket() || !network_engine.isRunning(0))
        throw DhtException("Opened socket required");

    // Each running family starts with a single bucket, which is split off from later. A family
    // that is not running keeps an empty table.
    for (sa_family_t af : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
        if (!network_engine.isRunning(af))
            continue;
        auto& table = buckets(af);
        table.emplace_back(af, InfoHash {}, time_point::min());
        table.is_client = config.extra_flag;
    }

    search_id = randomU64(random_engine);
    // The first confirmation falls at a random moment 3 to 5 seconds from now, so nodes started
    // together do not all send at once.
    scheduleNodeConfirmation(
        time() + uniform_duration_distribution<> {std::chrono::seconds(3), std::chrono::seconds(5)}(random_engine));
    secret = randomU64(random_engine);
    rotateSecrets();
    if (!persist_path.empty())
        loadState(persist_path);
    expire();
    if (logger)
        logger->d(node_id, "DHT node initialised with ID %s", node_id.toString().c_str());
}

// Builds the local store and wires it to the node. It needs the network engine, whose context and
// clock the store's timers use, and it must run before any limit is set on the store.
void Dht::makeStorage()
{
    StorageHooks hooks;
    // Every update to a remote listener goes through its reply budget; what
    // does not fit waits for the budget to refill.
    hooks.tell_listener = [this](const std::shared_ptr<Node>& node, uint64_t sid, const InfoHash& key, bool initial,
                                 const std::vector<std::shared_ptr<Value>>& values, const Listener&) {
        // The three listener hooks share one queue and differ only in the list they fill: new
        // values, expired ids or refreshed ids. Only this one can mark an update as the initial
        // one.
        queuePush(node, sid, key, initial, values, {}, {});
    };
    hooks.tell_listener_expired = [this](const std::shared_ptr<Node>& node, uint64_t sid, const InfoHash& key,
                                         const std::vector<Value::Id>& ids, const Listener&) {
        queuePush(node, sid, key, false, {}, ids, {});
    };
    hooks.tell_listener_refreshed = [this](const std::shared_ptr<Node>& node, uint64_t sid, const InfoHash& key,
                                           const std::vector<Value::Id>& ids, const Listener&) {
        queuePush(node, sid, key, false, {}, {}, ids);
    };
    // The store's own timers do not pass through armTimer, so this hook repeats its bookkeeping:
    // count the wakeup, then bring the engine's time up to date.
    hooks.on_timer = [this] {
        ++timer_wakeups;
        network_engine.syncTime();
    };
    hooks.maintain = [this](const InfoHash& key) { maintainStorage(key, false); };
    hooks.repair = [this](const InfoHash& key) { repairKey(key, true); };
    store = std::make_unique<LocalStorage>(
        types, [this] { return time(); }, logger, std::move(hooks), &network_engine.context(), network_engine.clock());
    // Holders die faster than a maintenance period under churn: the repair
    // runs more often, each node looked at once per half period at most.
    store->setMaintenancePeriod(MAX_STORAGE_MAINTENANCE_EXPIRE_TIME, STORAGE_REPAIR_PERIOD);
}

void Dht::setStorageLimit(size_t limit)
{
    store->setStorageLimit(limit);
}

size_t Dht::getStorageLimit() const
{
    return store->getStorageLimit();
}

std::pair<size_t, size_t> Dht::getStoreSize() const
{
    return store->getStoreSize();
}

Dht::~Dht()
{
    // A pending request and its node hold each other: cancelling the requests
    // of every node this node knows lets both go.
    auto cancelAll = [](const std::shared_ptr<Node>& n) {
        if (!n)
            return;
        // The walk goes over a copy, because cancelling a request may change the node's own list
        // of requests.
        auto pending = n->requests;
        for (auto& r : pending)
            n->cancelRequest(r.second);
    };
    for (auto* kad : {&kad4, &kad6}) {
        for (auto& b : kad->buckets) {
            for (auto& n : b.nodes)
                cancelAll(n);
            cancelAll(b.cached);
        }
        for (auto& s : kad->searches) {
            for (auto& sn : s.second->nodes)
                cancelAll(sn->node);
            s.second->clear();
        }
    }
    // A node listening to the store may be in no table: an update pending
    // to it holds it just the same.
    for (const auto& st : store->getStore())
        for (const auto& l : st.second.listeners)
            cancelAll(l.first);
}

std::unique_ptr<net::EngineTimer> Dht::makeTimer() const
{
    return std::make_unique<net::EngineTimer>(network_engine.context(), network_engine.clock());
}

// Runs the action at the given time, after bringing the engine's time up to date. The handler
// holds only a weak reference to lifetime, so a handler that fires after the node is gone returns
// before it touches any member; the abort check covers a wait that was cancelled.
void Dht::armTimer(net::EngineTimer& timer, time_point when, std::function<void()> action)
{
    timer.expires_at(when);
    timer.async_wait([this, alive = std::weak_ptr<int>(lifetime), action = std::move(action)](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted || alive.expired())
            return;
        ++timer_wakeups;
        network_engine.syncTime();
        action();
    });
}

// Returns a pointer into the table itself, valid only as long as that bucket stays in place, or
// null when no bucket covers the id.
Bucket* Dht::findBucket(const InfoHash& id, sa_family_t af)
{
    auto& table = buckets(af);
    auto b = table.findBucket(id);
    return b == table.end() ? nullptr : &*b;
}

// One good node is enough for Connected. Without one, two nodes that have not expired, or a single
// ping still pending, give Connecting; only expired nodes and no pending ping give Disconnected.
NodeStatus Dht::Kad::getStatus(time_point now) const
{
    unsigned dubious = 0;
    for (const auto& b : buckets)
        for (const auto& n : b.nodes) {
            if (n->isGood(now))
                return NodeStatus::Connected;
            if (!n->isExpired())
                ++dubious;
        }
    return dubious || pending_pings ? NodeStatus::Connecting : NodeStatus::Disconnected;
}

// Does nothing further unless the family's status changed. State observers are told first, then
// the two families are judged together: bootstrap needs both to be disconnected, while one
// connected family is enough for onConnected. With IPv4 connecting and IPv6 disconnected, neither
// is called.
void Dht::updateStatus(sa_family_t af)
{
    const char* name = af == AF_INET ? "v4" : "v6";
    if (logger)
        logger->d("update status %s", name);
    auto& kad = dht(af);
    const auto old = kad.status;
    kad.status = kad.getStatus(time());
    if (kad.status == old)
        return;
    if (logger)
        logger->d("status for %s changed %s to %s", name, statusToStr(old), statusToStr(kad.status));
    onStateChanged();
    const auto other = dht(af == AF_INET ? AF_INET6 : AF_INET).status;
    if (other == NodeStatus::Disconnected && kad.status == NodeStatus::Disconnected)
        onDisconnected();
    else if (other == NodeStatus::Connected || kad.status == NodeStatus::Connected)
        onConnected();
}

void Dht::onStateChanged()
{
    const DhtNodeStatus st {kad4.status, kad6.status};
    for (const auto& cb : state_change_callbacks)
        if (cb)
            cb(st);
}

void Dht::onConnected()
{
    stopBootstrap();
    // The list is moved out before any callback runs, so a callback registered meanwhile waits for
    // the next connection instead of extending this loop. Each one is called once.
    auto callbacks = std::move(connected_callbacks);
    connected_callbacks.clear();
    while (!callbacks.empty()) {
        auto cb = std::move(callbacks.front());
        callbacks.pop_front();
        if (cb)
            cb();
    }
}

void Dht::onDisconnected()
{
    // An expiry still in the future means a bootstrap attempt is already scheduled, and that one
    // is left to run.
    if (bootstrap_timer->expiry() <= time())
        bootstrap();
}

void Dht::scheduleStatusCheck()
{
    // A deadline of now moves the check into the event loop, so status callbacks do not run inside
    // the caller.
    armTimer(*status_check_timer, time(), [this] {
        updateStatus(AF_INET);
        updateStatus(AF_INET6);
    });
}

// Saves the state, optionally ends all searches, then hands the stored values over to other nodes
// if storage is maintained. Without storage maintenance the callback runs before this returns;
// otherwise it runs once the last announcement has ended.
void Dht::shutdown(ShutdownCallback cb, bool stop)
{
    if (!persist_path.empty())
        saveState(persist_path);
    if (stop) {
        for (auto* kad : {&kad4, &kad6}) {
            // A copy: a done callback may start or reuse searches.
            std::vector<std::shared_ptr<Search>> srs;
            for (const auto& s : kad->searches)
                srs.emplace_back(s.second);
            for (const auto& s : srs) {
                auto& sr = *s;
                // The operations leave the search before their callbacks run, so a callback that
                // adds a new one does not change the map being walked. Each pending operation is
                // reported as failed, with no nodes.
                auto gets = std::move(sr.gets);
                sr.gets.clear();
                for (auto& g : gets)
                    if (g.second.on_done)
                        g.second.on_done(false, {});
                auto announces = std::move(sr.announces);
                sr.announces.clear();
                for (auto& a : announces)
                    if (a.on_done)
                        a.on_done(false, {});
                sr.dropListeners();
            }
        }
        network_engine.clear();
    }
    if (!maintain_storage) {
        if (cb)
            cb();
        return;
    }
    network_engine.syncTime();
    // The callback runs once every announcement started here is done. An
    // announcement may end before the walk returns its count: the callback
    // waits for the walk as well.
    struct Pending {
        unsigned started {0};
        unsigned ended {0};
        bool walking {true};
        ShutdownCallback cb;
        // While the walk is still going, ended can be ahead of started: with 0 started and 1 ended
        // the result is 0, where a plain unsigned subtraction would wrap around.
        unsigned remaining() const { return started > ended ? started - ended : 0; }
        void finishIfDone()
        {
            // The callback is taken out before it is called, so a later call finds it empty and it
            // runs at most once.
            if (!walking && ended == started && cb)
                std::exchange(cb, {})();
        }
    };
    auto pending = std::make_shared<Pending>();
    pending->cb = std::move(cb);
    auto done = [this, pending](bool, const std::vector<std::shared_ptr<Node>>&) {
        ++pending->ended;
        if (logger)
            logger->w("shuting down node: %u ops remaining", pending->remaining());
        pending->finishIfDone();
    };
    // The keys are copied first, as maintaining a key may remove it from the store during the
    // walk.
    std::vector<InfoHash> keys;
    for (const auto& kv : store->getStore())
        keys.emplace_back(kv.first);
    for (const auto& key : keys)
        pending->started += maintainStorage(key, true, done);
    pending->walking = false;
    if (logger)
        logger->w("shuting down node: after storage, %u ops", pending->remaining());
    // Covers what ended during the walk: with 3 started and 3 already ended, or an empty store
    // with 0 of each, no later completion would come to run the callback.
    pending->finishIfDone();
}

} // namespace dht
