// Listens over nodes on loopback: values stored on the closest nodes reach a
// listener once, and their expiry once; listens are renewed before they
// lapse; tokens, cancellation, and the failures that must undo a listen.
#include "dht_test_support.h"
#include "parsed_message.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <random>

using namespace dht;
using namespace dht::test;
using namespace std::chrono_literals;

namespace {

/** What one listener saw: each value added and each value expired, in order. */
struct ListenLog {
    std::vector<Value::Id> added, expired;
    bool more {true};

    ValueCallback callback()
    {
        return [this](const std::vector<std::shared_ptr<Value>>& vals, bool exp) {
            for (const auto& v : vals)
                (exp ? expired : added).emplace_back(v->id);
            return more;
        };
    }
};

std::string format(char const* f, va_list args)
{
    char buf[1024];
    va_list copy;
    va_copy(copy, args);
    vsnprintf(buf, sizeof(buf), f, copy);
    va_end(copy);
    return buf;
}

class ListenSwarm : public ::testing::Test {
protected:
    void grow(size_t count) { s.settle(count, 4242); }

    /** Stores v on the count nodes closest to key other than skip, through their put handler. */
    void putOnClosest(const InfoHash& key, const std::shared_ptr<Value>& v, size_t count, size_t skip)
    {
        auto& from = s.peers[skip];
        for (const auto& id : s.closest(key, count, skip)) {
            auto& d = *s.byId(id).dht;
            auto sender = DhtTester::engine(d).insertNode(from.id(), from.addr);
            DhtTester::onAnnounce(d, sender, key, d.makeToken(from.addr, false), {v});
        }
    }

    /** The time of the last listen the node at id heard from listener for key, or the minimum. */
    time_point lastListen(const InfoHash& id, const InfoHash& key, const Peer& listener)
    {
        auto& store = DhtTester::storage(*s.byId(id).dht).getStore();
        auto st = store.find(key);
        if (st == store.end())
            return time_point::min();
        for (const auto& [node, sockets] : st->second.listeners)
            if (node->id == listener.id())
                for (const auto& l : sockets)
                    return l.second.time;
        return time_point::min();
    }

    Swarm s;
};

} // namespace

// A node of one family listens: the value put on the closest nodes arrives
// once although each of them reports it, and its expiry arrives once.
TEST_F(ListenSwarm, ValuePutElsewhereArrivesOnceAndExpiresOnce)
{
    grow(20);
    auto& b = s.peers[0];
    ASSERT_FALSE(b.dht->isRunning(AF_INET6));
    const auto key = InfoHash::get("listened");
    ListenLog log;
    const auto token = b.dht->listen(key, log.callback(), {}, {});
    ASSERT_NE(token, 0u);
    s.run(10s);
    putOnClosest(key, makeValue(77, "news"), 8, 0);
    ASSERT_TRUE(s.runUntil([&] { return !log.added.empty(); }, 10000ms));
    s.run(2min, 1s);
    EXPECT_EQ(log.added, std::vector<Value::Id> {77});
    EXPECT_TRUE(log.expired.empty());

    // The synced listen answers a get at once, from what it holds.
    std::vector<Value::Id> got;
    std::vector<std::pair<bool, size_t>> dones;
    b.dht->get(
        key,
        [&](const std::vector<std::shared_ptr<Value>>& vals) {
            for (const auto& v : vals)
                got.emplace_back(v->id);
            return true;
        },
        [&](bool ok, const std::vector<std::shared_ptr<Node>>& nodes) { dones.emplace_back(ok, nodes.size()); }, {},
        {});
    EXPECT_EQ(got, std::vector<Value::Id> {77});
    EXPECT_EQ(dones, (std::vector<std::pair<bool, size_t>> {{true, 0}}));

    s.run(10min, 1s); // past the value's lifetime at the storing nodes
    EXPECT_EQ(log.added, std::vector<Value::Id> {77});
    EXPECT_EQ(log.expired, std::vector<Value::Id> {77});
    EXPECT_TRUE(b.dht->cancelListen(key, token));
}

