// A network that loses datagrams: the lossy test socket itself, then puts and
// gets in a 50-node network that drops a tenth of all datagrams.
#include "dht_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace dht;
using namespace dht::test;
using namespace std::chrono_literals;

namespace {

/** A lossy sender and a plain receiver that records what it hears. */
struct Link {
    explicit Link(const Faults& f, uint64_t seed = 7)
        : faults(std::make_shared<Faults>(f)), from(strand, clock, faults, seed), to(strand)
    {
        *to.recording = true;
        to.setOnReceive([](const net::ReceivedPacket&) {});
    }

    void send(uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            from.sendTo(reinterpret_cast<const uint8_t*>(&i), sizeof i, to.getBound(AF_INET));
            // Small bursts: the receiver's kernel buffer must not be what drops.
            if (i % 64 == 63)
                advance(io, *clock, 0ns);
        }
        advance(io, *clock, 0ns);
    }

    /** The numbers heard, in order. */
    std::vector<uint32_t> heard() const
    {
        std::vector<uint32_t> out;
        for (const auto& p : *to.received) {
            uint32_t i;
            std::memcpy(&i, p.data.data(), sizeof i);
            out.push_back(i);
        }
        return out;
    }

    asio::io_context io;
    std::shared_ptr<Strand> strand {std::make_shared<Strand>(io)};
    std::shared_ptr<net::EngineClock> clock {std::make_shared<net::EngineClock>()};
    std::shared_ptr<Faults> faults;
    LossySocket from;
    LoopSocket to;
};

} // namespace

TEST(LossySocket, DropsAShareOfDatagramsTheSameWayForOneSeed)
{
    Faults f;
    f.drop_send = 0.1;
    Link a(f), b(f), other(f, 8);
    for (auto* l : {&a, &b, &other})
        l->send(2000);
    const auto heard = a.heard();
    EXPECT_EQ(heard.size() + a.from.dropped, 2000u);
    EXPECT_NEAR(double(a.from.dropped), 200.0, 60.0);
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    EXPECT_EQ(b.heard(), heard);
    EXPECT_NE(other.heard(), heard);
    EXPECT_EQ(a.from.sent, heard.size());
}

TEST(LossySocket, DropsOnReceive)
{
    Link l({});
    // The receiving side is lossy here: it answers the plain socket.
    l.faults->drop_receive = 0.1;
    l.from.setOnReceive([](const net::ReceivedPacket&) {});
    for (uint32_t i = 0; i < 2000; ++i) {
        l.to.sendTo(reinterpret_cast<const uint8_t*>(&i), sizeof i, l.from.getBound(AF_INET));
        if (i % 64 == 63)
            advance(l.io, *l.clock, 0ns);
    }
    advance(l.io, *l.clock, 0ns);
    EXPECT_NEAR(double(*l.from.lost_received), 200.0, 60.0);
}

TEST(LossySocket, DuplicatesReordersAndDelays)
{
    struct Case {
        const char* name;
        Faults faults;
        std::vector<uint32_t> before_delay, after_delay;
    };
    Faults dup, reorder, delay;
    dup.duplicate = 1;
    reorder.reorder = 1;
    delay.delay = 1;
    delay.delay_time = 2s;
    const std::vector<Case> cases {
        {"duplicate", dup, {0, 0, 1, 1, 2, 2, 3, 3}, {}},
        // Each held datagram follows the next; the last waits for the delay.
        {"reorder", reorder, {1, 0, 3, 2}, {}},
        {"delay", delay, {}, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l(c.faults);
        l.send(4);
        EXPECT_EQ(l.heard(), c.before_delay);
        advance(l.io, *l.clock, 1s);
        EXPECT_EQ(l.heard(), c.before_delay);
        advance(l.io, *l.clock, 1s);
        // Datagrams due at one time go out in any order.
        auto heard = l.heard();
        ASSERT_GE(heard.size(), c.before_delay.size());
        std::sort(heard.begin() + c.before_delay.size(), heard.end());
        auto all = c.before_delay;
        all.insert(all.end(), c.after_delay.begin(), c.after_delay.end());
        EXPECT_EQ(heard, all);
    }
}

TEST(LossySocket, HeldDatagramGoesOutAfterTheDelayWithoutAFollower)
{
    Faults f;
    f.reorder = 1;
    f.delay_time = 500ms;
    Link l(f);
    l.send(3);
    EXPECT_EQ(l.heard(), (std::vector<uint32_t> {1, 0}));
    advance(l.io, *l.clock, 500ms);
    EXPECT_EQ(l.heard(), (std::vector<uint32_t> {1, 0, 2}));
    EXPECT_EQ(l.from.sent, 3u);
}
