#pragma once

#include <lorvane/infohash.h>
#include <lorvane/node.h>
#include <lorvane/node_cache.h>
#include <lorvane/udp_socket.h>
#include <lorvane/utils.h>
#include <lorvane/value.h>

#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>
#include <asio/ip/udp.hpp>
#include <msgpack.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace dht {

struct Logger;

/** Sliding-window counter: at most `quota` events per `period`. */
class RateLimiter {
public:
    using clock = std::chrono::steady_clock;
    using time_point = clock::time_point;
    using duration = std::chrono::nanoseconds;

    static constexpr size_t UNLIMITED = std::numeric_limits<size_t>::max();

    explicit RateLimiter(size_t quota, duration period = std::chrono::seconds(1)) : quota(quota), period(period) {}

    /** Records an event at now unless the quota is used up; false when it is. */
    bool limit(time_point now)
    {
        if (!allows(now))
            return false;
        record(now);
        return true;
    }

    /** Whether an event at now would be within the quota; records nothing. */
    bool allows(time_point now) { return quota == UNLIMITED || maintain(now) < quota; }

    /** Counts an event at now (nothing when unlimited). */
    void record(time_point now)
    {
        if (quota != UNLIMITED)
            records.push(now);
    }

    /** Forgets events older than one period; returns how many are left. */
    size_t maintain(time_point now)
    {
        const auto limit = now - period;
        while (!records.empty() && records.front() < limit)
            records.pop();
        return records.size();
    }

    size_t quota;
    duration period;
    std::queue<time_point> records;
};

namespace net {

namespace detail {
struct EngineTimerState;
}

/**
 * One engine's monotonic clock: the steady clock moved ahead by an offset of
 * its own. Tests and simulations advance it to drive retries and expiry
 * without waiting. Each engine (and the node built on it) has its own, so two
 * nodes in one process can live on different times.
 */
class EngineClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    EngineClock() = default;
    EngineClock(const EngineClock&) = delete;
    EngineClock& operator=(const EngineClock&) = delete;

    /** steady_clock::now() plus this clock's offset. */
    time_point now() const noexcept { return std::chrono::steady_clock::now() + offset(); }
    duration offset() const noexcept { return duration(offset_.load(std::memory_order_relaxed)); }
    /**
     * Moves the clock ahead (never back). Timers on this clock that become
     * due fire at their loop's next turn; the others are re-armed for the
     * new time. May be called from any thread.
     */
    void advance(duration d);

private:
    friend class EngineTimer;
    friend struct detail::EngineTimerState;
    void enroll(const std::shared_ptr<detail::EngineTimerState>& timer);
    void withdraw(const detail::EngineTimerState* timer);

    std::atomic<duration::rep> offset_ {0};
    std::mutex timers_mutex_;
    /** The live timers, so that advance can re-arm them. */
    std::unordered_map<const detail::EngineTimerState*, std::weak_ptr<detail::EngineTimerState>> timers_;
};

/**
 * A waitable timer on an EngineClock, used like asio::steady_timer: setting a
 * new expiry or cancelling ends the waits in progress with operation_aborted,
 * handlers run on the io_context and never inside the call that arms them.
 * The re-arming that follows an advance of the clock is invisible to them.
 */
class EngineTimer {
public:
    using duration = EngineClock::duration;
    using time_point = EngineClock::time_point;
    using Handler = std::function<void(const std::error_code&)>;

    EngineTimer(asio::io_context& ctx, std::shared_ptr<EngineClock> clock);
    ~EngineTimer();
    EngineTimer(const EngineTimer&) = delete;
    EngineTimer& operator=(const EngineTimer&) = delete;
    EngineTimer(EngineTimer&& other) noexcept = default;
    EngineTimer& operator=(EngineTimer&& other) noexcept;

    void expires_at(time_point t);
    void expires_after(duration d);
    time_point expiry() const;
    /** The handler gets no error when the expiry is reached, operation_aborted when cancelled or re-armed. */
    void async_wait(Handler handler);
    /** Ends the waits in progress; returns how many there were. */
    size_t cancel();

private:
    std::shared_ptr<detail::EngineTimerState> state;
};

class DatagramSocket;
struct Request;
struct ParsedMessage;
enum class MessageType;

