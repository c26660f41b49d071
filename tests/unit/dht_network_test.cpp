// Nodes on loopback: bootstrap, searches toward an id, maintenance, an idle
// node on an advanced clock, and the node statistics.
#include "dht_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

using namespace dht;
using namespace dht::test;
using namespace std::chrono_literals;

namespace {

std::set<InfoHash> tableIds(const Dht& d, sa_family_t af = AF_INET)
{
    std::set<InfoHash> ids;
    for (const auto& b : d.buckets(af))
        for (const auto& n : b.nodes)
            ids.insert(n->id);
    return ids;
}

/** A settled swarm of count nodes, each bootstrapped from the first. */
void settle(Swarm& s, size_t count, std::chrono::seconds simulated = 120s)
{
    // Fixed ids: every run builds the same network.
    std::mt19937_64 ids(1234);
    for (size_t i = 0; i < count; ++i) {
        Config cfg;
        cfg.node_id = InfoHash::getRandom(ids);
        s.add(cfg);
    }
    for (size_t i = 1; i < count; ++i)
        s.peers[i].dht->addBootstrap("127.0.0.1", std::to_string(s.peers[0].addr.port()));
    s.run(simulated);
    s.meshPing();
}

/**
 * Done, and every request of it answered or given up: on a loaded machine a
 * reply can come after its first attempt timed out, and the search then
 * finishes without that node until the retry is answered.
 */
bool settled(const Dht::Search& sr)
{
    return sr.done
        && std::none_of(sr.nodes.begin(), sr.nodes.end(), [](const auto& sn) { return sn->node->isPendingMessage(); });
}

/** Hex texts, so that a failed comparison prints readable ids. */
std::vector<std::string> hex(const std::vector<InfoHash>& ids)
{
    std::vector<std::string> out;
    for (const auto& id : ids)
        out.emplace_back(id.toString());
    return out;
}

} // namespace

TEST(DhtBootstrap, ChainOfFiveConnects)
{
    Swarm s;
    for (int i = 0; i < 5; ++i)
        s.add();
    s.bootstrapChain();
    s.run(120s);
    for (size_t i = 0; i < s.peers.size(); ++i) {
        EXPECT_EQ(s.peers[i].dht->getStatus(AF_INET), NodeStatus::Connected) << i;
        const auto ids = tableIds(*s.peers[i].dht);
        for (size_t j = 0; j < s.peers.size(); ++j)
            if (j != i) {
                EXPECT_TRUE(ids.count(s.peers[j].id())) << i << " misses " << j;
            }
    }
}

TEST(DhtBootstrap, ServiceGivesPortAndEmptyServiceGivesDefault)
{
    Swarm s;
    auto& p = s.add();
    std::vector<std::string> errors;
    p.dht->setLoggers([&](char const* f, va_list) { errors.emplace_back(f); }, {}, {});
    p.dht->addBootstrap("127.0.0.1", "");
    p.dht->addBootstrap("127.0.0.1", "no-such-service"); // fails locally: no name server is asked
    p.dht->addBootstrap("127.0.0.1", "5001");
    s.run(1s);
    EXPECT_EQ(p.sock->sent_to[udp::endpoint(LOOPBACK4, net::DHT_DEFAULT_PORT)], 1u);
    EXPECT_EQ(p.sock->sent_to[udp::endpoint(LOOPBACK4, 5001)], 1u);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Can't resolve %s:%s: %s"), errors.end());
}

// A node alone with one dead bootstrap address: each attempt's ping expires,
// the family falls back to Disconnected and the next attempt pings again, while
// the node's timers wake only a few times a minute.
TEST(DhtBootstrap, DeadAddressIsRetriedWithoutSpinning)
{
    Swarm s;
    auto& dead = s.add();
    *dead.sock->deaf = true;
    auto& p = s.add();
    p.dht->addBootstrap("127.0.0.1", std::to_string(dead.addr.port()));
    const auto wakeups = DhtTester::wakeups(*p.dht);
    s.run(10min, 1s);
    const auto pings = p.sock->sent_to[dead.addr];
    // Three attempts per ping; an attempt every 10 to 15 seconds.
    EXPECT_GE(pings, 3u * 30);
    EXPECT_LE(pings, 3u * 61);
    EXPECT_LT(DhtTester::wakeups(*p.dht) - wakeups, 10u * 20);
    EXPECT_NE(p.dht->getStatus(), NodeStatus::Connected);
}

