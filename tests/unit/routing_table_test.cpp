/*
 * Checks the routing table and its buckets against a real network engine whose socket merely notes
 * where datagrams go. A test builds a table by hand, makes nodes through the engine, feeds them in
 * with insert(), and then looks at the bucket lists, the cached slot, the times and the noted
 * endpoints. insert() hands over the fixture's own id as it stands at that call, so a test that
 * changes myid must do so before it fills the table. Ages are measured from one instant taken when
 * the fixture is built, which keeps a node's state from changing while a test runs.
 */
#include <lorvane/network_engine.h>
#include <lorvane/node.h>
#include <lorvane/routing_table.h>
#include <lorvane/udp_socket.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

using asio::ip::udp;
using dht::Bucket;
using dht::InfoHash;
using dht::Node;
using dht::RoutingTable;
using dht::TARGET_NODES;
using NodePtr = std::shared_ptr<Node>;

namespace {

/** Records where datagrams go; nothing reaches a network. */
class RecordingSocket : public dht::net::DatagramSocket {
public:
    // Holds a reference, so the vector must outlive this socket. The fixture ensures it by
    // declaring pinged before the engine that owns the socket.
    explicit RecordingSocket(std::vector<udp::endpoint>& sent) : sent(sent) {}
    std::error_code sendTo(const uint8_t*, size_t, const udp::endpoint& dest) override
    {
        sent.push_back(dest);
        // A default error_code means success, so the engine takes the datagram as sent.
        return {};
    }
    void setOnReceive(const OnReceive&) override {}
    bool hasIPv4() const override { return true; }
    bool hasIPv6() const override { return false; }
    udp::endpoint getBound(unsigned short) const override { return {asio::ip::make_address("127.0.0.1"), 4222}; }
    void stop() override {}

private:
    std::vector<udp::endpoint>& sent;
};

// Fills the leading bytes and leaves the rest as the default constructor made them, which the
// tests take to be zero. The copy has no bounds check, so head must fit in the 20 bytes of an id.
InfoHash idFromBytes(std::initializer_list<uint8_t> head)
{
    InfoHash id;
    std::copy(head.begin(), head.end(), id.data());
    return id;
}

// Member order matters here: the engine is built from the generator, the io context, the ping list
// and the id, so they come before it and are destroyed after it.
class RoutingTableTest : public ::testing::Test {
protected:
    using time_point = RoutingTable::time_point;

    // A fixed seed gives the same ids on each run, so a failure can be repeated.
    std::mt19937_64 rd {2024};
    asio::io_context io;
    std::vector<udp::endpoint> pinged;
    // The first byte 0xf0 puts the own id in the upper half. In a table split at 0x80 the low
    // bucket is therefore not the own one unless a test assigns another id.
    InfoHash myid = idFromBytes({0xf0, 0x0d});
    dht::net::NetworkEngine engine {myid, {}, std::make_shared<dht::net::NetworkEngine::Strand>(io),
                                    std::make_unique<RecordingSocket>(pinged), nullptr, rd,
                                    {}, {}, {}, {}, {}, {}, {}, {}, {}};
    const time_point now = std::chrono::steady_clock::now();
    // Gives each node its own endpoint, by which wasPinged() tells nodes apart. The largest test
    // makes 4000 nodes, so ports stay below 14000, far from overflow.
    unsigned short next_port = 10000;

    // From the engine's cache, as in a running node: a node and the pings pending on
    // it hold each other, and the cache breaks that cycle when the engine goes.
    NodePtr makeNode(const InfoHash& id)
    {
        return engine.insertNode(id, udp::endpoint {asio::ip::make_address("127.0.0.1"), next_port++});
    }
    NodePtr good(const InfoHash& id)
    {
        auto n = makeNode(id);
        // Heard and answered at the very instant the tests ask about, so isGood(now) holds until a
        // test expires the node.
        n->time = n->reply_time = now;
        return n;
    }
    NodePtr dubious(const InfoHash& id)
    {
        auto n = makeNode(id);
        n->time = now; // heard, but never answered
        return n;
    }