/** A protocol error with a code; handlers throw it, error replies carry it. */
class DhtProtocolException : public DhtException {
public:
    static const std::string GET_NO_INFOHASH;
    static const std::string LISTEN_NO_INFOHASH;
    static const std::string LISTEN_WRONG_TOKEN;
    static const std::string PUT_NO_INFOHASH;
    static const std::string PUT_WRONG_TOKEN;
    static const std::string STORAGE_NOT_FOUND;
    static const std::string PUT_INVALID_ID;
    /** Code and text of the answer to a put of which no value was stored. */
    static constexpr uint16_t PUT_REFUSED_CODE {403};
    static const std::string PUT_REFUSED;

    DhtProtocolException(uint16_t code, const std::string& msg = {}, InfoHash failing_node_id = {})
        : DhtException(msg), msg(msg), code(code), failing_node_id(failing_node_id)
    {}

    const std::string& getMsg() const { return msg; }
    uint16_t getCode() const { return code; }
    const InfoHash& getNodeId() const { return failing_node_id; }

private:
    std::string msg;
    uint16_t code;
    InfoHash failing_node_id;
};

/** What a request's callback receives and what a request handler returns. */
struct RequestAnswer {
    Blob ntoken {};
    uint64_t vid {0};
    std::vector<std::shared_ptr<Value>> values {};
    std::vector<uint64_t> refreshed_values {};
    std::vector<uint64_t> expired_values {};
    std::vector<std::shared_ptr<FieldValueIndex>> fields {};
    std::vector<std::shared_ptr<Node>> nodes4 {};
    std::vector<std::shared_ptr<Node>> nodes6 {};
    /**
     * Set by a put handler: the ids it stored, each acknowledged once in this
     * order, so that a refused value is not reported as kept. Unset: every
     * value of the put is acknowledged.
     */
    std::optional<std::vector<uint64_t>> stored_ids {};

    RequestAnswer() = default;
    RequestAnswer(ParsedMessage&& msg);
};

/** Network id and request rates handed to the engine. */
struct NetworkConfig {
    uint32_t network {0};
    ssize_t max_req_per_sec {0};
    ssize_t max_peer_req_per_sec {0};
};

/** Prefix of IPv4-mapped IPv6 addresses (first 12 bytes). */
inline constexpr std::array<uint8_t, 16> v4prefix {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

/** Writes "sa" and the endpoint's address bytes (no port). */
template <typename Packer>
void insertAddr(Packer& pk, const asio::ip::udp::endpoint& addr)
{
    pk.pack_str(2);
    pk.pack_str_body("sa", 2);
    if (addr.address().is_v4()) {
        const auto b = addr.address().to_v4().to_bytes();
        pk.pack_bin(b.size());
        pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        const auto b = addr.address().to_v6().to_bytes();
        pk.pack_bin(b.size());
        pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), b.size());
    }
}

template <typename Packer>
void packToken(Packer& pk, const Blob& token)
{
    pk.pack_bin(static_cast<uint32_t>(token.size()));
    pk.pack_bin_body(reinterpret_cast<const char*>(token.data()), static_cast<uint32_t>(token.size()));
}

/** Each value's wire form as its own byte string, in order. */
std::vector<Blob> serializeValues(const std::vector<std::shared_ptr<Value>>& values);

/** Endpoints from 6-byte (IPv4) and 18-byte (IPv6) compact records. */
asio::ip::udp::endpoint deserializeIPv4(const uint8_t* ptr);
asio::ip::udp::endpoint deserializeIPv6(const uint8_t* ptr);

/** Reads a transaction or socket id: an integer, or up to 4 bytes big-endian. */
uint32_t unpackTid(const msgpack::object& o);

/**
 * The message engine: decodes datagrams, writes every message of the
 * protocol and sends them through its socket.
 */
class NetworkEngine final {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using Strand = asio::io_context::strand;
    using ValueList = std::vector<std::shared_ptr<Value>>;
    using NodeList = std::vector<std::shared_ptr<Node>>;

    using RequestCb = std::function<void(const Request&, RequestAnswer&&)>;
    using RequestErrorCb = std::function<bool(const Request&, DhtProtocolException&&)>;
    using RequestExpiredCb = std::function<void(const Request&, bool)>;

