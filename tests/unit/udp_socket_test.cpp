#include <lorvane/udp_socket.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using asio::ip::udp;
using dht::Blob;
using dht::net::ReceivedPacket;
using dht::net::UdpSocket;

namespace {

const udp::endpoint ANY4_LO {asio::ip::make_address("127.0.0.1"), 0};
const udp::endpoint ANY6_LO {asio::ip::make_address("::1"), 0};

class UdpSocketTest : public ::testing::Test {
protected:
    asio::io_context io;
    std::shared_ptr<UdpSocket::Strand> strand = std::make_shared<UdpSocket::Strand>(io);

    std::unique_ptr<UdpSocket> make(const udp::endpoint& b4 = ANY4_LO, const udp::endpoint& b6 = ANY6_LO)
    {
        return std::make_unique<UdpSocket>(strand, b4, b6);
    }

    // A plain socket without address reuse holds its port against our binds.
    std::unique_ptr<udp::socket> blocker(const udp::endpoint& ep)
    {
        auto s = std::make_unique<udp::socket>(io, ep.protocol());
        s->bind(ep);
        return s;
    }

    // Drives the loop until pred holds or two seconds pass.
    bool runUntil(const std::function<bool()>& pred)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!pred() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return pred();
    }

    void settle()
    {
        io.restart();
        io.run_for(std::chrono::milliseconds(100));
    }

    static udp::endpoint local(const UdpSocket& s, unsigned short family)
    {
        auto ep = s.getBound(family);
        return {family == 2 ? ANY4_LO.address() : ANY6_LO.address(), ep.port()};
    }
};

std::string text(const Blob& b) { return std::string(b.begin(), b.end()); }

void expectRuntimeError(const std::function<void()>& f, const std::string& what)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << what << "\"";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(what, e.what());
    }
}

} // namespace

TEST_F(UdpSocketTest, PortZeroForBothFamiliesSharesTheIPv4Port)
{
    auto s = make();
    ASSERT_TRUE(s->hasIPv4());
    ASSERT_TRUE(s->hasIPv6());
    EXPECT_NE(0, s->getPort(2));
    EXPECT_EQ(s->getPort(2), s->getPort(10));
    EXPECT_TRUE(s->getBound(2).address().is_v4());
    EXPECT_TRUE(s->getBound(10).address().is_v6());
}

// On the wildcard addresses a dual-stack IPv6 socket would clash with the
// IPv4 socket's port: the IPv6 one serves IPv6 only.
TEST_F(UdpSocketTest, PortZeroOnTheWildcardsSharesTheIPv4Port)
{
    auto s = make(udp::endpoint(asio::ip::address_v4::any(), 0), udp::endpoint(asio::ip::address_v6::any(), 0));
    ASSERT_TRUE(s->hasIPv4());
    ASSERT_TRUE(s->hasIPv6());
    EXPECT_NE(0, s->getPort(2));
    EXPECT_EQ(s->getPort(2), s->getPort(10));
}

// With address reuse on port 0, Linux hands out ports that other reusing
// sockets hold: among a few hundred sockets some would share a port.
TEST_F(UdpSocketTest, PortZeroGivesEverySocketAPortOfItsOwn)
{
    // IPv4 only (the IPv6 port is held), to stay within a small descriptor limit.
    auto held6 = blocker(ANY6_LO);
    const udp::endpoint taken6 {ANY6_LO.address(), held6->local_endpoint().port()};
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::set<unsigned short> ports;
    for (int i = 0; i < 900; ++i) {
        sockets.push_back(make(ANY4_LO, taken6));
        EXPECT_TRUE(ports.insert(sockets.back()->getPort(2)).second) << "port shared: " << sockets.back()->getPort(2);
    }
}

TEST_F(UdpSocketTest, NonZeroIPv6PortIsUsedUnchanged)
{
    unsigned short port;
    {
        auto probe = blocker(ANY6_LO);
        port = probe->local_endpoint().port();
    }
    auto s = make(ANY4_LO, {ANY6_LO.address(), port});
    EXPECT_EQ(port, s->getPort(10));
    EXPECT_TRUE(s->hasIPv4());
}

