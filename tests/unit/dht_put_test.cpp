// Puts on loopback swarms: where a value lands, how a permanent one is kept
// alive, cancelling and listing puts, and the node's shutdown.
#include "dht_test_support.h"
#include "parsed_message.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

using namespace dht;
using namespace dht::test;
using namespace std::chrono_literals;

namespace {

/** A short-lived type, known to every node of a swarm: refreshes come often. */
const ValueType MINUTE_TYPE {60, "minute", 1min};

/** What one done callback saw. */
struct Done {
    int calls {0};
    bool ok {false};
    std::vector<std::shared_ptr<Node>> nodes {};

    DoneCallback cb()
    {
        return [this](bool success, const std::vector<std::shared_ptr<Node>>& n) {
            ++calls;
            ok = success;
            nodes = n;
        };
    }
};

class Puts : public ::testing::Test {
protected:
    /** count nodes with fixed ids, bootstrapped from the first and pinged all round. */
    void settle(size_t count, Config cfg = {}, size_t logged = SIZE_MAX)
    {
        std::mt19937_64 ids(77);
        for (size_t i = 0; i < count; ++i) {
            Config c = cfg;
            c.node_id = InfoHash::getRandom(ids);
            auto& p = s.add(c, false, i == logged ? logs.logger() : std::shared_ptr<Logger> {});
            p.dht->registerType(MINUTE_TYPE);
        }
        for (size_t i = 1; i < count; ++i)
            s.peers[i].dht->addBootstrap("127.0.0.1", std::to_string(s.peers[0].addr.port()));
        s.run(120s);
        s.meshPing();
    }

    /** The nodes of the swarm that store the value under key. */
    std::set<InfoHash> storing(const InfoHash& key, Value::Id id, size_t skip)
    {
        std::set<InfoHash> ids;
        for (size_t i = 0; i < s.peers.size(); ++i)
            if (i != skip && s.peers[i].dht->getLocalById(key, id))
                ids.insert(s.peers[i].id());
        return ids;
    }

    /**
     * The closest nodes to key but the one at skip, leaving out those its
     * search holds as dead (on a loaded machine, a late answer).
     */
    std::set<InfoHash> closest(const InfoHash& key, size_t skip)
    {
        std::set<InfoHash> dead;
        const auto& srs = s.peers[skip].dht->searches(AF_INET);
        if (auto sr = srs.find(key); sr != srs.end())
            dead = knownDead(*sr->second);
        EXPECT_LE(dead.size(), 1u);
        const auto ids = s.closest(key, TARGET_NODES, skip, dead);
        return {ids.begin(), ids.end()};
    }

    /** Runs simulated time until pred holds, in steps; whether it held. */
    bool runFor(std::chrono::nanoseconds limit, const std::function<bool()>& pred,
                std::chrono::nanoseconds step = 500ms)
    {
        for (std::chrono::nanoseconds t {0}; t < limit; t += step) {
            if (pred())
                return true;
            advance(s.io, *s.clock, step);
        }
        return pred();
    }