    // A table whose buckets start at the given first bytes (0x00 first).
    static RoutingTable tableWithBuckets(const std::vector<uint8_t>& firsts)
    {
        RoutingTable t;
        // The first bytes must ascend, because a bucket's range ends where the next one starts.
        // The minimal time lets a test see whether an insertion touched the bucket.
        for (auto f : firsts)
            t.emplace_back(AF_INET, idFromBytes({f}), time_point::min());
        return t;
    }

    // Random id whose first byte lies in [lo, hi).
    InfoHash randomIdIn(uint8_t lo, uint8_t hi)
    {
        auto id = InfoHash::getRandom(rd);
        // The remainder runs from 0 to hi - lo - 1, so hi itself is excluded: 0xf0 and 0xff give
        // 0xf0 to 0xfe. hi must be above lo, or the remainder would divide by zero.
        id[0] = static_cast<uint8_t>(lo + rd() % (hi - lo));
        return id;
    }

    bool wasPinged(const NodePtr& n) const
    {
        return std::find(pinged.begin(), pinged.end(), n->getAddr()) != pinged.end();
    }

    bool insert(RoutingTable& t, const NodePtr& n, int confirm = 2) { return t.onNewNode(n, confirm, now, myid, engine); }

    // Adds n good nodes spread evenly over the first bytes [lo, hi).
    void fill(RoutingTable& t, uint8_t lo, uint8_t hi, std::vector<NodePtr>& out, size_t n = TARGET_NODES)
    {
        for (size_t i = 0; i < n; ++i) {
            auto id = InfoHash::getRandom(rd);
            // Even spacing makes a later split predictable. With 8 nodes over 0x00 to 0x80 the
            // first bytes are 0x00, 0x10, up to 0x70, so a split at 0x40 leaves four on each side.
            id[0] = static_cast<uint8_t>(lo + (hi - lo) * i / n);
            out.push_back(good(id));
            // A failed ASSERT returns from this helper and not from the calling test, which would
            // go on with fewer nodes.
            ASSERT_TRUE(insert(t, out.back()));
        }
    }
};

} // namespace

TEST_F(RoutingTableTest, EmptyTable)
{
    RoutingTable t;
    EXPECT_EQ(t.end(), t.findBucket(myid));
    // depth() has to accept the end iterator, since findBucket() returns it for an empty table.
    EXPECT_EQ(0, t.depth(t.end()));
    EXPECT_FALSE(insert(t, good(myid)));
    EXPECT_TRUE(t.findClosestNodes(myid, now, 8).empty());
}

TEST_F(RoutingTableTest, SplitHalvesTheRangeAndRedistributes)
{
    RoutingTable t;
    // A time other than now or the minimum shows that the new half copied it from the split
    // bucket.
    const auto bucket_time = now - std::chrono::minutes(3);
    t.emplace_back(AF_INET6, InfoHash(), bucket_time);
    EXPECT_EQ(0, t.depth(t.begin()));
    EXPECT_EQ(idFromBytes({0x80}), t.middle(t.begin()));

    // Added most recent first: the list reads d, c, b, a.
    auto a = good(idFromBytes({0x10})), b = good(idFromBytes({0x90})), c = good(idFromBytes({0x20})),
         d = good(idFromBytes({0xa0}));
    // Nodes go straight into the list, past onNewNode(), so that their order is known and no split
    // policy interferes.
    for (const auto& n : {a, b, c, d})
        t.begin()->nodes.push_front(n);
    // This id belongs to the upper half, so its staying in the low bucket after the split is a
    // real check and no accident of range.
    auto cached = good(idFromBytes({0xb0}));
    t.begin()->cached = cached;

    ASSERT_TRUE(t.split(t.begin()));
    ASSERT_EQ(2u, t.size());
    const auto& low = t.front();
    const auto& high = t.back();
    EXPECT_EQ(InfoHash(), low.first);
    EXPECT_EQ(idFromBytes({0x80}), high.first);
    EXPECT_EQ(1, t.depth(t.begin()));
    EXPECT_EQ(1, t.depth(std::next(t.begin())));
    EXPECT_EQ(AF_INET6, high.af);
    EXPECT_EQ(bucket_time, high.time);
    // Each side ends in reverse of its old order; the cached node stays below.
    EXPECT_EQ((std::list<NodePtr> {a, c}), low.nodes);
    // The old list d, c, b, a holds d before b in the upper half; moving them one by one to the
    // front turns that into b, d.
    EXPECT_EQ((std::list<NodePtr> {b, d}), high.nodes);
    EXPECT_EQ(cached, low.cached);
    EXPECT_EQ(nullptr, high.cached);

    for (int i = 0; i < 50; ++i) {
        // The split at 0x80 is decided by the top bit alone: clear in the low bucket, set in the
        // high one.
        EXPECT_EQ(0, t.randomId(t.begin(), rd)[0] & 0x80);
        EXPECT_EQ(0x80, t.randomId(std::next(t.begin()), rd)[0] & 0x80);
    }
}

