// The node runner in proxy mode, against the test proxy server on loopback:
// the switch to a proxy node and between servers, the push settings that
// each proxy node gets, the operations a switch leaves behind, and puts and
// listens that go through the proxy.
// ctest-labels: tsan
#include "proxy_test_server.h"
#include "runner_test_support.h"

#include <lorvane/crypto.h>
#include <lorvane/dhtrunner.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using dht::DhtRunner;
using dht::InfoHash;
using dht::Value;
using proxy_test::ProxyTestServer;
using proxy_test::Recorded;
using namespace std::chrono_literals;

namespace {

using test::waitFor;

// The parser's verdict and error text are not passed on, so a caller judges the returned value
// itself, as a test does below with isObject().
Json::Value parse(const std::string& text)
{
    Json::Value json;
    std::string err;
    // newCharReader() hands over a raw pointer that the caller owns; the unique_ptr frees it on
    // return.
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder {}.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &json, &err);
    return json;
}

std::string compact(const Json::Value& json)
{
    Json::StreamWriterBuilder builder;
    // Empty indentation makes the writer put the whole document on one line. The scripted listen
    // reply ends each value with its own newline, so the JSON must not contain line breaks.
    builder["indentation"] = "";
    return Json::writeString(builder, json);
}

Value textValue(const std::string& text)
{
    return Value(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

/**
 * A test proxy server on a loop and thread of its own: the runner's thread
 * talks to it as to a remote server. Its state is read on its own thread.
 */
class ServerThread {
public:
    // The server is built and given its handler before the thread starts, so neither step needs a
    // lock. From then on the handler runs on the server's thread, not the test's.
    explicit ServerThread(ProxyTestServer::Handler handler = {})
    {
        server = std::make_unique<ProxyTestServer>(ctx);
        server->handler = std::move(handler);
        // run() does not return when the loop is idle, because the work guard counts as
        // outstanding work; the thread therefore lives until the destructor drops the guard.
        thread = std::thread([this] { ctx.run(); });
    }
    ~ServerThread()
    {
        // The server is destroyed on the thread that uses it, so no handler of its own runs at the
        // same moment. Dropping the guard in the same handler lets run() return once the remaining
        // handlers are done, and join() then makes sure the members outlive the thread.
        asio::post(ctx, [this] { server.reset(); work.reset(); });
        thread.join();
    }
    std::string address() const { return server->address(); }

    // Copies the record on the server's thread and blocks the caller until the copy is there,
    // which is also why capturing the local promise by reference works. It must not be called from
    // the server's own handler: that thread would wait for itself.
    std::vector<Recorded> requests()
    {
        std::promise<std::vector<Recorded>> p;
        asio::post(ctx, [&] { p.set_value(server->requests); });
        return p.get_future().get();
    }
    // Counts within one snapshot, by the start of the target. "/" therefore matches every path,
    // while "/key/" matches only requests about a key, its "/listen" included.
    size_t count(const std::string& method, const std::string& prefix)
    {
        size_t n = 0;
        for (const auto& r : requests())
            if (r.method == method && r.target.compare(0, prefix.size(), prefix) == 0)
                ++n;
        return n;
    }

private:
    // Declared first, so that it is destroyed last: the work guard and the server both refer to
    // it.
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work {asio::make_work_guard(ctx)};
    std::unique_ptr<ProxyTestServer> server;
    std::thread thread;
};

using test::SilentPeer;

/**
 * After a switch: the runner's shutdown finds nothing left counted, and each
 * recorded operation (done calls by number) ended once, with false.
 */
void shutDownAfterFailedOnce(DhtRunner& runner, std::mutex& lock, const std::map<int, std::vector<bool>>& dones)
{
    std::promise<void> down;
    runner.shutdown([&] { down.set_value(); });
    EXPECT_EQ(down.get_future().wait_for(10s), std::future_status::ready) << "nothing left counted";
    // Time for a surplus done call to arrive. One that did would make the entry {false, false},
    // which differs from the expected {false}.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard<std::mutex> lk(lock);
        // An operation that never ended has no entry here and would go unnoticed, so the callers
        // first wait until the map holds one entry per operation.
        for (const auto& d : dones)
            EXPECT_EQ(d.second, std::vector<bool> {false}) << "operation " << d.first << ": failed once";
    }
    // Outside the block above, so the lock is free: a callback still running on the runner's
    // thread may need it before that thread can be joined.
    runner.join();
}

// Generated on the first call and kept for the process, since making a key pair is slow. Every
// runner configured by proxyConfig() thus has the same identity; a test that wants a second,
// distinct node has to clear it.
const dht::crypto::Identity& identity()
{
    static const auto id = dht::crypto::generateIdentity("runner", {}, 2048);
    return id;
}

DhtRunner::Config proxyConfig(const std::string& server)
{
    DhtRunner::Config c;
    c.secure_config.identity = identity();
    c.proxy_server = server;
    // Port 0 lets the system choose a free port, so several runners can run side by side; tests
    // ask getBoundPort() for the real one. A proxy node leaves both endpoints unused until proxy
    // mode ends.
    c.bind_ipv4 = DhtRunner::Endpoint(asio::ip::make_address("127.0.0.1"), 0);
    c.bind_ipv6 = DhtRunner::Endpoint(asio::ip::make_address("::1"), 0);
    return c;
}

/** The body of the first POST to the server, once it came. */
Json::Value firstPost(ServerThread& s)
{
    // Stays a null value if no POST comes before waitFor gives up; the caller's checks on the
    // content then fail.
    Json::Value body;
    waitFor([&] {
        // Each poll takes a new snapshot and searches it from the oldest request. Later POSTs are
        // never looked at, so the one a test is interested in has to be the first that its server
        // receives.
        for (const auto& r : s.requests())
            if (r.method == "POST") {
                body = parse(r.body);
                return true;
            }
        return false;
    });
    return body;
}

/** A permanent put: its body carries the push settings of the node that sent it. */
Json::Value pushSettingsSent(DhtRunner& runner, ServerThread& s)
{
    // The server must not have had a POST before, because firstPost() would return that one. With
    // a push token, "permanent" is an object with key, topic, platform and client_id; without one
    // it is plain true.
    runner.put(InfoHash::get("settings"), textValue("v"), dht::DoneCallbackSimple {}, dht::time_point::max(), true);
    return firstPost(s)["permanent"];
}

// ---------------------------------------------------------------------------

TEST(DhtRunnerProxy, EnableProxySwapsInASecureNodeOverAProxyClient)
{
    ServerThread server;
    DhtRunner runner;
    auto config = proxyConfig({});
    runner.run(config);
    EXPECT_NE(runner.getBoundPort(AF_INET), 0) << "an engine over a socket first";

    // Proxy mode off: the server is only stored.
    runner.setProxyServer(server.address());
    // That nothing happens cannot be polled for, so the test allows a fixed time in which a wrong
    // request would show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(server.requests().empty());

    runner.enableProxy(true);
    EXPECT_EQ(runner.getBoundPort(AF_INET), 0) << "no socket under a proxy node";
    EXPECT_EQ(runner.getId(), identity().second->getId()) << "the secure node keeps the identity";
    std::promise<bool> put_done;
    runner.putSigned(InfoHash::get("k"), textValue("signed"), [&](bool ok) { put_done.set_value(ok); });
    // The server has recorded no request so far, so the first POST is this put.
    const auto body = firstPost(server);
    ASSERT_TRUE(body.isObject()) << "the put went to the proxy";
    Value sent(body);
    EXPECT_TRUE(sent.isSigned()) << "signed by the secure node above the proxy client";
    // The callback writes to put_done by reference, so it has to have run before the promise
    // leaves scope. Only its arrival is checked here, not the result.
    ASSERT_EQ(put_done.get_future().wait_for(10s), std::future_status::ready);
    runner.join();
}

// Covers both outcomes of setProxyServer() on a running proxy node: the same server and client id
// keep the node, another server replaces it.
TEST(DhtRunnerProxy, SetProxyServerSameDoesNothingNewMovesWithPushSettings)
{
    ServerThread first;
    ServerThread second;
    DhtRunner runner;
    auto config = proxyConfig(first.address());
    // The same id is passed to setProxyServer() below; a different one would make that call a
    // change even with the same address.
    config.push_client_id = "client";
    config.push_token = "token-1";
    config.push_topic = "topic-1";
    config.push_platform = "android";
    runner.run(config);
    ASSERT_TRUE(waitFor([&] { return first.count("GET", "/") > 0; })) << "the proxy node asks for the proxy's info";

    // A held long poll on the first server would be cancelled by any switch.
    runner.listen(InfoHash::get("held"), [](const std::vector<std::shared_ptr<Value>>&) { return true; });
    ASSERT_TRUE(waitFor([&] { return first.count("SUBSCRIBE", "/key/") > 0; })) << "with a push token, a subscription";
    // Once the node's start-up requests are all in.
    size_t before = first.requests().size();
    // Waits until two counts taken 300 ms apart agree: with 3, 5 and 5 requests it stops at the
    // third and before is 5. Without this, a late start-up request would look like something sent
    // again by the call below.
    for (;;) {
        std::this_thread::sleep_for(300ms);
        const auto now = first.requests().size();
        if (now == before)
            break;
        before = now;
    }
    runner.setProxyServer(first.address(), "client");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first.requests().size(), before) << "the same server and client id: nothing sent again";
    EXPECT_TRUE(second.requests().empty());

    // Set between the two nodes: the first was built with topic-1, so topic-2 in the body shows
    // that the second is built from the runner's current settings, not from the original
    // configuration.
    runner.setPushNotificationTopic("topic-2");
    runner.setProxyServer(second.address(), "client");
    const auto settings = pushSettingsSent(runner, second);
    EXPECT_EQ(settings["key"].asString(), "token-1");
    EXPECT_EQ(settings["topic"].asString(), "topic-2") << "the setting stored last";
    EXPECT_EQ(settings["platform"].asString(), "android");
    EXPECT_EQ(settings["client_id"].asString(), "client");
    // Taken after the switch, once the second server has already had a put, so anything added to
    // it later could only come from the old node.
    const auto seen = first.requests().size();
    runner.put(InfoHash::get("later"), textValue("v"));
    // The permanent put above used another key, so this target is counted once only if the new put
    // arrived exactly once.
    ASSERT_TRUE(waitFor([&] { return second.count("POST", "/key/" + InfoHash::get("later").toString()) == 1; }));
    EXPECT_EQ(first.requests().size(), seen) << "the old node sends nothing more";
    runner.join();
}

