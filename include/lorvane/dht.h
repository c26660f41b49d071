// The Kademlia node: routing tables, searches, write tokens, request
// handlers, maintenance and bootstrap over one message engine.
#pragma once

#include <lorvane/dht_interface.h>
#include <lorvane/network_engine.h>
#include <lorvane/op_cache.h>
#include <lorvane/routing_table.h>

#include <asio/io_context_strand.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace dht {

namespace net {
/** Port of a resolved bootstrap address that names none. */
constexpr uint16_t DHT_DEFAULT_PORT {4222};
} // namespace net

class DhtTester;
class LocalStorage;
class ReplyBudget;

class Dht final : public DhtInterface {
public:
    using Strand = asio::io_context::strand;
    using time_point = dht::time_point;
    using duration = dht::duration;

    static constexpr std::chrono::minutes MAX_STORAGE_MAINTENANCE_EXPIRE_TIME {10};
    /** How often the holders of a key make sure its closest nodes hold its values. */
    static constexpr std::chrono::minutes STORAGE_REPAIR_PERIOD {2};
    static constexpr std::chrono::minutes SEARCH_EXPIRE_TIME {62};
    static constexpr std::chrono::seconds LISTEN_EXPIRE_TIME {30};
    static constexpr std::chrono::minutes LISTEN_EXPIRE_TIME_PUBLIC {5};
    static constexpr std::chrono::seconds REANNOUNCE_MARGIN {10};
    static constexpr std::chrono::seconds BOOTSTRAP_PERIOD {10};

    struct Search;
    struct SearchNode;
    struct Get;
    struct Announce;
    using SearchMap = std::map<InfoHash, std::shared_ptr<Search>>;

    /** The state of one address family. */
    struct Kad {
        RoutingTable buckets {};
        SearchMap searches {};
        /**
         * Keys of the searches that may take nodes offered by datagrams: every
         * search not done is here. Done ones leave lazily, when a walk meets
         * them, so that a datagram's cost does not grow with finished searches.
         */
        std::map<InfoHash, std::weak_ptr<Search>> taking_nodes {};
        /** Pings sent by pingNode neither answered nor given up. */
        uint32_t pending_pings {0};
        NodeStatus status {NodeStatus::Disconnected};

        NodeStatus getStatus(time_point now) const;
        NodeStats getNodesStats(time_point now, const InfoHash& myid) const;
    };

    /**
     * Throws DhtException "Opened socket required" without a socket of either
     * family. Nodes given one clock live on one time (simulations); without
     * one the node's engine has a clock of its own.
     */
    Dht(std::shared_ptr<Strand> strand, std::unique_ptr<net::DatagramSocket>&& sock, const Config& config,
        const std::shared_ptr<Logger>& logger = {}, std::shared_ptr<net::EngineClock> clock = {});
    ~Dht() override;

    // Node interface
    void updateStatus(sa_family_t af) override;
    NodeStatus getStatus(sa_family_t af) const override { return dht(af).status; }
    NodeStatus getStatus() const override { return std::max(getStatus(AF_INET), getStatus(AF_INET6)); }
    void addOnConnectedCallback(std::function<void()> cb) override { connected_callbacks.emplace_back(std::move(cb)); }
    void addOnStateChangeCallback(StatusCallback cb) override { state_change_callbacks.emplace_back(std::move(cb)); }
    net::DatagramSocket* getSocket() const override { return network_engine.getSocket(); }
    const InfoHash& getNodeId() const override { return node_id; }
    void shutdown(ShutdownCallback cb, bool stop) override;
    bool isRunning(sa_family_t af) const override { return network_engine.isRunning(af); }
    void registerType(const ValueType& type) override { types.registerType(type); }
    const ValueType& getType(ValueType::Id type_id) const override { return types.getType(type_id); }

    void addBootstrap(const std::string& host, const std::string& service) override;
    void clearBootstrap() override { bootstrap_nodes.clear(); }
    void insertNode(const InfoHash& id, const asio::ip::udp::endpoint& addr) override;
    void insertNode(const NodeExport& n) override { insertNode(n.id, n.addr); }
    void pingNode(asio::ip::udp::endpoint addr, DoneCallbackSimple&& cb) override;