TEST(DhtMaintenance, IdleNodeDoesNotSpin)
{
    Swarm s;
    auto& p = s.add();
    const auto before = DhtTester::wakeups(*p.dht);
    s.run(60min, 5s);
    const auto per_minute = double(DhtTester::wakeups(*p.dht) - before) / 60;
    EXPECT_LT(per_minute, 5.0);
    EXPECT_GT(per_minute, 0.0);
}

TEST(DhtSearch, FindsTheEightClosestOfFortyNodes)
{
    Swarm s;
    settle(s, 40);
    std::mt19937_64 rd(42);
    auto& searcher = s.peers[3];
    unsigned synced = 0, walked_again = 0;
    for (int i = 0; i < 50; ++i) {
        const auto target = InfoHash::getRandom(rd);
        unsigned max_in_flight = 0;
        auto walk = [&] {
            auto sr = searcher.dht->search(target, AF_INET);
            s.runUntil([&] {
                max_in_flight = std::max(max_in_flight, sr->currentlySolicitedNodeCount());
                return settled(*sr);
            }, 20000ms);
            return sr;
        };
        auto sr = walk();
        ASSERT_TRUE(sr);
        // A node whose reply came after its first attempt timed out (a loaded
        // machine) was left out as a candidate; asking the search again, as an
        // application would, takes it in once its retry was answered.
        for (int again = 0; again < 3 && firstGood(*sr, 8) != s.closest(target, 8, 3, knownDead(*sr)); ++again) {
            ++walked_again;
            sr = walk();
        }
        const auto dead = knownDead(*sr);
        EXPECT_LE(dead.size(), 1u);
        const auto want = s.closest(target, 8, 3, dead);
        EXPECT_TRUE(sr->done) << i;
        EXPECT_LE(max_in_flight, 4u);
        synced += sr->isSynced(searcher.dht->time());
        EXPECT_EQ(hex(firstGood(*sr, 8)), hex(want)) << "target " << i;
    }
    EXPECT_LE(walked_again, 10u);
    EXPECT_EQ(synced, 50u);
}

TEST(DhtSearch, ClosestNodesThatStopAnsweringExpireAndTheNextAreTaken)
{
    Swarm s;
    settle(s, 40);
    std::mt19937_64 rd(5);
    const auto target = InfoHash::getRandom(rd);
    auto& searcher = s.peers[0];
    auto sr = searcher.dht->search(target, AF_INET);
    ASSERT_TRUE(s.runUntil([&] { return sr->done; }));
    const auto before = s.closest(target, 8, 0);
    // The closest goes silent; the search must see it expire and take the
    // next. (Live nodes keep naming a silent node until they try it, so each
    // answer carries one live node fewer: one silent node is what a search
    // can always make up for.)
    std::set<InfoHash> silent(before.begin(), before.begin() + 1);
    for (auto& p : s.peers)
        if (silent.count(p.id()))
            *p.sock->deaf = true;
    for (const auto& sn : sr->nodes)
        sn->last_reply = time_point::min(); // out of sync: the search asks again
    sr = searcher.dht->search(target, AF_INET);
    s.run(40s, 250ms);
    ASSERT_TRUE(s.runUntil([&] { return settled(*sr); }, 20000ms));
    auto deadOrSilent = [&] {
        auto ids = knownDead(*sr);
        ids.insert(silent.begin(), silent.end());
        return ids;
    };
    for (int again = 0; again < 3 && firstGood(*sr, 8) != s.closest(target, 8, 0, deadOrSilent()); ++again) {
        // see FindsTheEightClosestOfFortyNodes
        sr = searcher.dht->search(target, AF_INET);
        s.runUntil([&] { return settled(*sr); }, 20000ms);
    }
    const auto dead = knownDead(*sr);
    EXPECT_TRUE(dead.count(*silent.begin())); // the silent node expired
    EXPECT_LE(dead.size(), 2u);
    EXPECT_EQ(hex(firstGood(*sr, 8)), hex(s.closest(target, 8, 0, deadOrSilent())));
    EXPECT_TRUE(sr->isSynced(searcher.dht->time()));
}

