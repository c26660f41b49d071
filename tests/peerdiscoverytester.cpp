// Self-check suite of multicast peer discovery: two instances in one process,
// one publishing two records, the other hearing both.
#include "netns_check.h"

#include <lorvane/infohash.h>
#include <lorvane/peer_discovery.h>

#include <cppunit/TestAssert.h>
#include <cppunit/TestFixture.h>
#include <cppunit/extensions/HelperMacros.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace test {

struct DhtNode {
    dht::InfoHash nodeid;
    uint16_t port;
    uint32_t netid;
    MSGPACK_DEFINE(nodeid, port, netid)
};

struct TolvaNode {
    int32_t num;
    char cha;
    std::string str;
    MSGPACK_DEFINE(num, cha, str)
};

constexpr const char* DHT_NODE_NAME = "dht";
constexpr const char* TOLVA_NODE_NAME = "tolva";
constexpr uint16_t MULTICAST_PORT = 2222;

class PeerDiscoveryTester : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(PeerDiscoveryTester);
    CPPUNIT_TEST(testMulticastToTwoNodes);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {}
    void tearDown() override {}

    void testMulticastToTwoNodes();
};

CPPUNIT_TEST_SUITE_REGISTRATION(PeerDiscoveryTester);

void PeerDiscoveryTester::testMulticastToTwoNodes()
{
    // Outside that namespace the groups would reach a real network.
    CPPUNIT_ASSERT_MESSAGE("needs the private network namespace: run through scripts/netns-run.sh",
                           inPrivateNetworkNamespace());

    const DhtNode dhtNode {dht::InfoHash::get("lorvane01"), 50000, 10};
    const TolvaNode tolvaNode {100, 'a', "tolva01"};

    std::mutex lock;
    std::condition_variable cv;
    uint32_t countDht {0};
    uint32_t countTolva {0};
    // Each runs its own loop thread; the callbacks run on the listener's.
    dht::PeerDiscovery test_s(MULTICAST_PORT);
    dht::PeerDiscovery test_n(MULTICAST_PORT);
    // Taken last: a failed wait frees it before the listener's thread is joined.
    std::unique_lock<std::mutex> l(lock);

    test_n.startDiscovery<DhtNode>(DHT_NODE_NAME, [&](DhtNode&& v, asio::ip::udp::endpoint&&) {
        CPPUNIT_ASSERT_EQUAL(dhtNode.port, v.port);
        CPPUNIT_ASSERT_EQUAL(dhtNode.nodeid, v.nodeid);
        CPPUNIT_ASSERT_EQUAL(dhtNode.netid, v.netid);
        {
            std::lock_guard<std::mutex> lk(lock);
            countDht++;
        }
        cv.notify_all();
    });

    test_n.startDiscovery(TOLVA_NODE_NAME, [&](msgpack::object&& obj, asio::ip::udp::endpoint) {
        auto v = obj.as<TolvaNode>();
        CPPUNIT_ASSERT_EQUAL(tolvaNode.num, v.num);
        CPPUNIT_ASSERT_EQUAL(tolvaNode.cha, v.cha);
        CPPUNIT_ASSERT_EQUAL(tolvaNode.str, v.str);
        {
            std::lock_guard<std::mutex> lk(lock);
            countTolva++;
        }
        cv.notify_all();
    });

    test_s.startPublish(DHT_NODE_NAME, dhtNode);
    CPPUNIT_ASSERT(cv.wait_for(l, std::chrono::seconds(5), [&]{ return countDht > 0; }));

    // The announcement now carries both services, so "dht" is heard again.
    test_s.startPublish(TOLVA_NODE_NAME, tolvaNode);

    CPPUNIT_ASSERT(cv.wait_for(l, std::chrono::seconds(5), [&]{ return countDht > 1 and countTolva > 0; }));
    l.unlock();

    test_s.stopPublish(DHT_NODE_NAME);
    test_s.stopPublish(TOLVA_NODE_NAME);
    test_n.stopDiscovery(DHT_NODE_NAME);
    test_n.stopDiscovery(TOLVA_NODE_NAME);
}

} // namespace test
