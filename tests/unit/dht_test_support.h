// Nodes on loopback for the node's tests and benchmark: a socket that counts
// and can go deaf, a swarm of nodes on one io_context, and the one place where
// the tests move time.
#pragma once

#include <lorvane/dht.h>
#include <lorvane/udp_socket.h>

#include "dht_internal.h"
#include "dht_storage.h"

#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>

#include <algorithm>
#include <deque>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace dht {

/** Reaches the node's private state for tests. */
class DhtTester {
public:
    static uint64_t& secret(Dht& d) { return d.secret; }
    static uint64_t& oldsecret(Dht& d) { return d.oldsecret; }
    static void rotateSecrets(Dht& d) { d.rotateSecrets(); }
    static uint64_t wakeups(const Dht& d) { return d.timer_wakeups; }
    static uint64_t maxStoreKeys(const Dht& d) { return d.store->getKeyLimit(); }
    static LocalStorage& storage(Dht& d) { return *d.store; }
    static unsigned maintainStorage(Dht& d, const InfoHash& key, bool force, const DoneCallback& done = {})
    {
        d.network_engine.syncTime();
        return d.maintainStorage(key, force, done);
    }
    /** Announcements of maintenance go to start instead. */
    static void watchAnnounces(Dht& d, Dht::AnnounceStart start) { d.start_announce = std::move(start); }
    static uint64_t maxSearches(const Dht& d) { return d.max_searches; }
    static net::NetworkEngine& engine(Dht& d) { return d.network_engine; }
    /** As the engine hands a node over: right after a datagram refreshed its time. */
    static void onNewNode(Dht& d, const std::shared_ptr<Node>& n, int confirm)
    {
        d.network_engine.syncTime();
        d.onNewNode(n, confirm);
    }
    static net::RequestAnswer onFindNode(Dht& d, const std::shared_ptr<Node>& n, const InfoHash& t, int8_t want)
    {
        return d.onFindNode(n, t, want);
    }
    static net::RequestAnswer onGetValues(Dht& d, const std::shared_ptr<Node>& n, const InfoHash& k,
                                          const Query& q = {})
    {
        return d.onGetValues(n, k, 1, q);
    }
    static net::RequestAnswer onListen(Dht& d, const std::shared_ptr<Node>& n, const InfoHash& k, const Blob& t)
    {
        return d.onListen(n, k, t, 1, Query {}, 1);
    }
    static net::RequestAnswer onAnnounce(Dht& d, const std::shared_ptr<Node>& n, const InfoHash& k, const Blob& t,
                                         const std::vector<std::shared_ptr<Value>>& vals)
    {
        return d.onAnnounce(n, k, t, vals, d.time());
    }
    static net::RequestAnswer onRefresh(Dht& d, const std::shared_ptr<Node>& n, const InfoHash& k, const Blob& t)
    {
        return d.onRefresh(n, k, t, 5);
    }
    static void onError(Dht& d, std::shared_ptr<net::Request> r, uint16_t code)
    {
        d.onError(std::move(r), net::DhtProtocolException(code));
    }
    static void reportedAddr(Dht& d, const asio::ip::udp::endpoint& a) { d.reportedAddr(a); }
    static time_point confirmationAt(const Dht& d) { return d.confirm_nodes_timer->expiry(); }
    static time_point bootstrapAt(const Dht& d) { return d.bootstrap_timer->expiry(); }
    static bool bucketMaintenance(Dht& d, sa_family_t af) { return d.bucketMaintenance(d.buckets(af)); }
    static bool neighbourhoodMaintenance(Dht& d, sa_family_t af) { return d.neighbourhoodMaintenance(d.buckets(af)); }
    static void expire(Dht& d) { d.expire(); }

    // Gets and listens
    /** As the engine hands the search a reply to a get, find or page request for q. */
    static void searchNodeGetDone(Dht& d, const std::shared_ptr<Node>& n, net::RequestAnswer&& answer,
                                  const std::shared_ptr<Dht::Search>& sr, const std::shared_ptr<Query>& q)
    {
        net::Request req(net::Request::State::Completed);
        req.node = n;
        d.network_engine.syncTime();
        d.searchNodeGetDone(req, std::move(answer), sr, q);
    }
    static size_t listenerCount(const Dht& d) { return d.listeners.size(); }
};

namespace test {

using udp = asio::ip::udp;
using Strand = asio::io_context::strand;

inline const asio::ip::address LOOPBACK4 = asio::ip::make_address("127.0.0.1");

/**
 * A UDP socket on 127.0.0.1 (IPv4 only unless asked) that counts what it
 * sends. A deaf socket neither hears nor sends: the node behind it looks dead.
 */
class LoopSocket : public net::DatagramSocket {
public:
    LoopSocket(std::shared_ptr<Strand> strand, bool ipv6 = false, const asio::ip::address& bind4 = LOOPBACK4)
        : inner(std::move(strand), udp::endpoint(bind4, 0), udp::endpoint(asio::ip::make_address("::1"), 0)),
          ipv6(ipv6)
    {}

    std::error_code sendTo(const uint8_t* data, size_t size, const udp::endpoint& dest) override
    {
        if (*deaf)
            return {};
        ++sent;
        ++sent_to[dest];
        bytes_to[dest.address()] += size;
        return inner.sendTo(data, size, dest);
    }
    void setOnReceive(const OnReceive& cb) override
    {
        inner.setOnReceive([deaf = deaf, recording = recording, received = received, cb](const net::ReceivedPacket& p) {
            if (*deaf)
                return;
            if (*recording)
                received->emplace_back(p);
            cb(p);
        });
    }
    bool hasIPv4() const override { return inner.hasIPv4(); }
    bool hasIPv6() const override { return ipv6 && inner.hasIPv6(); }
    udp::endpoint getBound(unsigned short family) const override { return inner.getBound(family); }
    void stop() override { inner.stop(); }

