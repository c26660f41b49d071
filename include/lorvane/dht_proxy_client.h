// The node interface served through a remote proxy server: REST requests
// for node information, get and put, permanent puts kept alive by refresh,
// and the listen caches that the long polls and push subscriptions feed.
#pragma once

#include <lorvane/crypto.h>
#include <lorvane/dht_interface.h>
#include <lorvane/http.h>
#include <lorvane/op_cache.h>
#include <lorvane/value.h>

#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>
#include <asio/ip/udp.hpp>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace restinio {
struct http_request_header_t;
}

namespace dht {

namespace proxy {
/** How long the server keeps a permanent put or a push subscription without refresh. */
constexpr std::chrono::hours OP_TIMEOUT {24};
/** How long before OP_TIMEOUT a permanent put is sent again. */
constexpr std::chrono::hours OP_MARGIN {2};
/** Period of the connectivity check while connected. */
constexpr std::chrono::minutes CONFIRM_CONNECTED {15};
/** Period of the connectivity check while disconnected. */
constexpr std::chrono::minutes CONFIRM_DISCONNECTED {1};
/** Longest value line read (bytes): well above the JSON form of the largest value. */
constexpr size_t MAX_LINE_SIZE {1024 * 1024};

/** One timer of the client. Re-arming or destroying it ends a pending wait with operation aborted. */
class Timer {
public:
    using Handler = std::function<void(const std::error_code&)>;
    virtual ~Timer() = default;
    virtual void expires_at(time_point t) = 0;
    virtual void async_wait(Handler handler) = 0;
};

/**
 * The time and the timers a client runs on: the steady clock and Asio timers
 * unless a test hands in a clock it advances itself.
 */
class Clock {
public:
    virtual ~Clock() = default;
    virtual time_point now() const { return clock::now(); }
    virtual std::unique_ptr<Timer> makeTimer(asio::io_context& ctx);
};
} // namespace proxy

/** length characters drawn uniformly, from the system random device, from a 90-character alphabet. */
std::string getRandomSessionId(size_t length = 8);

/** Cuts a byte stream into lines. */
class LineSplit {
public:
    void append(const char* data, size_t length) { buf_.insert(buf_.end(), data, data + length); }
    /** Makes the next complete line current (delimiter dropped); false, changing nothing, without one. */
    bool getLine(char delimiter);
    const std::string& line() const { return line_; }
    /** Bytes waiting for their delimiter. */
    size_t pending() const { return buf_.size(); }

private:
    std::deque<char> buf_;
    std::string line_;
    // Bytes already scanned without finding scan_delimiter_: each byte is
    // scanned once per delimiter asked for.
    size_t scanned_ {0};
    char scan_delimiter_ {'\n'};
};

class DhtProxyClient : public DhtInterface {
public:
    using Strand = asio::io_context::strand;

    enum class ListenMethod { Listen = 0, Subscribe = 1, Resubscribe = 2 };

    /** Shared by an operation and its callbacks. */
    struct OperationState {
        std::atomic_bool ok {true};
        std::atomic_bool stopped {false};
    };
    /** One connectivity check, shared with its two requests. */
    struct InfoState {
        std::atomic_bool cancelled {false};
    };

    DhtProxyClient();
    /** clock: the client's time and timers; empty for the steady clock. */
    DhtProxyClient(std::shared_ptr<crypto::Certificate> server_ca, crypto::Identity client_identity,
                   std::shared_ptr<Strand> strand, const std::string& server_host,
                   const std::string& push_client_id = {}, std::shared_ptr<Logger> logger = {},
                   std::shared_ptr<proxy::Clock> clock = {});
    ~DhtProxyClient() override;

    NodeStatus getStatus(sa_family_t af) const override;
    NodeStatus getStatus() const override;
    void addOnConnectedCallback(std::function<void()> cb) override;
    /** Called from the loop, with both families' statuses, each time either changes. */
    void addOnStateChangeCallback(StatusCallback cb) override;
    /** Called from the loop with the proxy node's id each time a reply brings a new one. */
    void addOnNodeIdChangedCallback(std::function<void(const InfoHash&)> cb);
    const InfoHash& getNodeId() const override { return proxy_node_id; }
    void shutdown(ShutdownCallback cb, bool stop) override;
    bool isRunning(sa_family_t af) const override;
    void registerType(const ValueType& type) override { types.registerType(type); }
    const ValueType& getType(ValueType::Id type_id) const override { return types.getType(type_id); }