// The settings can arrive in two ways, and both have to end up in the body of a permanent put.
// Each pass has its own server, so firstPost() cannot pick up the put of the other pass.
TEST(DhtRunnerProxy, PushSettingsBeforeRunReachTheClientRunBuilds)
{
    // By the setters before run, and by the configuration.
    for (bool by_setter : {true, false}) {
        SCOPED_TRACE(by_setter ? "setters" : "config");
        ServerThread server;
        DhtRunner runner;
        auto config = proxyConfig(server.address());
        if (by_setter) {
            // No node exists yet, so the runner itself has to keep these values until run() builds
            // the client.
            runner.setPushNotificationToken("tok");
            runner.setPushNotificationTopic("top");
            runner.setPushNotificationPlatform("ios");
        } else {
            config.push_token = "tok";
            config.push_topic = "top";
            config.push_platform = "ios";
        }
        runner.run(config);
        const auto settings = pushSettingsSent(runner, server);
        EXPECT_EQ(settings["key"].asString(), "tok");
        EXPECT_EQ(settings["topic"].asString(), "top");
        EXPECT_EQ(settings["platform"].asString(), "ios");
        runner.join();
    }
}

// Push notices concern only a proxy node. Here they arrive once with no node at all and then, in
// two forms, at an engine; neither may disturb the runner.
TEST(DhtRunnerProxy, PushNotificationInDhtModeOrBeforeRunDoesNothing)
{
    const std::map<std::string, std::string> notice {{"timeout", InfoHash::get("k").toString()}, {"vid", "1"}};
    DhtRunner runner;
    runner.pushNotificationReceived(notice);
    auto config = proxyConfig({});
    runner.run(config);
    // Kept for comparison: a node rebuilt because of a notice would show itself by another id or
    // by a lost socket.
    const auto id = runner.getNodeId();
    runner.pushNotificationReceived(notice);
    runner.pushNotificationReceived({{"key", InfoHash::get("k").toString()}});
    // Runs on the loop after the notices: the node is the same engine, and goes on serving.
    EXPECT_EQ(runner.getStoreSize(), std::make_pair(size_t {0}, size_t {0}));
    EXPECT_EQ(runner.getNodeId(), id);
    EXPECT_NE(runner.getBoundPort(AF_INET), 0);
    runner.join();
}