TEST_F(UdpSocketTest, IPv4PortInUseLeavesOnlyIPv6)
{
    auto held = blocker(ANY4_LO);
    auto s = make({ANY4_LO.address(), held->local_endpoint().port()}, ANY6_LO);
    EXPECT_FALSE(s->hasIPv4());
    EXPECT_TRUE(s->hasIPv6());
    EXPECT_NE(0, s->getPort(10));
    expectRuntimeError([&] { s->getPort(2); }, "Invalid address family");

    // Without an IPv4 handler nothing is sent to IPv4 addresses.
    const uint8_t byte = 1;
    EXPECT_EQ(std::error_code(EAFNOSUPPORT, std::system_category()),
              s->sendTo(&byte, 1, held->local_endpoint()));
}

TEST_F(UdpSocketTest, BothBindsFailing)
{
    auto held4 = blocker(ANY4_LO);
    auto held6 = blocker(ANY6_LO);
    expectRuntimeError([&] {
        make({ANY4_LO.address(), held4->local_endpoint().port()},
             {ANY6_LO.address(), held6->local_endpoint().port()});
    }, "Failed to bind sockets");
}

TEST_F(UdpSocketTest, InvalidFamilies)
{
    auto both = make();
    auto held6 = blocker(ANY6_LO);
    auto only4 = make(ANY4_LO, {ANY6_LO.address(), held6->local_endpoint().port()});
    ASSERT_FALSE(only4->hasIPv6());

    struct Case { UdpSocket* s; unsigned short family; };
    for (const auto& c : std::vector<Case>{{both.get(), 0}, {both.get(), 3}, {both.get(), 23},
                                           {only4.get(), 10}}) {
        SCOPED_TRACE(c.family);
        expectRuntimeError([&] { c.s->getBound(c.family); }, "Invalid address family");
        expectRuntimeError([&] { c.s->getPort(c.family); }, "Invalid address family");
    }

    const uint8_t byte = 1;
    EXPECT_EQ(std::error_code(EAFNOSUPPORT, std::system_category()),
              only4->sendTo(&byte, 1, held6->local_endpoint()));
}

TEST_F(UdpSocketTest, SendsAndReceivesOnBothFamiliesOnTheStrand)
{
    auto a = make();
    auto b = make();
    std::vector<ReceivedPacket> got;
    bool onStrand = true;
    b->setOnReceive([&](const ReceivedPacket& p) {
        onStrand = onStrand && strand->running_in_this_thread();
        got.push_back(p);
    });

    for (unsigned short family : {2, 10}) {
        SCOPED_TRACE(family);
        got.clear();
        const std::string msg = "hello IPv" + std::to_string(family);
        EXPECT_FALSE(a->sendTo(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), local(*b, family)));
        ASSERT_TRUE(runUntil([&] { return !got.empty(); }));
        EXPECT_EQ(msg, text(got[0].data));
        EXPECT_EQ(local(*a, family), got[0].from);
    }
    EXPECT_TRUE(onStrand);

    // The asynchronous send delivers too.
    got.clear();
    a->sendToAsync(Blob {'x', 'y'}, local(*b, 2));
    ASSERT_TRUE(runUntil([&] { return !got.empty(); }));
    EXPECT_EQ("xy", text(got[0].data));
}

TEST_F(UdpSocketTest, LargestDatagramArrivesWhole)
{
    auto a = make();
    auto b = make();
    Blob big(65507); // the most IPv4 carries in one UDP datagram
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    std::vector<Blob> got;
    b->setOnReceive([&](const ReceivedPacket& p) { got.push_back(p.data); });
    ASSERT_FALSE(a->sendTo(big.data(), big.size(), local(*b, 2)));
    ASSERT_TRUE(runUntil([&] { return !got.empty(); }));
    EXPECT_EQ(big, got[0]);
}

