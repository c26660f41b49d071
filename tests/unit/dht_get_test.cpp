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

std::shared_ptr<Value> makeValue(Value::Id id, const std::string& data)
{
    auto v = std::make_shared<Value>(Blob(data.begin(), data.end()));
    v->id = id;
    return v;
}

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
    void grow(size_t count)
    {
        std::mt19937_64 ids(777);
        for (size_t i = 0; i < count; ++i) {
            Config cfg;
            cfg.node_id = InfoHash::getRandom(ids);
            s.add(cfg);
        }
        for (size_t i = 1; i < count; ++i)
            s.peers[i].dht->addBootstrap("127.0.0.1", std::to_string(s.peers[0].addr.port()));
        s.run(120s);
        s.meshPing();
    }

    Peer& byId(const InfoHash& id)
    {
        return *std::find_if(s.peers.begin(), s.peers.end(), [&](const Peer& p) { return p.id() == id; });
    }

    /** Stores v as a remote put would, on the count nodes closest to key other than skip. */
    std::vector<InfoHash> storeOnClosest(const InfoHash& key, const std::shared_ptr<Value>& v, size_t count,
                                         size_t skip)
    {
        auto ids = s.closest(key, count, skip);
        for (const auto& id : ids) {
            auto& d = *byId(id).dht;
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
