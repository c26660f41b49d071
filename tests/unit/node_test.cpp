// Node freshness, id counter, requests and sockets, and NodeExport's msgpack form.
#include <lorvane/network_engine.h>
#include <lorvane/node.h>

#include "parsed_message.h"
#include "request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace dht;
using namespace std::chrono;
using asio::ip::udp;

namespace {

InfoHash idOf(uint8_t b)
{
    InfoHash h;
    h[0] = b;
    return h;
}

class NodeTest : public ::testing::Test {
protected:
    // Builds the node directly, without a cache, so two calls give two separate nodes that share
    // an id.
    std::shared_ptr<Node> make(const udp::endpoint& ep = {asio::ip::make_address("192.0.2.1"), 4222})
    {
        return std::make_shared<Node>(idOf(0xab), ep, rd);
    }

    // The expiry callback writes through log, so that vector must outlive the request; null turns
    // the recording off. The reply callback does nothing, since these tests look at how a node
    // stores and drops requests.
    std::shared_ptr<net::Request> request(const std::shared_ptr<Node>& n, uint32_t tid, std::vector<uint32_t>* log)
    {
        return std::make_shared<net::Request>(
            net::MessageType::Ping, tid, n, Blob {1}, [](const net::Request&, net::ParsedMessage&&) {},
            [log](const net::Request& r, bool done) {
                EXPECT_TRUE(done);
                if (log)
                    log->push_back(r.getTid());
            });
    }

    std::mt19937_64 rd {7};
    // A fixed time far enough above the clock's zero that going back two hours still gives an
    // ordinary time.
    const Node::time_point now {hours(1000)};
};

} // namespace

TEST_F(NodeTest, FreshnessRules)
{
    auto n = make();
    EXPECT_FALSE(n->isGood(now)) << "never answered";
    EXPECT_FALSE(n->isIncoming()) << "never heard";

    struct Case {
        minutes heard, answered;
        bool good, old;
    };
    // Good needs a message within the last 10 minutes and an answer within the last 120, limits
    // included. 11/119 fails the first test and is old, 9/121 fails the second without being old,
    // and 10/120 still passes both.
    for (const auto& c : std::vector<Case> {{minutes(9), minutes(119), true, false},
                                            {minutes(11), minutes(119), false, true},
                                            {minutes(9), minutes(121), false, false},
                                            {minutes(10), minutes(120), true, false}}) {
        SCOPED_TRACE(std::to_string(c.heard.count()) + "/" + std::to_string(c.answered.count()));
        auto node = make();
        // The answer has to be recorded first, because received() also sets the last-heard time.
        // In the other order a 9/119 node would count as heard 119 minutes ago.
        node->received(now - c.answered, std::make_shared<net::Request>(net::Request::State::Completed));
        node->setTime(now - c.heard);
        EXPECT_EQ(node->isGood(now), c.good);
        EXPECT_EQ(node->isOld(now), c.old);
        // These are ages, so the smaller one is the later event: the node was last heard after its
        // last answer.
        EXPECT_EQ(node->isIncoming(), c.heard < c.answered);
    }

    // Expired nodes are not good, and come back with their next message.
    n->received(now, std::make_shared<net::Request>(net::Request::State::Completed));
    EXPECT_TRUE(n->isGood(now));
    n->setExpired();
    EXPECT_FALSE(n->isGood(now));
    // Expiry alone does not make a node removable. It was heard at now, so it must also grow old,
    // which it has at 11 minutes.
    EXPECT_FALSE(n->isRemovable(now));
    EXPECT_TRUE(n->isRemovable(now + minutes(11)));
    // A message that answers no request still revives the node. The earlier answer time survived
    // the expiry, so the node is good again at once.
    n->received(now, nullptr);
    EXPECT_FALSE(n->isExpired());
    EXPECT_TRUE(n->isGood(now));
    n->reset();
    EXPECT_FALSE(n->isGood(now)) << "reset forgets the last answer";
}

TEST_F(NodeTest, AuthErrorsExpireAfterThree)
{
    auto n = make();
    for (int i = 0; i < 3; ++i)
        n->authError();
    EXPECT_FALSE(n->isExpired());
    n->authSuccess();
    // Six errors have now come in without expiry because the count restarted in between. The
    // fourth in a row is the one that expires the node.
    for (int i = 0; i < 3; ++i)
        n->authError();
    EXPECT_FALSE(n->isExpired()) << "authSuccess restarts the count";
    n->authError();
    EXPECT_TRUE(n->isExpired());
}