// A listen and a put share one key, so the test also shows that the two kinds of request are kept
// apart: the put goes out as a POST while the listen receives the scripted value.
TEST(DhtRunnerProxy, PutsAndListensThroughTheProxy)
{
    const auto k = InfoHash::get("shared");
    const std::string target = "/key/" + k.toString();
    Value pushed = textValue("from-proxy");
    pushed.id = 77;
    const std::string line = compact(pushed.toJson());
    // Only the listen on this key gets a scripted reply: a chunked head, then one chunk with a
    // single value and its newline. No terminating chunk follows, so the script never marks the
    // body as complete. For other requests nullopt is returned, and the put below still succeeds.
    ServerThread server([&](const Recorded& r) -> std::optional<proxy_test::Script> {
        if (r.method == "GET" && r.target == target + "/listen")
            return proxy_test::Script {proxy_test::Step::send(proxy_test::CHUNKED_HEAD),
                                       proxy_test::Step::send(proxy_test::chunk(line + "\n"))};
        return std::nullopt;
    });
    DhtRunner runner;
    auto config = proxyConfig(server.address());
    runner.run(config);

    std::mutex lock;
    std::vector<std::string> heard;
    auto token = runner.listen(k, [&](const std::vector<std::shared_ptr<Value>>& vals) {
        std::lock_guard<std::mutex> lk(lock);
        for (const auto& v : vals)
            heard.emplace_back(v->data.begin(), v->data.end());
        return true;
    });
    // get() blocks until the listen has been registered; a token of 0 would mean it was not.
    EXPECT_NE(token.get(), 0u);
    std::promise<bool> put_done;
    runner.put(k, textValue("mine"), [&](bool ok) { put_done.set_value(ok); });
    // Stored because the future is needed twice, for the wait and for the result, and get_future()
    // may be called only once per promise.
    auto put_result = put_done.get_future();
    ASSERT_EQ(put_result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(put_result.get());
    const auto body = firstPost(server);
    // Compares the content only, not the id or other fields of the value.
    EXPECT_EQ(Value(body).data, textValue("mine").data);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lk(lock);
        return !heard.empty();
    })) << "the listen hears what the proxy streams";
    {
        // The listen callback can append to heard on the runner's thread at any moment, so even
        // reading the first entry needs the lock.
        std::lock_guard<std::mutex> lk(lock);
        EXPECT_EQ(heard.front(), "from-proxy");
    }
    EXPECT_EQ(server.count("GET", target + "/listen"), 1u);
    // lock and heard are declared after runner and so are destroyed before it. Joining here ends
    // the callbacks that refer to them while they still exist.
    runner.join();
}

