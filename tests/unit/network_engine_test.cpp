// Message engine: requests and retries, the receive path's filters and limits,
// partial-message reassembly. Network traffic stays on loopback; most cases
// use an in-memory socket and drive time through the engine's clock.
#include <lorvane/logger.h>
#include <lorvane/network_engine.h>
#include <lorvane/udp_socket.h>

#include "parsed_message.h"
#include "request.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace dht;
using namespace dht::net;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

namespace {

struct Sent {
    Blob data;
    udp::endpoint to;
};

/** Records what the engine sends; the test hands it datagrams to receive. */
class FakeSocket : public DatagramSocket {
public:
    explicit FakeSocket(udp::endpoint bound) : bound(bound) {}

    std::error_code sendTo(const uint8_t* data, size_t size, const udp::endpoint& dest) override
    {
        sent.push_back({Blob(data, data + size), dest});
        return next_error;
    }
    void setOnReceive(const OnReceive& cb) override { on_receive = cb; }
    bool hasIPv4() const override { return v4; }
    bool hasIPv6() const override { return v6; }
    udp::endpoint getBound(unsigned short family) const override
    {
        if (family != AF_INET)
            throw std::runtime_error("Invalid address family");
        return bound;
    }
    void stop() override {}

    void receive(const Blob& data, const udp::endpoint& from) { on_receive(ReceivedPacket {data, from}); }

    udp::endpoint bound;
    bool v4 {true};
    bool v6 {false};
    std::vector<Sent> sent;
    std::error_code next_error {};
    OnReceive on_receive;
};

/** Forwards to a real socket and records the time of every send on the given clock. */
class RecordingSocket : public DatagramSocket {
public:
    RecordingSocket(std::unique_ptr<DatagramSocket> inner, std::shared_ptr<EngineClock> clock)
        : inner(std::move(inner)), clock(std::move(clock))
    {}
    std::error_code sendTo(const uint8_t* data, size_t size, const udp::endpoint& dest) override
    {
        sends.push_back(clock->now());
        return inner->sendTo(data, size, dest);
    }
    void setOnReceive(const OnReceive& cb) override { inner->setOnReceive(cb); }
    bool hasIPv4() const override { return inner->hasIPv4(); }
    bool hasIPv6() const override { return inner->hasIPv6(); }
    udp::endpoint getBound(unsigned short f) const override { return inner->getBound(f); }
    void stop() override { inner->stop(); }

    std::unique_ptr<DatagramSocket> inner;
    std::shared_ptr<EngineClock> clock;
    std::vector<EngineClock::time_point> sends;
};

struct LogLines {
    std::vector<std::string> lines;
    bool contains(const std::string& s) const
    {
        for (const auto& l : lines)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
};

std::shared_ptr<Logger> makeLogger(const std::shared_ptr<LogLines>& out)
{
    auto sink = [out](char const* fmt, va_list args) {
        char buf[512];
        std::vsnprintf(buf, sizeof(buf), fmt, args);
        out->lines.emplace_back(buf);
    };
    return std::make_shared<Logger>(sink, sink, sink);
}

/** What the engine's handlers saw. */
struct Calls {
    int pings {0};
    int finds {0};
    int announces {0};
    std::vector<std::shared_ptr<Value>> announced;
    std::vector<std::pair<std::shared_ptr<Node>, int>> new_nodes;
    int errors {0};
};

/** One engine with its own id, strand and callbacks. */
struct Engine {
    Engine(asio::io_context& io, std::unique_ptr<DatagramSocket> sock, NetworkConfig cfg = {0, -1, -1},
           InfoHash id = InfoHash::getRandom(), bool logging = true, std::shared_ptr<EngineClock> clock = {})
        : id(id), rd(std::random_device {}()), strand(std::make_shared<asio::io_context::strand>(io)),
          log(std::make_shared<LogLines>()), calls(std::make_shared<Calls>())
    {
        auto c = calls;
        engine = std::make_unique<NetworkEngine>(
            this->id, cfg, strand, std::move(sock), logging ? makeLogger(log) : nullptr, rd,
            [c](std::shared_ptr<Request>, DhtProtocolException) { ++c->errors; },
            [c](const std::shared_ptr<Node>& n, int confirm) { c->new_nodes.emplace_back(n, confirm); },
            [](const InfoHash&, const udp::endpoint&) {},
            [c](std::shared_ptr<Node>) {
                ++c->pings;
                return RequestAnswer {};
            },
            [c, this](std::shared_ptr<Node>, const InfoHash&, int8_t) {
                ++c->finds;
                RequestAnswer a;
                a.nodes4 = find_answer;
                return a;
            },
            [](std::shared_ptr<Node>, const InfoHash&, int8_t, const Query&) { return RequestAnswer {}; },
            [](std::shared_ptr<Node>, const InfoHash&, const Blob&, uint32_t, const Query&, int) {
                return RequestAnswer {};
            },
            [c](std::shared_ptr<Node>, const InfoHash&, const Blob&, const std::vector<std::shared_ptr<Value>>& v,
                const NetworkEngine::time_point&) {
                ++c->announces;
                c->announced.insert(c->announced.end(), v.begin(), v.end());
                return RequestAnswer {};
            },
            [](std::shared_ptr<Node>, const InfoHash&, const Blob&, const uint64_t&) { return RequestAnswer {}; },
            std::move(clock));
    }

    InfoHash id;
    std::mt19937_64 rd;
    std::shared_ptr<asio::io_context::strand> strand;
    std::shared_ptr<LogLines> log;
    std::shared_ptr<Calls> calls;
    std::vector<std::shared_ptr<Node>> find_answer;
    std::unique_ptr<NetworkEngine> engine;
};

Blob toBlob(const msgpack::sbuffer& b)
{
    return Blob(reinterpret_cast<const uint8_t*>(b.data()), reinterpret_cast<const uint8_t*>(b.data()) + b.size());
}

const udp::endpoint LOCAL {asio::ip::make_address("127.0.0.1"), 4000};
const udp::endpoint PEER {asio::ip::make_address("127.0.0.1"), 5000};

/** Moves an engine's clock and runs what became due. */
void advanceClock(asio::io_context& io, NetworkEngine& engine, EngineClock::duration d)
{
    engine.clock()->advance(d);
    io.poll();
    io.restart();
}

/**
 * The engine under test on a fake socket, and a peer whose encoders write
 * the datagrams it receives.
 */
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { make({0, -1, -1}); }

    void make(NetworkConfig cfg)
    {
        auto s = std::make_unique<FakeSocket>(LOCAL);
        sock = s.get();
        dut = std::make_unique<Engine>(io, std::move(s), cfg);
        auto ps = std::make_unique<FakeSocket>(PEER);
        peer_sock = ps.get();
        peer = std::make_unique<Engine>(io, std::move(ps));
    }

    Blob ping(uint32_t tid, NetworkEngine& from)
    {
        msgpack::sbuffer b;
        from.packPing(b, tid);
        return toBlob(b);
    }

    /** A ping with an extra member nested `levels` arrays deep (the whole message one level more). */
    Blob pingNested(uint32_t tid, NetworkEngine& from, unsigned levels)
    {
        msgpack::sbuffer b;
        from.packPing(b, tid);
        auto bytes = toBlob(b);
        EXPECT_EQ(bytes[0] & 0xf0, 0x80);
        bytes[0] = static_cast<uint8_t>(bytes[0] + 1);
        const Blob x {0xa1, 'x'};
        bytes.insert(bytes.end(), x.begin(), x.end());
        bytes.insert(bytes.end(), levels, 0x91);
        bytes.push_back(0x01);
        return bytes;
    }

    /** Decodes what the engine sent at index i. */
    std::unique_ptr<ParsedMessage> sentMsg(size_t i) { return NetworkEngine::decodeMessage(sock->sent.at(i).data.data(), sock->sent.at(i).data.size()); }

    asio::io_context io;
    FakeSocket* sock {};
    FakeSocket* peer_sock {};
    std::unique_ptr<Engine> dut;
    std::unique_ptr<Engine> peer;
};

} // namespace

// ---------------------------------------------------------------------------
// Engine clock

