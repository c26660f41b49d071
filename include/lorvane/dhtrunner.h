// The node runner: one node on its own event loop and network thread, used
// from any thread. Every operation on the node is posted to the loop; results
// come back on the network thread, "not running" answers at once on the
// caller's thread.
#pragma once

#include <lorvane/callbacks.h>
#include <lorvane/crypto.h>
#include <lorvane/dht_interface.h>
#include <lorvane/infohash.h>
#include <lorvane/logger.h>
#include <lorvane/securedht.h>
#include <lorvane/utils.h>
#include <lorvane/value.h>

#include <asio/ip/udp.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The loop stays out of this header: Asio's io_context drags in most of Asio.
namespace asio {
class io_context;
} // namespace asio

namespace dht {

class PeerDiscovery;

/** Service name of the runner's peer-discovery record. */
constexpr const char* PEER_DISCOVERY_DHT_SERVICE = "dht";

class DhtRunner {
public:
    using Endpoint = asio::ip::udp::endpoint;

    struct Config {
        SecureDhtConfig secure_config {};
        /** Run the loop on a thread of the runner; otherwise the application runs it. */
        bool start_thread {true};
        std::string proxy_server {};
        std::string push_client_id {};
        std::string push_token {};
        std::string push_topic {};
        std::string push_platform {};
        bool peer_discovery {false};
        bool peer_publish {false};
        std::shared_ptr<crypto::Certificate> proxy_ca {};
        crypto::Identity proxy_identity {};
        /** Port 0: the saved port, else one the system picks. */
        Endpoint bind_ipv4 {asio::ip::address_v4::any(), 0};
        /** Port 0: the saved port, else the IPv4 socket's. */
        Endpoint bind_ipv6 {asio::ip::address_v6::any(), 0};
    };

    /** Collaborators handed to run, which consumes them. */
    struct Context {
        std::shared_ptr<Logger> logger {};
        std::unique_ptr<net::DatagramSocket> socket {};
        /** run stores the loop it makes here. */
        std::shared_ptr<asio::io_context> io_context {};
        std::shared_ptr<PeerDiscovery> peer_discovery {};
        StatusCallback status_callback {};
        SecureDht::CertificateStoreQuery certificate_store {};
        std::function<void(bool)> identity_announced {};

        Context();
        ~Context();
        Context(Context&&) noexcept;
        Context& operator=(Context&&) noexcept;
    };

    enum class State : int { Idle = 0, Running = 1, Stopping = 2 };

    using CertificateCallback = std::function<void(const std::shared_ptr<crypto::Certificate>&)>;
    using NodeInfoCallback = std::function<void(std::shared_ptr<NodeInfo>)>;
    using AddressCallback = std::function<void(std::vector<Endpoint>)>;

    DhtRunner();
    /** Joins the runner. */
    virtual ~DhtRunner();

    DhtRunner(const DhtRunner&) = delete;
    DhtRunner& operator=(const DhtRunner&) = delete;

    // Lifecycle

    /** Starts the node; throws what start-up throws and is then Idle again. */
    void run(const Config& config, Context&& context = {});
    /** Both families' wildcard addresses at port (written into config). */
    void run(in_port_t port, Config& config, Context&& context = {});
    /** Binds to the first address each host resolves to with the service; a resolution error propagates. */
    void run(const char* ipv4_host, const char* ipv6_host, const char* service, Config& config,
             Context&& context = {});

    /** Shuts the node down; callback runs once the node is down and no counted operation is left. */
    void shutdown(ShutdownCallback callback = {}, bool stop = false);
    /**
     * Stops discovery and the network thread, fails every operation still
     * pending and drops the node. Throws std::logic_error when called on the
     * runner's own network thread, which cannot wait for itself.
     */
    void join();

    /** Hands the task to the loop; tasks run one at a time. */
    void post(std::function<void()>&& task);

    // Proxy mode and push settings

    /**
     * true: a new proxy client on the stored server, under a new secure
     * node, takes the place of the node. false, in proxy mode: a node of the
     * DHT on a socket bound to the configured endpoints (as run binds them)
     * takes its place; already in DHT mode nothing changes. The old node is
     * stopped and every counted operation still pending on it fails. Each
     * new node gets the runner's logger, the context's status callback, the
     * certificate store and the value types registered; listens and
     * permanent puts stay with the old node. A node that cannot be built
     * (a socket that cannot be bound) throws here and the runner stays as
     * it was. The switch runs on the network thread; called from another
     * thread it waits for it (a few seconds at most when the application
     * runs the loop), and from the network thread it is done after the
     * current task, its failure logged.
     */
    void enableProxy(bool proxy);
    /** Nothing when both equal the stored ones; otherwise stores them and switches (proxy mode stays on only with a server). */
    void setProxyServer(const std::string& server, const std::string& push_client_id = {});
    /** Kept for every proxy node built later, and handed to the current node. */
    void setPushNotificationToken(const std::string& token);
    void setPushNotificationTopic(const std::string& topic);
    void setPushNotificationPlatform(const std::string& platform);

