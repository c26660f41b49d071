/*
 * Tracks one remote peer: its address, when it was last heard from, its outstanding requests keyed
 * by transaction id, and its open sockets. A request enters the map through requested() and leaves
 * when received() gets it back, when cancelRequest() drops it, or when the whole node expires.
 * Socket ids come from the counter behind getNewTid(), where 0 is never a valid id. NodeExport
 * reads and writes the id and raw socket address as msgpack.
 */
#include <lorvane/node.h>

#include "request.h"

#include <sys/socket.h>

#include <cstring>
#include <limits>
#include <sstream>

namespace dht {

constexpr std::chrono::minutes Node::NODE_GOOD_TIME;
constexpr std::chrono::minutes Node::NODE_EXPIRE_TIME;
constexpr std::chrono::seconds Node::MAX_RESPONSE_TIME;

namespace {
uint32_t firstTid(std::mt19937_64& rd)
{
    // Starting at 1 keeps 0 free, which closeSocket() takes to mean no socket.
    return std::uniform_int_distribution<uint32_t> {1, std::numeric_limits<uint32_t>::max()}(rd);
}
} // namespace

Node::Node(const InfoHash& id, const asio::ip::udp::endpoint& addr, std::mt19937_64& rd, bool client)
    : id(id), addr(addr), is_client(client), transaction_id(firstTid(rd))
{}

Node::Node(const InfoHash& id, asio::ip::udp::endpoint&& addr, std::mt19937_64& rd, bool client)
    : id(id), addr(std::move(addr)), is_client(client), transaction_id(firstTid(rd))
{}

Node::~Node() = default;

std::string Node::getAddrStr() const
{
    std::ostringstream ss;
    ss << addr;
    return ss.str();
}

std::string Node::toString() const
{
    std::ostringstream ss;
    ss << *this;
    return ss.str();
}

std::ostream& operator<<(std::ostream& s, const Node& h)
{
    return s << h.id.toString() << ' ' << h.getAddr();
}

bool Node::isGood(time_point now) const
{
    // A recent message is not enough: the node must also have answered a request within
    // NODE_GOOD_TIME. After reset(), reply_time is time_point::min(), so this stays false until
    // received() is given a request.
    return !expired && reply_time >= now - NODE_GOOD_TIME && time >= now - NODE_EXPIRE_TIME;
}

bool Node::isPendingMessage() const
{
    for (const auto& r : requests)
        if (r.second && r.second->pending())
            return true;
    return false;
}

size_t Node::getPendingMessageCount() const
{
    size_t count = 0;
    for (const auto& r : requests)
        if (r.second && r.second->pending())
            ++count;
    return count;
}

std::shared_ptr<net::Request> Node::getRequest(uint32_t tid) const
{
    auto it = requests.find(tid);
    return it != requests.end() ? it->second : nullptr;
}

std::shared_ptr<Socket> Node::getSocket(uint32_t sid) const
{
    auto it = sockets.find(sid);
    return it != sockets.end() ? it->second : nullptr;
}

void Node::reset()
{
    expired = false;
    reply_time = time_point::min();
}

void Node::authError()
{
    // The first three errors are tolerated and the fourth expires the node, since 4 > 3.
    if (++auth_errors > 3)
        setExpired();
}

void Node::received(time_point now, const std::shared_ptr<net::Request>& req)
{
    // Any message proves the node alive, but only one tied to a request moves reply_time.
    time = now;
    expired = false;
    if (req) {
        reply_time = now;
        // Only that request leaves: an adopted request's tid may name
        // another request of this node.
        auto it = requests.find(req->getTid());
        if (it != requests.end() && it->second == req)
            requests.erase(it);
    }
}

void Node::requested(const std::shared_ptr<net::Request>& req)
{
    // emplace() leaves an existing entry alone, so registering the same request twice changes
    // nothing. When another request holds the tid, the new one takes the slot before the old one
    // expires, so a callback of the old one already finds its successor.
    auto res = requests.emplace(req->getTid(), req);
    if (!res.second && res.first->second != req) {
        auto old = std::move(res.first->second);
        res.first->second = req;
        old->setExpired();
    }
}

void Node::cancelRequest(const std::shared_ptr<net::Request>& req)
{
    if (!req)
        return;
    req->cancel();
    // The pointer comparison protects a different request that has since taken the same tid.
    auto it = requests.find(req->getTid());
    if (it != requests.end() && it->second == req)
        requests.erase(it);
}

void Node::setExpired()
{
    expired = true;
    // Expiry callbacks may reach back into this node; they see an empty map.
    auto pending = std::move(requests);
    // A moved-from map is valid but not guaranteed empty, hence the explicit clear().
    requests.clear();
    for (auto& r : pending)
        r.second->setExpired();
    sockets.clear();
}

uint32_t Node::getNewTid()
{
    ++transaction_id;
    // The counter wraps from 4294967295 to 0, which is skipped, so the next id is 1.
    if (transaction_id == 0)
        ++transaction_id;
    return transaction_id;
}

uint32_t Node::openSocket(Socket::OnReceive&& cb)
{
    const auto sid = getNewTid();
    sockets[sid] = std::make_shared<Socket>(std::move(cb));
    return sid;
}

void Node::closeSocket(uint32_t sid)
{
    if (sid)
        sockets.erase(sid);
}

// ---------------------------------------------------------------------------

void NodeExport::msgpack_unpack(const msgpack::object& o)
{
    // Order matters: "id" must come first and "addr" second. Entries after these two are ignored.
    if (o.type != msgpack::type::MAP || o.via.map.size < 2)
        throw msgpack::type_error();
    const auto& kid = o.via.map.ptr[0];
    const auto& kaddr = o.via.map.ptr[1];
    if (kid.key.as<std::string_view>() != "id" || kaddr.key.as<std::string_view>() != "addr")
        throw msgpack::type_error();
    if (kaddr.val.type != msgpack::type::BIN)
        throw msgpack::type_error();
    const auto len = kaddr.val.via.bin.size;
    if (len > sizeof(sockaddr_storage))
        throw msgpack::type_error();

    // Decoding goes into locals, so a throw at any check leaves the current id and addr untouched.
    InfoHash new_id;
    new_id.msgpack_unpack(kid.val);

    // The family inside the bytes decides; it must be one we can use, and
    // the bytes must hold the whole address of that family.
    sa_family_t family = AF_UNSPEC;
    if (len >= sizeof(sa_family_t))
        std::memcpy(&family, kaddr.val.via.bin.ptr, sizeof(family));
    size_t needed;
    if (family == AF_INET)
        needed = sizeof(sockaddr_in);
    else if (family == AF_INET6)
        needed = sizeof(sockaddr_in6);
    else
        throw msgpack::type_error();
    // On Linux, for example, an AF_INET6 address of 16 bytes is refused because sockaddr_in6 takes
    // 28. Bytes beyond the needed size are accepted but not copied.
    if (len < needed)
        throw msgpack::type_error();

    asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), kaddr.val.via.bin.ptr, needed);
    ep.resize(needed);
    id = new_id;
    addr = ep;
}

std::ostream& operator<<(std::ostream& s, const NodeExport& h)
{
    // This writes binary msgpack to the stream, not readable text.
    msgpack::pack(s, h);
    return s;
}

} // namespace dht
