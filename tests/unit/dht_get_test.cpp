// Gets and queries over nodes on loopback: values stored on the closest
// nodes are got from another node, pages by id, merged over both families
// and the node's own store.
#include "dht_test_support.h"

#include <gtest/gtest.h>

#include <random>

using namespace dht;
using namespace dht::test;
using namespace std::chrono_literals;

namespace {

/** What one get saw: the values handed over, and each call of done. */
struct GetLog {
    std::vector<std::shared_ptr<Value>> values;
    std::vector<std::pair<bool, std::vector<std::shared_ptr<Node>>>> dones;

    GetCallback onValues(bool more = true)
    {
        return [this, more](const std::vector<std::shared_ptr<Value>>& vals) {
            values.insert(values.end(), vals.begin(), vals.end());
            return more;
        };
    }
    DoneCallback onDone()
    {
        return [this](bool ok, const std::vector<std::shared_ptr<Node>>& nodes) { dones.emplace_back(ok, nodes); };
    }
    size_t count(Value::Id id) const
    {
        return std::count_if(values.begin(), values.end(), [&](const auto& v) { return v->id == id; });
    }
};

/** A settled swarm of nodes with fixed ids, as a long-running network would be. */
class GetSwarm : public ::testing::Test {
protected:
    void grow(size_t count) { s.settle(count, 777); }

    /** Stores v as a remote put would, on the count nodes closest to key other than skip. */
    std::vector<InfoHash> storeOnClosest(const InfoHash& key, const std::shared_ptr<Value>& v, size_t count,
                                         size_t skip)
    {
        auto ids = s.closest(key, count, skip);
        for (const auto& id : ids) {
            auto& d = *s.byId(id).dht;
            DhtTester::storage(d).storageStore(key, v, d.time(), std::nullopt, false);
        }
        return ids;
    }

    bool waitDone(const GetLog& log) { return s.runUntil([&] { return !log.dones.empty(); }, 20000ms); }

    Swarm s;
};

} // namespace

TEST_F(GetSwarm, ValueStoredOnTheClosestIsGotOnceFromAnotherNode)
{
    grow(20);
    std::mt19937_64 rd(1);
    const auto key = InfoHash::getRandom(rd);
    const auto v = makeValue(42, "hello");
    storeOnClosest(key, v, 8, 0);
    GetLog log;
    s.peers[0].dht->get(key, log.onValues(), log.onDone(), {}, {});
    ASSERT_TRUE(waitDone(log));
    s.run(5s);
    EXPECT_EQ(log.count(42), 1u);
    ASSERT_EQ(log.dones.size(), 1u);
    EXPECT_TRUE(log.dones[0].first);
    EXPECT_FALSE(log.dones[0].second.empty());
}

// A query hands over field indexes: each distinct index once, although every
// storing node answers with it.
TEST_F(GetSwarm, QueryGivesEachFieldIndexOnce)
{
    grow(20);
    std::mt19937_64 rd(2);
    const auto key = InfoHash::getRandom(rd);
    storeOnClosest(key, makeValue(7, "seven"), 8, 0);
    storeOnClosest(key, makeValue(9, "nine"), 8, 0);
    std::vector<std::shared_ptr<FieldValueIndex>> fields;
    GetLog log;
    s.peers[0].dht->query(
        key,
        [&](const std::vector<std::shared_ptr<FieldValueIndex>>& f) {
            fields.insert(fields.end(), f.begin(), f.end());
            return true;
        },
        log.onDone(), Query(Select {}.field(Value::Field::Id)));
    ASSERT_TRUE(waitDone(log));
    s.run(5s);
    std::multiset<uint64_t> ids;
    for (const auto& f : fields) {
        ASSERT_EQ(f->index.size(), 1u);
        ids.insert(f->index.at(Value::Field::Id).intValue);
    }
    EXPECT_EQ(ids, (std::multiset<uint64_t> {7, 9}));
    ASSERT_EQ(log.dones.size(), 1u);
    EXPECT_TRUE(log.dones[0].first);
}

namespace {
std::string format(char const* f, va_list args)
{
    char buf[1024];
    va_list copy;
    va_copy(copy, args);
    vsnprintf(buf, sizeof(buf), f, copy);
    va_end(copy);
    return buf;
}
} // namespace