    void get(const InfoHash& key, GetCallback cb, DoneCallback donecb, Value::Filter&& f, Where&& w) override;
    void get(const InfoHash& key, GetCallback cb, DoneCallbackSimple donecb, Value::Filter&& f,
             Where&& w) override;
    void get(const InfoHash& key, GetCallbackSimple cb, DoneCallback donecb, Value::Filter&& f,
             Where&& w) override;
    void get(const InfoHash& key, GetCallbackSimple cb, DoneCallbackSimple donecb, Value::Filter&& f,
             Where&& w) override;
    void query(const InfoHash& key, QueryCallback cb, DoneCallback done_cb, Query&& q) override;
    void query(const InfoHash& key, QueryCallback cb, DoneCallbackSimple done_cb, Query&& q) override;
    std::vector<std::shared_ptr<Value>> getLocal(const InfoHash& key, const Value::Filter& f) const override;
    std::shared_ptr<Value> getLocalById(const InfoHash& key, Value::Id vid) const override;
    void put(const InfoHash& key, std::shared_ptr<Value> value, DoneCallback cb, time_point created,
             bool permanent) override;
    void put(const InfoHash& key, const std::shared_ptr<Value>& value, DoneCallbackSimple cb, time_point created,
             bool permanent) override;
    void put(const InfoHash& key, Value&& value, DoneCallback cb, time_point created, bool permanent) override;
    void put(const InfoHash& key, Value&& value, DoneCallbackSimple cb, time_point created,
             bool permanent) override;
    std::vector<std::shared_ptr<Value>> getPut(const InfoHash& key) const override;
    std::shared_ptr<Value> getPut(const InfoHash& key, const Value::Id& vid) const override;
    bool cancelPut(const InfoHash& key, const Value::Id& vid) override;
    size_t listen(const InfoHash& key, GetCallback cb, Value::Filter f, Where w) override;
    size_t listen(const InfoHash& key, GetCallbackSimple cb, Value::Filter f, Where w) override;
    size_t listen(const InfoHash& key, ValueCallback cb, Value::Filter f, Where w) override;
    bool cancelListen(const InfoHash& key, size_t token) override;
    void connectivityChanged(sa_family_t af) override;
    void connectivityChanged() override;

    std::vector<NodeExport> exportNodes() const override;
    std::vector<std::pair<InfoHash, Blob>> exportValues() const override;
    void importValues(const std::vector<std::pair<InfoHash, Blob>>& values) override;
    NodeStats getNodesStats(sa_family_t af) const override;
    std::string getStorageLog() const override;
    std::string getStorageLog(const InfoHash& key) const override;
    std::string getRoutingTablesLog(sa_family_t af) const override;
    std::string getSearchesLog(sa_family_t af) const override;
    std::string getSearchLog(const InfoHash& key, sa_family_t af) const override;
    void dumpTables() const override;
    std::vector<unsigned> getNodeMessageStats(bool in) override { return network_engine.getNodeMessageStats(in); }
    void setStorageLimit(size_t limit) override;
    size_t getStorageLimit() const override;
    std::pair<size_t, size_t> getStoreSize() const override;
    std::vector<asio::ip::udp::endpoint> getPublicAddress(sa_family_t af) override;
    void pushNotificationReceived(const std::map<std::string, std::string>&) override {}

    // Engine internals, used by the node's own parts (and read by its tests).

    Kad& dht(sa_family_t af) { return af == AF_INET ? kad4 : kad6; }
    const Kad& dht(sa_family_t af) const { return af == AF_INET ? kad4 : kad6; }
    RoutingTable& buckets(sa_family_t af) { return dht(af).buckets; }
    const RoutingTable& buckets(sa_family_t af) const { return dht(af).buckets; }
    SearchMap& searches(sa_family_t af) { return dht(af).searches; }
    const SearchMap& searches(sa_family_t af) const { return dht(af).searches; }
    Bucket* findBucket(const InfoHash& id, sa_family_t af);
    const Bucket* findBucket(const InfoHash& id, sa_family_t af) const
    {
        return const_cast<Dht*>(this)->findBucket(id, af);
    }
    /** The node with exactly that id in the bucket of the family's table that covers it (dht_reports.cpp). */
    std::shared_ptr<Node> findNode(const InfoHash& id, sa_family_t af) const;
    time_point time() const { return network_engine.time(); }
    asio::io_context& context() const { return network_engine.context(); }
    duration getListenExpiration() const
    {
        return public_node ? duration(LISTEN_EXPIRE_TIME_PUBLIC) : duration(LISTEN_EXPIRE_TIME);
    }
    void scheduleStatusCheck();

