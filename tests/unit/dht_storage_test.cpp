/*
 * Drives LocalStorage directly, without a network, and checks what it stores, evicts, expires and
 * reports. A test puts values and listeners in, moves time forward and calls expireStore(), or
 * lets value timers fire on an io_context, then compares the stored ids with the notices received.
 * Messages for remote listeners arrive through hooks that append to sent, those for local
 * listeners through callbacks that fill a Heard list. Store, quota accounts and notices must agree
 * after each step, which expectTotalsConsistent() checks by recounting the store. Two tests at the
 * end compare timings of a small and a large store.
 */
#include "dht_storage.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using dht::InfoHash;
using dht::LocalStorage;
using dht::Node;
using dht::Query;
using dht::SockAddr;
using dht::Storage;
using dht::time_point;
using dht::Value;
using dht::Where;

namespace {

using Values = std::vector<std::shared_ptr<Value>>;
using ListenResult = LocalStorage::ListenResult;
// What a value is charged beyond its data. Limits and expected totals below are written as data
// bytes plus a multiple of it: one value of 25 bytes counts 25 + OVERHEAD.
constexpr size_t OVERHEAD {dht::VALUE_RECORD_OVERHEAD};

// The data is the low byte of the id repeated, so size alone decides the charge. Each call makes a
// new object, which matters because the store treats the same object and an equal id differently.
std::shared_ptr<Value> makeValue(Value::Id id, size_t size = 10, dht::ValueType::Id type = 0)
{
    return std::make_shared<Value>(type, dht::Blob(size, static_cast<uint8_t>(id)), id);
}

// Order and duplicates are kept, so comparisons of notices also check the order in which values
// were delivered.
std::vector<Value::Id> ids(const Values& vals)
{
    std::vector<Value::Id> ret;
    for (const auto& v : vals)
        ret.push_back(v->id);
    return ret;
}

SockAddr ep(const char* addr, unsigned short port) { return {asio::ip::make_address(addr), port}; }

// Different bytes give different keys, and the 1 at the end keeps even keyOf(0) from being the
// zero id.
InfoHash keyOf(uint8_t b)
{
    InfoHash k;
    k[0] = b;
    k[19] = 1;
    return k;
}

/** A message the store asked its owner to send to a remote listener. */
struct Sent {
    enum Kind { Update, Initial, Expired, Refreshed } kind;
    uint64_t socket_id;
    std::vector<Value::Id> ids;
    bool operator==(const Sent& o) const { return kind == o.kind and socket_id == o.socket_id and ids == o.ids; }
};

// GoogleTest prints through this when two lists of Sent differ; without it a failure would show
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Sent& s)
{
    os << "{kind " << s.kind << ", socket " << s.socket_id << ", ids";
    for (auto id : s.ids)
        os << ' ' << id;
    return os << '}';
}

/** One local listener's notifications: (ids, expired). */
using Heard = std::vector<std::pair<std::vector<Value::Id>, bool>>;

dht::ValueCallback hear(Heard& into)
{
    // The list is held by reference and must outlive the calls. Returning true keeps the listener
    // registered; a callback that returns false for stored values is refused by listen().
    return [&into](const Values& vals, bool expired) {
        into.emplace_back(ids(vals), expired);
        return true;
    };
}

// The store reads its time from now, so a test moves time by adding to it and then has to call
// expireStore() itself. The exception is a store made with an io_context and a clock.
class StorageTest : public ::testing::Test {
protected:
    dht::TypeStore types;
    // Far enough from the epoch that creation times some minutes back stay positive.
    time_point now = time_point {} + 1000h;
    std::vector<Sent> sent;
    std::vector<std::string> warnings;
    std::mt19937_64 rd {1};
    // Declared last and therefore destroyed first, while the type table and the lists its hooks
    // write to still exist.
    std::unique_ptr<LocalStorage> storage;

    void SetUp() override { make(); }

    // Replaces the store, and with it the values, listeners, accounts and limits. The registered
    // types, now, sent and warnings carry over, so a test that calls it again starts with what
    // those hold.
    void make(asio::io_context* ctx = nullptr, std::shared_ptr<dht::net::EngineClock> clock = {})
    {
        dht::StorageHooks hooks;
        hooks.tell_listener = [this](const std::shared_ptr<Node>&, uint64_t sid, const InfoHash&, bool initial,
                                     const Values& vals, const dht::Listener&) {
            sent.push_back({initial ? Sent::Initial : Sent::Update, sid, ids(vals)});
        };
        hooks.tell_listener_expired = [this](const std::shared_ptr<Node>&, uint64_t sid, const InfoHash&,
                                             const std::vector<Value::Id>& vids, const dht::Listener&) {
            sent.push_back({Sent::Expired, sid, vids});
        };
        hooks.tell_listener_refreshed = [this](const std::shared_ptr<Node>&, uint64_t sid, const InfoHash&,
                                               const std::vector<Value::Id>& vids, const dht::Listener&) {
            sent.push_back({Sent::Refreshed, sid, vids});
        };
        // Only the second log method is set, so warnings collects that one kind of message. The
        // text is formatted at once because the argument list is valid only during the call.
        auto logger = std::make_shared<dht::Logger>(dht::LogMethod {}, dht::LogMethod([this](const char* f, va_list a) {
            char buf[512];
            vsnprintf(buf, sizeof buf, f, a);
            warnings.emplace_back(buf);
        }));
        // With a clock the store no longer looks at now, and the lambda shares ownership of the
        // clock. Without one it reads the member afresh on each call.
        auto now_fn = clock ? LocalStorage::Clock([clock] { return clock->now(); })
                            : LocalStorage::Clock([this] { return now; });
        storage = std::make_unique<LocalStorage>(types, now_fn, logger, hooks, ctx, clock);
    }