// The same end to end: another node puts the value once, as an application
// would, and the listener hears of it once, and of its expiry once.
TEST_F(ListenSwarm, ValuePutByAnotherNodeArrivesOnceAndExpiresOnce)
{
    grow(20);
    auto& b = s.peers[0];
    auto& a = s.peers[7];
    const auto key = InfoHash::get("put and listened");
    ListenLog log;
    const auto token = b.dht->listen(key, log.callback(), {}, {});
    ASSERT_NE(token, 0u);
    s.run(10s);
    std::vector<bool> put_done;
    a.dht->put(key, makeValue(78, "put news"),
               [&](bool ok, const std::vector<std::shared_ptr<Node>>&) { put_done.push_back(ok); },
               time_point::max(), false);
    ASSERT_TRUE(s.runUntil([&] { return !put_done.empty() && !log.added.empty(); }, 20000ms));
    s.run(2min, 1s);
    EXPECT_EQ(put_done, std::vector<bool> {true});
    EXPECT_EQ(log.added, std::vector<Value::Id> {78});
    EXPECT_TRUE(log.expired.empty());

    s.run(10min, 1s); // past the value's lifetime at the storing nodes
    EXPECT_EQ(log.added, std::vector<Value::Id> {78});
    EXPECT_EQ(log.expired, std::vector<Value::Id> {78});
    EXPECT_FALSE(a.dht->getLocalById(key, 78));
    EXPECT_TRUE(b.dht->cancelListen(key, token));
}

// The listen stays alive on the closest nodes: each hears it again before
// the listen would lapse there.
TEST_F(ListenSwarm, ListenIsRenewedOnTheClosestNodesBeforeItLapses)
{
    grow(20);
    auto& b = s.peers[0];
    const auto key = InfoHash::get("renewed");
    ListenLog log;
    const auto token = b.dht->listen(key, log.callback(), {}, {});
    ASSERT_NE(token, 0u);
    s.run(10s, 1s);
    const auto closest = s.closest(key, SEARCH_LISTEN_PEERS, 0);
    std::map<InfoHash, std::vector<time_point>> heard;
    for (int second = 0; second < 120; ++second) {
        s.run(1s, 1s);
        const auto now = b.dht->time();
        for (const auto& id : closest) {
            const auto t = lastListen(id, key, b);
            ASSERT_NE(t, time_point::min()) << id.toString();
            EXPECT_LT(now - t, Dht::LISTEN_EXPIRE_TIME) << id.toString();
            auto& times = heard[id];
            if (times.empty() || times.back() != t)
                times.emplace_back(t);
        }
    }
    for (const auto& id : closest)
        EXPECT_GE(heard[id].size(), 4u) << id.toString(); // the first listen and three renewals at least

    // Cancelled, the listen operation ends a minute later: no more renewals.
    auto sr = b.dht->searches(AF_INET).at(key);
    EXPECT_TRUE(b.dht->cancelListen(key, token));
    s.run(OpCache::EXPIRATION + 5s, 1s);
    EXPECT_TRUE(sr->listeners.empty());
    const auto last = lastListen(closest[0], key, b);
    s.run(1min, 1s);
    EXPECT_EQ(lastListen(closest[0], key, b), last);
}

// On a node of both families the storing nodes report the value to the
// listens of each family: it still arrives once, and goes once.
TEST_F(ListenSwarm, BothFamiliesReportOnce)
{
    s.settle(12, 5, true);
    auto& b = s.peers[0];
    if (b.dht->getStatus(AF_INET6) != NodeStatus::Connected)
        GTEST_SKIP() << "no IPv6 loopback here";
    const auto key = InfoHash::get("both families");
    ListenLog log;
    ASSERT_NE(b.dht->listen(key, log.callback(), {}, {}), 0u);
    s.run(10s);
    // The closest node hears the listen of both of b's families.
    const auto& store = DhtTester::storage(*s.byId(s.closest(key, 1, 0)[0]).dht).getStore();
    ASSERT_TRUE(store.count(key));
    std::set<sa_family_t> families;
    for (const auto& l : store.at(key).listeners)
        if (l.first->id == b.id())
            families.insert(l.first->getFamily());
    EXPECT_EQ(families, (std::set<sa_family_t> {AF_INET, AF_INET6}));
    putOnClosest(key, makeValue(8, "both"), 8, 0);
    ASSERT_TRUE(s.runUntil([&] { return !log.added.empty(); }, 10000ms));
    s.run(11min, 1s);
    EXPECT_EQ(log.added, std::vector<Value::Id> {8});
    EXPECT_EQ(log.expired, std::vector<Value::Id> {8});
}

