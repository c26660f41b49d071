// The node runner seen by an application: start-up in its three forms with
// the saved ports, the answers of a runner that is not running, operations
// posted from any thread and called back exactly once, shutdown and join,
// and the nodes that peer discovery hands it. Nodes talk over loopback;
// discovery needs the private namespace of scripts/netns-run.sh.
// ctest-labels: tsan
#include "../netns_check.h"
#include "runner_test_support.h"
#include "dhtrunner_internal.h"
#include "test_helpers.h"

#include <lorvane/dht.h>
#include <lorvane/dhtrunner.h>
#include <lorvane/peer_discovery.h>
#include <lorvane/utils.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using dht::DhtRunner;
using dht::InfoHash;
using dht::Value;
using Endpoint = DhtRunner::Endpoint;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// Helpers

/**
 * Every line logged, at any level, as printed. The lines live as long as the
 * logger: a runner keeps its logger after join, and may log at destruction.
 */
struct LogCapture {
    // Lines are added from whatever thread logs while the test thread counts them, so the list is
    // reached under the lock alone.
    struct Lines {
        std::mutex lock;
        std::vector<std::string> all;
    };
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();

    std::shared_ptr<dht::Logger> logger()
    {
        // The sink holds the shared list, not the LogCapture, so the capture may be destroyed
        // before the runner that logs to it. SavedPortsFile relies on this: its captures end with
        // their blocks while the runner lives on.
        auto sink = [l = lines](const char* format, va_list args) {
            // vsnprintf cuts a longer line to 1023 characters and ends it with a null, so text
            // beyond that point cannot be matched.
            char buf[1024];
            std::vsnprintf(buf, sizeof(buf), format, args);
            std::lock_guard<std::mutex> lk(l->lock);
            l->all.emplace_back(buf);
        };
        // One sink serves all three arguments of the logger, so a test can see that a line was
        // logged but not at which level.
        return std::make_shared<dht::Logger>(sink, sink, sink);
    }
    size_t count(const std::string& part)
    {
        std::lock_guard<std::mutex> lk(lines->lock);
        // Counts lines, not occurrences: a line that holds the text twice adds one.
        return static_cast<size_t>(std::count_if(lines->all.begin(), lines->all.end(),
                                                 [&](const std::string& l) { return l.find(part) != l.npos; }));
    }
    bool contains(const std::string& part) { return count(part) > 0; }
};

using test::waitFor;

/** Done callbacks' calls: how many, the flags, and the threads they ran on. */
struct Calls {
    // Callbacks may run on the network thread while the test thread reads, so both lists are
    // changed and copied under this lock.
    std::mutex lock;
    std::vector<bool> oks;
    std::vector<std::thread::id> threads;

    dht::DoneCallbackSimple simple()
    {
        // The callback keeps a plain pointer to this object, which must therefore outlive the
        // operation. A test whose operation is ended by the runner's destructor has to declare its
        // Calls before the runner.
        return [this](bool ok) { add(ok); };
    }
    dht::DoneCallback withNodes()
    {
        // The nodes are dropped, so operations with either form of done callback can be checked by
        // the same flags.
        return [this](bool ok, const std::vector<std::shared_ptr<dht::Node>>&) { add(ok); };
    }
    void add(bool ok)
    {
        std::lock_guard<std::mutex> lk(lock);
        // Both lists grow under one lock, so index i in oks and in threads belongs to the same
        // call.
        oks.push_back(ok);
        threads.push_back(std::this_thread::get_id());
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lk(lock);
        return oks.size();
    }
    std::vector<bool> flags()
    {
        std::lock_guard<std::mutex> lk(lock);
        // Returns a copy, which lets a test compare the flags after the lock is released.
        return oks;
    }
};

using test::SilentPeer;