TEST(EngineClock, TimersFollowTheirOwnClock)
{
    asio::io_context io;
    auto clock = std::make_shared<EngineClock>();
    auto other = std::make_shared<EngineClock>();
    std::vector<std::pair<std::string, std::error_code>> fired;
    auto record = [&](std::string name) {
        return [&fired, name](const std::error_code& ec) { fired.emplace_back(name, ec); };
    };
    auto run = [&](const std::shared_ptr<EngineClock>& c, EngineClock::duration d) {
        c->advance(d);
        io.poll();
        io.restart();
    };

    EngineTimer late(io, clock), aborted(io, clock), rearmed(io, clock), elsewhere(io, other);
    late.expires_after(10s);
    late.async_wait(record("late"));
    aborted.expires_after(10s);
    aborted.async_wait(record("aborted"));
    rearmed.expires_after(10s);
    rearmed.async_wait(record("rearmed, first wait"));
    elsewhere.expires_after(10s);
    elsewhere.async_wait(record("elsewhere"));
    auto self_destroying = std::make_unique<EngineTimer>(io, clock);
    self_destroying->expires_after(5s);
    self_destroying->async_wait([&](const std::error_code& ec) {
        fired.emplace_back("self-destroying", ec);
        self_destroying.reset();
    });

    // Not due yet: the re-arming after an advance shows nothing to the waits.
    run(clock, 4s);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(aborted.cancel(), 1u);
    EXPECT_EQ(aborted.cancel(), 0u);
    rearmed.expires_at(clock->now() + 20s);
    rearmed.async_wait(record("rearmed"));
    run(clock, 1s);
    const std::vector<std::pair<std::string, std::error_code>> after_5s {
        {"aborted", asio::error::operation_aborted},
        {"rearmed, first wait", asio::error::operation_aborted},
        {"self-destroying", {}},
    };
    EXPECT_EQ(fired, after_5s);
    EXPECT_FALSE(self_destroying);

    fired.clear();
    run(clock, 5s);
    EXPECT_EQ(fired, (std::vector<std::pair<std::string, std::error_code>> {{"late", {}}}));
    EXPECT_GT(rearmed.expiry(), clock->now()) << "its new expiry is still ahead";

    // The other clock has not moved: its timer waits on real time alone.
    fired.clear();
    EXPECT_LT(other->now() + 9s, clock->now());
    run(other, 9s);
    EXPECT_TRUE(fired.empty());
    run(other, 1s);
    EXPECT_EQ(fired, (std::vector<std::pair<std::string, std::error_code>> {{"elsewhere", {}}}));

    // Without an advance a timer fires on the steady clock.
    fired.clear();
    EngineTimer real(io, other);
    real.expires_after(20ms);
    real.async_wait(record("real"));
    io.run_for(500ms);
    EXPECT_EQ(fired, (std::vector<std::pair<std::string, std::error_code>> {{"real", {}}}));
}

TEST(EngineClock, AdvanceFromAnotherThreadFiresOnTheLoop)
{
    asio::io_context io;
    auto clock = std::make_shared<EngineClock>();
    auto work = asio::make_work_guard(io);
    EngineTimer timer(io, clock);
    std::promise<std::thread::id> fired;
    timer.expires_after(1h);
    timer.async_wait([&](const std::error_code& ec) {
        if (!ec)
            fired.set_value(std::this_thread::get_id());
    });
    std::thread loop([&] { io.run(); });
    const auto loop_id = loop.get_id();
    auto result = fired.get_future();
    for (int i = 0; i < 4; ++i)
        clock->advance(20min);
    const bool in_time = result.wait_for(5s) == std::future_status::ready;
    work.reset();
    io.stop();
    loop.join();
    ASSERT_TRUE(in_time);
    EXPECT_EQ(result.get(), loop_id);
}

TEST(EngineClock, TwoEnginesLiveOnDifferentTimes)
{
    asio::io_context io;
    auto sa = std::make_unique<FakeSocket>(LOCAL);
    auto sb = std::make_unique<FakeSocket>(LOCAL);
    auto* sock_a = sa.get();
    auto* sock_b = sb.get();
    Engine a(io, std::move(sa));
    Engine b(io, std::move(sb));
    ASSERT_NE(a.engine->clock(), b.engine->clock());
    a.engine->syncTime();
    b.engine->syncTime();
    a.engine->sendPing(a.engine->insertNode(InfoHash::getRandom(), PEER), {}, {});
    b.engine->sendPing(b.engine->insertNode(InfoHash::getRandom(), PEER), {}, {});
    ASSERT_EQ(sock_a->sent.size(), 1u);
    ASSERT_EQ(sock_b->sent.size(), 1u);

    // The second attempt is due 1000 to 1250 ms after the first, on a's clock only.
    advanceClock(io, *a.engine, 1300ms);
    EXPECT_EQ(sock_a->sent.size(), 2u);
    EXPECT_EQ(sock_b->sent.size(), 1u);
    EXPECT_GE(a.engine->syncTime() - b.engine->syncTime(), 1300ms);
}

// ---------------------------------------------------------------------------
// Requests and retries

TEST(NetworkEngineLoopback, PingGetsPongAndBareEndpointPingIsAdopted)
{
    asio::io_context io;
    auto s1 = std::make_shared<asio::io_context::strand>(io);
    auto s2 = std::make_shared<asio::io_context::strand>(io);
    const udp::endpoint any4 {asio::ip::make_address("127.0.0.1"), 0};
    const udp::endpoint any6 {asio::ip::make_address("::1"), 0};
    Engine a(io, std::make_unique<UdpSocket>(s1, any4, any6));
    Engine b(io, std::make_unique<UdpSocket>(s2, any4, any6));
    const udp::endpoint b_addr {asio::ip::make_address("127.0.0.1"), b.engine->getSocket()->getPort(AF_INET)};

    // A ping to a known node.
    auto node_b = a.engine->insertNode(b.id, b_addr);
    bool done = false;
    a.engine->sendPing(node_b, [&](const Request&, RequestAnswer&&) { done = true; }, {});
    for (int i = 0; i < 200 && !done; ++i)
        io.run_for(10ms);
    EXPECT_TRUE(done);
    EXPECT_EQ(b.calls->pings, 1);

    // A ping to an address alone: the pong from that address completes it
    // and the request now belongs to the node that answered.
    std::shared_ptr<Node> answered;
    auto req = a.engine->sendPing(udp::endpoint(b_addr), [&](const Request& r, RequestAnswer&&) { answered = r.node; },
                                  {});
    for (int i = 0; i < 200 && !answered; ++i)
        io.run_for(10ms);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->id, b.id);
    EXPECT_TRUE(req->completed());
}

TEST(NetworkEngineLoopback, RequestToDeadPortRetriesThenExpires)
{
    asio::io_context io;
    auto strand = std::make_shared<asio::io_context::strand>(io);
    // A port that was bound and released: nothing answers there.
    unsigned short dead_port;
    {
        udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        dead_port = s.local_endpoint().port();
    }
    auto clock = std::make_shared<EngineClock>();
    auto rec = std::make_unique<RecordingSocket>(
        std::make_unique<UdpSocket>(strand, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                    udp::endpoint(asio::ip::make_address("::1"), 0)),
        clock);
    auto* recp = rec.get();
    // Declared before the engine: its destruction may still expire requests.
    std::vector<std::pair<bool, size_t>> expiries; // (done, sends so far)
    EngineClock::time_point given_up {};
    Engine a(io, std::move(rec), {0, -1, -1}, InfoHash::getRandom(), true, clock);
    ASSERT_EQ(a.engine->clock(), clock);
    auto node = a.engine->insertNode(InfoHash::getRandom(), udp::endpoint(asio::ip::make_address("127.0.0.1"), dead_port));
    a.engine->syncTime();
    auto req = a.engine->sendFindNode(node, InfoHash::getRandom(), -1, {}, [&](const Request&, bool done) {
        expiries.emplace_back(done, recp->sends.size());
        if (done)
            given_up = clock->now();
    });
    const auto t0 = recp->sends.at(0);
    // No datagram arrives: only the timers move the engine's time.
    for (int i = 0; i < 1200 && req->pending(); ++i)
        advanceClock(io, *a.engine, 10ms);

    ASSERT_TRUE(req->expired());
    ASSERT_EQ(expiries.size(), 2u);
    EXPECT_FALSE(expiries[0].first);
    EXPECT_EQ(expiries[0].second, 1u) << "called before the second attempt";
    EXPECT_TRUE(expiries[1].first);
    ASSERT_EQ(recp->sends.size(), 3u);
    const auto step = 10ms;
    EXPECT_GE(recp->sends[1] - t0, 1000ms);
    EXPECT_LE(recp->sends[1] - t0, 1250ms + step);
    EXPECT_GE(recp->sends[2] - recp->sends[1], 2000ms);
    EXPECT_LE(recp->sends[2] - recp->sends[1], 2750ms + step);
    EXPECT_GE(given_up - t0, 7000ms);
    EXPECT_LE(given_up - t0, 9750ms + 3 * step);
    EXPECT_TRUE(node->isExpired());
}

TEST_F(EngineTest, SendErrorsSteerRetries)
{
    auto node = dut->engine->insertNode(peer->id, PEER);
    // EAGAIN: the attempt does not count; tried again after the same wait.
    sock->next_error = std::make_error_code(std::errc::resource_unavailable_try_again);
    dut->engine->syncTime();
    auto r1 = dut->engine->sendPing(node, {}, {});
    EXPECT_EQ(r1->attempt_count, 0u);
    EXPECT_EQ(r1->attempt_duration, 500ms);
    sock->next_error = {};
    advanceClock(io, *dut->engine, 510ms);
    EXPECT_EQ(sock->sent.size(), 2u);
    EXPECT_EQ(r1->attempt_count, 1u);

    // Unreachable host: the node and all its pending requests expire at once.
    std::vector<uint32_t> expired;
    auto r2 = dut->engine->sendPing(node, {}, [&](const Request& r, bool done) {
        if (done)
            expired.push_back(r.getTid());
    });
    sock->next_error = std::make_error_code(std::errc::host_unreachable);
    auto r3 = dut->engine->sendPing(node, {}, [&](const Request& r, bool done) {
        if (done)
            expired.push_back(r.getTid());
    });
    EXPECT_TRUE(r1->expired());
    EXPECT_TRUE(r2->expired());
    EXPECT_TRUE(r3->expired());
    EXPECT_EQ(expired, (std::vector<uint32_t> {r2->getTid(), r3->getTid()}));
    EXPECT_TRUE(node->isExpired());
}