    // Counted operations: done runs once on the network thread, or at once
    // with false on the caller's thread when the runner is not running.

    void get(InfoHash key, GetCallback cb, DoneCallback donecb, Value::Filter f = {}, Where w = {});
    void get(InfoHash key, GetCallback cb, DoneCallbackSimple donecb = {}, Value::Filter f = {}, Where w = {});
    void get(InfoHash key, GetCallbackSimple cb, DoneCallbackSimple donecb = {}, Value::Filter f = {},
             Where w = {});
    void get(const std::string& key, GetCallback cb, DoneCallbackSimple donecb = {}, Value::Filter f = {},
             Where w = {});
    /** Every value found, whatever the outcome; an empty list when not running. */
    std::future<std::vector<std::shared_ptr<Value>>> get(InfoHash key, Value::Filter f = {}, Where w = {});

    void query(const InfoHash& key, QueryCallback cb, DoneCallback done_cb = {}, Query q = {});

    void put(const InfoHash& key, std::shared_ptr<Value> value, DoneCallback cb = {},
             time_point created = time_point::max(), bool permanent = false);
    void put(const InfoHash& key, std::shared_ptr<Value> value, DoneCallbackSimple cb,
             time_point created = time_point::max(), bool permanent = false);
    void put(const InfoHash& key, Value&& value, DoneCallback cb = {}, time_point created = time_point::max(),
             bool permanent = false);
    void put(const InfoHash& key, Value&& value, DoneCallbackSimple cb, time_point created = time_point::max(),
             bool permanent = false);
    void put(const std::string& key, Value&& value, DoneCallbackSimple cb = {},
             time_point created = time_point::max(), bool permanent = false);

    void putSigned(const InfoHash& key, std::shared_ptr<Value> value, DoneCallback cb = {}, bool permanent = false);
    void putSigned(const InfoHash& key, std::shared_ptr<Value> value, DoneCallbackSimple cb, bool permanent = false);
    void putSigned(const InfoHash& key, Value&& value, DoneCallback cb = {}, bool permanent = false);
    void putSigned(const InfoHash& key, Value&& value, DoneCallbackSimple cb, bool permanent = false);
    void putSigned(const std::string& key, Value&& value, DoneCallbackSimple cb = {}, bool permanent = false);

    void putEncrypted(const InfoHash& key, InfoHash to, std::shared_ptr<Value> value, DoneCallback cb = {},
                      bool permanent = false);
    void putEncrypted(const InfoHash& key, InfoHash to, Value&& value, DoneCallback cb = {}, bool permanent = false);
    void putEncrypted(const InfoHash& key, InfoHash to, Value&& value, DoneCallbackSimple cb,
                      bool permanent = false);
    void putEncrypted(const InfoHash& key, const std::shared_ptr<crypto::PublicKey>& to,
                      std::shared_ptr<Value> value, DoneCallback cb = {}, bool permanent = false);
    void putEncrypted(const InfoHash& key, const std::shared_ptr<crypto::PublicKey>& to, Value&& value,
                      DoneCallback cb = {}, bool permanent = false);
    void putEncrypted(const InfoHash& key, const std::shared_ptr<crypto::PublicKey>& to, Value&& value,
                      DoneCallbackSimple cb, bool permanent = false);
    void putEncrypted(const std::string& key, InfoHash to, Value&& value, DoneCallback cb = {},
                      bool permanent = false);

    void cancelListen(InfoHash key, size_t token);
    /**
     * A future that is not ready yet is waited for here, on the caller's
     * thread, so that the network thread never blocks on it; on the network
     * thread it is read once the tasks posted before have run.
     */
    void cancelListen(InfoHash key, std::shared_future<size_t> token);

    /** Pings the node at the address. */
    void bootstrap(const Endpoint& addr, DoneCallbackSimple done = {});
    /** Pings every address (port 0: 4222); done(true) once all answered when any did. */
    void bootstrap(std::vector<Endpoint> nodes, DoneCallbackSimple done = {});

    void findCertificate(InfoHash id, CertificateCallback cb);
    /** Not running: the callback gets an empty info. */
    void getNodeInfo(NodeInfoCallback cb);
    /** Not running: the callback gets an empty list. */
    void getPublicAddress(AddressCallback cb, sa_family_t af = 0);

    // Posted only while running, not counted.