/** Whether a UDP socket can take the port on the IPv4 wildcard address. */
bool portIsFree(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // No address reuse is asked for, so bind is refused while another socket holds the port on any
    // IPv4 address of the machine. The probe socket is closed again before the answer is returned.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

/** A port nobody holds right now. */
uint16_t freePort()
{
    // The peer goes out of scope on return, so nothing reserves the port for the caller; it should
    // be bound soon afterwards.
    SilentPeer p;
    return p.endpoint.port();
}

// Leaves both bind endpoints at their defaults and lifts the request limits. Tests use it directly
// when they need a port file, an address of their own or a runner that is not tied to loopback.
DhtRunner::Config unlimited()
{
    DhtRunner::Config c;
    c.secure_config.node_config.max_requests_per_sec = -1;
    c.secure_config.node_config.max_peer_requests_per_sec = -1;
    return c;
}

// Port 0 lets the system choose, so several runners can live in one test process without agreeing
// on ports.
DhtRunner::Config loopback()
{
    auto c = unlimited();
    c.bind_ipv4 = Endpoint(asio::ip::address_v4::loopback(), 0);
    c.bind_ipv6 = Endpoint(asio::ip::address_v6::loopback(), 0);
    return c;
}

DhtRunner::Context withLogger(LogCapture& log)
{
    DhtRunner::Context c;
    c.logger = log.logger();
    return c;
}

// A file that is missing or cannot be opened gives an empty string, which then fails the
// comparison in the test rather than throwing here.
std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The address is fixed and only the port is read from the runner, so r must be running: before run
// the bound port is 0.
Endpoint local4(const DhtRunner& r)
{
    return Endpoint(asio::ip::address_v4::loopback(), r.getBoundPort(AF_INET));
}

/** Two runners, the second bootstrapped from the first and known to it. */
struct Pair {
    DhtRunner a, b;
    Pair()
    {
        // One configuration serves both runners, since port 0 gives each its own sockets.
        auto c = loopback();
        a.run(c);
        b.run(c);
        std::promise<bool> p;
        b.bootstrap(local4(a), [&p](bool ok) { p.set_value(ok); });
        // Waiting here means that a test starts with a finished exchange between the nodes. A
        // throw from the constructor fails the test at once instead of leaving later checks to
        // time out.
        if (!p.get_future().get())
            throw std::runtime_error("bootstrap failed");
    }
};

// ---------------------------------------------------------------------------
// Start-up

TEST(DhtRunnerRun, ConfiguredEndpoints)
{
    DhtRunner r;
    auto c = loopback();
    r.run(c);
    EXPECT_EQ(r.getBound(AF_INET).address(), asio::ip::address_v4::loopback());
    EXPECT_NE(r.getBoundPort(AF_INET), 0);
    EXPECT_EQ(r.getBound(AF_INET6).address(), asio::ip::address_v6::loopback());
    // A default InfoHash is what a runner without a node reports, so any other value shows that a
    // node exists. The later tests use the same mark for both directions.
    EXPECT_NE(r.getNodeId(), InfoHash {});
}

TEST(DhtRunnerRun, PortZeroOnBothFamilies)
{
    DhtRunner r;
    DhtRunner::Config c;
    // This endpoint is set to be overwritten: neither the loopback address nor port 1234 may
    // survive run with a bare port.
    c.bind_ipv4 = Endpoint(asio::ip::address_v4::loopback(), 1234);
    r.run(0, c);
    // The caller's record now names both wildcards at port 0.
    EXPECT_EQ(c.bind_ipv4, Endpoint(asio::ip::address_v4::any(), 0));
    EXPECT_EQ(c.bind_ipv6, Endpoint(asio::ip::address_v6::any(), 0));
    const auto port = r.getBoundPort(AF_INET);
    EXPECT_NE(port, 0);
    EXPECT_EQ(port, r.getBound(AF_INET).port());
    EXPECT_TRUE(r.getBound(AF_INET).address().is_unspecified());
    // The IPv6 socket takes the port the IPv4 one got.
    EXPECT_EQ(r.getBoundPort(AF_INET6), port);
    EXPECT_EQ(r.getNodeInfo().bound6, port);
}

TEST(DhtRunnerRun, ResolvedHosts)
{
    DhtRunner r;
    DhtRunner::Config c;
    r.run("127.0.0.1", "::1", "0", c);
    // The resolved endpoints are written back to the caller's record. Only addresses are compared
    // there, since the service "0" leaves the port to the system.
    EXPECT_EQ(c.bind_ipv4.address(), asio::ip::address_v4::loopback());
    EXPECT_EQ(c.bind_ipv6.address(), asio::ip::address_v6::loopback());
    EXPECT_EQ(r.getBound(AF_INET).address(), asio::ip::address_v4::loopback());
    EXPECT_EQ(r.getBound(AF_INET6).address(), asio::ip::address_v6::loopback());

    // A service that does not resolve (looked up locally, no query leaves
    // the machine) fails before anything changes.
    DhtRunner bad;
    DhtRunner::Config c2;
    EXPECT_THROW(bad.run("127.0.0.1", nullptr, "no-such-lorvane-service", c2), std::exception);
    // The host given is a valid address, so comparing with a fresh Config shows that not even that
    // half of the lookup is stored when the service fails.
    EXPECT_EQ(c2.bind_ipv4, DhtRunner::Config {}.bind_ipv4);
    EXPECT_EQ(bad.getNodeId(), InfoHash {});
}

TEST(DhtRunnerRun, SecondRunWarnsAndKeepsTheNode)
{
    LogCapture log;
    DhtRunner r;
    auto c = loopback();
    r.run(c, withLogger(log));
    const auto id = r.getNodeId();
    const auto port = r.getBoundPort(AF_INET);
    auto c2 = loopback();
    // The port is free, so a second run that took effect would succeed in moving the runner and
    // the check on the bound port would notice it.
    c2.bind_ipv4.port(freePort());
    // No logger is passed this time; the warning can reach the capture only through the context
    // kept from the first run.
    r.run(c2);
    EXPECT_TRUE(log.contains("Node is already running. Call join() first before calling run() again."));
    EXPECT_EQ(r.getNodeId(), id);
    EXPECT_EQ(r.getBoundPort(AF_INET), port);
}

TEST(DhtRunnerRun, SavedPortsFile)
{
    test_helpers::TempDir dir("runner");
    const auto state = dir / "node";
    // The runner derives the file name from the state path by adding this suffix.
    const auto file = state + "_port.txt";
    DhtRunner r;
    auto c = unlimited();
    c.secure_config.node_config.state_path = state;

    // Written with the ports bound, one a line.
    r.run(c);
    const auto p4 = r.getBoundPort(AF_INET);
    const auto p6 = r.getBoundPort(AF_INET6);
    // With ports 40001 and 40002 the file holds "40001\n40002\n": IPv4 first, IPv6 second, and a
    // newline after each.
    EXPECT_EQ(readFile(file), std::to_string(p4) + "\n" + std::to_string(p6) + "\n");
    // The sockets must be released before the next run, both to let the same ports be bound again
    // and because run on a live runner keeps the old node and only warns.
    r.join();

    // Read back: the same ports again.
    {
        LogCapture log;
        r.run(c, withLogger(log));
        EXPECT_EQ(r.getBoundPort(AF_INET), p4);
        EXPECT_EQ(r.getBoundPort(AF_INET6), p6);
        EXPECT_TRUE(log.contains("Using IPv4 port " + std::to_string(p4) + " from saved configuration"));
        EXPECT_TRUE(log.contains("Using IPv6 port " + std::to_string(p6) + " from saved configuration"));
        r.join();
    }

    // One line: only the IPv4 port comes from the file.
    const auto q4 = freePort();
    test_helpers::writeFile(file, std::to_string(q4) + "\n");
    {
        LogCapture log;
        r.run(c, withLogger(log));
        EXPECT_EQ(r.getBoundPort(AF_INET), q4);
        EXPECT_TRUE(log.contains("Using IPv4 port"));
        // The IPv6 port may be any the system gives, so the log line is what tells whether it was
        // taken from the file.
        EXPECT_FALSE(log.contains("Using IPv6 port"));
        r.join();
    }

    // A configured port wins over the file, which is rewritten.
    auto configured = c;
    const auto mine = freePort();
    // Only the IPv4 port is fixed. The log check is therefore limited to IPv4, and the second line
    // of the file is compared with whatever port IPv6 received.
    configured.bind_ipv4.port(mine);
    {
        LogCapture log;
        r.run(configured, withLogger(log));
        EXPECT_EQ(r.getBoundPort(AF_INET), mine);
        EXPECT_FALSE(log.contains("Using IPv4 port"));
        EXPECT_EQ(readFile(file), std::to_string(mine) + "\n" + std::to_string(r.getBoundPort(AF_INET6)) + "\n");
    }
}

TEST(DhtRunnerRun, StartupFailureLeavesTheRunnerIdle)
{
    DhtRunner r;
    auto bad = unlimited();
    // Addresses of no local interface: neither socket opens.
    bad.bind_ipv4 = Endpoint(asio::ip::make_address("192.0.2.1"), 0);
    bad.bind_ipv6 = Endpoint(asio::ip::make_address("2001:db8::1"), 0);
    // Caught by hand so that the message is checked as well as the type.
    try {
        r.run(bad);
        FAIL() << "run did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to bind sockets");
    }
    EXPECT_EQ(r.getNodeId(), InfoHash {});
    EXPECT_EQ(r.getBoundPort(AF_INET), 0);
    Calls calls;
    r.get(InfoHash::get("k"), dht::GetCallback {}, calls.simple());
    // Read without waiting: the failed start must leave the runner answering before get returns,
    // as one that was never run.
    EXPECT_EQ(calls.flags(), std::vector<bool> {false});

    // The same object is started again with usable addresses. If the failed run had left it marked
    // as running, this call would only warn and the port would stay 0.
    r.run(loopback());
    EXPECT_NE(r.getBoundPort(AF_INET), 0);
    EXPECT_NE(r.getNodeId(), InfoHash {});
}

