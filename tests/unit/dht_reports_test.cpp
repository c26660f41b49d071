// The node's text reports: routing tables, searches and local storage, read
// back from records set up by hand on a node that never steps.
#include "dht_test_support.h"

#include <lorvane/utils.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace dht;
using namespace dht::test;
using namespace std::chrono_literals;

namespace {

const std::string LEGEND {"s:synched, u:updated, a:announced, c:candidate, f:cur req, x:expired, *:known\n"};
const std::string COLUMNS {" Common bits    InfoHash                       Conn. Get   Ops  IP\n"};

class DhtReports : public ::testing::Test {
protected:
    Dht& dht() { return *peer.dht; }
    time_point now() { return dht().time(); }

    std::shared_ptr<Node> node(const char* id, uint16_t port, const char* addr = "127.0.0.1")
    {
        return std::make_shared<Node>(InfoHash(id), udp::endpoint(asio::ip::make_address(addr), port), rd);
    }
    std::shared_ptr<Node> heardNode(const char* id, uint16_t port)
    {
        auto n = node(id, port);
        n->time = n->reply_time = now();
        return n;
    }

    std::shared_ptr<Dht::Search> addSearch(const InfoHash& key, sa_family_t af)
    {
        auto sr = std::make_shared<Dht::Search>();
        sr->target = key;
        sr->af = af;
        dht().searches(af)[key] = sr;
        return sr;
    }
    static Dht::SearchNode& addSearchNode(Dht::Search& sr, std::shared_ptr<Node> n)
    {
        sr.nodes.emplace_back(std::make_unique<Dht::SearchNode>(std::move(n)));
        return *sr.nodes.back();
    }
    /** A search node that answered at t with a token. */
    static void sync(Dht::SearchNode& sn, time_point t)
    {
        sn.token = {1, 2, 3};
        sn.last_reply = t;
    }
    static std::shared_ptr<net::Request> request(net::Request::State state, time_point reply = time_point::min())
    {
        auto r = std::make_shared<net::Request>(state);
        r->reply_time = reply;
        return r;
    }
    static void addListen(Dht::SearchNode& sn, std::shared_ptr<net::Request> req)
    {
        auto& st = sn.listens
                       .emplace(std::piecewise_construct, std::forward_as_tuple(std::make_shared<Query>()),
                                std::forward_as_tuple([](const std::vector<std::shared_ptr<Value>>&, bool) {},
                                                      SyncCallback {}, 0u))
                       .first->second;
        st.request = std::move(req);
    }

    std::shared_ptr<Value> storeValue(const InfoHash& key, Value::Id id, size_t bytes,
                                      const std::optional<SockAddr>& source = {})
    {
        auto v = std::make_shared<Value>(ValueType::USER_DATA.id, Blob(bytes, 7), id);
        EXPECT_TRUE(DhtTester::storage(dht()).storageStore(key, v, now(), source, false));
        return v;
    }

