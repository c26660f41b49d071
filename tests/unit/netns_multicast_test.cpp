// Checks the private network namespace that scripts/netns-run.sh makes: a
// multicast datagram sent to the peer-discovery groups reaches a socket that
// joined the group. Outside that namespace the test skips, so that nothing is
// ever sent to a multicast group of a real network.

#include "../netns_check.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>


#include <array>
#include <chrono>
#include <string>

using asio::ip::udp;


class NetnsMulticastTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NetnsMulticastTest, GroupMemberReceivesDatagram)
{
    if (!test::inPrivateNetworkNamespace())
        GTEST_SKIP() << "needs the namespace of scripts/netns-run.sh";

    const auto group = asio::ip::make_address(GetParam());
    const auto protocol = group.is_v4() ? udp::v4() : udp::v6();
    asio::io_context io;

    udp::socket receiver(io, protocol);
    receiver.set_option(asio::socket_base::reuse_address(true));
    receiver.bind({group.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                 : asio::ip::address(asio::ip::address_v6::any()),
                   0});
    receiver.set_option(asio::ip::multicast::join_group(group));
    const unsigned short port = receiver.local_endpoint().port();

    std::array<char, 64> buf {};
    udp::endpoint from;
    std::string got;
    receiver.async_receive_from(asio::buffer(buf), from, [&](const std::error_code& ec, size_t n) {
        if (!ec)
            got.assign(buf.data(), n);
    });

    udp::socket sender(io, protocol);
    const std::string msg = std::string("hello ") + GetParam();
    sender.send_to(asio::buffer(msg), udp::endpoint(group, port));

    io.run_for(std::chrono::seconds(2));
    EXPECT_EQ(msg, got);
}

INSTANTIATE_TEST_SUITE_P(DiscoveryGroups, NetnsMulticastTest, ::testing::Values("239.192.0.1", "ff08::101"));
