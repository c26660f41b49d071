// Multicast peer discovery: one socket per address family, joined to the
// family's group; queries are answered with the announcement of every
// service published on that family.
#include <lorvane/peer_discovery.h>

#include <lorvane/utils.h>

#include <asio/ip/multicast.hpp>
#include <asio/post.hpp>
#include <asio/executor_work_guard.hpp>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace dht {

using asio::ip::udp;

namespace {

constexpr size_t RECEIVE_BUFFER_SIZE = 65536;   // the largest UDP datagram
constexpr size_t PACKET_RESERVE = 8192;         // initial capacity of the announcement
constexpr auto ANSWER_WINDOW = std::chrono::seconds(1);
constexpr unsigned MAX_ANSWERS_PER_WINDOW = 8;  // answers to queries, all sources together
constexpr unsigned MAX_ANSWERS_PER_SOURCE = 2;  // answers to one source address
constexpr auto INTERFACES_MAX_AGE = std::chrono::seconds(1);

using Packet = std::shared_ptr<const msgpack::sbuffer>;

// Built on the first call and shared from then on: the packed string "q" is the two bytes A1 71.
// The content is const, so several sends can use it at the same time.
const Packet& queryPacket()
{
    static const Packet packet = [] {
        auto buf = std::make_shared<msgpack::sbuffer>();
        msgpack::pack(*buf, "q");
        return buf;
    }();
    return packet;
}

// An IPv4 source can appear as an IPv6 address of the form ::ffff:a.b.c.d. Turning it back into
// plain IPv4 lets it match the IPv4 subnets and share one answer counter with the same host seen
// over IPv4.
asio::ip::address unmapped(const asio::ip::address& a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

bool isLinkLocal(const asio::ip::address& a)
{
    // to_uint gives host byte order, so the mask keeps the first two octets: 169 is 0xA9 and 254
    // is 0xFE.
    if (a.is_v4())
        return (a.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u; // 169.254.0.0/16
    return a.to_v6().is_link_local();
}

/**
 * The subnets of this host's interfaces, re-read at most once a second so
 * that a flood of queries costs no system call per datagram.
 */
class LocalLinks {
public:
    // Link-local addresses pass without the interface list. Others need an interface of this host
    // whose subnet holds them; the list is read again when it was never loaded, was invalidated or
    // is at least INTERFACES_MAX_AGE old. The class has no lock of its own, so callers hold pmtx_.
    bool contains(const asio::ip::address& address, clock::time_point now)
    {
        const auto a = unmapped(address);
        if (isLinkLocal(a))
            return true;
        if (!loaded_ || now - loadedAt_ >= INTERFACES_MAX_AGE)
            reload(now);
        for (const auto& net : nets_)
            if (net.contains(a))
                return true;
        return false;
    }

    void invalidate() { loaded_ = false; }

private:
    // Addresses and masks are kept in network byte order from the front of a 16-byte array; for
    // IPv4 only the first 4 bytes count.
    struct Net {
        bool v4;
        std::array<uint8_t, 16> addr {};
        std::array<uint8_t, 16> mask {};

        bool contains(const asio::ip::address& a) const
        {
            // to_v4 and to_v6 throw on an address of the other family, so a mismatch must be ruled
            // out first.
            if (a.is_v4() != v4)
                return false;
            std::array<uint8_t, 16> bytes {};
            size_t n;
            if (v4) {
                const auto b = a.to_v4().to_bytes();
                std::copy(b.begin(), b.end(), bytes.begin());
                n = b.size();
            } else {
                bytes = a.to_v6().to_bytes();
                n = bytes.size();
            }
            // Both sides are masked because addr is the interface's own address, not that of the
            // network. With a mask byte of 240, 37 and 45 both become 32 and match, while 48 stays
            // 48 and does not.
            for (size_t i = 0; i < n; ++i)
                if ((bytes[i] & mask[i]) != (addr[i] & mask[i]))
                    return false;
            return true;
        }
    };

    void reload(clock::time_point now)
    {
        // Marked before the read, so a failing getifaddrs is not retried for each query either.
        // Until the next reload the list is then empty and only link-local sources pass.
        loaded_ = true;
        loadedAt_ = now;
        nets_.clear();
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0)
            return;
        for (auto* i = list; i; i = i->ifa_next) {
            // getifaddrs may report an interface that has no address, and the pointer is then
            // null.
            if (!i->ifa_addr || !i->ifa_netmask)
                continue;
            Net net;
            if (i->ifa_addr->sa_family == AF_INET) {
                net.v4 = true;
                const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
                const auto* sm = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
                std::memcpy(net.addr.data(), &sa->sin_addr, 4);
                std::memcpy(net.mask.data(), &sm->sin_addr, 4);
            } else if (i->ifa_addr->sa_family == AF_INET6) {
                net.v4 = false;
                const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
                const auto* sm = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
                std::memcpy(net.addr.data(), &sa->sin6_addr, 16);
                std::memcpy(net.mask.data(), &sm->sin6_addr, 16);
            } else {
                continue;
            }
            nets_.push_back(net);
        }
        freeifaddrs(list);
    }

    bool loaded_ {false};
    clock::time_point loadedAt_ {};
    std::vector<Net> nets_;
};

/**
 * Caps the answers to queries per second, overall and per source address,
 * so that queries cannot turn this node into a traffic amplifier. Its table
 * never holds more entries than answers allowed in one window. Both
 * families share one, and a caller's loop may run their answers at once.
 */
class AnswerLimiter {
public:
    // Counts in fixed windows: the first call at least ANSWER_WINDOW after the last window began
    // opens a new one with zero counts. Four sources with two answers each use up the total of 8,
    // so a fifth gets none until then. A true result spends one answer, so ask only when about to
    // send.
    bool allow(const asio::ip::address& address, clock::time_point now)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (now - windowStart_ >= ANSWER_WINDOW) {
            windowStart_ = now;
            total_ = 0;
            sources_.clear();
        }
        // Tested before a source is added, so a new entry is always followed by a granted answer
        // and sources_ stays at 8 entries or fewer.
        if (total_ >= MAX_ANSWERS_PER_WINDOW)
            return false;
        const auto a = unmapped(address);
        auto it = std::find_if(sources_.begin(), sources_.end(), [&](const auto& s) { return s.first == a; });
        if (it == sources_.end())
            it = sources_.insert(sources_.end(), {a, 0});
        if (it->second >= MAX_ANSWERS_PER_SOURCE)
            return false;
        ++it->second;
        ++total_;
        return true;
    }

private:
    std::mutex mutex_;
    clock::time_point windowStart_ {};
    unsigned total_ {0};
    std::vector<std::pair<asio::ip::address, unsigned>> sources_;
};

} // namespace