// A callback that has heard enough ends the whole listen: later values
// reach it no more, and its token is gone.
TEST_F(ListenSwarm, CallbackRefusingEndsTheListen)
{
    grow(12);
    auto& b = s.peers[0];
    const auto key = InfoHash::get("enough");
    ListenLog log;
    log.more = false;
    const auto token = b.dht->listen(key, log.callback(), {}, {});
    ASSERT_NE(token, 0u);
    s.run(10s);
    putOnClosest(key, makeValue(1, "first"), 8, 0);
    ASSERT_TRUE(s.runUntil([&] { return !log.added.empty(); }, 10000ms));
    EXPECT_EQ(DhtTester::listenerCount(*b.dht), 0u);
    EXPECT_FALSE(b.dht->cancelListen(key, token));
    putOnClosest(key, makeValue(2, "second"), 8, 0);
    s.run(30s, 1s);
    EXPECT_EQ(log.added, std::vector<Value::Id> {1});
}

namespace {
/** Lone nodes: the listen tokens and refusals need no network. */
struct Lone {
    Peer& add(Config cfg = {}, bool ipv6 = false)
    {
        auto& p = s.add(cfg, ipv6);
        p.dht->setLoggers({}, [this](char const* f, va_list a) { warnings.emplace_back(format(f, a)); }, {});
        return p;
    }
    Swarm s;
    std::vector<std::string> warnings;
    bool warned(const std::string& line) const
    {
        return std::find(warnings.begin(), warnings.end(), line) != warnings.end();
    }
};
} // namespace

TEST(ListenTokens, CountFromTwoAndCancelOnce)
{
    Lone l;
    auto& p = l.add();
    const auto key = InfoHash::get("tokens");
    ListenLog log;
    const auto first = p.dht->listen(key, log.callback(), {}, {});
    const auto second = p.dht->listen(key, log.callback(), {}, {});
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(second, 3u);
    EXPECT_EQ(DhtTester::listenerCount(*p.dht), 2u);
    EXPECT_TRUE(p.dht->cancelListen(key, first));
    EXPECT_FALSE(p.dht->cancelListen(key, first));
    EXPECT_TRUE(l.warned("Listen token not found: 2"));
    EXPECT_FALSE(p.dht->cancelListen(key, 99));
    EXPECT_TRUE(l.warned("Listen token not found: 99"));

    // A callback that refuses the stored values: no listen, and the number is used up.
    DhtTester::storage(*p.dht).storageStore(key, makeValue(1, "stored"), p.dht->time(), std::nullopt, false);
    ListenLog refusing;
    refusing.more = false;
    EXPECT_EQ(p.dht->listen(key, refusing.callback(), {}, {}), 0u);
    EXPECT_TRUE(l.warned("Listen token not found: 4"));
    EXPECT_EQ(p.dht->listen(key, log.callback(), {}, {}), 5u);
    EXPECT_EQ(DhtTester::listenerCount(*p.dht), 2u);
    EXPECT_EQ(p.dht->listen(InfoHash {}, log.callback(), {}, {}), 0u);
}

// The key goes with the token: a wrong key cancels nothing, not even a
// listen of that key whose part has the same number.
TEST(ListenTokens, CancelWithAnotherKeyCancelsNothing)
{
    Lone l;
    auto& p = l.add();
    const auto k1 = InfoHash::get("one"), k2 = InfoHash::get("two");
    ListenLog log1, log2;
    const auto t1 = p.dht->listen(k1, log1.callback(), {}, {});
    const auto t2 = p.dht->listen(k2, log2.callback(), {}, {});
    ASSERT_NE(t1, 0u);
    ASSERT_NE(t2, 0u);
    EXPECT_FALSE(p.dht->cancelListen(k2, t1));
    // Both listens still hear their key's values.
    auto& store = DhtTester::storage(*p.dht);
    store.storageStore(k1, makeValue(1, "a"), p.dht->time(), std::nullopt, false);
    store.storageStore(k2, makeValue(2, "b"), p.dht->time(), std::nullopt, false);
    EXPECT_EQ(log1.added, std::vector<Value::Id> {1});
    EXPECT_EQ(log2.added, std::vector<Value::Id> {2});
    EXPECT_TRUE(p.dht->cancelListen(k1, t1));
    EXPECT_TRUE(p.dht->cancelListen(k2, t2));
}