TEST(DhtRunnerRun, Ipv4OnlySocket)
{
    // The IPv6 socket fails to bind and the runner goes on with IPv4: no
    // part of run, the saved ports or the getters may ask for IPv6.
    test_helpers::TempDir dir("runner");
    auto c = unlimited();
    c.secure_config.node_config.state_path = dir / "node";
    c.bind_ipv4 = Endpoint(asio::ip::address_v4::loopback(), 0);
    c.bind_ipv6 = Endpoint(asio::ip::make_address("2001:db8::1"), 0);
    DhtRunner::Context ctx;
    // Publication asks the socket for each family; multicast only where
    // nothing can leave the machine.
    if (test::inPrivateNetworkNamespace()) {
        c.peer_publish = true;
        ctx.peer_discovery = std::make_shared<dht::PeerDiscovery>(18893);
    }
    DhtRunner r;
    ASSERT_NO_THROW(r.run(c, std::move(ctx)));
    const auto p4 = r.getBoundPort(AF_INET);
    EXPECT_NE(p4, 0);
    EXPECT_EQ(r.getBound(AF_INET6), Endpoint {});
    EXPECT_EQ(r.getBoundPort(AF_INET6), 0);
    // A family without a socket is saved as 0, keeping its line in the file: with IPv4 on 40001 it
    // reads "40001\n0\n".
    EXPECT_EQ(readFile(dir / "node_port.txt"), std::to_string(p4) + "\n0\n");
    const auto info = r.getNodeInfo();
    EXPECT_EQ(info.bound4, p4);
    EXPECT_EQ(info.bound6, 0);
    std::promise<std::shared_ptr<dht::NodeInfo>> p;
    // The two forms of getNodeInfo do not fill in the same fields, as SynchronousGetters shows, so
    // the absent IPv6 port is checked in both.
    r.getNodeInfo([&p](std::shared_ptr<dht::NodeInfo> i) { p.set_value(i); });
    EXPECT_EQ(p.get_future().get()->bound6, 0);
}

// ---------------------------------------------------------------------------
// Answers of a runner that is not running

TEST(DhtRunnerOps, NotRunningAnswersAtOnceOnTheCallersThread)
{
    // Each entry makes one call on the runner and records one flag in Calls. Calls that answer
    // with data instead of a flag are turned into one, where false stands for an empty answer.
    struct Case {
        const char* name;
        std::function<void(DhtRunner&, Calls&)> call;
    };
    const auto key = InfoHash::get("key");
    // Builds a certificate callback that records false for a null certificate, in line with the
    // failed flag of the other operations.
    auto nullNode = [](Calls& c) { return [&c](const std::shared_ptr<dht::crypto::Certificate>& crt) { c.add(!!crt); }; };
    const std::vector<Case> cases {
        {"get", [&](DhtRunner& r, Calls& c) { r.get(key, dht::GetCallback {}, c.withNodes()); }},
        {"get simple", [&](DhtRunner& r, Calls& c) { r.get(key, dht::GetCallbackSimple {}, c.simple()); }},
        {"get text", [&](DhtRunner& r, Calls& c) { r.get(std::string("key"), dht::GetCallback {}, c.simple()); }},
        {"future get",
         [&](DhtRunner& r, Calls& c) {
             auto f = r.get(key);
             c.add(f.wait_for(0s) == std::future_status::ready && !f.get().empty());
         }},
        {"query", [&](DhtRunner& r, Calls& c) { r.query(key, dht::QueryCallback {}, c.withNodes()); }},
        {"put shared", [&](DhtRunner& r, Calls& c) { r.put(key, std::make_shared<Value>(), c.withNodes()); }},
        {"put moved", [&](DhtRunner& r, Calls& c) { r.put(key, Value {}, c.simple()); }},
        {"put text", [&](DhtRunner& r, Calls& c) { r.put(std::string("key"), Value {}, c.simple()); }},
        {"putSigned", [&](DhtRunner& r, Calls& c) { r.putSigned(key, Value {}, c.simple()); }},
        {"putEncrypted id", [&](DhtRunner& r, Calls& c) { r.putEncrypted(key, key, Value {}, c.simple()); }},
        {"putEncrypted no key",
         [&](DhtRunner& r, Calls& c) {
             r.putEncrypted(key, std::shared_ptr<dht::crypto::PublicKey> {}, Value {}, c.simple());
         }},
        {"bootstrap", [&](DhtRunner& r, Calls& c) { r.bootstrap(Endpoint(asio::ip::address_v4::loopback(), 1), c.simple()); }},
        {"bootstrap list", [&](DhtRunner& r, Calls& c) { r.bootstrap(std::vector<Endpoint> {}, c.simple()); }},
        {"findCertificate", [&](DhtRunner& r, Calls& c) { r.findCertificate(key, nullNode(c)); }},
        {"getNodeInfo",
         [&](DhtRunner& r, Calls& c) {
             // A null record and a record with the default node id both count as false.
             r.getNodeInfo([&c](std::shared_ptr<dht::NodeInfo> i) { c.add(i && i->node_id); });
         }},
        {"getPublicAddress",
         [&](DhtRunner& r, Calls& c) { r.getPublicAddress([&c](std::vector<Endpoint> a) { c.add(!a.empty()); }); }},
        {"listen",
         [&](DhtRunner& r, Calls& c) {
             auto f = r.listen(key, dht::GetCallback {});
             c.add(f.wait_for(0s) == std::future_status::ready && f.get() != 0);
         }},
    };

    // Never run, shut down (Stopping) and joined.
    DhtRunner never;
    DhtRunner stopping;
    stopping.run(loopback());
    std::promise<void> down;
    stopping.shutdown([&down] { down.set_value(); });
    // Waiting for the callback makes sure the shutdown has completed. No join follows, which is
    // what sets this runner apart from the joined one.
    down.get_future().get();
    DhtRunner joined;
    joined.run(loopback());
    joined.join();
    for (auto* r : {&never, &stopping, &joined}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A fresh record for each pair of runner and operation, so a second call from one
            // operation cannot be taken for the next one's answer.
            Calls calls;
            c.call(*r, calls);
            // Already there when the call returns, on this thread, failed.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_FALSE(calls.flags()[0]);
            EXPECT_EQ(calls.threads[0], std::this_thread::get_id());
        }
    }
    // Synchronous answers without a node.
    EXPECT_EQ(never.getBound(AF_INET), Endpoint {});
    EXPECT_EQ(never.getBoundPort(AF_INET6), 0);
    EXPECT_EQ(never.getStoreSize(), (std::pair<size_t, size_t> {0, 0}));
    EXPECT_TRUE(never.exportNodes().empty());
    EXPECT_TRUE(never.getPublicAddressStr().empty());
    EXPECT_EQ(never.getPublicKey(), nullptr);
    try {
        // The getters above can answer with an empty value; this call has nothing to return, so
        // the missing node is reported by an exception.
        never.setStorageLimit(1024);
        FAIL() << "setStorageLimit did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "dht is not running");
    }
}

