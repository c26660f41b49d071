// Storage maintenance: which values a node hands on, to which family, and
// when it drops them.
#include "dht_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace dht;
using namespace dht::test;
using namespace std::chrono_literals;

namespace {

struct Announced {
    Value::Id id;
    sa_family_t af;
    DoneCallback done;
};

class Maintenance : public ::testing::Test {
protected:
    void make(Config cfg = {}, bool ipv6 = true)
    {
        cfg.node_id = InfoHash("8000000000000000000000000000000000000000");
        node = &s.add(cfg, ipv6);
        dht().registerType(ValueType(60, "hour", 1h));
        DhtTester::watchAnnounces(dht(), [this](const InfoHash&, sa_family_t af, const std::shared_ptr<Value>& v,
                                                DoneCallback done, time_point, bool) {
            announced.push_back({v->id, af, std::move(done)});
            return true;
        });
    }
    Dht& dht() { return *node->dht; }

    /** Eight good nodes of the family, closer to key than this node or farther. */
    void nodes(sa_family_t af, bool closer)
    {
        const auto now = dht().time();
        for (int i = 0; i < 8; ++i) {
            InfoHash id;
            id[0] = closer ? 0x00 : 0xff;
            id[19] = static_cast<uint8_t>(i + 1);
            const auto addr = af == AF_INET
                ? udp::endpoint(LOOPBACK4, static_cast<unsigned short>(43000 + i))
                : udp::endpoint(asio::ip::make_address("::1"), static_cast<unsigned short>(43100 + i));
            auto n = std::make_shared<Node>(id, addr, rd);
            n->time = n->reply_time = now;
            DhtTester::onNewNode(dht(), n, 2);
        }
    }
    void store(Value::Id id, ValueType::Id type, std::chrono::minutes age)
    {
        auto v = std::make_shared<Value>();
        v->id = id;
        v->type = type;
        v->data = {1};
        ASSERT_TRUE(DhtTester::storage(dht()).storageStore(key, v, dht().time() - age, std::nullopt, false));
    }
    std::vector<std::pair<Value::Id, sa_family_t>> what() const
    {
        std::vector<std::pair<Value::Id, sa_family_t>> out;
        for (const auto& a : announced)
            out.emplace_back(a.id, a.af);
        return out;
    }

    Swarm s;
    Peer* node {};
    std::mt19937_64 rd {3};
    std::vector<Announced> announced;
    /** Close to the zero id, far from the node's own. */
    const InfoHash key {InfoHash("0000000000000000000000000000000000000001")};
};

} // namespace

TEST_F(Maintenance, AmongTheClosestNothingIsHandedOn)
{
    make();
    nodes(AF_INET, false);
    store(1, 60, 0min);
    EXPECT_EQ(DhtTester::maintainStorage(dht(), key, false), 0u);
    EXPECT_TRUE(announced.empty());
    EXPECT_TRUE(dht().getLocalById(key, 1));
}

// A value with little life left is handed on too: dropped here without a
// copy elsewhere it would be lost before its time.
TEST_F(Maintenance, ValuesWithLittleLifeLeftAreHandedOnToo)
{
    make();
    nodes(AF_INET, true);
    store(1, 0, 5min);  // 10-minute type, 5 minutes left
    store(2, 60, 5min); // 55 minutes left
    EXPECT_EQ(DhtTester::maintainStorage(dht(), key, false), 2u);
    EXPECT_EQ(what(), (std::vector<std::pair<Value::Id, sa_family_t>> {{1, AF_INET}, {2, AF_INET}}));
    // IPv6 knows no node: it still wants the data, which stays.
    EXPECT_TRUE(dht().getLocalById(key, 1));
    EXPECT_TRUE(dht().getLocalById(key, 2));
}

TEST_F(Maintenance, HandedOnInBothFamiliesIsDropped)
{
    make();
    nodes(AF_INET, true);
    nodes(AF_INET6, true);
    store(1, 60, 0min);
    EXPECT_EQ(DhtTester::maintainStorage(dht(), key, false), 2u);
    EXPECT_EQ(what(), (std::vector<std::pair<Value::Id, sa_family_t>> {{1, AF_INET}, {1, AF_INET6}}));
    EXPECT_FALSE(dht().getLocalById(key, 1));
    EXPECT_EQ(dht().getStoreSize(), std::make_pair(size_t(0), size_t(0)));
}

TEST_F(Maintenance, ValuesThatCouldNotBeHandedOnStay)
{
    make();
    nodes(AF_INET, true);
    nodes(AF_INET6, true);
    store(1, 60, 0min);
    DhtTester::watchAnnounces(dht(), [](const InfoHash&, sa_family_t, const std::shared_ptr<Value>&, DoneCallback,
                                        time_point, bool) { return false; });
    EXPECT_EQ(DhtTester::maintainStorage(dht(), key, false), 0u);
    EXPECT_TRUE(dht().getLocalById(key, 1));
}

TEST_F(Maintenance, ShutdownHandsEverythingOnWhereNodesAreAndWaitsForIt)
{
    Config cfg;
    cfg.maintain_storage = true;
    make(cfg);
    // The node is among the closest, and the value nearly expired: forced, both go.
    nodes(AF_INET, false);
    store(1, 0, 8min);
    store(2, 60, 0min);
    bool stopped = false;
    dht().shutdown([&] { stopped = true; }, false);
    EXPECT_EQ(what(), (std::vector<std::pair<Value::Id, sa_family_t>> {{1, AF_INET}, {2, AF_INET}}));
    // IPv6 has no node: the values stay.
    EXPECT_TRUE(dht().getLocalById(key, 1));
    EXPECT_TRUE(dht().getLocalById(key, 2));
    EXPECT_FALSE(stopped);
    announced[0].done(true, {});
    EXPECT_FALSE(stopped);
    announced[1].done(false, {});
    EXPECT_TRUE(stopped);
}
