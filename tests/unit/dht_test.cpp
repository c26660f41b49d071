// The node: configuration, construction, status, write tokens and handlers.
#include "dht_test_support.h"

#include <lorvane/crypto.h>
#include <lorvane/logger.h>

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dht;
using namespace dht::test;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<Node> goodNode(const InfoHash& id, const udp::endpoint& addr, std::mt19937_64& rd, time_point now)
{
    auto n = std::make_shared<Node>(id, addr, rd);
    n->time = n->reply_time = now;
    return n;
}

udp::endpoint ep4(const char* a, uint16_t port)
{
    return {asio::ip::make_address(a), port};
}

} // namespace

// ---------------------------------------------------------------------------
// Configuration and status

TEST(DhtConfig, StatusText)
{
    const std::vector<std::pair<int, std::string>> cases {
        {2, "connected"}, {1, "connecting"}, {0, "disconnected"}, {7, "disconnected"}, {-1, "disconnected"}};
    for (const auto& [v, text] : cases)
        EXPECT_EQ(statusToStr(static_cast<NodeStatus>(v)), text) << v;
}

TEST(DhtConfig, NetworkConfigDefaults)
{
    struct Case {
        int64_t global, peer;
        int64_t want_global, want_peer;
    };
    const std::vector<Case> cases {
        {0, 0, 8192, 1024}, {100, 0, 100, 12}, {-8, 0, -8, -1}, {100, 5, 100, 5}, {-1, 5, -1, 5},
        // An unlimited global rate leaves each sender unlimited, not at 0 (which refuses everything).
        {-1, 0, -1, -1},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.network = 7;
        cfg.max_requests_per_sec = c.global;
        cfg.max_peer_requests_per_sec = c.peer;
        const auto nc = fromDhtConfig(cfg);
        EXPECT_EQ(nc.network, 7u);
        EXPECT_EQ(nc.max_req_per_sec, c.want_global) << c.global << "/" << c.peer;
        EXPECT_EQ(nc.max_peer_req_per_sec, c.want_peer) << c.global << "/" << c.peer;
    }
}

TEST(DhtConfig, CopyAndMoveKeepFields)
{
    Config a;
    a.state_path = "/tmp/state";
    a.max_searches = 5;
    Config b = a;
    b.state_path = "other";
    EXPECT_EQ(a.state_path, "/tmp/state");
    Config c;
    c = std::move(a);
    EXPECT_EQ(c.state_path, "/tmp/state");
    EXPECT_EQ(a.max_searches, 5u);
}

// ---------------------------------------------------------------------------
// Construction

TEST(DhtCore, RefusesMissingSocket)
{
    asio::io_context io;
    auto strand = std::make_shared<Strand>(io);
    try {
        Dht d(strand, nullptr, Config {});
        FAIL() << "constructed without socket";
    } catch (const DhtException& e) {
        EXPECT_NE(std::string(e.what()).find("Opened socket required"), std::string::npos);
    }
}

namespace {
/** A loopback socket that claims no family, and says when it is gone. */
class NoFamilySocket : public LoopSocket {
public:
    NoFamilySocket(std::shared_ptr<Strand> strand, bool& gone) : LoopSocket(std::move(strand)), gone(gone) {}
    ~NoFamilySocket() override { gone = true; }
    bool hasIPv4() const override { return false; }
    bool hasIPv6() const override { return false; }
    bool& gone;
};
} // namespace