    /** A search toward key in one family, made or reused; null when refused. */
    std::shared_ptr<Search> search(const InfoHash& key, sa_family_t af, GetCallback on_values = {},
                                   QueryCallback on_fields = {}, DoneCallback on_done = {},
                                   Value::Filter f = {}, const std::shared_ptr<Query>& q = {});

    /**
     * Writes the id, good nodes and stored values to path: to a file beside
     * it, flushed, then renamed over it. Failures are logged.
     */
    void saveState(const std::string& path) const;
    /** Reads a state file back: its id (unless zero), its nodes and its values. */
    void loadState(const std::string& path);

    /** The write token of an endpoint under the current (or the previous) secret. */
    Blob makeToken(const asio::ip::udp::endpoint& addr, bool old) const;
    bool tokenMatch(const Blob& token, const asio::ip::udp::endpoint& addr) const;

private:
    friend class DhtTester;

    // Core (dht.cpp)
    /** The one place node timers are made: they run on the engine's clock. */
    std::unique_ptr<net::EngineTimer> makeTimer() const;
    /**
     * Arms a node timer. Its handler refreshes the engine's time before the
     * action reads it: on a node that receives nothing, the cached time
     * would otherwise stand still and each timer would reschedule into the
     * past.
     */
    void armTimer(net::EngineTimer& timer, time_point when, std::function<void()> action);
    void onStateChanged();
    void onConnected();
    void onDisconnected();

    // Handlers and tokens (dht_handlers.cpp)
    void rotateSecrets();
    void onError(std::shared_ptr<net::Request> req, net::DhtProtocolException e);
    void onReportedAddr(const InfoHash& id, const asio::ip::udp::endpoint& addr);
    net::RequestAnswer onPing(std::shared_ptr<Node> node);
    net::RequestAnswer onFindNode(std::shared_ptr<Node> node, const InfoHash& target, int8_t want);
    net::RequestAnswer onGetValues(std::shared_ptr<Node> node, const InfoHash& key, int8_t want, const Query& q);
    net::RequestAnswer onListen(std::shared_ptr<Node> node, const InfoHash& key, const Blob& token,
                                uint32_t socket_id, const Query& q, int version);
    net::RequestAnswer onAnnounce(std::shared_ptr<Node> node, const InfoHash& key, const Blob& token,
                                  const std::vector<std::shared_ptr<Value>>& values, const time_point& created);
    net::RequestAnswer onRefresh(std::shared_ptr<Node> node, const InfoHash& key, const Blob& token,
                                 const uint64_t& vid);
    /** Values of an answer to addr cut to its reply budget; throws ReplyDropped when nothing is left. */
    void chargeReply(const asio::ip::udp::endpoint& addr, size_t head, std::vector<std::shared_ptr<Value>>& values,
                     const Query& q);
    /** The storage's messages to remote listeners, through the engine. */
    void makeStorage();
    /** Pings addr, at most so often, so that it can show it receives this node's datagrams. */
    void pingUnconfirmed(const asio::ip::udp::endpoint& addr);

    // Listener updates within the reply budget (dht.cpp)
    struct PushQueue;
    struct Pushes;
    /** Queues an update for a remote listener and sends what its budget allows now. */
    void queuePush(const std::shared_ptr<Node>& node, uint64_t sid, const InfoHash& key, bool initial,
                   const std::vector<std::shared_ptr<Value>>& values, const std::vector<Value::Id>& expired,
                   const std::vector<Value::Id>& refreshed);
    /** Sends what fits of one listener's queue; the bytes it still waits for (0: all sent, or listener gone). */
    size_t flushPush(const InfoHash& key, uint64_t sid, PushQueue& queue);
    void flushPushes();
    void schedulePushes(size_t need);