// ---------------------------------------------------------------------------
// Operations

TEST(DhtRunnerOps, CountedOperationsHoldTheShutdownAndItsCallbacksRunInOrder)
{
    // The peer does not answer, which keeps the ping of the bootstrap open long enough to see what
    // the shutdown does meanwhile.
    SilentPeer silent;
    DhtRunner r;
    r.run(loopback());
    std::mutex lock;
    std::vector<std::string> order;
    // The callbacks arrive from the network thread while the test reads the list, hence the lock
    // on both sides.
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lk(lock);
        order.push_back(what);
    };
    r.bootstrap(silent.endpoint, [&](bool ok) { note(ok ? "ping ok" : "ping failed"); });
    r.shutdown([&] { note("first"); });
    r.shutdown([&] { note("second"); });
    // Long enough for a shutdown that ignores the ping to call back, yet shorter than the ping
    // takes to expire.
    std::this_thread::sleep_for(500ms);
    {
        std::lock_guard<std::mutex> lk(lock);
        EXPECT_TRUE(order.empty()) << "the shutdown did not wait for the ping";
    }
    // The ping expires after its retries; then both callbacks, in order.
    ASSERT_TRUE(waitFor([&] { std::lock_guard<std::mutex> lk(lock); return order.size() == 3; }, 20s));
    EXPECT_EQ(order, (std::vector<std::string> {"ping failed", "first", "second"}));

    // Shut down already: at once, on this thread.
    bool now = false;
    // A plain bool is enough because the callback has to run on this thread before shutdown
    // returns.
    r.shutdown([&] { now = true; });
    EXPECT_TRUE(now);
}

TEST(DhtRunnerOps, BootstrapList)
{
    DhtRunner live;
    live.run(loopback());
    SilentPeer s1, s2, s3;
    DhtRunner r;
    r.run(loopback());
    Calls one, none, empty;
    const auto start = std::chrono::steady_clock::now();
    // One live node between two silent ones: done is expected once, with true, because one of
    // three answered. The list with s3 alone gives false.
    r.bootstrap(std::vector<Endpoint> {s1.endpoint, local4(live), s2.endpoint}, one.simple());
    r.bootstrap(std::vector<Endpoint> {s3.endpoint}, none.simple());
    r.bootstrap(std::vector<Endpoint> {}, empty.simple());
    ASSERT_TRUE(waitFor([&] { return empty.size() == 1; }, 2s));
    EXPECT_EQ(empty.flags(), std::vector<bool> {false});
    // The live node answers at once, yet done waits for the third answer.
    ASSERT_TRUE(waitFor([&] { return r.getNodesStats(AF_INET).good == 1; }, 5s));
    EXPECT_EQ(one.size(), 0u);
    ASSERT_TRUE(waitFor([&] { return one.size() == 1 && none.size() == 1; }, 25s));
    // Measured from before the first bootstrap. An early end would mean that the silent peers were
    // given up without their retries.
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(one.flags(), std::vector<bool> {true});
    EXPECT_EQ(none.flags(), std::vector<bool> {false});
}

TEST(DhtRunnerOps, BootstrapPortZeroPingsTheDefaultPort)
{
    // The peer takes the default port itself, so the test needs that port to be unused on the
    // machine.
    SilentPeer dflt(dht::net::DHT_DEFAULT_PORT);
    DhtRunner r;
    r.run(loopback());
    r.bootstrap(std::vector<Endpoint> {Endpoint(asio::ip::address_v4::loopback(), 0)});
    // No done callback is given; the arrival of a packet at the default port is the whole proof.
    EXPECT_TRUE(dflt.received(3s));
}

/** The stored form of one value under key, as exportValues gives it. */
std::pair<InfoHash, dht::Blob> storedForm(const InfoHash& key, std::shared_ptr<Value> v)
{
    // A short-lived node with no peers stores the value, and its exported form is then handed to
    // other runners. The done flag is ignored because only the local store matters here.
    DhtRunner h;
    h.run(loopback());
    std::promise<void> p;
    h.put(key, std::move(v), [&p](bool) { p.set_value(); });
    p.get_future().get();
    for (auto& e : h.exportValues())
        if (e.first == key)
            return e;
    // Reached when the export holds no entry for the key; throwing keeps a test from importing an
    // empty record and failing later for an unclear reason.
    throw std::runtime_error("value not stored");
}

TEST(DhtRunnerOps, FutureGetMergesBatches)
{
    const auto key = InfoHash::get("merged");
    auto v1 = std::make_shared<Value>(std::string("local"));
    auto v2 = std::make_shared<Value>(std::string("remote"));
    // Fixed, distinct ids let the last check name the two values whatever order they come in.
    v1->id = 1;
    v2->id = 2;
    const auto s1 = storedForm(key, v1);
    const auto s2 = storedForm(key, v2);
    Pair net;
    // Imported values are stored without being announced: one on each node.
    net.a.importValues({s1});
    net.b.importValues({s2});
    ASSERT_EQ(net.b.getStoreSize().second, 1u);

    std::atomic<unsigned> batches {0};
    std::promise<bool> done;
    net.a.get(
        key, [&](const std::vector<std::shared_ptr<Value>>&) { ++batches; return true; },
        [&done](bool ok) { done.set_value(ok); });
    done.get_future().get();
    // First shows that the values really come in more than one batch. Without this, the check on
    // the future form below could pass with nothing to merge.
    EXPECT_GE(batches.load(), 2u);

    // The future yields a single list, which must hold ids 1 and 2 from the separate batches. The
    // set makes the comparison independent of order and of repeats.
    auto values = net.a.get(key).get();
    std::set<Value::Id> ids;
    for (const auto& v : values)
        ids.insert(v->id);
    EXPECT_EQ(ids, (std::set<Value::Id> {1, 2}));
}