// At the limit on searches the family that gets no search fails the listen:
// nothing escapes, what was registered is undone, and the token is 0.
TEST(ListenTokens, NoSearchUndoesTheListen)
{
    Lone l;
    Config cfg;
    cfg.max_searches = 1;
    auto& p = l.add(cfg, true);
    ASSERT_TRUE(p.dht->isRunning(AF_INET6));
    const auto k1 = InfoHash::get("held"), k2 = InfoHash::get("refused");
    // IPv6 holds a search with a listener for k1, IPv4 one for k2: k2's IPv6
    // part finds no search to make or reuse.
    auto sr6 = p.dht->search(k1, AF_INET6);
    ASSERT_TRUE(sr6);
    ListenLog held;
    ASSERT_NE(sr6->listen(held.callback(), {}, std::make_shared<Query>(), p.dht->time()), 0u);
    auto sr4 = p.dht->search(k2, AF_INET);
    ASSERT_TRUE(sr4);

    ListenLog log;
    size_t token = 1;
    EXPECT_NO_THROW(token = p.dht->listen(k2, log.callback(), {}, {}));
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(DhtTester::listenerCount(*p.dht), 0u);
    auto* st = DhtTester::storage(*p.dht).findStorage(k2);
    EXPECT_TRUE(!st || st->local_listeners.empty());
    // The IPv4 part was withdrawn: its operation ends when the cache lets it go.
    EXPECT_NE(sr4->listen_cache.getExpiration(), time_point::max());
    l.s.run(OpCache::EXPIRATION + 5s, 1s);
    EXPECT_TRUE(sr4->listeners.empty());
    // Values stored for k2 now reach no one.
    DhtTester::storage(*p.dht).storageStore(k2, makeValue(3, "late"), p.dht->time(), std::nullopt, false);
    EXPECT_TRUE(log.added.empty());
}

// A key the store has no room for is still listened to on the network.
TEST(ListenTokens, KeyLimitLeavesTheNetworkParts)
{
    Lone l;
    Config cfg;
    cfg.storage_key_limit = 1;
    auto& p = l.add(cfg);
    auto& store = DhtTester::storage(*p.dht);
    store.storageStore(InfoHash::get("first"), makeValue(1, "a"), p.dht->time(), std::nullopt, false);
    const auto key = InfoHash::get("no room");
    ListenLog log;
    const auto token = p.dht->listen(key, log.callback(), {}, {});
    EXPECT_NE(token, 0u);
    EXPECT_FALSE(store.findStorage(key));
    EXPECT_EQ(p.dht->searches(AF_INET).at(key)->listeners.size(), 1u);
    EXPECT_TRUE(p.dht->cancelListen(key, token));
}

// A node destroyed while it listens calls no listener: the values its
// listens hold do not come back as expired.
TEST_F(ListenSwarm, DestroyedNodeCallsNoListener)
{
    grow(12);
    auto& b = s.peers[0];
    const auto key = InfoHash::get("destroyed");
    ListenLog log;
    ASSERT_NE(b.dht->listen(key, log.callback(), {}, {}), 0u);
    s.run(10s);
    putOnClosest(key, makeValue(1, "first"), 8, 0);
    ASSERT_TRUE(s.runUntil([&] { return !log.added.empty(); }, 10000ms));
    b.dht.reset();
    s.run(1s);
    EXPECT_EQ(log.added, std::vector<Value::Id> {1});
    EXPECT_TRUE(log.expired.empty());
}

namespace {
/** A loopback socket whose sends to the listed endpoints fail at once, as to a host without route. */
class RoutelessSocket : public LoopSocket {
public:
    using LoopSocket::LoopSocket;
    std::error_code sendTo(const uint8_t* data, size_t size, const udp::endpoint& dest) override
    {
        if (unreachable.count(dest)) {
            refused.push_back(net::NetworkEngine::decodeMessage(data, size)->type);
            return std::make_error_code(std::errc::network_unreachable);
        }
        return LoopSocket::sendTo(data, size, dest);
    }
    std::set<udp::endpoint> unreachable;
    /** What was refused, in order. */
    std::vector<net::MessageType> refused;
};
} // namespace