TEST_F(EngineTest, FirstSilenceIsReportedOnceWhenTheSecondSendIsDeferred)
{
    auto node = dut->engine->insertNode(peer->id, PEER);
    dut->engine->syncTime();
    // Shared: the engine's destruction at the end still expires the request.
    auto reports = std::make_shared<std::vector<bool>>();
    auto req = dut->engine->sendPing(node, {}, [reports](const Request&, bool done) { reports->push_back(done); });
    ASSERT_EQ(req->attempt_count, 1u);

    // The second attempt meets EAGAIN and is tried again after the same wait.
    sock->next_error = std::make_error_code(std::errc::resource_unavailable_try_again);
    advanceClock(io, *dut->engine, 1260ms);
    EXPECT_EQ(req->attempt_count, 1u);
    sock->next_error = {};
    advanceClock(io, *dut->engine, 1260ms);
    EXPECT_EQ(req->attempt_count, 2u);
    EXPECT_EQ(*reports, std::vector<bool> {false});
}

TEST_F(EngineTest, PongForBareEndpointPingMustComeFromThatAddress)
{
    bool done = false;
    dut->engine->syncTime();
    auto req = dut->engine->sendPing(udp::endpoint(PEER), [&](const Request&, RequestAnswer&&) { done = true; }, {});
    const auto tid = req->getTid();
    msgpack::sbuffer pong;
    peer->engine->packPong(pong, LOCAL, tid);

    const udp::endpoint elsewhere {asio::ip::make_address("127.0.0.9"), 5000};
    sock->receive(toBlob(pong), elsewhere);
    EXPECT_FALSE(done);
    EXPECT_TRUE(req->pending());
    EXPECT_TRUE(dut->log->contains("can't find transaction"));

    sock->receive(toBlob(pong), PEER);
    EXPECT_TRUE(done);
    EXPECT_EQ(req->node->id, peer->id);
}

TEST_F(EngineTest, ErrorRepliesFailOnlyTheirRequests)
{
    auto node = dut->engine->insertNode(peer->id, PEER);
    dut->engine->syncTime();
    auto put = dut->engine->sendAnnounceValue(node, InfoHash::get("k"), std::make_shared<Value>(Value::Id(5)),
                                              NetworkEngine::time_point::max(), Blob(32, 1), {}, {});
    auto get = dut->engine->sendGetValues(node, InfoHash::get("k"), {}, -1, {}, {});
    int handled = 0;
    auto refresh = dut->engine->sendRefreshValue(node, InfoHash::get("k"), 5, Blob(32, 1), {},
                                                 [&](const Request&, DhtProtocolException&& e) {
                                                     handled = e.getCode();
                                                     return true;
                                                 },
                                                 {});
    auto error = [&](const std::shared_ptr<Request>& r, uint16_t code) {
        msgpack::sbuffer b;
        peer->engine->packError(b, r->getTid(), code, "refused", true);
        sock->receive(toBlob(b), PEER);
    };
    error(put, 401);
    EXPECT_TRUE(put->expired());
    EXPECT_EQ(dut->calls->errors, 1) << "no handler of its own: the engine's error callback";
    error(get, 203);
    EXPECT_TRUE(get->pending()) << "other errors leave the request to its retries";
    error(refresh, 404);
    EXPECT_TRUE(refresh->expired());
    EXPECT_EQ(handled, 404);
    EXPECT_EQ(dut->calls->errors, 1);
}

// ---------------------------------------------------------------------------
// Receive path

TEST_F(EngineTest, ReceivePathDrops)
{
    auto other_net_sock = std::make_unique<FakeSocket>(PEER);
    Engine other_net(io, std::move(other_net_sock), {7, -1, -1});
    Engine self_id(io, std::make_unique<FakeSocket>(PEER), {0, -1, -1}, dut->id);
    Engine zero_id(io, std::make_unique<FakeSocket>(PEER), {0, -1, -1}, InfoHash {});
    const udp::endpoint banned {asio::ip::make_address("127.0.0.2"), 6000};
    dut->engine->blacklistNode(dut->engine->insertNode(InfoHash::getRandom(), banned));

    struct Case {
        const char* name;
        Blob data;
        udp::endpoint from;
        const char* log;
    };
    const std::vector<Case> cases {
        {"undecodable", Blob {0xc1, 0x00, 0x01}, PEER, "Can't parse message of size 3"},
        {"not a map", Blob {0x93, 0x01, 0x02, 0x03}, PEER, "Can't parse message of size 4"},
        {"nested too deep", pingNested(7, *peer->engine, wire::DECODE_MAX_DEPTH), PEER, "Can't parse message of size"},
        {"other network", ping(1, *other_net.engine), PEER, "Received message from other config.network 7"},
        {"own id", ping(2, *self_id.engine), PEER, "Received message from self"},
        {"zero id", ping(3, *zero_id.engine), PEER, "Received message from self"},
        {"blacklisted", ping(4, *peer->engine), banned, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dut->log->lines.clear();
        sock->sent.clear();
        sock->receive(c.data, c.from);
        EXPECT_TRUE(sock->sent.empty());
        EXPECT_EQ(dut->calls->pings, 0);
        if (c.log)
            EXPECT_TRUE(dut->log->contains(c.log));
        else
            EXPECT_TRUE(dut->log->lines.empty());
    }
    // The same ping from an accepted sender is answered, also when it nests
    // as deep as allowed.
    sock->receive(ping(5, *peer->engine), PEER);
    ASSERT_EQ(sock->sent.size(), 1u);
    EXPECT_EQ(sentMsg(0)->type, MessageType::Reply);
    EXPECT_EQ(sentMsg(0)->tid, 5u);
    sock->receive(pingNested(6, *peer->engine, wire::DECODE_MAX_DEPTH - 1), PEER);
    ASSERT_EQ(sock->sent.size(), 2u);
    EXPECT_EQ(sentMsg(1)->tid, 6u);
}

TEST_F(EngineTest, MartianAndBlacklistedRecordsYieldNoNode)
{
    const udp::endpoint banned {asio::ip::make_address("198.51.100.9"), 4222};
    dut->engine->blacklistNode(dut->engine->insertNode(InfoHash::getRandom(), banned));

    std::vector<udp::endpoint> bad;
    for (const char* a : {"0.0.0.0", "224.0.0.1", "255.255.255.255"})
        bad.emplace_back(asio::ip::make_address(a), 4222);
    bad.emplace_back(asio::ip::make_address("192.0.2.1"), 0);
    bad.push_back(banned);
    for (const auto& ep : bad)
        EXPECT_TRUE(NetworkEngine::isMartian(ep) || dut->engine->isNodeBlacklisted(ep)) << ep;
    for (const char* a : {"fe80::1", "ff02::1", "::", "::ffff:192.0.2.1"})
        EXPECT_TRUE(NetworkEngine::isMartian({asio::ip::make_address(a), 4222})) << a;
    for (const char* a : {"192.0.2.1", "2001:db8::1", "127.0.0.1", "::1"})
        EXPECT_FALSE(NetworkEngine::isMartian({asio::ip::make_address(a), 4222})) << a;

    // A find reply listing the bad records and two good ones.
    std::vector<std::shared_ptr<Node>> listed;
    std::mt19937_64 rd;
    for (const auto& ep : bad)
        listed.push_back(std::make_shared<Node>(InfoHash::getRandom(), ep, rd));
    const auto good = std::make_shared<Node>(InfoHash::getRandom(), udp::endpoint(asio::ip::make_address("192.0.2.7"), 4222), rd);
    const auto loop = std::make_shared<Node>(InfoHash::getRandom(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 4333), rd);
    listed.push_back(good);
    listed.push_back(loop);
    Blob n4;
    for (auto& n : listed) {
        std::vector<std::shared_ptr<Node>> single {n};
        auto one = NetworkEngine::bufferNodes(AF_INET, n->id, single);
        n4.insert(n4.end(), one.begin(), one.end());
    }

    auto node = dut->engine->insertNode(peer->id, PEER);
    std::vector<std::shared_ptr<Node>> got;
    dut->engine->syncTime();
    auto req = dut->engine->sendFindNode(node, InfoHash::getRandom(), 1,
                                         [&](const Request&, RequestAnswer&& a) { got = a.nodes4; }, {});
    const udp::endpoint from {asio::ip::make_address("198.51.100.7"), 5000};
    msgpack::sbuffer reply;
    peer->engine->packNodesValues(reply, LOCAL, req->getTid(), n4, {}, {}, {}, {});
    sock->receive(toBlob(reply), from);
    ASSERT_TRUE(req->completed());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->id, good->id);
    EXPECT_EQ(got[1]->getAddr(), udp::endpoint(from.address(), 4333)) << "loopback record takes the sender's address";
}

TEST_F(EngineTest, MalformedNodeListKeepsRequestPending)
{
    auto node = dut->engine->insertNode(peer->id, PEER);
    dut->engine->syncTime();
    auto req = dut->engine->sendFindNode(node, InfoHash::getRandom(), 1, {}, {});
    msgpack::sbuffer reply;
    peer->engine->packNodesValues(reply, LOCAL, req->getTid(), Blob(27, 1), {}, {}, {}, {});
    sock->receive(toBlob(reply), PEER);
    EXPECT_TRUE(req->pending());
}