    using OnError = std::function<void(std::shared_ptr<Request>, DhtProtocolException)>;
    using OnNewNode = std::function<void(const std::shared_ptr<Node>&, int)>;
    using OnReportedAddr = std::function<void(const InfoHash&, const asio::ip::udp::endpoint&)>;
    using OnPing = std::function<RequestAnswer(std::shared_ptr<Node>)>;
    using OnFindNode = std::function<RequestAnswer(std::shared_ptr<Node>, const InfoHash&, int8_t)>;
    using OnGetValues = std::function<RequestAnswer(std::shared_ptr<Node>, const InfoHash&, int8_t, const Query&)>;
    using OnListen = std::function<RequestAnswer(std::shared_ptr<Node>, const InfoHash&, const Blob&, uint32_t,
                                                 const Query&, int)>;
    using OnAnnounce = std::function<RequestAnswer(std::shared_ptr<Node>, const InfoHash&, const Blob&,
                                                   const ValueList&, const time_point&)>;
    using OnRefresh = std::function<RequestAnswer(std::shared_ptr<Node>, const InfoHash&, const Blob&,
                                                  const uint64_t&)>;

    struct MessageStats {
        uint32_t ping {0};
        uint32_t find {0};
        uint32_t get {0};
        uint32_t put {0};
        uint32_t listen {0};
        uint32_t refresh {0};
        uint32_t updateValue {0};
    };

    static constexpr size_t SEND_NODES {8};
    static constexpr size_t MAX_PACKET_VALUE_SIZE {600};
    static constexpr size_t MAX_INLINE_VALUES {49};
    static constexpr size_t VALUE_PART_SIZE {1280};
    static constexpr size_t UPDATE_BATCH_SIZE {0x4FFF};
    static constexpr std::chrono::seconds RX_TIMEOUT {3};
    static constexpr std::chrono::seconds RX_MAX_PACKET_TIME {10};
    /**
     * Bounds on messages waiting for their value parts, so that senders
     * cannot pin memory. Requests of remote nodes and answers to this node's
     * own requests wait in separate pools, so that no remote sender can keep
     * this node's answers out; in each pool one source address, all its ports
     * together, holds at most a share of the messages and of the bytes. The
     * answer pool lets one peer hold a reply carrying every value a key can
     * hold (65,536 parts).
     */
    static constexpr size_t MAX_PARTIAL_MESSAGES {256};
    /**
     * Requests whose values travel in parts that this node keeps in flight
     * to one address at once; later ones wait their turn. A receiver holds
     * the parts of only a share of MAX_PARTIAL_MESSAGES per sender address:
     * a burst of large puts or updates beyond it would be dropped there and,
     * once its retries ran out, count the receiver as dead.
     */
    static constexpr size_t MAX_PART_REQUESTS_IN_FLIGHT {8};
    static constexpr size_t MAX_PARTIAL_BYTES {16 * 1024 * 1024};
    static constexpr size_t PARTIAL_SHARES {16};
    static constexpr size_t MAX_PARTIAL_ANSWERS {256};
    static constexpr size_t MAX_PARTIAL_ANSWER_BYTES {64 * 1024 * 1024};
    static constexpr size_t PARTIAL_ANSWER_SHARES {4};
    /**
     * What a waiting message is charged besides its datagram and the bytes
     * its parts have received: the message itself, each announced part and
     * each value that came inline. Declared part sizes are not charged; a
     * datagram can announce tens of thousands of tiny parts, whose
     * bookkeeping outweighs their bytes.
     */
    static constexpr size_t PARTIAL_MESSAGE_COST {512};
    static constexpr size_t PARTIAL_ENTRY_COST {96};
    static constexpr size_t PARTIAL_VALUE_COST {256};
    /**
     * One address, over all its ports, gets this fraction of the global
     * request rate: each port has a limiter of its own, so without it one
     * host with a few ports would take the whole global budget.
     */
    static constexpr size_t HOST_RATE_SHARE {4};
    static const std::string my_v;

    NetworkEngine(InfoHash& myid, NetworkConfig config, std::shared_ptr<Strand> strand,
                  std::unique_ptr<DatagramSocket>&& sock, std::shared_ptr<Logger> log, std::mt19937_64& rd,
                  OnError onError, OnNewNode onNewNode, OnReportedAddr onReportedAddr, OnPing onPing,
                  OnFindNode onFindNode, OnGetValues onGetValues, OnListen onListen, OnAnnounce onAnnounce,
                  OnRefresh onRefresh, std::shared_ptr<EngineClock> clock = {});
    ~NetworkEngine();

