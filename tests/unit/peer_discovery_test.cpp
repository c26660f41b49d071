// Multicast peer discovery, seen from the network: the bytes it sends, what it
// does with each kind of datagram, who gets answers, and its lifetime with its
// own thread or a caller's loop. Every test needs the private namespace of
// scripts/netns-run.sh and skips elsewhere, so nothing reaches a real network.
// ctest-labels: tsan
#include "../netns_check.h"
#include "test_helpers.h"

#include <lorvane/infohash.h>
#include <lorvane/peer_discovery.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using asio::ip::udp;
using dht::Blob;
using dht::PeerDiscovery;
using test_helpers::hexBytes;
using test_helpers::packed;
using test_helpers::Packer;
using namespace std::chrono_literals;

namespace {

// The self-check program's node record: an array of id, port and network id.
struct DhtNode {
    dht::InfoHash nodeid;
    uint16_t port;
    uint32_t netid;
    MSGPACK_DEFINE(nodeid, port, netid)
};

msgpack::sbuffer sbuf(const Blob& b)
{
    msgpack::sbuffer buf;
    buf.write(reinterpret_cast<const char*>(b.data()), b.size());
    return buf;
}

Blob concat(std::initializer_list<Blob> parts)
{
    Blob out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// {name: value, ...} with msgpack integers or texts as values.
Blob mapOf(const std::vector<std::pair<std::string, std::variant<int64_t, std::string>>>& entries)
{
    return packed([&](Packer& pk) {
        pk.pack_map(entries.size());
        for (const auto& [k, v] : entries) {
            test_helpers::key(pk, k);
            std::visit([&](const auto& x) { pk.pack(x); }, v);
        }
    });
}

// Log lines as "E: text", "W: text", "D: text", from any thread.
class LogRecorder {
public:
    std::shared_ptr<dht::Logger> logger()
    {
        return std::make_shared<dht::Logger>(method("E: "), method("W: "), method("D: "));
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> l(mutex_);
        return lines_;
    }
    size_t count(const std::string& prefix) const
    {
        auto all = lines();
        return std::count_if(all.begin(), all.end(), [&](const auto& s) { return s.rfind(prefix, 0) == 0; });
    }
    bool mentions(const std::string& text) const
    {
        auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const auto& s) { return s.find(text) != std::string::npos; });
    }

private:
    dht::LogMethod method(std::string level)
    {
        return [this, level](char const* format, va_list args) {
            char text[1024];
            std::vsnprintf(text, sizeof(text), format, args);
            std::lock_guard<std::mutex> l(mutex_);
            lines_.push_back(level + text);
        };
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A plain UDP socket on the test's loop that keeps every datagram it gets.
class Socket {
public:
    Socket(asio::io_context& io, const udp::endpoint& bindTo, bool joinGroup = false) : socket_(io, bindTo.protocol())
    {
        if (bindTo.address().is_v6())
            socket_.set_option(asio::ip::v6_only(true));
        socket_.set_option(asio::socket_base::reuse_address(true));
        socket_.bind(bindTo);
        if (joinGroup)
            socket_.set_option(asio::ip::multicast::join_group(bindTo.address()));
        receive();
    }
    void sendTo(const Blob& b, const udp::endpoint& to) { socket_.send_to(asio::buffer(b), to); }
    udp::endpoint local() const { return socket_.local_endpoint(); }

    std::vector<Blob> received;

private:
    void receive()
    {
        socket_.async_receive_from(asio::buffer(buf_), from_, [this](const std::error_code& ec, size_t n) {
            if (ec)
                return;
            received.emplace_back(buf_.begin(), buf_.begin() + n);
            receive();
        });
    }
    udp::socket socket_;
    std::array<uint8_t, 65536> buf_ {};
    udp::endpoint from_;
};

// Joined to a discovery group and bound to it: hears what is sent to the
// group, and no unicast meant for the discovery socket on the same port.
Socket groupTap(asio::io_context& io, const char* group, uint16_t port)
{
    return Socket(io, {asio::ip::make_address(group), port}, true);
}

template <typename Pred>
bool runUntil(asio::io_context& io, Pred done, std::chrono::milliseconds limit = 3000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        io.restart();
        io.run_for(5ms);
    }
    return true;
}

// Runs the loop for a while, for checks that something does not happen.
void settle(asio::io_context& io, std::chrono::milliseconds d = 200ms)
{
    io.restart();
    io.run_for(d);
}

const Blob QUERY = hexBytes({0xA1, 0x71});

std::string text(const msgpack::object& o)
{
    std::ostringstream s;
    s << o;
    return s.str();
}

} // namespace

