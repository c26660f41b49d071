#pragma once

#include <lorvane/infohash.h>

#include <asio/ip/udp.hpp>
#include <msgpack.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>

namespace dht {

namespace net {
struct Request;
struct RequestAnswer;
} // namespace net

struct Node;

/** One listen socket opened towards a node: where its pushed updates go. */
struct Socket {
    using OnReceive = std::function<void(const std::shared_ptr<Node>&, net::RequestAnswer&&)>;
    explicit Socket(OnReceive&& cb) : on_receive(std::move(cb)) {}
    OnReceive on_receive;
};

/** A node's id and address, as exported and saved. */
struct NodeExport {
    InfoHash id;
    asio::ip::udp::endpoint addr;

    template <typename Packer>
    void msgpack_pack(Packer& pk) const
    {
        pk.pack_map(2);
        pk.pack_str(2);
        pk.pack_str_body("id", 2);
        id.msgpack_pack(pk);
        pk.pack_str(4);
        pk.pack_str_body("addr", 4);
        const auto len = static_cast<uint32_t>(addr.size());
        pk.pack_bin(len);
        pk.pack_bin_body(reinterpret_cast<const char*>(addr.data()), len);
    }

    /**
     * Strict: the map must start with "id" then "addr"; the address must be
     * a whole IPv4 or IPv6 socket address. Anything else is msgpack::type_error.
     */
    void msgpack_unpack(const msgpack::object& o);
};

std::ostream& operator<<(std::ostream& s, const NodeExport& h);

/** This node's record of a remote node. Times are of the monotonic clock. */
struct Node {
    using clock = std::chrono::steady_clock;
    using time_point = clock::time_point;
    using duration = clock::duration;

    static constexpr std::chrono::minutes NODE_GOOD_TIME {120};
    static constexpr std::chrono::minutes NODE_EXPIRE_TIME {10};
    static constexpr std::chrono::seconds MAX_RESPONSE_TIME {1};

    const InfoHash id;

    Node(const InfoHash& id, const asio::ip::udp::endpoint& addr, std::mt19937_64& rd, bool client = false);
    Node(const InfoHash& id, asio::ip::udp::endpoint&& addr, std::mt19937_64& rd, bool client = false);
    ~Node();

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    const InfoHash& getId() const { return id; }
    const asio::ip::udp::endpoint& getAddr() const { return addr; }
    unsigned short getFamily() const { return addr.address().is_v4() ? 2 : 10; }
    std::string getAddrStr() const;
    bool isClient() const { return is_client; }
    time_point getTime() const { return time; }
    time_point getReplyTime() const { return reply_time; }
    bool isExpired() const { return expired; }
    bool isIncoming() const { return time > reply_time; }

    bool isGood(time_point now) const;
    bool isOld(time_point now) const { return time + NODE_EXPIRE_TIME < now; }
    bool isRemovable(time_point now) const { return expired && isOld(now); }

    bool isPendingMessage() const;
    size_t getPendingMessageCount() const;
    std::shared_ptr<net::Request> getRequest(uint32_t tid) const;
    std::shared_ptr<Socket> getSocket(uint32_t id) const;

    NodeExport exportNode() const { return NodeExport {id, addr}; }
    std::string toString() const;

    void setTime(time_point t) { time = t; }
    void update(const asio::ip::udp::endpoint& new_addr) { addr = new_addr; }
    void reset();

    void authError();
    void authSuccess() { auth_errors = 0; }

    /** A message arrived; with a request, that message answered it. */
    void received(time_point now, const std::shared_ptr<net::Request>& req);
    void requested(const std::shared_ptr<net::Request>& req);
    void cancelRequest(const std::shared_ptr<net::Request>& req);
    void setExpired();

    /** Next id of the counter shared by transactions and listen sockets; never 0. */
    uint32_t getNewTid();
    uint32_t openSocket(Socket::OnReceive&& cb);
    void closeSocket(uint32_t id);

    // Fields stay open like the rest of the record; the engine and the
    // routing code read them directly.
    asio::ip::udp::endpoint addr;
    bool is_client {false};
    time_point time {time_point::min()};
    time_point reply_time {time_point::min()};
    uint32_t auth_errors {0};
    bool expired {false};
    uint32_t transaction_id;
    std::map<uint32_t, std::shared_ptr<net::Request>> requests;
    std::map<uint32_t, std::shared_ptr<Socket>> sockets;
};

std::ostream& operator<<(std::ostream& s, const Node& h);

} // namespace dht