    NetworkEngine(const NetworkEngine&) = delete;
    NetworkEngine& operator=(const NetworkEngine&) = delete;

    /**
     * Decodes one datagram. The msgpack limits are bounded by the datagram's
     * own length and a small nesting depth, so a declared count cannot make
     * the decoder reserve more memory than the bytes could fill.
     * Throws std::exception (msgpack errors included) on malformed input.
     */
    static std::unique_ptr<ParsedMessage> decodeMessage(const uint8_t* data, size_t size);

    /** Receive path of one datagram. */
    void processMessage(const uint8_t* buf, size_t buflen, const asio::ip::udp::endpoint& from);

    /** Sends one datagram; ENOTCONN without a socket. */
    std::error_code send(const asio::ip::udp::endpoint& addr, const uint8_t* data, size_t size, bool confirm = false);

    /** Registers a request and makes its first attempt; retries follow on timers. */
    void sendRequest(const std::shared_ptr<Request>& request);
    /** One attempt of a request, or its expiry. */
    void requestStep(std::shared_ptr<Request> request);

    // Requests
    std::shared_ptr<Request> sendPing(const std::shared_ptr<Node>& node, RequestCb&& on_done,
                                      RequestExpiredCb&& on_expired);
    std::shared_ptr<Request> sendPing(asio::ip::udp::endpoint&& addr, RequestCb&& on_done,
                                      RequestExpiredCb&& on_expired);
    std::shared_ptr<Request> sendFindNode(const std::shared_ptr<Node>& node, const InfoHash& target, int8_t want,
                                          RequestCb&& on_done, RequestExpiredCb&& on_expired);
    std::shared_ptr<Request> sendGetValues(const std::shared_ptr<Node>& node, const InfoHash& info_hash,
                                           const Query& query, int8_t want, RequestCb&& on_done,
                                           RequestExpiredCb&& on_expired);
    std::shared_ptr<Request> sendListen(const std::shared_ptr<Node>& node, const InfoHash& hash, const Query& query,
                                        const Blob& token, uint32_t socket_id, RequestCb&& on_done,
                                        RequestExpiredCb&& on_expired);
    std::shared_ptr<Request> sendAnnounceValue(const std::shared_ptr<Node>& node, const InfoHash& infohash,
                                               const std::shared_ptr<Value>& value, time_point created,
                                               const Blob& token, RequestCb&& on_done,
                                               RequestExpiredCb&& on_expired);
    /** on_error hears a refusal of the put (PUT_REFUSED_CODE); true: handled. */
    std::shared_ptr<Request> sendAnnounceValue(const std::shared_ptr<Node>& node, const InfoHash& infohash,
                                               const std::shared_ptr<Value>& value, time_point created,
                                               const Blob& token, RequestCb&& on_done, RequestErrorCb&& on_error,
                                               RequestExpiredCb&& on_expired);
    std::shared_ptr<Request> sendRefreshValue(const std::shared_ptr<Node>& node, const InfoHash& infohash,
                                              uint64_t vid, const Blob& token, RequestCb&& on_done,
                                              RequestErrorCb&& on_error, RequestExpiredCb&& on_expired);
    /** to: where the update goes instead of the node's current address. */
    void sendUpdateValues(const std::shared_ptr<Node>& node, const InfoHash& infohash, ValueList&& values,
                          time_point created, const Blob& token, uint32_t sid,
                          const std::optional<asio::ip::udp::endpoint>& to = {});
    std::shared_ptr<Request> sendUpdateValues(const std::shared_ptr<Node>& node, const InfoHash& infohash,
                                              ValueList::const_iterator begin, ValueList::const_iterator end,
                                              time_point created, const Blob& token, uint32_t sid,
                                              const std::optional<asio::ip::udp::endpoint>& to = {});

    // Replies
    void sendPong(const asio::ip::udp::endpoint& addr, uint32_t tid);
    void sendListenConfirmation(const asio::ip::udp::endpoint& addr, uint32_t tid);
    void sendValueAnnounced(const asio::ip::udp::endpoint& addr, uint32_t tid, uint64_t vid);
    void sendNodesValues(const asio::ip::udp::endpoint& addr, uint32_t tid, const Blob& nodes, const Blob& nodes6,
                         const ValueList& st, const Query& query, const Blob& token);
    void sendError(const asio::ip::udp::endpoint& addr, uint32_t tid, uint16_t code, const std::string& message,
                   bool include_id = false);