// ---------------------------------------------------------------- wire bytes

struct Family {
    const char* name;
    sa_family_t af;
    const char* group;
    uint16_t port;
};

void PrintTo(const Family& f, std::ostream* os)
{
    *os << f.name;
}

class PeerDiscoveryWireTest : public ::testing::TestWithParam<Family> {};

TEST_P(PeerDiscoveryWireTest, QueryAndAnnouncementBytes)
{
    REQUIRE_PRIVATE_NETNS();
    const auto& f = GetParam();
    auto io = std::make_shared<asio::io_context>();
    LogRecorder log;
    auto tap = groupTap(*io, f.group, f.port);
    PeerDiscovery pd(f.port, io, log.logger());

    // Starting discovery queries the group once; a second service does not.
    pd.startDiscovery("x", [](msgpack::object&&, udp::endpoint) {});
    ASSERT_TRUE(runUntil(*io, [&] { return tap.received.size() == 1; }));
    EXPECT_EQ(QUERY, tap.received[0]);
    pd.startDiscovery("y", [](msgpack::object&&, udp::endpoint) {});
    settle(*io);
    ASSERT_EQ(1u, tap.received.size());

    // "dht" alone: a one-entry map, then the record bytes as they were packed.
    const DhtNode node {dht::InfoHash::get("lorvane01"), 50000, 10};
    const Blob record = concat({hexBytes({0x93, 0xC4, 0x14}),
                                Blob(node.nodeid.data(), node.nodeid.data() + 20),
                                hexBytes({0xCD, 0xC3, 0x50, 0x0A})});
    ASSERT_EQ(27u, record.size());
    msgpack::sbuffer packedNode;
    msgpack::pack(packedNode, node);
    pd.startPublish(f.af, "dht", packedNode);
    ASSERT_TRUE(runUntil(*io, [&] { return tap.received.size() == 2; }));
    EXPECT_EQ(concat({hexBytes({0x81, 0xA3, 'd', 'h', 't'}), record}), tap.received[1]);

    // "tolva" published after "dht" still comes second: names in byte order.
    const Blob tolva = packed([](Packer& pk) { pk.pack(std::make_tuple(100, 'a', std::string("tolva01"))); });
    pd.startPublish(f.af, "tolva", sbuf(tolva));
    ASSERT_TRUE(runUntil(*io, [&] { return tap.received.size() == 3; }));
    const Blob both = concat({hexBytes({0x82, 0xA3, 'd', 'h', 't'}), record,
                              hexBytes({0xA5, 't', 'o', 'l', 'v', 'a'}), tolva});
    EXPECT_EQ(both, tap.received[2]);

    // Publishing a service again still sends one announcement.
    pd.startPublish(f.af, "tolva", sbuf(tolva));
    ASSERT_TRUE(runUntil(*io, [&] { return tap.received.size() == 4; }));
    EXPECT_EQ(both, tap.received[3]);

    // A connectivity change queries and announces again; the group is already
    // joined, which is logged and does not stop either.
    pd.connectivityChanged();
    ASSERT_TRUE(runUntil(*io, [&] { return tap.received.size() == 6; }));
    EXPECT_EQ(QUERY, tap.received[4]);
    EXPECT_EQ(both, tap.received[5]);
    EXPECT_TRUE(log.mentions(std::string("can't multicast on ") + f.group)) << ::testing::PrintToString(log.lines());

    // Unpublishing sends nothing.
    EXPECT_TRUE(pd.stopPublish(f.af, "dht"));
    EXPECT_TRUE(pd.stopPublish(f.af, "tolva"));
    settle(*io);
    EXPECT_EQ(6u, tap.received.size());
}