TEST(DhtCore, RefusesSocketWithNeitherFamilyAndDestroysIt)
{
    asio::io_context io;
    auto strand = std::make_shared<Strand>(io);
    bool gone = false;
    try {
        Dht d(strand, std::make_unique<NoFamilySocket>(strand, gone), Config {});
        FAIL() << "constructed on a socket with no family";
    } catch (const DhtException& e) {
        EXPECT_NE(std::string(e.what()).find("Opened socket required"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(gone) << "the refused socket outlives the node";
    io.poll();
}

TEST(DhtCore, NodesOnTwoClocksFireOnlyTheirOwnTimers)
{
    asio::io_context io;
    auto strand = std::make_shared<Strand>(io);
    const std::vector<std::shared_ptr<net::EngineClock>> clocks {std::make_shared<net::EngineClock>(),
                                                                 std::make_shared<net::EngineClock>()};
    std::vector<std::unique_ptr<Dht>> nodes;
    for (const auto& c : clocks)
        nodes.push_back(std::make_unique<Dht>(strand, std::make_unique<LoopSocket>(strand), Config {}, nullptr, c));
    const auto key = InfoHash::get("clock key");
    // Each node holds a value of 10 minutes: its timer runs on its node's clock.
    for (auto& d : nodes)
        ASSERT_TRUE(DhtTester::storage(*d).storageStore(key, makeValue(1, "v"), d->time(), std::nullopt, false));
    auto& a = *nodes[0];
    auto& b = *nodes[1];
    const auto confirm_a = DhtTester::confirmationAt(a), confirm_b = DhtTester::confirmationAt(b);
    const auto wakeups_b = DhtTester::wakeups(b);

    advance(io, *clocks[0], 11min);
    EXPECT_FALSE(a.getLocalById(key, 1)) << "the first node's value outlived its clock";
    EXPECT_GT(DhtTester::confirmationAt(a), confirm_a) << "the first node's confirmation did not run";
    EXPECT_GT(DhtTester::wakeups(a), 0u);
    EXPECT_TRUE(b.getLocalById(key, 1)) << "the other clock's timer fired";
    EXPECT_EQ(DhtTester::confirmationAt(b), confirm_b);
    EXPECT_EQ(DhtTester::wakeups(b), wakeups_b);

    advance(io, *clocks[1], 11min);
    EXPECT_FALSE(b.getLocalById(key, 1));
    EXPECT_GT(DhtTester::confirmationAt(b), confirm_b);
    nodes.clear();
    io.poll();
}

TEST(DhtCore, Ipv4OnlySocket)
{
    Swarm s;
    auto& p = s.add();
    EXPECT_TRUE(p.dht->isRunning(0));
    EXPECT_TRUE(p.dht->isRunning(AF_INET));
    EXPECT_FALSE(p.dht->isRunning(AF_INET6));
    EXPECT_FALSE(p.dht->isRunning(3));
    EXPECT_EQ(p.dht->buckets(AF_INET).size(), 1u);
    EXPECT_TRUE(p.dht->buckets(AF_INET6).empty());
    EXPECT_EQ(p.dht->getStatus(AF_INET6), NodeStatus::Disconnected);
    EXPECT_EQ(p.dht->getSocket(), p.sock);
    // A search on the missing family is refused with its done callback.
    int refused = 0;
    EXPECT_FALSE(p.dht->search(InfoHash::get("k"), AF_INET6, {}, {}, [&](bool ok, const auto& nodes) {
        refused += !ok && nodes.empty();
    }));
    EXPECT_EQ(refused, 1);
}

TEST(DhtCore, NodeIdFromConfigOrRandom)
{
    Swarm s;
    Config cfg;
    cfg.node_id = InfoHash::get("fixed");
    EXPECT_EQ(s.add(cfg).id(), cfg.node_id);
    const auto a = s.add().id();
    const auto b = s.add().id();
    EXPECT_TRUE(a);
    EXPECT_NE(a, b);
}

TEST(DhtCore, LimitsKeepSixtyFourBits)
{
    Swarm s;
    auto& defaults = s.add();
    EXPECT_EQ(DhtTester::maxStoreKeys(*defaults.dht), uint64_t {1} << 30);
    EXPECT_EQ(defaults.dht->getStorageLimit(), 64u * 1024 * 1024);
    EXPECT_EQ(DhtTester::maxSearches(*defaults.dht), 1024u * 1024);
    EXPECT_EQ(defaults.dht->getListenExpiration(), std::chrono::seconds(30));

    Config cfg;
    cfg.storage_key_limit = uint64_t {1} << 32;
    cfg.storage_limit = uint64_t {3} << 30;
    cfg.max_searches = (uint64_t {1} << 32) + 3;
    cfg.public_node = true;
    auto& big = s.add(cfg);
    EXPECT_EQ(DhtTester::maxStoreKeys(*big.dht), uint64_t {1} << 32);
    EXPECT_EQ(big.dht->getStorageLimit(), uint64_t {3} << 30);
    EXPECT_EQ(DhtTester::maxSearches(*big.dht), (uint64_t {1} << 32) + 3);
    EXPECT_EQ(big.dht->getListenExpiration(), std::chrono::minutes(5));
}

TEST(DhtCore, LoggerOperations)
{
    Swarm s;
    auto& p = s.add();
    p.dht->setLogFilter(InfoHash::get("x")); // no logger: nothing happens
    std::vector<std::string> first, second;
    p.dht->setLoggers({}, {}, [&](char const* f, va_list) { first.emplace_back(f); });
    p.dht->updateStatus(AF_INET);
    p.dht->setLoggers({}, {}, [&](char const* f, va_list) { second.emplace_back(f); });
    p.dht->updateStatus(AF_INET);
    EXPECT_EQ(first, std::vector<std::string> {"update status %s"});
    EXPECT_EQ(second, std::vector<std::string> {"update status %s"});
}

// ---------------------------------------------------------------------------
// Status and observers

TEST(DhtStatus, ObserversAndConnectedCallbacks)
{
    Swarm s;
    auto& a = s.add();
    auto& b = s.add();
    std::vector<std::pair<NodeStatus, NodeStatus>> seen;
    b.dht->addOnStateChangeCallback([&](DhtNodeStatus st) { seen.emplace_back(st.ipv4, st.ipv6); });
    std::vector<int> order;
    b.dht->addOnConnectedCallback([&] {
        order.push_back(1);
        // Queued while the others run: waits for the next connection.
        b.dht->addOnConnectedCallback([&] { order.push_back(3); });
    });
    b.dht->addOnConnectedCallback([&] { order.push_back(2); });

    int pinged = 0;
    b.dht->pingNode(a.addr, [&](bool ok) { pinged += ok ? 1 : 100; });
    ASSERT_TRUE(s.runUntil([&] { return b.dht->getStatus() == NodeStatus::Connected; }));
    s.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(pinged, 1);
    using P = std::pair<NodeStatus, NodeStatus>;
    EXPECT_EQ(seen, (std::vector<P> {{NodeStatus::Connecting, NodeStatus::Disconnected},
                                     {NodeStatus::Connected, NodeStatus::Disconnected}}));
    EXPECT_EQ(order, (std::vector<int> {1, 2}));
    // A check that finds no change calls no observer.
    b.dht->updateStatus(AF_INET);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(DhtStatus, DisconnectingStartsBootstrap)
{
    Swarm s;
    auto& p = s.add();
    std::mt19937_64 rd(1);
    const auto now = p.dht->time();
    // A dubious node makes the family Connecting; once it expires the family is Disconnected.
    auto n = std::make_shared<Node>(InfoHash::get("n"), ep4("127.0.0.1", 9), rd);
    n->time = now;
    DhtTester::onNewNode(*p.dht, n, 0);
    s.runUntil([&] { return p.dht->getStatus() == NodeStatus::Connecting; });
    ASSERT_EQ(p.dht->getStatus(), NodeStatus::Connecting);
    p.dht->addBootstrap("127.0.0.1", "1"); // an attempt that finds the family Connecting does nothing
    s.runUntil([] { return false; }, 20ms);
    const auto sent_before = p.sock->sent_to[ep4("127.0.0.1", 1)];
    EXPECT_EQ(sent_before, 0u);
    n->setExpired();
    p.dht->updateStatus(AF_INET);
    EXPECT_EQ(p.dht->getStatus(), NodeStatus::Disconnected);
    // Disconnected with no attempt scheduled: the bootstrap ran at once and pinged.
    EXPECT_EQ(p.sock->sent_to[ep4("127.0.0.1", 1)], 1u);
}

// ---------------------------------------------------------------------------
// Write tokens

TEST(DhtTokens, ExactBytes)
{
    Swarm s;
    auto& p = s.add();
    DhtTester::secret(*p.dht) = 0x0102030405060708ull;
    const auto addr = ep4("10.1.2.3", 0x1234);
    const Blob data {8, 7, 6, 5, 4, 3, 2, 1, 10, 1, 2, 3, 0x34, 0x12};
    const auto token = p.dht->makeToken(addr, false);
    EXPECT_EQ(token, crypto::hash(data, 32));
    EXPECT_EQ(token.size(), 32u);
    // Independent of our hash helper: SHA-256 through GnuTLS's digest of the same bytes.
    Blob direct(32);
    size_t len = direct.size();
    gnutls_datum_t d {const_cast<uint8_t*>(data.data()), static_cast<unsigned>(data.size())};
    ASSERT_EQ(gnutls_fingerprint(GNUTLS_DIG_SHA256, &d, direct.data(), &len), 0);
    EXPECT_EQ(token, direct);

    const auto v6 = udp::endpoint(asio::ip::make_address("fd00::1"), 4222);
    Blob data6 {8, 7, 6, 5, 4, 3, 2, 1, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x7e, 0x10};
    EXPECT_EQ(p.dht->makeToken(v6, false), crypto::hash(data6, 32));
    EXPECT_NE(p.dht->makeToken(ep4("10.1.2.3", 0x1235), false), token);
}

TEST(DhtTokens, ValidForOneRotationAndExactLength)
{
    Swarm s;
    auto& p = s.add();
    const auto addr = ep4("127.0.0.1", 5555);
    const auto token = p.dht->makeToken(addr, false);
    EXPECT_TRUE(p.dht->tokenMatch(token, addr));
    EXPECT_FALSE(p.dht->tokenMatch(token, ep4("127.0.0.1", 5556)));
    DhtTester::rotateSecrets(*p.dht);
    EXPECT_TRUE(p.dht->tokenMatch(token, addr));
    DhtTester::rotateSecrets(*p.dht);
    EXPECT_FALSE(p.dht->tokenMatch(token, addr));

    const auto fresh = p.dht->makeToken(addr, false);
    for (size_t len : {31u, 33u}) {
        Blob t = fresh;
        t.resize(len, 0);
        EXPECT_FALSE(p.dht->tokenMatch(t, addr)) << len;
    }
    EXPECT_FALSE(p.dht->tokenMatch({}, addr));
}

TEST(DhtTokens, RotationTimerRunsEveryQuarterToThreeQuartersOfAnHour)
{
    Swarm s;
    auto& p = s.add();
    const auto first = DhtTester::secret(*p.dht);
    s.run(14min, 30s);
    EXPECT_EQ(DhtTester::secret(*p.dht), first);
    s.run(32min, 30s);
    EXPECT_NE(DhtTester::secret(*p.dht), first);
}

// ---------------------------------------------------------------------------
// Handlers

TEST(DhtHandlers, FindAnswersClosestGoodNodesOfWantedFamilies)
{
    Swarm s;
    auto& p = s.add();
    std::mt19937_64 rd(7);
    const auto now = p.dht->time();
    std::vector<InfoHash> good;
    for (int i = 0; i < 40; ++i) {
        auto id = InfoHash::getRandom(rd);
        auto n = goodNode(id, ep4("127.0.0.1", static_cast<uint16_t>(20000 + i)), rd, now);
        if (i % 5 == 0)
            n->reply_time = time_point::min(); // dubious: never offered
        else
            good.emplace_back(id);
        DhtTester::onNewNode(*p.dht, n, 2);
    }
    const auto target = InfoHash::getRandom(rd);
    auto asker = goodNode(InfoHash::get("asker"), ep4("127.0.0.1", 7777), rd, now);
    auto answer = DhtTester::onFindNode(*p.dht, asker, target, 1);
    EXPECT_EQ(answer.ntoken, p.dht->makeToken(asker->getAddr(), false));
    // The table only keeps what its buckets hold: compare with the good nodes it kept.
    std::vector<InfoHash> kept;
    for (const auto& b : p.dht->buckets(AF_INET))
        for (const auto& n : b.nodes)
            if (n->isGood(now))
                kept.emplace_back(n->id);
    std::sort(kept.begin(), kept.end(), [&](const InfoHash& a, const InfoHash& b) { return target.xorCmp(a, b) < 0; });
    kept.resize(8);
    ASSERT_EQ(answer.nodes4.size(), 8u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(answer.nodes4[i]->id, kept[i]) << i;
    EXPECT_TRUE(answer.nodes6.empty());

    auto only6 = DhtTester::onFindNode(*p.dht, asker, target, 2);
    EXPECT_TRUE(only6.nodes4.empty());
    EXPECT_TRUE(only6.nodes6.empty()); // no IPv6 table on this node
}

TEST(DhtHandlers, PingAndFindOverLoopback)
{
    Swarm s;
    auto& a = s.add();
    auto& b = s.add();
    std::vector<bool> results;
    b.dht->pingNode(a.addr, [&](bool ok) { results.push_back(ok); });
    ASSERT_TRUE(s.runUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, std::vector<bool> {true});
    // A ping to a silent address ends once, with false, after the engine's retries.
    auto& dead = s.add();
    *dead.sock->deaf = true;
    b.dht->pingNode(dead.addr, [&](bool ok) { results.push_back(ok); });
    s.run(10s, 100ms);
    EXPECT_EQ(results, (std::vector<bool> {true, false}));
}

TEST(DhtHandlers, RemoteRefusals)
{
    Swarm s;
    auto& p = s.add();
    std::mt19937_64 rd(3);
    auto n = goodNode(InfoHash::get("peer"), ep4("127.0.0.1", 4000), rd, p.dht->time());
    const auto key = InfoHash::get("key");
    const auto good = p.dht->makeToken(n->getAddr(), false);
    const auto other = p.dht->makeToken(ep4("127.0.0.2", 4000), false);
    auto value = std::make_shared<Value>(Blob {1, 2, 3});
    value->id = 5;
    auto no_id = std::make_shared<Value>(Blob {4});
    using Msg = net::DhtProtocolException;
    struct Case {
        const char* name;
        std::function<void()> call;
        uint16_t code;
        std::string message;
    };
    const std::vector<Case> cases {
        {"get without key", [&] { DhtTester::onGetValues(*p.dht, n, {}); }, 203, Msg::GET_NO_INFOHASH},
        {"listen without key", [&] { DhtTester::onListen(*p.dht, n, {}, good); }, 203, Msg::LISTEN_NO_INFOHASH},
        {"listen with another's token", [&] { DhtTester::onListen(*p.dht, n, key, other); }, 401,
         Msg::LISTEN_WRONG_TOKEN},
        {"put without key", [&] { DhtTester::onAnnounce(*p.dht, n, {}, good, {value}); }, 203, Msg::PUT_NO_INFOHASH},
        {"put with another's token", [&] { DhtTester::onAnnounce(*p.dht, n, key, other, {value}); }, 401,
         Msg::PUT_WRONG_TOKEN},
        {"put of a value with id 0", [&] { DhtTester::onAnnounce(*p.dht, n, key, good, {value, no_id}); }, 203,
         Msg::PUT_INVALID_ID},
        {"refresh with another's token", [&] { DhtTester::onRefresh(*p.dht, n, key, other); }, 401,
         Msg::PUT_WRONG_TOKEN},
        // The put just before stored value 5 under key.
        {"refresh of a key not stored", [&] { DhtTester::onRefresh(*p.dht, n, InfoHash::get("other"), good); }, 404,
         Msg::STORAGE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const net::DhtProtocolException& e) {
            EXPECT_EQ(e.getCode(), c.code) << c.name;
            EXPECT_EQ(e.getMsg(), c.message) << c.name;
        }
    }
    // Accepted requests answer with the requester's token (get) or nothing.
    EXPECT_EQ(DhtTester::onGetValues(*p.dht, n, key).ntoken, good);
    EXPECT_NO_THROW(DhtTester::onListen(*p.dht, n, key, good));
    EXPECT_NO_THROW(DhtTester::onAnnounce(*p.dht, n, key, good, {value}));
    // Made outside the engine's cache: end the notices sent to it here, or
    // node and requests keep each other alive.
    n->setExpired();
}

TEST(DhtHandlers, ReportedAddressesCountedAndCapped)
{
    Swarm s;
    auto& p = s.add();
    const auto a = ep4("192.0.2.1", 1000);
    const auto b = ep4("192.0.2.2", 1000);
    const auto c = udp::endpoint(asio::ip::make_address("2001:db8::1"), 1000);
    for (int i = 0; i < 2; ++i)
        DhtTester::reportedAddr(*p.dht, b);
    for (int i = 0; i < 3; ++i)
        DhtTester::reportedAddr(*p.dht, a);
    DhtTester::reportedAddr(*p.dht, c);
    EXPECT_EQ(p.dht->getPublicAddress(0), (std::vector<udp::endpoint> {a, b, c}));
    EXPECT_EQ(p.dht->getPublicAddress(AF_INET), (std::vector<udp::endpoint> {a, b}));
    EXPECT_EQ(p.dht->getPublicAddress(AF_INET6), (std::vector<udp::endpoint> {c}));
    for (uint16_t port = 1; port <= 40; ++port)
        DhtTester::reportedAddr(*p.dht, ep4("198.51.100.1", port));
    EXPECT_EQ(p.dht->getPublicAddress(0).size(), 32u);
    // connectivityChanged of one family forgets only that family's addresses.
    p.dht->connectivityChanged(AF_INET6);
    EXPECT_EQ(p.dht->getPublicAddress(AF_INET6).size(), 0u);
    EXPECT_EQ(p.dht->getPublicAddress(0).size(), 31u);
    p.dht->connectivityChanged();
    EXPECT_TRUE(p.dht->getPublicAddress(0).empty());
}