    void insertNode(const InfoHash&, const asio::ip::udp::endpoint&) override {}
    void insertNode(const NodeExport&) override {}
    /** Sends nothing; done(false) once, from the loop. */
    void pingNode(asio::ip::udp::endpoint addr, DoneCallbackSimple&& cb) override;

    void get(const InfoHash& key, GetCallback cb, DoneCallback donecb, Value::Filter&& f, Where&& w) override;
    void get(const InfoHash& key, GetCallback cb, DoneCallbackSimple donecb, Value::Filter&& f, Where&& w) override;
    void get(const InfoHash& key, GetCallbackSimple cb, DoneCallback donecb, Value::Filter&& f, Where&& w) override;
    void get(const InfoHash& key, GetCallbackSimple cb, DoneCallbackSimple donecb, Value::Filter&& f,
             Where&& w) override;
    /** Sends nothing; done(false) once, from the loop. */
    void query(const InfoHash& key, QueryCallback cb, DoneCallback done_cb, Query&& q) override;
    void query(const InfoHash& key, QueryCallback cb, DoneCallbackSimple done_cb, Query&& q) override;
    std::vector<std::shared_ptr<Value>> getLocal(const InfoHash& key, const Value::Filter& f) const override;
    std::shared_ptr<Value> getLocalById(const InfoHash& key, Value::Id vid) const override;
    void put(const InfoHash& key, std::shared_ptr<Value> value, DoneCallback cb, time_point created,
             bool permanent) override;
    void put(const InfoHash& key, const std::shared_ptr<Value>& value, DoneCallbackSimple cb, time_point created,
             bool permanent) override;
    void put(const InfoHash& key, Value&& value, DoneCallback cb, time_point created, bool permanent) override;
    void put(const InfoHash& key, Value&& value, DoneCallbackSimple cb, time_point created, bool permanent) override;
    std::vector<std::shared_ptr<Value>> getPut(const InfoHash& key) const override;
    std::shared_ptr<Value> getPut(const InfoHash& key, const Value::Id& vid) const override;
    bool cancelPut(const InfoHash& key, const Value::Id& vid) override;
    /** Long polls without push token, subscriptions with one; 0 when no listen was made. */
    size_t listen(const InfoHash& key, GetCallback cb, Value::Filter f, Where w) override;
    size_t listen(const InfoHash& key, GetCallbackSimple cb, Value::Filter f, Where w) override;
    size_t listen(const InfoHash& key, ValueCallback cb, Value::Filter f, Where w) override;
    bool cancelListen(const InfoHash& key, size_t token) override;
    void connectivityChanged(sa_family_t) override { connectivityChanged(); }
    void connectivityChanged() override;

    std::vector<NodeExport> exportNodes() const override { return {}; }
    std::vector<std::pair<InfoHash, Blob>> exportValues() const override { return {}; }
    void importValues(const std::vector<std::pair<InfoHash, Blob>>&) override {}
    NodeStats getNodesStats(sa_family_t af) const override;
    std::string getStorageLog() const override { return {}; }
    std::string getStorageLog(const InfoHash&) const override { return {}; }
    std::string getRoutingTablesLog(sa_family_t) const override { return {}; }
    std::string getSearchesLog(sa_family_t) const override { return {}; }
    std::string getSearchLog(const InfoHash&, sa_family_t) const override { return {}; }
    void dumpTables() const override {}
    std::vector<unsigned> getNodeMessageStats(bool) override { return {}; }
    void setStorageLimit(size_t) override {}
    size_t getStorageLimit() const override { return 0; }
    std::pair<size_t, size_t> getStoreSize() const override { return {0, 0}; }
    std::vector<asio::ip::udp::endpoint> getPublicAddress(sa_family_t af) override;