TEST_F(EngineTest, PerSenderBurstIsCutAtItsQuotaAndOthersAreServed)
{
    make({0, 8192, 1024});
    const udp::endpoint attacker {asio::ip::make_address("127.0.0.3"), 7000};
    const auto data = ping(9, *peer->engine);
    dut->engine->syncTime();
    for (int i = 0; i < 3000; ++i)
        sock->receive(data, attacker);
    // All within one second: the 1025th and later are dropped.
    EXPECT_EQ(sock->sent.size(), 1024u);
    EXPECT_TRUE(dut->log->contains("Dropping request due to rate limiting"));

    // Another port of the same address and another address are served.
    const auto before = sock->sent.size();
    sock->receive(data, udp::endpoint(attacker.address(), 7001));
    sock->receive(data, PEER);
    EXPECT_EQ(sock->sent.size(), before + 2);
}

TEST_F(EngineTest, RateLimitsPerSenderAndGlobal)
{
    struct Case {
        const char* name;
        NetworkConfig cfg;
        int senders;
        int per_sender;
        size_t expect;
    };
    const std::vector<Case> cases {
        {"per sender 2", {0, 100, 2}, 3, 3, 6},
        {"global 5", {0, 5, -1}, 10, 1, 5},
        {"unlimited", {0, -1, -1}, 3, 50, 150},
        {"per sender 0 refuses all", {0, 100, 0}, 3, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.cfg);
        const auto data = ping(1, *peer->engine);
        // Each sender on a host of its own: only the limits of the case apply.
        for (int s = 0; s < c.senders; ++s)
            for (int i = 0; i < c.per_sender; ++i)
                sock->receive(data, udp::endpoint(asio::ip::make_address_v4(0xc0000201u + s), 5000 + s));
        EXPECT_EQ(sock->sent.size(), c.expect);
    }

    // The window slides: a second later the sender is served again, and
    // replies are never limited.
    make({0, 100, 1});
    const auto data = ping(1, *peer->engine);
    sock->receive(data, PEER);
    sock->receive(data, PEER);
    EXPECT_EQ(sock->sent.size(), 1u);
    auto node = dut->engine->insertNode(peer->id, PEER);
    dut->engine->syncTime();
    auto req = dut->engine->sendPing(node, {}, {});
    msgpack::sbuffer pong;
    peer->engine->packPong(pong, LOCAL, req->getTid());
    sock->receive(toBlob(pong), PEER);
    EXPECT_TRUE(req->completed());
    dut->engine->clock()->advance(1100ms);
    const auto before = sock->sent.size();
    sock->receive(data, PEER);
    EXPECT_EQ(sock->sent.size(), before + 1);
}

// ---------------------------------------------------------------------------
// Values in parts

