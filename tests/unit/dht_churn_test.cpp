// Stored values under churn, on the simulated clock: nodes join close to a
// key and the old holders die without shutdown; the values move on to the
// newcomers, gets still find them, and listeners hear them once and hear of
// no expiry while the values live.
#include "dht_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace dht;
using namespace dht::test;
using namespace std::chrono_literals;

namespace {

const ValueType HOUR_TYPE(60, "hour", 1h);

class Churn : public ::testing::Test {
protected:
    void grow(size_t count, uint64_t seed)
    {
        s.settle(count, seed);
        for (auto& p : s.peers)
            p.dht->registerType(HOUR_TYPE);
    }

    /** A new node with that id, bootstrapped from a live one. */
    Peer& join(const InfoHash& id)
    {
        Config cfg;
        cfg.node_id = id;
        const auto& from = s.peers[randomLive()];
        auto& p = s.add(cfg);
        p.dht->registerType(HOUR_TYPE);
        p.dht->addBootstrap("127.0.0.1", std::to_string(from.addr.port()));
        return p;
    }

    /** The node dies as under kill -9: no shutdown, it neither hears nor sends. */
    void kill(const InfoHash& id)
    {
        auto& p = s.byId(id);
        *p.sock->deaf = true;
        dead.insert(id);
    }

    bool alive(const Peer& p) const { return !dead.count(p.id()); }

    size_t randomLive()
    {
        for (;;) {
            const auto i = std::uniform_int_distribution<size_t> {0, s.peers.size() - 1}(rd);
            if (alive(s.peers[i]))
                return i;
        }
    }

    /** An id sharing its first bytes with key: closer to it than the nodes of a small swarm. */
    InfoHash near(const InfoHash& key, size_t shared_bytes = 1)
    {
        auto id = InfoHash::getRandom(rd);
        for (size_t i = 0; i < shared_bytes; ++i)
            id[i] = key[i];
        return id;
    }

    /** The ids of the values a get from the node finds under key, on the simulated clock. */
    std::set<Value::Id> get(Peer& p, const InfoHash& key)
    {
        std::set<Value::Id> found;
        bool done = false;
        p.dht->get(
            key,
            [&](const std::vector<std::shared_ptr<Value>>& vals) {
                for (const auto& v : vals)
                    found.insert(v->id);
                return true;
            },
            [&](bool, const std::vector<std::shared_ptr<Node>>&) { done = true; }, {}, {});
        for (int i = 0; i < 60 && !done; ++i)
            s.run(1s, 250ms);
        return found;
    }

    /** Live nodes holding the value among the count live nodes closest to key. */
    size_t holders(const InfoHash& key, Value::Id id, size_t count = TARGET_NODES)
    {
        size_t n = 0;
        for (const auto& h : s.closest(key, count, s.peers.size(), dead))
            if (s.byId(h).dht->getLocalById(key, id))
                ++n;
        return n;
    }

    Swarm s;
    std::set<InfoHash> dead;
    std::mt19937_64 rd {2525};
};

/** What one listener heard of each value: how often it was added and how often expired. */
struct Heard {
    std::map<Value::Id, int> added, expired;
    ValueCallback callback()
    {
        return [this](const std::vector<std::shared_ptr<Value>>& vals, bool exp) {
            for (const auto& v : vals)
                ++(exp ? expired : added)[v->id];
            return true;
        };
    }
};

} // namespace

