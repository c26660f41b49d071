// Records and limits shared by the node's source files: the search, its
// nodes, its gets and announces.
#pragma once

#include <lorvane/dht.h>
#include <lorvane/op_cache.h>

#include "request.h"

#include <exception>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

namespace dht {

/** Good nodes a search keeps, and nodes asked from the node cache at a refill. */
constexpr size_t SEARCH_GOOD_NODES {14};
/** Synced non-candidate nodes that get a search's listens. */
constexpr size_t SEARCH_LISTEN_PEERS {4};
/** Good nodes of one search with a get or find in flight, at most. */
constexpr unsigned SEARCH_MAX_SOLICITED {4};
/** Leading expired nodes that expire a search. */
constexpr size_t SEARCH_BAD_NODES_CAP {25};
/** Longest write token a search keeps. */
constexpr size_t SEARCH_TOKEN_MAX {64};
/** Room reserved in a search's node list: the good nodes and one transient entry. */
constexpr size_t SEARCH_NODES_RESERVE {15};
/** Distinct reported public addresses kept. */
constexpr size_t MAX_REPORTED_ADDR {32};

/**
 * The count good nodes of a table closest to id, closest first, over the
 * whole table. The table's own walk stops at the first buckets that fill the
 * count, in list order rather than by distance, and can miss closer nodes of
 * another bucket.
 */
std::vector<std::shared_ptr<Node>> closestGoodNodes(const RoutingTable& table, const InfoHash& id, time_point now,
                                                    size_t count);

/** Satisfied by any query: the query of the find requests of a search without get. */
const std::shared_ptr<Query>& anyQuery();

/**
 * Thrown by a handler whose answer must not be sent: the engine drops a
 * request whose handler throws anything but a protocol error, as it drops
 * rate-limited requests.
 */
struct ReplyDropped : std::exception {
    const char* what() const noexcept override { return "reply dropped"; }
};

/**
 * Bytes of answers each destination address may still receive: a bucket per
 * address holding at most one second's worth, refilled at the rate. All
 * ports of an address share it, as they share one host's link.
 */
class ReplyBudget {
public:
    /** rate: bytes per second; negative: unlimited. */
    explicit ReplyBudget(int64_t rate) : rate(rate) {}

    bool unlimited() const { return rate < 0; }
    /** What addr may receive now. */
    size_t available(const asio::ip::address& addr, time_point now);
    /** Charges bytes sent to addr; available must have allowed them. */
    void charge(const asio::ip::address& addr, time_point now, size_t bytes);
    /** The most an address holds: one second's worth. */
    size_t capacity() const { return unlimited() ? SIZE_MAX : static_cast<size_t>(rate); }
    /** Bytes per second. */
    int64_t getRate() const { return rate; }

    /** How long an address that showed it receives this node's datagrams counts as such. */
    static constexpr std::chrono::minutes RECEIVER_TIME {120};
    /** First-contact pings to one address, at most one per this time. */
    static constexpr std::chrono::seconds RECEIVER_PING_INTERVAL {5};
    /** addr answered a request of this node, or echoed a token it was given. */
    void setReceiver(const asio::ip::address& addr, time_point now);
    bool isReceiver(const asio::ip::address& addr, time_point now) const;
    /** Whether addr may be pinged to show it receives; when it may, the ping counts as sent. */
    bool pingDue(const asio::ip::address& addr, time_point now);

private:
    struct Account {
        time_point last;
        int64_t level;
    };
    Account& account(const asio::ip::address& addr, time_point now);
    struct Receiver {
        time_point confirmed {time_point::min()};
        time_point pinged {time_point::min()};
    };
    Receiver& receiver(const asio::ip::address& addr, time_point now);