    // Storage maintenance (dht_storage_maintenance.cpp)
    /**
     * Hands the values of key on to the closest nodes of each family where
     * this node is not among them (every family with a good node when
     * forced), and drops them once both families have them; the number of
     * announcements started, each reporting to donecb.
     */
    unsigned maintainStorage(const InfoHash& key, bool force, const DoneCallback& donecb = {});
    /**
     * A node that spoke to this one: when it is among the closest to a
     * stored key and this node is the closest of the others it knows, the
     * key's values go to it (once per node and key within a period).
     */
    void handOnToNewNode(const std::shared_ptr<Node>& node);
    /**
     * Asks the node which of the key's values it holds, then puts the others
     * with their creation times; with repair, a node that does not answer
     * makes the key's closest nodes looked at again without it.
     */
    void handOn(const std::shared_ptr<Node>& node, const InfoHash& key, bool repair = false);
    /**
     * When this node is among the closest to a stored key, makes sure
     * each of the key's closest nodes holds its values: holders that died
     * are replaced by the next closest nodes.
     */
    void repairKey(const InfoHash& key, bool again);
    /** Ids (or id pairs) seen within a period, at most a fixed number of them; the oldest go first. */
    struct RecentIds {
        using Id = std::pair<InfoHash, InfoHash>;
        std::map<Id, time_point> at {};
        std::deque<std::pair<time_point, Id>> order {};
        /** False when id was seen within window; else records it. */
        bool insert(const Id& id, time_point now, duration window, size_t cap);
    };
    /**
     * Starts an announcement of a value on the family's search of the key;
     * false, with done left uncalled, when no search takes it: the caller
     * knows what did not start and counts only what will report.
     */
    using AnnounceStart = std::function<bool(const InfoHash& key, sa_family_t af, const std::shared_ptr<Value>& value,
                                             DoneCallback done, time_point created, bool permanent)>;
    bool announce(const InfoHash& key, sa_family_t af, const std::shared_ptr<Value>& value, DoneCallback done,
                  time_point created, bool permanent);

    // Maintenance and bootstrap (dht_maintenance.cpp)
    void onNewNode(const std::shared_ptr<Node>& node, int confirm);
    void reportedAddr(const asio::ip::udp::endpoint& addr);
    void bootstrap();
    void startBootstrap();
    void stopBootstrap();
    void scheduleNodeConfirmation(time_point when);
    void confirmNodes();
    bool bucketMaintenance(RoutingTable& table);
    bool neighbourhoodMaintenance(RoutingTable& table);
    void expire();
    void expireBuckets(RoutingTable& table);
    void sendCachedPing(Bucket& bucket);

    // Searches (dht_search.cpp)
    bool trySearchInsert(const std::shared_ptr<Node>& node);
    /** The search has an operation again: datagrams offer it their nodes. */
    void takeNodes(const std::shared_ptr<Search>& sr);
    unsigned refill(Search& sr);
    void searchStep(std::weak_ptr<Search> ws);
    void scheduleStep(Search& sr, time_point when);
    void expireSearches();
    SearchNode* searchSendGetValues(const std::shared_ptr<Search>& sr, SearchNode* preferred, bool update);
    void paginate(std::weak_ptr<Search> ws, const std::shared_ptr<Query>& q, SearchNode* sn);
    void searchNodeGetDone(const net::Request& req, net::RequestAnswer&& answer, std::weak_ptr<Search> ws,
                           const std::shared_ptr<Query>& q);
    void searchNodeGetExpired(const net::Request& req, bool over, std::weak_ptr<Search> ws,
                              const std::shared_ptr<Query>& q);
    void onGetValuesDone(const std::shared_ptr<Node>& node, net::RequestAnswer& answer,
                         const std::shared_ptr<Search>& sr, const std::shared_ptr<Query>& q);

    // Announces (dht_announce.cpp)
    /** Puts or probes each announce on the closest synced nodes where it is due. */
    void searchSendAnnounceValue(const std::shared_ptr<Search>& sr);
    /** The reply to a probe: put, refresh or nothing, per announce due on the node. */
    void searchNodeProbeDone(const net::Request& req, net::RequestAnswer&& answer, std::weak_ptr<Search> ws);
    /** Sends the value to the node; its reply completes the announce there. */
    std::shared_ptr<net::Request> sendPut(const std::shared_ptr<Search>& sr, SearchNode& sn,
                                          const std::shared_ptr<Value>& value, time_point created);
    /** Refreshes the value on the node, putting it whole when the node lost it. */
    std::shared_ptr<net::Request> sendRefresh(const std::shared_ptr<Search>& sr, SearchNode& sn,
                                              const std::shared_ptr<Value>& value, time_point stored_until);
    void onAnnounceDone(const std::shared_ptr<Node>& node, net::RequestAnswer& answer,
                        const std::shared_ptr<Search>& sr);