// A get of whole values asks each node first for the ids, then for each of
// those values by id, once per node.
TEST_F(GetSwarm, GetsPageByIdOneRequestPerIdAndNode)
{
    grow(20);
    std::mt19937_64 rd(3);
    const auto key = InfoHash::getRandom(rd);
    const std::vector<Value::Id> vids {11, 12, 13};
    for (auto id : vids)
        storeOnClosest(key, makeValue(id, "v" + std::to_string(id)), 8, 0);
    std::vector<std::string> sent;
    s.peers[0].dht->setLoggers({}, {}, [&](char const* f, va_list a) {
        if (std::string(f) == "[search %s] [node %s] sending %s")
            sent.emplace_back(format(f, a));
    });
    GetLog log;
    s.peers[0].dht->get(key, log.onValues(), log.onDone(), {}, {});
    ASSERT_TRUE(waitDone(log));
    s.run(5s);
    for (auto id : vids)
        EXPECT_EQ(log.count(id), 1u) << id;

    const auto id_query = Query(Select {}.field(Value::Field::Id), Where {}).toString();
    auto endsWith = [](const std::string& line, const std::string& tail) {
        return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    size_t id_queries = 0;
    std::map<Value::Id, size_t> by_id;
    std::set<std::string> lines;
    for (const auto& line : sent) {
        EXPECT_TRUE(lines.insert(line).second) << "sent twice: " << line;
        if (endsWith(line, id_query)) {
            ++id_queries;
            continue;
        }
        bool known = false;
        for (auto id : vids)
            if (endsWith(line, Query(Select {}, Where {}.id(id)).toString())) {
                ++by_id[id];
                known = true;
                // Each value query follows the id query to the same node.
                const auto node_part = line.substr(0, line.rfind("] sending") + 1);
                EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::string& l) {
                    return l.rfind(node_part, 0) == 0 && endsWith(l, id_query);
                })) << line;
            }
        EXPECT_TRUE(known) << line;
    }
    EXPECT_GE(id_queries, 8u);
    for (auto id : vids) {
        EXPECT_GE(by_id[id], 1u) << id;
        EXPECT_LE(by_id[id], 8u) << id; // only the nodes that store it name it
    }
}

// The node's own values come first, at once; a callback that has enough of
// them ends the get there: done once, with true and no node, and nothing
// the network brings later is handed over.
TEST_F(GetSwarm, LocalValuesFirstAndDoneAtOnceWhenTheyAreEnough)
{
    grow(12);
    std::mt19937_64 rd(4);
    const auto key = InfoHash::getRandom(rd);
    storeOnClosest(key, makeValue(5, "remote"), 8, 0);
    auto& p = s.peers[0];
    DhtTester::storage(*p.dht).storageStore(key, makeValue(6, "local"), p.dht->time(), std::nullopt, false);
    GetLog log;
    p.dht->get(key, log.onValues(false), log.onDone(), {}, {});
    ASSERT_EQ(log.values.size(), 1u);
    EXPECT_EQ(log.values[0]->id, 6u);
    ASSERT_EQ(log.dones.size(), 1u);
    EXPECT_TRUE(log.dones[0].first);
    EXPECT_TRUE(log.dones[0].second.empty());
    s.run(10s);
    EXPECT_EQ(log.values.size(), 1u);
    EXPECT_EQ(log.dones.size(), 1u);

    // Wanting more, the local value comes first and the remote one follows.
    GetLog more;
    p.dht->get(key, more.onValues(), more.onDone(), {}, {});
    ASSERT_EQ(more.values.size(), 1u);
    EXPECT_TRUE(more.dones.empty());
    ASSERT_TRUE(waitDone(more));
    ASSERT_EQ(more.values.size(), 2u);
    EXPECT_EQ(more.values[1]->id, 5u);
    EXPECT_TRUE(more.dones[0].first);
}

namespace {
/** One node with a silent peer in its search: the replies the test hands it are the only ones. */
struct OneSearch {
    OneSearch()
    {
        auto& quiet = s.add();
        *quiet.sock->deaf = true;
        auto& p = s.add();
        d = p.dht.get();
        peer = DhtTester::engine(*d).insertNode(quiet.id(), quiet.addr);
    }
    std::shared_ptr<Dht::Search> get(const InfoHash& key, GetLog& log, Where w = {})
    {
        auto q = std::make_shared<Query>(Select {}, std::move(w));
        auto f = q->where.getFilter();
        auto sr = d->search(key, AF_INET, log.onValues(), {}, log.onDone(), f, q);
        sr->insertNode(peer, d->time(), {});
        queries.emplace_back(q);
        return sr;
    }
    void reply(const std::shared_ptr<Dht::Search>& sr, const std::shared_ptr<Query>& q,
               std::vector<std::shared_ptr<Value>> values, Blob token = Blob {1, 2, 3})
    {
        net::RequestAnswer a;
        a.ntoken = std::move(token);
        a.values = std::move(values);
        DhtTester::searchNodeGetDone(*d, peer, std::move(a), sr, q);
    }
    Swarm s;
    Dht* d {};
    std::shared_ptr<Node> peer;
    std::vector<std::shared_ptr<Query>> queries;
};
} // namespace