namespace {
std::shared_ptr<Value> bigValue(size_t size, Value::Id id)
{
    Blob data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    return std::make_shared<Value>(0, std::move(data), id);
}

/** A put request from `from_id` announcing parts of the given sizes. */
Blob announceParts(const InfoHash& from_id, uint32_t tid, const std::vector<uint32_t>& sizes)
{
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer> pk(&b);
    pk.pack_map(5);
    pk.pack("a");
    pk.pack_map(4);
    pk.pack("id");
    from_id.msgpack_pack(pk);
    pk.pack("h");
    InfoHash::get("key").msgpack_pack(pk);
    pk.pack("values");
    pk.pack(sizes);
    pk.pack("token");
    pk.pack_bin(32);
    pk.pack_bin_body(std::string(32, '\1').data(), 32);
    pk.pack("q");
    pk.pack("put");
    pk.pack("t");
    pk.pack(tid);
    pk.pack("y");
    pk.pack("q");
    pk.pack("v");
    pk.pack("KOV1");
    return toBlob(b);
}

/** A value part carrying the given bytes at offset 0 for one index. */
Blob valuePartBytes(uint32_t tid, uint32_t index, const Blob& bytes)
{
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer> pk(&b);
    pk.pack_map(3);
    pk.pack("y");
    pk.pack("p");
    pk.pack("t");
    pk.pack(tid);
    pk.pack("p");
    pk.pack_map(1);
    pk.pack(index);
    pk.pack_map(2);
    pk.pack("o");
    pk.pack(0);
    pk.pack("d");
    pk.pack_bin(static_cast<uint32_t>(bytes.size()));
    pk.pack_bin_body(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    return toBlob(b);
}

/** A value part carrying `size` bytes at offset 0 for one index. */
Blob valuePart(uint32_t tid, uint32_t index, size_t size)
{
    return valuePartBytes(tid, index, Blob(size, 'x'));
}
} // namespace

TEST_F(EngineTest, PutInPartsIsReassembledAndProcessedOnce)
{
    auto node = peer->engine->insertNode(dut->id, LOCAL);
    const auto value = bigValue(5000, 42);
    peer->engine->syncTime();
    peer->engine->sendAnnounceValue(node, InfoHash::get("key"), value, NetworkEngine::time_point::max(),
                                    Blob(32, 1), {}, {});
    auto datagrams = peer_sock->sent;
    ASSERT_GT(datagrams.size(), 2u) << "announcement then parts";
    // Every datagram twice: duplicates of parts bring nothing new.
    for (const auto& d : datagrams) {
        sock->receive(d.data, PEER);
        sock->receive(d.data, PEER);
    }
    EXPECT_EQ(dut->calls->announces, 1);
    ASSERT_EQ(dut->calls->announced.size(), 1u);
    EXPECT_EQ(*dut->calls->announced[0], *value);
    ASSERT_EQ(sock->sent.size(), 1u);
    EXPECT_EQ(sentMsg(0)->value_id, 42u);
    EXPECT_EQ(dut->engine->getPartialMessageCount(), 0u);
}

TEST_F(EngineTest, RepliesInPartsOnlyForOwnRequests)
{
    const std::vector<std::shared_ptr<Value>> values {bigValue(3000, 1), bigValue(2000, 2)};
    auto node = dut->engine->insertNode(peer->id, PEER);
    dut->engine->syncTime();
    std::vector<std::shared_ptr<Value>> got;
    int answers = 0;
    auto req = dut->engine->sendGetValues(node, InfoHash::get("k"), {}, -1, [&](const Request&, RequestAnswer&& a) {
        ++answers;
        got = a.values;
    }, {});

    // The peer answers with both values in parts.
    peer->engine->syncTime();
    peer->engine->sendNodesValues(LOCAL, req->getTid(), {}, {}, values, {}, {});
    auto reply = peer_sock->sent;
    peer_sock->sent.clear();
    // An unsolicited reply of the same shape (unknown tid) waits for nothing.
    peer->engine->sendNodesValues(LOCAL, req->getTid() + 1000, {}, {}, values, {}, {});
    sock->receive(peer_sock->sent.at(0).data, PEER);
    EXPECT_EQ(dut->engine->getPartialMessageCount(), 0u);

    for (const auto& d : reply)
        sock->receive(d.data, PEER);
    EXPECT_EQ(answers, 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(*got[0], *values[0]);
    EXPECT_EQ(*got[1], *values[1]);
}

TEST_F(EngineTest, PartialMessagesAreKeyedBySender)
{
    auto node = peer->engine->insertNode(dut->id, LOCAL);
    peer->engine->syncTime();
    peer->engine->sendAnnounceValue(node, InfoHash::get("key"), bigValue(3000, 7), NetworkEngine::time_point::max(),
                                    Blob(32, 1), {}, {});
    const auto datagrams = peer_sock->sent;
    const udp::endpoint twin {PEER.address(), static_cast<unsigned short>(PEER.port() + 1)};

    // The same datagrams (same tid) from two senders: two entries.
    sock->receive(datagrams[0].data, PEER);
    sock->receive(datagrams[0].data, twin);
    EXPECT_EQ(dut->engine->getPartialMessageCount(), 2u);
    // A second announcement with that tid from the same sender is refused.
    sock->receive(datagrams[0].data, PEER);
    EXPECT_TRUE(dut->log->contains("Partial message with given TID"));
    // Parts from a third port match nothing.
    const udp::endpoint stranger {PEER.address(), static_cast<unsigned short>(PEER.port() + 2)};
    sock->receive(datagrams[1].data, stranger);
    EXPECT_TRUE(dut->log->contains("Received partial message data from unexpected IP address"));

    for (size_t i = 1; i < datagrams.size(); ++i)
        sock->receive(datagrams[i].data, twin);
    EXPECT_EQ(dut->calls->announces, 1);
    EXPECT_EQ(dut->engine->getPartialMessageCount(), 1u);
    for (size_t i = 1; i < datagrams.size(); ++i)
        sock->receive(datagrams[i].data, PEER);
    EXPECT_EQ(dut->calls->announces, 2);
    EXPECT_EQ(dut->engine->getPartialMessageCount(), 0u);
}

TEST_F(EngineTest, StalePartialMessagesAreRemovedOnAQuietNode)
{
    auto node = peer->engine->insertNode(dut->id, LOCAL);
    peer->engine->syncTime();
    peer->engine->sendAnnounceValue(node, InfoHash::get("key"), bigValue(60000, 7),
                                    NetworkEngine::time_point::max(), Blob(32, 1), {}, {});
    const auto datagrams = peer_sock->sent;
    ASSERT_GT(datagrams.size(), 10u);

    // Silence after the announcement: gone once RX_TIMEOUT has passed,
    // although no datagram moved the engine's cached time.
    sock->receive(datagrams[0].data, PEER);
    EXPECT_EQ(dut->engine->getPartialMessageCount(), 1u);
    advanceClock(io, *dut->engine, 2900ms);
    EXPECT_EQ(dut->engine->getPartialMessageCount(), 1u);
    advanceClock(io, *dut->engine, 200ms);
    EXPECT_EQ(dut->engine->getPartialMessageCount(), 0u);

    // Parts trickling in every two seconds: dropped at RX_MAX_PACKET_TIME.
    sock->receive(datagrams[0].data, PEER);
    size_t i = 1;
    for (int s = 0; s < 4; ++s) {
        advanceClock(io, *dut->engine, 2s);
        sock->receive(datagrams[i++].data, PEER);
        EXPECT_EQ(dut->engine->getPartialMessageCount(), 1u);
    }
    advanceClock(io, *dut->engine, 2100ms);
    EXPECT_EQ(dut->engine->getPartialMessageCount(), 0u);
    EXPECT_EQ(dut->calls->announces, 0);
}

TEST_F(EngineTest, PartialMessagesAreBounded)
{
    auto node = peer->engine->insertNode(dut->id, LOCAL);
    peer->engine->syncTime();
    // One address, whatever its ports: at most its share of the waiting messages.
    const size_t share = NetworkEngine::MAX_PARTIAL_MESSAGES / NetworkEngine::PARTIAL_SHARES;
    for (size_t i = 0; i < share + 5; ++i) {
        peer_sock->sent.clear();
        // Ended at once: the peer keeps only a few such requests in flight.
        auto req = peer->engine->sendAnnounceValue(node, InfoHash::get("key"), bigValue(1000, i + 1),
                                                   NetworkEngine::time_point::max(), Blob(32, 1), {}, {});
        req->cancel();
        sock->receive(peer_sock->sent.at(0).data, udp::endpoint(PEER.address(), static_cast<unsigned short>(PEER.port() + i % 3)));
    }
    EXPECT_EQ(dut->engine->getPartialMessageCount(), share);

    // Many addresses: the count and the bytes stay bounded.
    peer_sock->sent.clear();
    peer->engine->sendAnnounceValue(node, InfoHash::get("key"), bigValue(60000, 99),
                                    NetworkEngine::time_point::max(), Blob(32, 1), {}, {});
    const auto big = peer_sock->sent.at(0).data;
    for (unsigned s = 0; s < 2 * NetworkEngine::MAX_PARTIAL_MESSAGES; ++s)
        sock->receive(big, udp::endpoint(asio::ip::make_address_v4(0x7f010000u + s), 20000));
    EXPECT_EQ(dut->engine->getPartialMessageCount(), NetworkEngine::MAX_PARTIAL_MESSAGES);
    EXPECT_LE(dut->engine->getPartialMessageBytes(), NetworkEngine::MAX_PARTIAL_BYTES);
    EXPECT_TRUE(dut->log->contains("Dropping partial message"));
}

TEST_F(EngineTest, RequestsWithPartsWaitTheirTurnPerAddress)
{
    auto node = peer->engine->insertNode(dut->id, LOCAL);
    auto other = peer->engine->insertNode(InfoHash::get("other"), udp::endpoint(asio::ip::make_address_v4("127.0.0.9"), 4000));
    peer->engine->syncTime();
    auto headersTo = [&](const udp::endpoint& to) {
        size_t n = 0;
        for (const auto& d : peer_sock->sent) {
            auto m = NetworkEngine::decodeMessage(d.data.data(), d.data.size());
            if (d.to == to && m && m->type == MessageType::AnnounceValue)
                ++n;
        }
        return n;
    };
    const size_t limit = NetworkEngine::MAX_PART_REQUESTS_IN_FLIGHT;
    std::vector<std::shared_ptr<Request>> reqs;
    for (size_t i = 0; i < limit + 4; ++i)
        reqs.emplace_back(peer->engine->sendAnnounceValue(node, InfoHash::get("key"), bigValue(1000, i + 1),
                                                          NetworkEngine::time_point::max(), Blob(32, 1), {}, {}));
    // Values small enough to travel inline, and another address, do not wait.
    peer->engine->sendAnnounceValue(node, InfoHash::get("key"), bigValue(100, 500), NetworkEngine::time_point::max(),
                                    Blob(32, 1), {}, {});
    peer->engine->sendAnnounceValue(other, InfoHash::get("key"), bigValue(1000, 600),
                                    NetworkEngine::time_point::max(), Blob(32, 1), {}, {});
    EXPECT_EQ(headersTo(LOCAL), limit + 1);
    EXPECT_EQ(headersTo(other->getAddr()), 1u);
    for (const auto& r : reqs)
        EXPECT_TRUE(r->pending());

    // Each request that ends lets one waiting request go, from the loop;
    // one cancelled while it waited is skipped.
    reqs[limit + 1]->cancel();
    reqs[0]->cancel();
    reqs[1]->cancel();
    peer_sock->sent.clear();
    io.poll();
    io.restart();
    EXPECT_EQ(headersTo(LOCAL), 2u);
    for (size_t i = 2; i < limit + 4; ++i)
        reqs[i]->cancel();
    io.poll();
    io.restart();
    EXPECT_EQ(headersTo(LOCAL), 2u);
}

TEST_F(EngineTest, PartialMessagesAreChargedForWhatTheyHold)
{
    const size_t share_bytes = NetworkEngine::MAX_PARTIAL_BYTES / NetworkEngine::PARTIAL_SHARES;
    // Many tiny parts: their bookkeeping, not the bytes they declare, fills
    // the sender's share.
    const std::vector<uint32_t> tiny(2000, 1);
    for (uint32_t tid = 1; tid <= 20; ++tid)
        sock->receive(announceParts(peer->id, tid, tiny), PEER);
    const size_t fitting = share_bytes / (tiny.size() * NetworkEngine::PARTIAL_ENTRY_COST);
    EXPECT_GT(dut->engine->getPartialMessageCount(), 0u);
    EXPECT_LE(dut->engine->getPartialMessageCount(), fitting);

    // Chunks are taken whole past their declared size: one message that
    // declares 1-byte parts and receives 60000-byte chunks is dropped once
    // it would hold more than the sender's share.
    make({0, -1, -1});
    const std::vector<uint32_t> small(400, 1);
    sock->receive(announceParts(peer->id, 2, small), PEER);
    ASSERT_EQ(dut->engine->getPartialMessageCount(), 1u);
    size_t peak = 0;
    for (uint32_t i = 0; i + 1 < small.size(); ++i) {
        sock->receive(valuePart(2, i, 60000), PEER);
        peak = std::max(peak, dut->engine->getPartialMessageBytes());
    }
    EXPECT_EQ(dut->engine->getPartialMessageCount(), 0u);
    EXPECT_LE(peak, share_bytes);
    EXPECT_GT(peak, share_bytes - 70000);
    EXPECT_TRUE(dut->log->contains("Dropping partial message"));
    EXPECT_EQ(dut->engine->getPartialMessageBytes(), 0u);
}

namespace {
/** A reply from `from_id` to `tid` announcing parts of the given sizes. */
Blob replyParts(const InfoHash& from_id, uint32_t tid, const std::vector<uint32_t>& sizes)
{
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer> pk(&b);
    pk.pack_map(4);
    pk.pack("r");
    pk.pack_map(2);
    pk.pack("id");
    from_id.msgpack_pack(pk);
    pk.pack("values");
    pk.pack(sizes);
    pk.pack("t");
    pk.pack(tid);
    pk.pack("y");
    pk.pack("r");
    pk.pack("v");
    pk.pack("KOV1");
    return toBlob(b);
}
} // namespace

// A sender that fills what it may hold of the waiting room, from one port or
// sixteen, or even from many addresses, cannot keep an honest peer's reply
// to our get out; one address cannot keep another's put out either.
TEST_F(EngineTest, WaitingRoomSharesKeepHonestMessagesFlowing)
{
    struct Case {
        const char* name;
        std::vector<std::vector<uint32_t>> puts; // part sizes the attacker's puts declare, in turn
        unsigned addresses;
        unsigned ports;
        unsigned per_port;
        bool other_put_completes;
    };
    const std::vector<Case> cases {
        {"255 parts of 65568 bytes declared, then smaller ones to fill the rest",
         {std::vector<uint32_t>(255, 65568), {20000}, {5000}, {3000}, {1000}, {600}}, 1, 1, 20, true},
        {"16 ports fill the count", {{3000}}, 1, 16, 16, true},
        {"16 addresses fill the whole pool of requests", {{3000}}, 16, 1, 20, false},
    };
    const auto value = bigValue(5000, 42);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make({0, -1, -1});
        uint32_t tid = 1;
        for (unsigned a = 0; a < c.addresses; ++a)
            for (unsigned p = 0; p < c.ports; ++p)
                for (unsigned i = 0; i < c.per_port; ++i)
                    sock->receive(announceParts(InfoHash::getRandom(), tid++, c.puts[i % c.puts.size()]),
                                  udp::endpoint(asio::ip::make_address_v4(0x7f000042u + (a << 8)),
                                                static_cast<unsigned short>(7000 + p)));
        // A byte now and then keeps each waiting message alive.
        for (uint32_t t = 1; t < tid; ++t)
            sock->receive(valuePart(t, 0, 1), udp::endpoint(asio::ip::make_address_v4(0x7f000042u), 7000));
        ASSERT_GT(dut->engine->getPartialMessageCount(), 0u);
        EXPECT_TRUE(dut->log->contains("Dropping partial message: too many pending"));

        // Our get, answered by the honest peer with the value in parts.
        auto node = dut->engine->insertNode(peer->id, PEER);
        dut->engine->syncTime();
        std::vector<std::shared_ptr<Value>> got;
        auto req = dut->engine->sendGetValues(node, InfoHash::get("k"), {}, -1,
                                              [&](const Request&, RequestAnswer&& a) { got = a.values; }, {});
        peer_sock->sent.clear();
        peer->engine->syncTime();
        peer->engine->sendNodesValues(LOCAL, req->getTid(), {}, {}, {value}, {}, {});
        ASSERT_GT(peer_sock->sent.size(), 2u) << "the reply travels in parts";
        for (const auto& d : peer_sock->sent)
            sock->receive(d.data, PEER);
        EXPECT_TRUE(req->completed());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(*got[0], *value);

        // Another peer's put in parts.
        auto to_dut = peer->engine->insertNode(dut->id, LOCAL);
        peer_sock->sent.clear();
        peer->engine->sendAnnounceValue(to_dut, InfoHash::get("key"), value, NetworkEngine::time_point::max(),
                                        Blob(32, 1), {}, {});
        for (const auto& d : peer_sock->sent)
            sock->receive(d.data, PEER);
        EXPECT_EQ(dut->calls->announces, c.other_put_completes ? 1 : 0);
    }
}

// Reassembly does not slow down as parts pile up: the check for missing
// parts must not walk the parts received so far.
TEST_F(EngineTest, PartDatagramCostDoesNotGrowWithThePartCount)
{
    using fsec = std::chrono::duration<double>;
    auto perDatagram = [&](uint32_t parts) {
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            make({0, -1, -1});
            auto node = dut->engine->insertNode(peer->id, PEER);
            dut->engine->syncTime();
            size_t answered_values = 0;
            auto req = dut->engine->sendGetValues(node, InfoHash::get("k"), {}, -1,
                                                  [&](const Request&, RequestAnswer&& a) { answered_values = a.values.size() + 1; }, {});
            std::vector<Blob> datagrams;
            datagrams.reserve(parts);
            for (uint32_t i = 0; i < parts; ++i)
                datagrams.push_back(valuePart(req->getTid(), i, 1));
            sock->receive(replyParts(peer->id, req->getTid(), std::vector<uint32_t>(parts, 1)), PEER);
            EXPECT_EQ(dut->engine->getPartialMessageCount(), 1u);
            // All but the last part, which completes the message.
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t i = 0; i + 1 < parts; ++i)
                sock->receive(datagrams[i], PEER);
            const fsec spent = std::chrono::steady_clock::now() - start;
            EXPECT_TRUE(req->pending());
            sock->receive(datagrams.back(), PEER);
            EXPECT_TRUE(req->completed());
            EXPECT_EQ(answered_values, 1u) << "one-byte parts hold no value";
            best = std::min(best, spent.count() / (parts - 1));
        }
        return best;
    };
    const double small = perDatagram(1000);
    const double large = perDatagram(50000);
    EXPECT_LT(large, 4 * small) << "per part datagram: " << small * 1e9 << " ns with 1000 parts, " << large * 1e9
                                << " ns with 50000";
}