TEST_F(NodeTest, IdCounterNeverYieldsZero)
{
    auto n = make();
    // The next increment wraps to 0, which is skipped, so the id handed out is 1.
    n->transaction_id = 0xffffffff;
    EXPECT_EQ(n->getNewTid(), 1u);
    // Sockets and transactions draw on the same counter, so the ids run 2, 3, 4 across both kinds
    // and a socket cannot share a number with a transaction opened near it.
    const auto s1 = n->openSocket([](const std::shared_ptr<Node>&, net::RequestAnswer&&) {});
    const auto t = n->getNewTid();
    const auto s2 = n->openSocket([](const std::shared_ptr<Node>&, net::RequestAnswer&&) {});
    EXPECT_EQ(s1, 2u);
    EXPECT_EQ(t, 3u);
    EXPECT_EQ(s2, 4u);
    EXPECT_NE(n->getSocket(s1), nullptr);

    // Placed in the map by hand, as the counter skips 0. Without it, the check that closing 0
    // removes nothing would have nothing to find.
    n->sockets[0] = std::make_shared<Socket>([](const std::shared_ptr<Node>&, net::RequestAnswer&&) {});
    n->closeSocket(0);
    EXPECT_NE(n->getSocket(0), nullptr) << "closeSocket(0) removes nothing";
    n->closeSocket(s1);
    EXPECT_EQ(n->getSocket(s1), nullptr);

    // The first id is drawn from 1 to 2^32-1.
    for (int i = 0; i < 100; ++i)
        EXPECT_NE(make()->transaction_id, 0u);
}

TEST_F(NodeTest, RequestsOnANode)
{
    auto n = make();
    std::vector<uint32_t> expired;
    auto r1 = request(n, 5, &expired);
    n->requested(r1);
    n->requested(r1);
    EXPECT_TRUE(expired.empty()) << "storing the same request again changes nothing";
    // A different request under the same tid takes the slot, and the displaced one is expired so
    // that its callback still runs.
    auto r2 = request(n, 5, &expired);
    n->requested(r2);
    EXPECT_EQ(expired, std::vector<uint32_t> {5});
    EXPECT_TRUE(r1->expired());
    EXPECT_EQ(n->getRequest(5), r2);
    EXPECT_TRUE(n->isPendingMessage());

    // Null has to be accepted without effect.
    n->cancelRequest(nullptr);
    n->cancelRequest(r2);
    EXPECT_TRUE(r2->cancelled());
    EXPECT_EQ(n->getRequest(5), nullptr);
    EXPECT_FALSE(n->isPendingMessage());

    // An answer removes its own request, not another one under the same tid.
    auto mine = request(n, 7, nullptr);
    n->requested(mine);
    // Carries the same tid but belongs to another node. Matching by number alone would remove the
    // wrong request here; the stored object itself has to match.
    auto stranger = request(make(), 7, nullptr);
    n->received(now, stranger);
    EXPECT_EQ(n->getRequest(7), mine);
    n->received(now, mine);
    EXPECT_EQ(n->getRequest(7), nullptr);
    EXPECT_EQ(n->getReplyTime(), now);

    // Expiring the node expires every pending request, lowest tid first.
    expired.clear();
    // Stored as 30, 10, 20 and expired as 10, 20, 30, so the order follows the tid and not the
    // time of insertion.
    for (uint32_t tid : {30u, 10u, 20u})
        n->requested(request(n, tid, &expired));
    // An open socket does not count as a pending message, hence 3 and not 4 below, yet expiring
    // the node drops it as well.
    n->openSocket([](const std::shared_ptr<Node>&, net::RequestAnswer&&) {});
    EXPECT_EQ(n->getPendingMessageCount(), 3u);
    n->setExpired();
    EXPECT_EQ(expired, (std::vector<uint32_t> {10, 20, 30}));
    EXPECT_TRUE(n->requests.empty());
    EXPECT_TRUE(n->sockets.empty());
}

TEST_F(NodeTest, TextForms)
{
    InfoHash id;
    // The first 19 bytes are zero and print as 38 digits; the last prints as "0f", which shows
    // that leading zeros are kept within a byte too.
    id[19] = 0x0f;
    Node v4(id, {asio::ip::make_address("192.0.2.1"), 4222}, rd);
    Node v6(id, {asio::ip::make_address("2001:db8::1"), 80}, rd);
    EXPECT_EQ(v4.toString(), std::string(38, '0') + "0f 192.0.2.1:4222");
    EXPECT_EQ(v6.getAddrStr(), "[2001:db8::1]:80");
    EXPECT_EQ(v4.getFamily(), AF_INET);
    EXPECT_EQ(v6.getFamily(), AF_INET6);
}