TEST(GetReplies, BroaderReplyMarksNarrowerGetsDone)
{
    OneSearch o;
    const InfoHash key = InfoHash::get("broader");
    GetLog all, five;
    auto sr = o.get(key, all);
    o.get(key, five, Where {}.id(5));
    o.reply(sr, o.queries[0], {makeValue(5, "five"), makeValue(6, "six")});
    auto* sn = sr->getNode(o.peer);
    ASSERT_TRUE(sn);
    const auto narrow = sn->get_requests.find(o.queries[1]);
    ASSERT_NE(narrow, sn->get_requests.end());
    EXPECT_TRUE(narrow->second->cancelled());
    // The narrower get saw its value through its own filter, and is done
    // with that node: its only good node.
    ASSERT_EQ(five.values.size(), 1u);
    EXPECT_EQ(five.values[0]->id, 5u);
    EXPECT_EQ(all.values.size(), 2u);
    o.s.run(1ms, 1ms);
    ASSERT_EQ(five.dones.size(), 1u);
    EXPECT_TRUE(five.dones[0].first);
}

TEST(GetReplies, ReplyWithoutTokenBlacklistsAndDeliversNothing)
{
    OneSearch o;
    GetLog log;
    auto sr = o.get(InfoHash::get("no token"), log);
    o.reply(sr, o.queries[0], {makeValue(1, "one")}, Blob {});
    EXPECT_TRUE(log.values.empty());
    EXPECT_TRUE(o.peer->isExpired());
    EXPECT_TRUE(DhtTester::engine(*o.d).isNodeBlacklisted(o.peer->getAddr()));
}

TEST(GetReplies, EqualValueAgainIsNotHandedOverButChangedOneIs)
{
    OneSearch o;
    GetLog log;
    const auto key = InfoHash::get("again");
    o.d->get(key, log.onValues(), log.onDone(), {}, {});
    auto sr = o.d->searches(AF_INET).at(key);
    sr->insertNode(o.peer, o.d->time(), {});
    const auto q = sr->gets.begin()->second.query;
    o.reply(sr, q, {makeValue(1, "one")});
    o.reply(sr, q, {makeValue(1, "one")}); // another object, equal content
    EXPECT_EQ(log.values.size(), 1u);
    o.reply(sr, q, {makeValue(1, "uno")});
    ASSERT_EQ(log.values.size(), 2u);
    EXPECT_EQ(log.values[1]->data, makeValue(1, "uno")->data);
    o.reply(sr, q, {makeValue(1, "uno")});
    EXPECT_EQ(log.values.size(), 2u);
}

// On a node of both families each family's search gets the value: it is
// handed over once, and done reports once with both families' nodes.
TEST(GetFamilies, BothFamiliesResultsCombined)
{
    Swarm s;
    s.settle(12, 99, true);
    if (s.peers[0].dht->getStatus(AF_INET6) != NodeStatus::Connected)
        GTEST_SKIP() << "no IPv6 loopback here";
    const auto key = InfoHash::get("both families");
    const auto v = makeValue(3, "both");
    for (auto& p : s.peers)
        if (&p != &s.peers[0])
            DhtTester::storage(*p.dht).storageStore(key, v, p.dht->time(), std::nullopt, false);
    GetLog log;
    s.peers[0].dht->get(key, log.onValues(), log.onDone(), {}, {});
    ASSERT_TRUE(s.runUntil([&] { return !log.dones.empty(); }, 20000ms));
    s.run(5s);
    EXPECT_EQ(log.count(3), 1u);
    ASSERT_EQ(log.dones.size(), 1u);
    EXPECT_TRUE(log.dones[0].first);
    size_t v4 = 0, v6 = 0;
    for (const auto& n : log.dones[0].second)
        (n->getFamily() == AF_INET ? v4 : v6)++;
    EXPECT_GE(v4, 8u);
    EXPECT_GE(v6, 8u);
}

namespace {
std::shared_ptr<FieldValueIndex> index(std::map<Value::Field, uint64_t> entries)
{
    auto f = std::make_shared<FieldValueIndex>();
    for (const auto& [field, n] : entries)
        f->index.emplace(field, FieldValue(field, n));
    return f;
}
} // namespace

