// The node interface shared by the engine, the secure layer and the proxy
// client, with the node configuration and the connectivity status types.
#pragma once

#include <lorvane/callbacks.h>
#include <lorvane/infohash.h>
#include <lorvane/logger.h>
#include <lorvane/node.h>
#include <lorvane/value.h>

#include <asio/ip/udp.hpp>

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dht {

namespace net {
class DatagramSocket;
struct NetworkConfig;
} // namespace net

/** Connectivity of one address family; greater is better. */
enum class NodeStatus : int32_t {
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
};

/** "connected", "connecting", or "disconnected" for every other value. */
const char* statusToStr(NodeStatus status);

/** The statuses of both families. */
struct DhtNodeStatus {
    NodeStatus ipv4 {NodeStatus::Disconnected};
    NodeStatus ipv6 {NodeStatus::Disconnected};
};

/** Default global limit of incoming requests per second. */
constexpr int64_t MAX_REQUESTS_PER_SEC {8192};
/** Default limit of stored bytes (64 MiB). */
constexpr uint64_t DEFAULT_STORAGE_LIMIT {64 * 1024 * 1024};
/** Default limit of stored keys. */
constexpr uint64_t DEFAULT_STORAGE_KEY_LIMIT {uint64_t {1} << 30};
/** Default limit of searches per address family. */
constexpr uint64_t DEFAULT_MAX_SEARCHES {1024 * 1024};
/** Default remote listeners of one source address, all its ports and keys together. */
constexpr uint64_t DEFAULT_MAX_LISTENERS_PER_ADDRESS {512};
/** Default remote listeners of one key. */
constexpr uint64_t DEFAULT_MAX_LISTENERS_PER_KEY {4096};
/** Default bytes of get and listen answers one destination address may receive per second (1 MiB). */
constexpr int64_t DEFAULT_MAX_REPLY_BYTES_PER_SEC {1024 * 1024};

/** Node configuration; zero or empty fields take their defaults. */
struct Config {
    /** Zero: a random id (or one derived from an identity by the secure layer). */
    InfoHash node_id {};
    uint32_t network {0};
    /** Routing tables also split shallow buckets far from the own id. */
    bool extra_flag {false};
    /** Re-announce stored values at shutdown. */
    bool maintain_storage {false};
    /** Saved-state file; empty: none. */
    std::string state_path {};
    /** Requests per second; 0: MAX_REQUESTS_PER_SEC, negative: unlimited. */
    int64_t max_requests_per_sec {0};
    /** Requests per second and sender; 0: one eighth of the global rate, negative: unlimited. */
    int64_t max_peer_requests_per_sec {0};
    /** Searches per family; 0: DEFAULT_MAX_SEARCHES. */
    uint64_t max_searches {0};
    /** Stored bytes; 0: DEFAULT_STORAGE_LIMIT. */
    uint64_t storage_limit {0};
    /** Stored keys; 0: DEFAULT_STORAGE_KEY_LIMIT. */
    uint64_t storage_key_limit {0};
    /** Publicly reachable and stable: longer listen expiration, search expiry is no connectivity change. */
    bool public_node {false};
    /** Remote listeners per source address; 0: DEFAULT_MAX_LISTENERS_PER_ADDRESS. */
    uint64_t max_listeners_per_address {0};
    /** Remote listeners per key; 0: DEFAULT_MAX_LISTENERS_PER_KEY. */
    uint64_t max_listeners_per_key {0};
    /**
     * Bytes of get and listen answers per destination address and second;
     * 0: DEFAULT_MAX_REPLY_BYTES_PER_SEC (unlimited when max_requests_per_sec
     * is negative), negative: unlimited. A get needs no
     * token and its source can be forged: without a bound a small request
     * makes this node send every value of a key to a third party.
     */
    int64_t max_reply_bytes_per_sec {0};
};

/** The message engine's part of a configuration, defaults applied. */
net::NetworkConfig fromDhtConfig(const Config& config);

using StatusCallback = std::function<void(DhtNodeStatus)>;

/**
 * Every operation an application, the secure layer or the runner can ask of
 * a node. The order of the virtual operations is part of the contract.
 */
class DhtInterface {
public:
    DhtInterface() = default;
    explicit DhtInterface(std::shared_ptr<Logger> l) : logger(std::move(l)) {}
    virtual ~DhtInterface() = default;

    DhtInterface(const DhtInterface&) = delete;
    DhtInterface& operator=(const DhtInterface&) = delete;

    virtual void updateStatus(sa_family_t af) { getStatus(af); }
    virtual NodeStatus getStatus(sa_family_t af) const = 0;
    virtual NodeStatus getStatus() const = 0;
    virtual void addOnConnectedCallback(std::function<void()> cb) = 0;
    virtual void addOnStateChangeCallback(StatusCallback cb) = 0;
    virtual net::DatagramSocket* getSocket() const { return nullptr; }
    virtual const InfoHash& getNodeId() const = 0;
    virtual void shutdown(ShutdownCallback cb, bool stop) = 0;
    virtual bool isRunning(sa_family_t af) const = 0;
    virtual void registerType(const ValueType& type) = 0;
    virtual const ValueType& getType(ValueType::Id type_id) const = 0;

    virtual void addBootstrap(const std::string& /*host*/, const std::string& /*service*/) {}
    virtual void clearBootstrap() {}
    virtual void insertNode(const InfoHash& id, const asio::ip::udp::endpoint& addr) = 0;
    virtual void insertNode(const NodeExport& n) = 0;
    virtual void pingNode(asio::ip::udp::endpoint addr, DoneCallbackSimple&& cb) = 0;

    virtual void get(const InfoHash& key, GetCallback cb, DoneCallback donecb, Value::Filter&& f, Where&& w) = 0;
    virtual void get(const InfoHash& key, GetCallback cb, DoneCallbackSimple donecb, Value::Filter&& f,
                     Where&& w) = 0;
    virtual void get(const InfoHash& key, GetCallbackSimple cb, DoneCallback donecb, Value::Filter&& f,
                     Where&& w) = 0;
    virtual void get(const InfoHash& key, GetCallbackSimple cb, DoneCallbackSimple donecb, Value::Filter&& f,
                     Where&& w) = 0;
    virtual void query(const InfoHash& key, QueryCallback cb, DoneCallback done_cb, Query&& q) = 0;
    virtual void query(const InfoHash& key, QueryCallback cb, DoneCallbackSimple done_cb, Query&& q) = 0;
    virtual std::vector<std::shared_ptr<Value>> getLocal(const InfoHash& key, const Value::Filter& f) const = 0;
    virtual std::shared_ptr<Value> getLocalById(const InfoHash& key, Value::Id vid) const = 0;
    virtual void put(const InfoHash& key, std::shared_ptr<Value> value, DoneCallback cb, time_point created,
                     bool permanent) = 0;
    virtual void put(const InfoHash& key, const std::shared_ptr<Value>& value, DoneCallbackSimple cb,
                     time_point created, bool permanent) = 0;
    virtual void put(const InfoHash& key, Value&& value, DoneCallback cb, time_point created, bool permanent) = 0;
    virtual void put(const InfoHash& key, Value&& value, DoneCallbackSimple cb, time_point created,
                     bool permanent) = 0;
    virtual std::vector<std::shared_ptr<Value>> getPut(const InfoHash& key) const = 0;
    virtual std::shared_ptr<Value> getPut(const InfoHash& key, const Value::Id& vid) const = 0;
    virtual bool cancelPut(const InfoHash& key, const Value::Id& vid) = 0;
    virtual size_t listen(const InfoHash& key, GetCallback cb, Value::Filter f, Where w) = 0;
    virtual size_t listen(const InfoHash& key, GetCallbackSimple cb, Value::Filter f, Where w) = 0;
    virtual size_t listen(const InfoHash& key, ValueCallback cb, Value::Filter f, Where w) = 0;
    virtual bool cancelListen(const InfoHash& key, size_t token) = 0;
    virtual void connectivityChanged(sa_family_t af) = 0;
    virtual void connectivityChanged() = 0;

    virtual std::vector<NodeExport> exportNodes() const = 0;
    virtual std::vector<std::pair<InfoHash, Blob>> exportValues() const = 0;
    virtual void importValues(const std::vector<std::pair<InfoHash, Blob>>& values) = 0;
    virtual NodeStats getNodesStats(sa_family_t af) const = 0;
    virtual std::string getStorageLog() const = 0;
    virtual std::string getStorageLog(const InfoHash& key) const = 0;
    virtual std::string getRoutingTablesLog(sa_family_t af) const = 0;
    virtual std::string getSearchesLog(sa_family_t af) const = 0;
    virtual std::string getSearchLog(const InfoHash& key, sa_family_t af) const = 0;
    virtual void dumpTables() const = 0;
    virtual std::vector<unsigned> getNodeMessageStats(bool in) = 0;
    virtual void setStorageLimit(size_t limit) = 0;
    virtual size_t getStorageLimit() const = 0;
    virtual std::pair<size_t, size_t> getStoreSize() const = 0;
    virtual std::vector<asio::ip::udp::endpoint> getPublicAddress(sa_family_t af) = 0;

    virtual void setLoggers(LogMethod error, LogMethod warn, LogMethod debug);
    virtual void setLogger(const Logger& l);
    virtual void setLogger(const std::shared_ptr<Logger>& l) { logger = l; }
    virtual void setLogFilter(const InfoHash& f)
    {
        if (logger)
            logger->setFilter(f);
    }
    virtual void setPushNotificationToken(const std::string& /*token*/) {}
    virtual void setPushNotificationTopic(const std::string& /*topic*/) {}
    virtual void setPushNotificationPlatform(const std::string& /*platform*/) {}
    virtual void pushNotificationReceived(const std::map<std::string, std::string>& data) = 0;

protected:
    std::shared_ptr<Logger> logger {};
};

} // namespace dht