// One address family's half of the discovery, with its own socket, callbacks and announcement. The
// start and stop methods change maps and flags under a mutex, and socket work is posted to
// ioContext_. The object must be owned by a shared_ptr, as posted steps and handlers reach it
// through weak_from_this.
class PeerDiscovery::DomainPeerDiscovery : public std::enable_shared_from_this<DomainPeerDiscovery> {
public:
    DomainPeerDiscovery(udp protocol, uint16_t port, std::shared_ptr<asio::io_context> ioContext,
                        std::shared_ptr<Logger> logger, std::shared_ptr<AnswerLimiter> answerLimiter);
    ~DomainPeerDiscovery();

    void startDiscovery(std::string_view type, ServiceDiscoveredCallback callback);
    void startPublish(const std::string& type, const msgpack::sbuffer& pack_buf);
    bool stopDiscovery(std::string_view type);
    bool stopPublish(std::string_view type);
    void stop();
    void connectivityChanged();

private:
    // The caller holds dmtx_ here, and pmtx_ for the overload below. Just the flag changes: an
    // outstanding receive is not cancelled, and loopListener sees the flag when that receive has
    // ended.
    void stopDiscovery() { discovering_ = false; }
    void stopPublish() { publishing_ = false; }

    void loopListener();
    void handleReceive(const std::error_code& ec, size_t bytes);
    void handlePacket(const msgpack::object& obj, const udp::endpoint& from);
    void answerQuery(const udp::endpoint& from);
    void query(const udp::endpoint& to);
    void publish(const udp::endpoint& to);
    void send(Packet packet, const udp::endpoint& to);
    void reloadMessages();
    void reDiscover();

    /** Runs f on the loop with the domain, unless the domain is gone by then. */
    template <typename F>
    void postStep(F&& f)
    {
        // f runs with no lock held, so the steps it calls can take dmtx_ or pmtx_ themselves. self
        // keeps the domain alive until f returns.
        asio::post(*ioContext_, [w = weak_from_this(), f = std::forward<F>(f)] {
            if (auto self = w.lock())
                f(*self);
        });
    }