// The answer pool must not cap the count below what a key can hold: one
// peer's reply to our get carrying every value of a full key, one part per
// value, waits whole within that peer's share and arrives complete.
TEST_F(EngineTest, ReplyWithEveryValueOfAFullKeyFitsTheAnswerPool)
{
    constexpr size_t FULL_KEY = 65536;
    NetworkEngine::ValueList values;
    values.reserve(FULL_KEY);
    for (size_t i = 0; i < FULL_KEY; ++i)
        values.push_back(bigValue(64, i + 1));
    auto node = dut->engine->insertNode(peer->id, PEER);
    dut->engine->syncTime();
    std::vector<std::shared_ptr<Value>> got;
    auto req = dut->engine->sendGetValues(node, InfoHash::get("k"), {}, -1,
                                          [&](const Request&, RequestAnswer&& a) { got = std::move(a.values); }, {});
    peer->engine->syncTime();
    peer->engine->sendNodesValues(LOCAL, req->getTid(), {}, {}, values, {}, {});
    ASSERT_EQ(peer_sock->sent.size(), FULL_KEY + 1) << "the reply, then one part per value";

    for (size_t i = 0; i < FULL_KEY; ++i)
        sock->receive(peer_sock->sent[i].data, PEER);
    EXPECT_EQ(dut->engine->getPartialMessageCount(), 1u);
    EXPECT_LE(dut->engine->getPartialMessageBytes(),
              NetworkEngine::MAX_PARTIAL_ANSWER_BYTES / NetworkEngine::PARTIAL_ANSWER_SHARES);
    EXPECT_FALSE(dut->log->contains("Dropping partial message"));
    ASSERT_TRUE(req->pending());

    sock->receive(peer_sock->sent.back().data, PEER);
    EXPECT_TRUE(req->completed());
    EXPECT_EQ(dut->engine->getPartialMessageCount(), 0u);
    ASSERT_EQ(got.size(), FULL_KEY);
    EXPECT_EQ(*got.front(), *values.front());
    EXPECT_EQ(*got.back(), *values.back());
}

// A reply whose 60,000 reassembled parts are junk: refusing them costs less
// per item than receiving a datagram does (an exception per item costs
// several times more), and the answer arrives. The real value after the junk
// is kept when the shape check alone refused the junk; past the failure
// bound nothing more is decoded.
TEST_F(EngineTest, ReassembledJunkIsRefusedCheaply)
{
    using fsec = std::chrono::duration<double>;
    constexpr uint32_t COUNT = 60000;
    const auto real = bigValue(700, 9);
    const Blob real_bytes = packMsg(*real);
    struct Case {
        const char* name;
        uint32_t junk_size; // declared size of each junk part
        Blob junk;          // the bytes each junk part receives
        bool real_kept;     // false: past the failure bound nothing more is decoded
    };
    const std::vector<Case> cases {
        {"not msgpack", 1, {0xc1}, false},
        {"an integer", 1, {0x78}, true},
        {"a map without the value's keys", 3, {0x81, 0x01, 0x02}, true},
        {"a value whose payload is broken", 12, {0x82, 0xa2, 'i', 'd', 0x01, 0xa3, 'd', 'a', 't', 0x81, 0x01, 0x02}, false},
        {"empty parts", 0, {}, false},
    };
    // Seconds per part datagram received and per junk item completed; the
    // best of two rounds, so that a busy machine does not decide.
    double per_datagram = 1e9;
    std::vector<double> per_item(cases.size(), 1e9);
    for (int round = 0; round < 2; ++round) {
        for (size_t k = 0; k < cases.size(); ++k) {
            const auto& c = cases[k];
            SCOPED_TRACE(c.name);
            make({0, -1, -1});
            auto node = dut->engine->insertNode(peer->id, PEER);
            dut->engine->syncTime();
            std::vector<std::shared_ptr<Value>> got;
            bool answered = false;
            auto req = dut->engine->sendGetValues(node, InfoHash::get("k"), {}, -1,
                                                  [&](const Request&, RequestAnswer&& a) {
                                                      answered = true;
                                                      got = a.values;
                                                  },
                                                  {});
            // The real value comes last, so that its part completes the message.
            std::vector<uint32_t> sizes(COUNT, c.junk_size);
            sizes.push_back(static_cast<uint32_t>(real_bytes.size()));
            std::vector<Blob> parts;
            if (c.junk_size)
                for (uint32_t i = 0; i < COUNT; ++i)
                    parts.push_back(valuePartBytes(req->getTid(), i, c.junk));
            const auto last = valuePartBytes(req->getTid(), COUNT, real_bytes);

            sock->receive(replyParts(peer->id, req->getTid(), sizes), PEER);
            ASSERT_EQ(dut->engine->getPartialMessageCount(), 1u);
            auto start = std::chrono::steady_clock::now();
            for (const auto& p : parts)
                sock->receive(p, PEER);
            if (!parts.empty())
                per_datagram = std::min(per_datagram,
                                        fsec(std::chrono::steady_clock::now() - start).count() / parts.size());
            ASSERT_TRUE(req->pending());

            start = std::chrono::steady_clock::now();
            sock->receive(last, PEER);
            per_item[k] = std::min(per_item[k], fsec(std::chrono::steady_clock::now() - start).count() / COUNT);
            EXPECT_TRUE(answered);
            ASSERT_EQ(got.size(), c.real_kept ? 1u : 0u);
            if (c.real_kept) {
                EXPECT_EQ(*got[0], *real);
            }
        }
    }
#ifdef __SANITIZE_ADDRESS__
    // Instrumentation and a loaded machine blur the two costs; the plain build holds the real bound.
    const double allowance = 2;
#else
    const double allowance = 1;
#endif
    for (size_t k = 0; k < cases.size(); ++k)
        EXPECT_LT(per_item[k], allowance * per_datagram) << cases[k].name << ": " << per_item[k] * 1e9 << " ns per junk item, "
                                             << per_datagram * 1e9 << " ns per datagram";
}