    Swarm s;
    Logs logs;
};

TEST_F(Puts, ReachesTheEightClosestNodesAndIsDoneOnce)
{
    settle(30);
    std::mt19937_64 rd(3);
    auto& a = s.peers[5];
    int found_closest = 0;
    for (int i = 0; i < 5; ++i) {
        const auto key = InfoHash::getRandom(rd);
        auto v = makeValue(0, "value " + std::to_string(i));
        Done done;
        const auto created = a.dht->time() + 1h;
        a.dht->put(key, v, done.cb(), created, false);
        // A random id, visible to the caller, and a creation time that is not in the future.
        EXPECT_NE(v->id, Value::INVALID_ID);
        const auto& local = DhtTester::storage(*a.dht).getStore().at(key).getValues();
        ASSERT_EQ(local.size(), 1u);
        EXPECT_EQ(local[0].created, a.dht->time());

        ASSERT_TRUE(s.runUntil([&] { return done.calls > 0; }, 20000ms)) << i;
        s.run(2s);
        EXPECT_EQ(done.calls, 1);
        EXPECT_TRUE(done.ok);
        // The put reaches the closest nodes its search found; those are the
        // swarm's closest unless the search missed one (see the count below).
        const auto& sr = *a.dht->searches(AF_INET).at(key);
        const auto first = firstGood(sr, TARGET_NODES);
        const std::set<InfoHash> found(first.begin(), first.end());
        EXPECT_EQ(found.size(), TARGET_NODES);
        const auto got = storing(key, v->id, 5);
        for (const auto& id : found)
            EXPECT_TRUE(got.count(id)) << "key " << i << ": a closest node lacks the value";
        found_closest += found == closest(key, 5);
        // Puts go to the closest synced nodes only.
        EXPECT_LE(got.size(), found.size() + 2) << i;
        std::set<InfoHash> reached;
        for (const auto& n : done.nodes)
            reached.insert(n->id);
        for (const auto& id : found)
            EXPECT_TRUE(reached.count(id)) << i;
        // A done announce is no longer listed.
        EXPECT_TRUE(a.dht->getPut(key).empty());

        // Another node gets it, once.
        auto& b = s.peers[17];
        std::vector<std::shared_ptr<Value>> heard;
        Done got_done;
        b.dht->get(key, [&](const std::vector<std::shared_ptr<Value>>& vals) {
            heard.insert(heard.end(), vals.begin(), vals.end());
            return true;
        }, got_done.cb(), {}, {});
        ASSERT_TRUE(s.runUntil([&] { return got_done.calls > 0; }, 20000ms)) << i;
        EXPECT_TRUE(got_done.ok);
        ASSERT_EQ(heard.size(), 1u) << i;
        EXPECT_EQ(*heard[0], *v);
    }
    EXPECT_GE(found_closest, 4);
}

TEST_F(Puts, RefusedPutsFailOnceAndStoreNothing)
{
    Config cfg;
    cfg.max_searches = 1;
    auto& a = s.add(cfg, false, logs.logger());
    auto& peer = s.add();
    a.dht->insertNode(peer.id(), peer.addr);
    const auto key = InfoHash::get("key");
    // The one search a family may have, held by a permanent announce.
    Done first;
    a.dht->put(InfoHash::get("other"), makeValue(1, "held"), first.cb(), time_point::max(), true);

    struct Case {
        const char* name;
        InfoHash key;
        std::shared_ptr<Value> value;
    };
    const std::vector<Case> cases {
        {"zero key", InfoHash {}, makeValue(2, "x")},
        {"no value", key, nullptr},
        {"search limit", key, makeValue(3, "y")},
    };
    for (const auto& c : cases) {
        Done done;
        a.dht->put(c.key, c.value, done.cb(), time_point::max(), false);
        s.run(5s);
        EXPECT_EQ(done.calls, 1) << c.name;
        EXPECT_FALSE(done.ok) << c.name;
        EXPECT_TRUE(a.dht->getPut(c.key).empty()) << c.name;
        if (c.value) {
            EXPECT_FALSE(peer.dht->getLocalById(c.key, c.value->id)) << c.name;
        }
    }
    EXPECT_TRUE(a.dht->getLocal(InfoHash {}, {}).empty());
    EXPECT_EQ(Logs::count(logs.warnings, "Put called with invalid key or value"), 2u);
    EXPECT_EQ(Logs::count(logs.errors, "maximum number of searches reached"), 1u);
}

// Something that throws inside put (here a listener of the local store) ends
// the put as failed instead of leaving through the event loop.
TEST_F(Puts, ThrowInsideFailsThePutOnce)
{
    auto& a = s.add();
    const auto key = InfoHash::get("throwing");
    auto* st = DhtTester::storage(*a.dht).getOrCreateStorage(key, a.dht->time());
    ASSERT_TRUE(st);
    st->listen([](const std::vector<std::shared_ptr<Value>>&, bool) -> bool { throw std::runtime_error("listener"); },
               {}, std::make_shared<Query>());
    Done done;
    EXPECT_NO_THROW(a.dht->put(key, makeValue(1, "v"), done.cb(), time_point::max(), false));
    s.run(5s);
    EXPECT_EQ(done.calls, 1);
    EXPECT_FALSE(done.ok);
}

TEST_F(Puts, PermanentValueIsRefreshedAndStaysStored)
{
    settle(20, {}, 2);
    auto& a = s.peers[2];
    const auto key = InfoHash::get("permanent");
    auto perm = makeValue(10, "kept", MINUTE_TYPE.id);
    auto once = makeValue(11, "once", MINUTE_TYPE.id);
    Done pd, od;
    a.dht->put(key, perm, pd.cb(), time_point::max(), true);
    a.dht->put(key, once, od.cb(), time_point::max(), false);
    ASSERT_TRUE(s.runUntil([&] { return pd.calls && od.calls; }, 20000ms));
    EXPECT_TRUE(pd.ok);
    EXPECT_TRUE(od.ok);
    // The same value again while it is announced: done at once.
    Done again;
    a.dht->put(key, perm, again.cb(), time_point::max(), true);
    EXPECT_EQ(again.calls, 1);
    EXPECT_TRUE(again.ok);
    const auto want = closest(key, 2);
    EXPECT_EQ(storing(key, perm->id, 2).size() >= want.size(), true);

    // Five lifetimes of the type: the permanent value is refreshed at its
    // nodes, the other one expires there.
    s.run(5min, 1s);
    const auto kept = storing(key, perm->id, 2);
    for (const auto& id : want)
        EXPECT_TRUE(kept.count(id));
    EXPECT_TRUE(storing(key, once->id, 2).empty());
    EXPECT_GE(Logs::count(logs.warnings, "sending 'refresh'"), 4 * want.size());
    EXPECT_EQ(pd.calls, 1);
    EXPECT_EQ(a.dht->getPut(key, perm->id), perm);

    std::set<Value::Id> got;
    Done gd;
    s.peers[11].dht->get(key, [&](const std::vector<std::shared_ptr<Value>>& vals) {
        for (const auto& v : vals)
            got.insert(v->id);
        return true;
    }, gd.cb(), {}, {});
    ASSERT_TRUE(s.runUntil([&] { return gd.calls > 0; }, 20000ms));
    EXPECT_EQ(got, std::set<Value::Id> {perm->id});
}

// At a storing node the refresh comes 10 seconds before the value would
// expire there: the type's lifetime less 10 seconds after the put, and as
// long again after each refresh; never a second full put.
TEST_F(Puts, PermanentValueIsRefreshedTenSecondsBeforeItExpires)
{
    settle(20);
    auto& a = s.peers[2];
    const auto key = InfoHash::get("refresh timing");
    auto& x = s.byId(s.closest(key, 1, 2).front());
    *x.sock->recording = true;
    std::vector<std::pair<net::MessageType, time_point>> heard;
    size_t seen = 0;
    auto collect = [&] {
        auto& got = *x.sock->received;
        for (; seen < got.size(); ++seen) {
            if (got[seen].from.port() != a.addr.port())
                continue;
            const auto type = net::NetworkEngine::decodeMessage(got[seen].data.data(), got[seen].data.size())->type;
            if (type == net::MessageType::AnnounceValue || type == net::MessageType::Refresh)
                heard.emplace_back(type, s.clock->now());
        }
    };
    Done done;
    a.dht->put(key, makeValue(12, "timed", MINUTE_TYPE.id), done.cb(), time_point::max(), true);
    ASSERT_TRUE(s.runUntil([&] {
        collect();
        return done.calls > 0;
    }, 20000ms));
    ASSERT_TRUE(done.ok);
    runFor(4 * MINUTE_TYPE.expiration, [&] {
        collect();
        return false;
    }, 100ms);

    ASSERT_GE(heard.size(), 4u);
    EXPECT_EQ(heard[0].first, net::MessageType::AnnounceValue);
    const auto period = MINUTE_TYPE.expiration - Dht::REANNOUNCE_MARGIN;
    for (size_t i = 1; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].first, net::MessageType::Refresh) << i;
        const auto gap = heard[i].second - heard[i - 1].second;
        EXPECT_GT(gap, period - 500ms) << i;
        EXPECT_LT(gap, period + 1s) << i;
    }
    EXPECT_TRUE(x.dht->getLocalById(key, 12));
}