    void setPushNotificationToken(const std::string& token) override;
    void setPushNotificationTopic(const std::string& topic) override;
    void setPushNotificationPlatform(const std::string& platform) override;
    void pushNotificationReceived(const std::map<std::string, std::string>& data) override;

    /** Ends the client's activity; every operation in flight gets done(false) unless it already ended. */
    void stop();

    /**
     * Deadline of connecting and of each wait for an answer's bytes, for the
     * requests built afterwards (http::DEFAULT_TIMEOUT unless set). Long
     * polls and subscriptions have no response deadline: a quiet one is
     * healthy.
     */
    void setRequestTimeout(std::chrono::seconds timeout) { request_timeout_ = timeout.count(); }
    std::chrono::seconds requestTimeout() const { return std::chrono::seconds(request_timeout_.load()); }

    // Protocol pieces.
    std::shared_ptr<http::Request> buildRequest(const std::string& target = {});
    static void setHeaderFields(http::Request& request);
    void getPushRequest(Json::Value& body) const;
    std::string fillBody(bool resubscribe) const;
    /** The put body: the value's JSON, with "permanent" when asked. */
    std::string putBody(const Value& value, bool permanent) const;
    std::string unsubscribeBody() const;
    static asio::ip::udp::endpoint parsePublicAddress(const Json::Value& value);
    /**
     * "t" of a push map, milliseconds since the Unix epoch; absent, not a
     * number or out of the system clock's range: the earliest time point.
     */
    static std::chrono::system_clock::time_point pushSendTime(const std::map<std::string, std::string>& data);
    /** The decimal value ids of an "exp" text ("3,7"); std::invalid_argument for one that is not a number. */
    static std::vector<Value::Id> parseValueIds(const std::string& text);
    const std::string& sessionId() const { return push_session_id; }
    /** Requests the client still holds (in flight). */
    size_t requestsInFlight();

    asio::io_context& context() const { return strand->context(); }

private:
    struct PermanentPut {
        std::shared_ptr<Value> value;
        std::unique_ptr<proxy::Timer> refresh_timer;
    };
    // The values owed to one caller's listen, handed over without search_lock.
    struct Delivery;
    using ListenerCallback = std::function<bool(const std::vector<std::shared_ptr<Value>>& values, bool expired,
                                                std::chrono::system_clock::time_point t)>;
    /** One remote listen (a long poll or a subscription). */
    struct Listener {
        explicit Listener(ValueCallback&& cb) : cache(std::move(cb)) {}
        OpValueCache cache;
        ListenerCallback callback {};
        std::shared_ptr<OperationState> op_state {};
        std::shared_ptr<http::Request> listen_request {};
        std::unique_ptr<proxy::Timer> resubscribe_timer {};
    };
    struct ProxySearch {
        SearchCache ops {};
        std::unique_ptr<proxy::Timer> expiration_timer {};
        std::map<Value::Id, PermanentPut> puts {};
        std::set<std::shared_ptr<Value>> pending_puts {};
        std::map<size_t, Listener> listeners {};
        // The callers' listens by their token, so that cancelListen ends what they are still owed.
        std::map<size_t, std::shared_ptr<Delivery>> deliveries {};
    };
    // The done callback of one counted operation: called once, from the loop.
    struct PendingDone;

    void startProxy();
    void handleProxyConfirm(const std::error_code& ec);
    void getConnectivityStatus();
    void getProxyInfos();
    void queryProxyInfo(const std::shared_ptr<InfoState>& state, const std::shared_ptr<http::Resolver>& resolver,
                        sa_family_t family);
    void onProxyInfos(const Json::Value& reply, sa_family_t family);
    void opFailed();
    /**
     * status_lock held: posts the status callbacks when a status differs
     * from the one last reported, and the id callbacks for a new id.
     */
    void reportChangesLocked();
    void restartListeners(const std::error_code& ec);

    // pending: the caller's done, answered by stop() when the request is dropped.
    void doPut(const InfoHash& key, const std::shared_ptr<Value>& value, std::function<void(bool)> done,
               time_point created, bool permanent, const std::shared_ptr<PendingDone>& pending = {});
    void handleRefreshPut(const std::error_code& ec, const InfoHash& key, Value::Id id);
    void armRefresh(proxy::Timer& timer, const InfoHash& key, Value::Id id, time_point at);
    void cancelAllListeners();

