// The node runner's operations: counted asynchronous ones, listens and
// bootstraps posted to the loop, their convenience forms, and the
// synchronous getters and setters.
#include "dhtrunner_internal.h"

#include <lorvane/dht.h>
#include <lorvane/peer_discovery.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <stdexcept>

namespace dht {

namespace {

using Nodes = std::vector<std::shared_ptr<Node>>;

std::function<void()> failDone(const DoneCallback& cb)
{
    if (!cb)
        return {};
    return [cb] { cb(false, {}); };
}

std::function<void()> failDone(const DoneCallbackSimple& cb)
{
    if (!cb)
        return {};
    return [cb] { cb(false); };
}

} // namespace

// ---------------------------------------------------------------------------
// Get and query

void DhtRunner::get(InfoHash key, GetCallback cb, DoneCallback donecb, Value::Filter f, Where w)
{
    impl->counted(failDone(donecb), [key, cb = impl->guarded(std::move(cb)), donecb, f = std::move(f),
                                     w = std::move(w)](SecureDht& n, const std::shared_ptr<PendingOp>& op) mutable {
        n.get(key, std::move(cb), Impl::wrap(op, std::move(donecb)), std::move(f), std::move(w));
    });
}

void DhtRunner::get(InfoHash key, GetCallback cb, DoneCallbackSimple donecb, Value::Filter f, Where w)
{
    get(key, std::move(cb), bindDoneCb(std::move(donecb)), std::move(f), std::move(w));
}

void DhtRunner::get(InfoHash key, GetCallbackSimple cb, DoneCallbackSimple donecb, Value::Filter f, Where w)
{
    get(key, bindGetCb(cb), bindDoneCb(std::move(donecb)), std::move(f), std::move(w));
}

void DhtRunner::get(const std::string& key, GetCallback cb, DoneCallbackSimple donecb, Value::Filter f, Where w)
{
    get(InfoHash::get(key), std::move(cb), std::move(donecb), std::move(f), std::move(w));
}

std::future<std::vector<std::shared_ptr<Value>>> DhtRunner::get(InfoHash key, Value::Filter f, Where w)
{
    auto p = std::make_shared<std::promise<std::vector<std::shared_ptr<Value>>>>();
    auto values = std::make_shared<std::vector<std::shared_ptr<Value>>>();
    auto ret = p->get_future();
    get(
        key,
        [values](const std::vector<std::shared_ptr<Value>>& vals) {
            values->insert(values->end(), vals.begin(), vals.end());
            return true;
        },
        DoneCallback([p, values](bool, const Nodes&) { p->set_value(std::move(*values)); }), std::move(f),
        std::move(w));
    return ret;
}

void DhtRunner::query(const InfoHash& key, QueryCallback cb, DoneCallback done_cb, Query q)
{
    impl->counted(failDone(done_cb), [key, cb = impl->guarded(std::move(cb)), done_cb,
                                      q = std::move(q)](SecureDht& n, const std::shared_ptr<PendingOp>& op) mutable {
        n.query(key, std::move(cb), Impl::wrap(op, std::move(done_cb)), std::move(q));
    });
}

// ---------------------------------------------------------------------------
// Puts

void DhtRunner::put(const InfoHash& key, std::shared_ptr<Value> value, DoneCallback cb, time_point created,
                    bool permanent)
{
    impl->counted(failDone(cb), [key, value = std::move(value), cb, created,
                                 permanent](SecureDht& n, const std::shared_ptr<PendingOp>& op) mutable {
        n.put(key, std::move(value), Impl::wrap(op, std::move(cb)), created, permanent);
    });
}

void DhtRunner::put(const InfoHash& key, std::shared_ptr<Value> value, DoneCallbackSimple cb, time_point created,
                    bool permanent)
{
    put(key, std::move(value), bindDoneCb(std::move(cb)), created, permanent);
}

void DhtRunner::put(const InfoHash& key, Value&& value, DoneCallback cb, time_point created, bool permanent)
{
    put(key, std::make_shared<Value>(std::move(value)), std::move(cb), created, permanent);
}

void DhtRunner::put(const InfoHash& key, Value&& value, DoneCallbackSimple cb, time_point created, bool permanent)
{
    put(key, std::make_shared<Value>(std::move(value)), bindDoneCb(std::move(cb)), created, permanent);
}

void DhtRunner::put(const std::string& key, Value&& value, DoneCallbackSimple cb, time_point created,
                    bool permanent)
{
    put(InfoHash::get(key), std::move(value), std::move(cb), created, permanent);
}

void DhtRunner::putSigned(const InfoHash& key, std::shared_ptr<Value> value, DoneCallback cb, bool permanent)
{
    impl->counted(failDone(cb), [key, value = std::move(value), cb,
                                 permanent](SecureDht& n, const std::shared_ptr<PendingOp>& op) mutable {
        n.putSigned(key, std::move(value), Impl::wrap(op, std::move(cb)), permanent);
    });
}

void DhtRunner::putSigned(const InfoHash& key, std::shared_ptr<Value> value, DoneCallbackSimple cb, bool permanent)
{
    putSigned(key, std::move(value), bindDoneCb(std::move(cb)), permanent);
}

void DhtRunner::putSigned(const InfoHash& key, Value&& value, DoneCallback cb, bool permanent)
{
    putSigned(key, std::make_shared<Value>(std::move(value)), std::move(cb), permanent);
}

void DhtRunner::putSigned(const InfoHash& key, Value&& value, DoneCallbackSimple cb, bool permanent)
{
    putSigned(key, std::make_shared<Value>(std::move(value)), bindDoneCb(std::move(cb)), permanent);
}

void DhtRunner::putSigned(const std::string& key, Value&& value, DoneCallbackSimple cb, bool permanent)
{
    putSigned(InfoHash::get(key), std::move(value), std::move(cb), permanent);
}

void DhtRunner::putEncrypted(const InfoHash& key, InfoHash to, std::shared_ptr<Value> value, DoneCallback cb,
                             bool permanent)
{
    impl->counted(failDone(cb), [key, to, value = std::move(value), cb,
                                 permanent](SecureDht& n, const std::shared_ptr<PendingOp>& op) mutable {
        n.putEncrypted(key, to, std::move(value), Impl::wrap(op, std::move(cb)), permanent);
    });
}

void DhtRunner::putEncrypted(const InfoHash& key, InfoHash to, Value&& value, DoneCallback cb, bool permanent)
{
    putEncrypted(key, to, std::make_shared<Value>(std::move(value)), std::move(cb), permanent);
}

void DhtRunner::putEncrypted(const InfoHash& key, InfoHash to, Value&& value, DoneCallbackSimple cb,
                             bool permanent)
{
    putEncrypted(key, to, std::make_shared<Value>(std::move(value)), bindDoneCb(std::move(cb)), permanent);
}

void DhtRunner::putEncrypted(const InfoHash& key, const std::shared_ptr<crypto::PublicKey>& to,
                             std::shared_ptr<Value> value, DoneCallback cb, bool permanent)
{
    if (!to) {
        if (cb)
            cb(false, {});
        return;
    }
    impl->counted(failDone(cb), [key, to, value = std::move(value), cb,
                                 permanent](SecureDht& n, const std::shared_ptr<PendingOp>& op) mutable {
        n.putEncrypted(key, *to, std::move(value), Impl::wrap(op, std::move(cb)), permanent);
    });
}

void DhtRunner::putEncrypted(const InfoHash& key, const std::shared_ptr<crypto::PublicKey>& to, Value&& value,
                             DoneCallback cb, bool permanent)
{
    putEncrypted(key, to, std::make_shared<Value>(std::move(value)), std::move(cb), permanent);
}

void DhtRunner::putEncrypted(const InfoHash& key, const std::shared_ptr<crypto::PublicKey>& to, Value&& value,
                             DoneCallbackSimple cb, bool permanent)
{
    putEncrypted(key, to, std::make_shared<Value>(std::move(value)), bindDoneCb(std::move(cb)), permanent);
}

void DhtRunner::putEncrypted(const std::string& key, InfoHash to, Value&& value, DoneCallback cb, bool permanent)
{
    putEncrypted(InfoHash::get(key), to, std::move(value), std::move(cb), permanent);
}

void DhtRunner::cancelPut(const InfoHash& key, Value::Id id)
{
    impl->anyState([key, id](SecureDht& n) { n.cancelPut(key, id); });
}

void DhtRunner::cancelPut(const InfoHash& key, const std::shared_ptr<Value>& value)
{
    if (value)
        cancelPut(key, value->id);
}

// ---------------------------------------------------------------------------
// Listen

std::future<size_t> DhtRunner::listen(InfoHash key, ValueCallback vcb, Value::Filter f, Where w)
{
    auto p = std::make_shared<std::promise<size_t>>();
    auto ret = p->get_future();
    // A listen that never reaches the node breaks its promise, at the
    // latest in join, so that nobody waits on it forever.
    auto broken = [p] { p->set_exception(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise))); };
    std::shared_ptr<PendingOp> op;
    {
        std::lock_guard<std::mutex> lk(impl->op_lock);
        if (impl->state.load() == Impl::Phase::Running) {
            op = impl->newOp(std::move(broken), false);
            impl->postToNode(op->run, [op, p, key, vcb = impl->guarded(std::move(vcb)), f = std::move(f),
                                       w = std::move(w)](SecureDht& n) mutable {
                const size_t token = n.listen(key, std::move(vcb), std::move(f), std::move(w));
                if (op->settle())
                    p->set_value(token);
            });
        }
    }
    if (!op)
        p->set_value(0);
    return ret;
}

