// The secure node's construction and identity, the certificate announcement,
// the secure value types, and the operations passed to the wrapped node.
#include <lorvane/securedht.h>

#include <lorvane/default_types.h>

#include <chrono>

namespace dht {

namespace {

// Signed values skip the type's own policy (it might rewrite them and break
// the signature), but not the size bound: a throwaway key signs for free.
bool fitsSize(const Value& v)
{
    return v.size() <= MAX_VALUE_SIZE;
}

bool certificateStorePolicy(InfoHash key, std::shared_ptr<Value>& v, const InfoHash&, const SockAddr&)
{
    try {
        if (!v || !fitsSize(*v))
            return false;
        crypto::Certificate cert(v->data);
        return static_cast<bool>(cert) && cert.getPublicKey().getId() == key;
    } catch (const std::exception&) {
        return false;
    }
}

bool certificateEditPolicy(InfoHash, const std::shared_ptr<Value>& o, std::shared_ptr<Value>& n, const InfoHash&,
                           const SockAddr&)
{
    try {
        if (!o || !n || !fitsSize(*n))
            return false;
        crypto::Certificate old_cert(o->data);
        crypto::Certificate new_cert(n->data);
        return old_cert && new_cert && old_cert.getPublicKey().getId() == new_cert.getPublicKey().getId();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

const ValueType CERTIFICATE_TYPE {8, "Certificate", std::chrono::hours(24 * 7), certificateStorePolicy,
                                  certificateEditPolicy};

SecureDht::SecureDht(std::unique_ptr<DhtInterface> dht, SecureDhtConfig conf,
                     std::function<void(bool)> identity_announced, const std::shared_ptr<Logger>& l)
    : DhtInterface(l), node(std::move(dht)), key(conf.identity.first), certificate(conf.identity.second),
      cache_owner_keys(conf.cache_owner_keys)
{
    if (!node)
        return;
    for (const ValueType& type : DEFAULT_TYPES)
        registerType(type);
    for (const ValueType& type : DEFAULT_INSECURE_TYPES)
        registerInsecureType(type);
    registerInsecureType(CERTIFICATE_TYPE);

    if (!certificate)
        return;
    const InfoHash cert_id = certificate->getId();
    if (key && key->getPublicKey().getId() != cert_id)
        throw DhtException("SecureDht: provided certificate doesn't match private key.");
    announceCertificate(cert_id, std::move(identity_announced));
}

SecureDht::~SecureDht()
{
    alive.reset();
    // The wrapped node goes first: what it delivers while it is destroyed
    // still finds the key, the certificate and the caches in place.
    node.reset();
}

void SecureDht::announceCertificate(const InfoHash& cert_id, std::function<void(bool)> identity_announced)
{
    node->addOnConnectedCallback([this, cert_id, cb = std::move(identity_announced)]() mutable {
        Value v {CERTIFICATE_TYPE, *certificate, 1};
        // Creation time zero: the engine keeps the earlier of it and now.
        node->put(
            cert_id, std::move(v),
            DoneCallbackSimple([this, life = std::weak_ptr<bool>(alive), cert_id, cb = std::move(cb)](bool ok) {
                if (life.expired())
                    return;
                if (cb)
                    cb(ok);
                if (logger)
                    logger->d(cert_id, "SecureDht: certificate announcement %s", ok ? "succeeded" : "failed");
            }),
            time_point {}, true);
    });
}

Config SecureDht::getConfig(const SecureDhtConfig& conf)
{
    Config c = conf.node_config;
    if (!c.node_id && conf.identity.second)
        c.node_id = InfoHash::get("node:" + conf.identity.second->getId().toString());
    return c;
}

InfoHash SecureDht::getId() const
{
    return key ? key->getPublicKey().getId() : InfoHash {};
}

std::shared_ptr<crypto::PublicKey> SecureDht::getPublicKey() const
{
    return key ? key->getSharedPublicKey() : std::shared_ptr<crypto::PublicKey> {};
}

// Value types

ValueType SecureDht::secureType(ValueType&& type)
{
    // Each policy holds the type as handed in, with the policies it had then.
    auto base = std::make_shared<const ValueType>(type);
    type.storePolicy = [base](InfoHash k, std::shared_ptr<Value>& v, const InfoHash& from, const SockAddr& addr) {
        if (v && v->isSigned())
            return fitsSize(*v) && v->checkSignature();
        return base->storePolicy(k, v, from, addr);
    };
    type.editPolicy = [this, base](InfoHash k, const std::shared_ptr<Value>& o, std::shared_ptr<Value>& n,
                                   const InfoHash& from, const SockAddr& addr) {
        if (!o || !n)
            return false;
        if (!o->isSigned())
            return base->editPolicy(k, o, n, from, addr);
        try {
            return signedEdit(*o, *n);
        } catch (const std::exception&) {
            // A remote key that cannot even be compared owns nothing here.
            return false;
        }
    };
    return std::move(type);
}

bool SecureDht::signedEdit(const Value& o, Value& n) const
{
    if (!n.isSigned() || *n.owner != *o.owner) {
        if (logger)
            logger->w("Edition forbidden: not signed or wrong owner.");
        return false;
    }
    if (!fitsSize(n))
        return false;
    if (!n.checkSignature()) {
        if (logger)
            logger->w("Edition forbidden: signature verification failed.");
        return false;
    }
    if (o.seq == n.seq) {
        // The same value announced again, by its owner or by another node.
        if (o.getToSign() == n.getToSign())
            return true;
        if (logger)
            logger->w("Edition forbidden: sequence number must be increasing.");
        return false;
    }
    // Unsigned 16-bit numbers without wrap-around: 0 after 65535 is lower.
    return n.seq > o.seq;
}

ValueType SecureDht::secureType(const ValueType& type)
{
    ValueType copy = type;
    return secureType(std::move(copy));
}

void SecureDht::registerType(const ValueType& type)
{
    if (node)
        node->registerType(secureType(type));
}

void SecureDht::registerInsecureType(const ValueType& type)
{
    if (node)
        node->registerType(type);
}

// Loggers: this object's own, then the wrapped node's.

void SecureDht::setLogger(const Logger& l)
{
    DhtInterface::setLogger(l);
    node->setLogger(l);
}

void SecureDht::setLogger(const std::shared_ptr<Logger>& l)
{
    DhtInterface::setLogger(l);
    node->setLogger(l);
}

void SecureDht::setLogFilter(const InfoHash& f)
{
    DhtInterface::setLogFilter(f);
    node->setLogFilter(f);
}

// Operations the wrapped node serves unchanged.

void SecureDht::updateStatus(sa_family_t af) { node->updateStatus(af); }
NodeStatus SecureDht::getStatus(sa_family_t af) const { return node->getStatus(af); }
NodeStatus SecureDht::getStatus() const { return node->getStatus(); }
void SecureDht::addOnConnectedCallback(std::function<void()> cb) { node->addOnConnectedCallback(std::move(cb)); }
void SecureDht::addOnStateChangeCallback(StatusCallback cb) { node->addOnStateChangeCallback(std::move(cb)); }
net::DatagramSocket* SecureDht::getSocket() const { return node->getSocket(); }
const InfoHash& SecureDht::getNodeId() const { return node->getNodeId(); }
void SecureDht::shutdown(ShutdownCallback cb, bool stop) { node->shutdown(std::move(cb), stop); }
bool SecureDht::isRunning(sa_family_t af) const { return node->isRunning(af); }
const ValueType& SecureDht::getType(ValueType::Id type_id) const { return node->getType(type_id); }
void SecureDht::addBootstrap(const std::string& host, const std::string& service)
{
    node->addBootstrap(host, service);
}
void SecureDht::clearBootstrap() { node->clearBootstrap(); }
void SecureDht::insertNode(const InfoHash& id, const asio::ip::udp::endpoint& addr) { node->insertNode(id, addr); }
void SecureDht::insertNode(const NodeExport& n) { node->insertNode(n); }
void SecureDht::pingNode(asio::ip::udp::endpoint addr, DoneCallbackSimple&& cb)
{
    node->pingNode(std::move(addr), std::move(cb));
}

void SecureDht::query(const InfoHash& key, QueryCallback cb, DoneCallback done_cb, Query&& q)
{
    node->query(key, std::move(cb), std::move(done_cb), std::move(q));
}
void SecureDht::query(const InfoHash& key, QueryCallback cb, DoneCallbackSimple done_cb, Query&& q)
{
    node->query(key, std::move(cb), std::move(done_cb), std::move(q));
}
std::vector<std::shared_ptr<Value>> SecureDht::getLocal(const InfoHash& key, const Value::Filter& f) const
{
    return node->getLocal(key, f);
}
std::shared_ptr<Value> SecureDht::getLocalById(const InfoHash& key, Value::Id vid) const
{
    return node->getLocalById(key, vid);
}
void SecureDht::put(const InfoHash& key, std::shared_ptr<Value> value, DoneCallback cb, time_point created,
                    bool permanent)
{
    node->put(key, std::move(value), std::move(cb), created, permanent);
}
void SecureDht::put(const InfoHash& key, const std::shared_ptr<Value>& value, DoneCallbackSimple cb,
                    time_point created, bool permanent)
{
    node->put(key, value, std::move(cb), created, permanent);
}
void SecureDht::put(const InfoHash& key, Value&& value, DoneCallback cb, time_point created, bool permanent)
{
    node->put(key, std::move(value), std::move(cb), created, permanent);
}
void SecureDht::put(const InfoHash& key, Value&& value, DoneCallbackSimple cb, time_point created, bool permanent)
{
    node->put(key, std::move(value), std::move(cb), created, permanent);
}
std::vector<std::shared_ptr<Value>> SecureDht::getPut(const InfoHash& key) const { return node->getPut(key); }
std::shared_ptr<Value> SecureDht::getPut(const InfoHash& key, const Value::Id& vid) const
{
    return node->getPut(key, vid);
}
bool SecureDht::cancelPut(const InfoHash& key, const Value::Id& vid) { return node->cancelPut(key, vid); }
bool SecureDht::cancelListen(const InfoHash& key, size_t token) { return node->cancelListen(key, token); }
void SecureDht::connectivityChanged(sa_family_t af) { node->connectivityChanged(af); }
void SecureDht::connectivityChanged() { node->connectivityChanged(); }

std::vector<NodeExport> SecureDht::exportNodes() const { return node->exportNodes(); }
std::vector<std::pair<InfoHash, Blob>> SecureDht::exportValues() const { return node->exportValues(); }
void SecureDht::importValues(const std::vector<std::pair<InfoHash, Blob>>& values) { node->importValues(values); }
NodeStats SecureDht::getNodesStats(sa_family_t af) const { return node->getNodesStats(af); }
std::string SecureDht::getStorageLog() const { return node->getStorageLog(); }
std::string SecureDht::getStorageLog(const InfoHash& key) const { return node->getStorageLog(key); }
std::string SecureDht::getRoutingTablesLog(sa_family_t af) const { return node->getRoutingTablesLog(af); }
std::string SecureDht::getSearchesLog(sa_family_t af) const { return node->getSearchesLog(af); }
std::string SecureDht::getSearchLog(const InfoHash& key, sa_family_t af) const
{
    return node->getSearchLog(key, af);
}
void SecureDht::dumpTables() const { node->dumpTables(); }
std::vector<unsigned> SecureDht::getNodeMessageStats(bool in) { return node->getNodeMessageStats(in); }
void SecureDht::setStorageLimit(size_t limit) { node->setStorageLimit(limit); }
size_t SecureDht::getStorageLimit() const { return node->getStorageLimit(); }
std::pair<size_t, size_t> SecureDht::getStoreSize() const { return node->getStoreSize(); }
std::vector<asio::ip::udp::endpoint> SecureDht::getPublicAddress(sa_family_t af)
{
    return node->getPublicAddress(af);
}
void SecureDht::setPushNotificationToken(const std::string& token) { node->setPushNotificationToken(token); }
void SecureDht::setPushNotificationTopic(const std::string& topic) { node->setPushNotificationTopic(topic); }
void SecureDht::setPushNotificationPlatform(const std::string& platform)
{
    node->setPushNotificationPlatform(platform);
}
void SecureDht::pushNotificationReceived(const std::map<std::string, std::string>& data)
{
    node->pushNotificationReceived(data);
}

} // namespace dht
