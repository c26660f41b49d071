/*
 * Tests a cache that hands out shared node objects by id and address family while itself holding
 * them only weakly. The fixture supplies a seeded generator, a cache and one fixed instant, so
 * ages are made by setting a node's times back, not by waiting. What a test does with a returned
 * pointer matters: a kept one is a live node, a discarded one leaves a dead entry that still
 * counts in the size. From there the tests cover address changes, the sweep of dead entries,
 * nearest-first lookup, revival of expired nodes and the cache's end.
 */
#include <lorvane/node.h>
#include <lorvane/node_cache.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using asio::ip::udp;
using dht::InfoHash;
using dht::Node;
using dht::NodeCache;

namespace {

// The other bytes stay as a default id has them, so two ids made here differ in the first byte
// alone and their XOR distance can be read from it.
InfoHash idWithFirstByte(uint8_t b)
{
    InfoHash id;
    id[0] = b;
    return id;
}

udp::endpoint ep4(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }
udp::endpoint ep6(unsigned short port) { return {asio::ip::make_address("::1"), port}; }

class NodeCacheTest : public ::testing::Test {
protected:
    // Must stay above the cache, which is constructed from it: members are initialised in
    // declaration order. The fixed seed repeats the same ids on each run.
    std::mt19937_64 rd {7};
    NodeCache cache {rd};
    // One instant serves as the time of every lookup through get(), so an age such as now - 5min
    // is exact however long the test runs.
    const NodeCache::time_point now = std::chrono::steady_clock::now();

    std::shared_ptr<Node> get(const InfoHash& id, const udp::endpoint& ep, bool confirm = true, bool client = false)
    {
        return cache.getNode(id, ep, now, confirm, client);
    }
};

std::vector<uint8_t> firstBytes(const std::vector<std::shared_ptr<Node>>& nodes)
{
    std::vector<uint8_t> out;
    for (const auto& n : nodes)
        out.push_back(n->id[0]);
    return out;
}

} // namespace

TEST_F(NodeCacheTest, OneObjectPerIdAndFamily)
{
    const auto id = idWithFirstByte(0x01);
    auto a4 = get(id, ep4(1000));
    auto b4 = get(id, ep4(1000), false);
    auto a6 = get(id, ep6(1000));
    EXPECT_EQ(a4, b4);
    EXPECT_NE(a4, a6);
    EXPECT_EQ(a4, cache.getNode(id, AF_INET));
    EXPECT_EQ(a6, cache.getNode(id, AF_INET6));
    // This lookup without an endpoint does not create: an unknown id gives null, and the IPv4 size
    // checked next is still 1.
    EXPECT_EQ(nullptr, cache.getNode(idWithFirstByte(0x02), AF_INET));
    EXPECT_EQ(1u, cache.size(AF_INET));
    EXPECT_EQ(1u, cache.size(AF_INET6));
    EXPECT_EQ(1u, cache.size(0)); // any family but IPv4 is the IPv6 map

    // The client flag is fixed when the node is made.
    EXPECT_FALSE(get(id, ep4(1000), true, true)->isClient());
}

TEST_F(NodeCacheTest, ZeroIdIsNeverCached)
{
    // Both nodes are held at the same time, so unequal pointers mean two objects and not one
    // address used twice.
    auto a = get(InfoHash(), ep4(1000));
    auto b = get(InfoHash(), ep4(1000));
    EXPECT_NE(a, b);
    EXPECT_EQ(0u, cache.size(AF_INET));
    EXPECT_FALSE(a->id);
}

TEST_F(NodeCacheTest, EndpointMovesOnlyWhenConfirmedOrOld)
{
    struct Case {
        std::chrono::minutes heard_ago;
        bool confirm;
        bool moves;
    };
    const std::vector<Case> cases {
        {5min, false, false},
        {5min, true, true},
        {11min, false, true},
        {11min, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.heard_ago.count()) + " min, confirm " + std::to_string(c.confirm));
        const auto id = InfoHash::getRandom(rd);
        auto node = get(id, ep4(1000));
        // Sets the last-heard time back. At 5 minutes an unconfirmed port 2000 is refused and 1000
        // stays; at 11 minutes the node is old and the same unconfirmed port is taken.
        node->setTime(now - c.heard_ago);
        auto again = get(id, ep4(2000), c.confirm);
        // A move changes the existing object, so whoever already holds the node sees the new
        // address.
        EXPECT_EQ(node, again);
        EXPECT_EQ(c.moves ? ep4(2000) : ep4(1000), node->getAddr());
    }
}