std::future<size_t> DhtRunner::listen(InfoHash key, GetCallback cb, Value::Filter f, Where w)
{
    ValueCallback vcb;
    if (cb)
        vcb = [cb = std::move(cb)](const std::vector<std::shared_ptr<Value>>& vals, bool expired) {
            return expired || cb(vals);
        };
    return listen(key, std::move(vcb), std::move(f), std::move(w));
}

std::future<size_t> DhtRunner::listen(InfoHash key, GetCallbackSimple cb, Value::Filter f, Where w)
{
    return listen(key, bindGetCb(cb), std::move(f), std::move(w));
}

std::future<size_t> DhtRunner::listen(const std::string& key, GetCallback cb, Value::Filter f, Where w)
{
    return listen(InfoHash::get(key), std::move(cb), std::move(f), std::move(w));
}

void DhtRunner::cancelListen(InfoHash key, size_t token)
{
    impl->counted({}, [key, token](SecureDht& n, const std::shared_ptr<PendingOp>& op) {
        n.cancelListen(key, token);
        op->answer([] {});
    });
}

void DhtRunner::cancelListen(InfoHash key, std::shared_future<size_t> ftoken)
{
    if (!ftoken.valid())
        return;
    if (ftoken.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (!impl->onLoopThreadLocked()) {
            ftoken.wait();
        } else {
            // On the loop the listen posted before has not run yet: it has
            // once this task runs, since tasks keep their order.
            impl->counted({}, [self = impl.get(), key, ftoken](SecureDht& n, const std::shared_ptr<PendingOp>& op) {
                if (ftoken.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                    try {
                        n.cancelListen(key, ftoken.get());
                    } catch (const std::future_error&) {
                    }
                } else if (auto l = self->getLogger()) {
                    l->w("[runner %p] cancelListen: the listen's token is not known", self->owner);
                }
                op->answer([] {});
            });
            return;
        }
    }
    size_t token;
    try {
        token = ftoken.get();
    } catch (const std::future_error&) {
        return; // its listen never reached a node
    }
    cancelListen(key, token);
}