// The old node is stopped and every counted operation it still held fails
// once, so that a shutdown after the switch does not wait for them.
TEST(DhtRunnerProxy, SwitchFailsTheOldNodesOperationsOnceEach)
{
    // The first server never answers a key's get or put.
    ServerThread first([](const Recorded& r) -> std::optional<proxy_test::Script> {
        // An empty script has no steps: the request is recorded, so the test can count it, but
        // nothing is sent back. Listens are left out of this, and other paths such as the proxy's
        // info return nullopt.
        if (r.target.compare(0, 5, "/key/") == 0 && r.target.find("/listen") == std::string::npos)
            return proxy_test::Script {};
        return std::nullopt;
    });
    ServerThread second;
    DhtRunner runner;
    auto config = proxyConfig(first.address());
    runner.run(config);

    constexpr int OPS = 4;
    std::mutex lock;
    std::map<int, std::vector<bool>> dones;
    // Makes the done callback for operation i. The inner lambda has to copy i, because the
    // parameter is gone once record returns; lock and dones belong to the test and are taken by
    // reference.
    auto record = [&](int i) {
        return [&, i](bool ok) {
            std::lock_guard<std::mutex> lk(lock);
            // Appends instead of overwriting, so that a second call for the same operation stays
            // visible to the final check.
            dones[i].push_back(ok);
        };
    };
    // Operations 0 and 2 are gets of g0 and g2, 1 and 3 are puts to p1 and p3. With a key each,
    // every operation needs a request of its own.
    for (int i = 0; i < OPS; ++i) {
        if (i % 2)
            runner.put(InfoHash::get("p" + std::to_string(i)), textValue("v"), record(i));
        else
            runner.get(InfoHash::get("g" + std::to_string(i)), dht::GetCallback {}, record(i));
    }
    // All operations must be in the first server's hands before the switch, or some might start on
    // the new node and succeed. At least OPS is enough, since a request may be repeated.
    ASSERT_TRUE(waitFor([&] { return first.count("GET", "/key/") + first.count("POST", "/key/") >= OPS; }))
        << first.count("GET", "/key/") << " gets, " << first.count("POST", "/key/") << " puts";
    {
        std::lock_guard<std::mutex> lk(lock);
        EXPECT_TRUE(dones.empty()) << "the first server holds them";
    }

    runner.setProxyServer(second.address());
    // The size is the number of operations that have ended at least once, not the number of calls;
    // whether each ended only once is checked in the shutdown helper.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lk(lock);
        return dones.size() == static_cast<size_t>(OPS);
    })) << "each pending operation ends with the switch";

    shutDownAfterFailedOnce(runner, lock, dones);
}