    size_t onListen(const InfoHash& key, ValueCallback cb);
    void sendListen(const restinio::http_request_header_t& header, const ListenerCallback& cb,
                    const std::shared_ptr<OperationState>& op, Listener& listener, ListenMethod method);
    void onExpired(const InfoHash& key, ProxySearch& search, size_t token);
    void sendUnsubscribe(const InfoHash& key);
    void handleExpireListener(const std::error_code& ec, const InfoHash& key);
    void armExpiration(const InfoHash& key, ProxySearch& search, time_point at);
    void resubscribe(const InfoHash& key, size_t token, Listener& listener);
    void handleResubscribe(const std::error_code& ec, const InfoHash& key, size_t token,
                           const std::shared_ptr<OperationState>& op);
    void armResubscribe(const InfoHash& key, size_t token, Listener& listener);
    /** Calls the callers' listens with what they are owed; never with search_lock held. */
    void deliverPending();
    // False when the caller's callback asked to stop.
    bool drain(const std::shared_ptr<Delivery>& delivery);

    /** Registers the request (and the operation's done) and sends it without any client lock held. */
    void sendRequest(const std::shared_ptr<http::Request>& request, const std::shared_ptr<PendingDone>& done = {});
    void removeRequest(unsigned id);
    void postDone(const std::shared_ptr<PendingDone>& done, bool ok);
    bool parseJson(const std::string& text, Json::Value& out) const;

    // Handlers check it before touching the client: they may run after its end.
    std::shared_ptr<int> alive_ {std::make_shared<int>(0)};
    std::shared_ptr<proxy::Clock> clock_;
    std::atomic<std::chrono::seconds::rep> request_timeout_ {http::DEFAULT_TIMEOUT.count()};

    std::atomic_bool stopping {false};
    std::string server_host;
    crypto::Identity client_identity;
    std::shared_ptr<crypto::Certificate> server_ca;
    std::string push_client_id;
    std::string push_session_id;

    mutable std::mutex status_lock;
    NodeStatus status_ipv4 {NodeStatus::Disconnected};
    NodeStatus status_ipv6 {NodeStatus::Disconnected};
    NodeStats stats_ipv4 {};
    NodeStats stats_ipv6 {};
    asio::ip::udp::endpoint local_address_ipv4 {};
    asio::ip::udp::endpoint local_address_ipv6 {};
    asio::ip::udp::endpoint public_address_ipv4 {};
    asio::ip::udp::endpoint public_address_ipv6 {};
    std::atomic_bool restart_on_connect {false};
    std::vector<StatusCallback> state_change_callbacks {};
    std::vector<std::function<void(const InfoHash&)>> node_id_callbacks {};
    DhtNodeStatus reported_status {};
    InfoHash reported_node_id {};
    std::vector<std::function<void()>> connected_callbacks {};
    InfoHash proxy_node_id {};
    TypeStore types {};

    std::shared_ptr<Strand> strand;

    std::mutex resolver_lock;
    std::shared_ptr<http::Resolver> proxy_resolver {};

    std::mutex request_lock;
    std::map<unsigned, std::shared_ptr<http::Request>> requests {};
    std::map<unsigned, std::shared_ptr<PendingDone>> pending_dones {};

    mutable std::mutex search_lock;
    size_t listener_token {0};
    std::map<InfoHash, ProxySearch> searches {};
    // Filled under search_lock, emptied by deliverPending.
    std::vector<std::shared_ptr<Delivery>> pending_deliveries {};

    std::shared_ptr<InfoState> info_state {};
    std::unique_ptr<proxy::Timer> confirm_timer {};
    std::unique_ptr<proxy::Timer> listener_restart_timer {};

    std::string push_token {};
    std::string push_topic {};
    std::string push_platform {};

    Json::StreamWriterBuilder json_writer {};
    std::unique_ptr<Json::CharReader> json_reader {};
};

} // namespace dht