TEST(DhtSearch, LimitAndIdleExpiry)
{
    Swarm s;
    Config cfg;
    cfg.max_searches = 2;
    auto& a = s.add();
    auto& p = s.add(cfg);
    p.dht->pingNode(a.addr, {});
    ASSERT_TRUE(s.runUntil([&] { return p.dht->getStatus() == NodeStatus::Connected; }));
    ASSERT_TRUE(p.dht->searches(AF_INET).empty());
    std::mt19937_64 rd(9);
    // Two searches that have not stepped yet: neither may be reused.
    ASSERT_TRUE(p.dht->search(InfoHash::getRandom(rd), AF_INET));
    ASSERT_TRUE(p.dht->search(InfoHash::getRandom(rd), AF_INET));
    int refused = 0;
    EXPECT_FALSE(p.dht->search(InfoHash::getRandom(rd), AF_INET, {}, {}, [&](bool ok, const auto& nodes) {
        refused += !ok && nodes.empty();
    }));
    EXPECT_EQ(refused, 1);
    ASSERT_TRUE(s.runUntil([&] {
        for (auto& sr : p.dht->searches(AF_INET))
            if (!sr.second->done)
                return false;
        return true;
    }));
    // Once done, one of them is taken for the next key.
    const auto third = InfoHash::getRandom(rd);
    ASSERT_TRUE(p.dht->search(third, AF_INET));
    EXPECT_EQ(p.dht->searches(AF_INET).size(), 2u);
    EXPECT_TRUE(p.dht->searches(AF_INET).count(third));
    ASSERT_TRUE(s.runUntil([&] { return p.dht->searches(AF_INET).at(third)->done; }));

    // Idle searches go 62 minutes after their last step, not before.
    s.run(58min, 10s);
    EXPECT_TRUE(p.dht->searches(AF_INET).count(third));
    s.run(12min, 10s);
    EXPECT_FALSE(p.dht->searches(AF_INET).count(third));
}

TEST(DhtMaintenance, BucketAndNeighbourhoodFinds)
{
    Swarm s;
    auto& a = s.add();
    auto& p = s.add();
    DhtTester::engine(*p.dht).insertNode(a.id(), a.addr);
    p.dht->getNodeMessageStats(false); // reading resets the counters
    // The only bucket has not changed for ever: one find to its only node.
    EXPECT_TRUE(DhtTester::bucketMaintenance(*p.dht, AF_INET));
    // That node now has a request pending: no second find.
    EXPECT_FALSE(DhtTester::bucketMaintenance(*p.dht, AF_INET));
    EXPECT_TRUE(DhtTester::neighbourhoodMaintenance(*p.dht, AF_INET));
    EXPECT_FALSE(DhtTester::neighbourhoodMaintenance(*p.dht, AF_INET6));
    const auto finds = p.dht->getNodeMessageStats(false);
    EXPECT_EQ(finds[1], 2u);
}

TEST(DhtMaintenance, ExpiredNodesLeaveAndTheCachedNodeIsPinged)
{
    Swarm s;
    auto& p = s.add();
    std::mt19937_64 rd(11);
    auto& table = p.dht->buckets(AF_INET);
    auto stale = std::make_shared<Node>(InfoHash::getRandom(rd), udp::endpoint(LOOPBACK4, 9001), rd);
    auto spare = std::make_shared<Node>(InfoHash::getRandom(rd), udp::endpoint(LOOPBACK4, 9002), rd);
    table.front().nodes.push_back(stale);
    table.front().cached = spare;
    stale->setExpired();
    DhtTester::expire(*p.dht);
    EXPECT_TRUE(table.front().nodes.empty());
    EXPECT_EQ(p.sock->sent_to[spare->getAddr()], 1u);
    // Made outside the engine's cache: end its ping here, or node and request keep each other alive.
    spare->setExpired();
}