TEST_F(RoutingTableTest, BucketOfOneIdCannotSplit)
{
    InfoHash one;
    // Byte 19 is the last of the id, so the first bucket runs from zero to just below one and
    // holds the zero id alone. All 160 bits are fixed, hence depth 160.
    one[19] = 0x01;
    RoutingTable t;
    t.emplace_back(AF_INET, InfoHash(), now);
    t.emplace_back(AF_INET, one, now);
    EXPECT_EQ(160, t.depth(t.begin()));
    try {
        t.middle(t.begin());
        // ADD_FAILURE records the error and goes on, so the split and randomId checks below still
        // run.
        ADD_FAILURE() << "middle of a one-id bucket";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("End of table", e.what());
    }
    // middle() throws for such a bucket, but split() must turn that into a plain false and leave
    // the table as it was.
    EXPECT_FALSE(t.split(t.begin()));
    EXPECT_EQ(2u, t.size());
    EXPECT_EQ(InfoHash(), t.randomId(t.begin(), rd));
}

TEST_F(RoutingTableTest, RandomIdsStayInTheirBucket)
{
    // Build a realistic table, then draw ids in every bucket.
    RoutingTable t;
    t.emplace_back(AF_INET, InfoHash(), now);
    // The result is ignored because full buckets away from the own id refuse or cache many of
    // these nodes.
    for (int i = 0; i < 300; ++i)
        insert(t, good(InfoHash::getRandom(rd)));
    // With few buckets the loop below would prove little, so the test stops if the table did not
    // grow.
    ASSERT_GT(t.size(), 3u);
    for (auto b = t.cbegin(); b != t.cend(); ++b)
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(t.contains(b, t.randomId(b, rd))) << "bucket depth " << t.depth(b);
}