INSTANTIATE_TEST_SUITE_P(Families, PeerDiscoveryWireTest,
                         ::testing::Values(Family {"IPv4", AF_INET, dht::MULTICAST_ADDRESS_IPV4, 28101},
                                           Family {"IPv6", AF_INET6, dht::MULTICAST_ADDRESS_IPV6, 28102}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------- receive handling

struct ReceiveCase {
    const char* name;
    std::vector<Blob> datagrams;
    std::vector<std::string> delivered; // "service=value", in order
    std::vector<std::string> errors;    // error lines, by prefix
};

TEST(PeerDiscoveryReceiveTest, EachKindOfDatagram)
{
    REQUIRE_PRIVATE_NETNS();
    constexpr uint16_t port = 28103;
    const std::string packetError = "E: Error receiving packet: ";
    const std::vector<ReceiveCase> cases {
        {"integer", {hexBytes({0x05}), mapOf({{"svc", 1}})}, {"svc=1"}, {packetError}},
        {"array", {hexBytes({0x92, 0x01, 0x02}), mapOf({{"svc", 2}})}, {"svc=2"}, {packetError}},
        {"not msgpack", {hexBytes({0xC1})}, {}, {packetError}},
        {"empty datagram", {Blob {}}, {}, {packetError}},
        // Declares 2^32-1 entries in five bytes: refused, not reserved.
        {"forged array size", {hexBytes({0xDD, 0xFF, 0xFF, 0xFF, 0xFF})}, {}, {packetError + "array size overflow"}},
        {"other string", {packed([](Packer& pk) { pk.pack(std::string("x")); })}, {}, {}},
        {"non-string key",
         {packed([](Packer& pk) {
             pk.pack_map(2);
             pk.pack(1);
             pk.pack(2);
             test_helpers::key(pk, "svc");
             pk.pack(3);
         })},
         {"svc=3"},
         {}},
        {"service without callback", {mapOf({{"other", 1}, {"svc", 4}})}, {"svc=4"}, {}},
        // The throwing callback loses the rest of its datagram only.
        {"throwing callback",
         {mapOf({{"throws", 7}, {"svc", 5}}), mapOf({{"svc", 6}})},
         {"throws=7", "svc=6"},
         {"E: Error receiving packet: callback failed"}},
        {"typed record that does not convert",
         {mapOf({{"typed", "text"}, {"svc", 8}}), mapOf({{"typed", 9}})},
         {"typed=9"},
         {packetError}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto io = std::make_shared<asio::io_context>();
        LogRecorder log;
        std::vector<std::string> delivered;
        PeerDiscovery pd(port, io, log.logger());
        pd.startDiscovery("svc", [&](msgpack::object&& o, udp::endpoint) { delivered.push_back("svc=" + text(o)); });
        pd.startDiscovery("throws", [&](msgpack::object&& o, udp::endpoint) {
            delivered.push_back("throws=" + text(o));
            throw std::runtime_error("callback failed");
        });
        pd.startDiscovery<int64_t>("typed", [&](int64_t&& v, udp::endpoint&&) {
            delivered.push_back("typed=" + std::to_string(v));
        });
        Socket peer(*io, {asio::ip::make_address("127.0.0.1"), 0});
        settle(*io, 20ms);

        const udp::endpoint to {asio::ip::make_address("127.0.0.1"), port};
        for (const auto& d : c.datagrams)
            peer.sendTo(d, to);
        // A last datagram shows that the receive went on after the case.
        peer.sendTo(mapOf({{"svc", "end"}}), to);
        ASSERT_TRUE(runUntil(*io, [&] { return !delivered.empty() && delivered.back() == "svc=\"end\""; }));
        delivered.pop_back();
        EXPECT_EQ(c.delivered, delivered);

        std::vector<std::string> errors;
        for (const auto& l : log.lines())
            if (l.rfind("E: ", 0) == 0)
                errors.push_back(l);
        ASSERT_EQ(c.errors.size(), errors.size()) << ::testing::PrintToString(errors);
        for (size_t i = 0; i < errors.size(); ++i)
            EXPECT_EQ(0u, errors[i].rfind(c.errors[i], 0)) << errors[i];
        EXPECT_TRUE(peer.received.empty());
    }
}

// Queries are answered by unicast with every service of the family, only while
// both publishing and discovering; unpublishing rebuilds the answer.
TEST(PeerDiscoveryReceiveTest, QueriesAnsweredWhilePublishing)
{
    REQUIRE_PRIVATE_NETNS();
    constexpr uint16_t port = 28104;
    auto io = std::make_shared<asio::io_context>();
    auto tap = groupTap(*io, dht::MULTICAST_ADDRESS_IPV4, port);
    Socket peer(*io, {asio::ip::make_address("127.0.0.1"), 0});
    const udp::endpoint to {asio::ip::make_address("127.0.0.1"), port};
    const Blob a = hexBytes({0x01});
    const Blob b = hexBytes({0xA2, 'h', 'i'});

    // Publishing without discovering: no receive is armed, nobody answers.
    // (Its own instance: the query stays queued on its socket.)
    {
        PeerDiscovery publisherOnly(port, io);
        publisherOnly.startPublish(AF_INET, "a", sbuf(a));
        settle(*io, 50ms);
        peer.sendTo(QUERY, to);
        settle(*io);
        EXPECT_TRUE(peer.received.empty());
    }

    PeerDiscovery pd(port, io);
    pd.startPublish(AF_INET, "b", sbuf(b));
    pd.startPublish(AF_INET, "a", sbuf(a));
    pd.startDiscovery("svc", [](msgpack::object&&, udp::endpoint) {});
    settle(*io, 50ms);
    peer.sendTo(QUERY, to);
    ASSERT_TRUE(runUntil(*io, [&] { return peer.received.size() == 1; }));
    EXPECT_EQ(concat({hexBytes({0x82, 0xA1, 'a'}), a, hexBytes({0xA1, 'b'}), b}), peer.received[0]);

    const size_t groupBefore = tap.received.size();
    EXPECT_TRUE(pd.stopPublish(AF_INET, "a"));
    peer.sendTo(QUERY, to);
    ASSERT_TRUE(runUntil(*io, [&] { return peer.received.size() == 2; }));
    EXPECT_EQ(concat({hexBytes({0x81, 0xA1, 'b'}), b}), peer.received[1]);

    EXPECT_TRUE(pd.stopPublish(AF_INET, "b"));
    peer.sendTo(QUERY, to);
    settle(*io);
    EXPECT_EQ(2u, peer.received.size());
    EXPECT_EQ(groupBefore, tap.received.size()) << "unpublishing sent something to the group";

    // Names never registered, and families other than the two.
    EXPECT_FALSE(pd.stopPublish("a"));
    EXPECT_FALSE(pd.stopPublish(AF_INET6, "never"));
    EXPECT_FALSE(pd.stopDiscovery("never"));
    pd.startPublish(AF_UNIX, "c", sbuf(a));
    EXPECT_FALSE(pd.stopPublish(AF_UNIX, "c"));
    EXPECT_FALSE(pd.stopPublish("c"));
    settle(*io, 50ms);
    EXPECT_EQ(groupBefore, tap.received.size());
}

// Stopping and starting again keeps every service, arms one receive only, and
// stopping the last service ends delivery.
TEST(PeerDiscoveryReceiveTest, RestartAndStopOfTheReceiveLoop)
{
    REQUIRE_PRIVATE_NETNS();
    constexpr uint16_t port = 28105;
    auto io = std::make_shared<asio::io_context>();
    PeerDiscovery pd(port, io);
    std::vector<std::string> delivered;
    auto record = [&](const char* name) {
        return [&delivered, name](msgpack::object&& o, udp::endpoint) { delivered.push_back(name + ("=" + text(o))); };
    };
    pd.startDiscovery("svc", record("svc"));
    Socket peer(*io, {asio::ip::make_address("127.0.0.1"), 0});
    const udp::endpoint to {asio::ip::make_address("127.0.0.1"), port};
    settle(*io, 50ms); // the receive is armed

    pd.stop();
    pd.startDiscovery("svc2", record("svc2"));
    settle(*io, 50ms);

    // Two datagrams at once: a second receive into the same buffer would
    // hand the second datagram over twice and lose the first.
    peer.sendTo(mapOf({{"svc", 1}}), to);
    peer.sendTo(mapOf({{"svc2", 2}}), to);
    ASSERT_TRUE(runUntil(*io, [&] { return delivered.size() >= 2; }));
    settle(*io, 100ms);
    EXPECT_EQ((std::vector<std::string> {"svc=1", "svc2=2"}), delivered);

    EXPECT_TRUE(pd.stopDiscovery("svc"));
    EXPECT_TRUE(pd.stopDiscovery("svc2"));
    EXPECT_FALSE(pd.stopDiscovery("svc"));
    peer.sendTo(mapOf({{"svc", 3}}), to);
    settle(*io);
    EXPECT_EQ(2u, delivered.size());

    // The receive ended with that datagram; a new start arms a fresh one.
    pd.startDiscovery("svc", record("svc"));
    settle(*io, 50ms);
    peer.sendTo(mapOf({{"svc", 4}}), to);
    ASSERT_TRUE(runUntil(*io, [&] { return delivered.size() == 3; }));
    EXPECT_EQ("svc=4", delivered.back());
}

// ------------------------------------------------------- who gets an answer

namespace {

uint16_t ipChecksum(const uint8_t* data, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (data[i] << 8) | data[i + 1];
    if (n % 2)
        sum += data[n - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Sends a UDP datagram with a forged IPv4 source through a raw socket;
// false when raw sockets are not allowed here.
bool sendForged(const char* source, uint16_t sourcePort, const char* dest, uint16_t destPort, const Blob& payload)
{
    int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0)
        return false;
    Blob packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    auto* udph = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    ip->version = 4;
    ip->ihl = 5;
    ip->tot_len = htons(packet.size());
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->saddr = htonl(asio::ip::make_address_v4(source).to_uint());
    ip->daddr = htonl(asio::ip::make_address_v4(dest).to_uint());
    ip->check = htons(ipChecksum(packet.data(), sizeof(iphdr)));
    udph->source = htons(sourcePort);
    udph->dest = htons(destPort);
    udph->len = htons(sizeof(udphdr) + payload.size());
    udph->check = 0; // optional over IPv4
    std::copy(payload.begin(), payload.end(), packet.begin() + sizeof(iphdr) + sizeof(udphdr));
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip->daddr;
    const bool sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to))
                      == static_cast<ssize_t>(packet.size());
    ::close(fd);
    return sent;
}

} // namespace

// The socket takes unicast from anywhere: a query whose source is not on a
// local link must not be answered (the answer would go to a forged victim),
// while announcements from such senders are still handed over as hints.
TEST(PeerDiscoveryAnswerTest, OffLinkQueryGetsNoAnswer)
{
    REQUIRE_PRIVATE_NETNS();
    constexpr uint16_t port = 28106;
    auto io = std::make_shared<asio::io_context>();
    LogRecorder log;
    PeerDiscovery pd(port, io, log.logger());
    std::vector<std::string> heard;
    pd.startDiscovery("svc", [&](msgpack::object&& o, udp::endpoint from) {
        heard.push_back(from.address().to_string() + " " + text(o));
    });
    pd.startPublish("svc", sbuf(hexBytes({0x01})));
    settle(*io, 50ms);

    // 192.0.2.7 is on no interface's subnet; nothing routes to it here, so an
    // answer would fail and be logged with that address.
    if (!sendForged("192.0.2.7", 4444, "10.200.0.1", port, QUERY))
        GTEST_SKIP() << "raw sockets not allowed";
    ASSERT_TRUE(sendForged("192.0.2.7", 4444, "10.200.0.1", port, mapOf({{"svc", "hint"}})));
    EXPECT_TRUE(runUntil(*io, [&] { return std::count(heard.begin(), heard.end(), "192.0.2.7 \"hint\"") == 1; }))
        << ::testing::PrintToString(heard);

    // Queries from addresses of the local links are answered, on both families.
    for (const char* source : {"10.200.0.2", "127.0.0.1", "fd00:200::2", "::1"}) {
        SCOPED_TRACE(source);
        const auto address = asio::ip::make_address(source);
        Socket onLink(*io, {address, 0});
        onLink.sendTo(QUERY, {address, port});
        EXPECT_TRUE(runUntil(*io, [&] { return onLink.received.size() == 1; }));
    }
    settle(*io, 50ms);
    EXPECT_FALSE(log.mentions("192.0.2.7")) << ::testing::PrintToString(log.lines());
}

// Answers are capped per source, so one querier cannot draw a stream of
// announcements, and another querier is still answered.
TEST(PeerDiscoveryAnswerTest, AnswersPerSourceAreCapped)
{
    REQUIRE_PRIVATE_NETNS();
    constexpr uint16_t port = 28107;
    auto io = std::make_shared<asio::io_context>();
    PeerDiscovery pd(port, io);
    pd.startDiscovery("svc", [](msgpack::object&&, udp::endpoint) {});
    pd.startPublish(AF_INET, "svc", sbuf(hexBytes({0x01})));
    settle(*io, 50ms);

    Socket flooder(*io, {asio::ip::make_address("10.200.0.2"), 0});
    for (int i = 0; i < 50; ++i)
        flooder.sendTo(QUERY, {asio::ip::make_address("10.200.0.1"), port});
    settle(*io, 300ms);
    EXPECT_GE(flooder.received.size(), 1u);
    EXPECT_LE(flooder.received.size(), 4u) << "a few answers a second at most (one window boundary may fall in the burst)";

    Socket other(*io, {asio::ip::make_address("127.0.0.1"), 0});
    other.sendTo(QUERY, {asio::ip::make_address("127.0.0.1"), port});
    EXPECT_TRUE(runUntil(*io, [&] { return other.received.size() == 1; }));
}

// The cap over all sources: many on-link queriers together draw at most a
// few answers a second, though none of them passes its own cap.
TEST(PeerDiscoveryAnswerTest, AnswersOverAllSourcesAreCapped)
{
    REQUIRE_PRIVATE_NETNS();
    constexpr uint16_t port = 28114;
    auto io = std::make_shared<asio::io_context>();
    PeerDiscovery pd(port, io);
    pd.startDiscovery("svc", [](msgpack::object&&, udp::endpoint) {});
    pd.startPublish("svc", sbuf(hexBytes({0x01})));
    // The discovery answers its own first queries: let their window pass, so
    // that the queriers' burst opens a window of its own.
    settle(*io, 1200ms);

    const char* sources[] {"10.200.0.1", "10.200.0.2", "127.0.0.1", "127.0.0.2", "fd00:200::1", "fd00:200::2", "::1"};
    std::vector<std::unique_ptr<Socket>> queriers;
    for (const char* source : sources) {
        const auto address = asio::ip::make_address(source);
        queriers.push_back(std::make_unique<Socket>(*io, udp::endpoint {address, 0}));
        // Two each: what one source may draw, 14 in all.
        queriers.back()->sendTo(QUERY, {address, port});
        queriers.back()->sendTo(QUERY, {address, port});
    }
    settle(*io, 300ms);
    size_t answers = 0;
    for (const auto& q : queriers) {
        EXPECT_LE(q->received.size(), 2u);
        answers += q->received.size();
    }
    EXPECT_EQ(8u, answers);

    // The next window answers again.
    settle(*io, 1000ms);
    queriers.front()->sendTo(QUERY, {asio::ip::make_address(sources[0]), port});
    const size_t before = queriers.front()->received.size();
    EXPECT_TRUE(runUntil(*io, [&] { return queriers.front()->received.size() == before + 1; }));
}

// An announcement published on IPv6 alone reaches another discovery on the
// port through the IPv6 group, with an IPv6 sender.
TEST(PeerDiscoveryReceiveTest, AnnouncementOverIpv6)
{
    REQUIRE_PRIVATE_NETNS();
    constexpr uint16_t port = 28115;
    auto io = std::make_shared<asio::io_context>();
    LogRecorder log;
    PeerDiscovery listener(port, io, log.logger());
    std::vector<std::string> heard;
    std::vector<udp::endpoint> senders;
    listener.startDiscovery("svc", [&](msgpack::object&& o, udp::endpoint from) {
        heard.push_back(text(o));
        senders.push_back(from);
    });
    settle(*io, 50ms);

    PeerDiscovery publisher(port, io);
    publisher.startPublish(AF_INET6, "svc", sbuf(packed([](Packer& pk) { pk.pack(std::string("over v6")); })));
    ASSERT_TRUE(runUntil(*io, [&] { return !heard.empty(); })) << ::testing::PrintToString(log.lines());
    settle(*io, 100ms);
    for (size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ("\"over v6\"", heard[i]);
        const auto& a = senders[i].address();
        EXPECT_TRUE(a.is_v6() && !a.to_v6().is_v4_mapped()) << senders[i];
    }
    EXPECT_EQ(0u, log.count("E: ")) << ::testing::PrintToString(log.lines());
}

// --------------------------------------------------------------- lifetime

// Without a loop, discovery runs on its own thread, hears its own
// announcements there, and its destruction stops and joins that thread.
TEST(PeerDiscoveryLifetimeTest, OwnThreadHearsItself)
{
    REQUIRE_PRIVATE_NETNS();
    constexpr uint16_t port = PeerDiscovery::DEFAULT_PORT;
    LogRecorder log;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::thread::id> callbackThreads;
    const DhtNode node {dht::InfoHash::get("lorvane01"), 50000, 10};
    {
        PeerDiscovery pd(port, {}, log.logger());
        pd.startDiscovery<DhtNode>("dht", [&](DhtNode&& n, udp::endpoint&&) {
            EXPECT_EQ(node.nodeid, n.nodeid);
            EXPECT_EQ(node.port, n.port);
            std::lock_guard<std::mutex> l(m);
            callbackThreads.push_back(std::this_thread::get_id());
            cv.notify_all();
        });
        pd.startPublish("dht", node);
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return !callbackThreads.empty(); }));
        EXPECT_NE(std::this_thread::get_id(), callbackThreads[0]);
        EXPECT_EQ(1u, log.count("D: [peerdiscovery] starting io_context"));
    }
    EXPECT_EQ(1u, log.count("D: [peerdiscovery] io_context stopped")) << "thread not joined by the destructor";
    EXPECT_EQ(0u, log.count("E: "));
}