    int64_t rate;
    std::map<asio::ip::address, Account> accounts {};
    /** Accounts are swept of full ones when the map reaches this size. */
    size_t sweep_at {1024};
    std::map<asio::ip::address, Receiver> receivers {};
    /** Receivers are swept of stale ones when the map reaches this size. */
    size_t receivers_sweep_at {1024};
};

/** Answers to an address that has not shown it receives this node's datagrams: at most this many times what came. */
constexpr size_t UNCONFIRMED_AMPLIFICATION {64};

/** Updates waiting for one remote listener's reply budget. */
struct Dht::PushQueue {
    std::shared_ptr<Node> node {};
    /** Values to send, oldest first, each id once. */
    std::vector<Value::Id> values {};
    std::set<Value::Id> queued {};
    std::set<Value::Id> expired {};
    std::set<Value::Id> refreshed {};
    /** The listen's own answer has not gone yet: it carries the nodes. */
    bool initial {false};
    bool empty() const { return values.empty() && expired.empty() && refreshed.empty(); }
};

/** The updates waiting for remote listeners, by key, node and socket. */
struct Dht::Pushes {
    using Key = std::tuple<InfoHash, const Node*, uint64_t>;
    std::map<Key, PushQueue> queues {};
    std::unique_ptr<net::EngineTimer> timer {};
    time_point at {time_point::max()};
};

struct Dht::Get {
    time_point registered_at {time_point::min()};
    Value::Filter filter {};
    std::shared_ptr<Query> query {};
    QueryCallback on_fields {};
    GetCallback on_values {};
    DoneCallback on_done {};
};

struct Dht::Announce {
    bool permanent {false};
    std::shared_ptr<Value> value {};
    time_point creation_time {time_point::min()};
    DoneCallback on_done {};
};

/** One node of a search, with what was asked of it and what it answered. */
struct Dht::SearchNode {
    using RequestMap = std::map<std::shared_ptr<Query>, std::shared_ptr<net::Request>>;

    struct AnnounceStatus {
        std::shared_ptr<net::Request> request {};
        std::unique_ptr<net::EngineTimer> refresh_timer {};
        time_point stored_until {};
        /** The node answered the put of this value with a refusal: it is not sent there again. */
        bool refused {false};
    };

    /** What one listen query holds on this node: its value cache, its socket and its timers. */
    struct CachedListenStatus {
        CachedListenStatus(ValueCache::Callback&& cb, SyncCallback scb, uint32_t sid)
            : cache(std::move(cb), std::move(scb)), socket_id(sid)
        {
        }
        /** Closes the listen socket on the node of the last request. */
        ~CachedListenStatus();
        CachedListenStatus(const CachedListenStatus&) = delete;
        CachedListenStatus& operator=(const CachedListenStatus&) = delete;

        ValueCache cache;
        std::unique_ptr<net::EngineTimer> refresh_timer {};
        std::unique_ptr<net::EngineTimer> cache_expiry_timer {};
        std::function<void()> cache_expiry_handler {};
        std::shared_ptr<net::Request> request {};
        uint32_t socket_id {0};
        /**
         * Ids the node listed for the query that the cache does not hold
         * yet: a node may send what does not fit its budget later, and the
         * cache is synced only once it holds them.
         */
        std::set<Value::Id> awaited {};
        bool awaiting {false};
        /** Settles awaited against the cache: synced when nothing is missing. */
        void checkAwaited();
    };
    using ListenMap = std::map<std::shared_ptr<Query>, CachedListenStatus>;

    explicit SearchNode(std::shared_ptr<Node> n) : node(std::move(n)) {}
    ~SearchNode();
    SearchNode(const SearchNode&) = delete;
    SearchNode& operator=(const SearchNode&) = delete;

    bool isBad() const { return !node || node->isExpired() || candidate; }
    bool isSynced(time_point now) const
    {
        return !node->isExpired() && !token.empty() && last_reply >= now - Node::NODE_EXPIRE_TIME;
    }
    time_point getSyncTime(time_point now) const
    {
        return node->isExpired() || token.empty() ? now : last_reply + Node::NODE_EXPIRE_TIME;
    }
    bool pendingGet() const;
    bool hasStartedPagination(const std::shared_ptr<Query>& q) const;
    bool isDone(const Get& get) const;
    /** update: the latest start of a get covering q, or the minimum time. */
    bool canGet(time_point now, time_point update, const std::shared_ptr<Query>& q) const;
    void cancelGet();
    bool isAnnounced(Value::Id vid) const;
    bool isRefused(Value::Id vid) const;
    time_point getAnnounceTime(Value::Id vid) const;
    void cancelAnnounce();
    /** The entry's listen was answered less than d ago. */
    static bool isListening(time_point now, const CachedListenStatus& entry, duration d);
    bool isListening(time_point now, duration d) const;
    /** When the entry's listen is due again: at once without request, never while one is in flight. */
    static time_point getListenTime(const CachedListenStatus& entry, duration d);
    time_point getListenTime(const std::shared_ptr<Query>& q, duration d) const;

    // Listens (dht_listen.cpp)
    /** Feeds one pushed update of the node to the cache of q. */
    void onValues(const std::shared_ptr<Query>& q, net::RequestAnswer&& answer, const TypeStore& types,
                  time_point now);
    void expireValues(const std::shared_ptr<Query>& q, time_point now);
    /** The listen of q was answered: timer steps the search when it is due again. */
    void onListenSynced(const std::shared_ptr<Query>& q, bool synced, std::unique_ptr<net::EngineTimer> timer);
    void cancelListen();
    void cancelListen(const std::shared_ptr<Query>& q);