    /** A future of the listener's token; 0 when not running. */
    std::future<size_t> listen(InfoHash key, ValueCallback vcb, Value::Filter f = {}, Where w = {});
    std::future<size_t> listen(InfoHash key, GetCallback cb, Value::Filter f = {}, Where w = {});
    std::future<size_t> listen(InfoHash key, GetCallbackSimple cb, Value::Filter f = {}, Where w = {});
    std::future<size_t> listen(const std::string& key, GetCallback cb, Value::Filter f = {}, Where w = {});

    /** Values whose data does not decode as T are skipped. */
    template <class T>
    std::future<size_t> listen(InfoHash key, std::function<bool(T&&)> cb, Value::Filter f = {}, Where w = {})
    {
        return listen(
            key,
            [cb = std::move(cb)](const std::vector<std::shared_ptr<Value>>& vals) {
                for (const auto& v : vals) {
                    T t;
                    try {
                        t = Value::unpack<T>(*v);
                    } catch (const std::exception&) {
                        continue;
                    }
                    if (!cb(std::move(t)))
                        return false;
                }
                return true;
            },
            getFilterSet<T>(std::move(f)), std::move(w));
    }

    /** Hands the node straight to the routing table. */
    void bootstrap(const InfoHash& id, const Endpoint& addr);
    void bootstrap(std::vector<NodeExport> nodes);

    // Posted in any state once a loop exists.

    void bootstrap(const std::string& host, const std::string& service);
    /** "host", "host:port" or "[v6]:port". */
    void bootstrap(const std::string& address);
    void clearBootstrap();
    void cancelPut(const InfoHash& key, Value::Id id);
    void cancelPut(const InfoHash& key, const std::shared_ptr<Value>& value);
    void connectivityChanged();
    void pushNotificationReceived(const std::map<std::string, std::string>& data);

    // Synchronous operations, safe from any thread: they run on the loop and
    // wait for it (at once on the loop's own thread), or read values kept
    // when the node was installed (ids, public key, bound endpoints). With
    // start_thread false the application runs the loop; when nobody runs it
    // a call gives up after a few seconds and answers as a runner without a
    // node would (setStorageLimit then throws "dht is not running").

    InfoHash getId() const;
    InfoHash getNodeId() const;
    std::shared_ptr<crypto::PublicKey> getPublicKey() const;
    /** The unspecified endpoint for a family without a socket. */
    Endpoint getBound(sa_family_t af = AF_INET) const;
    in_port_t getBoundPort(sa_family_t af = AF_INET) const;

    std::pair<size_t, size_t> getStoreSize() const;
    /** Throws std::runtime_error "dht is not running" without a node. */
    void setStorageLimit(size_t limit);
    std::vector<NodeExport> exportNodes() const;
    std::vector<std::pair<InfoHash, Blob>> exportValues() const;
    void importValues(const std::vector<std::pair<InfoHash, Blob>>& values);
    void registerType(const ValueType& type);
    NodeStats getNodesStats(sa_family_t af) const;
    /** Writes each count through a non-null pointer; returns good plus dubious. */
    unsigned getNodesStats(sa_family_t af, unsigned* good, unsigned* dubious = nullptr, unsigned* cached = nullptr,
                           unsigned* incoming = nullptr) const;
    /** Ids, statistics, ports and operations in flight; the storage fields stay 0. */
    NodeInfo getNodeInfo() const;
    std::vector<unsigned> getNodeMessageStats(bool incoming = false) const;
    std::string getStorageLog() const;
    std::string getStorageLog(const InfoHash& key) const;
    std::string getRoutingTablesLog(sa_family_t af) const;
    std::string getSearchesLog(sa_family_t af = 0) const;
    std::string getSearchLog(const InfoHash& key, sa_family_t af = 0) const;
    void dumpTables() const;
    std::vector<Endpoint> getPublicAddress(sa_family_t af = 0) const;
    /** "address:port", IPv6 addresses in brackets. */
    std::vector<std::string> getPublicAddressStr(sa_family_t af = 0) const;
    void registerCertificate(std::shared_ptr<crypto::Certificate> cert);
    void setLocalCertificateStore(SecureDht::CertificateStoreQuery&& query_method);
    void setLogger(const std::shared_ptr<Logger>& logger);
    void setLogger(const Logger& logger);
    void setLoggers(LogMethod error, LogMethod warn, LogMethod debug);
    void setLogFilter(const InfoHash& f = {});
    void forwardAllMessages(bool forward);

    class Impl;

private:
    // Shared, so that completions and tasks left on a loop that outlives the
    // runner can tell that it is gone.
    std::shared_ptr<Impl> impl;
};

} // namespace dht