// With a caller's loop, work queued before the destruction must do nothing
// when the loop runs afterwards: no send, no callback, no log.
TEST(PeerDiscoveryLifetimeTest, NothingRunsOnCallerLoopAfterDestruction)
{
    REQUIRE_PRIVATE_NETNS();
    constexpr uint16_t port = 28109;
    auto io = std::make_shared<asio::io_context>();
    auto tap = groupTap(*io, dht::MULTICAST_ADDRESS_IPV4, port);
    LogRecorder log;
    int callbacks = 0;

    // Destroyed before the loop ever ran its start steps.
    {
        PeerDiscovery pd(port, io, log.logger());
        pd.startDiscovery("svc", [&](msgpack::object&&, udp::endpoint) { ++callbacks; });
        pd.startPublish("svc", sbuf(hexBytes({0x01})));
    }
    settle(*io);
    EXPECT_TRUE(tap.received.empty());

    // Destroyed with a receive armed and a datagram waiting for it.
    {
        PeerDiscovery pd(port, io, log.logger());
        pd.startDiscovery("svc", [&](msgpack::object&&, udp::endpoint) { ++callbacks; });
        ASSERT_TRUE(runUntil(*io, [&] { return tap.received.size() == 1; }));
        Socket peer(*io, {asio::ip::make_address("127.0.0.1"), 0});
        peer.sendTo(mapOf({{"svc", 1}}), {asio::ip::make_address("127.0.0.1"), port});
        pd.startPublish("svc", sbuf(hexBytes({0x01})));
    }
    const auto linesAtDestruction = log.lines().size();
    settle(*io);
    EXPECT_EQ(0, callbacks);
    EXPECT_EQ(1u, tap.received.size());
    EXPECT_EQ(linesAtDestruction, log.lines().size());
}