// A first listen to a synced node that cannot be reached (the send fails)
// leaves neither its socket nor its entry behind; once the node answers
// again, the listen holds one socket there.
TEST(ListenUnreachable, FirstListenClosesItsSocket)
{
    Swarm s;
    auto& far = s.add();
    auto& near = s.add(); // keeps the search alive while far is dead
    auto sock = std::make_unique<RoutelessSocket>(s.strand);
    auto* routes = sock.get();
    Dht d(s.strand, std::move(sock), Config {}, {}, s.clock);
    const auto peer = DhtTester::engine(d).insertNode(far.id(), far.addr);
    const auto other = DhtTester::engine(d).insertNode(near.id(), near.addr);
    s.run(30s); // the node's own maintenance is done with both
    const auto key = InfoHash::get("unreachable");
    ListenLog log;
    ASSERT_NE(d.listen(key, log.callback(), {}, {}), 0u);
    auto sr = d.searches(AF_INET).at(key);
    // As if both had answered a get with a token: the step listens to them first.
    for (const auto& n : {peer, other})
        sr->insertNode(n, d.time(), Blob {1, 2, 3});
    auto* sn = sr->getNode(peer);
    ASSERT_TRUE(sn && sr->isSynced(d.time()));
    routes->unreachable.insert(far.addr);
    s.run(1ms, 1ms);
    ASSERT_EQ(routes->refused, std::vector<net::MessageType> {net::MessageType::Listen});
    EXPECT_TRUE(peer->isExpired());
    ASSERT_EQ(sr->getNode(peer), sn);
    EXPECT_TRUE(sn->listens.empty());
    EXPECT_TRUE(peer->sockets.empty());

    // Reachable again, the node answers a ping, and the next listen keeps one socket there.
    routes->unreachable.clear();
    bool answered = false;
    d.pingNode(far.addr, [&](bool ok) { answered = ok; });
    ASSERT_TRUE(s.runUntil([&] { return answered; }));
    EXPECT_FALSE(peer->isExpired());
    s.run(Dht::LISTEN_EXPIRE_TIME); // the search's next step comes with the renewal of the other listen
    ASSERT_EQ(sr->getNode(peer), sn);
    EXPECT_TRUE(sn->isListening(d.time(), d.getListenExpiration()));
    EXPECT_EQ(peer->sockets.size(), 1u);
}

// Values that do not fit a holder's reply budget at once reach the listener
// as the budget refills: two holders of 30 values of 60,000 bytes, 1.8 MB
// against 1 MiB a second, and every value arrives. A get made while they
// are still coming is not answered from the partial listen cache: it gives
// all 30. No holder sends past its budget.
TEST_F(ListenSwarm, ValuesBeyondTheBudgetReachTheListenerLater)
{
    grow(3);
    const auto key = InfoHash::get("many large");
    auto& listener = s.peers[0];
    std::map<size_t, uint64_t> before;
    for (size_t i = 1; i < 3; ++i) {
        auto& d = *s.peers[i].dht;
        for (Value::Id id = 1; id <= 30; ++id)
            ASSERT_TRUE(DhtTester::storage(d).storageStore(
                key, std::make_shared<Value>(0, Blob(60000, static_cast<uint8_t>(id)), id), d.time(), std::nullopt,
                false));
        before[i] = s.peers[i].sock->bytes_to[LOOPBACK4];
    }
    const auto start = s.clock->now();
    ListenLog log;
    ASSERT_NE(listener.dht->listen(key, log.callback(), {}, {}), 0u);
    ASSERT_TRUE(s.runUntil([&] { return !log.added.empty(); }, 10000ms));
    ASSERT_LT(std::set<Value::Id>(log.added.begin(), log.added.end()).size(), 30u) << "all fit at once";

    std::set<Value::Id> got;
    bool done = false;
    // The ids a get of the key finds, once it is done.
    auto getIds = [&] {
        got.clear();
        done = false;
        listener.dht->get(
            key,
            [&](const std::vector<std::shared_ptr<Value>>& vals) {
                for (const auto& v : vals)
                    got.emplace(v->id);
                return true;
            },
            [&](bool, const std::vector<std::shared_ptr<Node>>&) { done = true; }, {}, {});
        for (int i = 0; i < 200 && !done; ++i)
            s.run(100ms, 100ms);
    };
    getIds();
    EXPECT_TRUE(done);
    EXPECT_EQ(got.size(), 30u) << "a get while values are still coming";

    std::set<Value::Id> heard;
    for (int i = 0; i < 200 && heard.size() < 30; ++i) {
        heard.insert(log.added.begin(), log.added.end());
        if (heard.size() < 30)
            s.run(100ms, 100ms);
    }
    EXPECT_EQ(heard.size(), 30u) << "every value reaches the listener";
    const double elapsed = std::chrono::duration<double>(s.clock->now() - start).count();
    for (size_t i = 1; i < 3; ++i)
        EXPECT_LE(s.peers[i].sock->bytes_to[LOOPBACK4] - before[i],
                  DEFAULT_MAX_REPLY_BYTES_PER_SEC * (1 + elapsed) + 64 * 1024)
            << "holder " << i << " over " << elapsed << " s";

    // Once synced, the listen answers a get at once with all of them.
    getIds();
    EXPECT_EQ(got.size(), 30u);
}