    net::UdpSocket inner;
    bool ipv6;
    std::shared_ptr<bool> deaf {std::make_shared<bool>(false)};
    uint64_t sent {0};
    std::map<udp::endpoint, uint64_t> sent_to {};
    /** Bytes sent to each address, all its ports together. */
    std::map<asio::ip::address, uint64_t> bytes_to {};
    /** With recording set, every datagram heard, in order. */
    std::shared_ptr<bool> recording {std::make_shared<bool>(false)};
    std::shared_ptr<std::vector<net::ReceivedPacket>> received {std::make_shared<std::vector<net::ReceivedPacket>>()};
};

/** One node of a swarm. */
struct Peer {
    LoopSocket* sock {};
    std::unique_ptr<Dht> dht;
    udp::endpoint addr;
    const InfoHash& id() const { return dht->getNodeId(); }
};

/** The only way the tests move time: the nodes' shared clock, then the due handlers run. */
inline void advance(asio::io_context& io, net::EngineClock& clock, std::chrono::nanoseconds d)
{
    clock.advance(d);
    io.run_for(std::chrono::microseconds(300));
    // Loopback queues a datagram at its receiver before the send returns, so
    // running until nothing is ready lets every exchange the step started
    // finish, however slow the machine (sanitizers, parallel tests).
    for (int i = 0; i < 100000; ++i) {
        io.restart();
        if (io.poll() == 0)
            break;
    }
    io.restart();
}

/** Nodes on one io_context, driven by the test's thread. */
class Swarm {
public:
    Swarm() : strand(std::make_shared<Strand>(io)) {}
    ~Swarm()
    {
        peers.clear();
        io.poll();
    }

    Peer& add(Config cfg = {}, bool ipv6 = false, std::shared_ptr<Logger> logger = {})
    {
        auto s = std::make_unique<LoopSocket>(strand, ipv6);
        auto* raw = s.get();
        auto d = std::make_unique<Dht>(strand, std::move(s), cfg, std::move(logger), clock);
        peers.emplace_back(Peer {raw, std::move(d), udp::endpoint(LOOPBACK4, raw->getBound(AF_INET).port())});
        return peers.back();
    }

    /** Moves simulated time by total in steps, letting datagrams flow between steps. */
    void run(std::chrono::nanoseconds total, std::chrono::nanoseconds step = std::chrono::milliseconds(250))
    {
        for (std::chrono::nanoseconds t {0}; t < total; t += step)
            advance(io, *clock, step);
    }

    /** Runs real time until pred holds or the limit passes; whether it held. */
    bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            io.run_for(std::chrono::microseconds(200));
            io.restart();
        }
        return true;
    }

    /** Node i bootstraps from node i-1 for every i from first on. */
    void bootstrapChain(size_t first = 1)
    {
        for (size_t i = first; i < peers.size(); ++i)
            peers[i].dht->addBootstrap("127.0.0.1", std::to_string(peers[i - 1].addr.port()));
    }

    /**
     * Every node pings every other and waits for the answers: each answer
     * confirms a node to its asker, as a long-running network would have.
     */
    bool meshPing()
    {
        // One node at a time: a burst of every ping at once would outrun the
        // retry timers of a single-threaded loop and expire live nodes.
        bool all = true;
        for (auto& p : peers) {
            size_t answered = 0, asked = 0;
            for (auto& q : peers)
                if (&p != &q && !*q.sock->deaf) {
                    ++asked;
                    p.dht->pingNode(q.addr, [&answered](bool) { ++answered; });
                }
            all = runUntil([&] { return answered == asked; }, std::chrono::milliseconds(10000)) && all;
        }
        return all;
    }

    /** The count ids of the swarm closest to target, leaving out the node at skip. */
    std::vector<InfoHash> closest(const InfoHash& target, size_t count, size_t skip,
                                  const std::set<InfoHash>& dead = {}) const
    {
        std::vector<InfoHash> ids;
        for (size_t i = 0; i < peers.size(); ++i)
            if (i != skip && !dead.count(peers[i].id()))
                ids.emplace_back(peers[i].id());
        std::sort(ids.begin(), ids.end(),
                  [&](const InfoHash& a, const InfoHash& b) { return target.xorCmp(a, b) < 0; });
        ids.resize(std::min(count, ids.size()));
        return ids;
    }

    asio::io_context io;
    std::shared_ptr<Strand> strand;
    /** One time for the whole swarm. */
    std::shared_ptr<net::EngineClock> clock {std::make_shared<net::EngineClock>()};
    std::deque<Peer> peers;
};

/**
 * Nodes the search holds as expired: a request to them went unanswered, so
 * for the searching node they are dead until it hears from them again. On a
 * loaded machine a live node can land there when its answer comes late.
 */
inline std::set<InfoHash> knownDead(const Dht::Search& sr)
{
    std::set<InfoHash> ids;
    for (const auto& sn : sr.nodes)
        if (sn->node->isExpired())
            ids.insert(sn->node->id);
    return ids;
}

/** The ids of the first count good nodes of a search, closest first. */
inline std::vector<InfoHash> firstGood(const Dht::Search& sr, size_t count)
{
    std::vector<InfoHash> ids;
    for (const auto& sn : sr.nodes)
        if (!sn->isBad() && ids.size() < count)
            ids.emplace_back(sn->node->id);
    return ids;
}

} // namespace test
} // namespace dht