    std::shared_ptr<Logger> logger_;
    // dmtx_ guards callbacks_, discovering_ and receiving_; pmtx_ guards messages_, packet_,
    // publishing_ and localLinks_. The two are never held together, so there is no locking order
    // between them; keep it that way.
    std::mutex dmtx_;
    std::mutex pmtx_;
    std::shared_ptr<asio::io_context> ioContext_;
    udp::socket socket_;
    udp::endpoint group_;
    std::array<char, RECEIVE_BUFFER_SIZE> receiveBuffer_;
    udp::endpoint sender_;
    // Replaced, never changed in place: a send in flight keeps the bytes it was given.
    Packet packet_;
    // std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, msgpack::sbuffer, std::less<>> messages_;
    std::map<std::string, ServiceDiscoveredCallback, std::less<>> callbacks_;
    bool publishing_ {false};
    bool discovering_ {false};
    // One receive armed at most, also when discovery restarts while an
    // earlier receive is still outstanding (guarded by dmtx_).
    bool receiving_ {false};
    // Who gets answers to queries (guarded by pmtx_).
    LocalLinks localLinks_;
    std::shared_ptr<AnswerLimiter> answerLimiter_;
};

PeerDiscovery::DomainPeerDiscovery::DomainPeerDiscovery(udp protocol, uint16_t port,
                                                        std::shared_ptr<asio::io_context> ioContext,
                                                        std::shared_ptr<Logger> logger,
                                                        std::shared_ptr<AnswerLimiter> answerLimiter)
    : logger_(std::move(logger)),
      ioContext_(std::move(ioContext)),
      socket_(*ioContext_, protocol),
      group_(asio::ip::make_address(protocol == udp::v4() ? MULTICAST_ADDRESS_IPV4 : MULTICAST_ADDRESS_IPV6), port),
      packet_(std::make_shared<msgpack::sbuffer>(PACKET_RESERVE)),
      answerLimiter_(std::move(answerLimiter))
{
    // A failed join or bind is logged and the object stays. A socket that cannot be opened throws
    // from the initializer list instead, which this try does not cover, and ends in the
    // PeerDiscovery constructor.
    try {
        socket_.set_option(asio::ip::multicast::join_group(group_.address()));
        // Has to come before bind, where it takes effect: other programs on this host that set it
        // too can then share the port.
        socket_.set_option(asio::socket_base::reuse_address(true));
        if (protocol == udp::v4())
            socket_.bind({asio::ip::address_v4::any(), port});
        else
            socket_.bind({asio::ip::address_v6::any(), port});
    } catch (const std::exception& e) {
        if (logger_)
            logger_->e("Can't start peer discovery for %s: %s", protocol == udp::v4() ? "IPv4" : "IPv6", e.what());
    }
}

PeerDiscovery::DomainPeerDiscovery::~DomainPeerDiscovery()
{
    stop();
    std::error_code ec;
    // Closing cancels a receive still outstanding, and its handler then finds the weak pointer
    // expired.
    socket_.close(ec);
}

void PeerDiscovery::DomainPeerDiscovery::startDiscovery(std::string_view type, ServiceDiscoveredCallback callback)
{
    std::lock_guard<std::mutex> lck(dmtx_);
    callbacks_.insert_or_assign(std::string(type), std::move(callback));
    // The first callback starts the listener and sends a query; later ones join the running
    // listener, and the same type again replaces its callback. The step is posted rather than
    // called, since loopListener and query lock dmtx_, which is held here.
    if (!discovering_) {
        discovering_ = true;
        postStep([](DomainPeerDiscovery& d) {
            d.loopListener();
            d.query(d.group_);
        });
    }
}

void PeerDiscovery::DomainPeerDiscovery::loopListener()
{
    std::lock_guard<std::mutex> lck(dmtx_);
    if (!discovering_ || receiving_)
        return;
    receiving_ = true;
    // asio does not run the handler from inside this call, so handleReceive cannot run into the
    // dmtx_ held here.
    socket_.async_receive_from(asio::buffer(receiveBuffer_), sender_,
                               [w = weak_from_this()](const std::error_code& ec, size_t bytes) {
                                   if (auto self = w.lock())
                                       self->handleReceive(ec, bytes);
                               });
}