    std::shared_ptr<Node> node(const char* addr, unsigned short port)
    {
        // Every call makes another node with a random id, even for the same address. A test of a
        // listener that renews has to pass the same node again.
        return std::make_shared<Node>(InfoHash::getRandom(), ep(addr, port), rd);
    }

    bool put(const InfoHash& key, const std::shared_ptr<Value>& v, const std::optional<SockAddr>& src = std::nullopt,
             bool permanent = false)
    {
        // The creation time is the fixture's now, so tests that run on their own clock call
        // storageStore() directly instead.
        return storage->storageStore(key, v, now, src, permanent);
    }

    std::vector<Value::Id> stored(const InfoHash& key)
    {
        // An unknown key and a key without values both give an empty list. Tests that care about
        // the key itself look it up in getStore().
        auto st = storage->findStorage(key);
        if (not st)
            return {};
        auto r = ids(st->get());
        std::sort(r.begin(), r.end());
        return r;
    }

    /** The node totals equal the sums over the stored keys, each value with its record overhead. */
    void expectTotalsConsistent()
    {
        size_t bytes = 0, count = 0, charged = 0;
        for (const auto& st : storage->getStore()) {
            size_t key_bytes = 0;
            for (const auto& vs : st.second.getValues())
                key_bytes += vs.data->size();
            EXPECT_EQ(st.second.totalSize(), key_bytes);
            bytes += key_bytes + st.second.valueCount() * OVERHEAD;
            count += st.second.valueCount();
        }
        for (const auto& b : storage->getQuota())
            charged += b.second.size();
        EXPECT_EQ(storage->getStoreSize(), std::make_pair(bytes, count));
        // Not equal, because values stored without a source count in the totals but are charged to
        // no account.
        EXPECT_LE(charged, bytes);
    }

    size_t noSpaceWarnings() const
    {
        return std::count(warnings.begin(), warnings.end(), "No space left: local data consumes all the quota!");
    }
};

// The same key as keyOf(1); keyOf(2) serves as the other key where a test needs one beside it.
const InfoHash KEY = keyOf(1);

TEST_F(StorageTest, StoreAcceptsReplacesAndRefuses)
{
    Heard heard;
    auto st = storage->getOrCreateStorage(KEY, now);
    ASSERT_TRUE(st);
    // Local listeners get tokens from 2 upwards, as zero is the answer of a refused one.
    EXPECT_EQ(st->listen(hear(heard), {}, std::make_shared<Query>()), 2u);
    EXPECT_EQ(storage->storageAddListener(KEY, node("10.0.0.1", 1), 7, Query {}, 1), ListenResult::Added);

    auto v = makeValue(1, 10);
    EXPECT_TRUE(put(KEY, v));
    // The very same object again: nothing changes, nobody is told.
    EXPECT_FALSE(put(KEY, v));
    // Another object with the stored id replaces it.
    EXPECT_TRUE(put(KEY, makeValue(1, 25)));
    // The 10 bytes of the replaced value are given back: one record of 25 bytes, not two with 35.
    EXPECT_EQ(storage->getStoreSize(), std::make_pair(25 + OVERHEAD, size_t(1)));
    // Two notices for three puts. The replacement is told as a plain update, with no expiry notice
    // for the old object.
    EXPECT_EQ(heard, (Heard {{{1}, false}, {{1}, false}}));
    EXPECT_EQ(sent, (std::vector<Sent> {{Sent::Update, 7, {1}}, {Sent::Update, 7, {1}}}));

    struct Case {
        const char* name;
        std::shared_ptr<Value> value;
        time_point created;
        bool stored;
    };
    // Type 0 lives ten minutes. Created ten minutes ago, a value would expire exactly now and is
    // refused; one nanosecond younger, it is stored.
    const std::vector<Case> cases {
        {"lifetime over at arrival", makeValue(2), now - 10min, false},
        {"lifetime nearly over", makeValue(3), now - 10min + 1ns, true},
        {"created in the future counts from now", makeValue(4), now + 1h, true},
        {"no value", nullptr, now, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storage->storageStore(KEY, c.value, c.created, std::nullopt, false), c.stored);
    }
    EXPECT_EQ(stored(KEY), (std::vector<Value::Id> {1, 3, 4}));
    // The future creation time was clamped: the value goes 10 minutes from now.
    now += 10min;
    // Time is now exactly ten minutes on, the due moment of values 1 and 4, so a value goes at its
    // expiration and not after it. Unclamped, value 4 would have stayed another hour.
    storage->expireStore();
    EXPECT_EQ(stored(KEY), std::vector<Value::Id> {});
    expectTotalsConsistent();
}