// ---------------------------------------------------------------------------
// Bootstrap

void DhtRunner::bootstrap(const Endpoint& addr, DoneCallbackSimple done)
{
    impl->counted(failDone(done), [addr, done](SecureDht& n, const std::shared_ptr<PendingOp>& op) mutable {
        n.pingNode(addr, Impl::wrap(op, std::move(done)));
    });
}

void DhtRunner::bootstrap(std::vector<Endpoint> nodes, DoneCallbackSimple done)
{
    impl->counted(failDone(done), [nodes = std::move(nodes),
                                   done](SecureDht& n, const std::shared_ptr<PendingOp>& op) mutable {
        auto cb = Impl::wrap(op, std::move(done));
        if (nodes.empty()) {
            cb(false);
            return;
        }
        struct Answers {
            size_t left;
            bool any_ok {false};
            DoneCallbackSimple done;
        };
        auto answers = std::make_shared<Answers>(Answers {nodes.size(), false, std::move(cb)});
        for (auto& ep : nodes) {
            if (ep.port() == 0)
                ep.port(net::DHT_DEFAULT_PORT);
            n.pingNode(ep, [answers](bool ok) {
                answers->any_ok = answers->any_ok || ok;
                if (--answers->left == 0)
                    answers->done(answers->any_ok);
            });
        }
    });
}