void PeerDiscovery::DomainPeerDiscovery::handleReceive(const std::error_code& ec, size_t bytes)
{
    {
        std::lock_guard<std::mutex> lck(dmtx_);
        // Cleared before anything else, or loopListener would take the finished receive for an
        // outstanding one and never arm the next.
        receiving_ = false;
    }
    // A receive ends this way when the socket is closed, so no new one is armed.
    if (ec == asio::error::operation_aborted)
        return;
    if (ec && logger_)
        logger_->e("Error receiving message: %s", ec.message().c_str());

    const udp::endpoint from = sender_;
    try {
        // Every element takes at least one byte, so no container in this
        // datagram can rightly announce more entries than it has bytes: the
        // bound keeps a forged header from reserving gigabytes.
        const size_t bound = bytes;
        auto oh = msgpack::unpack(receiveBuffer_.data(), bytes, nullptr, nullptr,
                                  msgpack::unpack_limit(bound, bound, bound, bound, bound, MSGPACK_MAX_DEPTH));
        handlePacket(oh.get(), from);
    } catch (const std::exception& e) {
        if (logger_)
            logger_->e("Error receiving packet: %s", e.what());
    }
    // Reached after a malformed datagram too, as the catch above ends the exception, so one bad
    // packet does not stop the listener.
    loopListener();
}

// A datagram is either the string "q", which is a query, or a map from service type to payload,
// which is an announcement. Other strings are ignored, and other types throw to handleReceive,
// which logs them.
void PeerDiscovery::DomainPeerDiscovery::handlePacket(const msgpack::object& obj, const udp::endpoint& from)
{
    if (obj.type == msgpack::type::STR) {
        if (std::string_view(obj.via.str.ptr, obj.via.str.size) == "q")
            answerQuery(from);
        return;
    }
    if (obj.type != msgpack::type::MAP)
        throw msgpack::type_error();
    for (uint32_t i = 0; i < obj.via.map.size; ++i) {
        auto& entry = obj.via.map.ptr[i];
        if (entry.key.type != msgpack::type::STR)
            continue;
        ServiceDiscoveredCallback cb;
        {
            std::lock_guard<std::mutex> lck(dmtx_);
            // Checked anew for each entry, since a callback may stop discovery on the way; the
            // entries left are then not delivered.
            if (!discovering_)
                return;
            auto it = callbacks_.find(std::string_view(entry.key.via.str.ptr, entry.key.via.str.size));
            if (it != callbacks_.end())
                cb = it->second;
        }
        // Called on a copy and without the lock, so a callback may itself start or stop discovery.
        // The payload's memory belongs to the handle in handleReceive, so a callback that needs it
        // later must copy the data.
        if (cb)
            cb(std::move(entry.val), from);
    }
}

void PeerDiscovery::DomainPeerDiscovery::answerQuery(const udp::endpoint& from)
{
    std::lock_guard<std::mutex> lck(pmtx_);
    if (!publishing_)
        return;
    // The socket takes unicast from anywhere and the reply carries every
    // published record: answer only the local link, and only a few times a
    // second, so that a forged source cannot aim the replies at a third host.
    const auto now = clock::now();
    // The subnet test comes first and short-circuits, so queries from elsewhere use up none of the
    // shared answers.
    if (!localLinks_.contains(from.address(), now) || !answerLimiter_->allow(from.address(), now))
        return;
    send(packet_, from);
}

void PeerDiscovery::DomainPeerDiscovery::query(const udp::endpoint& to)
{
    std::lock_guard<std::mutex> lck(dmtx_);
    // Discovery may have been stopped between the post and this call, so the flag is read again
    // under its lock; publish does the same with its own flag.
    if (discovering_)
        send(queryPacket(), to);
}

void PeerDiscovery::DomainPeerDiscovery::publish(const udp::endpoint& to)
{
    std::lock_guard<std::mutex> lck(pmtx_);
    if (publishing_)
        send(packet_, to);
}

void PeerDiscovery::DomainPeerDiscovery::send(Packet packet, const udp::endpoint& to)
{
    // Taken before packet is moved into the handler: the evaluation order of arguments is not
    // fixed, so reading packet inside the call below could meet an empty pointer. The handler then
    // owns the bytes until the send has ended.
    const auto* data = packet->data();
    const auto size = packet->size();
    socket_.async_send_to(asio::buffer(data, size), to,
                          [w = weak_from_this(), packet = std::move(packet), to](const std::error_code& ec, size_t) {
                              if (!ec || ec == asio::error::operation_aborted)
                                  return;
                              auto self = w.lock();
                              if (self && self->logger_)
                                  self->logger_->w("Error sending packet to: %s with err: %s",
                                                   to.address().to_string().c_str(), ec.message().c_str());
                          });
}