TEST(DhtRunnerOps, TypedListenSkipsValuesThatAreNoText)
{
    DhtRunner r;
    r.run(loopback());
    const auto key = InfoHash::get("typed");
    std::mutex lock;
    std::vector<std::string> texts;
    r.listen<std::string>(key, [&](std::string&& s) {
        std::lock_guard<std::mutex> lk(lock);
        texts.push_back(s);
        return true;
    });
    Value number;
    // Packed as an integer, which cannot be converted to a string.
    number.data = dht::packMsg(42);
    std::promise<void> p1, p2;
    // The value that does not convert is put first. If it ended the listen, the text that follows
    // would not be heard and the list would stay empty.
    r.put(key, std::move(number), [&](bool) { p1.set_value(); });
    r.put(key, Value(std::string("text")), [&](bool) { p2.set_value(); });
    p1.get_future().get();
    p2.get_future().get();
    std::lock_guard<std::mutex> lk(lock);
    EXPECT_EQ(texts, std::vector<std::string> {"text"});
}

TEST(DhtRunnerOps, CancelListenByFutureRightAfterListen)
{
    DhtRunner r;
    r.run(loopback());
    const auto key = InfoHash::get("cancelled");
    std::atomic<unsigned> cancelled {0}, kept {0};
    auto f = r.listen(key, [&](const std::shared_ptr<Value>&) { ++cancelled; return true; });
    // The future is handed on without being waited for, so the cancel is requested before the test
    // knows whether the listen has been given its token.
    r.cancelListen(key, f.share());
    // A control: its count of 1 shows that the value was delivered to listeners, so the 0 of the
    // cancelled one is not merely a value that has not arrived yet.
    r.listen(key, [&](const std::shared_ptr<Value>&) { ++kept; return true; });
    std::promise<void> p;
    r.put(key, Value(std::string("v")), [&](bool) { p.set_value(); });
    p.get_future().get();
    EXPECT_EQ(kept.load(), 1u);
    EXPECT_EQ(cancelled.load(), 0u);
}