// A callback may destroy its own discovery: the loop thread cannot join
// itself, so it is let go and ends once the callback has returned.
TEST(PeerDiscoveryLifetimeTest, CallbackMayDestroyItsOwnDiscovery)
{
    REQUIRE_PRIVATE_NETNS();
    LogRecorder log;
    std::mutex m;
    auto pd = std::make_unique<PeerDiscovery>(28113, nullptr, log.logger());
    std::atomic<int> calls {0};
    pd->startDiscovery("svc", [&](msgpack::object&&, udp::endpoint) {
        ++calls;
        std::lock_guard<std::mutex> l(m);
        pd.reset();
    });
    {
        std::lock_guard<std::mutex> l(m);
        pd->startPublish("svc", sbuf(hexBytes({0x01})));
    }
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (log.count("D: [peerdiscovery] io_context stopped") == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(1u, log.count("D: [peerdiscovery] io_context stopped"));
    EXPECT_EQ(1, calls.load()) << "nothing is delivered after the destruction";
    std::lock_guard<std::mutex> l(m);
    EXPECT_FALSE(pd);
}

// ------------------------------------------------------------- no IPv6

namespace {

// Makes every later socket(AF_INET6, ...) of this process fail.
bool refuseIpv6Sockets()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs in a child process that cannot open IPv6 sockets; the exit status
// tells which check failed.
[[noreturn]] void discoverWithoutIpv6(uint16_t port)
{
    auto fail = [](int code, const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::_Exit(code);
    };
    if (!refuseIpv6Sockets())
        fail(10, "cannot install the socket filter");
    LogRecorder log;
    std::atomic<int> heard {0};
    {
        PeerDiscovery pd(port, {}, log.logger());
        if (log.count("E: [peerdiscovery] can't start IPv6: ") != 1)
            fail(2, "the missing IPv6 domain was not logged");
        if (log.count("E: [peerdiscovery] can't start IPv4: ") != 0)
            fail(3, "IPv4 did not start");
        pd.startPublish(AF_INET6, "svc", sbuf(hexBytes({0x01})));
        if (pd.stopPublish(AF_INET6, "svc"))
            fail(4, "stopPublish(AF_INET6) found a publication");
        pd.startDiscovery("svc", [&](msgpack::object&&, udp::endpoint) { ++heard; });
        pd.startPublish(AF_INET, "svc", sbuf(hexBytes({0x01})));
        for (int i = 0; i < 500 && heard == 0; ++i)
            std::this_thread::sleep_for(10ms);
    }
    if (heard == 0)
        fail(5, "IPv4 discovery heard nothing");
    std::_Exit(0);
}

} // namespace

TEST(PeerDiscoveryNoIpv6Test, Ipv4WorksAlone)
{
    REQUIRE_PRIVATE_NETNS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(discoverWithoutIpv6(28110), ::testing::ExitedWithCode(0), "");
}

namespace {

bool ipv6DisabledHere()
{
    std::ifstream f("/proc/sys/net/ipv6/conf/all/disable_ipv6");
    int disabled = 0;
    return (f >> disabled) && disabled == 1;
}

} // namespace

// IPv6 present but disabled on every interface (ctest runs this in such a
// namespace): the IPv6 socket opens but cannot join or bind, which is logged,
// and discovery goes on over IPv4.
TEST(PeerDiscoveryNoIpv6Test, Ipv4WorksWithIpv6Disabled)
{
    REQUIRE_PRIVATE_NETNS();
    if (!ipv6DisabledHere())
        GTEST_SKIP() << "needs IPv6 disabled: LORVANE_NETNS_NO_IPV6=1 scripts/netns-run.sh";
    LogRecorder log;
    std::mutex m;
    std::condition_variable cv;
    int heard = 0;
    {
        PeerDiscovery pd(28112, {}, log.logger());
        pd.startDiscovery("svc", [&](msgpack::object&&, udp::endpoint from) {
            std::lock_guard<std::mutex> l(m);
            heard += from.address().is_v4();
            cv.notify_all();
        });
        pd.startPublish("svc", sbuf(hexBytes({0x01})));
        std::unique_lock<std::mutex> l(m);
        EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return heard > 0; }));
    }
    EXPECT_EQ(1u, log.count("E: Can't start peer discovery for IPv6: ")) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(0u, log.count("E: [peerdiscovery] can't start IPv4"));
}