void PeerDiscovery::DomainPeerDiscovery::startPublish(const std::string& type, const msgpack::sbuffer& pack_buf)
{
    // sbuffer cannot be copied, so the bytes are written into a second one, and the caller may
    // change or drop its own after the call.
    msgpack::sbuffer copy(pack_buf.size());
    copy.write(pack_buf.data(), pack_buf.size());
    {
        std::lock_guard<std::mutex> lck(pmtx_);
        messages_.insert_or_assign(type, std::move(copy));
        reloadMessages();
        publishing_ = true;
    }
    postStep([](DomainPeerDiscovery& d) { d.publish(d.group_); });
}

// The caller holds pmtx_. Each payload is already packed and is written raw behind its name, so it
// must be exactly one msgpack object; none or two would shift the entries after it. Two services
// give a map header of 2, then name, payload, name, payload, in name order.
void PeerDiscovery::DomainPeerDiscovery::reloadMessages()
{
    auto packet = std::make_shared<msgpack::sbuffer>(PACKET_RESERVE);
    msgpack::packer<msgpack::sbuffer> pk(packet.get());
    pk.pack_map(static_cast<uint32_t>(messages_.size()));
    for (const auto& [name, payload] : messages_) {
        pk.pack_str(static_cast<uint32_t>(name.size()));
        pk.pack_str_body(name.data(), static_cast<uint32_t>(name.size()));
        packet->write(payload.data(), payload.size());
    }
    packet_ = std::move(packet);
}

bool PeerDiscovery::DomainPeerDiscovery::stopDiscovery(std::string_view type)
{
    std::lock_guard<std::mutex> lck(dmtx_);
    auto it = callbacks_.find(type);
    if (it == callbacks_.end())
        return false;
    callbacks_.erase(it);
    if (callbacks_.empty())
        stopDiscovery();
    return true;
}

bool PeerDiscovery::DomainPeerDiscovery::stopPublish(std::string_view type)
{
    std::lock_guard<std::mutex> lck(pmtx_);
    auto it = messages_.find(type);
    if (it == messages_.end())
        return false;
    messages_.erase(it);
    // With no message left, packet_ keeps its old bytes, but the cleared flag stops them from
    // being sent. The next startPublish rebuilds the packet before it sets the flag.
    if (messages_.empty())
        stopPublish();
    else
        reloadMessages();
    return true;
}

// Only the flags are cleared: callbacks_ and messages_ stay, so a later start brings the earlier
// entries back along with the new one.
void PeerDiscovery::DomainPeerDiscovery::stop()
{
    {
        std::lock_guard<std::mutex> lck(dmtx_);
        stopDiscovery();
    }
    std::lock_guard<std::mutex> lck(pmtx_);
    stopPublish();
}

void PeerDiscovery::DomainPeerDiscovery::connectivityChanged()
{
    // On the loop, like every other use of the socket.
    postStep([](DomainPeerDiscovery& d) {
        {
            // The lock must end with this block, because publish takes pmtx_ again and a
            // std::mutex cannot be locked twice by one thread.
            std::lock_guard<std::mutex> lck(d.pmtx_);
            d.localLinks_.invalidate();
        }
        d.reDiscover();
        d.publish(d.group_);
    });
}

void PeerDiscovery::DomainPeerDiscovery::reDiscover()
{
    std::error_code ec;
    // Asks for membership again, as the interface that held it may be gone. The ec form keeps a
    // refusal, such as a group already joined, from throwing into the loop, and the query goes out
    // either way.
    socket_.set_option(asio::ip::multicast::join_group(group_.address()), ec);
    if (ec && logger_)
        logger_->w("can't multicast on %s: %s", group_.address().to_string().c_str(), ec.message().c_str());
    query(group_);
}