// The quick confirmation after a node heard on a quiet table only ever moves
// a pending confirmation earlier: with a message a second, moving it to one
// second after each would postpone it for ever.
TEST(DhtMaintenance, QuickConfirmationOnlyMovesEarlier)
{
    Swarm s;
    auto& a = s.add();
    auto& p = s.add();
    unsigned confirmations = 0;
    p.dht->setLoggers({}, {}, [&](char const* f, va_list) { confirmations += std::string(f) == "confirmNodes"; });
    // A live node, known through the engine's cache like every node it hears of.
    auto n = DhtTester::engine(*p.dht).insertNode(a.id(), a.addr);
    s.run(6min, 5s); // the table has not grown for five minutes: it is quiet
    const auto before = confirmations;
    for (int i = 0; i < 200; ++i) { // the same node speaks every 0.9 s; the table does not grow
        DhtTester::onNewNode(*p.dht, n, 1);
        s.run(900ms, 300ms);
    }
    EXPECT_GE(confirmations - before, 2u);
}

TEST(DhtStats, AllSevenCounters)
{
    Swarm s;
    settle(s, 12, 120s);
    auto& p = s.peers[0];
    std::mt19937_64 rd(17);
    auto& table = p.dht->buckets(AF_INET);
    // One dubious node and one cached replacement, beside the settled ones.
    auto dubious = std::make_shared<Node>(InfoHash::getRandom(rd), udp::endpoint(LOOPBACK4, 9100), rd);
    dubious->time = p.dht->time();
    auto b = table.findBucket(dubious->id);
    b->nodes.push_back(dubious);
    b->cached = std::make_shared<Node>(InfoHash::getRandom(rd), udp::endpoint(LOOPBACK4, 9101), rd);

    unsigned good = 0, incoming = 0, dub = 0, cached = 0;
    const auto now = p.dht->time();
    for (const auto& bk : table) {
        cached += bool(bk.cached);
        for (const auto& n : bk.nodes) {
            if (n->isGood(now)) {
                ++good;
                incoming += n->isIncoming();
            } else if (!n->isExpired()) {
                ++dub;
            }
        }
    }
    const auto st = p.dht->getNodesStats(AF_INET);
    EXPECT_EQ(st.good, good);
    EXPECT_GE(st.good, 8u);
    EXPECT_EQ(st.incoming, incoming);
    EXPECT_EQ(st.dubious, dub);
    EXPECT_GE(st.dubious, 1u);
    EXPECT_EQ(st.cached, cached);
    EXPECT_GE(st.cached, 1u);
    EXPECT_EQ(st.table_depth, unsigned(table.depth(table.findBucket(p.id()))));
    EXPECT_GE(st.table_depth, 1u);
    EXPECT_EQ(st.searches, p.dht->searches(AF_INET).size());
    EXPECT_GE(st.searches, 1u);
    EXPECT_EQ(st.total_cached_nodes, DhtTester::engine(*p.dht).getNodeCacheSize(AF_INET));
    EXPECT_GE(st.total_cached_nodes, 11u);
    const auto st6 = p.dht->getNodesStats(AF_INET6);
    EXPECT_EQ(st6.good + st6.dubious + st6.cached + st6.searches, 0u);
}

TEST(DhtHandlers, ErrorRepliesFlushTokensOrCancel)
{
    Swarm s;
    auto& a = s.add();
    auto& b = s.add();
    auto& p = s.add();
    p.dht->pingNode(a.addr, {});
    p.dht->pingNode(b.addr, {});
    ASSERT_TRUE(s.runUntil([&] { return p.dht->getStatus() == NodeStatus::Connected; }));
    std::mt19937_64 rd(21);
    auto s1 = p.dht->search(InfoHash::getRandom(rd), AF_INET);
    auto s2 = p.dht->search(InfoHash::getRandom(rd), AF_INET);
    ASSERT_TRUE(s.runUntil([&] { return s1->done && s2->done; }));
    auto* sa = s1->getNode(s1->nodes.front()->node);
    const auto node = sa->node;
    const auto other = std::find_if(s1->nodes.begin(), s1->nodes.end(), [&](const auto& sn) { return sn->node != node; });
    ASSERT_NE(other, s1->nodes.end());
    ASSERT_FALSE((*other)->token.empty());

    auto req = std::make_shared<net::Request>(net::Request::State::Pending);
    req->node = node;
    DhtTester::onError(*p.dht, req, 401);
    for (auto* sr : {s1.get(), s2.get()}) {
        auto* sn = sr->getNode(node);
        ASSERT_TRUE(sn);
        EXPECT_TRUE(sn->token.empty());
        EXPECT_EQ(sn->last_reply, time_point::min());
    }
    EXPECT_FALSE((*other)->token.empty()); // only that node forgets its token
    EXPECT_EQ(node->auth_errors, 1u);
    EXPECT_TRUE(req->pending()); // a 401 does not end the request

    DhtTester::onError(*p.dht, req, 404);
    EXPECT_TRUE(req->cancelled());
    auto other_req = std::make_shared<net::Request>(net::Request::State::Pending);
    other_req->node = node;
    DhtTester::onError(*p.dht, other_req, 500); // other codes: nothing
    EXPECT_TRUE(other_req->pending());
}