// A query hands over an index only when no kept index holds it; one that
// holds a kept index takes its place, so the narrower one does not hide it.
TEST(GetReplies, QueryKeepsTheBroadestIndexes)
{
    OneSearch o;
    const auto key = InfoHash::get("query");
    auto& p = o.s.peers.back();
    DhtTester::storage(*p.dht).storageStore(key, makeValue(4, "local"), p.dht->time(), std::nullopt, false);
    std::vector<std::shared_ptr<FieldValueIndex>> got;
    GetLog log;
    o.d->query(
        key,
        [&](const std::vector<std::shared_ptr<FieldValueIndex>>& f) {
            got.insert(got.end(), f.begin(), f.end());
            return true;
        },
        log.onDone(), Query(Select {}.field(Value::Field::Id)));
    // The local value first, as the index of the selected fields.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->index.at(Value::Field::Id).intValue, 4u);

    auto sr = o.d->searches(AF_INET).at(key);
    sr->insertNode(o.peer, o.d->time(), {});
    const auto q = sr->gets.begin()->second.query;
    struct Step {
        std::map<Value::Field, uint64_t> index;
        bool handed;
    };
    const std::vector<Step> steps {
        {{{Value::Field::Id, 4}}, false},                             // the local one again
        {{{Value::Field::Id, 1}}, true},                              // new
        {{{Value::Field::Id, 1}}, false},                             // equal to a kept one
        {{{Value::Field::Id, 1}, {Value::Field::SeqNum, 2}}, true},   // holds a kept one: replaces it
        {{{Value::Field::Id, 1}}, false},                             // held by the kept broader one
        {{{Value::Field::Id, 1}, {Value::Field::SeqNum, 2}}, false},  // equal to the broader one
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto before = got.size();
        net::RequestAnswer a;
        a.ntoken = {1};
        a.fields = {index(steps[i].index)};
        DhtTester::searchNodeGetDone(*o.d, o.peer, std::move(a), sr, q);
        EXPECT_EQ(got.size() - before, steps[i].handed ? 1u : 0u) << "step " << i;
    }
}

// Nothing that goes wrong inside a get leaves it: the get fails, once.
TEST(GetReplies, ThrowingCallbackFailsTheGetOnce)
{
    OneSearch o;
    const auto key = InfoHash::get("throws");
    auto& p = o.s.peers.back();
    DhtTester::storage(*p.dht).storageStore(key, makeValue(4, "local"), p.dht->time(), std::nullopt, false);
    GetLog log;
    EXPECT_NO_THROW(o.d->get(
        key, [](const std::vector<std::shared_ptr<Value>>&) -> bool { throw std::runtime_error("callback"); },
        log.onDone(), {}, {}));
    o.s.run(2s);
    ASSERT_EQ(log.dones.size(), 1u);
    EXPECT_FALSE(log.dones[0].first);

    // Also when the values come from the network, long after the call.
    GetLog later;
    const auto other = InfoHash::get("throws later");
    o.d->get(
        other, [](const std::vector<std::shared_ptr<Value>>&) -> bool { throw std::runtime_error("callback"); },
        later.onDone(), {}, {});
    auto sr = o.d->searches(AF_INET).at(other);
    sr->insertNode(o.peer, o.d->time(), {});
    EXPECT_NO_THROW(o.reply(sr, sr->gets.begin()->second.query, {makeValue(9, "nine")}));
    o.s.run(2s);
    ASSERT_EQ(later.dones.size(), 1u);
    EXPECT_FALSE(later.dones[0].first);
}