// The owner updates a signed value three times: a listener on a key it does
// not store hears each version once, in order, and a get answered from its
// listen cache gives the last one, as the storing nodes hold it.
TEST_F(ListenSwarm, SignedUpdatesReachAListenerAndItsCache)
{
    grow(20);
    auto& b = s.peers[0];
    auto& a = s.peers[7];
    // A key whose closest nodes leave out the listener and the owner.
    InfoHash key;
    for (int i = 0;; ++i) {
        key = InfoHash::get("updated " + std::to_string(i));
        const auto near = s.closest(key, 8, s.peers.size());
        if (std::find(near.begin(), near.end(), b.id()) == near.end()
            && std::find(near.begin(), near.end(), a.id()) == near.end())
            break;
    }
    std::vector<uint16_t> heard_seqs, expired_seqs;
    const auto token = b.dht->listen(
        key,
        [&](const std::vector<std::shared_ptr<Value>>& vals, bool exp) {
            for (const auto& v : vals)
                (exp ? expired_seqs : heard_seqs).emplace_back(v->seq);
            return true;
        },
        {}, {});
    ASSERT_NE(token, 0u);
    s.run(10s);

    // The storing nodes take an update of the same owner with a higher
    // sequence number, as a signed node does.
    const ValueType signed_type(7, "signed", 10min, ValueType::DEFAULT_STORE_POLICY,
                                [](InfoHash, const std::shared_ptr<Value>& old, std::shared_ptr<Value>& nv,
                                   const InfoHash&, const SockAddr&) {
                                    return old->owner && nv->owner && *old->owner == *nv->owner
                                        && nv->seq > old->seq;
                                });
    for (auto& p : s.peers)
        p.dht->registerType(signed_type);
    static const auto owner = crypto::PrivateKey::generate(2048);
    for (uint16_t seq = 0; seq < 4; ++seq) {
        auto v = std::make_shared<Value>(7, Blob {uint8_t('v'), uint8_t('0' + seq)}, 91);
        v->seq = seq;
        v->sign(owner);
        std::vector<bool> done;
        a.dht->put(key, v, [&](bool ok, const std::vector<std::shared_ptr<Node>>&) { done.push_back(ok); },
                   time_point::max(), false);
        for (int i = 0; i < 60 && (done.empty() || heard_seqs.size() <= seq); ++i)
            s.run(1s);
        ASSERT_EQ(done, std::vector<bool> {true}) << seq;
        ASSERT_GT(heard_seqs.size(), seq);
    }
    s.run(1min, 1s);
    EXPECT_EQ(heard_seqs, (std::vector<uint16_t> {0, 1, 2, 3}));
    EXPECT_TRUE(expired_seqs.empty());
    for (const auto& id : s.closest(key, 8, s.peers.size())) {
        auto held = s.byId(id).dht->getLocalById(key, 91);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->seq, 3);
    }

    std::vector<uint16_t> got;
    bool finished = false;
    b.dht->get(
        key,
        [&](const std::vector<std::shared_ptr<Value>>& vals) {
            for (const auto& v : vals)
                got.emplace_back(v->seq);
            return true;
        },
        [&](bool, const std::vector<std::shared_ptr<Node>>&) { finished = true; }, {}, {});
    ASSERT_TRUE(s.runUntil([&] { return finished; }, 10000ms));
    EXPECT_EQ(got, std::vector<uint16_t> {3});
    EXPECT_TRUE(b.dht->cancelListen(key, token));
}