TEST_F(RoutingTableTest, FullBucketSplitsOnlyWhereItMayGrow)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> firsts; // the first bucket is the one filled
        bool own_id_in_first;
        bool client;
        bool splits;
    };
    // A bucket's depth is the number of leading bits its ids share. From 0x00 to 0x08 five bits
    // are fixed, from 0x00 to 0x04 six, so the last two cases lie on either side of the client
    // limit.
    const std::vector<Case> cases {
        {"holds own id", {0x00, 0x80}, true, false, true},
        {"other bucket", {0x00, 0x80}, false, false, false},
        {"client, depth 5", {0x00, 0x08, 0x10, 0x20, 0x40, 0x80}, false, true, true},
        {"client, depth 6", {0x00, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80}, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = tableWithBuckets(c.firsts);
        t.is_client = c.client;
        // 0x01 falls in the first bucket for the case that wants it; 0xff falls in the last bucket
        // of each table.
        myid = c.own_id_in_first ? idFromBytes({0x01}) : idFromBytes({0xff});
        const uint8_t hi = c.firsts[1];
        std::vector<NodePtr> nodes;
        fill(t, 0x00, hi, nodes);
        const auto buckets = t.size();

        // The lower half of the range is used so that a split makes room. For hi 0x80 the ninth
        // lies below 0x40, where four of the eight nodes remain.
        auto ninth = good(randomIdIn(0x00, hi / 2));
        // True in both outcomes: being kept in the cached slot counts as accepted just as joining
        // the list does.
        EXPECT_TRUE(insert(t, ninth));
        auto b = t.findBucket(ninth->id);
        const bool in_list = std::find(b->nodes.begin(), b->nodes.end(), ninth) != b->nodes.end();
        if (c.splits) {
            EXPECT_GT(t.size(), buckets);
            EXPECT_TRUE(in_list);
        } else {
            EXPECT_EQ(buckets, t.size());
            EXPECT_FALSE(in_list);
            EXPECT_EQ(ninth, b->cached);
        }
    }
}

// Whatever arrives, and however it is confirmed, no bucket ever holds more
// than TARGET_NODES nodes, every node lies in its bucket's range, and the
// buckets stay ordered and contiguous from the zero id.
TEST_F(RoutingTableTest, BucketsNeverHoldMoreThanTargetNodes)
{
    for (const bool client : {false, true}) {
        SCOPED_TRACE(client ? "client table" : "node table");
        RoutingTable t;
        t.is_client = client;
        t.emplace_back(AF_INET, InfoHash(), now);
        myid = InfoHash::getRandom(rd);
        size_t stored = 0;
        for (int i = 0; i < 2000; ++i) {
            auto id = InfoHash::getRandom(rd);
            if (i % 3 == 0) // many close to the own id, so its buckets split deep
                std::copy(myid.begin(), myid.begin() + 1 + i % 6, id.data());
            // Ids that share a prefix with the own id get confirm 0, as both rest on i % 3. For
            // those i, i % 6 is 0 or 3, so the prefix is 1 or 4 bytes long.
            const int confirm = i % 3;
            auto n = good(id);
            if (insert(t, n, confirm))
                ++stored;
        }
        ASSERT_GT(t.size(), 10u);
        EXPECT_GT(stored, 0u);
        EXPECT_EQ(InfoHash(), t.front().first);
        for (auto b = t.cbegin(); b != t.cend(); ++b) {
            EXPECT_LE(b->nodes.size(), TARGET_NODES) << "bucket depth " << t.depth(b);
            for (const auto& n : b->nodes)
                EXPECT_TRUE(t.contains(b, n->id));
            if (std::next(b) != t.cend()) {
                EXPECT_LT(b->first, std::next(b)->first);
            }
        }
    }
}

TEST_F(RoutingTableTest, DubiousNodeIsPingedAndNewNodeWaitsAsCached)
{
    auto t = tableWithBuckets({0x00, 0x80});
    myid = idFromBytes({0x01}); // the full bucket may grow, but waits on its dubious nodes
    std::vector<NodePtr> nodes;
    fill(t, 0x00, 0x80, nodes, TARGET_NODES - 2);
    auto busy = dubious(randomIdIn(0x00, 0x80));
    // The ping is left pending, since the recording socket brings no answer. That is what sets
    // this node apart from the idle one.
    engine.sendPing(busy, {}, {}); // already waiting for an answer
    auto idle = dubious(randomIdIn(0x00, 0x80));
    ASSERT_TRUE(insert(t, idle, 0));
    ASSERT_TRUE(insert(t, busy, 0)); // list front: busy, idle, ...
    // Forgets the ping sent above, so that the list holds just what the newcomer causes.
    pinged.clear();

    auto newcomer = good(randomIdIn(0x00, 0x80));
    EXPECT_TRUE(insert(t, newcomer));
    EXPECT_EQ(2u, t.size());
    EXPECT_EQ(newcomer, t.front().cached);
    // One ping, to the idle node: the busy one comes first in the list but is passed over because
    // its answer is still awaited.
    EXPECT_EQ(std::vector<udp::endpoint> {idle->getAddr()}, pinged);
}