    std::shared_ptr<Node> node;
    std::shared_ptr<Query> announce_probe {};
    std::map<std::shared_ptr<Query>, std::vector<std::shared_ptr<Query>>> pages {};
    RequestMap get_requests {};
    ListenMap listens {};
    std::map<Value::Id, AnnounceStatus> announced {};
    Blob token {};
    time_point last_reply {time_point::min()};
    std::unique_ptr<net::EngineTimer> sync_timer {};
    /** A get or find went unanswered on its first attempt; cleared by a reply with a token. */
    bool candidate {false};
};

/** The lookup of one key in one address family. */
struct Dht::Search {
    struct SearchListener {
        std::shared_ptr<Query> query {};
        ValueCallback on_values {};
        SyncCallback on_sync {};
        /** Values of nodes that went away, kept until their lifetime ends or a live node removes them. */
        std::unique_ptr<ValueCache> kept {};
        std::unique_ptr<net::EngineTimer> kept_timer {};
    };

    ~Search();

    bool insertNode(const std::shared_ptr<Node>& node, time_point now, const Blob& token);
    std::vector<std::shared_ptr<Node>> getNodes() const;
    SearchNode* getNode(const std::shared_ptr<Node>& node);
    bool isSynced(time_point now) const;
    bool isAnnounced(Value::Id vid) const;
    /** Each of the first good nodes stored or refused the value. */
    bool isAnnounceSettled(Value::Id vid) const;
    /** Each of the first listen peers among the good nodes is listening. */
    bool isListening(time_point now, duration d) const;
    bool isDone(const Get& get) const;
    time_point getLastGetTime(const Query& q) const;
    time_point getLastGetTime() const;
    unsigned currentlySolicitedNodeCount() const;
    size_t getNumberOfBadNodes() const;
    size_t getNumberOfConsecutiveBadNodes() const;
    bool removeExpiredNode(time_point now);
    /** Removes the gets that are done, then calls their done callbacks. */
    void finishDoneGets();
    void setDone();
    void expire();
    void checkAnnounced(Value::Id vid);
    /** Removes every listener and the nodes' listens without calling a listener. */
    void dropListeners();
    void clear();

    // Announces (dht_announce.cpp)
    void put(const std::shared_ptr<Value>& value, DoneCallback on_done, time_point created, bool permanent);
    std::vector<std::shared_ptr<Value>> getPut() const;
    std::shared_ptr<Value> getPut(Value::Id vid) const;
    bool cancelPut(Value::Id vid);

    // Gets and listens (dht_listen.cpp)
    /** Registers a get, unless the listen cache answers it at once. The caller schedules the step. */
    void get(Value::Filter f, const std::shared_ptr<Query>& q, QueryCallback on_fields, GetCallback on_values,
             DoneCallback on_done, time_point now);
    /** A listener token of the listen cache; 0 when refused. The caller schedules the step. */
    size_t listen(const ValueCallback& cb, Value::Filter f, const std::shared_ptr<Query>& q, time_point now);
    /** Whether the token was found; the caller then re-arms the listener expiry. */
    bool cancelListen(size_t token, time_point now);
    /** Stops the listen operations the cache expires at now; the cache's next expiration. */
    time_point expireListeners(time_point now);

    InfoHash target {};
    sa_family_t af {0};
    time_point last_refill {time_point::min()};
    time_point last_step {time_point::min()};
    std::unique_ptr<net::EngineTimer> step_timer {};
    std::function<void()> step_handler {};
    bool expired {false};
    bool done {false};
    /** Closest to the target first. */
    std::vector<std::unique_ptr<SearchNode>> nodes {};
    std::vector<Announce> announces {};
    std::multimap<time_point, Get> gets {};
    std::map<size_t, SearchListener> listeners {};
    size_t next_listener_token {1};
    /** Identical or covering listens share one operation. */
    SearchCache listen_cache {};
    /** Expires the listen operations of listen_cache; made with the first step timer. */
    std::unique_ptr<net::EngineTimer> listener_expiry_timer {};
};

// Public operations (dht_values.cpp)

/** The completion of one get, query or put, shared by the callbacks of both families. */
struct OpStatus {
    struct Status {
        Status(bool done = false, bool ok = false) : done(done), ok(ok) {}
        bool done;
        bool ok;
    };
    Status overall {};
    Status ipv4 {};
    Status ipv6 {};
};

/** An OpStatus with the results handed over so far and the nodes both families reported. */
template <typename T>
struct GetStatus : OpStatus {
    T values {};
    std::vector<std::shared_ptr<Node>> nodes {};
};

} // namespace dht