void DhtRunner::bootstrap(const InfoHash& id, const Endpoint& addr)
{
    impl->whileRunning([id, addr](SecureDht& n) { n.insertNode(id, addr); });
}

void DhtRunner::bootstrap(std::vector<NodeExport> nodes)
{
    impl->whileRunning([nodes = std::move(nodes)](SecureDht& n) {
        for (const auto& e : nodes)
            n.insertNode(e);
    });
}

void DhtRunner::bootstrap(const std::string& host, const std::string& service)
{
    impl->anyState([host, service](SecureDht& n) { n.addBootstrap(host, service); });
}

void DhtRunner::bootstrap(const std::string& address)
{
    const auto hs = splitPort(address);
    bootstrap(hs.first, hs.second);
}

void DhtRunner::clearBootstrap()
{
    impl->anyState([](SecureDht& n) { n.clearBootstrap(); });
}

void DhtRunner::connectivityChanged()
{
    impl->anyState([self = impl.get()](SecureDht& n) {
        n.connectivityChanged();
        if (self->peer_discovery)
            self->peer_discovery->connectivityChanged();
    });
}

void DhtRunner::pushNotificationReceived(const std::map<std::string, std::string>& data)
{
    impl->anyState([data](SecureDht& n) { n.pushNotificationReceived(data); });
}

// ---------------------------------------------------------------------------
// Certificates, node info, public addresses

void DhtRunner::findCertificate(InfoHash id, CertificateCallback cb)
{
    std::function<void()> fail;
    if (cb)
        fail = [cb] { cb({}); };
    impl->counted(std::move(fail), [id, cb](SecureDht& n, const std::shared_ptr<PendingOp>& op) {
        n.findCertificate(id, [op, cb](const std::shared_ptr<crypto::Certificate>& crt) {
            op->answer([&] {
                if (cb)
                    cb(crt);
            });
        });
    });
}

namespace {

NodeInfo nodeInfoOf(SecureDht& n, const DhtRunner::Endpoint& b4, const DhtRunner::Endpoint& b6, size_t ops)
{
    NodeInfo info;
    info.id = n.getId();
    info.node_id = n.getNodeId();
    info.ipv4 = n.getNodesStats(AF_INET);
    info.ipv6 = n.getNodesStats(AF_INET6);
    info.bound4 = b4.port();
    info.bound6 = b6.port();
    info.ongoing_ops = ops;
    return info;
}

} // namespace

void DhtRunner::getNodeInfo(NodeInfoCallback cb)
{
    std::function<void()> fail;
    if (cb)
        fail = [cb] { cb(std::make_shared<NodeInfo>()); };
    impl->counted(std::move(fail), [self = impl.get(), cb](SecureDht& n, const std::shared_ptr<PendingOp>& op) {
        DhtRunner::Endpoint b4, b6;
        {
            std::lock_guard<std::mutex> lk(self->info_lock);
            b4 = self->bound4;
            b6 = self->bound6;
        }
        auto info = std::make_shared<NodeInfo>(nodeInfoOf(n, b4, b6, self->ongoing_ops.count()));
        const auto store = n.getStoreSize();
        info->storage_size = store.first;
        info->storage_values = store.second;
        op->answer([&] {
            if (cb)
                cb(std::move(info));
        });
    });
}