TEST_F(Puts, RefreshOfALostValueIsFollowedByAFullPut)
{
    settle(20, {}, 2);
    auto& a = s.peers[2];
    const auto key = InfoHash::get("lost");
    auto perm = makeValue(20, "kept", MINUTE_TYPE.id);
    Done pd;
    a.dht->put(key, perm, pd.cb(), time_point::max(), true);
    ASSERT_TRUE(s.runUntil([&] { return pd.calls > 0; }, 20000ms));
    ASSERT_TRUE(pd.ok);
    // Between the probe and the refresh the node loses the value: its
    // answer to the refresh is 404, and the value is put again whole.
    const auto want = s.closest(key, 1, 2).front();
    auto& loser = *std::find_if(s.peers.begin(), s.peers.end(), [&](const Peer& p) { return p.id() == want; });
    ASSERT_TRUE(loser.dht->getLocalById(key, perm->id));
    size_t refreshes = 0;
    bool lost = false;
    // One handler at a time, so that the value goes after the refresh left
    // and before the node reads it.
    for (int i = 0; i < 1200 && !Logs::count(logs.errors, "returned error 404: storage not found"); ++i) {
        s.clock->advance(100ms);
        for (int idle = 0; idle < 2;) {
            s.io.restart();
            if (!s.io.poll_one()) {
                ++idle;
                s.io.run_for(std::chrono::microseconds(200));
                continue;
            }
            idle = 0;
            const auto now_refreshes = Logs::count(logs.warnings, "sending 'refresh'");
            if (!lost && now_refreshes > refreshes) {
                lost = DhtTester::storage(*loser.dht).storageRemove(key, perm->id) != nullptr;
                *loser.sock->recording = lost;
            }
            refreshes = now_refreshes;
        }
    }
    ASSERT_TRUE(lost);
    ASSERT_EQ(Logs::count(logs.errors, "returned error 404: storage not found"), 1u);
    ASSERT_TRUE(s.runUntil([&] { return loser.dht->getLocalById(key, perm->id) != nullptr; }, 5000ms));
    // What a came with after the refresh: the whole value at once, not a new probe first.
    std::vector<net::MessageType> asked;
    for (const auto& p : *loser.sock->received) {
        if (p.from.port() != a.addr.port())
            continue;
        const auto type = net::NetworkEngine::decodeMessage(p.data.data(), p.data.size())->type;
        if (type == net::MessageType::Refresh || type == net::MessageType::GetValues
            || type == net::MessageType::AnnounceValue)
            asked.push_back(type);
    }
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], net::MessageType::Refresh);
    EXPECT_EQ(asked[1], net::MessageType::AnnounceValue);
}

