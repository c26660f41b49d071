// What the searches a node holds cost each datagram it receives: finished
// searches live for an hour, and a busy node holds thousands of them.
#include "dht_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

using namespace dht;
using namespace dht::test;
using namespace std::chrono_literals;

namespace {

/** Takes a node's datagrams and drops them. */
class SinkSocket : public net::DatagramSocket {
public:
    std::error_code sendTo(const uint8_t*, size_t, const udp::endpoint&) override { return {}; }
    void setOnReceive(const OnReceive&) override {}
    bool hasIPv4() const override { return true; }
    bool hasIPv6() const override { return false; }
    udp::endpoint getBound(unsigned short) const override { return {LOOPBACK4, 4000}; }
    void stop() override {}
};

} // namespace

TEST(HeldSearches, DatagramCostDoesNotGrowWithFinishedSearches)
{
    asio::io_context io;
    auto strand = std::make_shared<Strand>(io);
    auto clock = std::make_shared<net::EngineClock>();
    Config cfg;
    cfg.max_requests_per_sec = -1;
    cfg.max_peer_requests_per_sec = -1;
    cfg.max_searches = 30000;
    std::mt19937_64 rd(4);
    // Searches of a node that knows no other end finish at once.
    Dht few(strand, std::make_unique<SinkSocket>(), cfg, nullptr, clock);
    Dht many(strand, std::make_unique<SinkSocket>(), cfg, nullptr, clock);
    for (int i = 0; i < 2000; ++i)
        few.search(InfoHash::getRandom(rd), AF_INET);
    for (int i = 0; i < 20000; ++i)
        many.search(InfoHash::getRandom(rd), AF_INET);
    advance(io, *clock, 5s);
    for (auto* d : {&few, &many})
        for (const auto& s : d->searches(AF_INET))
            ASSERT_TRUE(s.second->done);

    Dht pinger(strand, std::make_unique<SinkSocket>(), cfg, nullptr, clock);
    msgpack::sbuffer buf;
    DhtTester::engine(pinger).packPing(buf, 7);
    const auto* data = reinterpret_cast<const uint8_t*>(buf.data());
    const udp::endpoint from {LOOPBACK4, 5000};
    auto batch = [&](Dht& d) {
        auto& engine = DhtTester::engine(d);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i)
            engine.processMessage(data, buf.size(), from);
        return std::chrono::steady_clock::now() - t0;
    };
    batch(few);
    batch(many);
    // The best of several alternating rounds: a loaded machine slows some
    // rounds, not the cost of the work itself.
    auto best_few = std::chrono::steady_clock::duration::max(), best_many = best_few;
    for (int round = 0; round < 9; ++round) {
        if (round % 2) {
            best_few = std::min(best_few, batch(few));
            best_many = std::min(best_many, batch(many));
        } else {
            best_many = std::min(best_many, batch(many));
            best_few = std::min(best_few, batch(few));
        }
    }
    const double ratio = std::chrono::duration<double>(best_many).count()
        / std::chrono::duration<double>(best_few).count();
    EXPECT_LT(ratio, 2.0) << "20,000 finished searches against 2,000";
    // A finished search is no longer offered the nodes datagrams bring.
    for (const auto& s : many.searches(AF_INET))
        ASSERT_TRUE(s.second->nodes.empty());
}