    // Gets and listens (dht_values.cpp, dht_listen.cpp)
    /** The parts of one listen; the key is kept so that a cancel names the right one. */
    struct ListenParts {
        InfoHash key {};
        size_t local {0};
        size_t ipv4 {0};
        size_t ipv6 {0};
    };
    /** The family's token of a listen; 0 when the family does not run. Throws DhtException without search. */
    size_t listenTo(const InfoHash& key, sa_family_t af, ValueCallback cb, Value::Filter f,
                    const std::shared_ptr<Query>& q);
    /** Cancels each registered part of a listen on the storage and searches of its key. */
    void cancelListenParts(const ListenParts& parts);
    void searchSynchedNodeListen(const std::shared_ptr<Search>& sr, SearchNode& sn);
    /** Asks the node the ids it holds for q; its listen of q is synced once the cache holds them. */
    void listSyncIds(const std::shared_ptr<Search>& sr, SearchNode& sn, const std::shared_ptr<Query>& q);
    void onListenDone(const std::shared_ptr<Node>& node, net::RequestAnswer& answer, const std::shared_ptr<Search>& sr);
    /** Runs the search's listen-cache expiry at the cache's next expiration, and again after each. */
    void scheduleListenerExpiration(const std::shared_ptr<Search>& sr);
    /** Keeps for the listener the values of a node that went away; false when the listener is gone. */
    bool keepListenValues(const std::weak_ptr<Search>& ws, size_t token, const std::vector<ValueCache::Held>& held);
    /** Runs the expiry of the values kept for the listener at their next expiration. */
    void scheduleKeptExpiration(const std::weak_ptr<Search>& ws, size_t token, time_point next);

    std::mt19937_64 random_engine;
    InfoHash node_id;
    uint64_t secret {0};
    uint64_t oldsecret {0};
    std::unique_ptr<net::EngineTimer> rotate_secrets_timer;
    TypeStore types {};
    Kad kad4 {};
    Kad kad6 {};
    std::vector<std::pair<std::string, std::string>> bootstrap_nodes {};
    duration bootstrap_period {BOOTSTRAP_PERIOD};
    std::unique_ptr<net::EngineTimer> bootstrap_timer;
    size_t max_searches {0};
    uint64_t search_id {0};
    std::unique_ptr<net::EngineTimer> confirm_nodes_timer;
    std::unique_ptr<net::EngineTimer> expire_timer;
    std::unique_ptr<net::EngineTimer> status_check_timer;
    /** Timer handlers hold it weakly: a handler already queued when the node goes does nothing. */
    std::shared_ptr<int> lifetime {std::make_shared<int>(0)};
    /** Wake-ups of the node's timers, for the tests that check an idle node does not spin. */
    uint64_t timer_wakeups {0};
    net::NetworkEngine network_engine;
    /** After the engine: its timers run on the engine's clock, and it goes first. */
    std::unique_ptr<LocalStorage> store;
    std::unique_ptr<ReplyBudget> reply_budget;
    std::unique_ptr<Pushes> pushes;
    /** How maintenance starts an announcement: announce, unless a test watches them. */
    AnnounceStart start_announce {};
    /** Nodes whose arrival was looked at, and (node, key) pairs handed on: a burst of joins costs each once. */
    RecentIds new_nodes_seen {};
    RecentIds handed_on {};
    /** Holdings probes and values put by hand-overs, for the tests and the benchmark. */
    uint64_t handed_on_probes {0};
    uint64_t handed_on_values {0};
    std::vector<std::pair<uint32_t, asio::ip::udp::endpoint>> reported_addr {};
    std::string persist_path;
    std::vector<StatusCallback> state_change_callbacks {};
    std::deque<std::function<void()>> connected_callbacks {};
    bool maintain_storage {false};
    bool public_node {false};
    // Gets and listens (dht_values.cpp): the public listens by token; the first token is 2.
    std::map<size_t, ListenParts> listeners {};
    size_t listener_token {1};
};

} // namespace dht