    // Listener notices; to: the endpoint the listener listened from, when not the node's current address.
    void tellListener(const std::shared_ptr<Node>& n, uint32_t socket_id, const InfoHash& hash, int8_t want,
                      const Blob& ntoken, NodeList&& nodes, NodeList&& nodes6, ValueList&& values,
                      const Query& q, int version, const std::optional<asio::ip::udp::endpoint>& to = {});
    void tellListenerRefreshed(const std::shared_ptr<Node>& n, uint32_t socket_id, const InfoHash& hash,
                               const Blob& ntoken, const std::vector<uint64_t>& values, int version,
                               const std::optional<asio::ip::udp::endpoint>& to = {});
    void tellListenerExpired(const std::shared_ptr<Node>& n, uint32_t socket_id, const InfoHash& hash,
                             const Blob& ntoken, const std::vector<uint64_t>& values, int version,
                             const std::optional<asio::ip::udp::endpoint>& to = {});

    // Message building blocks
    /** Writes "values" (inline or as sizes); returns the parts that must follow. */
    static std::vector<Blob> packValueHeader(msgpack::sbuffer& buffer, ValueList::const_iterator begin,
                                             ValueList::const_iterator end);
    static std::vector<Blob> packValueHeader(msgpack::sbuffer& buffer, const ValueList& values)
    {
        return packValueHeader(buffer, values.begin(), values.end());
    }
    void sendValueParts(uint32_t tid, const std::vector<Blob>& svals, const asio::ip::udp::endpoint& addr);
    static Blob bufferNodes(sa_family_t af, const InfoHash& id, NodeList& nodes);
    static std::pair<Blob, Blob> bufferNodes(sa_family_t af, const InfoHash& id, int8_t want, NodeList& nodes4,
                                             NodeList& nodes6);

    // Encoders: each writes one whole message into the given buffer. The
    // writers above use them; they need no socket.
    void packPing(msgpack::sbuffer& buf, uint32_t tid) const;
    void packFindNode(msgpack::sbuffer& buf, uint32_t tid, const InfoHash& target, int8_t want) const;
    void packGetValues(msgpack::sbuffer& buf, uint32_t tid, const InfoHash& info_hash, const Query& query,
                       int8_t want) const;
    void packListen(msgpack::sbuffer& buf, uint32_t tid, const InfoHash& hash, const Query& query,
                    const Blob& token, uint32_t socket_id) const;
    std::vector<Blob> packAnnounceValue(msgpack::sbuffer& buf, uint32_t tid, const InfoHash& infohash,
                                        const std::shared_ptr<Value>& value, time_point created,
                                        const Blob& token) const;
    void packRefreshValue(msgpack::sbuffer& buf, uint32_t tid, const InfoHash& infohash, uint64_t vid,
                          const Blob& token) const;
    std::vector<Blob> packUpdateValues(msgpack::sbuffer& buf, uint32_t tid, const InfoHash& infohash,
                                       ValueList::const_iterator begin, ValueList::const_iterator end,
                                       time_point created, const Blob& token, uint32_t sid) const;
    void packPong(msgpack::sbuffer& buf, const asio::ip::udp::endpoint& addr, uint32_t tid) const;
    void packValueAnnounced(msgpack::sbuffer& buf, const asio::ip::udp::endpoint& addr, uint32_t tid,
                            uint64_t vid) const;
    std::vector<Blob> packNodesValues(msgpack::sbuffer& buf, const asio::ip::udp::endpoint& addr, uint32_t tid,
                                      const Blob& nodes, const Blob& nodes6, const ValueList& st,
                                      const Query& query, const Blob& token) const;
    void packError(msgpack::sbuffer& buf, uint32_t tid, uint16_t code, const std::string& message,
                   bool include_id) const;
    void packValuePart(msgpack::sbuffer& buf, uint32_t tid, uint32_t index, uint64_t offset, const uint8_t* data,
                       size_t size) const;
    /** Old-style ("u") refreshed or expired notice. */
    void packListenerNotice(msgpack::sbuffer& buf, uint32_t socket_id, std::string_view list_key,
                            const Blob& ntoken, const std::vector<uint64_t>& ids) const;
    /** New-style notice: an update request naming the socket. */
    void packListenerUpdate(msgpack::sbuffer& buf, uint32_t tid, uint32_t socket_id, std::string_view list_key,
                            const Blob& ntoken, const std::vector<uint64_t>& ids) const;