TEST_F(EngineTest, RateLimitedRequestsDoNotWaitForParts)
{
    make({0, 100, 1});
    sock->receive(announceParts(peer->id, 1, {3000}), PEER);
    sock->receive(announceParts(peer->id, 2, {3000}), PEER);
    EXPECT_EQ(dut->engine->getPartialMessageCount(), 1u);
    EXPECT_TRUE(dut->log->contains("Dropping request due to rate limiting"));
}

// An engine given no logger takes every path that would log, silently.
TEST_F(EngineTest, MissingLoggerLogsNothing)
{
    auto s = std::make_unique<FakeSocket>(LOCAL);
    auto* quiet_sock = s.get();
    Engine quiet(io, std::move(s), {0, 100, 1}, InfoHash::getRandom(), false);
    Engine other_net(io, std::make_unique<FakeSocket>(PEER), {7, -1, -1});
    Engine self_id(io, std::make_unique<FakeSocket>(PEER), {0, -1, -1}, quiet.id);

    const std::vector<Blob> dropped {
        Blob {0xc1, 0x00, 0x01},              // undecodable
        ping(1, *other_net.engine),           // another network
        ping(2, *self_id.engine),             // own id
        valuePart(9, 0, 10),                // a part nobody waits for
        announceParts(peer->id, 3, {3000}), // waits for its parts
        announceParts(peer->id, 3, {3000}), // same tid again, and over the per-sender rate
    };
    for (const auto& d : dropped)
        quiet_sock->receive(d, PEER);
    // A reply that matches no request, and the answered ping.
    msgpack::sbuffer pong;
    peer->engine->packPong(pong, LOCAL, 77);
    quiet_sock->receive(toBlob(pong), PEER);
    quiet_sock->receive(ping(4, *peer->engine), udp::endpoint(PEER.address(), 5001));
    ASSERT_EQ(quiet_sock->sent.size(), 1u);
    EXPECT_TRUE(quiet.log->lines.empty());
    // Partial-message expiry with nobody to tell.
    advanceClock(io, *quiet.engine, 11s);
    EXPECT_EQ(quiet.engine->getPartialMessageCount(), 0u);
}

namespace {
/** A socket whose receive callback is kept by the test, beyond the engine's life. */
class KeptCallbackSocket : public FakeSocket {
public:
    KeptCallbackSocket(std::shared_ptr<OnReceive> kept) : FakeSocket(LOCAL), kept(std::move(kept)) {}
    void setOnReceive(const OnReceive& cb) override { *kept = cb; }
    std::shared_ptr<OnReceive> kept;
};
} // namespace

TEST(NetworkEngineLifetime, CallbackKeptBySocketDoesNothingOnceEngineIsGone)
{
    asio::io_context io;
    auto kept = std::make_shared<DatagramSocket::OnReceive>();
    auto e = std::make_unique<Engine>(io, std::make_unique<KeptCallbackSocket>(kept));
    auto log = e->log;
    (*kept)(ReceivedPacket {Blob {0xc1}, PEER});
    EXPECT_EQ(log->lines.size(), 1u);
    e.reset();
    log->lines.clear();
    (*kept)(ReceivedPacket {Blob {0xc1}, PEER});
    EXPECT_TRUE(log->lines.empty());
}

// ---------------------------------------------------------------------------
// Listen sockets and finished requests

TEST_F(EngineTest, NoticesReachTheirListenSocketOnly)
{
    auto node = dut->engine->insertNode(peer->id, PEER);
    struct Got {
        int calls {0};
        std::vector<uint64_t> refreshed;
        size_t values {0};
    };
    auto got = std::make_shared<Got>();
    const auto sid = node->openSocket([got](const std::shared_ptr<Node>&, RequestAnswer&& a) {
        ++got->calls;
        got->refreshed.insert(got->refreshed.end(), a.refreshed_values.begin(), a.refreshed_values.end());
        got->values += a.values.size();
    });
    const auto before = node->getTime();

    struct Case {
        const char* name;
        std::function<void(msgpack::sbuffer&, uint32_t socket)> pack;
        int calls; // callbacks expected when the socket matches
        bool answered; // a confirmation goes back
    };
    const std::vector<Case> cases {
        {"old-style notice", [&](msgpack::sbuffer& b, uint32_t s) { peer->engine->packListenerNotice(b, s, KEY_REQ_REFRESHED, {}, {7}); }, 1, false},
        {"update request", [&](msgpack::sbuffer& b, uint32_t s) { peer->engine->packListenerUpdate(b, 99, s, KEY_REQ_REFRESHED, {}, {7}); }, 1, true},
        {"reply with values", [&](msgpack::sbuffer& b, uint32_t s) {
             peer->engine->packNodesValues(b, LOCAL, s, {}, {}, {std::make_shared<Value>(Value::Id(3))}, {}, {});
         }, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool match : {false, true}) {
            *got = {};
            sock->sent.clear();
            msgpack::sbuffer b;
            c.pack(b, match ? sid : sid + 1000);
            sock->receive(toBlob(b), PEER);
            EXPECT_EQ(got->calls, match ? c.calls : 0) << "match " << match;
            EXPECT_EQ(sock->sent.size(), c.answered ? 1u : 0u);
        }
    }
    EXPECT_GT(node->getTime(), before);

    // The notice for an unknown socket (error 422) leaves the node unheard.
    auto quiet = dut->engine->insertNode(InfoHash::getRandom(), udp::endpoint(PEER.address(), 5999));
    Engine quiet_peer(io, std::make_unique<FakeSocket>(PEER), {0, -1, -1}, quiet->id);
    msgpack::sbuffer b;
    quiet_peer.engine->packListenerNotice(b, 12345, KEY_REQ_EXPIRED, {}, {1});
    sock->receive(toBlob(b), udp::endpoint(PEER.address(), 5999));
    EXPECT_EQ(quiet->getTime(), NetworkEngine::time_point::min());
}

TEST_F(EngineTest, ReplyToCancelledRequestIsOnlyRecorded)
{
    auto node = dut->engine->insertNode(peer->id, PEER);
    dut->engine->syncTime();
    bool called = false;
    auto req = dut->engine->sendFindNode(node, InfoHash::getRandom(), 1,
                                         [&](const Request&, RequestAnswer&&) { called = true; }, {});
    req->cancel(); // still filed under its tid on the node
    msgpack::sbuffer reply;
    peer->engine->packNodesValues(reply, LOCAL, req->getTid(), {}, {}, {}, {}, {});
    sock->receive(toBlob(reply), PEER);
    EXPECT_FALSE(called);
    EXPECT_TRUE(req->cancelled());
    EXPECT_TRUE(dut->log->contains("response to expired, cancelled or completed request"));
    EXPECT_EQ(node->getReplyTime(), dut->engine->time()) << "the node answered";
}

// ---------------------------------------------------------------------------
// State

TEST_F(EngineTest, MessageStatsAreReadOnceAndFamiliesFollowTheSocket)
{
    for (uint32_t tid = 1; tid <= 3; ++tid)
        sock->receive(ping(tid, *peer->engine), PEER);
    EXPECT_EQ(dut->engine->getNodeMessageStats(true), (std::vector<unsigned> {3, 0, 0, 0, 0}));
    EXPECT_EQ(dut->engine->getNodeMessageStats(true), (std::vector<unsigned> {0, 0, 0, 0, 0}));

    struct Case {
        bool v4, v6;
        bool any, run4, run6;
        int8_t want;
    };
    for (const auto& c : std::vector<Case> {{true, true, true, true, true, 3},
                                            {false, true, true, false, true, -1},
                                            {true, false, true, true, false, -1}}) {
        auto s = std::make_unique<FakeSocket>(LOCAL);
        s->v4 = c.v4;
        s->v6 = c.v6;
        Engine e(io, std::move(s));
        EXPECT_EQ(e.engine->isRunning(0), c.any);
        EXPECT_EQ(e.engine->isRunning(AF_INET), c.run4);
        EXPECT_EQ(e.engine->isRunning(AF_INET6), c.run6);
        EXPECT_FALSE(e.engine->isRunning(1));
        EXPECT_EQ(e.engine->want(), c.want);
    }
}

// ---------------------------------------------------------------------------
// Request limits per host

TEST_F(EngineTest, OneHostOverManyPortsCannotTakeTheGlobalBudget)
{
    make({0, 8192, 1024});
    const auto data = ping(9, *peer->engine);
    const auto host = asio::ip::make_address("127.0.0.3");
    dut->engine->syncTime();
    for (unsigned short port = 7000; port < 7008; ++port)
        for (int i = 0; i < 1024; ++i)
            sock->receive(data, udp::endpoint(host, port));
    EXPECT_EQ(sock->sent.size(), 8192u / NetworkEngine::HOST_RATE_SHARE) << "the host's share over all its ports";

    // Other hosts are still answered within the same second.
    const auto before = sock->sent.size();
    sock->receive(data, PEER);
    sock->receive(data, udp::endpoint(asio::ip::make_address("127.0.0.4"), 7000));
    EXPECT_EQ(sock->sent.size(), before + 2);
}

