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

namespace {

/** One value put from one node and got from another. */
struct Op {
    InfoHash key;
    Blob data;
    size_t putter {0}, getter {0};
    unsigned put_done {0}, get_done {0}, got {0};
    bool put_ok {false};
};

/** Moves simulated time in small steps until pred holds or limit passes. */
bool runSimulated(Swarm& s, const std::function<bool()>& pred, std::chrono::seconds limit)
{
    for (std::chrono::milliseconds t {0}; t < limit; t += 100ms) {
        if (pred())
            return true;
        advance(s.io, *s.clock, 100ms);
    }
    return pred();
}

} // namespace

// A tenth of every datagram lost, requests and replies alike, from the first
// join on: retries and the search's spare nodes must carry the operations.
TEST(LossyNetwork, PutsAndGetsSucceedWithATenthOfDatagramsLost)
{
    constexpr size_t NODES = 50, OPS = 200, AT_ONCE = 10;
    Swarm s;
    s.faults = std::make_shared<Faults>();
    s.faults->drop_send = 0.1;
    std::mt19937_64 rd(12);
    joinFromSeeds(s, NODES, rd);
    settleTables(s);

    std::vector<Op> ops(OPS);
    for (auto& op : ops) {
        op.key = InfoHash::getRandom(rd);
        op.data.resize(64);
        for (auto& b : op.data)
            b = static_cast<uint8_t>(rd());
        op.putter = rd() % NODES;
        op.getter = (op.putter + 1 + rd() % (NODES - 1)) % NODES;
    }
    for (size_t first = 0; first < OPS; first += AT_ONCE) {
        for (size_t i = first; i < first + AT_ONCE; ++i) {
            auto& op = ops[i];
            s.peers[op.putter].dht->put(
                op.key, std::make_shared<Value>(ValueType::USER_DATA.id, Blob(op.data)),
                [&op](bool ok, const std::vector<std::shared_ptr<Node>>&) {
                    ++op.put_done;
                    op.put_ok = ok;
                },
                time_point::max(), false);
        }
        runSimulated(s, [&] {
            return std::all_of(ops.begin() + first, ops.begin() + first + AT_ONCE, [](const Op& o) { return o.put_done; });
        }, 60s);
    }
    for (size_t first = 0; first < OPS; first += AT_ONCE) {
        for (size_t i = first; i < first + AT_ONCE; ++i) {
            auto& op = ops[i];
            s.peers[op.getter].dht->get(
                op.key,
                [&op](const std::vector<std::shared_ptr<Value>>& vals) {
                    for (const auto& v : vals)
                        op.got += v->data == op.data;
                    return true;
                },
                [&op](bool, const std::vector<std::shared_ptr<Node>>&) { ++op.get_done; }, {}, {});
        }
        runSimulated(s, [&] {
            return std::all_of(ops.begin() + first, ops.begin() + first + AT_ONCE, [](const Op& o) { return o.get_done; });
        }, 60s);
    }

    size_t puts_ok = 0, gets_ok = 0;
    for (const auto& op : ops) {
        EXPECT_EQ(op.put_done, 1u);
        EXPECT_EQ(op.get_done, 1u);
        // Arriving again from another node, a value is not handed over again.
        EXPECT_LE(op.got, 1u);
        puts_ok += op.put_ok;
        gets_ok += op.got == 1;
    }
    EXPECT_GE(puts_ok * 100, OPS * 99);
    EXPECT_GE(gets_ok * 100, OPS * 99);
    const auto& sock = static_cast<const LossySocket&>(*s.peers[0].sock);
    EXPECT_GT(sock.dropped, 0u);
}
