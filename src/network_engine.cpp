/*
 * Speaks the DHT's msgpack protocol over one datagram socket, turning incoming datagrams into
 * calls on the owner's callbacks and outgoing queries into requests that are resent until they are
 * answered, fail or expire. A datagram enters at processMessage, passes decoding, network and rate
 * checks, may wait in the partial-message store while its values arrive in chunks, and ends in
 * process, which matches an answer to its request by transaction id or serves a query and replies.
 * A query is packed into a leased buffer, copied into a Request, perhaps queued per destination
 * address, and then driven by requestStep and one shared retry timer. Much of the timing reads the
 * cached `now`, so the socket and timer entry points call syncTime first. Handlers left on the
 * loop watch `lifetime` weakly and do nothing once the engine is gone.
 */
#include <lorvane/network_engine.h>
#include <lorvane/logger.h>
#include <lorvane/udp_socket.h>

#include "parsed_message.h"
#include "request.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <limits>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

namespace dht {
namespace net {

// Leaves msg emptied of these fields. The node lists are taken from nodes4 and nodes6, which
// deserializeNodes fills from the raw bytes, so that call has to come first or the answer carries
// no nodes. The value id and the stored ids are not set here.
RequestAnswer::RequestAnswer(ParsedMessage&& msg)
    : ntoken(std::move(msg.token)), values(std::move(msg.values)), refreshed_values(std::move(msg.refreshed_values)),
      expired_values(std::move(msg.expired_values)), fields(std::move(msg.fields)), nodes4(std::move(msg.nodes4)),
      nodes6(std::move(msg.nodes6))
{}

const std::string DhtProtocolException::GET_NO_INFOHASH {"Get_values with no info_hash"};
const std::string DhtProtocolException::LISTEN_NO_INFOHASH {"Listen with no info_hash"};
const std::string DhtProtocolException::LISTEN_WRONG_TOKEN {"Listen with wrong token"};
const std::string DhtProtocolException::PUT_NO_INFOHASH {"Put with no info_hash"};
const std::string DhtProtocolException::PUT_WRONG_TOKEN {"Put with wrong token"};
const std::string DhtProtocolException::STORAGE_NOT_FOUND {"Access operation for unknown storage"};
const std::string DhtProtocolException::PUT_INVALID_ID {"Put with invalid id"};
const std::string DhtProtocolException::PUT_REFUSED {"Put refused"};

// Written under KEY_UA by packEnvelopeTail, so it travels with queries, replies and errors but not
// with value chunks.
const std::string NetworkEngine::my_v {"KOV1"};

namespace {

/** A packer that also keeps its buffer, so that short keys go out in one write. */
class Packer : public msgpack::packer<msgpack::sbuffer> {
public:
    // The base class and `out` write to the same buffer, so direct writes and packer calls land in
    // call order. The buffer must outlive the packer.
    explicit Packer(msgpack::sbuffer* buf) : msgpack::packer<msgpack::sbuffer>(buf), out(buf) {}
    msgpack::sbuffer* const out;
};

// The msgpack short string form keeps the length in five bits, so 31 is the longest it can
// express.
constexpr size_t FIXSTR_MAX {31};

// The short form is one byte, 0xa0 plus the length, followed by the text: "f" becomes 0xa1 0x66.
// At 31 bytes the header is 0xbf; a length of 32 would spill into the next bit and read as another
// type, hence the bound.
inline void packStr(Packer& pk, std::string_view s)
{
    // Keys and tags are short: header and body in one write instead of two.
    if (s.size() <= FIXSTR_MAX) {
        // One header byte plus at most 31 bytes of text, so the copy below cannot overrun.
        char tmp[FIXSTR_MAX + 1];
        tmp[0] = static_cast<char>(0xa0 | s.size());
        std::memcpy(tmp + 1, s.data(), s.size());
        pk.out->write(tmp, s.size() + 1);
        return;
    }
    // Longer texts, such as a 36-character error message, let the library choose a header with a
    // separate length field.
    pk.pack_str(static_cast<uint32_t>(s.size()));
    pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// Uses the msgpack binary type rather than a string, for node records and value chunks that are
// not text.
inline void packBin(Packer& pk, const uint8_t* data, size_t size)
{
    pk.pack_bin(static_cast<uint32_t>(size));
    pk.pack_bin_body(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
}

inline void packIds(Packer& pk, const std::vector<uint64_t>& ids)
{
    pk.pack_array(static_cast<uint32_t>(ids.size()));
    for (auto id : ids)
        pk.pack(id);
}

/** The optional token and value-id list that end a listener notice or update. */
inline void packNoticeTail(Packer& pk, std::string_view list_key, const Blob& ntoken,
                           const std::vector<uint64_t>& ids)
{
    // packListenerNotice and packListenerUpdate count these two pairs with the same emptiness
    // tests before calling here. A condition changed on one side only would make the map header
    // disagree with its contents.
    if (!ntoken.empty()) {
        packStr(pk, KEY_REQ_TOKEN);
        packToken(pk, ntoken);
    }
    if (!ids.empty()) {
        packStr(pk, list_key);
        packIds(pk, ids);
    }
}

/** "w": the families whose nodes are wanted, written only for a positive want. */
inline void packWant(Packer& pk, int8_t want)
{
    // Bit 1 stands for IPv4 and bit 2 for IPv6. The items are the platform's AF_ constants, on
    // Linux 2 and 10, so a want of 3 writes [2, 10] there.
    packStr(pk, KEY_REQ_WANT);
    // The array length is announced before the items, so it has to follow the same two tests as
    // the writes below.
    pk.pack_array((want & 1 ? 1 : 0) + (want & 2 ? 1 : 0));
    if (want & 1)
        pk.pack(static_cast<int>(AF_INET));
    if (want & 2)
        pk.pack(static_cast<int>(AF_INET6));
}

// Decides both whether the query pair is written and whether the map header counts it, which keeps
// the two in step.
inline bool queryIsSet(const Query& q)
{
    return !q.where.empty() || !q.select.empty();
}

/** Field numbers that have a wire form; others would write no item and break the item count. */
std::set<Value::Field> wireFields(const Select& select)
{
    // A set gives one fixed order without duplicates. packNodesValues uses it for the list of
    // field numbers and again for the fields of each value.
    std::set<Value::Field> fields;
    for (auto f : select.getSelection()) {
        const auto n = static_cast<int>(f);
        if (n >= static_cast<int>(Value::Field::Id) && n <= static_cast<int>(Value::Field::UserType))
            fields.insert(f);
    }
    return fields;
}

// Makes a copy because the packed buffer is on lease and is cleared for the next message, while a
// request must keep its bytes for resending.
inline Blob toBlob(const msgpack::sbuffer& buf)
{
    return Blob(reinterpret_cast<const uint8_t*>(buf.data()), reinterpret_cast<const uint8_t*>(buf.data()) + buf.size());
}

// A starting size, not a limit: the msgpack buffer grows when a message needs more.
constexpr size_t BUFFER_CAPACITY {8192};

/** Room for a packed value beyond the bytes it carries: keys, ids and an owner key. */
constexpr size_t VALUE_PACK_SLACK {1024};

/** A value's wire form in a blob of about its size, so the value's bytes are copied once. */
Blob packPart(const Value& v)
{
    BlobWriter out(v.size() + VALUE_PACK_SLACK);
    msgpack::packer<BlobWriter> pk(&out);
    v.msgpack_pack(pk);
    return out.take();
}

} // namespace

/**
 * The engine's send buffer, lent to one writer at a time: a fresh 8 KiB
 * buffer per message cost more than packing the message. A writer reached
 * while the buffer is out (from a socket that delivers at once) gets a
 * buffer of its own.
 */
class NetworkEngine::BufferLease {
public:
    // Moving the spare buffer out leaves a null pointer in the engine. That null is how a nested
    // lease sees the buffer is taken and allocates one of its own.
    explicit BufferLease(NetworkEngine& e)
        : engine(e), buf(e.spare_buffer ? std::move(e.spare_buffer) : std::make_unique<msgpack::sbuffer>(BUFFER_CAPACITY))
    {}
    ~BufferLease()
    {
        // Clearing resets the length but keeps the memory, so the next lease starts empty without
        // allocating.
        buf->clear();
        // With nested leases the inner buffer comes back first and is then replaced, and so freed,
        // when the outer one returns. At most one spare is kept.
        engine.spare_buffer = std::move(buf);
    }
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;
    msgpack::sbuffer& get() { return *buf; }

private:
    NetworkEngine& engine;
    std::unique_ptr<msgpack::sbuffer> buf;
};

// Packs each value into a blob of its own, in list order. The pointers are dereferenced unchecked,
// so they must not be null.
std::vector<Blob> serializeValues(const std::vector<std::shared_ptr<Value>>& values)
{
    std::vector<Blob> out;
    out.reserve(values.size());
    for (const auto& v : values)
        out.emplace_back(packMsg(*v));
    return out;
}

// A null socket is accepted: isRunning then reports false and send returns not_connected. A
// negative max_req_per_sec means no overall limit, and a null clock is replaced by a private one.
// Some initialisers read other members (rate_limiter reads config, now reads engine_clock), so the
// class has to declare those members first.
NetworkEngine::NetworkEngine(InfoHash& myid, NetworkConfig c, std::shared_ptr<Strand> strand,
                             std::unique_ptr<DatagramSocket>&& sock, std::shared_ptr<Logger> log,
                             std::mt19937_64& rand, OnError onError, OnNewNode onNewNode,
                             OnReportedAddr onReportedAddr, OnPing onPing, OnFindNode onFindNode,
                             OnGetValues onGetValues, OnListen onListen, OnAnnounce onAnnounce,
                             OnRefresh onRefresh, std::shared_ptr<EngineClock> clock)
    : onError(std::move(onError)), onNewNode(std::move(onNewNode)), onReportedAddr(std::move(onReportedAddr)),
      onPing(std::move(onPing)), onFindNode(std::move(onFindNode)), onGetValues(std::move(onGetValues)),
      onListen(std::move(onListen)), onAnnounce(std::move(onAnnounce)), onRefresh(std::move(onRefresh)),
      strand(std::move(strand)), myid(myid), config(c), dht_socket(std::move(sock)), logger(std::move(log)),
      rd(rand), cache(rand),
      rate_limiter(config.max_req_per_sec < 0 ? RateLimiter::UNLIMITED : static_cast<size_t>(config.max_req_per_sec)),
      engine_clock(clock ? std::move(clock) : std::make_shared<EngineClock>()), now(engine_clock->now())
{
    // A socket supplied from outside may still hold the callback after the
    // engine is gone; it then does nothing.
    if (dht_socket)
        dht_socket->setOnReceive([this, alive = std::weak_ptr<int>(lifetime)](const ReceivedPacket& pkt) {
            if (!alive.expired())
                processMessage(pkt.data.data(), pkt.data.size(), pkt.from);
        });
}

NetworkEngine::~NetworkEngine()
{
    // Dropped first, so that a part slot given back by the cancellations in clear, or a handler
    // still queued on the loop, finds the engine gone and does nothing.
    lifetime.reset();
    clear();
    // Destroying an entry destroys its two timers, whose waits end with operation_aborted.
    // armPartialTimer's handler tests for that before it touches the engine.
    partial_messages.clear();
}

// Cancels the requests filed in `requests`, which are those startRequest sent to an address whose
// node id was not yet known. Requests to identified nodes are not in this map and are not touched
// here.
void NetworkEngine::clear()
{
    // Taken out of the member before the loop, because cancelling can run callbacks that change
    // `requests` and would invalidate an iteration over it.
    auto pending = std::move(requests);
    // A moved-from map is only guaranteed to be valid, not empty, so it is emptied explicitly.
    requests.clear();
    for (auto& r : pending) {
        r.second->cancel();
        if (r.second->node)
            r.second->node->setExpired();
    }
}

asio::io_context& NetworkEngine::context() const
{
    return strand->context();
}

// Family 0 asks whether either family is usable. An unknown family, or an engine without a socket,
// counts as not running.
bool NetworkEngine::isRunning(sa_family_t af) const
{
    if (!dht_socket)
        return false;
    switch (af) {
    case 0: return dht_socket->hasIPv4() || dht_socket->hasIPv6();
    case AF_INET: return dht_socket->hasIPv4();
    case AF_INET6: return dht_socket->hasIPv6();
    default: return false;
    }
}

// Gives 3, both family bits, only when the socket serves both families. The -1 means no stated
// wish: packFindNode and packGetValues then leave the pair out, and bufferNodes on the answering
// side falls back to the family the query came by.
int8_t NetworkEngine::want() const
{
    return dht_socket && dht_socket->hasIPv4() && dht_socket->hasIPv6() ? 3 : -1;
}

// Reading is destructive: the counters of the chosen direction return to zero. The order is ping,
// find, get, listen, put. The refresh and updateValue counters are reset as well but not returned.
std::vector<unsigned> NetworkEngine::getNodeMessageStats(bool in)
{
    auto& st = in ? in_stats : out_stats;
    std::vector<unsigned> stats {st.ping, st.find, st.get, st.listen, st.put};
    st = {};
    return stats;
}

void NetworkEngine::blacklistNode(const std::shared_ptr<Node>& n)
{
    n->setExpired();
    // The address is blocked, not the id. processMessage then drops datagrams from it before
    // decoding, and deserializeNodes skips records that name it.
    blacklist.emplace(n->getAddr());
}

// ---------------------------------------------------------------------------
// Receiving

std::unique_ptr<ParsedMessage> NetworkEngine::decodeMessage(const uint8_t* data, size_t size)
{
    // The handle owns the memory the decoded object points into and dies on return, so the message
    // has to copy what it keeps. Unlike decodeReceived, this leaves the engine's decode_zone
    // alone. Malformed input surfaces as an exception.
    auto oh = unpackBounded(reinterpret_cast<const char*>(data), size);
    auto msg = std::make_unique<ParsedMessage>();
    msg->msgpack_unpack(oh.get());
    return msg;
}

std::unique_ptr<ParsedMessage> NetworkEngine::decodeReceived(const uint8_t* data, size_t size)
{
    // One zone serves every datagram: a fresh one cost an 8 KiB allocation
    // each. The message copies what it keeps, so the zone is cleared after
    // each read, which also frees what a large datagram made it grow by.
    struct Clear {
        msgpack::zone& zone;
        // As a destructor it also runs when unpacking throws. The guard is declared before obj, so
        // the zone is emptied only after obj's last use.
        ~Clear() { zone.clear(); }
    } clear {decode_zone};
    const auto obj = unpackBounded(decode_zone, reinterpret_cast<const char*>(data), size);
    auto msg = std::make_unique<ParsedMessage>();
    msg->msgpack_unpack(obj);
    return msg;
}

// ---------------------------------------------------------------------------
// Sending

std::error_code NetworkEngine::send(const asio::ip::udp::endpoint& addr, const uint8_t* data, size_t size, bool)
{
    // not_connected is not one of the errors isUnreachable lists, so a request sent without a
    // socket is retried until it expires rather than ending at the first attempt.
    if (!dht_socket)
        return std::make_error_code(std::errc::not_connected);
    return dht_socket->sendTo(data, size, addr);
}

// ---------------------------------------------------------------------------
// Clock and timers

namespace detail {

/**
 * What an EngineTimer shares with the handler of its steady timer and with
 * its clock: both reach it weakly, so a timer may be destroyed at any time,
 * even from one of its own handlers.
 */
struct EngineTimerState : std::enable_shared_from_this<EngineTimerState> {
    EngineTimerState(asio::io_context& ctx, std::shared_ptr<EngineClock> clock)
        : ctx(ctx), timer(ctx), clock(std::move(clock))
    {}
    // The clock files timers by raw address, so the entry has to go before that address can be
    // reused by another timer.
    ~EngineTimerState() { clock->withdraw(this); }

    /** The steady-clock deadline of an engine time, at the clock's present offset. */
    std::chrono::steady_clock::time_point deadline() const
    {
        using tp = std::chrono::steady_clock::time_point;
        // Engine time runs ahead of the steady clock by the offset: an expiry of 100 s with an
        // offset of 30 s is due at steady time 70 s. An expiry too close to the minimum would
        // underflow in the subtraction, so it becomes the minimum, which is already due.
        const auto off = clock->offset();
        return expiry < tp::min() + off ? tp::min() : expiry - off;
    }

    /** Ends the user's waits with operation_aborted, posted as asio does. */
    size_t abort()
    {
        // A completion already queued with success cannot be called back by cancel. Changing the
        // number makes it recognise itself as stale.
        ++arm;
        timer.cancel();
        auto handlers = std::move(waiting);
        waiting.clear();
        for (auto& h : handlers)
            asio::post(ctx, [h = std::move(h)]() { h(asio::error::operation_aborted); });
        // The loop moved the elements' contents away, but the vector still has its length, which
        // is the number of waits ended.
        return handlers.size();
    }

    /** (Re)starts the internal wait; a wait it replaces is ignored by its arm number. */
    void wait()
    {
        // Captured by value in the handler, so each wait knows the number it was started with.
        const auto current = ++arm;
        timer.expires_at(deadline());
        timer.async_wait([self = weak_from_this(), current](const std::error_code& ec) {
            auto s = self.lock();
            if (!s || s->arm != current || ec == asio::error::operation_aborted)
                return;
            // Reaching here does not prove the engine time has come, so the check is made again
            // against the clock.
            s->fireIfDue();
        });
    }

    void fireIfDue()
    {
        // advance posts this to every live timer, including those nobody is waiting on.
        if (waiting.empty())
            return;
        // After an advance that falls short of the expiry, the old steady deadline is too late by
        // the amount advanced. Waiting again recomputes it from the new offset.
        if (clock->now() < expiry) {
            wait();
            return;
        }
        // When advance brought the call here, the steady wait is still outstanding. Retiring it
        // prevents a second firing for the same expiry.
        ++arm;
        timer.cancel();
        // Moved out first: a handler may re-arm or destroy the timer.
        auto handlers = std::move(waiting);
        waiting.clear();
        // Handlers run directly, not posted. Both callers hold a shared_ptr to this state, so a
        // handler may destroy the EngineTimer without pulling the state from under the loop.
        for (auto& h : handlers)
            h(std::error_code {});
    }

    asio::io_context& ctx;
    asio::steady_timer timer;
    // Shared ownership keeps the clock alive for the destructor's withdraw.
    std::shared_ptr<EngineClock> clock;
    // In engine time; only deadline converts it to steady time.
    EngineClock::time_point expiry {};
    // Several waits may share one expiry. They are served by a single internal wait and finish
    // together.
    std::vector<EngineTimer::Handler> waiting;
    // Number of the current internal wait. A completion carrying any other number is ignored.
    uint64_t arm {0};
};

} // namespace detail

// Keeps only a weak reference, so being enrolled does not prolong a timer's life.
void EngineClock::enroll(const std::shared_ptr<detail::EngineTimerState>& timer)
{
    std::lock_guard<std::mutex> lock(timers_mutex_);
    timers_.emplace(timer.get(), timer);
}

// Runs from the state's destructor and takes the lock, so a state must not lose its last reference
// while the same thread holds timers_mutex_.
void EngineClock::withdraw(const detail::EngineTimerState* timer)
{
    std::lock_guard<std::mutex> lock(timers_mutex_);
    timers_.erase(timer);
}

// Moves engine time forward and makes the enrolled timers look at it again. It may be called from
// outside the timers' loops, since the work on each timer is posted to its own loop.
void EngineClock::advance(duration d)
{
    // Zero and negative steps are ignored, so this method cannot turn engine time back.
    if (d <= duration::zero())
        return;
    // Raised before anything is posted, so a timer examined by a posted handler already sees the
    // new time.
    offset_.fetch_add(d.count(), std::memory_order_relaxed);
    // Declared outside the locked block on purpose. One of these pointers may turn out to be the
    // last owner; its release runs the destructor, which locks timers_mutex_ through withdraw and
    // would deadlock if the lock were still held.
    std::vector<std::shared_ptr<detail::EngineTimerState>> live;
    {
        std::lock_guard<std::mutex> lock(timers_mutex_);
        live.reserve(timers_.size());
        for (const auto& t : timers_)
            if (auto s = t.second.lock())
                live.emplace_back(std::move(s));
    }
    // A timer belongs to its loop: it is re-armed or fired there, not here.
    for (const auto& s : live)
        asio::post(s->ctx, [w = std::weak_ptr<detail::EngineTimerState>(s)]() {
            // Only a weak pointer travels with the post, so a timer destroyed in the meantime is
            // skipped.
            if (auto t = w.lock())
                t->fireIfDue();
        });
}

EngineTimer::EngineTimer(asio::io_context& ctx, std::shared_ptr<EngineClock> clock)
    : state(std::make_shared<detail::EngineTimerState>(ctx, clock ? std::move(clock) : std::make_shared<EngineClock>()))
{
    // Done here rather than in the state's own constructor, because enrolling needs a shared_ptr
    // to the finished object.
    state->clock->enroll(state);
}

EngineTimer::~EngineTimer()
{
    // The state is null after a move, in which case there is nothing to abort. Otherwise pending
    // waits are told operation_aborted through the loop, not from inside this destructor.
    if (state)
        state->abort();
}

// Ends this timer's own waits as its destructor would, then takes over the other's state along
// with the waits pending on it. The moved-from timer has no state left, so it may only be
// destroyed or assigned to.
EngineTimer& EngineTimer::operator=(EngineTimer&& other) noexcept
{
    if (this != &other) {
        if (state)
            state->abort();
        state = std::move(other.state);
    }
    return *this;
}

// Setting a new expiry aborts the pending waits, as asio timers do. A caller that wants to go on
// waiting must call async_wait again afterwards.
void EngineTimer::expires_at(time_point t)
{
    state->abort();
    state->expiry = t;
}

void EngineTimer::expires_after(duration d)
{
    const auto n = state->clock->now();
    // Compares before adding, so a huge duration saturates at the latest time instead of
    // overflowing into the past.
    expires_at(d > time_point::max() - n ? time_point::max() : n + d);
}

EngineTimer::time_point EngineTimer::expiry() const
{
    return state->expiry;
}

void EngineTimer::async_wait(Handler handler)
{
    state->waiting.emplace_back(std::move(handler));
    // Only the first waiter starts the internal wait. Later ones have the same expiry, since
    // changing it would have emptied the list, and so join the wait already running.
    if (state->waiting.size() == 1)
        state->wait();
}

size_t EngineTimer::cancel()
{
    // The expiry stays as it was, so a new async_wait waits for the same moment.
    return state->abort();
}

// ---------------------------------------------------------------------------
// Receiving

void NetworkEngine::processMessage(const uint8_t* buf, size_t buflen, const asio::ip::udp::endpoint& from)
{
    // The rate limits and partial-message times below depend on the current time, and a quiet node
    // may not have refreshed it for a while.
    syncTime();
    // Tested before decoding, so a blocked sender costs no parsing.
    if (isNodeBlacklisted(from))
        return;

    std::unique_ptr<ParsedMessage> msg;
    try {
        // A datagram that does not parse is dropped without a reply: there is no transaction id to
        // answer under.
        msg = decodeReceived(buf, buflen);
    } catch (const std::exception& e) {
        if (logger)
            logger->w("Can't parse message of size %lu: %s", static_cast<unsigned long>(buflen), e.what());
        return;
    }

    // Also covers value chunks, which is why packValuePart writes the network id although it omits
    // most of the envelope.
    if (msg->network != config.network) {
        if (logger)
            logger->d("Received message from other config.network %u", msg->network);
        return;
    }

    // Chunks carry no sender id, so they have to branch off here; the id test below would discard
    // them.
    if (msg->type == MessageType::ValueData) {
        processValueParts(*msg, from);
        return;
    }

    // A zero id names no node, so it is dropped the same way as a message bearing this node's own
    // id.
    if (msg->id == myid || !msg->id) {
        if (logger)
            logger->d("Received message from self");
        return;
    }

    // Relies on the order of the MessageType values: types that sort up to Reply skip the rate
    // limit, and those after it are charged as requests.
    if (msg->type > MessageType::Reply && !rateLimit(from)) {
        if (logger)
            logger->w("Dropping request due to rate limiting");
        return;
    }

    if (msg->value_parts.empty()) {
        // Set before process so that callbacks run from there can read the size of the message
        // being handled.
        last_received_bytes = buflen;
        // process throws for a notice without a socket and for malformed node lists in answers.
        // Such messages are simply dropped; errors raised while serving a query are answered
        // inside process.
        try {
            process(std::move(msg), from);
        } catch (...) {
        }
        return;
    }

    // Requests got here through the rate limits; answers only wait for
    // their parts when they answer something this node asked for, since
    // answers are never rate limited.
    if (msg->type <= MessageType::Reply && !expectsAnswer(*msg, from)) {
        if (logger)
            logger->d("Dropping partial message: no request with TID %u from that sender", msg->tid);
        return;
    }
    storePartial(std::move(msg), from, buflen);
}

// Decides whether an answer whose values come separately may occupy the partial store. It tries a
// pending request on the sender's node, then an open listen socket there, then a request that was
// sent to a bare address.
bool NetworkEngine::expectsAnswer(const ParsedMessage& msg, const asio::ip::udp::endpoint& from)
{
    if (msg.type != MessageType::Reply)
        return false;
    if (auto node = cache.getNode(msg.id, from.address().is_v4() ? AF_INET : AF_INET6)) {
        auto req = node->getRequest(msg.tid);
        if (req && req->pending())
            return true;
        // Listeners of version 0 are served by tellListener with replies that carry the socket id
        // as their transaction id, so such an answer matches a socket rather than a request.
        if (node->getSocket(msg.tid))
            return true;
    }
    // These requests have no known node id yet, so the sending endpoint has to match the one that
    // was asked.
    auto it = requests.find(msg.tid);
    return it != requests.end() && it->second->pending() && it->second->node->getAddr() == from;
}

// Applies two limits: one for the pool as a whole and one for a single address, which may hold
// only a 1/shares part of it. If max_messages were 64 and shares 4, one address could hold 16
// messages.
bool NetworkEngine::PartialPool::fits(const asio::ip::address& from, size_t more_bytes, size_t more_messages) const
{
    // The byte test subtracts instead of adding, so a large request cannot overflow. That needs
    // bytes to stay within max_bytes, which holds because callers charge only what fits has just
    // accepted.
    if (messages + more_messages > max_messages || more_bytes > max_bytes - bytes)
        return false;
    auto it = by_address.find(from);
    const Share held = it == by_address.end() ? Share {} : it->second;
    return held.messages + more_messages <= max_messages / shares && more_bytes <= max_bytes / shares - held.bytes;
}

void NetworkEngine::PartialPool::charge(const asio::ip::address& from, size_t more_bytes, size_t more_messages)
{
    // Creates a zeroed share for an address seen for the first time.
    auto& held = by_address[from];
    held.bytes += more_bytes;
    held.messages += more_messages;
    bytes += more_bytes;
    messages += more_messages;
}

// Must be given exactly what was charged, or the unsigned counters would wrap.
// PartialMessage::cost exists to remember that sum.
void NetworkEngine::PartialPool::release(const asio::ip::address& from, size_t less_bytes, size_t less_messages)
{
    auto it = by_address.find(from);
    if (it != by_address.end()) {
        it->second.bytes -= less_bytes;
        it->second.messages -= less_messages;
        // Dropping the share with its last message keeps by_address limited to addresses that have
        // something pending.
        if (it->second.messages == 0)
            by_address.erase(it);
    }
    bytes -= less_bytes;
    messages -= less_messages;
}

// Holds a message whose values were announced by size only, until processValueParts has collected
// the chunks. Either of two timers ends the wait: one measures silence between chunks, the other
// the age of the whole message.
void NetworkEngine::storePartial(std::unique_ptr<ParsedMessage>&& msg, const asio::ip::udp::endpoint& from,
                                 size_t wire_size)
{
    const PartialKey key {from, msg->tid};
    // A resent header finds the first copy here and is ignored, so the chunks already collected
    // and the original time limits stay in force.
    if (partial_messages.count(key)) {
        if (logger)
            logger->e("Partial message with given TID %u already exists", msg->tid);
        return;
    }
    // What the datagram brought and what its bookkeeping takes; the parts'
    // bytes are charged as they arrive.
    const size_t cost = PARTIAL_MESSAGE_COST + wire_size + msg->values.size() * PARTIAL_VALUE_COST
        + msg->value_parts.size() * PARTIAL_ENTRY_COST;
    // Used as the index of the pool: requests fill one and answers the other, so pending requests
    // cannot crowd out answers this node is waiting for.
    const bool answer = msg->type == MessageType::Reply;
    auto& pool = partial_pools[answer];
    if (!pool.fits(from.address(), cost, 1)) {
        if (logger)
            logger->w("Dropping partial message: too many pending (%zu messages, %zu bytes)", pool.messages,
                      pool.bytes);
        return;
    }
    // From here on the charge is owed back; erasePartial returns it through pm.cost.
    pool.charge(from.address(), cost, 1);

    auto& pm = partial_messages[key];
    pm.from = from;
    pm.msg = std::move(msg);
    pm.start = pm.last_part = now;
    pm.cost = cost;
    pm.answer = answer;
    // Lets a timer handler tell this message from a later one that happens to use the same
    // endpoint and transaction id.
    pm.generation = ++partial_generation;
    pm.timeout = std::make_unique<EngineTimer>(context(), engine_clock);
    pm.max_timeout = std::make_unique<EngineTimer>(context(), engine_clock);
    pm.timeout->expires_at(now + RX_TIMEOUT);
    pm.max_timeout->expires_at(now + RX_MAX_PACKET_TIME);
    armPartialTimer(*pm.timeout, key, pm.generation, false);
    armPartialTimer(*pm.max_timeout, key, pm.generation, true);
}

void NetworkEngine::armPartialTimer(EngineTimer& timer, const PartialKey& key, uint64_t generation, bool hard)
{
    // The handler keeps the key and generation by value and looks the entry up again, since the
    // entry may have been erased or replaced by the time it runs.
    timer.async_wait([this, alive = std::weak_ptr<int>(lifetime), key, generation, hard](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted || alive.expired())
            return;
        auto it = partial_messages.find(key);
        // A later message under the same key has timers of its own.
        if (it == partial_messages.end() || it->second.generation != generation)
            return;
        // A timer can be the first event after a quiet spell, so `now` may be old.
        syncTime();
        // The whole-message limit holds whatever the time reads.
        if (hard) {
            // This destroys the very timer whose handler is running, which EngineTimerState
            // permits: the handler was moved into a local list before the call.
            erasePartial(it);
            return;
        }
        // May erase the entry, so the iterator above must not be used again before the new lookup.
        maintainRxBuffer(key);
        // Parts that arrived meanwhile moved the silence limit: wait for it
        // here rather than re-arming the timer at every part.
        it = partial_messages.find(key);
        if (it != partial_messages.end()) {
            // If RX_TIMEOUT were 3 s and chunks came at 0 s and 2 s, the timer would fire at 3 s,
            // find the limit moved to 5 s, and wait once more.
            it->second.timeout->expires_at(it->second.last_part + RX_TIMEOUT);
            armPartialTimer(*it->second.timeout, key, generation, false);
        }
    });
}

// The release reads the entry, so it has to come before the erase. The iterator and references to
// the entry are invalid afterwards.
void NetworkEngine::erasePartial(PartialMap::iterator it)
{
    partial_pools[it->second.answer].release(it->first.first.address(), it->second.cost, 1);
    partial_messages.erase(it);
}

void NetworkEngine::maintainRxBuffer(const PartialKey& key)
{
    auto it = partial_messages.find(key);
    if (it == partial_messages.end())
        return;
    const auto& pm = it->second;
    // Both comparisons include equality, so a timer firing exactly at its limit already removes
    // the message.
    if (pm.start + RX_MAX_PACKET_TIME <= now || pm.last_part + RX_TIMEOUT <= now)
        erasePartial(it);
}

void NetworkEngine::processValueParts(const ParsedMessage& part, const asio::ip::udp::endpoint& from)
{
    // The key includes the sender's address and port, so a chunk from another endpoint cannot join
    // a message even when it knows the transaction id.
    auto it = partial_messages.find({from, part.tid});
    if (it == partial_messages.end()) {
        // The scan only serves the log line, so it is skipped when there is no logger.
        if (logger && !partial_messages.empty()) {
            for (const auto& e : partial_messages)
                if (e.first.second == part.tid) {
                    logger->d("Received partial message data from unexpected IP address");
                    break;
                }
        }
        // The chunk is dropped whatever the result; the call only charges the sender for it.
        // Chunks that match a stored message are not charged.
        rateLimit(from);
        return;
    }
    auto& pm = it->second;
    // A chunk is taken whole even past its part's declared size: what the
    // parts hold is charged as it arrives.
    const size_t before = pm.msg->receivedPartBytes();
    // A chunk that is not taken changes nothing: no charge, and no extension of the silence limit.
    if (!pm.msg->append(part))
        return;
    const size_t growth = pm.msg->receivedPartBytes() - before;
    auto& pool = partial_pools[pm.answer];
    // Zero further messages, because the message itself was counted by storePartial.
    if (!pool.fits(from.address(), growth, 0)) {
        if (logger)
            logger->w("Dropping partial message: too many pending (%zu messages, %zu bytes)", pool.messages,
                      pool.bytes);
        // The whole message goes, not just this chunk; without the chunk it could not be
        // completed.
        erasePartial(it);
        return;
    }
    pool.charge(from.address(), growth, 0);
    // Keeps the later release equal to the total charged.
    pm.cost += growth;
    // Moves the silence limit. The running timer notices when it next fires.
    pm.last_part = now;
    if (pm.msg->complete()) {
        // The message is moved out and the cost read while the entry still exists. Erasing before
        // process also frees the key and the pool room before any callback runs.
        auto msg = std::move(pm.msg);
        // What the whole message brought, not just its last part.
        last_received_bytes = pm.cost;
        erasePartial(it);
        try {
            process(std::move(msg), from);
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------------------
// Dispatch

namespace {
constexpr size_t NODE_ID_LEN = 20;
// A record is the id, the address and a two-byte port: 20 + 4 + 2 = 26 bytes for IPv4 and 20 + 16
// + 2 = 38 for IPv6. bufferNodes writes the same layout.
constexpr size_t NODE4_LEN = NODE_ID_LEN + 6;
constexpr size_t NODE6_LEN = NODE_ID_LEN + 18;

/** Node lists must hold whole records; error 423 otherwise. */
void checkNodeLists(const ParsedMessage& msg)
{
    // For IPv4, 52 bytes are two nodes and pass, while 53 are refused. An empty list passes.
    if (msg.nodes4_raw.size() % NODE4_LEN != 0 || msg.nodes6_raw.size() % NODE6_LEN != 0)
        throw DhtProtocolException(423);
}
} // namespace

// Handles one complete message in three groups: listener notices, answers to this node's requests,
// and queries from others. Exceptions from the first two reach the caller, which drops the
// message. Those raised while serving a query are caught below, and a protocol error goes back to
// the sender.
void NetworkEngine::process(std::unique_ptr<ParsedMessage>&& msg, const asio::ip::udp::endpoint& from)
{
    const auto now = time();
    auto node = cache.getNode(msg->id, from, now, true, msg->is_client);

    if (msg->type == MessageType::ValueUpdate) {
        // A notice is addressed by socket id in the place of a transaction id, the way
        // packListenerNotice writes it.
        auto rsocket = node->getSocket(msg->tid);
        if (!rsocket)
            throw DhtProtocolException(422, "Can't find socket", msg->id);
        // Checked before the node is marked as heard from, so a malformed notice does not count in
        // its favour.
        checkNodeLists(*msg);
        node->received(now, {});
        // The number tells the owner how well the node is known. In this code 0 goes with nodes
        // merely named by someone, 1 with nodes that sent a query or an unmatched answer, and 2
        // with matched answers and notices.
        if (onNewNode)
            onNewNode(node, 2);
        deserializeNodes(*msg, from);
        rsocket->on_receive(node, RequestAnswer(std::move(*msg)));
        return;
    }

    if (msg->type == MessageType::Error || msg->type == MessageType::Reply) {
        auto rsocket = node->getSocket(msg->tid);
        auto req = node->getRequest(msg->tid);
        // Only remembers the match. The request leaves `requests` further down, once the node list
        // has been found sound.
        auto adopted = requests.end();
        if (!req && !rsocket) {
            // A request sent to an endpoint alone is adopted by the node
            // that answers, but only when the answer comes from there.
            auto it = requests.find(msg->tid);
            if (it != requests.end() && !it->second->node->id && it->second->node->getAddr() == from) {
                adopted = it;
            } else {
                // The answer matches nothing, but it does show that the node is alive, so that
                // much is recorded.
                node->received(now, {});
                if (!node->isClient() && onNewNode)
                    onNewNode(node, 1);
                if (logger)
                    logger->d(node->id, "[node %s] can't find transaction with id %u", node->toString().c_str(),
                              msg->tid);
                return;
            }
        }
        // A reply with a malformed node list is dropped before it counts as
        // received: the request keeps its transaction id and its retries, and
        // a sound reply can still complete it.
        if (msg->type == MessageType::Reply)
            checkNodeLists(*msg);
        // The request was created with a placeholder node that had only an address. It now gets
        // the real node, and since it is found through that node from here on, its entry in
        // `requests` goes.
        if (adopted != requests.end()) {
            req = adopted->second;
            req->node = node;
            requests.erase(adopted);
        }

        node->received(now, req);
        // Only an answer to one of this node's requests shows that its
        // sender receives what this node sends there.
        if (req && on_answer)
            on_answer(from);
        if (!node->isClient() && onNewNode)
            onNewNode(node, 2);
        // Replies built by packPong, packValueAnnounced and packNodesValues include the address
        // they are sent to, so this field tells the node how it is seen from outside.
        if (onReportedAddr)
            onReportedAddr(msg->id, msg->addr);

        // A late or repeated answer still refreshed the node above, but it must not run the
        // request's callbacks again.
        if (req && !req->pending()) {
            if (logger)
                logger->w(node->id, "[node %s] response to expired, cancelled or completed request",
                          node->toString().c_str());
            return;
        }

        // Only some errors end a request: 404 for a refresh, the refusal code for a put, and 401
        // for a put or a listen. Any other error is ignored here, so the request stays pending and
        // keeps its retries.
        if (msg->type == MessageType::Error) {
            const auto code = msg->error_code;
            if (msg->id && req
                && ((code == 404 && req->getType() == MessageType::Refresh)
                    || (code == DhtProtocolException::PUT_REFUSED_CODE
                        && req->getType() == MessageType::AnnounceValue)
                    || (code == 401
                        && (req->getType() == MessageType::AnnounceValue || req->getType() == MessageType::Listen)))) {
                // Has to come before last_try changes, because unscheduleRetry works out where the
                // request is filed from last_try and attempt_duration.
                unscheduleRetry(req);
                req->last_try = time_point::min();
                req->reply_time = time_point::min();
                // The request's own error handler gets the first chance; the engine-wide one is
                // called when setError reports false.
                if (!req->setError(DhtProtocolException(code)) && onError)
                    onError(req, DhtProtocolException(code));
            }
            return;
        }

        if (req) {
            // These three kinds carry a token, so an answer to one of them shows that the node
            // accepted it.
            const auto t = req->getType();
            if (t == MessageType::AnnounceValue || t == MessageType::Listen || t == MessageType::Refresh)
                node->authSuccess();
            req->reply_time = time();
            // Must precede setDone, which moves the message away and whose answer is built from
            // the decoded node lists.
            deserializeNodes(*msg, from);
            // Answered: its next step would only be dropped when due.
            unscheduleRetry(req);
            req->setDone(std::move(*msg));
        } else {
            // There is surely a socket here: the case with neither a request nor a socket returned
            // earlier.
            deserializeNodes(*msg, from);
            rsocket->on_receive(node, RequestAnswer(std::move(*msg)));
        }
        return;
    }

    node->received(now, {});
    if (!node->isClient() && onNewNode)
        onNewNode(node, 1);

    // Copied because the UpdateValue case moves the whole message away before it replies.
    const auto tid = msg->tid;
    const sa_family_t family = from.address().is_v4() ? AF_INET : AF_INET6;
    // A callback refuses a query by throwing DhtProtocolException. The confirmation after the call
    // is then skipped, and the sender gets the error code instead.
    try {
        switch (msg->type) {
        case MessageType::Ping:
            ++in_stats.ping;
            if (onPing)
                onPing(node);
            sendPong(from, tid);
            break;
        case MessageType::FindNode: {
            ++in_stats.find;
            RequestAnswer answer = onFindNode ? onFindNode(node, msg->target, msg->want) : RequestAnswer {};
            // Picks the closest nodes for the families asked for, or for the family the query
            // arrived by when none was stated.
            auto nnodes = bufferNodes(family, msg->target, msg->want, answer.nodes4, answer.nodes6);
            sendNodesValues(from, tid, nnodes.first, nnodes.second, {}, {}, answer.ntoken);
            break;
        }
        case MessageType::GetValues: {
            ++in_stats.get;
            RequestAnswer answer = onGetValues ? onGetValues(node, msg->info_hash, msg->want, msg->query)
                                               : RequestAnswer {};
            auto nnodes = bufferNodes(family, msg->info_hash, msg->want, answer.nodes4, answer.nodes6);
            sendNodesValues(from, tid, nnodes.first, nnodes.second, answer.values, msg->query, answer.ntoken);
            break;
        }
        case MessageType::AnnounceValue: {
            ++in_stats.put;
            RequestAnswer answer = onAnnounce ? onAnnounce(node, msg->info_hash, msg->token, msg->values, msg->created)
                                              : RequestAnswer {};
            // The callback may name the ids it really stored. Without such a list, the ids of the
            // announced values are confirmed as they came. Each id gets a reply of its own under
            // the same transaction id.
            if (answer.stored_ids) {
                for (const auto id : *answer.stored_ids)
                    sendValueAnnounced(from, tid, id);
            } else {
                for (const auto& v : msg->values)
                    sendValueAnnounced(from, tid, v->id);
            }
            break;
        }
        case MessageType::Refresh:
            if (onRefresh)
                onRefresh(node, msg->info_hash, msg->token, msg->value_id);
            // Reached only when onRefresh did not throw, so the confirmation means the refresh was
            // accepted.
            sendValueAnnounced(from, tid, msg->value_id);
            break;
        case MessageType::Listen:
            ++in_stats.listen;
            if (onListen)
                onListen(node, msg->info_hash, msg->token, msg->socket_id, std::move(msg->query), msg->version);
            sendListenConfirmation(from, tid);
            break;
        case MessageType::UpdateValue: {
            ++in_stats.updateValue;
            if (auto rsocket = node->getSocket(msg->socket_id)) {
                rsocket->on_receive(node, RequestAnswer(std::move(*msg)));
            } else if (logger) {
                logger->e(msg->info_hash, node->id, "[node %s] 'update' request without socket for %s",
                          node->toString().c_str(), msg->info_hash.toString().c_str());
            }
            // Confirmed with or without a matching socket, so the sender's request ends instead of
            // being resent.
            sendListenConfirmation(from, tid);
            break;
        }
        default:
            break;
        }
    } catch (const DhtProtocolException& e) {
        sendError(from, tid, e.getCode(), e.getMsg(), true);
    } catch (const std::overflow_error&) {
        if (logger)
            logger->e("Can't send value: buffer not large enough !");
    }
}

// Turns the raw node records into cached nodes and appends them to the message's lists. Records
// naming this node, no node, or an unusable or blocked address are skipped without rejecting the
// rest.
void NetworkEngine::deserializeNodes(ParsedMessage& msg, const asio::ip::udp::endpoint& from)
{
    // Throws before any node is added, so a malformed message leaves no partial result.
    checkNodeLists(msg);
    const auto t = time();
    auto take = [&](const Blob& raw, size_t len, bool v4, std::vector<std::shared_ptr<Node>>& out) {
        // For two IPv4 records, 52 bytes, the offsets are 0 and 26.
        for (size_t off = 0; off + len <= raw.size(); off += len) {
            const uint8_t* p = raw.data() + off;
            const InfoHash ni_id(p, NODE_ID_LEN);
            // The zero id means no id at all: such a record names no node.
            if (ni_id == myid || !ni_id)
                continue;
            auto addr = v4 ? deserializeIPv4(p + NODE_ID_LEN) : deserializeIPv6(p + NODE_ID_LEN);
            // A peer naming its own loopback means the address it is seen at.
            if (addr.address().is_loopback() && from.address().is_v4() == v4)
                addr = asio::ip::udp::endpoint(from.address(), addr.port());
            // Tested after the loopback replacement, so it judges the address that will really be
            // used.
            if (isMartian(addr) || isNodeBlacklisted(addr))
                continue;
            auto n = cache.getNode(ni_id, addr, t, false, false);
            out.emplace_back(n);
            if (onNewNode)
                onNewNode(n, 0);
        }
    };
    take(msg.nodes4_raw, NODE4_LEN, true, msg.nodes4);
    take(msg.nodes6_raw, NODE6_LEN, false, msg.nodes6);
}

// Tells addresses that cannot be a peer's. Private IPv4 ranges and IPv4 loopback are not among
// them, so local networks keep working.
bool NetworkEngine::isMartian(const asio::ip::udp::endpoint& addr)
{
    if (addr.port() == 0)
        return true;
    const auto a = addr.address();
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        // 0.x.x.x means "this network", and from 224 upward come multicast, reserved and broadcast
        // addresses.
        return b[0] == 0 || b[0] >= 224;
    }
    if (a.is_v6()) {
        const auto b = a.to_v6().to_bytes();
        if (b[0] == 0xff)
            return true;
        // Matches fe80::/10, link-local. The mask keeps the two bits of the second byte that
        // belong to the prefix, so 0x80 to 0xbf match.
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
            return true;
        if (std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; }))
            return true;
        // Compares 12 of the 16 bytes and leaves out the last four, where an embedded IPv4 address
        // would sit. IPv4 peers are handled by the branch above.
        return std::memcmp(b.data(), v4prefix.data(), 12) == 0;
    }
    return true;
}

namespace {
/** Drops the limiters left with no record; cheaper in bulk than one by one. */
template <typename Map>
void sweepLimiters(Map& limiters, RateLimiter::time_point now)
{
    // maintain returns how many records remain after it drops old ones. Taking the iterator from
    // erase keeps the loop valid across removals.
    for (auto it = limiters.begin(); it != limiters.end();) {
        if (it->second.maintain(now) == 0)
            it = limiters.erase(it);
        else
            ++it;
    }
}

/** The limiter of a key, or null; a missing one would allow what its quota allows. */
template <typename Map>
RateLimiter* findLimiter(Map& limiters, const typename Map::key_type& key)
{
    auto it = limiters.find(key);
    return it == limiters.end() ? nullptr : &it->second;
}
} // namespace

// Applies up to three limits, from narrow to wide: the endpoint, the host address whatever the
// port, and the node as a whole. The request is refused as soon as one of them says no. Negative
// settings switch limits off.
bool NetworkEngine::rateLimit(const asio::ip::udp::endpoint& addr)
{
    const auto t = time();
    const auto peer_rate = config.max_peer_req_per_sec;
    const bool host_limited = config.max_req_per_sec >= 0;
    // If the overall rate were 1600 and HOST_RATE_SHARE 8, one host would get 200 per second. The
    // lower bound of 1 keeps small rates from rounding down to a quota of zero.
    const size_t host_quota
        = host_limited ? std::max<size_t>(1, static_cast<size_t>(config.max_req_per_sec) / HOST_RATE_SHARE) : 0;

    RateLimiter* peer = nullptr;
    if (peer_rate >= 0) {
        // The counter is compared before it is raised: with a peer rate of 2 the sweep runs at
        // every third call. It has to precede the lookup, because it can erase the limiter that
        // the pointer would refer to.
        if (limiter_maintenance++ == static_cast<size_t>(peer_rate)) {
            sweepLimiters(address_rate_limiter, t);
            limiter_maintenance = 0;
        }
        peer = findLimiter(address_rate_limiter, addr);
        // An endpoint without a limiter has used nothing, so it passes unless the quota is zero.
        if (peer ? !peer->allows(t) : peer_rate == 0)
            return false;
    }
    RateLimiter* host = nullptr;
    if (host_limited) {
        if (host_limiter_maintenance++ == host_quota) {
            sweepLimiters(host_rate_limiter, t);
            host_limiter_maintenance = 0;
        }
        host = findLimiter(host_rate_limiter, addr.address());
        // No test for a missing limiter is needed here, because the host quota is at least 1.
        if (host && !host->allows(t))
            return false;
    }
    // Limiters are made and charged only for accepted requests, so refused
    // ones leave no state behind.
    if (!rate_limiter.limit(t))
        return false;
    if (peer_rate >= 0) {
        if (!peer)
            peer = &address_rate_limiter.emplace(addr, RateLimiter(static_cast<size_t>(peer_rate))).first->second;
        peer->record(t);
    }
    if (host_limited) {
        if (!host)
            host = &host_rate_limiter.emplace(addr.address(), RateLimiter(host_quota)).first->second;
        host->record(t);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Requests

namespace {
// Errors that mean the destination cannot be reached at all. requestStep then expires the node at
// once; other errors leave the request to its retries.
bool isUnreachable(const std::error_code& ec)
{
    return ec == std::errc::network_unreachable || ec == std::errc::host_unreachable
        || ec == std::errc::address_family_not_supported || ec == std::errc::broken_pipe
        || ec == std::errc::operation_not_permitted;
}
} // namespace

// Entry point for requests that expect an answer. Those carrying value parts are bounded per
// destination address, so that bursts of chunks to one host are spread out; the others start
// directly.
void NetworkEngine::sendRequest(const std::shared_ptr<Request>& request)
{
    if (!request->parts.empty()) {
        auto& queue = part_queues[request->destination().address()];
        if (queue.in_flight >= MAX_PART_REQUESTS_IN_FLIGHT) {
            // A queued request has not started: it has no start time and no retry entry yet, so
            // waiting here does not use up its lifetime.
            queue.waiting.emplace_back(request);
            return;
        }
        // Taken before the start, since a request may already end inside startRequest and give its
        // slot back.
        takePartSlot(queue, request);
    }
    startRequest(request);
}

void NetworkEngine::takePartSlot(PartQueue& queue, const std::shared_ptr<Request>& request)
{
    ++queue.in_flight;
    // The address is captured now because the destination may change later, when an answering node
    // adopts the request. The slot must return to the queue it was taken from.
    request->on_release = [this, w = std::weak_ptr<int>(lifetime), addr = request->destination().address()] {
        if (!w.expired())
            releasePartSlot(addr);
    };
}

// Gives a slot back, and removes the queue once nothing is in flight or waiting, so part_queues
// does not grow with every address ever contacted.
void NetworkEngine::releasePartSlot(const asio::ip::address& addr)
{
    auto it = part_queues.find(addr);
    if (it == part_queues.end())
        return;
    --it->second.in_flight;
    if (it->second.waiting.empty()) {
        if (it->second.in_flight == 0)
            part_queues.erase(it);
        return;
    }
    // A slot is given back from inside a request's completion: the next
    // request starts from the loop, not in the middle of that completion.
    asio::post(context(), [this, w = std::weak_ptr<int>(lifetime), addr] {
        if (!w.expired())
            startWaitingParts(addr);
    });
}

// Starts waiting requests in arrival order until the slots are used up. It runs from the loop, so
// the queue may have changed or vanished since it was posted.
void NetworkEngine::startWaitingParts(const asio::ip::address& addr)
{
    auto it = part_queues.find(addr);
    if (it == part_queues.end())
        return;
    // startRequest stamps the request with `now`, which should be the time of the start and not of
    // an earlier event.
    syncTime();
    while (it->second.in_flight < MAX_PART_REQUESTS_IN_FLIGHT && !it->second.waiting.empty()) {
        auto req = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
        // Cancelled while it waited: its owner no longer wants it.
        if (!req->pending())
            continue;
        takePartSlot(it->second, req);
        startRequest(req);
        // Starting may have ended requests and changed the queues.
        it = part_queues.find(addr);
        if (it == part_queues.end())
            return;
    }
    // Needed when the remaining requests had all been cancelled: no slot was taken, so no later
    // release would remove the queue.
    if (it->second.in_flight == 0 && it->second.waiting.empty())
        part_queues.erase(it);
}

void NetworkEngine::startRequest(const std::shared_ptr<Request>& request)
{
    // Without a node id the answer cannot be matched through its node, so the request is filed by
    // transaction id for process and expectsAnswer to find.
    if (!request->node->id)
        requests.emplace(request->tid, request);
    request->start = now;
    // Registered with the node before the first send, because a socket that delivers at once can
    // bring the answer back inside that send.
    request->node->requested(request);
    requestStep(request);
}

void NetworkEngine::expireRequestNode(const std::shared_ptr<Request>& req)
{
    // A reference of its own, so the node stays valid whatever the expiry callbacks do to the
    // request.
    auto node = req->node;
    node->setExpired();
    // Also when another request had taken its place on the node.
    req->setExpired();
    if (!node->id) {
        auto it = requests.find(req->tid);
        // Compared by identity: another request under the same transaction id must stay.
        if (it != requests.end() && it->second == req)
            requests.erase(it);
    }
}

// Makes one attempt and files the next, or ends the request. It takes the pointer by value so that
// the request stays alive while callbacks drop their own references.
void NetworkEngine::requestStep(std::shared_ptr<Request> req)
{
    if (!req->pending())
        return;
    if (req->isExpired(now)) {
        expireRequestNode(req);
        return;
    }
    // A count of 1 on entry means that the first attempt went out and was not answered in time, so
    // the owner is told early, with false for "not final". The flag is needed because an attempt
    // that would block leaves the count at 1, and the next step would report again.
    if (req->attempt_count == 1 && !req->first_expiry_reported) {
        req->first_expiry_reported = true;
        // A copy: the callback may end the request, which clears its own.
        auto cb = req->on_expired;
        if (cb)
            cb(*req, false);
        if (!req->pending())
            return;
    }

    // A socket that delivers inside the send can make the answer end the
    // request before the send returns, which frees its message: the send
    // holds the bytes, and they go back only to a request still pending.
    auto msg = std::move(req->msg);
    const auto ec = send(req->destination(), msg.data(), msg.size());
    if (req->pending())
        req->msg = std::move(msg);
    // Trying again would not help, so the node is expired together with the request.
    if (isUnreachable(ec)) {
        expireRequestNode(req);
        return;
    }
    req->last_try = now;
    // When the socket's buffer is full nothing was sent, so the attempt is not counted, the delay
    // does not grow and no parts follow. The request is simply tried again after the same delay.
    if (ec != std::errc::resource_unavailable_try_again) {
        ++req->attempt_count;
        // Doubles the delay and adds a random share of up to a quarter of MAX_RESPONSE_TIME. If
        // both the delay and that constant were 1 s, the next delay would fall between 2 and 2.25
        // s. The random part keeps requests that started together from resending together.
        req->attempt_duration = 2 * req->attempt_duration
            + uniform_duration_distribution<std::chrono::nanoseconds>(
                  std::chrono::nanoseconds::zero(),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(Node::MAX_RESPONSE_TIME) / 4)(rd);
        if (!req->parts.empty()) {
            // Parts go after the header, since the receiver discards chunks for which it has no
            // stored message. They are sent again with each counted attempt, and are moved out
            // during the send for the same reason as msg.
            auto parts = std::move(req->parts);
            sendValueParts(req->tid, parts, req->destination());
            if (req->pending())
                req->parts = std::move(parts);
        }
    }

    // A request that ended during the send is filed as well; runRetries skips it because it is no
    // longer pending.
    scheduleRetry(req, req->last_try + req->attempt_duration);
}

// One timer serves every request: arming a timer per attempt cost a timer
// object, a wait, a cancelled wait run through the loop and a timerfd update
// for each request. Requests are filed by their next step's time and the
// timer is moved only when an earlier step comes in.
void NetworkEngine::scheduleRetry(const std::shared_ptr<Request>& req, time_point at)
{
    // Holds the request weakly, so a retry entry does not keep an abandoned request alive.
    retries.emplace(at, req);
    armRetryTimer(at);
}

// Finds the entry by recomputing its time, so it must be called before last_try or
// attempt_duration change. Several requests can be due at one instant, hence the search by
// identity.
void NetworkEngine::unscheduleRetry(const std::shared_ptr<Request>& req)
{
    auto range = retries.equal_range(req->last_try + req->attempt_duration);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.lock() == req) {
            retries.erase(it);
            return;
        }
}

void NetworkEngine::armRetryTimer(time_point at)
{
    // retry_at is the time the timer is set for. A later step needs no change, because runRetries
    // arms the timer for it when its turn comes.
    if (at >= retry_at)
        return;
    retry_at = at;
    if (!retry_timer)
        retry_timer = std::make_unique<EngineTimer>(context(), engine_clock);
    // Aborts the previous wait, whose handler sees operation_aborted and returns.
    retry_timer->expires_at(at);
    retry_timer->async_wait([this, alive = std::weak_ptr<int>(lifetime)](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted || alive.expired())
            return;
        runRetries();
    });
}

void NetworkEngine::runRetries()
{
    // The timer has fired, so no time is set any more. Without this reset, steps filed during the
    // run would look later than retry_at and would not arm it.
    retry_at = time_point::max();
    // Nothing else may have moved the time on a quiet node.
    syncTime();
    // Due steps are taken out first: each step files its request again.
    std::vector<std::pair<time_point, std::shared_ptr<Request>>> due;
    // Entries whose request no longer exists are dropped here as well.
    while (!retries.empty() && retries.begin()->first <= now) {
        auto it = retries.begin();
        if (auto r = it->second.lock())
            due.emplace_back(it->first, std::move(r));
        retries.erase(it);
    }
    std::unordered_set<const Request*> stepped;
    for (auto& d : due) {
        auto& r = d.second;
        // An entry left by an earlier schedule of the request is stale, and
        // a request filed twice for one time steps once.
        if (r->pending() && r->last_try + r->attempt_duration == d.first && stepped.insert(r.get()).second)
            requestStep(std::move(r));
    }
    // Covers entries that were not due. If a step above already armed an earlier time, the call
    // changes nothing.
    if (!retries.empty())
        armRetryTimer(retries.begin()->first);
}

// ---------------------------------------------------------------------------
// Nodes and state

std::shared_ptr<Node> NetworkEngine::insertNode(const InfoHash& id, const asio::ip::udp::endpoint& addr)
{
    // For nodes learned from elsewhere: the node is reported at level 0, since it has not been
    // heard from yet.
    auto n = cache.getNode(id, addr, now, false, false);
    if (onNewNode)
        onNewNode(n, 0);
    return n;
}

// ---------------------------------------------------------------------------
// Encoders

template <typename P>
void NetworkEngine::packEnvelopeTail(P& pk, std::string_view y) const
{
    // Writes two pairs, or three when a network is set. The callers count these pairs in their own
    // map headers, so adding one here means raising the count in each of them.
    packStr(pk, KEY_Y);
    packStr(pk, y);
    packStr(pk, KEY_UA);
    packStr(pk, my_v);
    // Network 0 is expressed by leaving the pair out. The callers add 1 to their map size under
    // this same test.
    if (config.network) {
        packStr(pk, KEY_NETID);
        pk.pack(config.network);
    }
}

void NetworkEngine::packPing(msgpack::sbuffer& buf, uint32_t tid) const
{
    Packer pk(&buf);
    // Five pairs: the arguments, the query name, the transaction id and the two of the envelope
    // tail, plus one for a network id. The other queries share this layout.
    pk.pack_map(5 + (config.network ? 1 : 0));
    packStr(pk, KEY_A);
    pk.pack_map(1);
    packStr(pk, KEY_REQ_ID);
    myid.msgpack_pack(pk);
    packStr(pk, KEY_Q);
    packStr(pk, QUERY_PING);
    packStr(pk, KEY_TID);
    pk.pack(tid);
    packEnvelopeTail(pk, KEY_Q);
}

void NetworkEngine::packFindNode(msgpack::sbuffer& buf, uint32_t tid, const InfoHash& target, int8_t want) const
{
    Packer pk(&buf);
    pk.pack_map(5 + (config.network ? 1 : 0));
    packStr(pk, KEY_A);
    // The id and the target, plus the wanted families when any are stated.
    pk.pack_map(2 + (want > 0 ? 1 : 0));
    packStr(pk, KEY_REQ_ID);
    myid.msgpack_pack(pk);
    packStr(pk, KEY_REQ_TARGET);
    target.msgpack_pack(pk);
    if (want > 0)
        packWant(pk, want);
    packStr(pk, KEY_Q);
    packStr(pk, QUERY_FIND);
    packStr(pk, KEY_TID);
    pk.pack(tid);
    packEnvelopeTail(pk, KEY_Q);
}

void NetworkEngine::packGetValues(msgpack::sbuffer& buf, uint32_t tid, const InfoHash& info_hash,
                                  const Query& query, int8_t want) const
{
    Packer pk(&buf);
    const bool with_query = queryIsSet(query);
    pk.pack_map(5 + (config.network ? 1 : 0));
    packStr(pk, KEY_A);
    // Both optional pairs are counted with the tests that guard their writing below.
    pk.pack_map(2 + (with_query ? 1 : 0) + (want > 0 ? 1 : 0));
    packStr(pk, KEY_REQ_ID);
    myid.msgpack_pack(pk);
    packStr(pk, KEY_REQ_H);
    info_hash.msgpack_pack(pk);
    if (with_query) {
        packStr(pk, KEY_REQ_QUERY);
        query.msgpack_pack(pk);
    }
    if (want > 0)
        packWant(pk, want);
    packStr(pk, KEY_Q);
    packStr(pk, QUERY_GET);
    packStr(pk, KEY_TID);
    pk.pack(tid);
    packEnvelopeTail(pk, KEY_Q);
}

void NetworkEngine::packListen(msgpack::sbuffer& buf, uint32_t tid, const InfoHash& hash, const Query& query,
                               const Blob& token, uint32_t socket_id) const
{
    Packer pk(&buf);
    const bool with_query = queryIsSet(query);
    pk.pack_map(5 + (config.network ? 1 : 0));
    packStr(pk, KEY_A);
    pk.pack_map(5 + (with_query ? 1 : 0));
    packStr(pk, KEY_REQ_ID);
    myid.msgpack_pack(pk);
    packStr(pk, KEY_VERSION);
    // Announces that this node understands update requests. The receiver hands the number to
    // onListen, and tellListener uses such a version to choose between updates and the older
    // replies.
    pk.pack(1);
    packStr(pk, KEY_REQ_H);
    hash.msgpack_pack(pk);
    packStr(pk, KEY_REQ_TOKEN);
    packToken(pk, token);
    packStr(pk, KEY_REQ_SID);
    // The peer sends this id back with later updates, and process finds the listening socket by
    // it.
    pk.pack(socket_id);
    if (with_query) {
        packStr(pk, KEY_REQ_QUERY);
        query.msgpack_pack(pk);
    }
    packStr(pk, KEY_Q);
    packStr(pk, QUERY_LISTEN);
    packStr(pk, KEY_TID);
    pk.pack(tid);
    packEnvelopeTail(pk, KEY_Q);
}

std::vector<Blob> NetworkEngine::packAnnounceValue(msgpack::sbuffer& buf, uint32_t tid, const InfoHash& infohash,
                                                   const std::shared_ptr<Value>& value, time_point created,
                                                   const Blob& token) const
{
    Packer pk(&buf);
    // The creation time is written only when it lies in the past; a value created now needs none.
    const bool with_created = created < now;
    pk.pack_map(5 + (config.network ? 1 : 0));
    packStr(pk, KEY_A);
    pk.pack_map(4 + (with_created ? 1 : 0));
    packStr(pk, KEY_REQ_ID);
    myid.msgpack_pack(pk);
    packStr(pk, KEY_REQ_H);
    infohash.msgpack_pack(pk);
    const ValueList one {value};
    // Writes its pair straight into buf. That is sound because pk holds nothing back, so both
    // writers append to the same place in order.
    auto parts = packValueHeader(buf, one.begin(), one.end());
    if (with_created) {
        packStr(pk, KEY_REQ_CREATION);
        pk.pack(static_cast<int64_t>(to_time_t(created)));
    }
    packStr(pk, KEY_REQ_TOKEN);
    packToken(pk, token);
    packStr(pk, KEY_Q);
    packStr(pk, QUERY_PUT);
    packStr(pk, KEY_TID);
    pk.pack(tid);
    packEnvelopeTail(pk, KEY_Q);
    // When this is not empty, the message holds only sizes, and the caller has to send these blobs
    // after it.
    return parts;
}

void NetworkEngine::packRefreshValue(msgpack::sbuffer& buf, uint32_t tid, const InfoHash& infohash, uint64_t vid,
                                     const Blob& token) const
{
    Packer pk(&buf);
    pk.pack_map(5 + (config.network ? 1 : 0));
    packStr(pk, KEY_A);
    pk.pack_map(4);
    packStr(pk, KEY_REQ_ID);
    myid.msgpack_pack(pk);
    packStr(pk, KEY_REQ_H);
    infohash.msgpack_pack(pk);
    packStr(pk, KEY_REQ_VALUE_ID);
    pk.pack(vid);
    packStr(pk, KEY_REQ_TOKEN);
    packToken(pk, token);
    packStr(pk, KEY_Q);
    packStr(pk, QUERY_REFRESH);
    packStr(pk, KEY_TID);
    pk.pack(tid);
    packEnvelopeTail(pk, KEY_Q);
}

std::vector<Blob> NetworkEngine::packUpdateValues(msgpack::sbuffer& buf, uint32_t tid, const InfoHash& infohash,
                                                  ValueList::const_iterator begin, ValueList::const_iterator end,
                                                  time_point created, const Blob& token, uint32_t sid) const
{
    Packer pk(&buf);
    // tellListener passes the current time as `created`, so its updates carry no creation time.
    const bool with_created = created < now;
    pk.pack_map(5 + (config.network ? 1 : 0));
    packStr(pk, KEY_A);
    // Six fixed pairs: id, version, hash, socket id, values and token.
    pk.pack_map(6 + (with_created ? 1 : 0));
    packStr(pk, KEY_REQ_ID);
    myid.msgpack_pack(pk);
    packStr(pk, KEY_VERSION);
    pk.pack(1);
    packStr(pk, KEY_REQ_H);
    infohash.msgpack_pack(pk);
    packStr(pk, KEY_REQ_SID);
    pk.pack(sid);
    auto parts = packValueHeader(buf, begin, end);
    if (with_created) {
        packStr(pk, KEY_REQ_CREATION);
        pk.pack(static_cast<int64_t>(to_time_t(created)));
    }
    packStr(pk, KEY_REQ_TOKEN);
    packToken(pk, token);
    packStr(pk, KEY_Q);
    packStr(pk, QUERY_UPDATE);
    packStr(pk, KEY_TID);
    pk.pack(tid);
    packEnvelopeTail(pk, KEY_Q);
    return parts;
}

void NetworkEngine::packPong(msgpack::sbuffer& buf, const asio::ip::udp::endpoint& addr, uint32_t tid) const
{
    Packer pk(&buf);
    pk.pack_map(4 + (config.network ? 1 : 0));
    packStr(pk, KEY_R);
    // insertAddr has to contribute exactly one pair for this count to hold.
    pk.pack_map(2);
    packStr(pk, KEY_REQ_ID);
    myid.msgpack_pack(pk);
    insertAddr(pk, addr);
    packStr(pk, KEY_TID);
    pk.pack(tid);
    packEnvelopeTail(pk, KEY_R);
}

void NetworkEngine::packValueAnnounced(msgpack::sbuffer& buf, const asio::ip::udp::endpoint& addr, uint32_t tid,
                                       uint64_t vid) const
{
    Packer pk(&buf);
    pk.pack_map(4 + (config.network ? 1 : 0));
    packStr(pk, KEY_R);
    pk.pack_map(3);
    packStr(pk, KEY_REQ_ID);
    myid.msgpack_pack(pk);
    // The asker's wrapValueIdAnswer reads this id and treats 0 as no known value.
    packStr(pk, KEY_REQ_VALUE_ID);
    pk.pack(vid);
    insertAddr(pk, addr);
    packStr(pk, KEY_TID);
    pk.pack(tid);
    packEnvelopeTail(pk, KEY_R);
}

std::vector<Blob> NetworkEngine::packNodesValues(msgpack::sbuffer& buf, const asio::ip::udp::endpoint& addr,
                                                 uint32_t tid, const Blob& nodes, const Blob& nodes6,
                                                 const ValueList& st, const Query& query,
                                                 const Blob& token) const
{
    Packer pk(&buf);
    pk.pack_map(4 + (config.network ? 1 : 0));
    packStr(pk, KEY_R);
    // Counts only what is written below. Empty node lists, tokens and value lists are left out
    // rather than sent empty.
    pk.pack_map(2 + (nodes.empty() ? 0 : 1) + (nodes6.empty() ? 0 : 1) + (token.empty() ? 0 : 1)
                + (st.empty() ? 0 : 1));
    packStr(pk, KEY_REQ_ID);
    myid.msgpack_pack(pk);
    insertAddr(pk, addr);
    if (!nodes.empty()) {
        packStr(pk, KEY_REQ_NODES4);
        packBin(pk, nodes.data(), nodes.size());
    }
    if (!nodes6.empty()) {
        packStr(pk, KEY_REQ_NODES6);
        packBin(pk, nodes6.data(), nodes6.size());
    }
    if (!token.empty()) {
        packStr(pk, KEY_REQ_TOKEN);
        packToken(pk, token);
    }
    std::vector<Blob> parts;
    if (!st.empty()) {
        // Without a selection whole values are sent, possibly in parts. With one, the chosen
        // fields go inline, and the returned list of parts stays empty.
        if (query.select.empty()) {
            parts = packValueHeader(buf, st.begin(), st.end());
        } else {
            const auto fields = wireFields(query.select);
            packStr(pk, KEY_REQ_FIELDS);
            pk.pack_map(2);
            packStr(pk, "f");
            pk.pack_array(static_cast<uint32_t>(fields.size()));
            for (auto f : fields)
                pk.pack(static_cast<int>(f));
            packStr(pk, "v");
            // One flat array without borders between values: 3 values with 2 fields make 6 items.
            // The reader can only split it if each value writes exactly one item per listed field.
            pk.pack_array(static_cast<uint32_t>(st.size() * fields.size()));
            for (const auto& v : st)
                v->msgpack_pack_fields(fields, pk);
        }
    }
    packStr(pk, KEY_TID);
    pk.pack(tid);
    packEnvelopeTail(pk, KEY_R);
    return parts;
}

void NetworkEngine::packError(msgpack::sbuffer& buf, uint32_t tid, uint16_t code, const std::string& message,
                              bool include_id) const
{
    Packer pk(&buf);
    // The id of this node travels in a separate reply map, which is the pair include_id adds.
    pk.pack_map(4 + (include_id ? 1 : 0) + (config.network ? 1 : 0));
    packStr(pk, KEY_E);
    pk.pack_array(2);
    pk.pack(code);
    packStr(pk, message);
    if (include_id) {
        packStr(pk, KEY_R);
        pk.pack_map(1);
        packStr(pk, KEY_REQ_ID);
        myid.msgpack_pack(pk);
    }
    packStr(pk, KEY_TID);
    pk.pack(tid);
    packEnvelopeTail(pk, KEY_E);
}

// Packs one chunk with as little around it as possible: no sender id and no KEY_UA pair. The
// receiver matches it by endpoint and transaction id alone.
void NetworkEngine::packValuePart(msgpack::sbuffer& buf, uint32_t tid, uint32_t index, uint64_t offset,
                                  const uint8_t* data, size_t size) const
{
    Packer pk(&buf);
    pk.pack_map(3 + (config.network ? 1 : 0));
    if (config.network) {
        packStr(pk, KEY_NETID);
        pk.pack(config.network);
    }
    packStr(pk, KEY_Y);
    // The same constant serves here as the message kind and below as the key of the payload.
    packStr(pk, KEY_V);
    packStr(pk, KEY_TID);
    pk.pack(tid);
    packStr(pk, KEY_V);
    // The payload is a map from the value's position to the chunk's offset and bytes, as in {2:
    // {"o": offset, "d": bytes}}. With the offset given, chunks need not arrive in order.
    pk.pack_map(1);
    pk.pack(index);
    pk.pack_map(2);
    packStr(pk, "o");
    pk.pack(offset);
    packStr(pk, "d");
    packBin(pk, data, size);
}

void NetworkEngine::packListenerNotice(msgpack::sbuffer& buf, uint32_t socket_id, std::string_view list_key,
                                       const Blob& ntoken, const std::vector<uint64_t>& ids) const
{
    Packer pk(&buf);
    // Four pairs: the notice map, the two of the envelope tail and the transaction id.
    pk.pack_map(4 + (config.network ? 1 : 0));
    packStr(pk, KEY_U);
    pk.pack_map(1 + (ntoken.empty() ? 0 : 1) + (ids.empty() ? 0 : 1));
    packStr(pk, KEY_REQ_ID);
    myid.msgpack_pack(pk);
    packNoticeTail(pk, list_key, ntoken, ids);
    packEnvelopeTail(pk, KEY_R);
    packStr(pk, KEY_TID);
    // The socket id takes the place of the transaction id, since a notice answers no request and
    // goes straight to a listening socket.
    pk.pack(socket_id);
}

void NetworkEngine::packListenerUpdate(msgpack::sbuffer& buf, uint32_t tid, uint32_t socket_id,
                                       std::string_view list_key, const Blob& ntoken,
                                       const std::vector<uint64_t>& ids) const
{
    Packer pk(&buf);
    pk.pack_map(5 + (config.network ? 1 : 0));
    packStr(pk, KEY_A);
    // Two fixed pairs, this node's id and the socket id; packNoticeTail adds the optional ones
    // under the same tests.
    pk.pack_map(2 + (ntoken.empty() ? 0 : 1) + (ids.empty() ? 0 : 1));
    packStr(pk, KEY_REQ_ID);
    myid.msgpack_pack(pk);
    packStr(pk, KEY_REQ_SID);
    pk.pack(socket_id);
    packNoticeTail(pk, list_key, ntoken, ids);
    packEnvelopeTail(pk, KEY_Q);
    packStr(pk, KEY_Q);
    packStr(pk, QUERY_UPDATE);
    packStr(pk, KEY_TID);
    pk.pack(tid);
}

// Writes the values pair and decides how the values travel. Inline, the array holds the values
// themselves and the result is empty. In parts, the array holds the packed size of each value and
// the result holds the blobs in the same order.
std::vector<Blob> NetworkEngine::packValueHeader(msgpack::sbuffer& buffer, ValueList::const_iterator begin,
                                                 ValueList::const_iterator end)
{
    const size_t count = static_cast<size_t>(std::distance(begin, end));
    size_t carried = 0;
    for (auto it = begin; it != end; ++it)
        carried += (*it)->size();
    // What a value carries is a lower bound of its packed size. Values that
    // surely go in parts are each packed straight into the part that holds
    // it: a large value is then copied once, not grown through a scratch
    // buffer (whose reallocations dominated the encode) and copied out again.
    if (count > MAX_INLINE_VALUES || carried >= MAX_PACKET_VALUE_SIZE) {
        Packer pk(&buffer);
        packStr(pk, KEY_REQ_VALUES);
        pk.pack_array(static_cast<uint32_t>(count));
        std::vector<Blob> parts;
        parts.reserve(count);
        for (auto it = begin; it != end; ++it) {
            parts.emplace_back(packPart(**it));
            // The receiver uses the announced size to tell when a value has arrived in full, so it
            // must be the packed size, not the size the value carries.
            pk.pack(static_cast<uint64_t>(parts.back().size()));
        }
        return parts;
    }

    // Small values are packed once into one scratch buffer; the offsets cut
    // it into parts only when they still cannot travel inline.
    msgpack::sbuffer scratch(std::min<size_t>(BUFFER_CAPACITY, 128 * std::max<size_t>(count, 1)));
    Packer vpk(&scratch);
    // ends[i] is the offset just past value i in the scratch buffer.
    std::vector<size_t> ends;
    ends.reserve(count);
    for (auto it = begin; it != end; ++it) {
        (*it)->msgpack_pack(vpk);
        ends.push_back(scratch.size());
    }
    const size_t total = scratch.size();

    Packer pk(&buffer);
    packStr(pk, KEY_REQ_VALUES);
    pk.pack_array(static_cast<uint32_t>(count));
    // The test is repeated on the packed size: keys and ids can push values past the limit
    // although the bytes they carry stayed below it.
    if (count <= MAX_INLINE_VALUES && total < MAX_PACKET_VALUE_SIZE) {
        // The scratch buffer holds exactly `count` packed objects, which are the items the array
        // header announced, so they can be copied as raw bytes.
        buffer.write(scratch.data(), total);
        return {};
    }
    std::vector<Blob> parts;
    parts.reserve(count);
    size_t start = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(scratch.data());
    // With ends of 100 and 250 the sizes written are 100 and 150, and the blobs are the bytes from
    // 0 to 100 and from 100 to 250.
    for (auto e : ends) {
        pk.pack(static_cast<uint64_t>(e - start));
        parts.emplace_back(bytes + start, bytes + e);
        start = e;
    }
    return parts;
}

Blob NetworkEngine::bufferNodes(sa_family_t af, const InfoHash& id, NodeList& nodes)
{
    // Sorts the caller's list in place by XOR distance to the id, so the closest nodes are taken
    // first when there are more than fit.
    std::sort(nodes.begin(), nodes.end(), [&](const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b) {
        return id.xorCmp(a->id, b->id) < 0;
    });
    Blob out;
    if (af != AF_INET && af != AF_INET6)
        return out;
    const size_t record = af == AF_INET ? 26 : 38;
    out.reserve(record * std::min(SEND_NODES, nodes.size()));
    size_t written = 0;
    for (const auto& n : nodes) {
        // Counts the records written, not the nodes looked at, so a skipped node does not use up a
        // place.
        if (written == SEND_NODES)
            break;
        const auto& addr = n->getAddr();
        // A record of the wrong family could not be read back by the receiver.
        if (addr.address().is_v4() != (af == AF_INET))
            continue;
        // The order of id, address and port is what deserializeNodes reads back.
        out.insert(out.end(), n->id.begin(), n->id.end());
        if (af == AF_INET) {
            const auto b = addr.address().to_v4().to_bytes();
            out.insert(out.end(), b.begin(), b.end());
        } else {
            const auto b = addr.address().to_v6().to_bytes();
            out.insert(out.end(), b.begin(), b.end());
        }
        // High byte first, network order: port 8080 is 0x1F90 and is written as 0x1F, 0x90.
        out.push_back(static_cast<uint8_t>(addr.port() >> 8));
        out.push_back(static_cast<uint8_t>(addr.port() & 0xff));
        ++written;
    }
    return out;
}

std::pair<Blob, Blob> NetworkEngine::bufferNodes(sa_family_t af, const InfoHash& id, int8_t want, NodeList& nodes4,
                                                 NodeList& nodes6)
{
    // No stated wish means the family the query came by: 1 for IPv4, otherwise 2. A want of 0
    // leaves both blobs empty.
    if (want < 0)
        want = af == AF_INET ? 1 : 2;
    Blob b4, b6;
    if (want & 1)
        b4 = bufferNodes(AF_INET, id, nodes4);
    if (want & 2)
        b6 = bufferNodes(AF_INET6, id, nodes6);
    return {std::move(b4), std::move(b6)};
}

// ---------------------------------------------------------------------------
// Writers

std::shared_ptr<Request> NetworkEngine::sendPing(const std::shared_ptr<Node>& node, RequestCb&& on_done,
                                                 RequestExpiredCb&& on_expired)
{
    const auto tid = node->getNewTid();
    // Stays on lease until the method returns, thus through sendRequest too. Whatever that sends
    // gets a buffer of its own.
    BufferLease lease(*this);
    auto& buf = lease.get();
    packPing(buf, tid);
    auto req = std::make_shared<Request>(
        MessageType::Ping, tid, node, toBlob(buf),
        [this, on_done = std::move(on_done)](const Request& r, ParsedMessage&&) {
            if (logger)
                logger->d(r.node->id, "[node %s] got pong !", r.node->toString().c_str());
            if (on_done)
                on_done(r, RequestAnswer {});
        },
        [on_expired = std::move(on_expired)](const Request& r, bool done) {
            if (on_expired)
                on_expired(r, done);
        });
    // With a socket that delivers at once, the answer may have been handled before this returns,
    // so on_done can run before the caller has the returned pointer.
    sendRequest(req);
    ++out_stats.ping;
    return req;
}

std::shared_ptr<Request> NetworkEngine::sendPing(asio::ip::udp::endpoint&& addr, RequestCb&& on_done,
                                                 RequestExpiredCb&& on_expired)
{
    // The zero id marks the node as unknown. startRequest therefore files the request by
    // transaction id, and the node that answers from this address adopts it.
    return sendPing(std::make_shared<Node>(InfoHash {}, std::move(addr), rd), std::move(on_done),
                    std::move(on_expired));
}

namespace {
// Accepts an empty callback and hides it behind a callable, so the request does not depend on
// whether the caller supplied one.
NetworkEngine::RequestExpiredCb wrapExpired(NetworkEngine::RequestExpiredCb&& on_expired)
{
    return [on_expired = std::move(on_expired)](const Request& r, bool done) {
        if (on_expired)
            on_expired(r, done);
    };
}

// Turns the parsed answer into the form the caller's callback expects, moving its contents rather
// than copying them.
Request::OnDone wrapAnswer(NetworkEngine::RequestCb&& on_done)
{
    return [on_done = std::move(on_done)](const Request& r, ParsedMessage&& msg) {
        if (on_done)
            on_done(r, RequestAnswer {std::move(msg)});
    };
}

// Put and refresh answers carry only the id of the value they stored.
Request::OnDone wrapValueIdAnswer(const std::shared_ptr<Logger>& logger, const InfoHash& infohash,
                                  NetworkEngine::RequestCb&& on_done)
{
    // The logger and hash are captured by value, because the answer comes long after the caller's
    // references may be gone.
    return [logger, infohash, on_done = std::move(on_done)](const Request& r, ParsedMessage&& msg) {
        // An answer without a value id is logged at most; on_done is not called for it.
        if (msg.value_id == 0) {
            if (logger)
                logger->d(infohash, "Unknown search or announce!");
        } else if (on_done) {
            RequestAnswer answer;
            answer.vid = msg.value_id;
            on_done(r, std::move(answer));
        }
    };
}
} // namespace

std::shared_ptr<Request> NetworkEngine::sendFindNode(const std::shared_ptr<Node>& n, const InfoHash& target,
                                                     int8_t want, RequestCb&& on_done,
                                                     RequestExpiredCb&& on_expired)
{
    // The id comes from the node's own sequence, since the answer is looked up through that node.
    const auto tid = n->getNewTid();
    BufferLease lease(*this);
    auto& buf = lease.get();
    packFindNode(buf, tid, target, want);
    auto req = std::make_shared<Request>(MessageType::FindNode, tid, n, toBlob(buf), wrapAnswer(std::move(on_done)),
                                         wrapExpired(std::move(on_expired)));
    sendRequest(req);
    ++out_stats.find;
    return req;
}

std::shared_ptr<Request> NetworkEngine::sendGetValues(const std::shared_ptr<Node>& n, const InfoHash& info_hash,
                                                      const Query& query, int8_t want, RequestCb&& on_done,
                                                      RequestExpiredCb&& on_expired)
{
    const auto tid = n->getNewTid();
    BufferLease lease(*this);
    auto& buf = lease.get();
    packGetValues(buf, tid, info_hash, query, want);
    auto req = std::make_shared<Request>(MessageType::GetValues, tid, n, toBlob(buf),
                                         wrapAnswer(std::move(on_done)), wrapExpired(std::move(on_expired)));
    sendRequest(req);
    ++out_stats.get;
    return req;
}

// The answer to this request only confirms the listen. Values come later under socket_id, which
// has to name a socket opened on the node, or process cannot deliver them.
std::shared_ptr<Request> NetworkEngine::sendListen(const std::shared_ptr<Node>& n, const InfoHash& hash,
                                                   const Query& query, const Blob& token, uint32_t socket_id,
                                                   RequestCb&& on_done, RequestExpiredCb&& on_expired)
{
    const auto tid = n->getNewTid();
    BufferLease lease(*this);
    auto& buf = lease.get();
    packListen(buf, tid, hash, query, token, socket_id);
    auto req = std::make_shared<Request>(MessageType::Listen, tid, n, toBlob(buf), wrapAnswer(std::move(on_done)),
                                         wrapExpired(std::move(on_expired)));
    sendRequest(req);
    ++out_stats.listen;
    return req;
}

std::shared_ptr<Request> NetworkEngine::sendAnnounceValue(const std::shared_ptr<Node>& n, const InfoHash& infohash,
                                                          const std::shared_ptr<Value>& value, time_point created,
                                                          const Blob& token, RequestCb&& on_done,
                                                          RequestExpiredCb&& on_expired)
{
    // With an empty error callback the wrapper returns false, which leaves the error to the
    // engine-wide handler.
    return sendAnnounceValue(n, infohash, value, created, token, std::move(on_done), RequestErrorCb {},
                             std::move(on_expired));
}

std::shared_ptr<Request> NetworkEngine::sendAnnounceValue(const std::shared_ptr<Node>& n, const InfoHash& infohash,
                                                          const std::shared_ptr<Value>& value, time_point created,
                                                          const Blob& token, RequestCb&& on_done,
                                                          RequestErrorCb&& on_error, RequestExpiredCb&& on_expired)
{
    const auto tid = n->getNewTid();
    BufferLease lease(*this);
    auto& buf = lease.get();
    auto parts = packAnnounceValue(buf, tid, infohash, value, created, token);
    auto req = std::make_shared<Request>(
        MessageType::AnnounceValue, tid, n, toBlob(buf),
        wrapValueIdAnswer(logger, infohash, std::move(on_done)),
        [on_error = std::move(on_error)](const Request& r, DhtProtocolException&& e) {
            return on_error && on_error(r, std::move(e));
        },
        wrapExpired(std::move(on_expired)));
    // Has to be set before sendRequest, which looks at the parts to decide whether the request
    // must queue.
    req->parts = std::move(parts);
    sendRequest(req);
    ++out_stats.put;
    return req;
}

// Extends a value already stored at the node by naming its id, without sending the value again. A
// node that no longer has it can answer 404, which process hands to on_error.
std::shared_ptr<Request> NetworkEngine::sendRefreshValue(const std::shared_ptr<Node>& n, const InfoHash& infohash,
                                                         uint64_t vid, const Blob& token, RequestCb&& on_done,
                                                         RequestErrorCb&& on_error, RequestExpiredCb&& on_expired)
{
    const auto tid = n->getNewTid();
    BufferLease lease(*this);
    auto& buf = lease.get();
    packRefreshValue(buf, tid, infohash, vid, token);
    auto req = std::make_shared<Request>(
        MessageType::Refresh, tid, n, toBlob(buf),
        wrapValueIdAnswer(logger, infohash, std::move(on_done)),
        [on_error = std::move(on_error)](const Request& r, DhtProtocolException&& e) {
            return on_error && on_error(r, std::move(e));
        },
        wrapExpired(std::move(on_expired)));
    sendRequest(req);
    ++out_stats.refresh;
    return req;
}

void NetworkEngine::sendUpdateValues(const std::shared_ptr<Node>& n, const InfoHash& infohash, ValueList&& values,
                                     time_point created, const Blob& token, uint32_t sid,
                                     const std::optional<asio::ip::udp::endpoint>& to)
{
    auto start = values.cbegin();
    size_t total = 0;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // Tested before the value is added, so a batch may pass the limit by its last value. If
        // the limit were 1000, three values of 600 would go as two (1200) and one (600). The sizes
        // are those the values carry, not their packed form.
        if (total > UPDATE_BATCH_SIZE) {
            sendUpdateValues(n, infohash, start, it, created, token, sid, to);
            start = it;
            total = 0;
        }
        total += (*it)->size();
    }
    // Sends the last, unfinished batch. An empty list leaves start at the end, so nothing is sent.
    if (start != values.cend())
        sendUpdateValues(n, infohash, start, values.cend(), created, token, sid, to);
}

std::shared_ptr<Request> NetworkEngine::sendUpdateValues(const std::shared_ptr<Node>& n, const InfoHash& infohash,
                                                         ValueList::const_iterator begin,
                                                         ValueList::const_iterator end, time_point created,
                                                         const Blob& token, uint32_t sid,
                                                         const std::optional<asio::ip::udp::endpoint>& to)
{
    const auto tid = n->getNewTid();
    BufferLease lease(*this);
    auto& buf = lease.get();
    auto parts = packUpdateValues(buf, tid, infohash, begin, end, created, token, sid);
    // The callbacks are empty because nobody waits for the outcome; the request form is used so
    // that the update is resent until it is confirmed.
    auto req = std::make_shared<Request>(MessageType::UpdateValue, tid, n, toBlob(buf),
                                         [](const Request&, ParsedMessage&&) {}, [](const Request&, bool) {});
    req->parts = std::move(parts);
    // Overrides the node's address when given. It has to be set before sendRequest, which picks
    // the part queue by destination.
    req->dest = to;
    sendRequest(req);
    ++out_stats.updateValue;
    return req;
}

// Replies are sent once, without a Request behind them. If one is lost, the asker's own resend
// brings it again, which is why the result of send is ignored.
void NetworkEngine::sendPong(const asio::ip::udp::endpoint& addr, uint32_t tid)
{
    BufferLease lease(*this);
    auto& buf = lease.get();
    packPong(buf, addr, tid);
    send(addr, reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
}

void NetworkEngine::sendListenConfirmation(const asio::ip::udp::endpoint& addr, uint32_t tid)
{
    // A listen or an update needs no more than proof of receipt, so the pong serves for both.
    sendPong(addr, tid);
}

void NetworkEngine::sendValueAnnounced(const asio::ip::udp::endpoint& addr, uint32_t tid, uint64_t vid)
{
    BufferLease lease(*this);
    auto& buf = lease.get();
    packValueAnnounced(buf, addr, tid, vid);
    send(addr, reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
}

void NetworkEngine::sendNodesValues(const asio::ip::udp::endpoint& addr, uint32_t tid, const Blob& nodes,
                                    const Blob& nodes6, const ValueList& st, const Query& query, const Blob& token)
{
    BufferLease lease(*this);
    auto& buf = lease.get();
    auto parts = packNodesValues(buf, addr, tid, nodes, nodes6, st, query, token);
    // The header goes first: the receiver stores it and only then accepts chunks under its
    // transaction id.
    send(addr, reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    if (!parts.empty())
        sendValueParts(tid, parts, addr);
}

void NetworkEngine::sendError(const asio::ip::udp::endpoint& addr, uint32_t tid, uint16_t code,
                              const std::string& message, bool include_id)
{
    BufferLease lease(*this);
    auto& buf = lease.get();
    packError(buf, tid, code, message, include_id);
    send(addr, reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
}

// Cuts each blob into chunks and sends them without waiting for confirmation. A lost chunk is made
// good only when the asker or the request sends everything again.
void NetworkEngine::sendValueParts(uint32_t tid, const std::vector<Blob>& svals, const asio::ip::udp::endpoint& addr)
{
    // The header's lease is still out when sendNodesValues calls this, so the chunks are packed in
    // a separate buffer and the header's bytes stay intact.
    BufferLease lease(*this);
    auto& buf = lease.get();
    uint32_t i = 0;
    for (const auto& v : svals) {
        // If VALUE_PART_SIZE were 1000, a blob of 2500 bytes would go as offsets 0, 1000 and 2000
        // with 1000, 1000 and 500 bytes.
        for (size_t start = 0; start < v.size(); start += VALUE_PART_SIZE) {
            buf.clear();
            packValuePart(buf, tid, i, start, v.data() + start, std::min(VALUE_PART_SIZE, v.size() - start));
            send(addr, reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
        }
        // The index is the value's position in the array packValueHeader wrote, so it advances
        // even for a blob that produced no chunk.
        ++i;
    }
}

void NetworkEngine::tellListener(const std::shared_ptr<Node>& n, uint32_t socket_id, const InfoHash& hash,
                                 int8_t want, const Blob& ntoken, NodeList&& nodes, NodeList&& nodes6,
                                 ValueList&& values, const Query& q, int version,
                                 const std::optional<asio::ip::udp::endpoint>& to)
{
    try {
        // Newer listeners get update requests, which are confirmed and resent; the nodes, want and
        // query are not used there, and an empty value list sends nothing. Older ones get a plain
        // reply with the socket id as its transaction id, sent once.
        if (version >= 1) {
            sendUpdateValues(n, hash, std::move(values), now, ntoken, socket_id, to);
        } else {
            auto nnodes = bufferNodes(n->getFamily(), hash, want, nodes, nodes6);
            sendNodesValues(to ? *to : n->getAddr(), socket_id, nnodes.first, nnodes.second, values, q, ntoken);
        }
    } catch (const std::overflow_error&) {
        if (logger)
            logger->e("Can't send value: buffer not large enough !");
    }
}

void NetworkEngine::tellListenerIds(const std::shared_ptr<Node>& n, uint32_t socket_id, const InfoHash& hash,
                                    const Blob& ntoken, const std::vector<uint64_t>& values, int version,
                                    bool expired, const std::optional<asio::ip::udp::endpoint>& to)
{
    (void)hash;
    // The two kinds of notice differ only in this key and the log text, which is why both public
    // methods share this one.
    const auto list_key = expired ? KEY_REQ_EXPIRED : KEY_REQ_REFRESHED;
    if (logger && !values.empty())
        logger->d(n->id, expired ? "[node %s] sending %zu expired values" : "[node %s] sending %zu refreshed values",
                  n->toString().c_str(), values.size());
    BufferLease lease(*this);
    auto& buf = lease.get();
    // The same split by version as in tellListener. Here an empty id list still produces a
    // message, which then carries just the token if there is one.
    if (version >= 1) {
        const auto tid = n->getNewTid();
        packListenerUpdate(buf, tid, socket_id, list_key, ntoken, values);
        auto req = std::make_shared<Request>(MessageType::UpdateValue, tid, n, toBlob(buf),
                                             [](const Request&, ParsedMessage&&) {}, [](const Request&, bool) {});
        // The listener may have been reached at another address than the node's current one; when
        // `to` is empty the node's address applies.
        req->dest = to;
        sendRequest(req);
        ++out_stats.updateValue;
    } else {
        packListenerNotice(buf, socket_id, list_key, ntoken, values);
        send(to ? *to : n->getAddr(), reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    }
}

void NetworkEngine::tellListenerRefreshed(const std::shared_ptr<Node>& n, uint32_t socket_id, const InfoHash& hash,
                                          const Blob& ntoken, const std::vector<uint64_t>& values, int version,
                                          const std::optional<asio::ip::udp::endpoint>& to)
{
    tellListenerIds(n, socket_id, hash, ntoken, values, version, false, to);
}

void NetworkEngine::tellListenerExpired(const std::shared_ptr<Node>& n, uint32_t socket_id, const InfoHash& hash,
                                        const Blob& ntoken, const std::vector<uint64_t>& values, int version,
                                        const std::optional<asio::ip::udp::endpoint>& to)
{
    tellListenerIds(n, socket_id, hash, ntoken, values, version, true, to);
}

} // namespace net
} // namespace dht