TEST_F(EngineTest, RequestsRefusedByTheGlobalLimitAreNotChargedToTheirSender)
{
    // Quotas per second: 4 in all (one per host), 2 per endpoint.
    make({0, 4, 2});
    auto& e = *dut->engine;
    const auto t0 = e.time();
    auto from = [](int host) { return udp::endpoint(asio::ip::make_address_v4(0xc0000200u + host), 5000); };
    for (int h = 1; h <= 4; ++h)
        EXPECT_TRUE(e.rateLimit(from(h)));
    // The budget is used up: these are refused and must not count.
    e.setTime(t0 + 500ms);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(e.rateLimit(from(9)));
    // Once the first requests leave the window the sender is served in full.
    e.setTime(t0 + 1100ms);
    EXPECT_TRUE(e.rateLimit(from(9)));
    e.setTime(t0 + 1200ms);
    EXPECT_FALSE(e.rateLimit(from(9))) << "its host's share is one a second";
    EXPECT_TRUE(e.rateLimit(from(5)));
}

// ---------------------------------------------------------------------------
// Node lists of replies

TEST_F(EngineTest, NodeRecordsWithTheZeroOrOwnIdYieldNoNode)
{
    std::mt19937_64 rd;
    const udp::endpoint at {asio::ip::make_address("192.0.2.7"), 4222};
    const auto good = std::make_shared<Node>(InfoHash::getRandom(), at, rd);
    Blob n4;
    for (const auto& id : {InfoHash {}, dut->id, good->id}) {
        std::vector<std::shared_ptr<Node>> single {std::make_shared<Node>(id, at, rd)};
        const auto one = NetworkEngine::bufferNodes(AF_INET, id, single);
        n4.insert(n4.end(), one.begin(), one.end());
    }
    ASSERT_EQ(n4.size(), 3 * 26u);

    auto node = dut->engine->insertNode(peer->id, PEER);
    dut->calls->new_nodes.clear();
    std::vector<std::shared_ptr<Node>> got;
    dut->engine->syncTime();
    auto req = dut->engine->sendFindNode(node, InfoHash::getRandom(), 1,
                                         [&](const Request&, RequestAnswer&& a) { got = a.nodes4; }, {});
    msgpack::sbuffer reply;
    peer->engine->packNodesValues(reply, LOCAL, req->getTid(), n4, {}, {}, {}, {});
    sock->receive(toBlob(reply), PEER);
    ASSERT_TRUE(req->completed());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->id, good->id);
    std::vector<InfoHash> reported;
    for (const auto& n : dut->calls->new_nodes)
        if (n.second == 0)
            reported.push_back(n.first->id);
    EXPECT_EQ(reported, std::vector<InfoHash> {good->id}) << "only the real record is handed to the node";
}

// A reply whose node list does not hold whole records is dropped before it
// counts: the request is retried under its transaction id and the sound
// reply then completes it, also for a request to a bare endpoint.
TEST_F(EngineTest, BadNodeListIsDroppedAndTheRetriedRequestStillCompletes)
{
    struct Case {
        const char* name;
        bool bare_endpoint;
    };
    for (const auto& c : std::vector<Case> {{"known node", false}, {"bare endpoint", true}}) {
        SCOPED_TRACE(c.name);
        make({0, -1, -1});
        int answers = 0;
        auto on_done = [&](const Request&, RequestAnswer&&) { ++answers; };
        dut->engine->syncTime();
        auto req = c.bare_endpoint
            ? dut->engine->sendPing(udp::endpoint(PEER), on_done, {})
            : dut->engine->sendFindNode(dut->engine->insertNode(peer->id, PEER), InfoHash::getRandom(), 1, on_done, {});
        const auto tid = req->getTid();
        auto reply = [&](const Blob& n4) {
            msgpack::sbuffer b;
            peer->engine->packNodesValues(b, LOCAL, tid, n4, {}, {}, {}, {});
            sock->receive(toBlob(b), PEER);
        };

        reply(Blob(27, 1));
        EXPECT_TRUE(req->pending());
        EXPECT_EQ(answers, 0);

        // The retry (what its timer runs) sends the same transaction again.
        sock->sent.clear();
        dut->engine->requestStep(req);
        ASSERT_EQ(sock->sent.size(), 1u);
        EXPECT_EQ(sentMsg(0)->tid, tid);

        dut->log->lines.clear();
        reply({});
        EXPECT_TRUE(req->completed());
        EXPECT_EQ(answers, 1);
        EXPECT_FALSE(dut->log->contains("can't find transaction"));
        EXPECT_EQ(req->node->id, peer->id);
    }
}

// ---------------------------------------------------------------------------
// Retries on one timer

// All requests share one retry timer: each unanswered request is tried again
// about a second after its first attempt, an answered one never. Real time,
// on the test's own loop.
TEST_F(EngineTest, EachUnansweredRequestIsRetriedOnTheSharedTimer)
{
    auto node = dut->engine->insertNode(peer->id, PEER);
    dut->engine->syncTime();
    std::vector<std::shared_ptr<Request>> reqs;
    for (int i = 0; i < 3; ++i)
        reqs.push_back(dut->engine->sendPing(node, {}, {}));
    msgpack::sbuffer pong;
    peer->engine->packPong(pong, LOCAL, reqs[1]->getTid());
    sock->receive(toBlob(pong), PEER);
    ASSERT_TRUE(reqs[1]->completed());

    io.run_for(1400ms);
    auto sends = [&](const std::shared_ptr<Request>& r) {
        size_t n = 0;
        for (size_t i = 0; i < sock->sent.size(); ++i)
            n += sentMsg(i)->tid == r->getTid();
        return n;
    };
    EXPECT_EQ(sends(reqs[0]), 2u);
    EXPECT_EQ(sends(reqs[1]), 1u);
    EXPECT_EQ(sends(reqs[2]), 2u);
    EXPECT_TRUE(reqs[0]->pending());
    EXPECT_TRUE(reqs[2]->pending());
}

// ---------------------------------------------------------------------------
// Writers reached again while a message is being sent

namespace {
/**
 * Hands each datagram at once to the peer's socket, inside the send, and
 * records it only afterwards, from the bytes it was given: a writer that
 * lent those bytes to a nested send would show here.
 */
class DirectSocket : public FakeSocket {
public:
    using FakeSocket::FakeSocket;
    std::error_code sendTo(const uint8_t* data, size_t size, const udp::endpoint& dest) override
    {
        if (peer)
            peer->receive(Blob(data, data + size), bound);
        return FakeSocket::sendTo(data, size, dest);
    }
    DirectSocket* peer {};
};
} // namespace

// A send that delivers at once makes the peer answer, and the answer makes
// this engine send again, while both engines are still inside their first
// send: every message must still go out whole, although the answer ends the
// request whose bytes are being sent and the nested writers need buffers
// while the outer ones are out.
TEST(NetworkEngineReentry, NestedSendsKeepTheirOwnBytes)
{
    asio::io_context io;
    auto sa = std::make_unique<DirectSocket>(LOCAL);
    auto sb = std::make_unique<DirectSocket>(PEER);
    auto* pa = sa.get();
    auto* pb = sb.get();
    pa->peer = pb;
    pb->peer = pa;
    Engine a(io, std::move(sa));
    Engine b(io, std::move(sb));
    auto node = a.engine->insertNode(b.id, PEER);
    a.engine->syncTime();
    std::vector<uint32_t> answered;
    std::shared_ptr<Request> second;
    auto first = a.engine->sendPing(node, [&](const Request& r, RequestAnswer&&) {
        answered.push_back(r.getTid());
        if (!second)
            second = a.engine->sendFindNode(node, InfoHash::getRandom(), 1,
                                            [&](const Request& r2, RequestAnswer&&) { answered.push_back(r2.getTid()); }, {});
    }, {});
    ASSERT_TRUE(second);
    EXPECT_EQ(answered, (std::vector<uint32_t> {first->getTid(), second->getTid()}));
    EXPECT_EQ(b.calls->pings, 1);
    EXPECT_EQ(b.calls->finds, 1);
    // Every datagram either side sent is the message it was meant to be.
    auto kinds = [](const FakeSocket& s) {
        std::vector<std::pair<MessageType, uint32_t>> out;
        for (const auto& d : s.sent) {
            const auto m = NetworkEngine::decodeMessage(d.data.data(), d.data.size());
            out.emplace_back(m->type, m->tid);
        }
        return out;
    };
    using Kinds = std::vector<std::pair<MessageType, uint32_t>>;
    // Recorded after delivery, so the nested sends come first.
    EXPECT_EQ(kinds(*pb), (Kinds {{MessageType::Reply, second->getTid()}, {MessageType::Reply, first->getTid()}}));
    EXPECT_EQ(kinds(*pa), (Kinds {{MessageType::FindNode, second->getTid()}, {MessageType::Ping, first->getTid()}}));
}