TEST_F(NodeCacheTest, EntriesAreWeak)
{
    const auto id = idWithFirstByte(0x03);
    auto node = get(id, ep4(1000));
    get(idWithFirstByte(0x04), ep4(1001)); // dropped at once, entry stays
    // The size counts entries, dead ones included: one live node and one already gone make 2.
    EXPECT_EQ(2u, cache.size(AF_INET));

    std::weak_ptr<Node> watch = node;
    node.reset();
    EXPECT_TRUE(watch.expired()); // the cache did not keep it alive
    EXPECT_EQ(nullptr, cache.getNode(id, AF_INET));
    // Looking up the dead id erased its entry, which takes the size from 2 to 1. What remains is
    // the other dead entry, which nobody has looked up.
    EXPECT_EQ(1u, cache.size(AF_INET));

    // A new node is made for an id whose node is gone.
    auto fresh = get(id, ep4(1002));
    EXPECT_EQ(ep4(1002), fresh->getAddr());
}

TEST_F(NodeCacheTest, SweepRunsEvery1025Insertions)
{
    // The returned pointer dies at the end of the statement, so each call leaves one dead entry
    // behind.
    auto insertDropped = [&](size_t n) {
        for (size_t i = 0; i < n; ++i)
            get(InfoHash::getRandom(rd), ep4(1000));
    };
    insertDropped(dht::CLEANUP_MAX_NODES);
    EXPECT_EQ(dht::CLEANUP_MAX_NODES, cache.size(AF_INET));

    // The 1025th insertion sweeps 1024 of the 1025 entries; only the new
    // node is alive, so at most one dead entry can be left.
    auto live = get(InfoHash::getRandom(rd), ep4(1000));
    EXPECT_LE(cache.size(AF_INET), 2u);
    EXPECT_NE(nullptr, cache.getNode(live->id, AF_INET));

    // This is 1 or 2, depending on whether the one entry the sweep left out was the live node or a
    // dead one. Later bounds are therefore relative to it.
    const size_t base = cache.size(AF_INET);
    insertDropped(dht::CLEANUP_MAX_NODES);
    EXPECT_EQ(base + dht::CLEANUP_MAX_NODES, cache.size(AF_INET));
    // This sweep sees base + 1025 entries and visits 1024 of them; the two
    // live nodes and the unvisited ones may remain.
    insertDropped(1);
    // Of base + 1025 entries, 1024 are visited and base + 1 are not; adding the two live nodes
    // gives base + 3.
    EXPECT_LE(cache.size(AF_INET), base + 3);
    EXPECT_NE(nullptr, cache.getNode(live->id, AF_INET));
}