    // State
    bool isRunning(sa_family_t af = 0) const;
    int8_t want() const;
    std::vector<unsigned> getNodeMessageStats(bool in);
    bool isNodeBlacklisted(const asio::ip::udp::endpoint& addr) const { return blacklist.count(addr) > 0; }
    void blacklistNode(const std::shared_ptr<Node>& n);
    /** Whether an endpoint may not be a node's address (node lists). */
    static bool isMartian(const asio::ip::udp::endpoint& addr);
    /** True when a request from that sender is within the limits, and counts it. */
    bool rateLimit(const asio::ip::udp::endpoint& addr);

    /** A node learned by hand: cached (unconfirmed) and reported to the node. */
    std::shared_ptr<Node> insertNode(const InfoHash& id, const asio::ip::udp::endpoint& addr);
    void connectivityChanged(sa_family_t af) { cache.clearBadNodes(af); }
    /** Cancels the requests to id-less nodes and expires those nodes. */
    void clear();
    std::vector<std::shared_ptr<Node>> getCachedNodes(const InfoHash& id, sa_family_t af, size_t count) const
    {
        return cache.getCachedNodes(id, af, count);
    }

    /** Messages waiting for value parts are kept per sender and transaction. */
    using PartialKey = std::pair<asio::ip::udp::endpoint, uint32_t>;
    /** Removes a waiting message that took too long. */
    void maintainRxBuffer(const PartialKey& key);
    size_t getPartialMessageCount() const { return partial_messages.size(); }
    /** Bytes charged to the waiting messages of both pools (see PARTIAL_MESSAGE_COST). */
    size_t getPartialMessageBytes() const { return partial_pools[0].bytes + partial_pools[1].bytes; }

    /** Size of the datagram being handled: what a handler's answer is weighed against. */
    size_t lastReceivedBytes() const { return last_received_bytes; }
    /** Told of the sender of each answer to one of this engine's requests. */
    void setOnAnswer(std::function<void(const asio::ip::udp::endpoint&)> cb) { on_answer = std::move(cb); }

    time_point time() const { return now; }
    time_point syncTime() { return (now = engine_clock->now()); }
    /** Moves the engine's time; for callers that drive time themselves. */
    void setTime(time_point t) { now = t; }
    /** The clock of this engine, its timers and those of the node on it. */
    const std::shared_ptr<EngineClock>& clock() const { return engine_clock; }

    asio::io_context& context() const;
    DatagramSocket* getSocket() const { return dht_socket.get(); }
    size_t getNodeCacheSize(sa_family_t af) const { return cache.size(af); }
    const NetworkConfig& getConfig() const { return config; }

private:
    void tellListenerIds(const std::shared_ptr<Node>& n, uint32_t socket_id, const InfoHash& hash,
                         const Blob& ntoken, const std::vector<uint64_t>& values, int version, bool expired,
                         const std::optional<asio::ip::udp::endpoint>& to);
    struct PartialMessage {
        asio::ip::udp::endpoint from;
        time_point start;
        time_point last_part;
        std::unique_ptr<ParsedMessage> msg;
        /** Fires RX_TIMEOUT after the latest part; parts do not re-arm it, it re-arms itself. */
        std::unique_ptr<EngineTimer> timeout;
        std::unique_ptr<EngineTimer> max_timeout;
        /** Charged to its pool: the bytes received, plus the overheads. */
        size_t cost {0};
        uint64_t generation {0};
        /** An answer to one of this node's requests (the reserved pool). */
        bool answer {false};
    };
    using PartialMap = std::map<PartialKey, PartialMessage>;

    /** Messages and bytes that waiting messages hold, in total and per source address. */
    struct PartialPool {
        size_t max_messages;
        size_t max_bytes;
        size_t shares;
        size_t messages {0};
        size_t bytes {0};
        struct Share {
            size_t messages {0};
            size_t bytes {0};
        };
        std::map<asio::ip::address, Share> by_address {};