void DhtRunner::getPublicAddress(AddressCallback cb, sa_family_t af)
{
    std::function<void()> fail;
    if (cb)
        fail = [cb] { cb({}); };
    impl->counted(std::move(fail), [cb, af](SecureDht& n, const std::shared_ptr<PendingOp>& op) {
        auto addrs = n.getPublicAddress(af);
        op->answer([&] {
            if (cb)
                cb(std::move(addrs));
        });
    });
}

// ---------------------------------------------------------------------------
// Synchronous operations

InfoHash DhtRunner::getId() const
{
    std::lock_guard<std::mutex> lk(impl->info_lock);
    return impl->cached_id;
}

InfoHash DhtRunner::getNodeId() const
{
    std::lock_guard<std::mutex> lk(impl->info_lock);
    return impl->cached_node_id;
}

std::shared_ptr<crypto::PublicKey> DhtRunner::getPublicKey() const
{
    std::lock_guard<std::mutex> lk(impl->info_lock);
    return impl->cached_public_key;
}

DhtRunner::Endpoint DhtRunner::getBound(sa_family_t af) const
{
    std::lock_guard<std::mutex> lk(impl->info_lock);
    if (af == AF_INET)
        return impl->bound4;
    if (af == AF_INET6)
        return impl->bound6;
    return {};
}

in_port_t DhtRunner::getBoundPort(sa_family_t af) const
{
    return getBound(af).port();
}

std::pair<size_t, size_t> DhtRunner::getStoreSize() const
{
    return impl->onLoop<std::pair<size_t, size_t>>([](SecureDht& n) { return n.getStoreSize(); }, {0, 0});
}

void DhtRunner::setStorageLimit(size_t limit)
{
    const bool done = impl->onLoop<bool>(
        [limit](SecureDht& n) {
            n.setStorageLimit(limit);
            return true;
        },
        false);
    if (!done)
        throw std::runtime_error("dht is not running");
}

std::vector<NodeExport> DhtRunner::exportNodes() const
{
    return impl->onLoop<std::vector<NodeExport>>([](SecureDht& n) { return n.exportNodes(); }, {});
}

std::vector<std::pair<InfoHash, Blob>> DhtRunner::exportValues() const
{
    return impl->onLoop<std::vector<std::pair<InfoHash, Blob>>>([](SecureDht& n) { return n.exportValues(); }, {});
}

void DhtRunner::importValues(const std::vector<std::pair<InfoHash, Blob>>& values)
{
    impl->onLoop<bool>(
        [&values](SecureDht& n) {
            n.importValues(values);
            return true;
        },
        false);
}

void DhtRunner::registerType(const ValueType& type)
{
    {
        // Kept for the nodes that a proxy switch builds later.
        std::lock_guard<std::mutex> lk(impl->runner_lock);
        if (!impl->node)
            return;
        auto& types = impl->node_settings.types;
        auto same = std::find_if(types.begin(), types.end(), [&](const ValueType& t) { return t.id == type.id; });
        if (same != types.end())
            *same = type;
        else
            types.push_back(type);
    }
    impl->onLoop<bool>(
        [&type](SecureDht& n) {
            n.registerType(type);
            return true;
        },
        false);
}

NodeStats DhtRunner::getNodesStats(sa_family_t af) const
{
    return impl->onLoop<NodeStats>([af](SecureDht& n) { return n.getNodesStats(af); }, {});
}

unsigned DhtRunner::getNodesStats(sa_family_t af, unsigned* good, unsigned* dubious, unsigned* cached,
                                  unsigned* incoming) const
{
    const NodeStats s = getNodesStats(af);
    if (good)
        *good = s.good;
    if (dubious)
        *dubious = s.dubious;
    if (cached)
        *cached = s.cached;
    if (incoming)
        *incoming = s.incoming;
    return s.good + s.dubious;
}