// ---------------------------------------------------------- threads

// Operations from other threads while announcements fly, and callbacks that
// call back into their discovery: every announcement heard must hold the
// complete records published at some moment, never a half-rebuilt packet.
TEST(PeerDiscoveryThreadsTest, ConcurrentPublishingKeepsAnnouncementsWhole)
{
    REQUIRE_PRIVATE_NETNS();
    constexpr uint16_t port = 28111;
    constexpr size_t recordSize = 20000;
    auto record = [](uint8_t fill) {
        return packed([&](Packer& pk) { test_helpers::bin(pk, Blob(recordSize, fill)); });
    };
    const auto recordA = sbuf(record(0xAA));
    const auto recordB = sbuf(record(0xBB));

    std::atomic<int> good {0};
    std::atomic<int> bad {0};
    PeerDiscovery listener(port);
    PeerDiscovery publisher(port);
    auto check = [&](uint8_t fill) {
        return [&, fill](msgpack::object&& o, udp::endpoint) {
            Blob b;
            try {
                b = dht::unpackBlob(o);
            } catch (...) {
            }
            const bool whole = b.size() == recordSize && std::all_of(b.begin(), b.end(), [&](uint8_t x) { return x == fill; });
            (whole ? good : bad)++;
            listener.stopDiscovery("never registered"); // callbacks run with no lock held
        };
    };
    listener.startDiscovery("a", check(0xAA));
    listener.startDiscovery("b", check(0xBB));
    // The publisher answers the listener's queries while it republishes.
    publisher.startDiscovery("unused", [](msgpack::object&&, udp::endpoint) {});

    std::thread toggler([&] {
        for (int i = 0; i < 200; ++i) {
            publisher.startPublish("a", recordA);
            publisher.startPublish("b", recordB);
            publisher.stopPublish("a");
            if (i % 20 == 0) {
                listener.connectivityChanged();
                publisher.stop();
                publisher.startDiscovery("unused", [](msgpack::object&&, udp::endpoint) {});
            }
        }
    });
    toggler.join();
    for (int i = 0; i < 300 && good == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(good.load(), 0);
    EXPECT_EQ(0, bad.load());
}