        bool fits(const asio::ip::address& from, size_t more_bytes, size_t more_messages) const;
        void charge(const asio::ip::address& from, size_t more_bytes, size_t more_messages);
        void release(const asio::ip::address& from, size_t less_bytes, size_t less_messages);
    };

    std::unique_ptr<ParsedMessage> decodeReceived(const uint8_t* data, size_t size);
    void process(std::unique_ptr<ParsedMessage>&& msg, const asio::ip::udp::endpoint& from);
    void deserializeNodes(ParsedMessage& msg, const asio::ip::udp::endpoint& from);
    void processValueParts(const ParsedMessage& part, const asio::ip::udp::endpoint& from);
    bool expectsAnswer(const ParsedMessage& msg, const asio::ip::udp::endpoint& from);
    void storePartial(std::unique_ptr<ParsedMessage>&& msg, const asio::ip::udp::endpoint& from, size_t wire_size);
    void armPartialTimer(EngineTimer& timer, const PartialKey& key, uint64_t generation, bool hard);
    void erasePartial(PartialMap::iterator it);
    void expireRequestNode(const std::shared_ptr<Request>& req);
    void scheduleRetry(const std::shared_ptr<Request>& req, time_point at);
    void unscheduleRetry(const std::shared_ptr<Request>& req);
    void armRetryTimer(time_point at);
    void runRetries();

    template <typename Packer>
    void packEnvelopeTail(Packer& pk, std::string_view y) const;

    OnError onError;
    OnNewNode onNewNode;
    OnReportedAddr onReportedAddr;
    OnPing onPing;
    OnFindNode onFindNode;
    OnGetValues onGetValues;
    OnListen onListen;
    OnAnnounce onAnnounce;
    OnRefresh onRefresh;

    std::shared_ptr<Strand> strand;
    const InfoHash& myid;
    const NetworkConfig config;
    std::unique_ptr<DatagramSocket> dht_socket;
    std::shared_ptr<Logger> logger;
    std::mt19937_64& rd;
    NodeCache cache;

    std::map<asio::ip::udp::endpoint, RateLimiter> address_rate_limiter;
    /** Per address over all its ports, at a HOST_RATE_SHARE of the global rate. */
    std::map<asio::ip::address, RateLimiter> host_rate_limiter;
    RateLimiter rate_limiter;
    size_t limiter_maintenance {0};
    size_t host_limiter_maintenance {0};

    /** Requests to nodes known only by their endpoint (zero id), by tid. */
    std::map<uint32_t, std::shared_ptr<Request>> requests;
    /** Next steps of requests by time; answered requests leave at once, others when due. */
    std::multimap<time_point, std::weak_ptr<Request>> retries;
    std::unique_ptr<EngineTimer> retry_timer;
    time_point retry_at {time_point::max()};
    /** Requests with value parts, by destination address (MAX_PART_REQUESTS_IN_FLIGHT). */
    struct PartQueue {
        size_t in_flight {0};
        std::deque<std::shared_ptr<Request>> waiting {};
    };
    std::map<asio::ip::address, PartQueue> part_queues;
    void startRequest(const std::shared_ptr<Request>& request);
    void takePartSlot(PartQueue& queue, const std::shared_ptr<Request>& request);
    void releasePartSlot(const asio::ip::address& addr);
    void startWaitingParts(const asio::ip::address& addr);
    PartialMap partial_messages;
    /** Requests of remote nodes, then answers to this node's requests. */
    PartialPool partial_pools[2] {{MAX_PARTIAL_MESSAGES, MAX_PARTIAL_BYTES, PARTIAL_SHARES},
                                  {MAX_PARTIAL_ANSWERS, MAX_PARTIAL_ANSWER_BYTES, PARTIAL_ANSWER_SHARES}};
    uint64_t partial_generation {0};

    class BufferLease;
    std::unique_ptr<msgpack::sbuffer> spare_buffer;
    msgpack::zone decode_zone;

    MessageStats in_stats {};
    MessageStats out_stats {};
    std::set<asio::ip::udp::endpoint> blacklist;
    std::shared_ptr<EngineClock> engine_clock;
    time_point now;
    /** Timer handlers hold it weakly: they do nothing once the engine is gone. */
    std::shared_ptr<int> lifetime {std::make_shared<int>(0)};
    size_t last_received_bytes {0};
    std::function<void(const asio::ip::udp::endpoint&)> on_answer {};
};

} // namespace net
} // namespace dht
