// Nodes on loopback for the node's tests and benchmark: a socket that counts
// and can go deaf, a swarm of nodes on one io_context, and the one place where
// the tests move time.
#pragma once

#include <lorvane/dht.h>
#include <lorvane/network_engine.h>
#include <lorvane/udp_socket.h>

#include "dht_internal.h"
#include "dht_storage.h"

#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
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
    /** Values the node put on new or refilled close nodes by itself. */
    static uint64_t handedOnValues(const Dht& d) { return d.handed_on_values; }
    static uint64_t handedOnProbes(const Dht& d) { return d.handed_on_probes; }
};

namespace test {

/** Every message a node logged, formatted, by level. */
struct Logs {
    std::vector<std::string> errors, warnings;

    std::shared_ptr<Logger> logger()
    {
        auto fmt = [](std::vector<std::string>& into) {
            return [&into](char const* f, va_list args) {
                char buf[512];
                std::vsnprintf(buf, sizeof(buf), f, args);
                into.emplace_back(buf);
            };
        };
        return std::make_shared<Logger>(fmt(errors), fmt(warnings), [](char const*, va_list) {});
    }
    static size_t count(const std::vector<std::string>& v, const std::string& part)
    {
        return std::count_if(v.begin(), v.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
    }
    static bool has(const std::vector<std::string>& v, const std::string& part) { return count(v, part) > 0; }
};

/** A value of the given type holding text. */
inline std::shared_ptr<Value> makeValue(Value::Id id, const std::string& text, ValueType::Id type = 0)
{
    return std::make_shared<Value>(type, Blob(text.begin(), text.end()), id);
}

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
        if (journal->on)
            journal->events.push_back({true, dest});
        return inner.sendTo(data, size, dest);
    }
    void setOnReceive(const OnReceive& cb) override
    {
        inner.setOnReceive([deaf = deaf, recording = recording, received = received, journal = journal,
                            cb](const net::ReceivedPacket& p) {
            if (*deaf)
                return;
            if (*recording)
                received->emplace_back(p);
            if (journal->on)
                journal->events.push_back({false, p.from});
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
    /** While on, every datagram sent (true) and heard (false) in order, with its peer: the benchmark counts round trips from it. */
    struct Journal {
        bool on {false};
        std::vector<std::pair<bool, udp::endpoint>> events;
    };
    std::shared_ptr<Journal> journal {std::make_shared<Journal>()};
};

// Lossy network (tests of loss and the network benchmark)

/** What a lossy socket does to datagrams: each fault has its own chance, from 0 to 1. */
struct Faults {
    /** An outgoing datagram is lost. */
    double drop_send {0};
    /** An incoming datagram is lost. */
    double drop_receive {0};
    /** An outgoing datagram goes out twice. */
    double duplicate {0};
    /** An outgoing datagram is held for delay_time on the swarm's clock. */
    double delay {0};
    std::chrono::nanoseconds delay_time {std::chrono::milliseconds(200)};
    /** An outgoing datagram is held until the next one has gone (at most delay_time). */
    double reorder {0};
};

/**
 * A loopback socket that applies Faults. Its choices come from its own seeded
 * generator, so a run sees the same faults on the same sequence of datagrams.
 * Counters of LoopSocket count what actually went out.
 */
class LossySocket : public LoopSocket {
public:
    LossySocket(std::shared_ptr<Strand> strand, std::shared_ptr<net::EngineClock> clock,
                std::shared_ptr<const Faults> faults, uint64_t seed)
        : LoopSocket(strand, false), io(strand->context()), clock(std::move(clock)), faults(std::move(faults)),
          rng(std::make_shared<std::mt19937_64>(seed))
    {}

    std::error_code sendTo(const uint8_t* data, size_t size, const udp::endpoint& dest) override
    {
        if (*deaf)
            return {};
        const auto& f = *faults;
        if (chance(*rng, f.drop_send)) {
            ++dropped;
            return {};
        }
        if (chance(*rng, f.delay)) {
            ++delayed;
            hold(Blob(data, data + size), dest);
            return {};
        }
        const bool hold_back = !held && chance(*rng, f.reorder);
        if (hold_back) {
            ++reordered;
            held = hold(Blob(data, data + size), dest);
            return {};
        }
        auto ec = LoopSocket::sendTo(data, size, dest);
        if (chance(*rng, f.duplicate)) {
            ++duplicated;
            LoopSocket::sendTo(data, size, dest);
        }
        if (held)
            release(*std::exchange(held, std::nullopt));
        return ec;
    }

    void setOnReceive(const OnReceive& cb) override
    {
        LoopSocket::setOnReceive([faults = faults, rng = rng, lost = lost_received, cb](const net::ReceivedPacket& p) {
            if (chance(*rng, faults->drop_receive)) {
                ++*lost;
                return;
            }
            cb(p);
        });
    }

    uint64_t dropped {0}, duplicated {0}, delayed {0}, reordered {0};
    std::shared_ptr<uint64_t> lost_received {std::make_shared<uint64_t>(0)};

private:
    struct Held {
        Blob data;
        udp::endpoint dest;
        net::EngineTimer timer;
    };
    using HeldList = std::list<Held>;

    static bool chance(std::mt19937_64& rng, double p)
    {
        // Own mapping to [0, 1): the standard distributions differ between libraries.
        return p > 0 && static_cast<double>(rng() >> 11) * 0x1.0p-53 < p;
    }

    /** Keeps a datagram until delay_time has passed on the clock, then sends it. */
    HeldList::iterator hold(Blob data, const udp::endpoint& dest)
    {
        auto it = pending.insert(pending.end(), Held {std::move(data), dest, net::EngineTimer(io, clock)});
        it->timer.expires_after(faults->delay_time);
        // A wait that ends after the socket went away must not touch it.
        it->timer.async_wait([this, it, alive = std::weak_ptr<bool>(alive)](const std::error_code& ec) {
            if (ec || alive.expired())
                return;
            if (held == it)
                held.reset();
            release(it);
        });
        return it;
    }

    void release(HeldList::iterator it)
    {
        LoopSocket::sendTo(it->data.data(), it->data.size(), it->dest);
        pending.erase(it);
    }

    asio::io_context& io;
    std::shared_ptr<net::EngineClock> clock;
    std::shared_ptr<const Faults> faults;
    std::shared_ptr<std::mt19937_64> rng;
    HeldList pending;
    std::optional<HeldList::iterator> held;
    std::shared_ptr<bool> alive {std::make_shared<bool>(true)};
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
        // Faults are IPv4 only: the loss tests and the benchmark run on 127.0.0.1.
        std::unique_ptr<LoopSocket> s;
        if (faults)
            s = std::make_unique<LossySocket>(strand, clock, faults, fault_seed + peers.size());
        else
            s = std::make_unique<LoopSocket>(strand, ipv6);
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

    /**
     * count nodes with ids drawn from seed, each bootstrapped from the first
     * (on both families with ipv6), after two simulated minutes and a mesh
     * of pings: a network as settled as a long-running one.
     */
    void settle(size_t count, uint64_t seed, bool ipv6 = false)
    {
        std::mt19937_64 ids(seed);
        for (size_t i = 0; i < count; ++i) {
            Config cfg;
            cfg.node_id = InfoHash::getRandom(ids);
            add(cfg, ipv6);
        }
        const auto& first = *peers.front().sock;
        for (size_t i = 1; i < count; ++i) {
            peers[i].dht->addBootstrap("127.0.0.1", std::to_string(first.getBound(AF_INET).port()));
            if (ipv6)
                peers[i].dht->addBootstrap("::1", std::to_string(first.getBound(AF_INET6).port()));
        }
        run(std::chrono::seconds(120));
        meshPing();
    }

    /** The peer with that id. */
    Peer& byId(const InfoHash& id)
    {
        return *std::find_if(peers.begin(), peers.end(), [&](const Peer& p) { return p.id() == id; });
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
    /** When set before nodes are added, they get lossy sockets that share these faults (changeable later). */
    std::shared_ptr<Faults> faults;
    uint64_t fault_seed {1};
};

// Larger networks (loss tests and the network benchmark)

/** Nodes in the IPv4 routing tables of all nodes of the swarm. */
inline size_t tableSize(const Swarm& s)
{
    size_t n = 0;
    for (const auto& p : s.peers)
        for (const auto& b : p.dht->buckets(AF_INET))
            n += b.nodes.size();
    return n;
}

/**
 * Adds count nodes with ids drawn from ids: the first seeds know each other,
 * the others join from them (in turn) in batches, with pause of simulated
 * time between batches so that a batch is known before the next asks.
 */
inline void joinFromSeeds(Swarm& s, size_t count, std::mt19937_64& ids, size_t seeds = 4, size_t batch = 32,
                          std::chrono::nanoseconds pause = std::chrono::seconds(5))
{
    const size_t first = s.peers.size();
    auto add = [&] {
        Config cfg;
        cfg.node_id = InfoHash::getRandom(ids);
        return s.add(cfg).dht.get();
    };
    for (size_t i = 0; i < std::min(seeds, count); ++i) {
        auto* d = add();
        for (size_t j = first; j + 1 < s.peers.size(); ++j)
            d->addBootstrap("127.0.0.1", std::to_string(s.peers[j].addr.port()));
    }
    s.run(pause);
    for (size_t i = seeds; i < count; ++i) {
        add()->addBootstrap("127.0.0.1", std::to_string(s.peers[first + i % seeds].addr.port()));
        if ((i - seeds) % batch == batch - 1 || i + 1 == count)
            s.run(pause);
    }
}

/**
 * Runs simulated time until the total table size moves by at most a hundredth
 * over window (or limit passes); returns the simulated time it took.
 */
inline std::chrono::seconds settleTables(Swarm& s, std::chrono::seconds window = std::chrono::seconds(20),
                                         std::chrono::seconds limit = std::chrono::minutes(10))
{
    std::chrono::seconds t {0};
    auto before = tableSize(s);
    while (t < limit) {
        s.run(window);
        t += window;
        const auto now = tableSize(s);
        const auto moved = now > before ? now - before : before - now;
        if (moved * 100 <= before)
            break;
        before = now;
    }
    return t;
}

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