    Swarm swarm;
    Peer& peer {swarm.add()};
    std::mt19937_64 rd {5};
};

std::string text(const InfoHash& h)
{
    return h.toString();
}

/** The report of a search that has neither nodes nor requests. */
std::string bareSearch(char family, const InfoHash& key)
{
    return std::string("\nSearch IPv") + family + " " + text(key) + " gets: 0, last step: never [not synced]\n" +
           COLUMNS;
}

// ---------------------------------------------------------------------------
// Routing tables

TEST_F(DhtReports, BucketLinesMarkGoodExpiredAndReplyTimes)
{
    auto& table = dht().buckets(AF_INET);
    ASSERT_EQ(table.size(), 1u);
    auto& b = table.front();
    const auto header = text(b.first) + " count: 0 updated: " + print_time_relative(now(), b.time);
    // An empty bucket is its header line alone.
    EXPECT_EQ(dht().getRoutingTablesLog(AF_INET), header + "\n");

    auto good = heardNode("1000000000000000000000000000000000000001", 9001);
    // Heard and answered just now, but expired: never shown as good.
    auto expired = heardNode("2000000000000000000000000000000000000002", 9002);
    expired->setExpired();
    ASSERT_TRUE(good->isGood(now()));
    // Heard from but never answered: neither mark, and its reply time shown.
    auto dubious = node("3000000000000000000000000000000000000003", 9003);
    dubious->time = now() - 5s;
    b.nodes = {good, expired, dubious};
    b.cached = node("4000000000000000000000000000000000000004", 9004);

    const auto t = now();
    const std::string want = text(b.first) + " count: 3 updated: " + print_time_relative(t, b.time) + " (cached)\n" +
                             "    Node " + good->toString() + " updated: now [good]\n" +
                             "    Node " + expired->toString() + " updated: now [expired]\n" +
                             "    Node " + dubious->toString() + " updated: " + print_time_relative(t, t - 5s) +
                             ", replied: never\n";
    EXPECT_EQ(dht().getRoutingTablesLog(AF_INET), want);
    // Any family but IPv4 is the IPv6 table, which is empty here.
    EXPECT_EQ(dht().getRoutingTablesLog(AF_INET6), dht().getRoutingTablesLog(0));
    EXPECT_EQ(dht().getRoutingTablesLog(AF_INET6).find("Node"), std::string::npos);
}

// A node heard through the engine, not placed by hand: the report reads the live table.
TEST(DhtReportsLive, PingedNodeIsGoodInTheTable)
{
    Swarm s;
    auto& a = s.add();
    auto& b = s.add();
    bool answered = false;
    a.dht->pingNode(b.addr, [&](bool ok) { answered = ok; });
    ASSERT_TRUE(s.runUntil([&] { return answered; }));
    const auto n = a.dht->findNode(b.id(), AF_INET);
    ASSERT_TRUE(n);
    const auto log = a.dht->getRoutingTablesLog(AF_INET);
    EXPECT_NE(log.find("    Node " + n->toString() + " updated: "), std::string::npos) << log;
    EXPECT_NE(log.find(" [good]\n"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// Searches

TEST_F(DhtReports, SearchWithoutListenersOrAnnouncesHasNoSuchColumns)
{
    const InfoHash target;
    auto sr = addSearch(target, AF_INET);
    sr->last_step = now();
    auto known = heardNode("8000000000000000000000000000000000000000", 9001);
    dht().buckets(AF_INET).front().nodes.push_back(known);
    sync(addSearchNode(*sr, known), now());
    // Expired, with one request in flight on the node and a get pending in the search.
    auto& dead = addSearchNode(*sr, node("0001000000000000000000000000000000000000", 9003));
    dead.node->setExpired();
    auto req = request(net::Request::State::Pending);
    dead.node->requested(req);
    dead.get_requests[std::make_shared<Query>()] = req;

    EXPECT_EQ(dht().getSearchLog(target, AF_INET),
              "\nSearch IPv4 " + text(target) + " gets: 0, last step: now [synced]\n" + COLUMNS + "  0 " +
                  text(known->id) + " * [  ] [u ] " + known->getAddrStr() + "\n" + " 15 " + text(dead.node->id) +
                  "   [1x] [-f] " + dead.node->getAddrStr() + "\n");
}

TEST_F(DhtReports, SearchWithListenersAndAnnouncesShowsTheirColumns)
{
    const InfoHash target;
    const auto t = now();
    auto sr = addSearch(target, AF_INET);
    sr->last_step = t;
    auto get_query = std::make_shared<Query>(Select(), Where().id(5));
    auto listen_query = std::make_shared<Query>(Select(), Where().valueType(3));
    Dht::Get get;
    get.registered_at = t - 1s;
    get.query = get_query;
    sr->gets.emplace(get.registered_at, std::move(get));
    sr->listeners[2].query = listen_query;
    auto v1 = std::make_shared<Value>(ValueType::USER_DATA.id, Blob {1}, 1);
    auto v2 = std::make_shared<Value>(ValueType::USER_DATA.id, Blob {2}, 2);
    sr->announces.push_back({false, v1, t, {}});
    sr->announces.push_back({true, v2, t, {}});
    using State = net::Request::State;

    // The two good nodes: listening, value 1 announced on both, not value 2.
    auto a = heardNode("8000000000000000000000000000000000000000", 9001);
    dht().buckets(AF_INET).front().nodes.push_back(a);
    auto& sa = addSearchNode(*sr, a);
    sync(sa, t); // answered after the get started
    addListen(sa, request(State::Completed, t));
    sa.announced[1].request = request(State::Completed, t);

    auto& sd = addSearchNode(*sr, heardNode("0100000000000000000000000000000000000000", 9002));
    sync(sd, t - 1s); // answered as the get started, not after
    addListen(sd, request(State::Completed, t));
    addListen(sd, request(State::Pending)); // listening wins over a listen in flight
    sd.announced[1].request = request(State::Completed, t);
    sd.announced[2].request = request(State::Expired);

    // Bad nodes: an expired one with requests in flight, and a candidate.
    auto& sb = addSearchNode(*sr, node("0001000000000000000000000000000000000000", 9003));
    sb.node->setExpired();
    auto pending = request(State::Pending);
    sb.node->requested(pending);
    sb.get_requests[get_query] = pending;
    addListen(sb, request(State::Pending));
    sb.announced[1].request = request(State::Pending);
    sb.announced[2].request = request(State::Cancelled);

    auto& sc = addSearchNode(*sr, heardNode("0000000000000000000000000000000000000001", 9004));
    sync(sc, t);
    sc.candidate = true;
    sc.get_requests[get_query] = request(State::Pending);

    std::ostringstream v1_text, v2_text;
    v1_text << *v1;
    v2_text << *v2;
    const std::string want = "\nSearch IPv4 " + text(target) + " gets: 1, last step: now [synced] [listening]\n" +
                             "Queries:\n" + get_query->toString() + "\n" + listen_query->toString() + "\n" +
                             "Announcement: " + v1_text.str() + " [announced]\n" + "Announcement: " + v2_text.str() +
                             "\n" + COLUMNS +
                             "  0 " + text(a->id) + " * [  ] [u ] [l] [a ] 127.0.0.1:9001\n" +
                             "  7 " + text(sd.node->id) + "   [  ] [s ] [l] [ae] 127.0.0.1:9002\n" +
                             " 15 " + text(sb.node->id) + "   [1x] [-f] [f] [fc] 127.0.0.1:9003\n" +
                             "159 " + text(sc.node->id) + "   [  ] [uc]          127.0.0.1:9004\n";
    EXPECT_EQ(dht().getSearchLog(target, AF_INET), want);
    // Family 0 is both families; the key has no IPv6 search.
    EXPECT_EQ(dht().getSearchLog(target, 0), want);
    EXPECT_EQ(dht().getSearchLog(target, AF_INET6), "");
}

// Records missing their parts: a get or listener without query prints an
// empty query line; an announce without value a bare "Announcement: " line
// and a blank in its column.
TEST_F(DhtReports, SearchRecordsWithoutQueryOrValue)
{
    const InfoHash target;
    const auto t = now();
    auto sr = addSearch(target, AF_INET);
    sr->last_step = t;
    Dht::Get get;
    get.registered_at = t;
    sr->gets.emplace(t, std::move(get));
    sr->listeners[2];
    auto v = std::make_shared<Value>(ValueType::USER_DATA.id, Blob {1}, 1);
    sr->announces.push_back({false, nullptr, t, {}});
    sr->announces.push_back({false, v, t, {}});
    auto a = heardNode("8000000000000000000000000000000000000000", 9001);
    dht().buckets(AF_INET).front().nodes.push_back(a);
    auto& sa = addSearchNode(*sr, a);
    sync(sa, t); // as the get started: not updated
    sa.announced[1].request = request(net::Request::State::Completed, t);

    std::ostringstream v_text;
    v_text << *v;
    EXPECT_EQ(dht().getSearchLog(target, AF_INET),
              "\nSearch IPv4 " + text(target) + " gets: 1, last step: now [synced]\n" + "Queries:\n" + "\n" + "\n" +
                  "Announcement: \n" + "Announcement: " + v_text.str() + " [announced]\n" + COLUMNS + "  0 " +
                  text(a->id) + " * [  ] [s ]     [ a] 127.0.0.1:9001\n");
}

TEST_F(DhtReports, SearchHeaderFlags)
{
    const InfoHash key("00000000000000000000000000000000000000aa");
    auto sr = addSearch(key, AF_INET6);
    sr->done = sr->expired = true;
    EXPECT_EQ(dht().getSearchLog(key, 0),
              "\nSearch IPv6 " + text(key) + " gets: 0, last step: never [done] [expired] [not synced]\n" + COLUMNS);
}

TEST_F(DhtReports, SearchesLogChoosesFamiliesAndShortensAboveEight)
{
    std::vector<InfoHash> keys4, keys6;
    for (int i = 1; i <= 5; ++i)
        keys4.emplace_back(InfoHash::get("four" + std::to_string(i)));
    for (int i = 1; i <= 4; ++i)
        keys6.emplace_back(InfoHash::get("six" + std::to_string(i)));
    std::sort(keys4.begin(), keys4.end());
    std::sort(keys6.begin(), keys6.end());

    EXPECT_EQ(dht().getSearchesLog(0), LEGEND + "Total: 0 searches (0 IPv4, 0 IPv6).\n");

    addSearch(keys4[0], AF_INET);
    addSearch(keys6[0], AF_INET6);
    const std::string total2 = "Total: 2 searches (1 IPv4, 1 IPv6).\n";
    EXPECT_EQ(dht().getSearchesLog(0), LEGEND + bareSearch('4', keys4[0]) + bareSearch('6', keys6[0]) + total2);
    EXPECT_EQ(dht().getSearchesLog(AF_INET), LEGEND + bareSearch('4', keys4[0]) + total2);
    EXPECT_EQ(dht().getSearchesLog(AF_INET6), LEGEND + bareSearch('6', keys6[0]) + total2);

    // Nine searches: one line each, no legend.
    for (size_t i = 1; i < keys4.size(); ++i)
        addSearch(keys4[i], AF_INET);
    for (size_t i = 1; i < keys6.size(); ++i)
        addSearch(keys6[i], AF_INET6);
    std::string lines4, lines6;
    for (const auto& k : keys4)
        lines4 += "[search " + text(k) + " IPv4]\n";
    for (const auto& k : keys6)
        lines6 += "[search " + text(k) + " IPv6]\n";
    const std::string total9 = "Total: 9 searches (5 IPv4, 4 IPv6).\n";
    EXPECT_EQ(dht().getSearchesLog(0), lines4 + lines6 + total9);
    EXPECT_EQ(dht().getSearchesLog(AF_INET), lines4 + total9);
    EXPECT_EQ(dht().getSearchesLog(AF_INET6), lines6 + total9);
}

// ---------------------------------------------------------------------------
// Storage

TEST_F(DhtReports, StorageOfOneKey)
{
    const auto key = InfoHash::get("key");
    EXPECT_EQ(dht().getStorageLog(key), "Storage " + text(key) + " empty\n");

    storeValue(key, 1, 10);
    storeValue(key, 2, 20);
    EXPECT_EQ(dht().getStorageLog(key), "Storage " + text(key) + " 0 list., 2 values (30 bytes)\n");

    auto& storage = DhtTester::storage(dht());
    // Through the engine's cache: its update requests hold the node, and the
    // cache expires it when the node is destroyed.
    auto listener = DhtTester::engine(dht()).insertNode(InfoHash("5000000000000000000000000000000000000005"),
                                                         udp::endpoint(asio::ip::make_address("127.0.0.1"), 9005));
    ASSERT_EQ(storage.storageAddListener(key, listener, 1, Query {}, 1), LocalStorage::ListenResult::Added);
    ASSERT_EQ(storage.storageAddListener(key, listener, 2, Query {}, 1), LocalStorage::ListenResult::Added);
    ASSERT_NE(storage.findStorage(key)->listen([](const auto&, bool) { return true; }, {}, {}), 0u);
    EXPECT_EQ(dht().getStorageLog(key), "Storage " + text(key) + " 1 list., 2 values (30 bytes)\n" +
                                            "   1 local listeners\n" + "   Listener " + listener->toString() +
                                            " : 2 entries\n");
}

TEST_F(DhtReports, StorageTotalsInBytesBelowOneKilobyte)
{
    DhtTester::storage(dht()).setStorageLimit(64 * 1024 * 1024);
    const auto key = InfoHash::get("key");
    // The total counts each value's record overhead; the key's line its data.
    storeValue(key, 1, 1023 - dht::VALUE_RECORD_OVERHEAD);
    const auto report = "Storage " + text(key) + " 0 list., 1 values (767 bytes)\n";
    EXPECT_EQ(dht().getStorageLog(), report + "\n\n" + "\n" + "Total 1 storages, 1 values (1023 bytes)\n");

    const auto other = InfoHash::get("other");
    storeValue(other, 2, 1);
    const auto last = "Total 2 storages, 2 values (1 / 65536 KB)\n";
    const auto log = dht().getStorageLog();
    ASSERT_GE(log.size(), std::string(last).size());
    EXPECT_EQ(log.substr(log.size() - std::string(last).size()), last);
}

TEST_F(DhtReports, QuotaSourcesLargestFirst)
{
    const auto key = InfoHash::get("key");
    const SockAddr s1(asio::ip::make_address("127.0.0.1"), 1), s2(asio::ip::make_address("127.0.0.2"), 1),
        s3(asio::ip::make_address("127.0.0.3"), 1), s6(asio::ip::make_address("::1"), 7);
    storeValue(key, 1, 300, s1);
    storeValue(key, 2, 500, s2);
    storeValue(key, 3, 300, s3); // as large as s1 and later in address order: before it
    storeValue(key, 4, 100, s6);
    storeValue(key, 5, 24); // the node's own value: no source

    EXPECT_EQ(dht().getStorageLog(), "Storage " + text(key) + " 0 list., 5 values (1224 bytes)\n\n\n"
                                     "IP 127.0.0.2 uses 756 bytes\n"
                                     "IP 127.0.0.3 uses 556 bytes\n"
                                     "IP 127.0.0.1 uses 556 bytes\n"
                                     "IP ::/64 uses 356 bytes\n"
                                     "\n"
                                     "Total 1 storages, 5 values (2 / " +
                                         std::to_string(dht().getStorageLimit() / 1024) + " KB)\n");
}

// ---------------------------------------------------------------------------
// The whole dump

TEST_F(DhtReports, DumpTablesWritesOneDebugMessage)
{
    std::vector<std::pair<std::string, std::string>> messages;
    dht().setLoggers({}, {}, [&](char const* f, va_list ap) {
        char buf[8192];
        vsnprintf(buf, sizeof(buf), f, ap);
        messages.emplace_back(f, buf);
    });
    const InfoHash key4("00000000000000000000000000000000000000aa"), key6("00000000000000000000000000000000000000bb");
    addSearch(key4, AF_INET);
    addSearch(key6, AF_INET6);
    const auto storage_key = InfoHash::get("key");
    storeValue(storage_key, 1, 10);
    messages.clear();

    dht().dumpTables();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, "%s");
    EXPECT_EQ(messages[0].second, "My id " + text(dht().getNodeId()) + "\n" + "Buckets IPv4 :\n" +
                                      dht().getRoutingTablesLog(AF_INET) + "Buckets IPv6 :\n" +
                                      dht().getRoutingTablesLog(AF_INET6) + bareSearch('4', key4) +
                                      bareSearch('6', key6) + "\n" + dht().getStorageLog() + "\n");
}

} // namespace