TEST_F(UdpSocketTest, EmptyCallbackDropsUntilOneIsSet)
{
    auto a = make();
    auto b = make();
    b->setOnReceive({});
    const uint8_t first = 'A';
    a->sendTo(&first, 1, local(*b, 2));
    settle();

    // Setting the callback again must not start a second receive: two
    // pending receives would share one buffer and corrupt datagrams.
    std::vector<std::string> got;
    b->setOnReceive([&](const ReceivedPacket& p) { got.push_back(text(p.data)); });
    for (const std::string m : {"one", "two", "three"})
        a->sendTo(reinterpret_cast<const uint8_t*>(m.data()), m.size(), local(*b, 2));
    ASSERT_TRUE(runUntil([&] { return got.size() >= 3; }));
    settle();
    EXPECT_EQ((std::vector<std::string> {"one", "two", "three"}), got);
}

TEST_F(UdpSocketTest, NothingIsDeliveredAfterStop)
{
    auto a = make();
    auto b = make();
    const auto to = local(*b, 2);
    int calls = 0;
    b->setOnReceive([&](const ReceivedPacket&) { ++calls; });
    b->stop();
    b->stop();
    const uint8_t byte = 1;
    a->sendTo(&byte, 1, to);
    settle();
    EXPECT_EQ(0, calls);
    EXPECT_TRUE(b->sendTo(&byte, 1, local(*a, 2)));
    EXPECT_THROW(b->getBound(2), std::system_error);
}

// Datagrams that are already waiting are read as soon as receiving starts;
// stopping or destroying the socket before the completion runs must still
// keep the callback from being called.
TEST_F(UdpSocketTest, StopDropsADatagramAlreadyRead)
{
    auto a = make();
    auto b = make();
    auto c = make();
    const uint8_t byte = 1;
    a->sendTo(&byte, 1, local(*b, 2));
    a->sendTo(&byte, 1, local(*c, 2));
    int calls = 0;
    b->setOnReceive([&](const ReceivedPacket&) { ++calls; c->stop(); });
    c->setOnReceive([&](const ReceivedPacket&) { ++calls; b->stop(); });
    settle();
    EXPECT_EQ(1, calls);
}

TEST_F(UdpSocketTest, DestroyedSocketDeliversNothing)
{
    auto a = make();
    auto b = make();
    const uint8_t byte = 1;
    a->sendTo(&byte, 1, local(*b, 2));
    bool called = false;
    b->setOnReceive([&](const ReceivedPacket&) { called = true; });
    b.reset();
    settle();
    EXPECT_FALSE(called);
}

// Anyone may send anything: an empty datagram, a datagram from a socket the
// node never heard of, or an ICMP error for a port nobody listens on must
// neither stop the receive loop nor reach the callback as something else.
TEST_F(UdpSocketTest, OddTrafficKeepsTheLoopGoing)
{
    auto a = make();
    std::vector<ReceivedPacket> got;
    a->setOnReceive([&](const ReceivedPacket& p) { got.push_back(p); });

    // A port with no listener: the send succeeds and the ICMP answer is ignored.
    unsigned short closed;
    {
        auto probe = blocker(ANY4_LO);
        closed = probe->local_endpoint().port();
    }
    const uint8_t byte = 7;
    a->sendTo(&byte, 1, {ANY4_LO.address(), closed});
    settle();

    for (unsigned short family : {2, 10}) {
        SCOPED_TRACE(family);
        got.clear();
        udp::socket stranger(io, family == 2 ? udp::v4() : udp::v6());
        stranger.bind({family == 2 ? ANY4_LO.address() : ANY6_LO.address(), 0});
        stranger.send_to(asio::buffer(&byte, 0), local(*a, family));
        stranger.send_to(asio::buffer(&byte, 1), local(*a, family));
        ASSERT_TRUE(runUntil([&] { return got.size() >= 2; }));
        EXPECT_TRUE(got[0].data.empty());
        EXPECT_EQ(Blob {7}, got[1].data);
        EXPECT_EQ(stranger.local_endpoint(), got[1].from);
    }
}