PeerDiscovery::PeerDiscovery(uint16_t port, std::shared_ptr<asio::io_context> ioContext, std::shared_ptr<Logger> logger)
{
    // ioContext_ and ioRunner_ are set only when the caller brings no loop, which is how the
    // destructor knows whether there is one to stop.
    if (!ioContext) {
        ioContext_ = std::make_shared<asio::io_context>();
        ioContext = ioContext_;
        ioRunner_ = std::thread([ctx = ioContext_, logger] {
            try {
                if (logger)
                    logger->d("[peerdiscovery] starting io_context");
                // Without the guard, run would return as soon as no handler was pending, which can
                // be so before the first step is posted.
                auto work = asio::make_work_guard(*ctx);
                ctx->run();
                if (logger)
                    logger->d("[peerdiscovery] io_context stopped");
            } catch (const std::exception& e) {
                if (logger)
                    logger->e("[peerdiscovery] run error: %s", e.what());
            }
        });
    }
    // The cap on answers holds over both families together.
    auto answerLimiter = std::make_shared<AnswerLimiter>();
    try {
        // Opening the socket throws on a host that lacks this family. The pointer then stays null,
        // and the methods below test for that.
        peerDiscovery4_ = std::make_shared<DomainPeerDiscovery>(udp::v4(), port, ioContext, logger, answerLimiter);
    } catch (const std::exception& e) {
        if (logger)
            logger->e("[peerdiscovery] can't start IPv4: %s", e.what());
    }
    try {
        peerDiscovery6_ = std::make_shared<DomainPeerDiscovery>(udp::v6(), port, ioContext, logger, answerLimiter);
    } catch (const std::exception& e) {
        if (logger)
            logger->e("[peerdiscovery] can't start IPv6: %s", e.what());
    }
}

// The order matters: the flags are cleared, then the own loop is stopped and its thread joined,
// and only then are the domains released, so that after a join no handler is still running in
// them. A loop passed in by the caller is left running.
PeerDiscovery::~PeerDiscovery()
{
    stop();
    if (ioContext_)
        ioContext_->stop();
    if (ioRunner_.joinable()) {
        // Destroyed by one of its own callbacks: the thread cannot join itself. It
        // holds the loop and the domain it is in, and ends once that handler returns.
        if (ioRunner_.get_id() == std::this_thread::get_id())
            ioRunner_.detach();
        else
            ioRunner_.join();
    }
    peerDiscovery6_.reset();
    peerDiscovery4_.reset();
}

// The pointer is borrowed and must not outlive this object. Null stands for a family that could
// not be started as well as for an unknown one.
PeerDiscovery::DomainPeerDiscovery* PeerDiscovery::domain(sa_family_t family) const
{
    if (family == AF_INET)
        return peerDiscovery4_.get();
    if (family == AF_INET6)
        return peerDiscovery6_.get();
    return nullptr;
}

void PeerDiscovery::startDiscovery(std::string_view type, ServiceDiscoveredCallback callback)
{
    // The callback is copied, not moved, as each family keeps its own; it can therefore be called
    // for both.
    if (peerDiscovery4_)
        peerDiscovery4_->startDiscovery(type, callback);
    if (peerDiscovery6_)
        peerDiscovery6_->startDiscovery(type, callback);
}

void PeerDiscovery::startPublish(const std::string& type, const msgpack::sbuffer& pack_buf)
{
    if (peerDiscovery4_)
        peerDiscovery4_->startPublish(type, pack_buf);
    if (peerDiscovery6_)
        peerDiscovery6_->startPublish(type, pack_buf);
}

void PeerDiscovery::startPublish(sa_family_t family, const std::string& type, const msgpack::sbuffer& pack_buf)
{
    if (auto* d = domain(family))
        d->startPublish(type, pack_buf);
}

bool PeerDiscovery::stopDiscovery(std::string_view type)
{
    // Both calls are made before the results are combined: a single || expression would skip IPv6
    // once IPv4 had stopped the type.
    const bool stopped4 = peerDiscovery4_ && peerDiscovery4_->stopDiscovery(type);
    const bool stopped6 = peerDiscovery6_ && peerDiscovery6_->stopDiscovery(type);
    return stopped4 || stopped6;
}

bool PeerDiscovery::stopPublish(std::string_view type)
{
    const bool stopped4 = peerDiscovery4_ && peerDiscovery4_->stopPublish(type);
    const bool stopped6 = peerDiscovery6_ && peerDiscovery6_->stopPublish(type);
    return stopped4 || stopped6;
}

bool PeerDiscovery::stopPublish(sa_family_t family, std::string_view type)
{
    auto* d = domain(family);
    // False covers a family with no domain as well as a type that was not published there.
    return d && d->stopPublish(type);
}

void PeerDiscovery::stop()
{
    if (peerDiscovery4_)
        peerDiscovery4_->stop();
    if (peerDiscovery6_)
        peerDiscovery6_->stop();
}

// Each domain posts its work to the loop, so this may return before the groups are joined again.
void PeerDiscovery::connectivityChanged()
{
    if (peerDiscovery4_)
        peerDiscovery4_->connectivityChanged();
    if (peerDiscovery6_)
        peerDiscovery6_->connectivityChanged();
}

} // namespace dht