TEST(DhtRunnerOps, CancelListenWaitsForItsFutureOffTheNetworkThread)
{
    DhtRunner r;
    r.run(loopback());
    const auto key = InfoHash::get("later");
    std::atomic<unsigned> heard {0};
    // Waits for the token, since this test hands it over later by a promise of its own. A token of
    // 0 stands for a failed listen.
    const auto token = r.listen(key, [&](const std::shared_ptr<Value>&) { ++heard; return true; }).get();
    ASSERT_NE(token, 0u);

    // A future that is not ready: the caller waits for it, not the loop.
    std::promise<size_t> late;
    std::atomic_bool returned {false};
    // A separate thread is needed because this call blocks until the promise is set further down.
    std::thread canceller([&] {
        r.cancelListen(key, late.get_future().share());
        returned = true;
    });
    std::promise<bool> served;
    // This get needs the network loop. That it finishes while the canceller still waits shows that
    // the wait takes place on the calling thread.
    r.get(key, dht::GetCallback {}, [&served](bool ok) { served.set_value(ok); });
    EXPECT_EQ(served.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(returned.load());
    // Releases the canceller, and must come before the join, which would otherwise wait forever.
    late.set_value(token);
    canceller.join();

    // And on the network thread an unready future does not block it.
    std::promise<size_t> never;
    std::promise<void> back;
    // The callback runs on the network thread. If cancelListen waited there, back would not be set
    // and the wait of 5 seconds would run out.
    r.get(key, dht::GetCallback {}, [&](bool) {
        r.cancelListen(key, never.get_future().share());
        back.set_value();
    });
    EXPECT_EQ(back.get_future().wait_for(5s), std::future_status::ready);

    std::promise<void> p;
    r.put(key, Value(std::string("v")), [&](bool) { p.set_value(); });
    p.get_future().get();
    // The listener was cancelled through the late token before this put, so it must not have heard
    // the value.
    EXPECT_EQ(heard.load(), 0u);
    // Gives the second cancel an answer before the promise is destroyed, and only after the check
    // on heard. Token 0 names no listener.
    never.set_value(0);
}

TEST(DhtRunnerOps, SynchronousGetters)
{
    Pair net;
    const auto key = InfoHash::get("stored");
    std::promise<void> p;
    net.a.put(key, Value(std::string("v")), [&](bool) { p.set_value(); });
    p.get_future().get();

    const auto stats = net.a.getNodesStats(AF_INET);
    EXPECT_GE(stats.good + stats.dubious, 1u);
    // The pointer form returns good plus dubious and accepts null for figures the caller does not
    // want.
    EXPECT_EQ(net.a.getNodesStats(AF_INET, nullptr, nullptr, nullptr, nullptr), stats.good + stats.dubious);
    // Each starts at 99 so that an output left unwritten shows up, even where the true figure is
    // 0.
    unsigned good = 99, dubious = 99, cached = 99, incoming = 99;
    EXPECT_EQ(net.a.getNodesStats(AF_INET, &good, &dubious, &cached, &incoming), stats.good + stats.dubious);
    EXPECT_EQ(good, stats.good);
    EXPECT_EQ(dubious, stats.dubious);
    EXPECT_EQ(cached, stats.cached);
    EXPECT_EQ(incoming, stats.incoming);

    EXPECT_EQ(net.a.getStoreSize().second, 1u);
    const auto info = net.a.getNodeInfo();
    EXPECT_EQ(info.node_id, net.a.getNodeId());
    EXPECT_EQ(info.id, net.a.getId());
    EXPECT_EQ(info.bound4, net.a.getBoundPort(AF_INET));
    // The synchronous form leaves the storage figures at 0 although one value is stored; the
    // asynchronous form below reports them.
    EXPECT_EQ(info.storage_values, 0u);
    EXPECT_EQ(info.storage_size, 0u);
    std::promise<std::shared_ptr<dht::NodeInfo>> ai;
    net.a.getNodeInfo([&ai](std::shared_ptr<dht::NodeInfo> i) { ai.set_value(i); });
    const auto async = ai.get_future().get();
    EXPECT_EQ(async->storage_values, 1u);
    EXPECT_GT(async->storage_size, 0u);
    // The query counts itself. The put has already ended, so the count is 1 and not 0.
    EXPECT_EQ(async->ongoing_ops, 1u);
    EXPECT_FALSE(net.a.exportNodes().empty());
    // The second runner bootstrapped from this one, so its id must appear in the routing table
    // text here.
    EXPECT_NE(net.a.getRoutingTablesLog(AF_INET).find(net.b.getNodeId().toString()), std::string::npos);
    EXPECT_NO_THROW(net.a.setStorageLimit(1 << 20));
}

TEST(DhtRunnerOps, PublicAddressText)
{
    // Pair is not used because it contacts the first node over IPv4 alone, while this test needs
    // an exchange on each family.
    DhtRunner a, b;
    a.run(loopback());
    b.run(loopback());
    std::promise<bool> p4, p6;
    b.bootstrap(local4(a), [&](bool ok) { p4.set_value(ok); });
    b.bootstrap(Endpoint(asio::ip::address_v6::loopback(), a.getBoundPort(AF_INET6)), [&](bool ok) { p6.set_value(ok); });
    ASSERT_TRUE(p4.get_future().get());
    ASSERT_TRUE(p6.get_future().get());
    // Address and port joined by ":", an IPv6 address in brackets.
    for (sa_family_t af : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
        const auto endpoints = b.getPublicAddress(af);
        ASSERT_EQ(endpoints.size(), 1u);
        const auto port = std::to_string(endpoints[0].port());
        EXPECT_EQ(b.getPublicAddressStr(af),
                  std::vector<std::string> {af == AF_INET ? "127.0.0.1:" + port : "[::1]:" + port});
    }
    std::promise<std::vector<Endpoint>> all;
    b.getPublicAddress([&all](std::vector<Endpoint> e) { all.set_value(e); });
    // Without a family the answer covers both: one address learned over IPv4 and one over IPv6.
    EXPECT_EQ(all.get_future().get().size(), 2u);
}

// ---------------------------------------------------------------------------
// Shutdown and join

TEST(DhtRunnerShutdown, IdleRunnerCallsBackAtOnce)
{
    DhtRunner r;
    std::thread::id where;
    r.shutdown([&] { where = std::this_thread::get_id(); });
    // Equality proves two things at once: the callback has run by now, since the id would
    // otherwise be the default one, and it ran on this thread.
    EXPECT_EQ(where, std::this_thread::get_id());
    // Joining a runner that has nothing to stop returns at once, however often it is repeated.
    r.join();
    r.join();
}

TEST(DhtRunnerShutdown, JoinDropsQueuedCallbacksAndFailsPendingOperations)
{
    SilentPeer silent;
    LogCapture log;
    DhtRunner r;
    r.run(loopback(), withLogger(log));
    Calls ping;
    std::atomic_bool called {false};
    // The silent peer keeps this operation open, so the shutdown that follows stays queued until
    // join takes over.
    r.bootstrap(silent.endpoint, ping.simple());
    r.shutdown([&] { called = true; });
    std::this_thread::sleep_for(200ms);
    r.join();
    EXPECT_TRUE(log.contains("stopping with"));
    EXPECT_TRUE(log.contains("remaining ops"));
    // The ping is failed once by join; the shutdown callback is dropped.
    EXPECT_EQ(ping.flags(), std::vector<bool> {false});
    // Leaves time for a late or repeated call to show itself before the two counts are checked
    // again.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(called.load());
    EXPECT_EQ(ping.size(), 1u);
    EXPECT_EQ(r.getNodeId(), InfoHash {});
}

TEST(DhtRunnerShutdown, DestroyingARunningRunnerJoinsIt)
{
    SilentPeer silent;
    // Declared outside the block because the runner's destructor still calls the callback, which
    // writes here.
    Calls ping;
    uint16_t port;
    {
        DhtRunner r;
        r.run(unlimited());
        port = r.getBoundPort(AF_INET);
        r.bootstrap(silent.endpoint, ping.simple());
        // A control: the port must be seen as taken while the runner lives, or finding it free
        // afterwards would prove nothing.
        EXPECT_FALSE(portIsFree(port));
    }
    EXPECT_EQ(ping.flags(), std::vector<bool> {false});
    EXPECT_TRUE(portIsFree(port));
}

// ---------------------------------------------------------------------------
// Faults mended

TEST(DhtRunnerFaults, ThrowingTaskOrCallbackKeepsTheLoopRunning)
{
    LogCapture log;
    DhtRunner r;
    r.run(loopback(), withLogger(log));
    const auto key = InfoHash::get("thrown");
    std::promise<void> stored;
    r.put(key, Value(std::string("v")), [&](bool) {
        // The promise is set before the throw; the other way round, the wait below would have no
        // end.
        stored.set_value();
        throw std::runtime_error("done threw");
    });
    // The value must be in the store before the throwing get, or its values callback might not be
    // called at all.
    stored.get_future().get();
    r.post([] { throw std::runtime_error("task threw"); });
    Calls afterValues;
    // The return type is written out because a body that only throws would be deduced as void.
    r.get(key, [](const std::vector<std::shared_ptr<Value>>&) -> bool { throw std::runtime_error("values threw"); },
          afterValues.simple());
    // Everything after still runs, and the shutdown completes.
    std::promise<bool> later;
    r.get(key, dht::GetCallback {}, [&later](bool ok) { later.set_value(ok); });
    EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waitFor([&] { return afterValues.size() == 1; }));
    EXPECT_TRUE(log.contains("[dhtrunner] run error: task threw"));
    EXPECT_TRUE(log.contains("[dhtrunner] run error: done threw"));
    EXPECT_TRUE(log.contains("[dhtrunner] run error: values threw"));
    std::promise<void> down;
    // Completing shows that the operations whose callbacks threw were still counted off; one left
    // open would hold the shutdown back.
    r.shutdown([&down] { down.set_value(); });
    EXPECT_EQ(down.get_future().wait_for(10s), std::future_status::ready);
}

TEST(DhtRunnerFaults, SynchronousReadsWhileTheNodeIsReplaced)
{
    DhtRunner r;
    std::atomic_bool stop {false};
    std::mutex lock;
    std::set<InfoHash> seen;
    std::thread reader([&] {
        while (!stop) {
            // Taken before the lock, so that the getters of this loop are not held up by the
            // test's own mutex.
            const auto id = r.getNodeId();
            r.getId();
            // These results are dropped. The calls are made to overlap with run and join on the
            // main thread, where a race can be detected.
            r.getPublicKey();
            r.getBound(AF_INET);
            r.getStoreSize();
            r.getNodesStats(AF_INET);
            r.getNodeInfo();
            std::lock_guard<std::mutex> lk(lock);
            seen.insert(id);
        }
    });
    // The default id is a legal answer too, because the reader may look between a join and the
    // next run.
    std::set<InfoHash> ids {InfoHash {}};
    for (int i = 0; i < 8; ++i) {
        r.run(loopback());
        ids.insert(r.getNodeId());
        std::this_thread::sleep_for(20ms);
        r.join();
    }
    stop = true;
    reader.join();
    std::lock_guard<std::mutex> lk(lock);
    // Compared after both threads are done, since the reader can see an id before the main thread
    // has recorded it. An id outside the set would belong to no node of this test.
    for (const auto& id : seen)
        EXPECT_TRUE(ids.count(id)) << id.toString();
}