TEST_F(Puts, CancelPutRemovesTheValueAndTellsLocalListeners)
{
    settle(12);
    auto& a = s.peers[0];
    const auto key = InfoHash::get("cancel");
    std::vector<std::pair<Value::Id, bool>> heard;
    const auto token = a.dht->listen(key, ValueCallback([&](const std::vector<std::shared_ptr<Value>>& vals, bool expired) {
        for (const auto& v : vals)
            heard.emplace_back(v->id, expired);
        return true;
    }), {}, {});
    ASSERT_NE(token, 0u);
    auto v = makeValue(30, "v");
    Done done;
    a.dht->put(key, v, done.cb(), time_point::max(), true);
    EXPECT_EQ(a.dht->getPut(key, 30), v);
    EXPECT_TRUE(a.dht->cancelPut(key, 30));
    EXPECT_FALSE(a.dht->getLocalById(key, 30));
    EXPECT_EQ(heard, (std::vector<std::pair<Value::Id, bool>> {{30, false}, {30, true}}));
    EXPECT_TRUE(a.dht->getPut(key).empty());
    EXPECT_FALSE(a.dht->cancelPut(key, 30));
    // A cancelled announce ends without calling its done callback.
    s.run(30s);
    EXPECT_EQ(done.calls, 0);
    for (size_t i = 1; i < s.peers.size(); ++i)
        EXPECT_FALSE(s.peers[i].dht->getLocalById(key, 30));

    // A value stored here but announced by no search stays.
    DhtTester::storage(*a.dht).storageStore(key, makeValue(31, "local"), a.dht->time(), {}, false);
    EXPECT_FALSE(a.dht->cancelPut(key, 31));
    EXPECT_TRUE(a.dht->getLocalById(key, 31));
}

TEST_F(Puts, GetPutListsEachFamilyIPv4First)
{
    auto& a = s.add({}, true);
    ASSERT_TRUE(a.dht->isRunning(AF_INET6));
    const auto key = InfoHash::get("both");
    auto v = makeValue(40, "both");
    auto w = makeValue(41, "other");
    a.dht->put(key, v, DoneCallback {}, time_point::max(), true);
    a.dht->put(key, w, DoneCallback {}, time_point::max(), true);
    const auto listed = a.dht->getPut(key);
    EXPECT_EQ(listed, (std::vector<std::shared_ptr<Value>> {v, w, v, w}));
    EXPECT_EQ(a.dht->getPut(key, 41), w);
    EXPECT_FALSE(a.dht->getPut(key, 42));
    EXPECT_TRUE(a.dht->getPut(InfoHash::get("none")).empty());
    // Alone, both searches expire: permanent announces outlive that.
    s.run(10s);
    EXPECT_EQ(a.dht->getPut(key).size(), 4u);

    // Only IPv4 lists it on a node without IPv6.
    auto& b = s.add();
    b.dht->put(key, v, DoneCallback {}, time_point::max(), true);
    EXPECT_EQ(b.dht->getPut(key), (std::vector<std::shared_ptr<Value>> {v}));
}