TEST_F(RoutingTableTest, SingleBucketSplitsDespiteDubiousNodes)
{
    RoutingTable t;
    t.emplace_back(AF_INET, InfoHash(), now);
    myid = InfoHash::getRandom(rd);
    std::vector<NodePtr> nodes;
    for (size_t i = 0; i < TARGET_NODES; ++i) {
        nodes.push_back(i == 0 ? dubious(InfoHash::getRandom(rd)) : good(InfoHash::getRandom(rd)));
        ASSERT_TRUE(insert(t, nodes.back()));
    }
    auto cached = good(InfoHash::getRandom(rd));
    // Set directly, because a node offered to the full bucket would make it split instead of
    // filling the slot.
    t.front().cached = cached;
    pinged.clear();

    auto ninth = good(InfoHash::getRandom(rd));
    EXPECT_TRUE(insert(t, ninth));
    EXPECT_GE(t.size(), 2u);
    EXPECT_TRUE(wasPinged(nodes[0]));
    EXPECT_TRUE(wasPinged(cached));
}

TEST_F(RoutingTableTest, ExpiredNodeIsReplacedInPlace)
{
    auto t = tableWithBuckets({0x00, 0x80});
    std::vector<NodePtr> nodes;
    fill(t, 0x00, 0x80, nodes);
    // The fourth node added sits in the middle of the list, so a replacement at either end would
    // be noticed.
    nodes[3]->setExpired();
    auto newcomer = good(randomIdIn(0x00, 0x80));
    EXPECT_TRUE(insert(t, newcomer, 0));
    // Insertion puts new nodes at the front, so the list is the reverse of the order in which
    // fill() made them.
    std::vector<NodePtr> expected(nodes.rbegin(), nodes.rend());
    std::replace(expected.begin(), expected.end(), nodes[3], newcomer);
    EXPECT_EQ(expected, std::vector<NodePtr>(t.front().nodes.begin(), t.front().nodes.end()));
}

TEST_F(RoutingTableTest, CachedSlotAndConfirmation)
{
    auto t = tableWithBuckets({0x00, 0x80}); // own id above: the low bucket never splits
    std::vector<NodePtr> nodes;
    fill(t, 0x00, 0x80, nodes);
    auto& low = t.front();

    auto first = good(randomIdIn(0x00, 0x80));
    EXPECT_TRUE(insert(t, first, 0)); // empty slot: even hearsay is kept
    EXPECT_EQ(first, low.cached);

    struct Case {
        int confirm;
        bool replaces;
    };
    // Order matters: hearsay is tried first against the occupied slot and must leave it alone,
    // then the two confirmed nodes each push out the one before.
    for (const auto& c : std::vector<Case> {{0, false}, {1, true}, {2, true}}) {
        SCOPED_TRACE(c.confirm);
        auto before = low.cached;
        auto n = good(randomIdIn(0x00, 0x80));
        EXPECT_EQ(c.replaces, insert(t, n, c.confirm));
        EXPECT_EQ(c.replaces ? n : before, low.cached);
    }
}

TEST_F(RoutingTableTest, KnownNodeIsNotAddedTwiceButRefreshesBucketTime)
{
    auto t = tableWithBuckets({0x00, 0x80});
    auto n = good(randomIdIn(0x00, 0x80));
    ASSERT_TRUE(insert(t, n, 0));
    // Confirm 0 stores the node but leaves the bucket time at its minimum, so the change checked
    // below comes from the second call.
    EXPECT_EQ(time_point::min(), t.front().time);

    const auto later = now + std::chrono::seconds(5);
    EXPECT_FALSE(t.onNewNode(n, 2, later, myid, engine));
    EXPECT_EQ(later, t.front().time);
    EXPECT_EQ(1u, t.front().nodes.size());

    // Only the bucket of the own id moves the table's grow time.
    EXPECT_EQ(time_point::min(), t.grow_time);
    // The upper bucket holds the own id 0xf0 0x0d, so a confirmed node there moves the grow time.
    ASSERT_TRUE(insert(t, good(randomIdIn(0xf0, 0xff))));
    EXPECT_EQ(now, t.grow_time);
}