TEST(DhtRunnerFaults, SynchronousCallWithoutAnyoneRunningTheLoopReturns)
{
    auto c = loopback();
    // The runner starts no thread of its own and depends on whoever runs the io_context given in
    // its context.
    c.start_thread = false;
    DhtRunner r;
    DhtRunner::Context ctx;
    auto loop = std::make_shared<asio::io_context>();
    ctx.io_context = loop;
    r.run(c, std::move(ctx));
    // Nobody runs the loop: the call gives up and answers as without a node.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.getStoreSize(), (std::pair<size_t, size_t> {0, 0}));
    // Bounds how long a caller may be held when the loop does not turn.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Cached at start-up, no loop needed.
    EXPECT_NE(r.getNodeId(), InfoHash {});

    // With the loop run by the application, the call is answered.
    std::atomic_bool stop {false};
    std::thread app([&] {
        while (!stop) {
            loop->run_for(20ms);
            // An io_context that has run out of work is stopped, and further runs return at once
            // until it is restarted.
            loop->restart();
        }
    });
    std::promise<void> p;
    r.put(InfoHash::get("k"), Value(std::string("v")), [&](bool) { p.set_value(); });
    p.get_future().get();
    EXPECT_EQ(r.getStoreSize().second, 1u);
    r.join();
    stop = true;
    app.join();
}

TEST(DhtRunnerFaults, JoinWaitsForItsEndAndRefusesTheNetworkThread)
{
    DhtRunner r;
    r.run(loopback());
    std::promise<std::string> refused;
    // The callback runs on the network thread, which join would have to wait for: a thread cannot
    // wait for its own end. The call is refused with a logic_error instead.
    r.get(InfoHash::get("k"), dht::GetCallback {}, [&](bool) {
        try {
            r.join();
            refused.set_value("joined");
        } catch (const std::logic_error& e) {
            refused.set_value(e.what());
        }
    });
    EXPECT_NE(refused.get_future().get().find("network thread"), std::string::npos);
    // The refusal must leave the node in place.
    EXPECT_NE(r.getNodeId(), InfoHash {});

    // run and join from two threads: run waits for a join to end, so it
    // never replaces a thread still joinable nor loses its node.
    std::thread joiner([&] {
        for (int i = 0; i < 20; ++i)
            r.join();
    });
    for (int i = 0; i < 20; ++i)
        r.run(loopback());
    joiner.join();
    // The last of the competing calls may have been a run, so one more join brings the runner to a
    // known state before its id is checked.
    r.join();
    EXPECT_EQ(r.getNodeId(), InfoHash {});
    r.run(loopback());
    EXPECT_NE(r.getNodeId(), InfoHash {});
    std::promise<bool> works;
    r.get(InfoHash::get("k"), dht::GetCallback {}, [&works](bool ok) { works.set_value(ok); });
    EXPECT_EQ(works.get_future().wait_for(10s), std::future_status::ready);
}

TEST(DhtRunnerFaults, OperationsOfAnEarlierRunDoNotTouchTheCount)
{
    auto c = loopback();
    // With no network thread, queued tasks wait until the test turns the loop, which decides
    // exactly when the tasks of the first run are executed.
    c.start_thread = false;
    auto loop = std::make_shared<asio::io_context>();
    DhtRunner r;
    DhtRunner::Context ctx;
    ctx.io_context = loop;
    r.run(c, std::move(ctx));
    Calls early;
    for (int i = 0; i < 3; ++i)
        r.get(InfoHash::get("k"), dht::GetCallback {}, early.simple());
    // Joined before the loop ran their tasks: each fails once, now.
    r.join();
    EXPECT_EQ(early.flags(), (std::vector<bool> {false, false, false}));

    DhtRunner::Context ctx2;
    // Reusing the same io_context is the point of the test: the tasks queued by the first run are
    // still in it when the second starts.
    ctx2.io_context = loop;
    r.run(c, std::move(ctx2));
    // The tasks of the first run find no node of theirs and end nothing.
    loop->poll();
    loop->restart();
    EXPECT_EQ(early.size(), 3u);
    std::shared_ptr<dht::NodeInfo> info;
    // The loop is run by this thread, so the callback may write a plain pointer with no lock.
    r.getNodeInfo([&info](std::shared_ptr<dht::NodeInfo> i) { info = i; });
    // At most 50 turns of 10 ms, about half a second, and it ends as soon as the answer is in.
    for (int i = 0; i < 50 && !info; ++i) {
        loop->run_for(10ms);
        loop->restart();
    }
    ASSERT_TRUE(info);
    // The query itself accounts for the 1. Had the three old tasks lowered the count of the new
    // run, it would be off.
    EXPECT_EQ(info->ongoing_ops, 1u);
    r.join();
}

TEST(DhtRunnerFaults, EveryCountedOperationEndsOnce)
{
    SilentPeer silent;
    DhtRunner r;
    r.run(loopback());
    // A stopping shutdown cancels the engine's ping without calling it back.
    Calls ping;
    std::promise<void> down;
    r.bootstrap(silent.endpoint, ping.simple());
    // Lets the ping leave first, so that the shutdown meets an operation already handed to the
    // engine.
    std::this_thread::sleep_for(100ms);
    // With true as second argument the shutdown does not wait for the ping to expire, unlike the
    // plain shutdown in the test on counted operations. The runner has to fail the callback
    // itself.
    r.shutdown([&down] { down.set_value(); }, true);
    EXPECT_EQ(down.get_future().wait_for(3s), std::future_status::ready);
    EXPECT_EQ(ping.flags(), std::vector<bool> {false});
    r.join();
    // The ping was already ended by the shutdown, so join must not end it a second time.
    EXPECT_EQ(ping.size(), 1u);
}

// ---------------------------------------------------------------------------
// Peer discovery

msgpack::sbuffer record(const InfoHash& id, uint16_t port, uint32_t network, bool whole = true)
{
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(&buf);
    // The header has to announce as many elements as follow: id, port and network, or just id and
    // port for the short record.
    pk.pack_array(whole ? 3 : 2);
    pk.pack(id);
    pk.pack(port);
    if (whole)
        pk.pack(network);
    return buf;
}