// The same for a query: on the local batch and on a reply from the network,
// the throw itself ends the query, once.
TEST(GetReplies, ThrowingQueryCallbackFailsTheQueryOnce)
{
    OneSearch o;
    auto& p = o.s.peers.back();
    int calls = 0;
    auto throwing = [&calls](const std::vector<std::shared_ptr<FieldValueIndex>>&) -> bool {
        ++calls;
        throw std::runtime_error("callback");
    };
    const auto key = InfoHash::get("query throws");
    DhtTester::storage(*p.dht).storageStore(key, makeValue(4, "local"), p.dht->time(), std::nullopt, false);
    GetLog log;
    EXPECT_NO_THROW(o.d->query(key, throwing, log.onDone(), Query(Select {}.field(Value::Field::Id))));
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(log.dones.size(), 1u);
    EXPECT_FALSE(log.dones[0].first);
    o.s.run(2s);
    EXPECT_EQ(log.dones.size(), 1u);

    GetLog later;
    const auto other = InfoHash::get("query throws later");
    o.d->query(other, throwing, later.onDone(), Query(Select {}.field(Value::Field::Id)));
    ASSERT_TRUE(later.dones.empty());
    auto sr = o.d->searches(AF_INET).at(other);
    sr->insertNode(o.peer, o.d->time(), {});
    net::RequestAnswer a;
    a.ntoken = {1};
    a.fields = {index({{Value::Field::Id, 9}})};
    EXPECT_NO_THROW(DhtTester::searchNodeGetDone(*o.d, o.peer, std::move(a), sr, sr->gets.begin()->second.query));
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(later.dones.size(), 1u);
    EXPECT_FALSE(later.dones[0].first);
    o.s.run(2s);
    EXPECT_EQ(later.dones.size(), 1u);
}

TEST(GetReplies, ZeroKeyFailsAtOnce)
{
    OneSearch o;
    GetLog get, query;
    o.d->get(InfoHash {}, get.onValues(), get.onDone(), {}, {});
    o.d->query(InfoHash {}, [](const auto&) { return true; }, query.onDone(), Query {});
    for (auto* l : {&get, &query}) {
        ASSERT_EQ(l->dones.size(), 1u);
        EXPECT_FALSE(l->dones[0].first);
    }
    EXPECT_TRUE(o.d->searches(AF_INET).empty());
}

// An empty value callback is no callback: the operation still runs to its
// end and reports success, with values found locally and on the network.
TEST_F(GetSwarm, EmptyCallbacksMeanNoCallback)
{
    grow(12);
    std::mt19937_64 rd(8);
    const auto key = InfoHash::getRandom(rd);
    storeOnClosest(key, makeValue(42, "remote"), 8, 0);
    auto& d = *s.peers[0].dht;
    DhtTester::storage(d).storageStore(key, makeValue(4, "local"), d.time(), std::nullopt, false);
    GetLog get, simple, query;
    d.get(key, GetCallback {}, get.onDone(), {}, {});
    d.get(key, GetCallbackSimple {}, simple.onDone(), {}, {});
    d.query(key, QueryCallback {}, query.onDone(), Query(Select {}.field(Value::Field::Id)));
    for (auto* l : {&get, &simple, &query}) {
        ASSERT_TRUE(waitDone(*l));
    }
    s.run(2s);
    for (auto* l : {&get, &simple, &query}) {
        ASSERT_EQ(l->dones.size(), 1u);
        EXPECT_TRUE(l->dones[0].first);
    }
    // A listen without callback takes values without complaint.
    const auto token = d.listen(key, GetCallback {}, {}, {});
    EXPECT_NE(token, 0u);
    s.peers[5].dht->put(key, makeValue(43, "later"), DoneCallback {}, time_point::max(), false);
    s.run(5s);
    EXPECT_TRUE(d.cancelListen(key, token));
    // The node is still good for a get with a callback afterwards.
    GetLog after;
    d.get(key, after.onValues(), after.onDone(), {}, {});
    ASSERT_TRUE(waitDone(after));
    EXPECT_EQ(after.count(42), 1u);
    EXPECT_EQ(after.count(43), 1u);
    EXPECT_TRUE(after.dones[0].first);
}

// Answers to an address that has not yet shown it receives are held to a
// little more than it sent: a node that has just joined still gets a large
// value on its first get, once it has answered the holders' pings.
TEST_F(GetSwarm, FreshNodeGetsALargeValueOnItsFirstGet)
{
    grow(6);
    const auto key = InfoHash::get("large");
    const auto v = std::make_shared<Value>(0, Blob(60000, 7), 1);
    storeOnClosest(key, v, 8, s.peers.size());
    auto& fresh = s.add();
    fresh.dht->addBootstrap("127.0.0.1", std::to_string(s.peers[0].addr.port()));
    ASSERT_TRUE(s.runUntil([&] { return fresh.dht->getStatus(AF_INET) == NodeStatus::Connected; }, 10000ms));
    GetLog log;
    fresh.dht->get(key, log.onValues(), log.onDone(), {}, {});
    for (int i = 0; i < 100 && log.dones.empty(); ++i)
        s.run(250ms, 250ms);
    ASSERT_TRUE(waitDone(log));
    EXPECT_TRUE(log.dones.front().first);
    ASSERT_EQ(log.count(1), 1u);
    EXPECT_EQ(log.values.front()->data, v->data);
}