TEST_F(RoutingTableTest, ClosestNodesMatchABruteForceSort)
{
    RoutingTable t;
    t.emplace_back(AF_INET, InfoHash(), now);
    myid = InfoHash::getRandom(rd);
    std::vector<NodePtr> all;
    for (int i = 0; i < 400; ++i) {
        all.push_back(good(InfoHash::getRandom(rd)));
        insert(t, all.back());
    }
    // Some stored nodes are no longer good: they must never come back.
    std::vector<NodePtr> stored;
    for (auto& b : t)
        for (auto& n : b.nodes)
            stored.push_back(n);
    ASSERT_GT(stored.size(), 3 * TARGET_NODES);
    for (size_t i = 0; i < stored.size(); i += 7)
        stored[i]->setExpired();
    std::vector<NodePtr> usable;
    std::copy_if(stored.begin(), stored.end(), std::back_inserter(usable),
                 [&](const NodePtr& n) { return n->isGood(now); });

    std::vector<InfoHash> targets;
    for (int i = 0; i < 300; ++i)
        targets.push_back(InfoHash::getRandom(rd));
    for (size_t i = 0; i < 40; ++i)
        targets.push_back(stored[i]->id);
    for (unsigned bit = 100; bit < 160; bit += 3) { // deep buckets around the own id
        auto near = myid;
        // Flips one bit of the own id. For bit 100 that is byte 12 with mask 0x08.
        near.setBit(bit, !(near[bit / 8] & (0x80 >> (bit % 8))));
        targets.push_back(near);
    }

    size_t exact_checks = 0;
    for (const auto& target : targets) {
        // 14 is more than one bucket may hold, so that count has to draw on neighbouring buckets.
        for (size_t count : {size_t {1}, size_t {TARGET_NODES}, size_t {14}}) {
            auto got = t.findClosestNodes(target, now, count);
            auto expected = usable;
            std::sort(expected.begin(), expected.end(),
                      [&](const NodePtr& a, const NodePtr& b) { return target.xorCmp(a->id, b->id) < 0; });
            expected.resize(std::min(count, expected.size()));

            ASSERT_EQ(expected.size(), got.size());
            for (size_t i = 1; i < got.size(); ++i)
                ASSERT_LT(target.xorCmp(got[i - 1]->id, got[i]->id), 0) << "not sorted by distance";
            for (const auto& n : got)
                ASSERT_TRUE(n->isGood(now));
            // A set drops duplicates, so equal sizes show that no node was returned twice.
            ASSERT_EQ(got.size(), std::set<NodePtr>(got.begin(), got.end()).size());

            // Buckets are aligned ranges, so when the target's bucket holds
            // enough good nodes, nothing outside it can be closer.
            const auto& b = *t.findBucket(target);
            const auto good_here = std::count_if(b.nodes.begin(), b.nodes.end(),
                                                 [&](const NodePtr& n) { return n->isGood(now); });
            if (static_cast<size_t>(good_here) >= count) {
                ++exact_checks;
                ASSERT_EQ(expected, got);
            }
        }
    }
    // The exact comparison is conditional, so this makes sure it ran often enough to mean
    // something: 360 targets demand more than 180 checks.
    EXPECT_GT(exact_checks, targets.size() / 2);
}