TEST(DhtRunnerDiscovery, RecordNeedsExactlyThreeElements)
{
    const dht::NodeInsertionPack fresh;
    EXPECT_EQ(fresh.port, 0);
    EXPECT_EQ(fresh.network, 0u);
    EXPECT_EQ(fresh.node_id, InfoHash {});
    const auto id = InfoHash::get("node");
    for (bool whole : {true, false}) {
        auto buf = record(id, 4321, 7, whole);
        auto oh = msgpack::unpack(buf.data(), buf.size());
        if (whole) {
            const auto pack = oh.get().as<dht::NodeInsertionPack>();
            EXPECT_EQ(pack.node_id, id);
            EXPECT_EQ(pack.port, 4321);
            EXPECT_EQ(pack.network, 7u);
        } else {
            // The two elements present are valid in themselves; the length alone makes the
            // conversion fail.
            EXPECT_THROW(oh.get().as<dht::NodeInsertionPack>(), msgpack::type_error);
        }
    }
    // Packed: the id as 20 bytes of bin, then the shortest integers.
    dht::NodeInsertionPack p;
    p.node_id = id;
    p.port = 5;
    p.network = 1;
    msgpack::sbuffer out;
    msgpack::pack(out, p);
    // One byte for the array header, two for the header of the binary id, 20 for the id and one
    // each for the integers 5 and 1: 25 in all.
    ASSERT_EQ(out.size(), 1u + 2u + 20u + 2u);
    // In msgpack 0x93 opens an array of three, 0xc4 a binary field with a length of one byte, and
    // 0x14 is that length, 20.
    EXPECT_EQ(static_cast<uint8_t>(out.data()[0]), 0x93);
    EXPECT_EQ(static_cast<uint8_t>(out.data()[1]), 0xc4);
    EXPECT_EQ(static_cast<uint8_t>(out.data()[2]), 0x14);
}

TEST(DhtRunnerDiscovery, AnnouncementsInsertOnlyOtherNodesOfTheNetwork)
{
    REQUIRE_PRIVATE_NETNS();
    constexpr uint16_t PORT = 18890;
    DhtRunner own, wrongNetwork, shortRecord, accepted;
    // These are not tied to loopback because a record carries a port but no address: the receiver
    // looks for the node at the address the announcement came from.
    for (auto* p : {&own, &wrongNetwork, &shortRecord, &accepted})
        p->run(unlimited());
    auto c = unlimited();
    c.peer_discovery = true;
    DhtRunner::Context ctx;
    ctx.peer_discovery = std::make_shared<dht::PeerDiscovery>(PORT);
    DhtRunner r;
    r.run(c, std::move(ctx));

    dht::PeerDiscovery announcer(PORT);
    std::mutex lock;
    std::set<asio::ip::address> senders;
    size_t heard = 0;
    // The announcer hears its own announcements. This tells the test when one has gone out and
    // from which address, which the expected table entry needs.
    announcer.startDiscovery("dht", [&](msgpack::object&&, asio::ip::udp::endpoint from) {
        std::lock_guard<std::mutex> lk(lock);
        // The checks read the IPv4 routing table, so IPv6 copies of an announcement are not
        // counted.
        if (from.address().is_v4()) {
            senders.insert(from.address());
            ++heard;
        }
    });
    // One announcement at a time: each sends the record published last.
    auto announce = [&](const msgpack::sbuffer& rec) {
        size_t before;
        {
            std::lock_guard<std::mutex> lk(lock);
            // Noted before publishing, so an announcement that arrives right away still counts as
            // new.
            before = heard;
        }
        announcer.startPublish("dht", rec);
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lk(lock);
            return heard > before;
        }));
    };
    // Carries the receiver's own id with another node's port. Its absence is later checked by
    // port, since the id is that of the table's owner.
    announce(record(r.getNodeId(), own.getBoundPort(AF_INET), 0));
    announce(record(wrongNetwork.getNodeId(), wrongNetwork.getBoundPort(AF_INET), 7));
    announce(record(shortRecord.getNodeId(), shortRecord.getBoundPort(AF_INET), 0, false));
    // Sent last on purpose: once this node is in the table, the earlier records have had their
    // turn, and their absence means they were refused.
    announce(record(accepted.getNodeId(), accepted.getBoundPort(AF_INET), 0));

    auto entry = [&](const DhtRunner& peer, const asio::ip::address& at) {
        std::ostringstream s;
        // Follows the layout of the routing table text, id, space, endpoint, and has to change
        // with it.
        s << peer.getNodeId().toString() << ' ' << Endpoint(at, peer.getBoundPort(AF_INET));
        return s.str();
    };
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lk(lock);
        return !senders.empty();
    }));
    const auto sender = *senders.begin();
    // The accepted node sits at the sender's address and the announced port.
    ASSERT_TRUE(waitFor([&] { return r.getRoutingTablesLog(AF_INET).find(entry(accepted, sender)) != std::string::npos; }));
    const auto table = r.getRoutingTablesLog(AF_INET);
    EXPECT_EQ(table.find(wrongNetwork.getNodeId().toString()), std::string::npos);
    EXPECT_EQ(table.find(shortRecord.getNodeId().toString()), std::string::npos);
    EXPECT_EQ(table.find(":" + std::to_string(own.getBoundPort(AF_INET))), std::string::npos);
}

TEST(DhtRunnerDiscovery, NothingWithoutTheNetworkThread)
{
    REQUIRE_PRIVATE_NETNS();
    constexpr uint16_t PORT = 18891;
    dht::PeerDiscovery listener(PORT);
    std::atomic<unsigned> heard {0};
    listener.startDiscovery("dht", [&](msgpack::object&&, asio::ip::udp::endpoint) { ++heard; });

    DhtRunner peer;
    peer.run(unlimited());
    auto c = unlimited();
    c.start_thread = false;
    c.peer_discovery = true;
    c.peer_publish = true;
    auto loop = std::make_shared<asio::io_context>();
    DhtRunner::Context ctx;
    ctx.io_context = loop;
    ctx.peer_discovery = std::make_shared<dht::PeerDiscovery>(PORT);
    DhtRunner r;
    r.run(c, std::move(ctx));
    std::atomic_bool stop {false};
    // The loop is kept turning, so the silence checked below comes from the missing network thread
    // and not from an idle loop.
    std::thread app([&] {
        while (!stop) {
            loop->run_for(20ms);
            loop->restart();
        }
    });
    // Offers a record that a discovering runner would accept, on the port given to r's discovery.
    listener.startPublish("dht", record(peer.getNodeId(), peer.getBoundPort(AF_INET), 0));
    // There is no event to wait for when nothing should happen, so a fixed time is given for a
    // wrong insertion to appear.
    std::this_thread::sleep_for(1500ms);
    // Only the listener's own announcements reached it, and no node went in.
    EXPECT_LE(heard.load(), 2u);
    EXPECT_EQ(r.getRoutingTablesLog(AF_INET).find(peer.getNodeId().toString()), std::string::npos);

    // With the thread, the same configuration publishes.
    heard = 0;
    DhtRunner threaded;
    auto c2 = unlimited();
    c2.peer_publish = true;
    DhtRunner::Context ctx2;
    ctx2.peer_discovery = std::make_shared<dht::PeerDiscovery>(PORT);
    threaded.run(c2, std::move(ctx2));
    EXPECT_TRUE(waitFor([&] { return heard.load() > 0; }, 5s));
    r.join();
    // Set after r has been joined and before app.join, which would otherwise wait forever.
    stop = true;
    app.join();
}

} // namespace