NodeInfo DhtRunner::getNodeInfo() const
{
    const auto b4 = getBound(AF_INET);
    const auto b6 = getBound(AF_INET6);
    const size_t ops = impl->ongoing_ops.count();
    NodeInfo fallback;
    fallback.ongoing_ops = ops;
    return impl->onLoop<NodeInfo>([&](SecureDht& n) { return nodeInfoOf(n, b4, b6, ops); }, fallback);
}

std::vector<unsigned> DhtRunner::getNodeMessageStats(bool incoming) const
{
    return impl->onLoop<std::vector<unsigned>>([incoming](SecureDht& n) { return n.getNodeMessageStats(incoming); },
                                               {});
}

std::string DhtRunner::getStorageLog() const
{
    return impl->onLoop<std::string>([](SecureDht& n) { return n.getStorageLog(); }, {});
}

std::string DhtRunner::getStorageLog(const InfoHash& key) const
{
    return impl->onLoop<std::string>([&key](SecureDht& n) { return n.getStorageLog(key); }, {});
}

std::string DhtRunner::getRoutingTablesLog(sa_family_t af) const
{
    return impl->onLoop<std::string>([af](SecureDht& n) { return n.getRoutingTablesLog(af); }, {});
}

std::string DhtRunner::getSearchesLog(sa_family_t af) const
{
    return impl->onLoop<std::string>([af](SecureDht& n) { return n.getSearchesLog(af); }, {});
}

std::string DhtRunner::getSearchLog(const InfoHash& key, sa_family_t af) const
{
    return impl->onLoop<std::string>([&key, af](SecureDht& n) { return n.getSearchLog(key, af); }, {});
}

void DhtRunner::dumpTables() const
{
    impl->onLoop<bool>(
        [](SecureDht& n) {
            n.dumpTables();
            return true;
        },
        false);
}

std::vector<DhtRunner::Endpoint> DhtRunner::getPublicAddress(sa_family_t af) const
{
    return impl->onLoop<std::vector<Endpoint>>([af](SecureDht& n) { return n.getPublicAddress(af); }, {});
}

std::vector<std::string> DhtRunner::getPublicAddressStr(sa_family_t af) const
{
    std::vector<std::string> ret;
    for (const auto& ep : getPublicAddress(af)) {
        std::ostringstream s;
        if (ep.address().is_v6())
            s << '[' << ep.address().to_string() << ']';
        else
            s << ep.address().to_string();
        s << ':' << ep.port();
        ret.emplace_back(s.str());
    }
    return ret;
}

void DhtRunner::registerCertificate(std::shared_ptr<crypto::Certificate> cert)
{
    // The secure node guards its certificate cache itself.
    std::lock_guard<std::mutex> lk(impl->runner_lock);
    if (impl->node)
        impl->node->registerCertificate(cert);
}

void DhtRunner::setLocalCertificateStore(SecureDht::CertificateStoreQuery&& query_method)
{
    std::lock_guard<std::mutex> lk(impl->runner_lock);
    if (!impl->node)
        return;
    // Kept for the nodes that a proxy switch builds later.
    impl->node_settings.certificate_store = query_method;
    impl->node->setLocalCertificateStore(std::move(query_method));
}

void DhtRunner::setLogger(const std::shared_ptr<Logger>& logger)
{
    {
        std::lock_guard<std::mutex> lk(impl->logger_lock);
        impl->logger = logger;
    }
    impl->onLoop<bool>(
        [&logger](SecureDht& n) {
            n.setLogger(logger);
            return true;
        },
        false);
}

void DhtRunner::setLogger(const Logger& logger)
{
    setLogger(std::make_shared<Logger>(logger));
}

void DhtRunner::setLoggers(LogMethod error, LogMethod warn, LogMethod debug)
{
    setLogger(std::make_shared<Logger>(std::move(error), std::move(warn), std::move(debug)));
}

void DhtRunner::setLogFilter(const InfoHash& f)
{
    impl->onLoop<bool>(
        [&f](SecureDht& n) {
            n.setLogFilter(f);
            return true;
        },
        false);
}

void DhtRunner::forwardAllMessages(bool forward)
{
    std::lock_guard<std::mutex> lk(impl->runner_lock);
    if (impl->node)
        impl->node->forwardAllMessages(forward);
}

} // namespace dht