TEST_F(StorageTest, ReplacementMovesTheQuotaCharge)
{
    const auto a = ep("10.0.0.1", 1), b = ep("10.0.0.2", 1);
    struct Case {
        const char* name;
        std::optional<SockAddr> first, second;
        size_t a_bytes, b_bytes;
    };
    // The account of the first source must give back 10 + OVERHEAD, and the second must be charged
    // for the new size, 25 + OVERHEAD. A value without a source charges nobody.
    const std::vector<Case> cases {
        {"same source", a, a, 25 + OVERHEAD, 0},
        {"other source", a, b, 0, 25 + OVERHEAD},
        {"own value taken over by a source", std::nullopt, b, 0, 25 + OVERHEAD},
        {"source's value taken over as own", a, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        ASSERT_TRUE(put(KEY, makeValue(1, 10), c.first));
        ASSERT_TRUE(put(KEY, makeValue(1, 25), c.second));
        // The pass that drops empty accounts.
        storage->expireStore();
        // A missing account counts as zero, like one that holds nothing.
        auto charged = [&](const SockAddr& src) {
            auto it = storage->getQuota().find(src.address());
            return it == storage->getQuota().end() ? size_t(0) : it->second.size();
        };
        EXPECT_EQ(charged(a), c.a_bytes);
        EXPECT_EQ(charged(b), c.b_bytes);
        expectTotalsConsistent();
    }
}

TEST_F(StorageTest, KeyLimitRefusesNewKeysOnly)
{
    storage->setKeyLimit(2);
    EXPECT_TRUE(put(keyOf(1), makeValue(1)));
    EXPECT_TRUE(put(keyOf(2), makeValue(1)));
    EXPECT_FALSE(put(keyOf(3), makeValue(1)));
    EXPECT_EQ(storage->storageAddListener(keyOf(3), node("10.0.0.1", 1), 1, Query {}, 1), ListenResult::KeyLimit);
    // The refusals must not leave an empty entry behind, which would itself count as a key.
    EXPECT_EQ(storage->getStore().count(keyOf(3)), 0u);
    EXPECT_TRUE(put(keyOf(1), makeValue(2)));
    EXPECT_EQ(storage->storageAddListener(keyOf(2), node("10.0.0.1", 1), 1, Query {}, 1), ListenResult::Added);
}

TEST_F(StorageTest, KeyHoldsAtMost65536Values)
{
    const auto src = ep("10.0.0.1", 1);
    for (Value::Id id = 1; id <= dht::MAX_VALUES_PER_KEY; ++id)
        ASSERT_TRUE(put(KEY, makeValue(id, 1), src)) << id;
    EXPECT_FALSE(put(KEY, makeValue(dht::MAX_VALUES_PER_KEY + 1, 1), src));
    // A stored id may still be replaced at the cap.
    EXPECT_TRUE(put(KEY, makeValue(5, 3), src));
    // One byte for each value, two more because value 5 grew from 1 to 3, and one overhead per
    // record.
    const auto bytes = dht::MAX_VALUES_PER_KEY + 2 + dht::MAX_VALUES_PER_KEY * OVERHEAD;
    EXPECT_EQ(storage->getStoreSize(), std::make_pair(bytes, dht::MAX_VALUES_PER_KEY));
    EXPECT_EQ(storage->getQuota().at(src.address()).size(), bytes);
}

TEST_F(StorageTest, EvictionTakesFromLargestSourceEarliestExpiryFirst)
{
    types.registerType(dht::ValueType(1, "short", 5min));
    types.registerType(dht::ValueType(2, "long", 20min));
    struct Case {
        const char* name;
        SockAddr a, b;
        size_t a_size, b_size;
        std::vector<Value::Id> evicted;
    };
    // Source a stores ids 1 (long-lived) and 2 (short-lived); source b stores 3 and 4 likewise.
    const std::vector<Case> cases {
        {"a larger", ep("10.0.0.2", 9), ep("10.0.0.1", 9), 40, 30, {2}},
        {"b larger", ep("10.0.0.1", 9), ep("10.0.0.2", 9), 30, 40, {4}},
        {"tie: lower address first", ep("10.0.0.2", 1), ep("10.0.0.1", 9), 35, 35, {4}},
        {"same address, two ports: one account", ep("10.0.0.1", 9), ep("10.0.0.1", 8), 30, 40, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        Heard heard;
        storage->getOrCreateStorage(KEY, now)->listen(hear(heard), {}, {});
        // The four values come to 140 bytes in each case, as in 2 * 40 + 2 * 30, so they fit, and
        // the limit has room for a fifth record's overhead. The fifth value's 10 bytes then exceed
        // it by 10, which one eviction more than covers.
        storage->setStorageLimit(140 + 5 * OVERHEAD);
        ASSERT_TRUE(put(KEY, makeValue(1, c.a_size, 2), c.a));
        ASSERT_TRUE(put(KEY, makeValue(2, c.a_size, 1), c.a));
        ASSERT_TRUE(put(KEY, makeValue(3, c.b_size, 2), c.b));
        ASSERT_TRUE(put(KEY, makeValue(4, c.b_size, 1), c.b));
        heard.clear();
        // Own values are never evicted: 10 more bytes go over the limit.
        ASSERT_TRUE(put(KEY, makeValue(5, 10, 0)));
        // The eviction is reported before the new value. In the case with one shared account, ids
        // 2 and 4 expire at the same moment and the one stored first goes.
        EXPECT_EQ(heard, (Heard {{c.evicted, true}, {{5}, false}}));
        expectTotalsConsistent();
    }
}

TEST_F(StorageTest, OwnValuesAloneOverTheLimitWarnOnceAndStay)
{
    storage->setStorageLimit(50 + OVERHEAD);
    EXPECT_TRUE(put(KEY, makeValue(1, 40)));
    EXPECT_EQ(noSpaceWarnings(), 0u);
    EXPECT_TRUE(put(KEY, makeValue(2, 40)));
    EXPECT_EQ(noSpaceWarnings(), 1u);
    // Every pass that finds own data over the limit warns again, so the count follows the passes
    // and not the values.
    storage->expireStore();
    EXPECT_EQ(noSpaceWarnings(), 2u);
    EXPECT_EQ(stored(KEY), (std::vector<Value::Id> {1, 2}));
    // A remote value beside them is the one evicted; the own ones stay.
    EXPECT_FALSE(put(KEY, makeValue(3, 5), ep("10.0.0.1", 1)));
    // The remote value is gone, but the own values still take 80 bytes plus two overheads against
    // 50 plus one, hence another warning.
    EXPECT_EQ(noSpaceWarnings(), 3u);
    EXPECT_EQ(stored(KEY), (std::vector<Value::Id> {1, 2}));
    EXPECT_TRUE(storage->getQuota().empty());
    expectTotalsConsistent();
}

TEST_F(StorageTest, StoreEvictedAtOnceIsNotReportedAsStored)
{
    // Two records fit, but only 100 bytes of data: 60 + 70 goes over by 30, and the second source,
    // holding 70, is the larger.
    storage->setStorageLimit(100 + 2 * OVERHEAD);
    Heard heard;
    storage->getOrCreateStorage(KEY, now)->listen(hear(heard), {}, {});
    EXPECT_EQ(storage->storageAddListener(KEY, node("10.0.0.9", 1), 3, Query {}, 1), ListenResult::Added);
    EXPECT_TRUE(put(KEY, makeValue(1, 60), ep("10.0.0.1", 1)));
    // The second value makes its own source the largest, and it expires first.
    types.registerType(dht::ValueType(1, "short", 1min));
    EXPECT_FALSE(put(KEY, makeValue(2, 70, 1), ep("10.0.0.2", 1)));
    EXPECT_EQ(stored(KEY), std::vector<Value::Id> {1});
    // Listeners get an expiry notice for value 2 although they were not told of it before, so a
    // listener must cope with the expiry of an id it does not know.
    EXPECT_EQ(heard, (Heard {{{1}, false}, {{2}, true}}));
    EXPECT_EQ(sent, (std::vector<Sent> {{Sent::Update, 3, {1}}, {Sent::Expired, 3, {2}}}));

    // A key with no listener is discarded with the evicted value.
    const auto other = keyOf(2);
    EXPECT_FALSE(put(other, makeValue(3, 90, 1), ep("10.0.0.3", 1)));
    storage->expireStore();
    EXPECT_EQ(storage->getStore().count(other), 0u);
    expectTotalsConsistent();
}

TEST_F(StorageTest, RemoteListenersGetValuesAndExpireAfterTenMinutes)
{
    // An hour of life keeps the values in place throughout, so that what expires in this test is
    // the listeners.
    types.registerType(dht::ValueType(1, "long", 1h));
    put(KEY, makeValue(1, 10, 1));
    put(KEY, makeValue(2, 10, 1));
    auto peer = node("10.0.0.1", 1);
    EXPECT_EQ(storage->storageAddListener(KEY, peer, 7, Query(dht::Select {}, Where {}.id(2)), 1),
              ListenResult::Added);
    EXPECT_EQ(storage->storageAddListener(KEY, peer, 8, Query {}, 1), ListenResult::Added);
    now += 5min;
    // Listening again on the same socket renews and sends nothing.
    EXPECT_EQ(storage->storageAddListener(KEY, peer, 8, Query {}, 1), ListenResult::Refreshed);
    // Each registration sends the stored values its query selects, so socket 7 gets value 2 alone.
    // The renewal adds no third message.
    EXPECT_EQ(sent, (std::vector<Sent> {{Sent::Initial, 7, {2}}, {Sent::Initial, 8, {1, 2}}}));
    sent.clear();

    put(KEY, makeValue(3, 10, 1));
    put(KEY, makeValue(2, 11, 1));
    // Value 3 does not match the query of socket 7 and goes to socket 8 alone; value 2 goes to
    // both.
    EXPECT_EQ(sent, (std::vector<Sent> {{Sent::Update, 8, {3}}, {Sent::Update, 7, {2}}, {Sent::Update, 8, {2}}}));
    sent.clear();

    // Socket 7 last listened at T, socket 8 at T + 5 min.
    now += 5min + 1s;
    storage->expireStore();
    EXPECT_EQ(storage->findStorage(KEY)->remoteListenerCount(), 1u);
    EXPECT_TRUE(storage->storageRefresh(KEY, 1));
    // Socket 7 was silent for ten minutes and a second and is gone; socket 8, renewed at T + 5
    // min, remains to hear of the refresh.
    EXPECT_EQ(sent, (std::vector<Sent> {{Sent::Refreshed, 8, {1}}}));
    // Now T + 15 min and 1 s. Refreshing a value did not renew the listener, so socket 8 is over
    // its ten minutes too.
    now += 5min;
    storage->expireStore();
    // Checks the container and not the count, so that an entry left behind without sockets would
    // show.
    EXPECT_TRUE(storage->findStorage(KEY)->listeners.empty());
}

TEST_F(StorageTest, RemoteListenersCappedPerAddressAndPerKey)
{
    storage->setListenerLimits(3, 4);
    auto a1 = node("10.0.0.1", 1), a2 = node("10.0.0.1", 2), b = node("10.0.0.2", 1);
    struct Step {
        InfoHash key;
        std::shared_ptr<Node> n;
        uint64_t sid;
        ListenResult result;
    };
    // The steps build on each other, so their order matters. By the last one key 1 holds one
    // listener of a1 and three of b, which makes the four allowed per key, and a fresh address is
    // refused.
    const std::vector<Step> steps {
        {keyOf(1), a1, 1, ListenResult::Added},
        {keyOf(2), a1, 2, ListenResult::Added},
        {keyOf(3), a2, 3, ListenResult::Added},
        // Both ports of 10.0.0.1 share one allowance, over all keys.
        {keyOf(4), a2, 4, ListenResult::AddressLimit},
        {keyOf(1), a1, 5, ListenResult::AddressLimit},
        // Renewing a registered listener is always allowed.
        {keyOf(1), a1, 1, ListenResult::Refreshed},
        {keyOf(1), b, 1, ListenResult::Added},
        {keyOf(1), b, 2, ListenResult::Added},
        {keyOf(1), b, 3, ListenResult::Added},
        {keyOf(1), node("10.0.0.3", 1), 1, ListenResult::ListenerLimit},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& s = steps[i];
        EXPECT_EQ(storage->storageAddListener(s.key, s.n, s.sid, Query {}, 1), s.result);
    }
    // Listeners gone silent give their address its allowance back.
    now += 11min;
    storage->expireStore();
    EXPECT_EQ(storage->storageAddListener(keyOf(4), a2, 4, Query {}, 1), ListenResult::Added);
    EXPECT_EQ(storage->storageAddListener(keyOf(4), a1, 5, Query {}, 1), ListenResult::Added);
}

TEST_F(StorageTest, ExpiredValuesReachEveryLocalListener)
{
    types.registerType(dht::ValueType(1, "short", 1min));
    auto st = storage->getOrCreateStorage(KEY, now);
    Heard all, only1, none;
    st->listen(hear(all), {}, {});
    st->listen(hear(only1), Value::IdFilter(1), {});
    st->listen(hear(none), Value::IdFilter(99), {});
    put(KEY, makeValue(1, 10, 1));
    put(KEY, makeValue(2, 10, 1));
    put(KEY, makeValue(3, 10, 0));
    now += 1min;
    storage->expireStore();
    // Values due in the same pass are reported together in one notice, though they were stored one
    // by one.
    EXPECT_EQ(all, (Heard {{{1}, false}, {{2}, false}, {{3}, false}, {{1, 2}, true}}));
    // Filters apply to stored values but not to expiries: this listener wants id 1 and still hears
    // that 2 is gone, and the one for id 99 hears of both.
    EXPECT_EQ(only1, (Heard {{{1}, false}, {{1, 2}, true}}));
    EXPECT_EQ(none, (Heard {{{1, 2}, true}}));
    EXPECT_EQ(stored(KEY), std::vector<Value::Id> {3});

    // A listener cancelling another one from its callback does not break the round.
    size_t late_token = 0;
    // Registered before its target, and the token is captured by reference because it is assigned
    // only further down. Value 3 is delivered at registration with expired false, so nothing is
    // cancelled yet.
    st->listen([&](const Values&, bool expired) {
        if (expired)
            st->cancelListen(late_token);
        return true;
    }, {}, {});
    Heard late;
    late_token = st->listen(hear(late), {}, {});
    EXPECT_TRUE(storage->storageRemove(KEY, 3));
    // A removal is reported as an expiry. The cancelled listener still gets the notice of the
    // running round, and is gone only afterwards.
    EXPECT_EQ(late.back(), (std::pair<std::vector<Value::Id>, bool> {{3}, true}));
    EXPECT_EQ(st->local_listeners.count(late_token), 0u);
    expectTotalsConsistent();
}

TEST_F(StorageTest, LocalListenSeesStoredValuesFirst)
{
    put(KEY, makeValue(1));
    put(KEY, makeValue(2));
    auto st = storage->findStorage(KEY);
    Heard heard;
    // The 2 expected here is the first token, not the id asked for.
    EXPECT_EQ(st->listen(hear(heard), Value::IdFilter(2), {}), 2u);
    EXPECT_EQ(heard, (Heard {{{2}, false}}));
    // A callback refusing the stored values registers nothing.
    EXPECT_EQ(st->listen([](const Values&, bool) { return false; }, {}, {}), 0u);
    // No matching value: the refusing callback is not asked and the listener stays.
    EXPECT_EQ(st->listen([](const Values&, bool) { return false; }, Value::IdFilter(9), {}), 3u);
    // The two left are the first listener and the one for id 9. Their tokens, 2 and 3, show that
    // the refused callback used up no number.
    EXPECT_EQ(st->local_listeners.size(), 2u);
}

TEST_F(StorageTest, WhereQueriesGiveWhatTheirFilterAccepts)
{
    // The type is the id modulo 3: id 7 has type 1, so of the cases below it matches valueType(1)
    // and not valueType(2).
    for (Value::Id id = 1; id <= 20; ++id)
        put(KEY, makeValue(id, 10, static_cast<dht::ValueType::Id>(id % 3)));
    const auto st = storage->findStorage(KEY);
    const std::vector<std::pair<const char*, Where>> cases {
        {"no condition", Where {}},
        {"id", Where {}.id(7)},
        {"id and matching type", Where {}.id(7).valueType(1)},
        {"id and other type", Where {}.id(7).valueType(2)},
        {"unknown id", Where {}.id(77)},
        {"type only", Where {}.valueType(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // The query and the bare filter made from it must give the same values in the same order,
        // whichever way get() finds them.
        EXPECT_EQ(ids(st->get(c.second)), ids(st->get(c.second.getFilter())));
    }
    // Comparing the two ways would pass if both were wrong alike, so one result is also checked
    // outright.
    EXPECT_EQ(ids(st->get(Where {}.id(7))), std::vector<Value::Id> {7});
}

TEST_F(StorageTest, RefreshMovesExpirationForwardAndItsQuotaEntry)
{
    types.registerType(dht::ValueType(1, "short", 5min));
    const auto a = ep("10.0.0.1", 1), b = ep("10.0.0.2", 1);
    put(KEY, makeValue(1, 10, 1), a);
    now += 1min;
    put(KEY, makeValue(2, 10, 1), a);
    now += 1min;
    EXPECT_TRUE(storage->storageRefresh(KEY, 1));
    struct Case {
        const char* name;
        InfoHash key;
        Value::Id id;
        bool ok;
    };
    const std::vector<Case> cases {
        {"unknown key", keyOf(9), 1, false},
        {"unknown id", KEY, 42, false},
        {"stored", KEY, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storage->storageRefresh(c.key, c.id), c.ok);
    }
    // Value 1 is now due at T + 7 min, after value 2 (T + 6 min): a's
    // earliest value, the one eviction takes, is value 2.
    storage->setStorageLimit(25 + 3 * OVERHEAD);
    put(KEY, makeValue(3, 10, 1), b);
    // The third value makes 30 bytes against a limit of 25, and a holds two of the three. If the
    // refresh had left the quota entry of value 1 at T + 5 min, value 1 would have been evicted
    // instead of 2.
    EXPECT_EQ(stored(KEY), (std::vector<Value::Id> {1, 3}));
    // T + 7 min less a second. The refreshed value 1 and value 3, stored at T + 2 min, are both
    // due at T + 7 min.
    now += 5min - 1s;
    storage->expireStore();
    EXPECT_EQ(stored(KEY), (std::vector<Value::Id> {1, 3}));
    now += 1s;
    storage->expireStore();
    EXPECT_EQ(stored(KEY), std::vector<Value::Id> {});

    // A refresh never shortens a lifetime.
    put(KEY, makeValue(4, 1, 0), std::nullopt, true);
    // A type 0 refresh counts ten minutes from now, which must not replace the unlimited life of a
    // permanent value.
    EXPECT_TRUE(storage->storageRefresh(KEY, 4));
    now += 1000h;
    storage->expireStore();
    EXPECT_EQ(stored(KEY), std::vector<Value::Id> {4});
    expectTotalsConsistent();
}

TEST_F(StorageTest, ValueTimersExpireTheirKey)
{
    asio::io_context io;
    auto clock = std::make_shared<dht::net::EngineClock>();
    make(&io, clock);
    Heard heard;
    storage->getOrCreateStorage(KEY, clock->now())->listen(hear(heard), {}, {});
    // Moves the clock first, then runs the handlers that have become due without waiting. The
    // restart is needed because a context that ran out of work stays stopped, and the next poll()
    // would do nothing.
    auto advance = [&](std::chrono::nanoseconds d) {
        clock->advance(d);
        io.poll();
        io.restart();
    };
    const auto t0 = clock->now();
    ASSERT_TRUE(storage->storageStore(KEY, makeValue(1), t0, std::nullopt, false));
    ASSERT_TRUE(storage->storageStore(KEY, makeValue(2), t0, std::nullopt, true));
    advance(5min);
    // Replacing the value restarts its timer.
    ASSERT_TRUE(storage->storageStore(KEY, makeValue(1, 20), clock->now(), std::nullopt, false));
    // Eleven minutes after t0, past the first due time of value 1. Three notices mean the old
    // timer did not expire the replacement, which is due at t0 + 15 min.
    advance(6min);
    EXPECT_EQ(heard.size(), 3u);
    advance(5min);
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard.back(), (std::pair<std::vector<Value::Id>, bool> {{1}, true}));
    EXPECT_EQ(storage->getStoreSize(), std::make_pair(10 + OVERHEAD, size_t(1)));
    // The permanent value has no timer, and a refresh gives it none.
    EXPECT_FALSE(storage->findStorage(KEY)->getValues().front().expiration_timer);
    ASSERT_TRUE(storage->storageRefresh(KEY, 2));
    EXPECT_FALSE(storage->findStorage(KEY)->getValues().front().expiration_timer);
    EXPECT_EQ(storage->findStorage(KEY)->getValues().front().expiration, time_point::max());
    // A timer outliving its store does nothing.
    ASSERT_TRUE(storage->storageStore(KEY, makeValue(3), clock->now(), std::nullopt, false));
    storage.reset();
    // Passes the ten minutes of value 3 with the store already destroyed, and runs whatever
    // handlers are still queued.
    advance(11min);
}

TEST_F(StorageTest, RefreshNeverShortensTheTimerOfAValue)
{
    asio::io_context io;
    auto clock = std::make_shared<dht::net::EngineClock>();
    make(&io, clock);
    auto advance = [&](std::chrono::nanoseconds d) {
        clock->advance(d);
        io.poll();
        io.restart();
    };
    // An id that is not stored gives the earliest possible time, which fails the comparisons
    // below.
    auto expiration = [&](Value::Id id) {
        for (const auto& vs : storage->findStorage(KEY)->getValues())
            if (vs.data->id == id)
                return vs.expiration;
        return time_point::min();
    };
    types.registerType(dht::ValueType(1, "long", 60min));
    const auto t0 = clock->now();
    ASSERT_TRUE(storage->storageStore(KEY, makeValue(1, 10, 1), t0, ep("10.0.0.1", 1), false));
    ASSERT_TRUE(storage->storageStore(KEY, makeValue(2, 10, 1), t0, ep("10.0.0.1", 1), false));
    // The type now lives 5 minutes: a refresh would bring value 1 forward
    // to now + 5 min, and must keep its hour.
    types.registerType(dht::ValueType(1, "short", 5min));
    advance(1min);
    ASSERT_TRUE(storage->storageRefresh(KEY, 1));
    // A refresh at t0 + 1 min would give t0 + 6 min under the new type. The later of the two times
    // wins.
    EXPECT_EQ(expiration(1), t0 + 60min);
    // Now t0 + 11 min, past the t0 + 6 min at which a wrongly moved timer would have fired.
    advance(10min);
    EXPECT_EQ(stored(KEY), (std::vector<Value::Id> {1, 2})) << "the refresh armed an earlier timer";

    // Later than the old expiration: moved forward to now + 5 min, timer with it.
    advance(47min);
    const auto before = clock->now();
    ASSERT_TRUE(storage->storageRefresh(KEY, 1));
    // The clock may run on while the refresh executes, so the new expiration is checked between
    // the readings taken before and after it.
    EXPECT_GE(expiration(1), before + 5min);
    EXPECT_LE(expiration(1), clock->now() + 5min);
    // Now t0 + 61 min: value 2 went at t0 + 60 min, while value 1 has until about t0 + 63 min,
    // which the last step passes.
    advance(3min);
    EXPECT_EQ(stored(KEY), std::vector<Value::Id> {1}) << "value 2 was due at its hour";
    advance(3min);
    EXPECT_EQ(stored(KEY), std::vector<Value::Id> {});
    expectTotalsConsistent();
}

} // namespace

namespace {

TEST_F(StorageTest, EveryValueCountsItsRecordOverhead)
{
    // Values with no data cost memory too: a limit of 1,024 bytes holds
    // four records, not thousands.
    storage->setStorageLimit(1024);
    const auto src = ep("10.0.0.1", 1);
    // The remainder spreads the values over seven keys, so the limit is shown to hold for the
    // whole store and not per key.
    for (Value::Id id = 1; id <= 9000; ++id)
        put(keyOf(static_cast<uint8_t>(id % 7)), makeValue(id, 0), src);
    // Holds while OVERHEAD lies between 205 and 256: four records must fit into 1,024 bytes and a
    // fifth must not.
    EXPECT_EQ(storage->getStoreSize(), std::make_pair(4 * OVERHEAD, size_t(4)));
    EXPECT_EQ(storage->getQuota().at(src.address()).size(), 4 * OVERHEAD);
    expectTotalsConsistent();

    // Own values count alike, and what is removed is given back.
    make();
    ASSERT_TRUE(put(KEY, makeValue(1, 0)));
    ASSERT_TRUE(put(KEY, makeValue(2, 30), src));
    EXPECT_EQ(storage->getStoreSize(), std::make_pair(30 + 2 * OVERHEAD, size_t(2)));
    EXPECT_TRUE(storage->storageRemove(KEY, 2));
    EXPECT_EQ(storage->getStoreSize(), std::make_pair(OVERHEAD, size_t(1)));
    EXPECT_TRUE(storage->getQuota().empty());
    storage->storageClear(KEY);
    EXPECT_EQ(storage->getStoreSize(), std::make_pair(size_t(0), size_t(0)));
}

TEST_F(StorageTest, QuotaAccountsAreKeyedByHost)
{
    struct Case {
        const char* name;
        SockAddr a, b;
        bool shared;
    };
    // IPv6 sources share an account when their first 64 bits agree, as 2001:db8:1:2 does in the
    // third case, and a mapped address falls in with its IPv4 form.
    const std::vector<Case> cases {
        {"IPv4, two ports", ep("10.0.0.1", 1), ep("10.0.0.1", 2), true},
        {"IPv4, two addresses", ep("10.0.0.1", 1), ep("10.0.0.2", 1), false},
        {"IPv6, one /64", ep("2001:db8:1:2::5", 1), ep("2001:db8:1:2:ffff::9", 7), true},
        {"IPv6, two /64", ep("2001:db8:1:2::5", 1), ep("2001:db8:1:3::5", 1), false},
        {"IPv4-mapped IPv6 is IPv4", ep("::ffff:10.0.0.1", 1), ep("10.0.0.1", 2), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        ASSERT_TRUE(put(KEY, makeValue(1, 10), c.a));
        ASSERT_TRUE(put(KEY, makeValue(2, 10), c.b));
        EXPECT_EQ(storage->getQuota().size(), c.shared ? 1u : 2u);
        if (c.shared) {
            EXPECT_EQ(storage->getQuota().begin()->second.size(), 2 * (10 + OVERHEAD));
        }
        expectTotalsConsistent();
    }

    // A host storing from 64 ports is one large source: over the limit it
    // loses its own oldest value, not the one of a host using one port.
    make();
    // Larger than any single value of the other host. With an account per port this source would
    // be the largest and lose its value; per host, the other one holds 64 times 1000 bytes and
    // pays.
    ASSERT_TRUE(put(KEY, makeValue(100, 1500), ep("10.0.0.9", 1)));
    const auto other = keyOf(2);
    std::vector<Value::Id> many;
    for (unsigned short port = 1; port <= 64; ++port) {
        ASSERT_TRUE(put(other, makeValue(port, 1000), ep("10.0.0.1", port)));
        many.push_back(port);
    }
    // The limit becomes exactly what is stored, so the next value goes over it by its own size and
    // one equal value has to leave.
    storage->setStorageLimit(storage->getStoreSize().first);
    EXPECT_TRUE(put(other, makeValue(65, 1000), ep("10.0.0.1", 65)));
    EXPECT_EQ(stored(KEY), std::vector<Value::Id> {100});
    // All the values were created at the same time and expire together, so the one stored first,
    // id 1, is evicted and 65 takes its place.
    many.erase(many.begin());
    many.push_back(65);
    EXPECT_EQ(stored(other), many);
    expectTotalsConsistent();
}

TEST_F(StorageTest, PutAtTheLimitCostsTheSameHoweverMuchIsStored)
{
    using Clock = std::chrono::steady_clock;
    constexpr size_t PUTS {1000}, SOURCES {100};
    std::vector<SockAddr> sources;
    for (size_t s = 0; s < SOURCES; ++s)
        sources.push_back(ep(("10.0." + std::to_string(s / 250) + "." + std::to_string(1 + s % 250)).c_str(), 1));
    // Seconds per put with count values stored over count / 10 keys by 100
    // sources and the store at its limit: each put evicts one value. The
    // best of five rounds, so that a busy machine does not decide.
    auto perPut = [&](size_t count) {
        make();
        InfoHash key;
        // Ten values in a row share a key, and the sources take turns, so every source ends up
        // with the same number of values.
        for (size_t i = 0; i < count; ++i) {
            if (i % 10 == 0)
                key = InfoHash::get(std::to_string(i));
            put(key, makeValue(i + 1, 16), sources[i % SOURCES]);
        }
        // With every value at 16 bytes, a store filled exactly to its limit loses one for each one
        // put, and the number stored stays at count throughout the timing.
        storage->setStorageLimit(storage->getStoreSize().first);
        double best = 1e9;
        // Ids go on after those used for filling, so that the timed puts add values and do not
        // replace any.
        Value::Id id = count + 1;
        for (int round = 0; round < 5; ++round) {
            const auto start = Clock::now();
            for (size_t i = 0; i < PUTS; ++i, ++id)
                put(KEY, makeValue(id, 16), sources[id % SOURCES]);
            best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / PUTS);
        }
        EXPECT_EQ(storage->getStoreSize().second, count) << "one value evicted per put";
        return best;
    };
    const double small = perPut(1000);
    const double large = perPut(100000);
    expectTotalsConsistent();
    // A scan of the whole store per put makes this about 100.
    EXPECT_LT(large / small, 8.0) << small * 1e6 << " us per put with 1,000 values, " << large * 1e6
                                  << " us with 100,000";
}

TEST_F(StorageTest, ValueTimersCostNoMoreThanTheValuesOfTheirKey)
{
    using Clock = std::chrono::steady_clock;
    // Seconds per expiry of the key, as each value timer runs it, with count
    // values under the key, due one millisecond after the other.
    auto perExpiry = [&](size_t count) {
        make();
        // Creation times are set back so that value i falls due at now + 1 s + i ms, none of them
        // yet over when stored.
        for (size_t i = 0; i < count; ++i)
            storage->storageStore(KEY, makeValue(i + 1, 1), now - 10min + 1s + std::chrono::milliseconds(i),
                                  std::nullopt, false);
        size_t expired = 0;
        // No id is 0, so the listener is given no stored value when it registers, but expiry
        // notices pass the filter and are counted.
        storage->findStorage(KEY)->listen(
            [&](const Values& vals, bool gone) {
                expired += gone ? vals.size() : 0;
                return true;
            },
            Value::IdFilter(0), {});
        now += 1s;
        const auto start = Clock::now();
        // Time moves one millisecond per call, so each call finds exactly one value due.
        for (size_t i = 0; i < count; ++i, now += 1ms)
            storage->expireStorage(KEY);
        const double spent = std::chrono::duration<double>(Clock::now() - start).count() / count;
        EXPECT_EQ(expired, count);
        // Checked after every run, so a run that left values behind cannot pass as a fast one.
        EXPECT_EQ(storage->getStoreSize(), std::make_pair(size_t(0), size_t(0)));
        return spent;
    };
    // The better of two runs: a busy machine does not decide.
    const double small = std::min(perExpiry(3000), perExpiry(3000));
    const double large = perExpiry(60000);
    // Each expiry looking at every value of the key makes this about 20.
    EXPECT_LT(large / small, 5.0) << small * 1e6 << " us per expiry with 3,000 values under the key, " << large * 1e6
                                  << " us with 60,000";
}

} // namespace