// The eight closest holders of a key are replaced one at a time: a new node
// joins closer to the key, then an old holder dies. When none of the first
// holders is left, the newcomers hold the value, a get finds it, and each
// listener heard it once and no expiry.
TEST_F(Churn, ClosestHoldersReplacedOneByOne)
{
    grow(30, 2501);
    const auto key = InfoHash::get("churned key");
    auto& putter = s.peers[3];
    std::vector<size_t> listeners;
    for (size_t i = 0; i < s.peers.size() && listeners.size() < 2; ++i) {
        const auto near8 = s.closest(key, TARGET_NODES, s.peers.size());
        if (i != 3 && std::find(near8.begin(), near8.end(), s.peers[i].id()) == near8.end())
            listeners.push_back(i);
    }
    std::vector<Heard> heard(listeners.size());
    for (size_t l = 0; l < listeners.size(); ++l)
        ASSERT_NE(s.peers[listeners[l]].dht->listen(key, heard[l].callback(), {}, {}), 0u);
    s.run(10s);

    auto v = std::make_shared<Value>(HOUR_TYPE.id, Blob {1, 2, 3}, 4242);
    bool put_done = false;
    putter.dht->put(key, v, [&](bool ok, const std::vector<std::shared_ptr<Node>>&) { put_done = ok; },
                    time_point::max(), false);
    s.run(20s);
    ASSERT_TRUE(put_done);
    const auto first_holders = s.closest(key, TARGET_NODES, s.peers.size());
    ASSERT_EQ(holders(key, v->id), TARGET_NODES);

    for (const auto& old : first_holders) {
        join(near(key));
        s.run(30s, 250ms);
        // The putter and the listeners stay: only holders go.
        kill(old);
        s.run(30s, 250ms);
    }
    for (const auto& old : first_holders)
        EXPECT_FALSE(alive(s.byId(old)));
    EXPECT_GE(holders(key, v->id), TARGET_NODES / 2);
    EXPECT_EQ(get(s.peers[randomLive()], key), std::set<Value::Id> {v->id});
    for (size_t l = 0; l < listeners.size(); ++l) {
        SCOPED_TRACE(l);
        EXPECT_EQ(heard[l].added, (std::map<Value::Id, int> {{v->id, 1}}));
        EXPECT_TRUE(heard[l].expired.empty());
    }
}

// A tenth of a hundred nodes replaced every 30 seconds for 10 minutes, with
// values put all along: every value still within its lifetime is found.
TEST_F(Churn, TenthReplacedEveryHalfMinuteLosesNothing)
{
    grow(100, 2502);
    struct Put {
        InfoHash key;
        Value::Id id;
        time_point until;
    };
    std::vector<Put> puts;
    std::map<Value::Id, int> put_ok;
    Value::Id next_id = 1;
    auto putSome = [&](size_t count, const ValueType& type) {
        for (size_t i = 0; i < count; ++i) {
            auto& p = s.peers[randomLive()];
            const auto key = InfoHash::get("churn value " + std::to_string(next_id));
            auto v = std::make_shared<Value>(type.id, Blob {uint8_t(next_id)}, next_id);
            puts.push_back({key, next_id++, p.dht->time() + type.expiration});
            auto* ok = &put_ok[v->id];
            p.dht->put(key, v, [ok](bool success, const std::vector<std::shared_ptr<Node>>& nodes) {
                *ok = success ? int(nodes.size()) : -1;
            }, time_point::max(), false);
        }
    };
    putSome(10, HOUR_TYPE);
    s.run(10s);
    for (int round = 0; round < 20; ++round) {
        // A put is done before its node may die: one killed at once never sent it.
        putSome(2, round % 2 ? HOUR_TYPE : ValueType::USER_DATA);
        s.run(5s, 250ms);
        for (int k = 0; k < 10; ++k)
            kill(s.peers[randomLive()].id());
        for (int k = 0; k < 10; ++k)
            join(InfoHash::getRandom(rd));
        s.run(25s, 250ms);
    }
    const auto now = s.peers[randomLive()].dht->time();
    size_t checked = 0;
    for (const auto& p : puts) {
        // A value near the end of its life may expire during the get; a put
        // that reported failure promised nothing.
        if (p.until < now + 1min || put_ok[p.id] < 0)
            continue;
        ++checked;
        SCOPED_TRACE(p.id);
        size_t anywhere = 0;
        for (auto& q : s.peers)
            if (alive(q) && q.dht->getLocalById(p.key, p.id))
                ++anywhere;
        EXPECT_EQ(get(s.peers[randomLive()], p.key), std::set<Value::Id> {p.id})
            << "live holders among the closest: " << holders(p.key, p.id) << " in 16: " << holders(p.key, p.id, 16)
            << " anywhere " << anywhere << " put " << put_ok[p.id];
    }
    EXPECT_GT(checked, 20u);
    EXPECT_GE(std::count_if(put_ok.begin(), put_ok.end(), [](const auto& p) { return p.second > 0; }) * 10,
              static_cast<long>(puts.size()) * 9);
}