TEST(DhtHandlers, TokenFlushSendsAGetAndStepsEachLiveSearchOfTheNode)
{
    Swarm s;
    auto& a = s.add();
    auto& b = s.add();
    auto& p = s.add();
    p.dht->pingNode(a.addr, {});
    p.dht->pingNode(b.addr, {});
    ASSERT_TRUE(s.runUntil([&] { return p.dht->getStatus() == NodeStatus::Connected; }));
    std::mt19937_64 rd(22);
    const auto k1 = InfoHash::getRandom(rd), k2 = InfoHash::getRandom(rd);
    // Listened searches stay live; a plain search without callbacks is done once synced.
    for (const auto& k : {k1, k2})
        p.dht->listen(k, [](const std::vector<std::shared_ptr<Value>>&, bool) { return true; }, {}, {});
    auto finished = p.dht->search(InfoHash::getRandom(rd), AF_INET);
    const std::vector<std::shared_ptr<Dht::Search>> live {p.dht->searches(AF_INET).at(k1),
                                                          p.dht->searches(AF_INET).at(k2)};
    auto quiet = [&](const Dht::Search& sr) {
        return sr.isSynced(p.dht->time())
            && std::none_of(sr.nodes.begin(), sr.nodes.end(),
                            [](const auto& sn) { return sn->node->isPendingMessage(); });
    };
    ASSERT_TRUE(s.runUntil([&] { return quiet(*live[0]) && quiet(*live[1]) && finished->done && quiet(*finished); }));
    ASSERT_FALSE(live[0]->done);
    auto of = [&](const Dht::Search& sr) {
        auto it = std::find_if(sr.nodes.begin(), sr.nodes.end(), [&](const auto& sn) { return sn->node->id == a.id(); });
        return it == sr.nodes.end() ? nullptr : it->get();
    };
    auto asking = [](const Dht::SearchNode& sn) {
        return std::any_of(sn.get_requests.begin(), sn.get_requests.end(),
                           [](const auto& r) { return r.second && r.second->pending(); });
    };
    for (const auto* sr : {live[0].get(), live[1].get(), finished.get()}) {
        ASSERT_TRUE(of(*sr));
        ASSERT_FALSE(asking(*of(*sr)));
    }
    // Next steps an hour away: only the flush can bring them to now.
    for (const auto& sr : live) {
        ASSERT_TRUE(sr->step_timer);
        sr->step_timer->expires_at(p.dht->time() + 1h);
    }
    const auto node = of(*live[0])->node;
    const auto to_a = p.sock->sent_to[a.addr], to_b = p.sock->sent_to[b.addr];

    auto req = std::make_shared<net::Request>(net::Request::State::Pending);
    req->node = node;
    DhtTester::onError(*p.dht, req, 401);
    // Before the loop turns: one new request per live search, to that node alone.
    EXPECT_EQ(p.sock->sent_to[a.addr] - to_a, 2u);
    EXPECT_EQ(p.sock->sent_to[b.addr], to_b);
    for (const auto& sr : live) {
        EXPECT_TRUE(asking(*of(*sr))) << "no new get to the node";
        EXPECT_LE(sr->step_timer->expiry(), p.dht->time()) << "the step is not due at once";
    }
    EXPECT_FALSE(asking(*of(*finished))) << "a done search sends nothing";

    // The answers bring the node its token back.
    ASSERT_TRUE(s.runUntil([&] { return !asking(*of(*live[0])) && !asking(*of(*live[1])); }));
    for (const auto& sr : live) {
        EXPECT_FALSE(of(*sr)->token.empty());
        EXPECT_GT(of(*sr)->last_reply, time_point::min());
    }
}