TEST_F(NodeCacheTest, CachedNodesWalkOutwardFromTheTarget)
{
    auto n10 = get(idWithFirstByte(0x10), ep4(1));
    auto n20 = get(idWithFirstByte(0x20), ep4(2));
    auto n80 = get(idWithFirstByte(0x80), ep4(3));
    // Not usable: expired, client, or gone.
    auto n21 = get(idWithFirstByte(0x21), ep4(4));
    // Its id equals the first target, so it would head the list if expired nodes were not skipped.
    n21->setExpired();
    auto n22 = get(idWithFirstByte(0x22), ep4(5), true, true);
    get(idWithFirstByte(0x23), ep4(6));

    struct Case {
        uint8_t target;
        size_t count;
        std::vector<uint8_t> expected;
    };
    // The expected orders agree with XOR distance. From 0x21, the id 0x20 is 0x01 away, 0x10 is
    // 0x31 and 0x80 is 0xa1. From 0xff, 0x80 is 0x7f away, 0x20 is 0xdf and 0x10 is 0xef. A count
    // above the number of usable nodes returns what there is.
    const std::vector<Case> cases {
        {0x21, 3, {0x20, 0x10, 0x80}},
        {0x21, 100, {0x20, 0x10, 0x80}},
        {0x21, 1, {0x20}},
        {0x21, 0, {}},
        {0x00, 2, {0x10, 0x20}},
        {0xff, 3, {0x80, 0x20, 0x10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("target " + std::to_string(c.target) + " count " + std::to_string(c.count));
        EXPECT_EQ(c.expected, firstBytes(cache.getCachedNodes(idWithFirstByte(c.target), AF_INET, c.count)));
    }
    EXPECT_TRUE(cache.getCachedNodes(idWithFirstByte(0x21), AF_INET6, 8).empty());
}

TEST_F(NodeCacheTest, ClearBadNodesRevivesLiveNodesAndDropsDeadOnes)
{
    // The same id lives in both families, so the checks below show which map a call touched.
    auto n4 = get(idWithFirstByte(0x06), ep4(1));
    auto n6 = get(idWithFirstByte(0x06), ep6(1));
    get(idWithFirstByte(0x05), ep4(2));
    for (auto& n : {n4, n6}) {
        n->reply_time = now;
        n->setExpired();
    }

    // Clearing one family revives n6 and forgets its reply time, while the IPv4 map keeps its
    // expired node and its dead entry.
    cache.clearBadNodes(AF_INET6);
    EXPECT_TRUE(n4->isExpired());
    EXPECT_FALSE(n6->isExpired());
    EXPECT_EQ(Node::time_point::min(), n6->getReplyTime());
    EXPECT_EQ(2u, cache.size(AF_INET));

    n6->setExpired();
    // Family 0 covers both maps here, unlike in size(0), which reads the IPv6 one. The dead 0x05
    // entry goes, leaving one in IPv4.
    cache.clearBadNodes(0);
    EXPECT_FALSE(n4->isExpired());
    EXPECT_FALSE(n6->isExpired());
    EXPECT_EQ(1u, cache.size(AF_INET));
}

TEST(NodeCacheLifetime, DestructionExpiresLiveNodes)
{
    std::mt19937_64 rd {1};
    std::shared_ptr<Node> kept;
    {
        NodeCache cache {rd};
        kept = cache.getNode(idWithFirstByte(0x04), ep6(1), std::chrono::steady_clock::now(), true, false);
        // Leaves a dead entry, so the destructor also has to get past a node that no longer
        // exists.
        cache.getNode(idWithFirstByte(0x05), ep6(2), std::chrono::steady_clock::now(), true, false);
        EXPECT_FALSE(kept->isExpired());
    }
    EXPECT_TRUE(kept->isExpired());
}

// Unmatched replies insert ids that nobody holds, at no rate limit: the
// dead entries must stay bounded however many arrive, also beside nodes that
// stay alive.
TEST_F(NodeCacheTest, DeadEntriesStayBoundedOverMillionsOfInsertions)
{
    for (const size_t live_count : {size_t {0}, size_t {3000}}) {
        SCOPED_TRACE("live nodes " + std::to_string(live_count));
        NodeCache fresh {rd};
        std::vector<std::shared_ptr<Node>> live;
        for (size_t i = 0; i < live_count; ++i)
            live.push_back(fresh.getNode(InfoHash::getRandom(rd), ep4(1000), now, true, false));
        // A full sweep leaves the live nodes and the one just made.
        const size_t bound = 2 * std::max(live_count + 1, dht::CLEANUP_MAX_NODES);
        size_t largest = 0;
        for (size_t i = 0; i < 1'000'000; ++i) {
            fresh.getNode(InfoHash::getRandom(rd), ep4(1000), now, false, false);
            largest = std::max(largest, fresh.size(AF_INET));
        }
        // With no live nodes the bound is 2 * 1024 = 2048, with 3000 it is 2 * 3001 = 6002. The
        // size was read after each insertion, so a peak between two sweeps counts too.
        EXPECT_LE(largest, bound);
        for (const auto& n : live)
            EXPECT_EQ(n, fresh.getNode(n->id, AF_INET));
    }
}