TEST_F(Puts, ShutdownWithStopFailsPendingGetsAndAnnouncesOnce)
{
    settle(10);
    auto& a = s.peers[0];
    const auto key = InfoHash::get("stop");
    Done put1, put2, get;
    a.dht->put(key, makeValue(50, "a"), put1.cb(), time_point::max(), false);
    a.dht->put(InfoHash::get("stop2"), makeValue(51, "b"), put2.cb(), time_point::max(), true);
    int values = 0;
    a.dht->get(InfoHash::get("stop3"), [&](const std::vector<std::shared_ptr<Value>>&) {
        ++values;
        return true;
    }, get.cb(), {}, {});
    int stopped = 0;
    a.dht->shutdown([&] { ++stopped; }, true);
    EXPECT_EQ(stopped, 1);
    for (auto* d : {&put1, &put2, &get}) {
        EXPECT_EQ(d->calls, 1);
        EXPECT_FALSE(d->ok);
        EXPECT_TRUE(d->nodes.empty());
    }
    EXPECT_TRUE(a.dht->getPut(key).empty());
    EXPECT_TRUE(a.dht->getPut(InfoHash::get("stop2")).empty());
    s.run(30s);
    for (auto* d : {&put1, &put2, &get})
        EXPECT_EQ(d->calls, 1);
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(values, 0);
}

// Stopped, the node's listens vanish without a call: what the listened nodes
// store later reaches no listener.
TEST_F(Puts, ShutdownWithStopDropsListenersWithoutACall)
{
    settle(10);
    auto& a = s.peers[0];
    // A key a is not among the closest of: the holders' repair would hand
    // the values on to a otherwise, and a would store them itself.
    InfoHash key = InfoHash::get("stop listen");
    for (int i = 0; i < 1000; ++i) {
        const auto near = s.closest(key, TARGET_NODES, s.peers.size());
        if (std::find(near.begin(), near.end(), a.id()) == near.end())
            break;
        key = InfoHash::get("stop listen " + std::to_string(i));
    }
    // Nor may the holders' repair, which asks the next node past the
    // closest, hand them to a: a's listener on its own store would hear them.
    a.dht->registerType(ValueType(
        0, "stored elsewhere", std::chrono::minutes(10),
        [](InfoHash, std::shared_ptr<Value>&, const InfoHash&, const SockAddr&) { return false; },
        ValueType::DEFAULT_EDIT_POLICY));
    // As a put from another node lands on the closest nodes; a stores nothing itself.
    auto storeElsewhere = [&](const std::shared_ptr<Value>& v) {
        auto& from = s.peers[1];
        for (const auto& id : s.closest(key, TARGET_NODES, 0)) {
            auto& d = *s.byId(id).dht;
            auto sender = DhtTester::engine(d).insertNode(from.id(), from.addr);
            DhtTester::onAnnounce(d, sender, key, d.makeToken(from.addr, false), {v});
        }
    };
    std::vector<std::pair<Value::Id, bool>> heard;
    const auto token = a.dht->listen(key, ValueCallback([&](const std::vector<std::shared_ptr<Value>>& vals, bool expired) {
        for (const auto& v : vals)
            heard.emplace_back(v->id, expired);
        return true;
    }), {}, {});
    ASSERT_NE(token, 0u);
    s.run(10s);
    storeElsewhere(makeValue(52, "before"));
    ASSERT_TRUE(s.runUntil([&] { return !heard.empty(); }, 10000ms));
    s.run(2s);
    const decltype(heard) before {{52, false}};
    ASSERT_EQ(heard, before);

    int stopped = 0;
    a.dht->shutdown([&] { ++stopped; }, true);
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(heard, before);
    const auto& sr = *a.dht->searches(AF_INET).at(key);
    EXPECT_TRUE(sr.listeners.empty());
    storeElsewhere(makeValue(53, "after"));
    s.run(10min, 1s); // and past the first value's lifetime
    EXPECT_EQ(heard, before);
    EXPECT_FALSE(a.dht->getLocalById(key, 53));
    // The token is still the application's to cancel.
    EXPECT_TRUE(a.dht->cancelListen(key, token));
}

