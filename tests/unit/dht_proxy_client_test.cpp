// Proxy client against a loopback proxy server: the protocol pieces,
// connectivity checks, get, put and permanent puts, done callbacks, listens
// by long poll and by push subscription, push notices and reconnection.
// ctest-labels: tsan
#include <lorvane/dht_proxy_client.h>

#include <gtest/gtest.h>

#include "proxy_test_server.h"

#include <asio/post.hpp>
#include <restinio/http_headers.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

using namespace dht;
using namespace std::chrono_literals;
using http_test::LogCapture;
using proxy_test::chunked;
using proxy_test::ProxyTestServer;
using proxy_test::Recorded;
using proxy_test::reply;
using proxy_test::Script;
using proxy_test::Step;

namespace {

// Ninety characters. The double quote and the backslash are left out, so an id made of these needs
// no escaping inside a JSON string.
const std::string ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&()*+,./:;<=>?@[]^_`{|}~";

// Time of the client's timers, advanced by the test: handlers of due waits
// are posted to the loop they were made on.
class ManualClock : public proxy::Clock {
public:
    // State of one timer, shared by the Timer that owns it and the clock that only watches it
    // through a weak pointer. A non-empty handler means that a wait is armed; fire() empties it,
    // so a wait is answered at most once.
    struct Wait {
        time_point at {};
        proxy::Timer::Handler handler;
        asio::io_context* ctx {nullptr};
    };

    time_point now() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }

    // Registers the timer's state so that advance() can reach it. The clock keeps a weak pointer:
    // when the client destroys the timer, its entry stays in the list but no longer locks, and
    // advance() passes over it.
    std::unique_ptr<proxy::Timer> makeTimer(asio::io_context& ctx) override
    {
        auto wait = std::make_shared<Wait>();
        wait->ctx = &ctx;
        std::lock_guard<std::mutex> lock(mutex_);
        waits_.push_back(wait);
        return std::make_unique<Timer>(*this, wait);
    }

    // Moves the time and posts the handler of each armed wait that is now due, in the order the
    // timers were made. Nothing runs inside this call, so a test has to run the loop afterwards to
    // see the effect. One jump fires a wait once, however long it is: advancing 48h over a wait
    // set 22h ahead gives one call, and a handler that arms again measures from the time after the
    // jump.
    void advance(duration d)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += d;
        for (auto& w : waits_)
            if (auto wait = w.lock())
                if (wait->handler && wait->at <= now_)
                    fire(*wait, {});
    }

private:
    class Timer : public proxy::Timer {
    public:
        Timer(ManualClock& clock, std::shared_ptr<Wait> wait) : clock_(clock), wait_(std::move(wait)) {}
        // An armed wait still gets its handler called, with operation_aborted, after the timer is
        // gone. This is how asio's own timers end, so a handler must check the error before it
        // touches its owner.
        ~Timer() override { abort(); }
        void expires_at(time_point t) override
        {
            // abort() takes the clock's mutex itself and the mutex is not recursive, so it has to
            // run before the lock below. It also comes before the new time is stored: a new expiry
            // time cancels the wait armed for the old one.
            abort();
            std::lock_guard<std::mutex> lock(clock_.mutex_);
            wait_->at = t;
        }
        // Holds one wait at a time: a handler still armed would be replaced without being called,
        // so expires_at() goes before each new wait. A time already reached fires from here,
        // because advance() looks at due waits only when the time moves.
        void async_wait(Handler handler) override
        {
            std::lock_guard<std::mutex> lock(clock_.mutex_);
            wait_->handler = std::move(handler);
            // Reads now_ directly, since now() would lock the mutex that is already held here.
            if (wait_->at <= clock_.now_)
                fire(*wait_, {});
        }

    private:
        void abort()
        {
            std::lock_guard<std::mutex> lock(clock_.mutex_);
            if (wait_->handler)
                fire(*wait_, asio::error::operation_aborted);
        }
        // A plain reference: the clock must outlive the timers it made. The tests share it with
        // the client through a shared_ptr.
        ManualClock& clock_;
        std::shared_ptr<Wait> wait_;
    };

    // Call with mutex_ held and a handler present. The handler is posted, not called, so it runs
    // without the mutex and may set a timer or ask for the time again.
    static void fire(Wait& wait, std::error_code ec)
    {
        asio::post(*wait.ctx, [h = std::move(wait.handler), ec] { h(ec); });
        // A moved-from handler is not guaranteed to be empty, and the callers test it to see
        // whether a wait is armed. Without this line a wait could be fired twice.
        wait.handler = nullptr;
    }

    // Guards now_, the list and the fields of each Wait. The client may be called from a thread
    // other than the one running the loop, and the timers follow it there.
    mutable std::mutex mutex_;
    time_point now_ {clock::now()};
    std::vector<std::weak_ptr<Wait>> waits_;
};

InfoHash key(const std::string& text) { return InfoHash::get(text); }

// The compact one-line JSON text.
std::string compact(const Json::Value& json)
{
    Json::StreamWriterBuilder builder;
    // With an empty indentation the writer puts no line breaks between members. The proxy protocol
    // sends one value per line, so a break inside the text would split a value in two.
    builder["indentation"] = "";
    return Json::writeString(builder, json);
}

// One value as the server sends it, without the closing newline: the callers add it, which lets
// them also send a line that is cut short.
std::string valueLine(Value::Id id, const std::string& data)
{
    Value v(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    v.id = id;
    v.user_type = "tëxt";
    return compact(v.toJson());
}

// Reports text that does not parse as a test failure but goes on, because ASSERT macros cannot be
// used in a function that returns a value. White space after the JSON text, such as the space that
// ends a subscription body, is accepted.
Json::Value parse(const std::string& text)
{
    Json::Value json;
    std::string err;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder {}.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &json, &err)) << text;
    return json;
}

// Sorted, so that tests compare the set of names without depending on the order of the JSON
// library.
std::vector<std::string> members(const Json::Value& json)
{
    auto names = json.getMemberNames();
    std::sort(names.begin(), names.end());
    return names;
}

// What one operation reported.
struct Outcome {
    // One inner list per call of the get callback, so a test can check how values were grouped as
    // well as which ones came.
    std::vector<std::vector<Value::Id>> batches;
    // A count rather than a flag: most tests run the loop a little longer after the first done to
    // catch a second one.
    int dones {0};
    bool ok {false};
    // Batches received before done.
    size_t batchesAtDone {0};
};

// Gives each test a loop, a server on that loop and a clock that stands still. Client and server
// progress while runUntil() or runFor() runs the loop, so between those calls a test can change
// the server's answers without a race. ctx is declared first and so destroyed last, after the
// strand and the server built on it.
class ProxyClientTest : public ::testing::Test {
protected:
    asio::io_context ctx;
    std::shared_ptr<asio::io_context::strand> strand {std::make_shared<asio::io_context::strand>(ctx)};
    std::shared_ptr<ManualClock> clock {std::make_shared<ManualClock>()};
    LogCapture log;
    // Held by pointer so that a test can put a fresh server in its place, or reset it to play a
    // proxy that went away.
    std::unique_ptr<ProxyTestServer> server {std::make_unique<ProxyTestServer>(ctx)};

    // The client's timers come from the manual clock, so its periodic work waits for advance().
    // The id "client-7" is the one the push tests look for in request bodies.
    std::unique_ptr<DhtProxyClient> makeClient(const std::string& address)
    {
        return std::make_unique<DhtProxyClient>(nullptr, crypto::Identity {}, strand, address, "client-7",
                                                log.logger, clock);
    }

    // Runs handlers one by one and tests the condition between them, so it returns right after the
    // handler that made it true, with later handlers still queued. Several tests rely on that to
    // stop or destroy the client at a precise moment. The limit is real time, not the manual
    // clock's. The condition may be evaluated many times and must not change anything that
    // matters.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            // An io_context that ran out of work stays stopped and would return at once from the
            // next run, so it is restarted on each turn. The 10ms cap below lets the condition and
            // the limit be looked at even when no handler is ready.
            ctx.restart();
            ctx.run_one_for(10ms);
        }
        return done();
    }
    // Lets real time pass on the loop. Tests use it after the expected event to show that nothing
    // more follows, such as a second done or an unwanted request.
    void runFor(std::chrono::milliseconds d)
    {
        ctx.restart();
        ctx.run_for(d);
    }

    // Each connectivity check asks for "/" once per address family, and the IPv6 request cannot
    // reach this server, so the count equals the number of IPv4 checks.
    size_t infoRequests() const { return server->withTarget("GET", "/").size(); }

    // A client that went through its first two checks.
    std::unique_ptr<DhtProxyClient> connectedClient()
    {
        // Needs a server that reports good nodes, otherwise the wait below runs into its limit.
        // With the default server a test starts from here with two information requests recorded
        // and none in flight.
        auto client = makeClient(server->address());
        EXPECT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Connected; }));
        runUntil([&] { return client->requestsInFlight() == 0; });
        // The restart that follows the transition runs from the loop.
        runFor(20ms);
        return client;
    }

    // Starts a get whose callbacks write into out by reference, so out must live until done was
    // called. goOn is what the value callback returns: false asks the client to stop the get.
    void get(DhtProxyClient& client, const InfoHash& k, Outcome& out, bool goOn = true)
    {
        client.get(
            k,
            GetCallback([&out, goOn](const std::vector<std::shared_ptr<Value>>& values) {
                std::vector<Value::Id> ids;
                for (const auto& v : values)
                    ids.push_back(v->id);
                out.batches.push_back(ids);
                return goOn;
            }),
            DoneCallback([&out](bool ok, const std::vector<std::shared_ptr<Node>>&) {
                out.dones++;
                out.ok = ok;
                // Noted at the moment of done, so that a batch delivered after it would show up as
                // a difference from the final count.
                out.batchesAtDone = out.batches.size();
            }),
            {}, {});
    }

    // Done callback for operations whose values are of no interest. Passing the same Outcome to
    // two operations adds up their calls, as the permanent put test does.
    DoneCallback counting(Outcome& out)
    {
        return [&out](bool ok, const std::vector<std::shared_ptr<Node>>&) {
            out.dones++;
            out.ok = ok;
        };
    }
};

// ---- Protocol pieces ----

TEST(LineSplit, LinesSplitAnywhereComeOutWholeAndInOrder)
{
    // Four lines: the two newlines in a row make the third one empty, and an empty line must be
    // reported, not skipped.
    const std::string body = valueLine(1, "a") + "\n" + valueLine(2, "ü€") + "\n\n" + valueLine(3, "c") + "\n";
    std::vector<std::string> whole;
    {
        LineSplit s;
        s.append(body.data(), body.size());
        while (s.getLine('\n'))
            whole.push_back(s.line());
    }
    ASSERT_EQ(whole.size(), 4u);
    EXPECT_EQ(whole[2], "");
    // Two ways of feeding the same bytes: in pieces of cut bytes until the body is used up, and
    // one byte at a time. A body of 10 bytes with cut 4 arrives as 4, 4 and 2, since substr()
    // shortens the last piece. Whatever the pieces, the lines must equal those of the body
    // appended whole.
    for (size_t cut = 1; cut < body.size(); cut++) {
        for (size_t piece : {cut, size_t {1}}) {
            LineSplit s;
            std::vector<std::string> got;
            for (size_t i = 0; i < body.size(); i += piece) {
                auto part = body.substr(i, piece);
                s.append(part.data(), part.size());
                while (s.getLine('\n'))
                    got.push_back(s.line());
            }
            ASSERT_EQ(got, whole) << "pieces of " << piece;
        }
    }
    LineSplit s;
    // Leaves "two" without its newline. The next append completes it with "\r\n", and the carriage
    // return stays in the line, because the split looks for the given delimiter and nothing else.
    s.append("one\ntwo", 7);
    ASSERT_TRUE(s.getLine('\n'));
    EXPECT_FALSE(s.getLine('\n'));
    EXPECT_EQ(s.line(), "one") << "a failed getLine keeps the current line";
    s.append("\r\n", 2);
    ASSERT_TRUE(s.getLine('\n'));
    EXPECT_EQ(s.line(), "two\r");
}

// What was scanned for one delimiter is scanned again for another.
TEST(LineSplit, EachDelimiterFindsWhatAnotherOneScannedPast)
{
    LineSplit s;
    s.append("ab;cd", 5);
    // This search passes over all five bytes without success. If the position reached were kept
    // for every delimiter, the next search would start behind the ';' at index 2 and miss it.
    EXPECT_FALSE(s.getLine('\n'));
    ASSERT_TRUE(s.getLine(';'));
    EXPECT_EQ(s.line(), "ab");
    EXPECT_FALSE(s.getLine(';'));
    // The buffer now holds "cd\nef;". The last ';' search went past "cd", yet the newline search
    // has to give "cd" and the ';' search after it "ef", which leaves nothing pending.
    s.append("\nef;", 4);
    ASSERT_TRUE(s.getLine('\n'));
    EXPECT_EQ(s.line(), "cd");
    ASSERT_TRUE(s.getLine(';'));
    EXPECT_EQ(s.line(), "ef");
    EXPECT_EQ(s.pending(), 0u);
}

TEST(ProxyProtocol, SessionIdsAreEightCharactersOfTheAlphabetAndDiffer)
{
    asio::io_context ctx;
    auto strand = std::make_shared<asio::io_context::strand>(ctx);
    DhtProxyClient a(nullptr, {}, strand, "", "c");
    DhtProxyClient b(nullptr, {}, strand, "", "c");
    for (const auto* c : {&a, &b}) {
        ASSERT_EQ(c->sessionId().size(), 8u);
        EXPECT_EQ(c->sessionId().find_first_not_of(ALPHABET), std::string::npos) << c->sessionId();
    }
    // Eight draws from 90 characters give about 4.3e15 ids, so two equal ones by chance are no
    // practical concern for this check.
    EXPECT_NE(a.sessionId(), b.sessionId());
    // Every character of the alphabet is reachable, and nothing else.
    std::string drawn = getRandomSessionId(20000);
    EXPECT_EQ(drawn.size(), 20000u);
    // With even odds each character is drawn about 222 times in 20000, so one that does not appear
    // means it cannot be drawn at all.
    for (char c : ALPHABET)
        EXPECT_NE(drawn.find(c), std::string::npos) << c;
    EXPECT_EQ(drawn.find_first_not_of(ALPHABET), std::string::npos);
}

TEST(ProxyProtocol, SubscriptionUnsubscriptionAndPutBodies)
{
    asio::io_context ctx;
    auto strand = std::make_shared<asio::io_context::strand>(ctx);
    DhtProxyClient client(nullptr, {}, strand, "", "client-7");
    Value value(reinterpret_cast<const uint8_t*>("hi"), 2);
    value.id = 7;

    for (bool refresh : {false, true}) {
        auto body = client.fillBody(refresh);
        ASSERT_FALSE(body.empty());
        // The body ends with exactly one space: the last character is a space and the one before
        // it is not.
        EXPECT_EQ(body.back(), ' ');
        EXPECT_NE(body[body.size() - 2], ' ');
        EXPECT_EQ(body.find('\n'), std::string::npos);
        auto json = parse(body);
        std::vector<std::string> expected {"client_id", "key", "platform", "session_id", "topic"};
        // Position 3 keeps the expected names sorted as members() returns them: client_id, key,
        // platform, refresh, session_id, topic.
        if (refresh)
            expected.insert(expected.begin() + 3, "refresh");
        EXPECT_EQ(members(json), expected);
        EXPECT_EQ(json["client_id"].asString(), "client-7");
        EXPECT_EQ(json["session_id"].asString(), client.sessionId());
        // The key member carries the push token. It is present but empty until a token is set.
        EXPECT_EQ(json["key"].asString(), "");
    }

    // Without push token a permanent put says true; a plain put says nothing.
    EXPECT_FALSE(parse(client.putBody(value, false)).isMember("permanent"));
    auto plain = parse(client.putBody(value, true));
    EXPECT_TRUE(plain["permanent"].isBool() && plain["permanent"].asBool());
    // The extra member "permanent" does not disturb reading the value back from the same object.
    EXPECT_EQ(Value(plain).id, 7u);
    EXPECT_EQ(client.putBody(value, true).find('\n'), std::string::npos);

    client.setPushNotificationToken("tok");
    client.setPushNotificationTopic("topic");
    client.setPushNotificationPlatform("android");
    // With a push token set, "permanent" changes from the boolean true to an object with the five
    // members of a subscription, so the test has to look at its type before reading it.
    auto pushed = parse(client.putBody(value, true))["permanent"];
    EXPECT_EQ(members(pushed), (std::vector<std::string> {"client_id", "key", "platform", "session_id", "topic"}));
    EXPECT_EQ(pushed["key"].asString(), "tok");
    EXPECT_EQ(pushed["topic"].asString(), "topic");
    EXPECT_EQ(pushed["platform"].asString(), "android");

    // Ending a subscription names the client and the token and nothing more: no session, topic or
    // platform.
    auto unsubscribe = parse(client.unsubscribeBody());
    EXPECT_EQ(members(unsubscribe), (std::vector<std::string> {"client_id", "key"}));
    EXPECT_EQ(unsubscribe["key"].asString(), "tok");
    EXPECT_EQ(client.unsubscribeBody().find('\n'), std::string::npos);
}

// A client made without strand or server is inert: its operations fail at once.
TEST(ProxyProtocol, DefaultClientFailsOperationsAtOnce)
{
    DhtProxyClient client;
    int dones = 0;
    // A failed operation adds 1 and a successful one 10, so the total of 2 means two failures; one
    // success and one failure would give 11. No loop is run in this test, so both callbacks must
    // have been called inside get() and put().
    client.get(InfoHash::get("k"), GetCallback {}, DoneCallbackSimple([&](bool ok) { dones += ok ? 10 : 1; }), {}, {});
    client.put(InfoHash::get("k"), Value(reinterpret_cast<const uint8_t*>("v"), 1),
               DoneCallbackSimple([&](bool ok) { dones += ok ? 10 : 1; }), time_point::max(), true);
    client.connectivityChanged();
    EXPECT_EQ(dones, 2);
    EXPECT_EQ(client.getStatus(), NodeStatus::Disconnected);
    EXPECT_EQ(client.requestsInFlight(), 0u);
}

TEST(ProxyProtocol, PublicAddressForms)
{
    struct Case {
        std::string text;
        asio::ip::udp::endpoint expected;
    };
    const std::vector<Case> cases {
        {"[::ffff:192.0.2.1]:4222", {asio::ip::make_address("192.0.2.1"), 0}},
        {"::ffff:192.0.2.1", {asio::ip::make_address("192.0.2.1"), 0}},
        {"0.0.0.0", {}},
        {"0.0.0.0:4222", {}},
        {"192.0.2.7:80", {asio::ip::make_address("192.0.2.7"), 0}},
        {"[2001:db8::1]:5", {asio::ip::make_address("2001:db8::1"), 0}},
        {"2001:db8::2", {asio::ip::make_address("2001:db8::2"), 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DhtProxyClient::parsePublicAddress(Json::Value(c.text)), c.expected) << c.text;
    EXPECT_ANY_THROW(DhtProxyClient::parsePublicAddress(Json::Value("not an address")));
}

TEST(ProxyProtocol, PushMapTimesAndExpiredIds)
{
    using system_time = std::chrono::system_clock::time_point;
    struct TimeCase {
        std::map<std::string, std::string> map;
        system_time expected;
    };
    // The earliest time point is the answer for a map without a usable "t". The whole text must be
    // a number, so "12abc" is refused rather than read as 12. The limits follow from a signed
    // 64-bit count of nanoseconds: 9223372036854775807 ns is 9223372036854.775 ms, so
    // 9223372036854 still fits and 9223372036855 does not.
    const std::vector<TimeCase> times {
        {{{"t", "1700000000123"}}, system_time(std::chrono::milliseconds(1700000000123))},
        {{{"t", "abc"}}, system_time::min()},
        {{{"t", "12abc"}}, system_time::min()},
        {{{"t", ""}}, system_time::min()},
        {{{"key", "x"}}, system_time::min()},
        // The system clock's range, in milliseconds, ends at 9223372036854
        // either way: past it the time is refused, not wrapped.
        {{{"t", "9223372036854"}}, system_time(std::chrono::milliseconds(9223372036854))},
        {{{"t", "-9223372036854"}}, system_time(std::chrono::milliseconds(-9223372036854))},
        {{{"t", "9223372036855"}}, system_time::min()},
        {{{"t", "-9223372036855"}}, system_time::min()},
        {{{"t", "9223372036854775807"}}, system_time::min()},
        {{{"t", "-9223372036854775808"}}, system_time::min()},
        {{{"t", "99999999999999999999"}}, system_time::min()},
    };
    for (const auto& c : times)
        EXPECT_EQ(DhtProxyClient::pushSendTime(c.map), c.expected) << c.map.begin()->second;

    // Ids use the full unsigned 64-bit range, up to 18446744073709551615. One more must be
    // refused, and so must "-1", which std::stoull would accept and turn into the largest id. An
    // empty item on either side of a comma fails the whole list.
    EXPECT_EQ(DhtProxyClient::parseValueIds("3,7"), (std::vector<Value::Id> {3, 7}));
    EXPECT_EQ(DhtProxyClient::parseValueIds("18446744073709551615"),
              (std::vector<Value::Id> {18446744073709551615ull}));
    for (const char* bad : {"", "3,", ",7", "3;7", "x", "-1", "18446744073709551616"})
        EXPECT_THROW(DhtProxyClient::parseValueIds(bad), std::invalid_argument) << bad;
}

// ---- Connectivity ----

TEST_F(ProxyClientTest, EmptyServerAddressStartsNothing)
{
    DhtProxyClient client(nullptr, {}, strand, "", "c", log.logger, clock);
    // An hour is longer than both check periods, one minute while disconnected and 15 minutes
    // while connected, so a timer armed by mistake would show here as a request or an error.
    clock->advance(1h);
    runFor(50ms);
    EXPECT_EQ(server->requests.size(), 0u);
    for (sa_family_t af : {sa_family_t(AF_INET), sa_family_t(AF_INET6), sa_family_t(0)}) {
        EXPECT_EQ(client.getStatus(af), NodeStatus::Disconnected);
        EXPECT_FALSE(client.isRunning(af));
    }
    EXPECT_EQ(client.getStatus(), NodeStatus::Disconnected);
    EXPECT_FALSE(client.getNodeId());
    EXPECT_TRUE(client.getPublicAddress(0).empty());
}

TEST_F(ProxyClientTest, TwoChecksBeforeConnectedThenInfoAndRequestFields)
{
    // The IPv6 counts arrive in the reply to the IPv4 request. They fill the statistics, but the
    // IPv6 family stays disconnected, because its status depends on a check of its own getting
    // through.
    server->ipv6.good = 1;
    server->ipv6.table_depth = 4;
    auto client = makeClient(server->address());
    // The first reply carries a first local address: a change, which leaves
    // the family disconnected and asks again at once. The server listens on
    // IPv4 only: its IPv6 requests find no address and fail.
    ASSERT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Connected; }));
    runUntil([&] { return client->requestsInFlight() == 0; });
    EXPECT_EQ(infoRequests(), 2u);
    EXPECT_EQ(client->getStatus(AF_INET), NodeStatus::Connected);
    EXPECT_EQ(client->getStatus(AF_INET6), NodeStatus::Disconnected);
    EXPECT_EQ(client->getStatus(0), NodeStatus::Disconnected);
    EXPECT_EQ(client->getNodeId(), InfoHash(std::string(40, 'a')));
    EXPECT_EQ(client->getNodesStats(AF_INET).good, 3u);
    EXPECT_EQ(client->getNodesStats(0).table_depth, 4u) << "family 0 gives the IPv6 statistics";
    EXPECT_EQ(client->getPublicAddress(0),
              (std::vector<asio::ip::udp::endpoint> {{asio::ip::make_address("192.0.2.1"), 0}}));
    EXPECT_TRUE(client->getPublicAddress(AF_INET6).empty());

    const Recorded& info = server->requests.front();
    EXPECT_EQ(info.field("Accept"), "*/*");
    EXPECT_EQ(info.field("Content-Type"), "application/json");
    EXPECT_EQ(info.field("User-Agent"), "Mozilla/5.0");
    EXPECT_EQ(info.field("Connection"), "close");

    Outcome out;
    get(*client, key("k"), out);
    ASSERT_TRUE(runUntil([&] { return out.dones == 1; }));
    auto gets = server->withTarget("GET", "/key/" + key("k").toString());
    ASSERT_EQ(gets.size(), 1u);
    // Operations on a key name another agent than the information request does; the other fields
    // compared here are the same for both.
    EXPECT_EQ(gets[0].field("User-Agent"), "RESTinio client");
    EXPECT_EQ(gets[0].field("Accept"), "*/*");
    EXPECT_EQ(gets[0].field("Content-Type"), "application/json");
    EXPECT_EQ(gets[0].field("Connection"), "close");
    EXPECT_EQ(gets[0].field("Host"), "127.0.0.1:" + std::to_string(server->port()));

    // While connected, the next check comes 15 minutes later.
    clock->advance(14min);
    runFor(30ms);
    EXPECT_EQ(infoRequests(), 2u);
    clock->advance(1min);
    EXPECT_TRUE(runUntil([&] { return infoRequests() == 3; }));
}

TEST_F(ProxyClientTest, StatusFollowsTheProxyNodeCounts)
{
    struct Case {
        const char* name;
        uint32_t good, dubious;
        NodeStatus expected;
        bool checkAfterAMinute;
    };
    // One good node is enough for Connected. Without good nodes, dubious ones give Connecting, and
    // neither kind gives Disconnected. Only the last state brings the next check forward to one
    // minute; the other two wait longer.
    const std::vector<Case> cases {
        {"good", 2, 0, NodeStatus::Connected, false},
        {"dubious only", 0, 5, NodeStatus::Connecting, false},
        {"neither", 0, 0, NodeStatus::Disconnected, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client of the previous round was destroyed at the end of that round, so it is gone
        // before its server is replaced. The new server starts with no recorded requests.
        server = std::make_unique<ProxyTestServer>(ctx);
        server->ipv4.good = c.good;
        server->ipv4.dubious = c.dubious;
        auto client = makeClient(server->address());
        ASSERT_TRUE(runUntil([&] { return infoRequests() == 2 && client->requestsInFlight() == 0; }));
        runFor(30ms);
        EXPECT_EQ(client->getStatus(AF_INET), c.expected);
        EXPECT_EQ(client->getStatus(), c.expected);
        EXPECT_EQ(client->isRunning(AF_INET), c.expected != NodeStatus::Disconnected);
        // 59 seconds and then one more: the first step shows that the check does not come early,
        // the second that it comes at the full minute for the disconnected case and not for the
        // others.
        clock->advance(59s);
        runFor(30ms);
        EXPECT_EQ(infoRequests(), 2u);
        clock->advance(1s);
        runFor(50ms);
        runUntil([&] { return client->requestsInFlight() == 0; });
        EXPECT_EQ(infoRequests(), c.checkAfterAMinute ? 3u : 2u);
    }
}

TEST_F(ProxyClientTest, ChangedPublicAddressStartsACheckAtOnce)
{
    auto client = connectedClient();
    ASSERT_EQ(infoRequests(), 2u);
    // The third request brings this new address, which counts as a change, and the fourth finds it
    // unchanged and connects. That makes 4 with the two requests of connectedClient().
    server->public_ip = "[::ffff:198.51.100.3]:4222";
    client->connectivityChanged(AF_INET);
    // The changed address leaves both families disconnected and a new check
    // follows without waiting for the timer.
    ASSERT_TRUE(runUntil([&] { return infoRequests() == 4 && client->getStatus() == NodeStatus::Connected; }));
    EXPECT_EQ(client->getPublicAddress(AF_INET),
              (std::vector<asio::ip::udp::endpoint> {{asio::ip::make_address("198.51.100.3"), 0}}));
}

TEST_F(ProxyClientTest, ConnectedCallbacksRunOnceInOrder)
{
    auto client = makeClient(server->address());
    std::vector<int> calls;
    client->addOnConnectedCallback([&] { calls.push_back(1); });
    client->addOnConnectedCallback([&] { calls.push_back(2); });
    ASSERT_TRUE(runUntil([&] { return calls.size() == 2; }));
    EXPECT_EQ(calls, (std::vector<int> {1, 2}));
    // Added while the client is already connected. It is not called right away but waits for the
    // next change to Connected, and the repeated check below, which finds everything unchanged, is
    // no such change.
    client->addOnConnectedCallback([&] { calls.push_back(3); });
    client->connectivityChanged();
    runUntil([&] { return infoRequests() == 3 && client->requestsInFlight() == 0; });
    runFor(30ms);
    EXPECT_EQ(calls.size(), 2u) << "no transition, the late callback waits";
    // A lost proxy and its return make the next transition.
    server->ipv4.good = 0;
    client->connectivityChanged();
    ASSERT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Disconnected; }));
    server->ipv4.good = 1;
    client->connectivityChanged();
    ASSERT_TRUE(runUntil([&] { return calls.size() == 3; }));
    runFor(30ms);
    // The first two callbacks were used up by the first transition and do not run at the second.
    EXPECT_EQ(calls, (std::vector<int> {1, 2, 3}));
}

// The callbacks are posted at the transition: a client stopped or destroyed
// before they run calls none of them (their owner may be gone with it).
TEST_F(ProxyClientTest, ConnectedCallbacksDoNotOutliveTheClient)
{
    for (bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        auto client = makeClient(server->address());
        int called = 0;
        client->addOnConnectedCallback([&] { called++; });
        // Returns right after the handler that set the status, while the posted callbacks still
        // wait in the loop. That is the moment the test needs: the next lines take the client away
        // before runFor() lets them run.
        ASSERT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Connected; }));
        if (destroy)
            client.reset();
        else
            client->stop();
        runFor(50ms);
        EXPECT_EQ(called, 0);
    }
}

// A batch of a get still queued when the client is stopped or destroyed
// reaches nobody; the get's done still comes once.
TEST_F(ProxyClientTest, QueuedGetValuesDoNotOutliveTheClient)
{
    for (bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        auto client = connectedClient();
        const auto k = key("queued");
        server->values[k.toString()] = {valueLine(1, "a")};
        bool filtered = false;
        int batches = 0, dones = 0;
        client->get(
            k, GetCallback([&](const std::vector<std::shared_ptr<Value>>&) { return ++batches, true; }),
            DoneCallbackSimple([&](bool) { dones++; }),
            // Called as the line is read, just before its batch is queued.
            Value::Filter([&](const Value&) { return filtered = true; }), {});
        // The filter runs in the same handler that queues the batch, and runUntil() looks at the
        // flag when that handler has returned. The batch is therefore queued but not delivered
        // when the client is stopped or destroyed.
        ASSERT_TRUE(runUntil([&] { return filtered; }));
        if (destroy)
            client.reset();
        else
            client->stop();
        runFor(50ms);
        EXPECT_EQ(batches, 0);
        EXPECT_EQ(dones, 1);
    }
}

TEST_F(ProxyClientTest, UnreachableServerIsCheckedEveryMinute)
{
    // A port that refuses connections, so the failure comes quickly and does not need a timeout.
    auto port = proxy_test::refusedPort(ctx);
    auto client = makeClient("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(runUntil([&] { return log.hasError("[proxy:client] [info] request failed for ipv6"); }));
    runUntil([&] { return client->requestsInFlight() == 0; });
    EXPECT_EQ(client->getStatus(), NodeStatus::Disconnected);
    EXPECT_TRUE(log.hasError("[proxy:client] [status] ipv4 failed with code=0"));
    // Counts failures over both families. A check that reaches nobody adds two lines, one for IPv4
    // and one for IPv6: 2 after the first check and 4 after the next, a minute later.
    auto fails = [&] {
        return std::count_if(log.errors.begin(), log.errors.end(),
                             [](const std::string& l) { return l.find("request failed for") != std::string::npos; });
    };
    EXPECT_EQ(fails(), 2);
    clock->advance(1min);
    ASSERT_TRUE(runUntil([&] { return fails() == 4; }));
}

TEST_F(ProxyClientTest, StopTwiceAndShutdownThenDestructor)
{
    auto client = connectedClient();
    client->stop();
    client->stop();
    int shutdowns = 0;
    // The client is already stopped, so there is nothing left to wait for: the callback has run
    // before shutdown() returns, as no loop runs between the call and the check.
    client->shutdown([&] { shutdowns++; }, true);
    EXPECT_EQ(shutdowns, 1);
    auto before = server->requests.size();
    client->connectivityChanged();
    clock->advance(1h);
    runFor(50ms);
    EXPECT_EQ(server->requests.size(), before) << "nothing is sent after stop";
    // Destroying a stopped client has to work as well, and the loop then runs once more for
    // handlers that may still be queued behind it.
    client.reset();
    runFor(20ms);
}

// ---- Get ----

TEST_F(ProxyClientTest, GetDeliversValuesAsTheirLinesComplete)
{
    auto client = connectedClient();
    const auto k = key("chunks");
    const std::string l1 = valueLine(1, "one"), l2 = valueLine(2, "two"), l3 = valueLine(3, "three");
    // The second line is cut inside the two bytes of "ë".
    const std::string rest = l2 + "\n";
    const size_t cut = rest.find("\xc3") + 1;
    server->handler = [&](const Recorded& r) -> std::optional<Script> {
        if (r.method == "GET" && r.target == "/key/" + k.toString())
            return chunked({l1 + "\n" + rest.substr(0, cut), rest.substr(cut) + l3 + "\n"}, 80ms);
        return {};
    };
    Outcome out;
    get(*client, k, out);
    ASSERT_TRUE(runUntil([&] { return out.dones == 1; }));
    EXPECT_TRUE(out.ok);
    // Lines completed by the same piece are delivered in one batch, and value 1 is not held back
    // until the reply ends.
    EXPECT_EQ(out.batches, (std::vector<std::vector<Value::Id>> {{1}, {2, 3}}));
    EXPECT_EQ(out.batchesAtDone, 2u);
    runFor(30ms);
    EXPECT_EQ(out.dones, 1);
    EXPECT_EQ(client->requestsInFlight(), 0u);

    // Every cut from just before the first line's end to just after the
    // second's, one get each, all at once: the values whose lines the first
    // piece completes come first, the others next, in order.
    const std::string body = l1 + "\n" + l2 + "\n" + l3 + "\n";
    struct Cut {
        size_t at;
        std::vector<std::vector<Value::Id>> batches;
    };
    std::vector<Cut> cuts;
    // Both ends count the newline. With l1 and l2 of 100 bytes, end1 is 101 and end2 is 202. A cut
    // at 100 completes no line and gives one batch of 1, 2, 3; a cut at 101 gives {1} and {2, 3};
    // a cut at 202 gives {1, 2} and {3}.
    const size_t end1 = l1.size() + 1, end2 = end1 + l2.size() + 1;
    for (size_t at = l1.size(); at <= end2; ++at) {
        std::vector<Value::Id> first, second;
        for (auto [id, end] : {std::pair<Value::Id, size_t> {1, end1}, {2, end2}, {3, body.size()}})
            (end <= at ? first : second).push_back(id);
        cuts.push_back({at, {first, second}});
        // A piece that completes no line calls nobody, so no empty batch is expected for it. The
        // second list cannot be empty, as the last line ends behind the largest cut.
        if (first.empty())
            cuts.back().batches.erase(cuts.back().batches.begin());
    }
    // Gives each cut a key of its own, so that one handler can answer all the gets, whatever order
    // they arrive in.
    std::map<std::string, size_t> cutOf;
    for (size_t i = 0; i < cuts.size(); ++i)
        cutOf["/key/" + key("cut " + std::to_string(i)).toString()] = cuts[i].at;
    server->handler = [&](const Recorded& r) -> std::optional<Script> {
        auto it = cutOf.find(r.target);
        if (r.method == "GET" && it != cutOf.end())
            return chunked({body.substr(0, it->second), body.substr(it->second)}, 20ms);
        return {};
    };
    // Made at its full size before the first get: the callbacks hold references to the elements,
    // which a growing vector would move.
    std::vector<Outcome> outs(cuts.size());
    for (size_t i = 0; i < cuts.size(); ++i)
        get(*client, key("cut " + std::to_string(i)), outs[i]);
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(outs.begin(), outs.end(), [](const Outcome& o) { return o.dones == 1; });
    }));
    for (size_t i = 0; i < cuts.size(); ++i) {
        SCOPED_TRACE("cut at " + std::to_string(cuts[i].at) + ": " + ::testing::PrintToString(body.substr(0, cuts[i].at)));
        EXPECT_TRUE(outs[i].ok);
        EXPECT_EQ(outs[i].batches, cuts[i].batches);
    }
    EXPECT_EQ(client->requestsInFlight(), 0u);
}

TEST_F(ProxyClientTest, GetEndings)
{
    auto client = connectedClient();
    const std::string a = valueLine(1, "a"), b = valueLine(2, "b");
    struct Case {
        const char* name;
        Script answer;
        bool goOn;
        bool ok;
        std::vector<std::vector<Value::Id>> batches;
        // Whether the client takes the answer as a lost proxy.
        bool lost;
    };
    // A line that cannot be read ends the get as failed and takes the whole piece with it: value
    // 1, in front of the bad line, is not delivered either. Stopping by the callback counts as
    // success. So does a reply whose last line has no newline, but the value of that line is
    // dropped. A 404 is an answer, so the proxy is still there; a connection closed without reply
    // is not.
    const std::vector<Case> cases {
        {"bad middle line", chunked({a + "\nnot json\n" + b + "\n"}), true, false, {}, false},
        {"a value that does not decode", chunked({"[1,2]\n" + a + "\n"}), true, false, {}, false},
        {"callback says stop", chunked({a + "\n", b + "\n"}), false, true, {{1}}, false},
        {"404", reply(404), true, false, {}, false},
        {"last line without newline", chunked({a + "\n" + b}), true, true, {{1}}, false},
        {"close without reply", {Step::close()}, true, false, {}, true},
    };
    // Compares whole log lines, and the caller takes the difference, since the same client and log
    // serve all the cases.
    auto lostCount = [&] {
        return std::count(log.errors.begin(), log.errors.end(), "[proxy:client] proxy request failed");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto k = key(c.name);
        server->handler = [&](const Recorded& r) -> std::optional<Script> {
            if (r.target == "/key/" + k.toString())
                return c.answer;
            return {};
        };
        auto lostBefore = lostCount();
        Outcome out;
        get(*client, k, out, c.goOn);
        ASSERT_TRUE(runUntil([&] { return out.dones == 1; }));
        runFor(30ms);
        EXPECT_EQ(out.dones, 1);
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.batches, c.batches);
        EXPECT_EQ(lostCount() - lostBefore, c.lost ? 1 : 0);
        // The case that loses the proxy comes last, because it changes the status the other cases
        // check on the shared client.
        if (!c.lost) {
            EXPECT_EQ(client->getStatus(), NodeStatus::Connected);
        }
    }
}

// A line that never ends is not kept past the bound: the get ends there.
TEST_F(ProxyClientTest, EndlessLineEndsTheGet)
{
    auto client = connectedClient();
    const auto k = key("endless");
    const std::string piece(256 * 1024, 'x');
    // One good line, then 64 pieces of 256 KiB without a newline, 16 MiB in all. The good line has
    // to be delivered although the get fails later.
    Script endless {Step::send(proxy_test::CHUNKED_HEAD), Step::send(proxy_test::chunk(valueLine(1, "a") + "\n"))};
    for (int i = 0; i < 64; i++)
        endless.push_back(Step::send(proxy_test::chunk(piece)));
    server->handler = [&](const Recorded& r) -> std::optional<Script> {
        if (r.target == "/key/" + k.toString())
            return endless;
        return {};
    };
    Outcome out;
    get(*client, k, out);
    ASSERT_TRUE(runUntil([&] { return out.dones == 1; }, 10s));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.batches, (std::vector<std::vector<Value::Id>> {{1}}));
    EXPECT_TRUE(log.hasError("line too long"));
    EXPECT_EQ(client->getStatus(), NodeStatus::Connected) << "an ended get is no lost proxy";
}

TEST_F(ProxyClientTest, GetFromALostServerStartsACheck)
{
    auto client = connectedClient();
    // The IPv6 checks have already left errors in the log, so the test looks only at lines added
    // after this point.
    auto before = log.errors.size();
    server.reset();
    Outcome out;
    get(*client, key("gone"), out);
    ASSERT_TRUE(runUntil([&] { return out.dones == 1; }));
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(LogCapture::has({log.errors.begin() + static_cast<long>(before), log.errors.end()},
                                "[proxy:client] proxy request failed"));
    // The failed get starts a new check, which finds no server either, and the status goes from
    // Connected to Disconnected without the clock being moved.
    EXPECT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Disconnected; }));
}

TEST_F(ProxyClientTest, GetAppliesFilterAndWhere)
{
    auto client = connectedClient();
    const auto k = key("filtered");
    server->values[k.toString()] = {valueLine(1, "a"), valueLine(2, "b"), valueLine(3, "c")};
    Outcome out;
    client->get(
        k,
        GetCallback([&](const std::vector<std::shared_ptr<Value>>& values) {
            std::vector<Value::Id> ids;
            for (const auto& v : values)
                ids.push_back(v->id);
            out.batches.push_back(ids);
            return true;
        }),
        counting(out), Value::Filter([](const Value& v) { return v.id != 2; }), Where("WHERE id=3"));
    ASSERT_TRUE(runUntil([&] { return out.dones == 1; }));
    EXPECT_EQ(out.batches, (std::vector<std::vector<Value::Id>> {{3}}));
}

// ---- Put ----

TEST_F(ProxyClientTest, PutTakesTheIdFromTheReply)
{
    auto client = connectedClient();
    const auto k = key("put");
    // Made without an id. The client writes the id from the server's reply, 9 here, into this same
    // object, so the caller can read it once done was called.
    auto value = std::make_shared<Value>(reinterpret_cast<const uint8_t*>("x"), 1);
    Outcome out;
    client->put(k, value, counting(out), time_point::max(), false);
    ASSERT_TRUE(runUntil([&] { return out.dones == 1; }));
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(value->id, 9u);
    auto posts = server->withTarget("POST", "/key/" + k.toString());
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_FALSE(parse(posts[0].body).isMember("permanent"));
    EXPECT_EQ(posts[0].field("User-Agent"), "RESTinio client");
    // A plain put is not remembered: getPut() knows permanent puts only.
    EXPECT_TRUE(client->getPut(k).empty());

    // An empty value fails at once.
    Outcome empty;
    client->put(k, std::shared_ptr<Value> {}, counting(empty), time_point::max(), false);
    // Checked without running the loop, so done must have been called inside put().
    EXPECT_EQ(empty.dones, 1);
    EXPECT_FALSE(empty.ok);
}

TEST_F(ProxyClientTest, PermanentPutIsRefreshedEvery22Hours)
{
    auto client = connectedClient();
    const auto k = key("permanent");
    const auto target = "/key/" + k.toString();
    auto value = std::make_shared<Value>(reinterpret_cast<const uint8_t*>("p"), 1);
    value->id = 7;
    Outcome out;
    client->put(k, value, counting(out), time_point::max(), true);
    ASSERT_TRUE(runUntil([&] { return out.dones == 1; }));
    ASSERT_EQ(client->getPut(k, 7), value);
    ASSERT_EQ(server->withTarget("POST", target).size(), 1u);
    const auto body = server->withTarget("POST", target)[0].body;
    EXPECT_TRUE(parse(body)["permanent"].asBool());

    // The refresh period is 22 hours: one second less sends nothing, and the second that completes
    // it sends the same body again.
    clock->advance(22h - 1s);
    runFor(30ms);
    EXPECT_EQ(server->withTarget("POST", target).size(), 1u);
    clock->advance(1s);
    ASSERT_TRUE(runUntil([&] { return server->withTarget("POST", target).size() == 2; }));
    EXPECT_EQ(server->withTarget("POST", target)[1].body, body);

    // A second permanent put of id 7 replaces the first and restarts the period.
    clock->advance(11h);
    auto second = std::make_shared<Value>(reinterpret_cast<const uint8_t*>("q"), 1);
    second->id = 7;
    // Uses the same Outcome as the first put, so its done raises the count to 2.
    client->put(k, second, counting(out), time_point::max(), true);
    ASSERT_TRUE(runUntil([&] { return out.dones == 2; }));
    EXPECT_EQ(client->getPut(k), (std::vector<std::shared_ptr<Value>> {second}));
    // 22 hours after the last refresh of the first value, but 11 after the second put. The count
    // stays at 3, which shows that the first value's timer no longer runs. Another 11 hours
    // complete the second value's own period and bring the fourth request.
    clock->advance(11h);
    runFor(50ms);
    EXPECT_EQ(server->withTarget("POST", target).size(), 3u);
    clock->advance(11h);
    ASSERT_TRUE(runUntil([&] { return server->withTarget("POST", target).size() == 4; }));
    EXPECT_EQ(Value(parse(server->withTarget("POST", target)[3].body)).data, second->data);

    // cancelPut sends nothing and ends the refresh.
    EXPECT_TRUE(client->cancelPut(k, 7));
    // The first call removed the put, so a second one finds nothing and says so.
    EXPECT_FALSE(client->cancelPut(k, 7));
    clock->advance(48h);
    runFor(50ms);
    EXPECT_EQ(server->withTarget("POST", target).size(), 4u);
    EXPECT_TRUE(client->getPut(k).empty());
    EXPECT_FALSE(client->getPut(k, 7));
}

TEST_F(ProxyClientTest, PermanentPutOfIdZeroIsKeptUnderTheIdOfTheReply)
{
    auto client = connectedClient();
    const auto k = key("pending");
    auto value = std::make_shared<Value>(reinterpret_cast<const uint8_t*>("z"), 1);
    Outcome out;
    client->put(k, value, counting(out), time_point::max(), true);
    EXPECT_TRUE(client->getPut(k).empty()) << "its id is not known yet";
    ASSERT_TRUE(runUntil([&] { return out.dones == 1; }));
    EXPECT_EQ(value->id, 9u);
    // Once the reply names the id, the put is listed under it and refreshed like one whose id was
    // known from the start.
    EXPECT_EQ(client->getPut(k, 9), value);
    clock->advance(22h);
    ASSERT_TRUE(runUntil([&] { return server->withTarget("POST", "/key/" + k.toString()).size() == 2; }));
}

TEST_F(ProxyClientTest, PermanentPutIsSentAgainAfterAReconnection)
{
    auto client = connectedClient();
    const auto k = key("reconnect");
    const auto target = "/key/" + k.toString();
    auto value = std::make_shared<Value>(reinterpret_cast<const uint8_t*>("r"), 1);
    value->id = 11;
    Outcome out;
    client->put(k, value, counting(out), time_point::max(), true);
    ASSERT_TRUE(runUntil([&] { return out.dones == 1; }));
    // A proxy without nodes counts as disconnected although it still answers. Losing it sends
    // nothing for the put; the resend comes with the change back to Connected.
    server->ipv4.good = 0;
    client->connectivityChanged();
    ASSERT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Disconnected; }));
    runFor(30ms);
    EXPECT_EQ(server->withTarget("POST", target).size(), 1u);
    server->ipv4.good = 2;
    client->connectivityChanged();
    ASSERT_TRUE(runUntil([&] { return server->withTarget("POST", target).size() == 2; }));
    EXPECT_EQ(server->withTarget("POST", target)[1].body, server->withTarget("POST", target)[0].body);
    EXPECT_EQ(out.dones, 1) << "a resend reports to nobody";
}

TEST_F(ProxyClientTest, CancelPutOfAnUnknownKey)
{
    auto client = connectedClient();
    // Asking about a key the client has not seen must leave no trace: no debug line, no request
    // and no record for the key.
    auto before = log.debugs.size();
    auto sent = server->requests.size();
    EXPECT_FALSE(client->cancelPut(key("never"), 1));
    EXPECT_TRUE(client->getPut(key("never")).empty());
    EXPECT_FALSE(client->getPut(key("never"), 1));
    EXPECT_TRUE(client->getLocal(key("never"), {}).empty());
    EXPECT_FALSE(client->getLocalById(key("never"), 1));
    EXPECT_EQ(log.debugs.size(), before);
    runFor(20ms);
    EXPECT_EQ(server->requests.size(), sent);
}

// ---- Done exactly once ----

TEST_F(ProxyClientTest, EveryOperationIsDoneOnceOnEveryPath)
{
    struct Case {
        const char* name;
        Script answer;
        bool ok;
    };
    // An empty script leaves the request to the server's normal answer. The others replace the
    // answer to everything except "/", so connectivity checks keep working while gets and puts
    // fail or wait.
    const std::vector<Case> cases {
        {"ok", {}, true},
        {"500", reply(500), false},
        {"close without reply", {Step::close()}, false},
        {"slow reply", Script {Step::pause(200ms)} + reply(200, valueLine(4, "s")), true},
    };
    auto client = connectedClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->handler = [&](const Recorded& r) -> std::optional<Script> {
            if (r.target != "/" && !c.answer.empty())
                return c.answer;
            return {};
        };
        Outcome got, put;
        get(*client, key(c.name), got);
        client->put(key(c.name), Value(reinterpret_cast<const uint8_t*>("v"), 1), counting(put), time_point::max(),
                    false);
        ASSERT_TRUE(runUntil([&] { return got.dones && put.dones; }));
        runFor(50ms);
        EXPECT_EQ(got.dones, 1);
        EXPECT_EQ(put.dones, 1);
        EXPECT_EQ(put.ok, c.ok);
        // The scripted answers are the same bytes for the get and the put, so the result of the
        // get is compared only where the server answers normally.
        if (c.answer.empty()) {
            EXPECT_TRUE(got.ok);
        }
        // The case that closes the connection makes the client treat the proxy as lost. The next
        // case starts when a new check has brought it back.
        runUntil([&] { return client->getStatus() == NodeStatus::Connected; });
    }

    // Operations that send nothing still end once.
    int pings = 0, queries = 0;
    client->pingNode({}, [&](bool ok) {
        EXPECT_FALSE(ok);
        pings++;
    });
    client->query(key("q"), {}, DoneCallbackSimple([&](bool ok) {
                      EXPECT_FALSE(ok);
                      queries++;
                  }),
                  Query {});
    runFor(30ms);
    EXPECT_EQ(pings, 1);
    EXPECT_EQ(queries, 1);
}

TEST_F(ProxyClientTest, StopAndDestructionEndOperationsInFlight)
{
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        auto client = connectedClient();
        server->handler = [&](const Recorded& r) -> std::optional<Script> {
            // The pause of 10s is longer than the 5s limit of runUntil(), so the done calls
            // awaited below cannot come from a reply; they have to come from stop() or the
            // destructor.
            if (r.target != "/")
                return Script {Step::pause(10s)};
            return {};
        };
        Outcome got, put, permanent;
        get(*client, key("slow"), got);
        client->put(key("slow"), Value(reinterpret_cast<const uint8_t*>("v"), 1), counting(put), time_point::max(),
                    false);
        Value p(reinterpret_cast<const uint8_t*>("p"), 1);
        p.id = 3;
        client->put(key("slow"), std::move(p), counting(permanent), time_point::max(), true);
        // Both POSTs have reached the server, so the operations are truly in flight and not just
        // queued when the client is stopped.
        ASSERT_TRUE(runUntil([&] { return server->withTarget("POST", "/key/" + key("slow").toString()).size() == 2; }));
        if (destroy)
            client.reset();
        else
            client->stop();
        ASSERT_TRUE(runUntil([&] { return got.dones && put.dones && permanent.dones; }));
        runFor(50ms);
        EXPECT_EQ(got.dones, 1);
        EXPECT_EQ(put.dones, 1);
        EXPECT_EQ(permanent.dones, 1);
        EXPECT_FALSE(got.ok || put.ok || permanent.ok);
        if (client) {
            // After stop, operations fail at once.
            Outcome late, latePut;
            get(*client, key("late"), late);
            client->put(key("late"), Value(reinterpret_cast<const uint8_t*>("v"), 1), counting(latePut),
                        time_point::max(), false);
            // No loop runs between these calls and the checks, so done was called before get() and
            // put() returned.
            EXPECT_EQ(late.dones, 1);
            EXPECT_EQ(latePut.dones, 1);
            EXPECT_FALSE(late.ok || latePut.ok);
            EXPECT_EQ(client->requestsInFlight(), 0u);
        }
        server->handler = nullptr;
    }
}

// ---- Faults of the plain reading ----

// Building a get or put that throws (here: the Host field of a server
// address holding a line break) still ends the operation, once.
TEST_F(ProxyClientTest, ThrowWhileBuildingStillCallsDoneOnce)
{
    auto client = makeClient("127.0.0.1:80\n");
    Outcome got, put;
    get(*client, key("t"), got);
    client->put(key("t"), Value(reinterpret_cast<const uint8_t*>("v"), 1), counting(put), time_point::max(), false);
    ASSERT_TRUE(runUntil([&] { return got.dones && put.dones; }));
    runFor(30ms);
    EXPECT_EQ(got.dones, 1);
    EXPECT_EQ(put.dones, 1);
    EXPECT_FALSE(got.ok || put.ok);
    EXPECT_TRUE(log.hasError("[proxy:client] [get " + key("t").toString() + "] error: "));
    EXPECT_TRUE(log.hasError("[proxy:client] [put " + key("t").toString() + "] error: "));
    // An operation that fails while its request is being built must not leave an entry in the
    // request table.
    EXPECT_EQ(client->requestsInFlight(), 0u);
}

// A resolver that already failed answers inside send(): the done handler
// runs there and must not find request_lock held. It fails for an unknown
// service on a literal address, or for a host name that does not resolve.
TEST_F(ProxyClientTest, CompletedResolverErrorDoesNotDeadlock)
{
    const std::vector<std::string> addresses {"127.0.0.1:no-such-service",
                                              "lorvane-test.invalid:" + std::to_string(server->port())};
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        // Errors of the first address would otherwise satisfy the wait for the second one.
        log.errors.clear();
        auto client = makeClient(address);
        // Waits for the first check to end, so that the client's resolver holds its error before
        // the get and the put are made.
        ASSERT_TRUE(runUntil([&] { return log.hasError("request failed for ipv6"); }))
            << ::testing::PrintToString(log.errors);
        runUntil([&] { return client->requestsInFlight() == 0; });
        Outcome got, put;
        // Runs on another thread so that a deadlock can be noticed from here. The callbacks write
        // to got and put, which stay alive because the future is waited for first.
        auto done = std::async(std::launch::async, [&] {
            get(*client, key("r"), got);
            client->put(key("r"), Value(reinterpret_cast<const uint8_t*>("v"), 1), counting(put), time_point::max(),
                        false);
        });
        if (done.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "get or put deadlocked inside send()";
            // The process has to end here: the destructor of a future from std::async waits for
            // its task, so returning from the test would hang on the deadlocked thread.
            std::_Exit(1);
        }
        ASSERT_TRUE(runUntil([&] { return got.dones && put.dones; }));
        EXPECT_FALSE(got.ok || put.ok);
        EXPECT_TRUE(log.hasError("[proxy:client] proxy request failed"));
    }
}

// Checks superseded before their replies arrive leave the request table.
TEST_F(ProxyClientTest, SupersededChecksLeaveTheRequestTable)
{
    // Each information reply is delayed by 100ms, which leaves time to start further checks while
    // one is still unanswered.
    server->handler = [&](const Recorded& r) -> std::optional<Script> {
        if (r.target == "/")
            return Script {Step::pause(100ms)} + reply(200, server->nodeInfo());
        return {};
    };
    auto client = makeClient(server->address());
    ASSERT_TRUE(runUntil([&] { return infoRequests() == 2; }));
    client->connectivityChanged();
    client->connectivityChanged();
    ASSERT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Connected; }));
    EXPECT_TRUE(runUntil([&] { return client->requestsInFlight() == 0; }));
    // Two requests were recorded before the two calls of connectivityChanged(), and each call adds
    // at least one.
    EXPECT_GE(infoRequests(), 4u);
}

// A redirect to another server does not carry the push token of a
// permanent put's body there.
TEST_F(ProxyClientTest, RedirectedPermanentPutLeavesThePushTokenBehind)
{
    // Runs on the same loop as the first server but listens on another port, which makes it a
    // different target for the redirect.
    ProxyTestServer other(ctx);
    auto client = connectedClient();
    client->setPushNotificationToken("secret-push-token");
    const auto k = key("moved");
    server->handler = [&](const Recorded& r) -> std::optional<Script> {
        if (r.method == "POST")
            return reply(302, {}, "Location: http://127.0.0.1:" + std::to_string(other.port()) + r.target + "\r\n");
        return {};
    };
    auto value = std::make_shared<Value>(reinterpret_cast<const uint8_t*>("v"), 1);
    value->id = 5;
    Outcome out;
    client->put(k, value, counting(out), time_point::max(), true);
    ASSERT_TRUE(runUntil([&] { return out.dones == 1; }));
    ASSERT_EQ(server->withTarget("POST", "/key/" + k.toString()).size(), 1u);
    // The last request the first server saw is the put, and its body does hold the token. This
    // shows that the token was really in use, so its absence at the second server means something.
    EXPECT_NE(server->requests.back().body.find("secret-push-token"), std::string::npos);
    ASSERT_EQ(other.requests.size(), 1u);
    EXPECT_EQ(other.requests[0].body.find("secret-push-token"), std::string::npos);
}

// ---- TLS ----

TEST_F(ProxyClientTest, WorksOverTlsWithTheServerCa)
{
    auto ca = crypto::generateIdentity("Proxy CA", {}, 2048, true);
    // Signed by the CA made above and issued for "localhost", the host name in the address given
    // to the client. The client is handed the CA certificate to check it against.
    auto id = crypto::generateIdentity("localhost", ca, 2048, false);
    asio::ssl::context tls(asio::ssl::context::tls_server);
    // This local name hides the key() helper, so the info hash below is made with InfoHash::get().
    auto key = id.first->serialize();
    auto chain = id.second->toString(true);
    tls.use_private_key(asio::buffer(key.data(), key.size()), asio::ssl::context::pem);
    tls.use_certificate_chain(asio::buffer(chain));
    server = std::make_unique<ProxyTestServer>(ctx, &tls);
    const auto k = InfoHash::get("tls");
    server->values[k.toString()] = {valueLine(8, "secure")};
    DhtProxyClient client(ca.second, {}, strand, "https://localhost:" + std::to_string(server->port()), "c",
                          log.logger, clock);
    ASSERT_TRUE(runUntil([&] { return client.getStatus(AF_INET) == NodeStatus::Connected; }, 20s));
    Outcome out;
    get(client, k, out);
    ASSERT_TRUE(runUntil([&] { return out.dones == 1; }, 10s));
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.batches, (std::vector<std::vector<Value::Id>> {{8}}));
}

// The listen side of the test server, which the listen tests build on: the
// long poll is held open, the subscriptions are answered and recorded.
TEST_F(ProxyClientTest, TestServerHoldsLongPollsAndAnswersSubscriptions)
{
    const std::string target = "/key/" + key("l").toString();
    auto resolver = std::make_shared<http::Resolver>(ctx, server->address());
    // Sends a raw request without going through the proxy client. The status stays -1 until the
    // request is done, which tells an open request from a finished one. The request is handed back
    // so that the caller can keep it and cancel it.
    auto send = [&](restinio::http_method_id_t method, const std::string& t, const std::string& body) {
        auto request = std::make_shared<http::Request>(ctx, resolver, t);
        request->set_method(method);
        request->set_body(body);
        auto status = std::make_shared<int>(-1);
        request->add_on_done_callback([status](const http::Response& r) { *status = static_cast<int>(r.status_code); });
        request->send();
        return std::make_pair(request, status);
    };
    auto poll = send(restinio::http_method_get(), target + "/listen", "");
    auto sub = send(restinio::http_method_subscribe(), target, "{\"key\":\"x\"} ");
    auto unsub = send(restinio::http_method_unsubscribe(), target, "{}");
    ASSERT_TRUE(runUntil([&] { return *sub.second == 200 && *unsub.second == 200; }));
    runFor(100ms);
    EXPECT_EQ(*poll.second, -1) << "the long poll stays open";
    ASSERT_EQ(server->withTarget("SUBSCRIBE", target).size(), 1u);
    EXPECT_EQ(server->withTarget("SUBSCRIBE", target)[0].body, "{\"key\":\"x\"} ");
    EXPECT_EQ(server->withTarget("GET", target + "/listen").size(), 1u);
    EXPECT_EQ(server->withTarget("UNSUBSCRIBE", target).size(), 1u);
    poll.first->cancel();
    // Cancelling also ends the request through its done callback, so the status leaves -1 although
    // the server sent no complete reply.
    ASSERT_TRUE(runUntil([&] { return *poll.second != -1; }));
}

// ---- Listen ----

// What one caller's listen was told, in order.
struct Heard {
    // The ids of one call together with its expired flag. Order matters to the tests: an expiry
    // must come after the value it ends.
    std::vector<std::pair<std::vector<Value::Id>, bool>> batches;

    // The callback holds a pointer to this object, so a Heard must stay in place and outlive the
    // listen it is given to. Returning false refuses further values.
    ValueCallback callback(bool goOn = true)
    {
        return [this, goOn](const std::vector<std::shared_ptr<Value>>& values, bool expired) {
            std::vector<Value::Id> ids;
            for (const auto& v : values)
                ids.push_back(v->id);
            batches.emplace_back(ids, expired);
            return goOn;
        };
    }
    // Joins the batches that carry the given flag, in order of arrival, for tests that do not care
    // how the values were grouped.
    std::vector<Value::Id> ids(bool expired) const
    {
        std::vector<Value::Id> all;
        for (const auto& b : batches)
            if (b.second == expired)
                all.insert(all.end(), b.first.begin(), b.first.end());
        return all;
    }
};

using Ids = std::vector<Value::Id>;

std::string listenTarget(const InfoHash& k) { return "/key/" + k.toString() + "/listen"; }

// A long poll that the server holds open after these chunks.
Script heldPoll(const std::vector<std::string>& pieces, std::chrono::milliseconds gap = 20ms)
{
    Script s {Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")};
    for (const auto& p : pieces) {
        s.push_back(Step::pause(gap));
        s.push_back(Step::send(proxy_test::chunk(p)));
    }
    return s;
}

// The notice that ends a value is the value's own line with "expired" set to true.
std::string expiredLine(Value::Id id, const std::string& data)
{
    auto json = parse(valueLine(id, data));
    json["expired"] = true;
    return compact(json);
}

// Scripts the long polls of one key.
void answerPolls(ProxyTestServer& server, const InfoHash& k, std::vector<std::string> pieces)
{
    const auto target = listenTarget(k);
    // Copies the target and the pieces, as the handler is called long after this function has
    // returned. A later poll of the same key gets the whole script again.
    server.handler = [target, pieces](const Recorded& r) -> std::optional<Script> {
        if (r.method == "GET" && r.target == target)
            return heldPoll(pieces);
        return std::nullopt;
    };
}

TEST_F(ProxyClientTest, ListensWithTheSameWhereShareOneLongPoll)
{
    auto client = connectedClient();
    const auto k = key("shared");
    answerPolls(*server, k, {valueLine(5, "a") + "\n" + valueLine(6, "b") + "\n"});
    Heard first, second, third;
    // Both listens ask the same query but filter differently. The server sends 5 and 6 on the one
    // poll, and each caller is told about its own.
    auto t1 = client->listen(k, first.callback(), Value::IdFilter(5), Where().id(5));
    auto t2 = client->listen(k, second.callback(), Value::IdFilter(6), Where().id(5));
    ASSERT_TRUE(runUntil([&] { return !first.batches.empty(); }));
    runFor(50ms);
    EXPECT_EQ(server->withTarget("GET", listenTarget(k)).size(), 1u) << "the second query is satisfied by the first";
    EXPECT_NE(t1, 0u);
    EXPECT_NE(t2, 0u);
    EXPECT_NE(t1, t2);
    EXPECT_EQ(first.ids(false), Ids {5});
    EXPECT_EQ(second.ids(false), Ids {6}) << "each caller's own filter applies";

    // A query that no held query satisfies gets a long poll of its own.
    auto t3 = client->listen(k, third.callback(), {}, {});
    EXPECT_NE(t3, 0u);
    ASSERT_TRUE(runUntil([&] { return server->withTarget("GET", listenTarget(k)).size() == 2; }));
    ASSERT_TRUE(runUntil([&] { return third.ids(false).size() == 2; }));
    EXPECT_EQ(client->requestsInFlight(), 2u);
    const auto poll = server->withTarget("GET", listenTarget(k))[0];
    EXPECT_EQ(poll.field("Accept"), "*/*");
    EXPECT_EQ(poll.field("Content-Type"), "application/json");
    EXPECT_TRUE(poll.body.empty());
}

TEST_F(ProxyClientTest, LongPollLinesAddExpireAndSkipRepeats)
{
    auto client = connectedClient();
    const auto k = key("lines");
    // 1 and 2 arrive, 2 again with equal content, then 1 expires.
    answerPolls(*server, k,
                {valueLine(1, "a") + "\n", valueLine(2, "b") + "\n" + valueLine(2, "b") + "\n",
                 expiredLine(1, "a") + "\n"});
    Heard heard;
    ASSERT_NE(client->listen(k, heard.callback(), {}, {}), 0u);
    ASSERT_TRUE(runUntil([&] { return !heard.ids(true).empty(); }));
    runFor(50ms);
    EXPECT_EQ(heard.ids(false), (Ids {1, 2}));
    EXPECT_EQ(heard.ids(true), Ids {1});
    // One batch for value 1, one for value 2 and one for the expiry. The repeated line of value 2
    // arrives with the same content and adds nothing.
    ASSERT_EQ(heard.batches.size(), 3u);
    EXPECT_EQ(heard.batches.back(), std::make_pair(Ids {1}, true)) << "the expiry comes last";
    // The local store follows the stream: value 1 has gone with its expiry and value 2 remains.
    EXPECT_EQ(client->getLocal(k, {}).size(), 1u);
    EXPECT_EQ(client->getLocalById(k, 2)->id, 2u);
}

TEST_F(ProxyClientTest, LineAfterAnEmptyObjectWaitsForTheNextChunk)
{
    auto client = connectedClient();
    const auto k = key("keepalive");
    const auto target = listenTarget(k);
    server->handler = [&](const Recorded& r) -> std::optional<Script> {
        if (r.method != "GET" || r.target != target)
            return std::nullopt;
        return Script {Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
                       Step::send(proxy_test::chunk("{}\n" + valueLine(3, "c") + "\n")), Step::pause(400ms),
                       Step::send(proxy_test::chunk(valueLine(4, "d") + "\n"))};
    };
    Heard heard;
    ASSERT_NE(client->listen(k, heard.callback(), {}, {}), 0u);
    // Long enough for the first chunk to arrive and shorter than the pause of 400ms before the
    // second. Value 3 is handed out when the chunk with value 4 comes in.
    runFor(250ms);
    EXPECT_TRUE(heard.batches.empty()) << "the value line waits behind the empty object";
    ASSERT_TRUE(runUntil([&] { return heard.ids(false).size() == 2; }));
    EXPECT_EQ(heard.ids(false), (Ids {3, 4}));
}

TEST_F(ProxyClientTest, CancelledLongPollEndsAMinuteLater)
{
    auto client = connectedClient();
    const auto k = key("expire");
    answerPolls(*server, k, {valueLine(1, "a") + "\n"});
    Heard heard;
    auto token = client->listen(k, heard.callback(), {}, {});
    ASSERT_TRUE(runUntil([&] { return !heard.batches.empty(); }));
    const auto sent = server->requests.size();
    EXPECT_TRUE(client->cancelListen(k, token));
    // The token was used up by the first call, though the poll behind it goes on.
    EXPECT_FALSE(client->cancelListen(k, token));
    runFor(50ms);
    EXPECT_EQ(server->requests.size(), sent) << "nothing is sent at once";
    EXPECT_EQ(client->requestsInFlight(), 1u) << "the long poll still runs";

    // Listening again within the minute finds the poll and its values.
    Heard again;
    auto back = client->listen(k, again.callback(), {}, {});
    runFor(30ms);
    // The value comes from what the client already holds; the server is not asked again, as the
    // unchanged number of polls shows.
    EXPECT_EQ(again.ids(false), Ids {1});
    EXPECT_EQ(server->withTarget("GET", listenTarget(k)).size(), 1u);
    // The minute starts anew with this cancel: the poll still runs 59 seconds after it and is
    // ended once the minute has passed.
    client->cancelListen(k, back);

    clock->advance(59s);
    runFor(50ms);
    EXPECT_EQ(client->requestsInFlight(), 1u);
    clock->advance(2s);
    // The expired poll is cancelled: it leaves the table though the server
    // would hold it open.
    ASSERT_TRUE(runUntil([&] { return client->requestsInFlight() == 0; }));
    EXPECT_EQ(server->requests.size(), sent);
    EXPECT_TRUE(client->getLocal(k, {}).empty());
    EXPECT_FALSE(client->cancelListen(k, token)) << "the key's record is gone";
}

TEST_F(ProxyClientTest, ExpiryKeepsTheKeyOfAPermanentPut)
{
    auto client = connectedClient();
    const auto k = key("kept");
    const auto target = "/key/" + k.toString();
    auto value = std::make_shared<Value>(reinterpret_cast<const uint8_t*>("p"), 1);
    value->id = 7;
    Outcome out;
    client->put(k, value, counting(out), time_point::max(), true);
    ASSERT_TRUE(runUntil([&] { return out.dones == 1 && out.ok; }));
    Heard heard;
    // The listen shares the record of the key with the put made above. When the listen ends, the
    // record has to stay for as long as the put needs it.
    auto token = client->listen(k, heard.callback(), {}, {});
    ASSERT_NE(token, 0u);
    runFor(30ms);
    client->cancelListen(k, token);
    clock->advance(61s);
    ASSERT_TRUE(runUntil([&] { return client->requestsInFlight() == 0; }));
    EXPECT_EQ(client->getPut(k, 7), value) << "a put reported stored is kept";
    // The 61 seconds already passed only add to the time since the put, so 22 hours more are
    // enough for the refresh.
    clock->advance(22h);
    ASSERT_TRUE(runUntil([&] { return server->withTarget("POST", target).size() == 2; }))
        << "and still refreshed";
}

// A line that never ends ends the long poll, not the listen: a restart sends
// it again.
TEST_F(ProxyClientTest, EndlessLineEndsTheLongPoll)
{
    auto client = connectedClient();
    const auto k = key("endless-poll");
    const std::string piece(256 * 1024, 'x');
    std::vector<std::string> pieces {valueLine(1, "a") + "\n"};
    for (int i = 0; i < 64; i++)
        pieces.push_back(piece);
    const auto target = listenTarget(k);
    server->handler = [&](const Recorded& r) -> std::optional<Script> {
        // The server records a request before it asks the handler, so the count is 1 for the first
        // poll, which gets the endless line. The second poll is simply held open.
        if (r.method == "GET" && r.target == target)
            return server->withTarget("GET", target).size() == 1 ? heldPoll(pieces, 0ms) : heldPoll({});
        return std::nullopt;
    };
    Heard heard;
    auto token = client->listen(k, heard.callback(), {}, {});
    ASSERT_TRUE(runUntil([&] { return log.hasError("line too long"); }, 10s));
    ASSERT_TRUE(runUntil([&] { return client->requestsInFlight() == 0; }));
    EXPECT_EQ(heard.ids(false), Ids {1});
    EXPECT_EQ(client->getStatus(), NodeStatus::Connected);

    server->ipv4.good = 0;
    client->connectivityChanged();
    ASSERT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Disconnected; }));
    server->ipv4.good = 2;
    client->connectivityChanged();
    ASSERT_TRUE(runUntil([&] { return server->withTarget("GET", target).size() == 2; }));
    // The token given out before the poll failed is still valid after the poll was sent again.
    EXPECT_TRUE(client->cancelListen(k, token));
}

// A caller's callback may call back into the client while it is handed the
// values the key's listen already holds.
TEST_F(ProxyClientTest, ListenCallbackMayCallTheClient)
{
    auto client = connectedClient();
    const auto k = key("reentrant");
    answerPolls(*server, k, {valueLine(1, "a") + "\n"});
    Heard first;
    auto t1 = client->listen(k, first.callback(), {}, {});
    ASSERT_TRUE(runUntil([&] { return !first.batches.empty(); }));

    // A deadlock cannot be undone: the watchdog ends the binary.
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    // listen() hands the held values to the callback before it returns, so a deadlock would block
    // this thread inside the call. The watch therefore has to be kept by another thread.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, 10s, [&] { return finished; })) {
            fprintf(stderr, "listen deadlocked on a callback that called the client\n");
            std::_Exit(1);
        }
    });
    std::vector<Value::Id> seen;
    bool cancelled = false;
    // Starts at 1 so that the 0 expected later proves the callback really asked the client.
    size_t puts = 1;
    auto t2 = client->listen(
        k,
        ValueCallback([&](const std::vector<std::shared_ptr<Value>>& values, bool) {
            for (const auto& v : values)
                seen.push_back(v->id);
            puts = client->getPut(k).size();
            // Cancels the first listen from inside the second one's callback. The second listen
            // must survive this, which the last check of the test confirms with its token.
            cancelled = client->cancelListen(k, t1);
            return true;
        }),
        {}, {});
    // One that refuses the held values gets no listen.
    auto t3 = client->listen(
        k, ValueCallback([&](const std::vector<std::shared_ptr<Value>>&, bool) { return false; }), {}, {});
    {
        // Set under the mutex the watchdog waits with. Otherwise the notice could fall between its
        // look at the flag and its wait, and the join would last until the time limit.
        std::lock_guard<std::mutex> lock(m);
        finished = true;
    }
    cv.notify_one();
    watchdog.join();
    EXPECT_NE(t2, 0u);
    EXPECT_EQ(seen, Ids {1});
    EXPECT_EQ(puts, 0u);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(t3, 0u);
    EXPECT_TRUE(client->cancelListen(k, t2));
}

// A listen cancelled from another caller's callback hears nothing more,
// even of a batch that arrived for both.
TEST_F(ProxyClientTest, ListenCancelledInsideACallbackHearsNothingMore)
{
    auto client = connectedClient();
    const auto k = key("cancel-inside");
    answerPolls(*server, k, {valueLine(1, "a") + "\n", valueLine(2, "b") + "\n"});
    Heard second;
    // Declared ahead of the first listen because its callback refers to it. The real token is
    // stored before the loop runs again, so the callback finds it when the first value arrives.
    size_t t2 = 0;
    std::vector<Value::Id> first;
    auto t1 = client->listen(
        k,
        ValueCallback([&](const std::vector<std::shared_ptr<Value>>& values, bool) {
            for (const auto& v : values)
                first.push_back(v->id);
            client->cancelListen(k, t2);
            return true;
        }),
        {}, {});
    t2 = client->listen(k, second.callback(), {}, {});
    ASSERT_NE(t1, 0u);
    ASSERT_NE(t2, 0u);
    ASSERT_TRUE(runUntil([&] { return first.size() == 2; }));
    runFor(30ms);
    EXPECT_EQ(first, (Ids {1, 2}));
    // Value 1 arrived for both listens, but the first callback ran first and cancelled the second,
    // which must then be left out of the same delivery.
    EXPECT_TRUE(second.batches.empty());
}

// ---- Push ----

class ProxyPushTest : public ProxyClientTest {
protected:
    // With a push token set, listen() sends a SUBSCRIBE request instead of opening a long poll.
    // The token is set after connecting, so it has to be there before the first listen.
    std::unique_ptr<DhtProxyClient> pushClient()
    {
        auto client = connectedClient();
        client->setPushNotificationToken("tok");
        client->setPushNotificationTopic("topic");
        client->setPushNotificationPlatform("android");
        return client;
    }
    size_t subscriptions(const InfoHash& k) const { return server->withTarget("SUBSCRIBE", "/key/" + k.toString()).size(); }
    Json::Value subscription(const InfoHash& k, size_t i) const
    {
        // at() throws for a subscription that was not sent, which ends the test with a failure
        // instead of reading past the list.
        return parse(server->withTarget("SUBSCRIBE", "/key/" + k.toString()).at(i).body);
    }
};

TEST_F(ProxyPushTest, SubscriptionIsRenewedOnTimeoutAndEvery22Hours)
{
    auto client = pushClient();
    const auto k = key("subscribe");
    Heard heard;
    ASSERT_NE(client->listen(k, heard.callback(), {}, {}), 0u);
    ASSERT_TRUE(runUntil([&] { return subscriptions(k) == 1; }));
    auto body = subscription(k, 0);
    EXPECT_EQ(members(body), (std::vector<std::string> {"client_id", "key", "platform", "session_id", "topic"}));
    EXPECT_EQ(body["key"].asString(), "tok");
    EXPECT_EQ(body["client_id"].asString(), "client-7");
    EXPECT_EQ(body["session_id"].asString(), client->sessionId());
    // A push subscription replaces the long poll: none is opened beside it.
    EXPECT_TRUE(server->withTarget("GET", listenTarget(k)).empty());

    clock->advance(1h);
    // A timeout notice for the key asks for a renewal now. The renewal differs from the first
    // subscription by the added "refresh" member.
    client->pushNotificationReceived({{"timeout", k.toString()}});
    ASSERT_TRUE(runUntil([&] { return subscriptions(k) == 2; }));
    EXPECT_TRUE(subscription(k, 1)["refresh"].asBool());
    EXPECT_EQ(subscription(k, 1)["key"].asString(), "tok");

    // The next renewal comes 22 hours after the last one.
    clock->advance(22h - 1s);
    runFor(50ms);
    EXPECT_EQ(subscriptions(k), 2u);
    clock->advance(1s);
    ASSERT_TRUE(runUntil([&] { return subscriptions(k) == 3; }));
    EXPECT_TRUE(subscription(k, 2)["refresh"].asBool());
    clock->advance(22h);
    ASSERT_TRUE(runUntil([&] { return subscriptions(k) == 4; }));
}

TEST_F(ProxyPushTest, ValueNoticesFetchAndExpire)
{
    auto client = pushClient();
    const auto k = key("notices");
    Heard a, b;
    // Two remote listens: the second query is not satisfied by the first.
    ASSERT_NE(client->listen(k, b.callback(), Value::IdFilter(2), Where().id(2)), 0u);
    // The narrow query comes first and the open one second. In the other order the open query
    // would satisfy the narrow one and both would share a subscription.
    ASSERT_NE(client->listen(k, a.callback(), {}, {}), 0u);
    ASSERT_TRUE(runUntil([&] { return subscriptions(k) == 2; }));

    // "key" without "exp" fetches the key.
    server->values[k.toString()] = {valueLine(1, "a"), valueLine(2, "b")};
    client->pushNotificationReceived({{"key", k.toString()}, {"t", "1000"}});
    ASSERT_TRUE(runUntil([&] { return a.ids(false).size() == 2 && b.ids(false).size() == 1; }));
    EXPECT_EQ(server->withTarget("GET", "/key/" + k.toString()).size(), 2u) << "one get per remote listen";

    // Again, once the server dropped 1: only 1 goes.
    server->values[k.toString()] = {valueLine(2, "b")};
    client->pushNotificationReceived({{"key", k.toString()}, {"t", "2000"}});
    ASSERT_TRUE(runUntil([&] { return !a.ids(true).empty(); }));
    runFor(50ms);
    EXPECT_EQ(a.ids(true), Ids {1});
    EXPECT_TRUE(b.ids(true).empty());

    // "exp" removes that value from every listener.
    client->pushNotificationReceived({{"key", k.toString()}, {"exp", "2"}, {"t", "3000"}});
    // This notice names the value itself, so both listens are told at once and the local store
    // ends up empty.
    ASSERT_TRUE(runUntil([&] { return a.ids(true).size() == 2 && b.ids(true).size() == 1; }));
    EXPECT_EQ(a.ids(true), (Ids {1, 2}));
    EXPECT_EQ(b.ids(true), Ids {2});
    EXPECT_TRUE(client->getLocal(k, {}).empty());
}

TEST_F(ProxyPushTest, NoticesThatChangeNothing)
{
    const auto k = key("nothing");
    struct Case {
        const char* name;
        std::map<std::string, std::string> notice;
        const char* error; // empty: none
    };
    // Every notice here is refused or ignored, so no request goes out and the listener hears
    // nothing. The notice for another session is normal and leaves no error; the others each log
    // one. A "vid" beside "timeout" names a permanent put, and none was made.
    const std::vector<Case> cases {
        {"another session", {{"s", "other"}, {"key", k.toString()}}, ""},
        {"timeout of a value id not put", {{"timeout", k.toString()}, {"vid", "999"}}, "[proxy:client] [push] receive error"},
        {"vid not a number", {{"timeout", k.toString()}, {"vid", "x"}}, "[proxy:client] [push] receive error"},
        {"unknown key", {{"key", key("other").toString()}}, "[proxy:client] [push] receive error"},
        {"no key", {{"t", "5"}}, "[proxy:client] [push] receive error"},
        {"exp not a number", {{"key", k.toString()}, {"exp", "1,x"}}, "[proxy:client] [push] receive error"},
    };
    // With no good nodes the proxy counts as disconnected, so the Connected status seen after the
    // first notice can only come from the notice: its arrival shows that the proxy can reach this
    // client.
    server->ipv4.good = 0;
    auto client = makeClient(server->address());
    ASSERT_TRUE(runUntil([&] { return infoRequests() >= 2 && client->requestsInFlight() == 0; }));
    client->setPushNotificationToken("tok");
    Heard heard;
    ASSERT_NE(client->listen(k, heard.callback(), {}, {}), 0u);
    ASSERT_TRUE(runUntil([&] { return subscriptions(k) == 1 && client->requestsInFlight() == 0; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.errors.clear();
        const auto sent = server->requests.size();
        client->pushNotificationReceived(c.notice);
        EXPECT_EQ(client->getStatus(AF_INET), NodeStatus::Connected);
        EXPECT_EQ(client->getStatus(AF_INET6), NodeStatus::Connected);
        runFor(50ms);
        EXPECT_EQ(server->requests.size(), sent);
        EXPECT_TRUE(heard.batches.empty());
        if (*c.error)
            EXPECT_TRUE(log.hasError(c.error));
        else
            EXPECT_TRUE(log.errors.empty());
    }
    EXPECT_TRUE(LogCapture::has(log.debugs, "[proxy:client] [push] ignoring push for other session"));
}

TEST_F(ProxyPushTest, ExpiredSubscriptionIsUnsubscribed)
{
    auto client = pushClient();
    const auto k = key("unsubscribe");
    Heard heard;
    auto token = client->listen(k, heard.callback(), {}, {});
    ASSERT_TRUE(runUntil([&] { return subscriptions(k) == 1 && client->requestsInFlight() == 0; }));
    client->cancelListen(k, token);
    runFor(30ms);
    // Cancelling sends nothing at once, as with a long poll. The subscription is kept for a minute
    // in case somebody listens again, and the UNSUBSCRIBE goes out when that minute is over.
    EXPECT_TRUE(server->withTarget("UNSUBSCRIBE", "/key/" + k.toString()).empty());
    clock->advance(61s);
    ASSERT_TRUE(runUntil([&] { return server->withTarget("UNSUBSCRIBE", "/key/" + k.toString()).size() == 1; }));
    auto body = parse(server->withTarget("UNSUBSCRIBE", "/key/" + k.toString())[0].body);
    EXPECT_EQ(members(body), (std::vector<std::string> {"client_id", "key"}));
    EXPECT_EQ(body["key"].asString(), "tok");
    EXPECT_EQ(body["client_id"].asString(), "client-7");
    ASSERT_TRUE(runUntil([&] { return client->requestsInFlight() == 0; }));
    // No renewal for a listen that ended.
    clock->advance(22h);
    runFor(50ms);
    EXPECT_EQ(subscriptions(k), 1u);
}

// ---- Reconnection ----

TEST_F(ProxyClientTest, ReconnectionSendsEveryLongPollAgainUnderTheSameTokens)
{
    auto client = connectedClient();
    const auto k1 = key("again-1"), k2 = key("again-2");
    server->handler = [&](const Recorded& r) -> std::optional<Script> {
        if (r.method == "GET" && (r.target == listenTarget(k1) || r.target == listenTarget(k2))) {
            // Each poll announces a value of its own, numbered by poll.
            static_cast<void>(r);
            // The count includes the poll being answered, so the first poll of each key announces
            // value 1 and the second value 2. A list of 1 and 2 then proves that the listener was
            // moved to the new poll.
            auto n = server->withTarget("GET", r.target).size();
            return heldPoll({valueLine(n, "v" + std::to_string(n)) + "\n"});
        }
        return std::nullopt;
    };
    Heard h1, h2;
    auto t1 = client->listen(k1, h1.callback(), {}, {});
    auto t2 = client->listen(k2, h2.callback(), {}, {});
    ASSERT_TRUE(runUntil([&] { return h1.ids(false) == Ids {1} && h2.ids(false) == Ids {1}; }));

    server->ipv4.good = 0;
    client->connectivityChanged();
    ASSERT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Disconnected; }));
    server->ipv4.good = 2;
    client->connectivityChanged();
    ASSERT_TRUE(runUntil([&] { return h1.ids(false) == (Ids {1, 2}) && h2.ids(false) == (Ids {1, 2}); }));
    EXPECT_EQ(server->withTarget("GET", listenTarget(k1)).size(), 2u);
    EXPECT_EQ(server->withTarget("GET", listenTarget(k2)).size(), 2u);
    // Two requests, one poll per key. If the old polls were left running there would be four.
    ASSERT_TRUE(runUntil([&] { return client->requestsInFlight() == 2; })) << "the old polls were cancelled";
    EXPECT_TRUE(client->cancelListen(k1, t1));
    EXPECT_TRUE(client->cancelListen(k2, t2));
}

TEST_F(ProxyPushTest, ReconnectionRenewsOnlyFailedSubscriptions)
{
    auto client = pushClient();
    const auto failing = key("failing"), fine = key("fine");
    server->handler = [&](const Recorded& r) -> std::optional<Script> {
        // Only the first subscription to this key fails; the one sent after the reconnection finds
        // a count of 2 and gets the normal answer.
        if (r.method == "SUBSCRIBE" && r.target == "/key/" + failing.toString() && subscriptions(failing) == 1)
            return reply(500);
        return std::nullopt;
    };
    Heard a, b;
    ASSERT_NE(client->listen(failing, a.callback(), {}, {}), 0u);
    ASSERT_NE(client->listen(fine, b.callback(), {}, {}), 0u);
    ASSERT_TRUE(runUntil([&] {
        return subscriptions(failing) == 1 && subscriptions(fine) == 1 && client->requestsInFlight() == 0;
    }));
    EXPECT_TRUE(log.hasError("failed with code=500"));

    server->ipv4.good = 0;
    client->connectivityChanged();
    ASSERT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Disconnected; }));
    server->ipv4.good = 2;
    client->connectivityChanged();
    ASSERT_TRUE(runUntil([&] { return subscriptions(failing) == 2; }));
    runFor(50ms);
    EXPECT_TRUE(subscription(failing, 1)["refresh"].asBool());
    // A subscription the server accepted lives on at the server, so a reconnection does not repeat
    // it.
    EXPECT_EQ(subscriptions(fine), 1u);
    EXPECT_TRUE(server->withTarget("GET", listenTarget(fine)).empty());
}

TEST_F(ProxyClientTest, StopCancelsEveryListen)
{
    auto client = connectedClient();
    const auto k = key("stop");
    Heard heard;
    ASSERT_NE(client->listen(k, heard.callback(), {}, {}), 0u);
    ASSERT_TRUE(runUntil([&] { return client->requestsInFlight() == 1 && !server->withTarget("GET", listenTarget(k)).empty(); }));
    client->stop();
    // Checked before the loop runs again: stop() itself takes the open poll out of the request
    // table.
    EXPECT_EQ(client->requestsInFlight(), 0u);
    EXPECT_EQ(client->listen(k, heard.callback(), {}, {}), 0u);
    runFor(50ms);
}

// ---- Status and proxy node id reported ----

using Statuses = std::pair<NodeStatus, NodeStatus>;

// Status callbacks hear each change of either family's status, without a
// lock of the client held, and nothing after stop.
TEST_F(ProxyClientTest, StatusCallbacksHearEachChange)
{
    auto client = makeClient(server->address());
    std::vector<Statuses> heard;
    client->addOnStateChangeCallback([&](DhtNodeStatus s) {
        client->getStatus();
        heard.emplace_back(s.ipv4, s.ipv6);
    });
    ASSERT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Connected; }));
    runUntil([&] { return client->requestsInFlight() == 0; });
    runFor(20ms);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), Statuses(NodeStatus::Connecting, NodeStatus::Connecting)) << "the first check";
    EXPECT_EQ(heard.back(), Statuses(NodeStatus::Connected, NodeStatus::Disconnected))
        << "the server listens on IPv4 only";
    for (size_t i = 1; i < heard.size(); i++)
        EXPECT_NE(heard[i], heard[i - 1]) << "only changes, at " << i;

    // A request that gets no answer: the proxy counts as lost.
    heard.clear();
    server->handler = [&](const Recorded& r) -> std::optional<Script> {
        if (r.target != "/")
            return Script {Step::close()};
        return std::nullopt;
    };
    Outcome lost;
    get(*client, key("lost"), lost);
    // The status is still Connected when the get is sent, so it cannot show the loss by itself.
    // Waiting for done as well makes sure that the loss and the recovery both happened.
    ASSERT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Connected && lost.dones == 1; }));
    runFor(20ms);
    ASSERT_FALSE(heard.empty());
    // One lost request marks both families as disconnected in a single change, whichever family it
    // used.
    EXPECT_EQ(heard.front(), Statuses(NodeStatus::Disconnected, NodeStatus::Disconnected));
    EXPECT_EQ(heard.back(), Statuses(NodeStatus::Connected, NodeStatus::Disconnected));

    // A push notice makes both families connected.
    heard.clear();
    // The notice is ignored because of its session, but its arrival still shows that the proxy is
    // alive and so sets both families to Connected.
    client->pushNotificationReceived({{"s", "another session"}});
    runFor(20ms);
    EXPECT_EQ(heard, (std::vector<Statuses> {{NodeStatus::Connected, NodeStatus::Connected}}));

    heard.clear();
    // Starts a check, which would change the status. stop() follows before the loop can run, so no
    // report of that change may come out.
    client->connectivityChanged();
    client->stop();
    runFor(50ms);
    EXPECT_TRUE(heard.empty()) << "nothing after stop";
}

TEST_F(ProxyClientTest, NodeIdCallbacksHearEachNewId)
{
    auto client = makeClient(server->address());
    std::vector<InfoHash> ids;
    client->addOnNodeIdChangedCallback([&](const InfoHash& id) {
        // The new id is already stored when the callback runs, so a callback that asks the client
        // gets the same answer.
        EXPECT_EQ(client->getNodeId(), id);
        ids.push_back(id);
    });
    ASSERT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Connected; }));
    runUntil([&] { return client->requestsInFlight() == 0; });
    runFor(20ms);
    EXPECT_EQ(ids, std::vector<InfoHash> {InfoHash(std::string(40, 'a'))}) << "two replies, one id";
    server->node_id = std::string(40, 'b');
    client->connectivityChanged();
    ASSERT_TRUE(runUntil([&] { return ids.size() == 2; }));
    EXPECT_EQ(ids.back(), InfoHash(std::string(40, 'b')));
}

// ---- Quiet and hostile servers ----

// A held long poll or subscription is quiet, not lost: no response deadline
// ends it, so nothing is sent again. The deadline of the other requests is
// made short here, and the stream stays silent three times as long.
TEST_F(ProxyClientTest, QuietStreamsOutliveTheResponseDeadline)
{
    for (bool push : {false, true}) {
        SCOPED_TRACE(push ? "subscription" : "long poll");
        server = std::make_unique<ProxyTestServer>(ctx);
        server->handler = [&](const Recorded& r) -> std::optional<Script> {
            if (r.method == "SUBSCRIBE")
                return Script {Step::send(proxy_test::CHUNKED_HEAD)};
            return std::nullopt;
        };
        auto client = makeClient(server->address());
        // This deadline runs on real time: nothing moves the manual clock in this test, and the
        // slow get further down still ends.
        client->setRequestTimeout(1s);
        ASSERT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Connected; }));
        runUntil([&] { return client->requestsInFlight() == 0; });
        runFor(20ms);
        // Setting the token only in the second round is what turns the listen from a long poll
        // into a subscription.
        if (push)
            client->setPushNotificationToken("tok");
        const auto k = key("quiet");
        const auto target = "/key/" + k.toString();
        const std::string stream_method = push ? "SUBSCRIBE" : "GET";
        const std::string stream_target = push ? target : listenTarget(k);
        Heard heard;
        ASSERT_NE(client->listen(k, heard.callback(), {}, {}), 0u);
        auto value = std::make_shared<Value>(reinterpret_cast<const uint8_t*>("p"), 1);
        value->id = 5;
        Outcome put;
        client->put(k, value, counting(put), time_point::max(), true);
        // Taken after the streams are started and compared after the silence: a stream mistaken
        // for a dead one would start a check and raise this count.
        const size_t infos = infoRequests();

        runFor(3s);
        EXPECT_EQ(put.dones, 1);
        EXPECT_TRUE(put.ok);
        EXPECT_EQ(server->withTarget(stream_method, stream_target).size(), 1u) << "one stream";
        EXPECT_EQ(server->withTarget("POST", target).size(), 1u) << "one POST";
        EXPECT_EQ(infoRequests(), infos) << "no check for a lost proxy";
        EXPECT_EQ(client->getStatus(AF_INET), NodeStatus::Connected);
        EXPECT_EQ(client->requestsInFlight(), 1u) << "the stream is still open";

        if (!push) {
            // A reply that waits for an answer keeps the deadline.
            server->handler = [&](const Recorded& r) -> std::optional<Script> {
                if (r.method == "GET" && r.target == target)
                    return Script {Step::pause(3s)} + reply(200);
                return std::nullopt;
            };
            Outcome slow;
            get(*client, k, slow);
            ASSERT_TRUE(runUntil([&] { return slow.dones == 1; }, 10s));
            EXPECT_FALSE(slow.ok) << "no answer within the deadline";
        }
    }
}

// Nesting deeper than the JSON reader's limit makes it throw: such a reply
// fails like any reply that does not parse, and every operation ends once.
TEST_F(ProxyClientTest, DeeplyNestedRepliesFailCleanly)
{
    // JsonCpp's reader allows 1000 levels by default, so 1001 brackets go one level past the
    // limit.
    const std::string deep = std::string(1001, '[') + std::string(1001, ']');
    server->handler = [&](const Recorded& r) -> std::optional<Script> {
        if ((r.method == "GET" && r.target == "/") || r.method == "POST")
            return reply(200, deep);
        if (r.method == "GET")
            return chunked({deep + "\n"});
        return std::nullopt;
    };
    auto client = makeClient(server->address());
    // One request and not two: a reply that cannot be read gives no local address, so there is no
    // change that would ask again at once.
    ASSERT_TRUE(runUntil([&] { return infoRequests() == 1 && client->requestsInFlight() == 0; }));
    runFor(20ms);
    EXPECT_EQ(client->getStatus(), NodeStatus::Disconnected) << "an information reply that does not parse";
    EXPECT_FALSE(client->getNodeId());

    const auto k = key("deep");
    Outcome put, got;
    client->put(k, std::make_shared<Value>(reinterpret_cast<const uint8_t*>("d"), 1), counting(put),
                time_point::max(), true);
    get(*client, k, got);
    ASSERT_TRUE(runUntil([&] { return put.dones && got.dones; }));
    runFor(50ms);
    EXPECT_EQ(put.dones, 1);
    // The success of a put rests on the reply's status, which was 200. The body would have given
    // the id, and without an id a permanent put cannot be kept for refreshing.
    EXPECT_TRUE(put.ok) << "stored by the server; only its id is not known";
    EXPECT_EQ(got.dones, 1);
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(client->getPut(k).empty()) << "no id learned";
    EXPECT_EQ(client->requestsInFlight(), 0u);
}

// A reply read whole stops at 1 MiB: the request is cancelled and fails at
// once, whatever length the server announces and however long it goes on.
TEST_F(ProxyClientTest, WholeRepliesStopAtOneMebibyte)
{
    const std::string quarter(256 * 1024, ' ');
    Script announced {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n{")};
    Script endless {Step::send(proxy_test::CHUNKED_HEAD), Step::send(proxy_test::chunk("{"))};
    // Six quarters make 1.5 MiB. The opening brace and four quarters are 1048577 bytes, already
    // past the bound, so both replies exceed it before their scripts end.
    for (int i = 0; i < 6; i++) {
        announced.push_back(Step::send(quarter));
        endless.push_back(Step::send(proxy_test::chunk(quarter)));
    }
    struct Case {
        const char* name;
        Script answer;
    };
    const std::vector<Case> cases {{"1 GiB announced", announced}, {"chunks without end", endless}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connectedClient();
        // Kept false for the put, so that the client stays connected while that reply is cut off.
        // It is then set to test the same bound on the information reply.
        bool huge_info = false;
        server->handler = [&](const Recorded& r) -> std::optional<Script> {
            if (r.method == "POST" || (r.target == "/" && huge_info))
                return c.answer;
            return std::nullopt;
        };
        Outcome put;
        client->put(key(c.name), std::make_shared<Value>(reinterpret_cast<const uint8_t*>("v"), 1), counting(put),
                    time_point::max(), false);
        ASSERT_TRUE(runUntil([&] { return put.dones == 1; }));
        EXPECT_FALSE(put.ok);
        EXPECT_TRUE(runUntil([&] { return client->requestsInFlight() == 0; }));

        huge_info = true;
        client->connectivityChanged();
        ASSERT_TRUE(runUntil([&] { return client->getStatus(AF_INET) == NodeStatus::Disconnected; }));
        EXPECT_TRUE(runUntil([&] { return client->requestsInFlight() == 0; }));
        runFor(20ms);
        EXPECT_EQ(put.dones, 1);
        // The handler refers to the case and the flag of this round. It is removed before they go
        // out of scope, so that the next round's client gets normal answers.
        server->handler = {};
    }
}

// ---- Threads ----

// The getters and operations may be called from another thread while the
// loop runs the client.
TEST_F(ProxyClientTest, CalledFromAnotherThreadWhileTheLoopRuns)
{
    // The log capture keeps its lines without a lock: no logger here.
    auto client = std::make_unique<DhtProxyClient>(nullptr, crypto::Identity {}, strand, server->address(), "c",
                                                   nullptr, clock);
    ASSERT_TRUE(runUntil([&] { return client->getStatus() == NodeStatus::Connected; }));
    runFor(20ms);
    const auto k = key("threads");
    server->values[k.toString()] = {valueLine(1, "a")};
    std::atomic_int dones {0};
    std::atomic_bool stop {false};
    // Makes the calls while the test's own thread runs the loop below. The counters are atomic
    // because the callbacks may run on either thread.
    std::thread caller([&] {
        for (int i = 0; i < 20; i++) {
            client->get(k, GetCallback([](const std::vector<std::shared_ptr<Value>>&) { return true; }),
                        DoneCallbackSimple([&](bool) { dones++; }), {}, {});
            Value v(reinterpret_cast<const uint8_t*>("v"), 1);
            // The ids run from 100 to 119, all different. Equal ones would replace each other, and
            // fewer than 20 permanent puts would be left at the end.
            v.id = 100 + i;
            client->put(k, std::move(v), DoneCallbackSimple([&](bool) { dones++; }), time_point::max(), true);
            client->getStatus();
            client->getNodesStats(AF_INET);
            client->getPublicAddress(0);
            client->getPut(k);
        }
        stop = true;
    });
    // 20 rounds of one get and one put make 40 done calls. The loop has to run while the other
    // thread works, so this wait comes before the join.
    runUntil([&] { return stop.load() && dones == 40; }, 20s);
    caller.join();
    EXPECT_TRUE(runUntil([&] { return dones == 40; }, 20s));
    EXPECT_EQ(client->getPut(k).size(), 20u);
}

} // namespace