// The same from DHT mode: the engine's searches wait for a peer that never
// answers, and the switch to the proxy ends them.
TEST(DhtRunnerProxy, SwitchFromTheEngineFailsItsOperationsOnceEach)
{
    SilentPeer peer;
    ServerThread server;
    DhtRunner runner;
    auto config = proxyConfig({});
    runner.run(config);
    // The id is made up here, since the peer sends no answer from which a real one could be
    // learned.
    runner.bootstrap(InfoHash::get("silent"), peer.endpoint);

    std::mutex lock;
    std::map<int, std::vector<bool>> dones;
    auto record = [&](int i) {
        return [&, i](bool ok) {
            std::lock_guard<std::mutex> lk(lock);
            dones[i].push_back(ok);
        };
    };
    runner.get(InfoHash::get("g"), dht::GetCallback {}, record(0));
    runner.put(InfoHash::get("p"), textValue("v"), record(1));
    // Without this wait the switch could come before the searches had sent anything, and the test
    // would not cover operations in flight.
    ASSERT_TRUE(peer.received(5s)) << "the searches reached the silent peer";
    {
        std::lock_guard<std::mutex> lk(lock);
        EXPECT_TRUE(dones.empty()) << "still waiting for the peer";
    }

    // The order matters for what is tested: in DHT mode the first call only stores the address, so
    // the second one performs the switch, and does so once.
    runner.setProxyServer(server.address());
    runner.enableProxy(true);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lk(lock);
        return dones.size() == 2;
    }, 2s)) << "the switch ends them";
    shutDownAfterFailedOnce(runner, lock, dones);
}