TEST_F(Puts, ShutdownWithMaintenanceHandsValuesOnAndCallsBackOnceAfterTheLast)
{
    Config cfg;
    cfg.maintain_storage = true;
    settle(16, cfg, 0);
    auto& a = s.peers[0];
    std::mt19937_64 rd(9);
    std::vector<std::pair<InfoHash, std::shared_ptr<Value>>> values;
    for (int i = 0; i < 6; ++i) {
        values.emplace_back(InfoHash::getRandom(rd), makeValue(60 + i, "kept " + std::to_string(i)));
        ASSERT_TRUE(DhtTester::storage(*a.dht).storageStore(values.back().first, values.back().second, a.dht->time(),
                                                            {}, false));
    }
    int stopped = 0;
    size_t ended_before_stop = 0;
    a.dht->shutdown([&] {
        ++stopped;
        ended_before_stop = Logs::count(logs.warnings, "ops remaining");
    }, false);
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(Logs::count(logs.warnings, "shuting down node: after storage, 6 ops"), 1u);
    ASSERT_TRUE(s.runUntil([&] { return stopped > 0; }, 20000ms));
    EXPECT_EQ(ended_before_stop, 6u);
    EXPECT_EQ(Logs::count(logs.warnings, "shuting down node: 0 ops remaining"), 1u);
    for (const auto& [key, v] : values)
        for (const auto& id : closest(key, 0))
            EXPECT_TRUE(storing(key, v->id, 0).count(id));
    s.run(30s);
    EXPECT_EQ(stopped, 1);

    // Nothing stored: the callback runs at once.
    Logs quiet;
    auto& b = s.add(cfg, false, quiet.logger());
    int b_stopped = 0;
    b.dht->shutdown([&] { ++b_stopped; }, false);
    EXPECT_EQ(b_stopped, 1);
    EXPECT_EQ(Logs::count(quiet.warnings, "shuting down node: after storage, 0 ops"), 1u);
}

} // namespace

// A node that refuses a put says so at once: the putter ends that node's
// part within a round trip, keeps the node good, and fails the put only
// when no node stored the value. An edit of a stored value with new
// content, the common update, is refused by the default edit policy.
TEST_F(Puts, RefusedEditEndsAtOnceAndKeepsTheNodesGood)
{
    settle(14);
    std::mt19937_64 rd(11);
    auto& a = s.peers[2];
    struct Case {
        const char* name;
        size_t refusing;
        bool ok;
    };
    for (const auto& c : {Case {"every node refuses", 13, false}, Case {"the three closest refuse", 3, true}}) {
        const auto key = InfoHash::getRandom(rd);
        const auto ids = s.closest(key, c.refusing, 2);
        for (const auto& id : ids) {
            auto& d = *s.byId(id).dht;
            DhtTester::storage(d).storageStore(key, makeValue(5, "old"), d.time(), std::nullopt, false);
        }
        Done done;
        a.dht->put(key, makeValue(5, "new"), done.cb(), time_point::max(), false);
        std::chrono::milliseconds took {0};
        while (done.calls == 0 && took < 15s) {
            advance(s.io, *s.clock, 10ms);
            took += 10ms;
        }
        ASSERT_EQ(done.calls, 1) << c.name;
        EXPECT_EQ(done.ok, c.ok) << c.name;
        EXPECT_LT(took, 1s) << c.name;
        s.run(2s);
        EXPECT_EQ(done.calls, 1) << c.name;
        // The refusing nodes kept their value and are good to the putter:
        // in its search and, where it holds them, in its routing table.
        const auto& sr = *a.dht->searches(AF_INET).at(key);
        EXPECT_TRUE(knownDead(sr).empty()) << c.name;
        const auto first = firstGood(sr, TARGET_NODES);
        size_t asked = 0;
        for (const auto& id : ids) {
            EXPECT_EQ(s.byId(id).dht->getLocalById(key, 5)->data, makeValue(5, "old")->data) << c.name;
            asked += std::count(first.begin(), first.end(), id);
            for (const auto& b : a.dht->buckets(AF_INET))
                for (const auto& n : b.nodes) {
                    if (n->id == id) {
                        EXPECT_FALSE(n->isExpired()) << c.name;
                    }
                }
        }
        EXPECT_EQ(asked, std::min<size_t>(c.refusing, TARGET_NODES)) << c.name;
        if (c.ok) {
            EXPECT_GE(storing(key, 5, 2).size(), TARGET_NODES - c.refusing) << c.name;
        }
    }
}
