// The node runner's proxy mode: the switch between the engine and a proxy
// client, done on the network thread so that no task is using the node it
// replaces, and the push settings that every proxy node built later gets.
#include "dhtrunner_internal.h"

#include <lorvane/dht_proxy_client.h>
#include <lorvane/udp_socket.h>

#include <asio/post.hpp>

#include <future>
#include <vector>

namespace dht {

std::unique_ptr<SecureDht> DhtRunner::Impl::buildProxyNode(const Config& c, const std::shared_ptr<Strand>& s,
                                                           const std::function<void(bool)>& announced,
                                                           const std::shared_ptr<Logger>& l)
{
    auto client = std::make_unique<DhtProxyClient>(c.proxy_ca, c.proxy_identity, s, c.proxy_server,
                                                   c.push_client_id, l);
    if (!c.push_token.empty())
        client->setPushNotificationToken(c.push_token);
    if (!c.push_topic.empty())
        client->setPushNotificationTopic(c.push_topic);
    if (!c.push_platform.empty())
        client->setPushNotificationPlatform(c.push_platform);
    // The client learns the proxy node's id from the server's answers, after
    // it is installed: the kept id follows, while this client is the node's.
    const void* self = client.get();
    client->addOnNodeIdChangedCallback([w = weak_from_this(), self](const InfoHash& id) {
        if (auto r = w.lock()) {
            std::lock_guard<std::mutex> lk(r->info_lock);
            if (r->proxy_client == self)
                r->cached_node_id = id;
        }
    });
    {
        std::lock_guard<std::mutex> lk(info_lock);
        proxy_client = self;
    }
    return std::make_unique<SecureDht>(std::move(client), c.secure_config, announced, l);
}

void DhtRunner::Impl::failOpsOf(uint64_t gen)
{
    // Every entry is taken out as a strong reference and dropped only after
    // pending_lock: a last reference dropped under it would settle, and
    // settling takes that lock.
    std::vector<std::shared_ptr<PendingOp>> ops;
    {
        std::lock_guard<std::mutex> lk(pending_lock);
        ops.reserve(pending.size());
        for (auto& p : pending)
            if (auto op = p.second.lock())
                ops.emplace_back(std::move(op));
    }
    for (auto& op : ops)
        if (op->isCounted() && op->node_gen.load() == gen)
            op->failNow();
}

void DhtRunner::Impl::switchNode(bool proxy)
{
    Config c;
    std::function<void(bool)> announced;
    std::shared_ptr<Strand> s;
    NodeSettings settings;
    {
        std::lock_guard<std::mutex> lk(runner_lock);
        const Phase p = state.load();
        if (!node || (p != Phase::Running && p != Phase::Stopping)) {
            use_proxy.store(proxy);
            return;
        }
        // Already a node of the DHT: it stays as it is.
        if (!proxy && !use_proxy.load())
            return;
        c = config;
        announced = identity_announced;
        s = strand;
        settings = node_settings;
    }
    const auto l = getLogger();
    // Built before the old node is touched: a failure leaves the runner as it was.
    Endpoint b4 {};
    Endpoint b6 {};
    const void* old_client = nullptr;
    {
        std::lock_guard<std::mutex> li(info_lock);
        old_client = proxy_client;
    }
    std::unique_ptr<SecureDht> fresh;
    try {
        fresh = proxy ? buildProxyNode(c, s, announced, l) : buildDhtNode(c, s, announced, l, {}, b4, b6);
        applySettings(*fresh, settings);
    } catch (...) {
        std::lock_guard<std::mutex> li(info_lock);
        proxy_client = old_client;
        throw;
    }
    const uint64_t old_gen = node_generation.load();
    // Stopped, so that it gives up what it holds rather than finishing it.
    node->shutdown({}, true);
    std::unique_ptr<SecureDht> old;
    {
        std::lock_guard<std::mutex> lk(runner_lock);
        old = std::move(node);
        node = std::move(fresh);
        node_generation.fetch_add(1);
        std::lock_guard<std::mutex> li(info_lock);
        if (!proxy)
            proxy_client = nullptr;
        cached_id = node->getId();
        cached_node_id = node->getNodeId();
        cached_public_key = node->getPublicKey();
        bound4 = b4;
        bound6 = b6;
    }
    use_proxy.store(proxy);
    if (l) {
        if (proxy)
            l->d("[runner %p] using proxy server %s", owner, c.proxy_server.c_str());
        else
            l->d("[runner %p] left proxy mode: node of the DHT on port %hu", owner, b4.port());
    }
    // Callbacks the old node drops fail their operations here; those it
    // still holds elsewhere are failed now, each once.
    old.reset();
    failOpsOf(old_gen);
}

void DhtRunner::Impl::switchProxy(std::unique_lock<std::mutex>& lk, bool proxy)
{
    const Phase p = state.load();
    if (!node || !strand || (p != Phase::Running && p != Phase::Stopping)) {
        use_proxy.store(proxy);
        return;
    }
    auto s = strand;
    const bool own_thread = network_thread.joinable();
    if (onLoopThread()) {
        // Maybe inside a callback of the very node: switch once it returns.
        asio::post(*s, [proxy, w = weak_from_this()] {
            if (auto r = w.lock())
                logThrown([&] { r->switchNode(proxy); }, [&r](const char* what) { r->logError(what); });
        });
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    asio::post(*s, [proxy, done, w = weak_from_this()] {
        try {
            if (auto r = w.lock())
                r->switchNode(proxy);
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    // The loop's tasks may need runner_lock: it is released while waiting.
    lk.unlock();
    if (own_thread) {
        result.wait();
    } else if (result.wait_for(SYNC_CALL_TIMEOUT) != std::future_status::ready) {
        // Nobody runs the loop: the switch happens when somebody does.
        lk.lock();
        return;
    }
    lk.lock();
    result.get();
}

// ---------------------------------------------------------------------------
// Public interface

void DhtRunner::enableProxy(bool proxy)
{
    std::unique_lock<std::mutex> lk(impl->runner_lock);
    impl->switchProxy(lk, proxy);
}

void DhtRunner::setProxyServer(const std::string& server, const std::string& push_client_id)
{
    std::unique_lock<std::mutex> lk(impl->runner_lock);
    if (impl->config.proxy_server == server && impl->config.push_client_id == push_client_id)
        return;
    impl->config.proxy_server = server;
    impl->config.push_client_id = push_client_id;
    impl->switchProxy(lk, impl->use_proxy.load() && !server.empty());
}

void DhtRunner::setPushNotificationToken(const std::string& token)
{
    std::lock_guard<std::mutex> lk(impl->runner_lock);
    impl->config.push_token = token;
    // On the loop, after the tasks posted before, so never beside a task using the node.
    impl->anyState([token](SecureDht& n) { n.setPushNotificationToken(token); });
}

void DhtRunner::setPushNotificationTopic(const std::string& topic)
{
    std::lock_guard<std::mutex> lk(impl->runner_lock);
    impl->config.push_topic = topic;
    impl->anyState([topic](SecureDht& n) { n.setPushNotificationTopic(topic); });
}

void DhtRunner::setPushNotificationPlatform(const std::string& platform)
{
    std::lock_guard<std::mutex> lk(impl->runner_lock);
    impl->config.push_platform = platform;
    impl->anyState([platform](SecureDht& n) { n.setPushNotificationPlatform(platform); });
}

} // namespace dht