// A switch asked for from a callback on the network thread waits until the
// callback has returned: the node that called back is not destroyed under it.
TEST(DhtRunnerProxy, SwitchFromANodeCallbackRunsAfterIt)
{
    ServerThread first;
    ServerThread second;
    DhtRunner runner;
    auto config = proxyConfig(first.address());
    runner.run(config);
    std::promise<bool> done;
    runner.get(InfoHash::get("k"), dht::GetCallback {}, [&](bool ok) {
        // Called from inside the old node's own callback. Destroying that node right here would
        // pull away the code that is still running, so the switch has to be put off.
        runner.setProxyServer(second.address());
        done.set_value(ok);
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    // Any GET at the second server proves that a new node was built, as nothing else in the test
    // talks to it.
    ASSERT_TRUE(waitFor([&] { return second.count("GET", "/") > 0; })) << "the switch happened after";
    const auto settings = pushSettingsSent(runner, second);
    EXPECT_EQ(settings, Json::Value(true)) << "a permanent put without push token";
    runner.join();
}

/** Every line logged, at any level; read from the test's thread. */
struct LogLines {
    // Shared with the sinks, so a logger that a runner still holds can write after this object is
    // gone.
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

    std::shared_ptr<dht::Logger> logger() const
    {
        // Copies the two pointers, not this: the sink does not depend on the lifetime of LogLines.
        auto sink = [lock = lock, lines = lines](const char* format, va_list args) {
            char buf[1024];
            // vsnprintf cuts a message at 1023 characters and always terminates it, so contains()
            // cannot find text beyond that point.
            std::vsnprintf(buf, sizeof(buf), format, args);
            std::lock_guard<std::mutex> lk(*lock);
            lines->emplace_back(buf);
        };
        return std::make_shared<dht::Logger>(sink, sink, sink);
    }
    bool contains(const std::string& part) const
    {
        std::lock_guard<std::mutex> lk(*lock);
        for (const auto& l : *lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
};

/** The statuses a status callback heard. */
struct StatusLog {
    std::mutex lock;
    std::vector<dht::DhtNodeStatus> heard;

    dht::StatusCallback callback()
    {
        // Captures this, so the object must stay where it is and outlive every callback; the tests
        // join the runner before it goes out of scope.
        return [this](dht::DhtNodeStatus s) {
            std::lock_guard<std::mutex> lk(lock);
            heard.push_back(s);
        };
    }
    // Searches the whole history, not just the latest status: a node that was connected for a
    // moment counts even if it has lost the connection since.
    bool ipv4Connected()
    {
        std::lock_guard<std::mutex> lk(lock);
        for (const auto& s : heard)
            if (s.ipv4 == dht::NodeStatus::Connected)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lk(lock);
        heard.clear();
    }
};

const dht::crypto::Identity& otherIdentity()
{
    static const auto id = dht::crypto::generateIdentity("other", {}, 2048);
    return id;
}

/** A certificate store that holds the other identity's certificate. */
dht::SecureDht::CertificateStoreQuery otherStore()
{
    // Captures nothing, as the identity is a static that lives as long as the process. An empty
    // vector means that the store has no certificate for the id.
    return [](const InfoHash& id) -> std::vector<std::shared_ptr<dht::crypto::Certificate>> {
        if (id == otherIdentity().second->getId())
            return {otherIdentity().second};
        return {};
    };
}

std::shared_ptr<dht::crypto::Certificate> certificateFound(DhtRunner& runner, const InfoHash& id)
{
    // On a timeout this function returns while the callback may still be to come, so the callback
    // shares ownership of the promise. The pointer also keeps the lambda copyable, which a bare
    // promise would not.
    auto found = std::make_shared<std::promise<std::shared_ptr<dht::crypto::Certificate>>>();
    runner.findCertificate(id, [found](const std::shared_ptr<dht::crypto::Certificate>& c) { found->set_value(c); });
    auto f = found->get_future();
    // A null result can thus mean either that no answer came in time or that no certificate was
    // found.
    if (f.wait_for(10s) != std::future_status::ready)
        return {};
    return f.get();
}

// In proxy mode the node id is the proxy node's once the client has learned
// it, and the status callback hears the proxy's connectivity.
TEST(DhtRunnerProxy, ProxyNodeIdAndStatusReachTheApplication)
{
    ServerThread server;
    DhtRunner runner;
    StatusLog statuses;
    DhtRunner::Context context;
    context.status_callback = statuses.callback();
    runner.run(proxyConfig(server.address()), std::move(context));
    const InfoHash proxy_id(std::string(40, 'a'));
    // Polled, because the client learns the id only from the server's reply, some time after run()
    // has returned.
    ASSERT_TRUE(waitFor([&] { return runner.getNodeId() == proxy_id; })) << runner.getNodeId();
    EXPECT_EQ(runner.getNodeInfo().node_id, runner.getNodeId());
    EXPECT_TRUE(waitFor([&] { return statuses.ipv4Connected(); })) << "the proxy is reachable over IPv4";
    runner.join();
    // After join() there is no node left to ask, and the id reads as a default one.
    EXPECT_EQ(runner.getNodeId(), InfoHash {});
}

// The logger set before run is the proxy node's when the context brings none.
TEST(DhtRunnerProxy, ProxyNodeOfRunLogsToTheLoggerSetBefore)
{
    ServerThread server;
    DhtRunner runner;
    LogLines log;
    // The run() below is given no context, so this is the only source from which the proxy node
    // can get a logger.
    runner.setLogger(log.logger());
    runner.run(proxyConfig(server.address()));
    EXPECT_TRUE(waitFor([&] { return log.contains("[proxy:client] start proxy with"); }));
    runner.join();
}

// A switch to a proxy node carries over the context's status callback and
// certificate store.
TEST(DhtRunnerProxy, SwitchToAProxyKeepsTheStatusCallbackAndCertificateStore)
{
    ServerThread server;
    DhtRunner runner;
    StatusLog statuses;
    DhtRunner::Context context;
    context.status_callback = statuses.callback();
    context.certificate_store = otherStore();
    runner.run(proxyConfig({}), std::move(context));
    runner.setProxyServer(server.address());
    runner.enableProxy(true);
    // The runner was given no peer while in DHT mode, so a connected status is expected from the
    // proxy node alone.
    EXPECT_TRUE(waitFor([&] { return statuses.ipv4Connected(); })) << "the proxy node's status";
    // This is not the runner's own id, so the certificate has to come from the store that the
    // context supplied.
    const auto crt = certificateFound(runner, otherIdentity().second->getId());
    ASSERT_TRUE(crt) << "from the store";
    EXPECT_EQ(crt->getId(), otherIdentity().second->getId());
    runner.join();
}

// Leaving proxy mode builds a node of the DHT on the configured endpoints,
// with what the application gave the runner: it binds, answers a peer,
// applies the registered value types, reports its status and asks the
// certificate store. Both ways of leaving.
TEST(DhtRunnerProxy, LeavingProxyModeBuildsANodeOfTheDhtWithTheSameSettings)
{
    for (bool by_server : {false, true}) {
        SCOPED_TRACE(by_server ? "setProxyServer(\"\")" : "enableProxy(false)");
        ServerThread server;
        DhtRunner peer;
        // A node id of its own: not the runner's identity.
        auto peer_config = proxyConfig({});
        peer_config.secure_config.identity = {};
        peer.run(peer_config);
        DhtRunner runner;
        StatusLog statuses;
        DhtRunner::Context context;
        context.status_callback = statuses.callback();
        context.certificate_store = otherStore();
        runner.run(proxyConfig(server.address()), std::move(context));
        // Atomic because the store policy runs on the runner's thread while the test's thread
        // reads the count.
        std::atomic_int policed {0};
        // Registered while the proxy node is in use. The engine built later can apply the policy
        // only if the runner remembers the type and hands it on.
        runner.registerType(dht::ValueType(
            77, "policed", 10min,
            [&policed](InfoHash, std::shared_ptr<Value>&, const InfoHash&, const dht::SockAddr&) {
                ++policed;
                return true;
            },
            dht::ValueType::DEFAULT_EDIT_POLICY));
        // Makes sure that the proxy node is really at work before it is replaced.
        ASSERT_TRUE(waitFor([&] { return server.count("GET", "/") > 0; }));

        if (by_server)
            runner.setProxyServer("");
        else
            runner.enableProxy(false);
        // Drops what the proxy node reported; an old connected status would otherwise satisfy the
        // check on the new node's status further down.
        statuses.clear();
        const auto port = runner.getBoundPort(AF_INET);
        ASSERT_NE(port, 0) << "a socket on the configured address";
        EXPECT_EQ(runner.getBound(AF_INET).address(), asio::ip::make_address("127.0.0.1"));
        EXPECT_EQ(runner.getNodeInfo().bound4, port);
        EXPECT_EQ(runner.getNodeInfo().node_id, runner.getNodeId());
        // That is the id the runner reports while it uses the test proxy, so seeing it here would
        // mean that the old node is still in place.
        EXPECT_NE(runner.getNodeId(), InfoHash(std::string(40, 'a')));

        std::promise<bool> booted;
        runner.bootstrap(DhtRunner::Endpoint(asio::ip::make_address("127.0.0.1"), peer.getBoundPort(AF_INET)),
                         [&](bool ok) { booted.set_value(ok); });
        auto boot = booted.get_future();
        ASSERT_EQ(boot.wait_for(10s), std::future_status::ready);
        ASSERT_TRUE(boot.get()) << "the peer answers the new node";
        Value typed = textValue("typed");
        typed.type = 77;
        std::promise<bool> stored;
        // The peer knows the runner from the bootstrap above, so its put reaches the new node and
        // passes through the policy registered for type 77.
        peer.put(InfoHash::get("typed"), std::move(typed), [&](bool ok) { stored.set_value(ok); });
        auto put = stored.get_future();
        ASSERT_EQ(put.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(put.get()) << "stored on the new node";
        EXPECT_GT(policed.load(), 0) << "under the registered type's policy";
        EXPECT_TRUE(waitFor([&] { return statuses.ipv4Connected(); })) << "the new node's status";
        const auto crt = certificateFound(runner, otherIdentity().second->getId());
        ASSERT_TRUE(crt) << "from the store";
        EXPECT_EQ(crt->getId(), otherIdentity().second->getId());
        auto token = runner.listen(InfoHash::get("typed"), [](const std::vector<std::shared_ptr<Value>>&) { return true; });
        EXPECT_NE(token.get(), 0u);
        // count() compares prefixes, so this also covers the "/listen" path below the key.
        const auto typed_target = "/key/" + InfoHash::get("typed").toString();
        EXPECT_EQ(server.count("GET", typed_target), 0u) << "the listen does not go to the proxy";
        EXPECT_EQ(server.count("POST", typed_target), 0u);
        runner.join();
        peer.join();
    }
}

// Leaving proxy mode where no socket can be bound: the caller hears why, and
// the proxy node stays in use.
TEST(DhtRunnerProxy, LeavingProxyModeThatCannotBindThrowsAndKeepsTheProxyNode)
{
    ServerThread server;
    DhtRunner runner;
    auto config = proxyConfig(server.address());
    // Addresses of no local interface.
    config.bind_ipv4 = DhtRunner::Endpoint(asio::ip::make_address("192.0.2.1"), 0);
    config.bind_ipv6 = DhtRunner::Endpoint(asio::ip::make_address("2001:db8::1"), 0);
    // Succeeds in spite of the unusable addresses, because a proxy node opens no socket on them;
    // they matter only when proxy mode ends.
    runner.run(config);
    EXPECT_THROW(runner.enableProxy(false), std::runtime_error);
    // Still 0, the sign of a proxy node: the failed attempt left no half-built engine behind.
    EXPECT_EQ(runner.getBoundPort(AF_INET), 0);
    const auto k = InfoHash::get("still");
    std::promise<bool> done;
    runner.put(k, textValue("v"), [&](bool ok) { done.set_value(ok); });
    auto put = done.get_future();
    ASSERT_EQ(put.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(put.get());
    // Exactly one POST shows that the kept node sent the put, and did so without a repeat.
    EXPECT_EQ(server.count("POST", "/key/" + k.toString()), 1u) << "the proxy node still serves";
    runner.join();
}

} // namespace