TEST_F(RoutingTableTest, ClosestNodesGatherBothNeighbours)
{
    // Three full buckets; a target in the middle one takes 24 candidates in
    // the first pass and keeps the 8 nearest, which are its own bucket's.
    auto t = tableWithBuckets({0x00, 0x40, 0x80});
    myid = idFromBytes({0x50});
    std::vector<NodePtr> low, mid, high;
    fill(t, 0x00, 0x40, low);
    fill(t, 0x40, 0x80, mid);
    fill(t, 0x80, 0xff, high);
    ASSERT_EQ(3u, t.size());
    auto got = t.findClosestNodes(idFromBytes({0x60}), now, TARGET_NODES);
    // Compared as sets, because fill() order is not distance order.
    EXPECT_EQ(std::set<NodePtr>(mid.begin(), mid.end()), std::set<NodePtr>(got.begin(), got.end()));

    // Asking for more than there is gives every good node.
    high[0]->setExpired();
    EXPECT_EQ(3 * TARGET_NODES - 1, t.findClosestNodes(idFromBytes({0x60}), now, 100).size());
}

TEST_F(RoutingTableTest, RandomNodePrefersLiveNodes)
{
    Bucket b(AF_INET, InfoHash(), now);
    EXPECT_EQ(nullptr, b.randomNode(rd));
    std::vector<NodePtr> nodes;
    for (int i = 0; i < 4; ++i) {
        nodes.push_back(good(InfoHash::getRandom(rd)));
        b.nodes.push_back(nodes.back());
    }
    nodes[0]->setExpired();
    nodes[2]->setExpired();
    std::set<NodePtr> seen;
    // With two live nodes, 200 draws make it practically impossible to miss one of them by chance.
    for (int i = 0; i < 200; ++i)
        seen.insert(b.randomNode(rd));
    EXPECT_EQ((std::set<NodePtr> {nodes[1], nodes[3]}), seen);

    nodes[1]->setExpired();
    nodes[3]->setExpired();
    seen.clear();
    // With no live node left the choice falls back to the expired ones instead of returning null.
    for (int i = 0; i < 200; ++i)
        seen.insert(b.randomNode(rd));
    EXPECT_EQ(4u, seen.size());
}

TEST_F(RoutingTableTest, ConnectivityChangeForgetsTimes)
{
    auto t = tableWithBuckets({0x00, 0x80});
    std::vector<NodePtr> nodes;
    // insert() confirms these nodes, so the bucket times have left their minimum and the reset
    // below is visible.
    fill(t, 0x00, 0x80, nodes, 2);
    fill(t, 0x80, 0xff, nodes, 2);
    const auto later = now + std::chrono::seconds(30);
    t.connectivityChanged(later);
    EXPECT_EQ(later, t.grow_time);
    for (const auto& b : t)
        EXPECT_EQ(time_point::min(), b.time);
    for (const auto& n : nodes)
        EXPECT_EQ(Node::time_point::min(), n->getTime());
}

TEST_F(RoutingTableTest, CachedPingEmptiesTheSlot)
{
    Bucket b(AF_INET, InfoHash(), now);
    // With an empty slot this must do nothing, not even send.
    b.sendCachedPing(engine);
    EXPECT_TRUE(pinged.empty());
    auto n = good(InfoHash::getRandom(rd));
    b.cached = n;
    b.sendCachedPing(engine);
    EXPECT_EQ(nullptr, b.cached);
    EXPECT_EQ(std::vector<udp::endpoint> {n->getAddr()}, pinged);
}

// A node of the zero id (its id unknown) never enters the table, however
// it was heard of, so it is never handed on in node lists.
TEST_F(RoutingTableTest, ZeroIdNodeIsNeverStored)
{
    RoutingTable table;
    table.emplace_back(AF_INET, InfoHash(), now);
    for (const int confirm : {0, 1, 2}) {
        SCOPED_TRACE(confirm);
        EXPECT_FALSE(table.onNewNode(good(InfoHash()), confirm, now, myid, engine));
    }
    EXPECT_TRUE(table.front().nodes.empty());
    EXPECT_FALSE(table.front().cached);
    EXPECT_TRUE(table.findClosestNodes(InfoHash(), now, TARGET_NODES).empty());
}