TEST_F(NodeTest, NodeExportRoundTrips)
{
    for (const auto& ep : {udp::endpoint {asio::ip::make_address("192.0.2.1"), 4222},
                           udp::endpoint {asio::ip::make_address("2001:db8::7"), 5000}}) {
        NodeExport e {idOf(0x33), ep};
        const auto bytes = packMsg(e);
        // {"id": bin 20, "addr": bin of the socket address}
        EXPECT_EQ(bytes[0], 0x82);
        // The map header takes 1 byte, "id" 3, the 20-byte id with its header 22, "addr" 5 and the
        // address header 2, which makes 33. A 16-byte IPv4 socket address brings it to 49, a
        // 28-byte IPv6 one to 61.
        EXPECT_EQ(bytes.size(), 1 + 3 + 22 + 5 + 2 + ep.size());
        auto back = unpackMsg<NodeExport>(bytes);
        EXPECT_EQ(back.id, e.id);
        EXPECT_EQ(back.addr, e.addr);
        // Streaming writes the raw msgpack bytes, not readable text.
        std::ostringstream os;
        os << e;
        EXPECT_EQ(os.str(), std::string(bytes.begin(), bytes.end()));
    }
}

TEST_F(NodeTest, NodeExportReaderIsStrict)
{
    const udp::endpoint ep {asio::ip::make_address("192.0.2.1"), 4222};
    // Writes a message by hand, so that it can have shapes the NodeExport packer would not
    // produce.
    auto pack = [](const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& f) {
        msgpack::sbuffer buf;
        msgpack::packer<msgpack::sbuffer> pk(&buf);
        f(pk);
        return Blob(buf.data(), buf.data() + buf.size());
    };
    auto bin = [](msgpack::packer<msgpack::sbuffer>& pk, const void* p, size_t n) {
        pk.pack_bin(n);
        pk.pack_bin_body(static_cast<const char*>(p), n);
    };
    const InfoHash id = idOf(1);
    // Each row departs from the accepted form in order, entry count, length, family or type, and
    // each must end in msgpack::type_error; another exception type fails the test.
    const std::vector<std::pair<std::string, Blob>> bad {
        {"addr before id", pack([&](auto& pk) {
             pk.pack_map(2);
             pk.pack("addr");
             bin(pk, ep.data(), ep.size());
             pk.pack("id");
             pk.pack(id);
         })},
        {"one entry", pack([&](auto& pk) {
             pk.pack_map(1);
             pk.pack("id");
             pk.pack(id);
         })},
        {"addr of 129 bytes", pack([&](auto& pk) {
             pk.pack_map(2);
             pk.pack("id");
             pk.pack(id);
             Blob big(129, 0);
             // Gives the oversized blob a known family, so that its length is what gets it
             // refused.
             big[0] = AF_INET;
             pk.pack("addr");
             bin(pk, big.data(), big.size());
         })},
        {"truncated address", pack([&](auto& pk) {
             pk.pack_map(2);
             pk.pack("id");
             pk.pack(id);
             pk.pack("addr");
             // Eight bytes reach past family, port and IPv4 address, but a full IPv4 socket
             // address has 16, so this still counts as truncated.
             bin(pk, ep.data(), 8);
         })},
        {"unknown family", pack([&](auto& pk) {
             pk.pack_map(2);
             pk.pack("id");
             pk.pack(id);
             // Has the right length for IPv4, which leaves the family as the reason for refusal.
             Blob b(16, 0);
             b[0] = 1;
             pk.pack("addr");
             bin(pk, b.data(), b.size());
         })},
        {"id of 19 bytes", pack([&](auto& pk) {
             pk.pack_map(2);
             pk.pack("id");
             bin(pk, id.data(), 19);
             pk.pack("addr");
             bin(pk, ep.data(), ep.size());
         })},
        {"addr as text", pack([&](auto& pk) {
             pk.pack_map(2);
             pk.pack("id");
             pk.pack(id);
             pk.pack("addr");
             // The length of 16 would fit, but a string is not accepted in place of binary data.
             pk.pack(std::string(16, 'x'));
         })},
        {"an array", pack([&](auto& pk) { pk.pack_array(2); pk.pack(1); pk.pack(2); })},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.first);
        EXPECT_THROW(unpackMsg<NodeExport>(c.second), msgpack::type_error);
    }

    // Extra entries after the first two are ignored.
    const auto extra = pack([&](auto& pk) {
        pk.pack_map(3);
        pk.pack("id");
        pk.pack(id);
        pk.pack("addr");
        bin(pk, ep.data(), ep.size());
        pk.pack("x");
        pk.pack(1);
    });
    EXPECT_EQ(unpackMsg<NodeExport>(extra).addr, ep);
}
