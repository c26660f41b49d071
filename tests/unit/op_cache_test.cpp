/*
 * Tests how values found by listen operations are cached and passed on, layer by layer. ValueCache
 * holds one source's values with their lifetimes, OpValueCache merges several sources, OpCache
 * spreads the result to filtered listeners, and SearchCache starts an operation or reuses a
 * running one that covers the query. Notifications are recorded as events and compared in order,
 * so their grouping and sequence are tested along with their content. Times are passed in as
 * arguments, and Starter plays the network: tests call the callbacks it kept as a source would.
 */
#include <lorvane/op_cache.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using dht::ListenSyncStatus;
using dht::OpCache;
using dht::OpValueCache;
using dht::Query;
using dht::SearchCache;
using dht::time_point;
using dht::Value;
using dht::ValueCache;
using dht::Where;

namespace {

using Values = std::vector<std::shared_ptr<Value>>;

// Each call builds a new object, so two calls with equal arguments give equal content behind
// different pointers, as two sources reporting the same value would.
std::shared_ptr<Value> makeValue(Value::Id id, const std::string& data = "x", uint16_t seq = 0,
                                 dht::ValueType::Id type = 0)
{
    auto v = std::make_shared<Value>(type, dht::Blob(data.begin(), data.end()), id);
    v->seq = seq;
    return v;
}

// Keeps order and duplicates, so an expected event also fixes the order in which values were
// reported.
std::vector<Value::Id> ids(const Values& vals)
{
    std::vector<Value::Id> ret;
    for (const auto& v : vals)
        ret.push_back(v->id);
    return ret;
}

/** One recorded notification: the ids it carried and its expired flag. */
struct Event {
    std::vector<Value::Id> ids;
    bool expired;
    bool operator==(const Event& o) const { return ids == o.ids and expired == o.expired; }
};

// Lets the test library print an event readably when a comparison fails. It has to be in the
// namespace of Event to be found.
std::ostream& operator<<(std::ostream& os, const Event& e)
{
    os << (e.expired ? "expired[" : "added[");
    for (auto id : e.ids)
        os << id << ' ';
    return os << ']';
}

// The callbacks capture this, and a ValueCache still reports while it is being destroyed, so a
// recorder must be declared before the cache that uses it.
struct Recorder {
    std::vector<Event> events;
    std::vector<ListenSyncStatus> statuses;

    ValueCache::Callback valueCb()
    {
        return [this](const Values& vals, bool expired) { events.push_back({ids(vals), expired}); };
    }
    dht::SyncCallback syncCb()
    {
        return [this](ListenSyncStatus s) { statuses.push_back(s); };
    }
};

// A fixed start well above the default time_point, so that no test depends on the real clock.
const time_point T0 = time_point {} + 1000h;

// ValueCache

TEST(ValueCacheTest, LifecycleReportsSyncStates)
{
    using S = ListenSyncStatus;
    struct Case {
        const char* name;
        bool synced;
        size_t values;
        std::vector<S> statuses;
        std::vector<Event> events;
    };
    // Unsynced appears at the end only where Synced was reported before, and values still held at
    // the end are expired together in one event. An empty cache produces no value event.
    const std::vector<Case> cases {
        {"synced with two values", true, 2, {S::Added, S::Synced, S::Unsynced, S::Removed}, {{{1, 2}, false}, {{1, 2}, true}}},
        {"unsynced and empty", false, 0, {S::Added, S::Removed}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        {
            // Lives in an inner block so that its destructor has reported before the lists are
            // compared.
            ValueCache cache(rec.valueCb(), rec.syncCb());
            EXPECT_EQ(rec.statuses, std::vector<S> {S::Added});
            if (c.synced) {
                // Called twice on purpose: a repeated state is not reported, so a single Synced is
                // expected.
                cache.onSynced(true);
                cache.onSynced(true);
            }
            Values vals;
            for (size_t i = 1; i <= c.values; ++i)
                vals.push_back(makeValue(i));
            cache.onValues(vals, {}, {}, dht::TypeStore {}, T0);
        }
        EXPECT_EQ(rec.statuses, c.statuses);
        EXPECT_EQ(rec.events, c.events);
    }
}

TEST(ValueCacheTest, LifetimeFollowsTypeAddAndRefresh)
{
    Recorder rec;
    ValueCache cache(rec.valueCb());
    dht::TypeStore types;
    auto v = makeValue(7, "first");

    // The return value is the time of the next expiration. The type is not registered here, and
    // the value gets 10 minutes.
    EXPECT_EQ(cache.onValues({v}, {}, {}, types, T0), T0 + 10min);
    // The second argument lists ids to refresh. The lifetime restarts from the time of the call: 5
    // + 10 = 15 minutes.
    EXPECT_EQ(cache.onValues({}, {7}, {}, types, T0 + 5min), T0 + 15min);
    // Same id, other content of an unsigned value: a new version, replaced
    // and reported as new, with a lifetime of its own.
    EXPECT_EQ(cache.onValues({makeValue(7, "second")}, {}, {}, types, T0 + 8min), T0 + 18min);
    EXPECT_EQ(rec.events, (std::vector<Event> {{{7}, false}, {{7}, false}}));
    // A higher sequence number replaces; a lower one neither replaces nor renews.
    EXPECT_EQ(cache.onValues({makeValue(7, "third", 2)}, {}, {}, types, T0 + 8min), T0 + 18min);
    // Had the lower sequence number renewed the value, this would be T0 + 19min.
    EXPECT_EQ(cache.onValues({makeValue(7, "fourth", 1)}, {}, {}, types, T0 + 9min), T0 + 18min);
    EXPECT_EQ(rec.events.size(), 3u);

    // The limit itself counts as expired: one nanosecond earlier the value is kept, at 18 minutes
    // it goes. With nothing left to expire, the result is time_point::max().
    EXPECT_EQ(cache.expireValues(T0 + 18min - 1ns), T0 + 18min);
    EXPECT_EQ(cache.expireValues(T0 + 18min), time_point::max());
    ASSERT_EQ(rec.events.size(), 4u);
    EXPECT_EQ(rec.events[3], (Event {{7}, true}));
    EXPECT_EQ(cache.size(), 0u);

    // A registered type gives its own lifetime; refresh of an unknown id does nothing.
    types.registerType(dht::ValueType(3, "short", 1min));
    EXPECT_EQ(cache.onValues({makeValue(9, "t", 0, 3)}, {42}, {}, types, T0), T0 + 1min);
}

TEST(ValueCacheTest, AdditionReportedBeforeExplicitExpiry)
{
    Recorder rec;
    std::vector<size_t> sizes_seen;
    // The callback needs the cache's address before the cache exists, so it goes through this
    // pointer, which must be set before the first values are added.
    ValueCache* self = nullptr;
    ValueCache cache([&](const Values& vals, bool expired) {
        rec.events.push_back({ids(vals), expired});
        sizes_seen.push_back(self->size());
    });
    self = &cache;
    cache.onValues({makeValue(1), makeValue(2)}, {}, {}, dht::TypeStore {}, T0);
    rec.events.clear();
    sizes_seen.clear();

    // 99 is not cached and gives no event. Values 1 and 2 are due at this very moment, and the one
    // value left, 3, accounts for the size of 1 seen by all three notifications.
    cache.onValues({makeValue(3)}, {}, {1, 2, 99}, dht::TypeStore {}, T0 + 10min);
    // Values 1 and 2 would also fall to the expiry pass at T0 + 10 min; the
    // explicit expirations came first and each carries one value.
    EXPECT_EQ(rec.events, (std::vector<Event> {{{3}, false}, {{1}, true}, {{2}, true}}));
    // Every notification came after all changes of the call.
    EXPECT_EQ(sizes_seen, (std::vector<size_t> {1, 1, 1}));
}

// Ids count down from 10000 while times go up, so the two possible orders disagree: dropping by
// smallest id would remove 5904, dropping by age removes 10000.
TEST(ValueCacheTest, OverCapacityOldestAddedGoes)
{
    Recorder rec;
    ValueCache cache(rec.valueCb());
    dht::TypeStore types;
    // 4,097 values added at distinct times, in an id order unlike the time order.
    for (Value::Id i = 0; i < ValueCache::MAX_VALUES + 1; ++i)
        cache.onValues({makeValue(10000 - i)}, {}, {}, types, T0 + std::chrono::milliseconds(i));
    // 4,097 additions and one expiration make 4,098 events.
    ASSERT_EQ(rec.events.size(), ValueCache::MAX_VALUES + 2);
    // The last add's own expiry pass already dropped the oldest-added value.
    EXPECT_EQ(rec.events.back(), (Event {{10000}, true}));
    EXPECT_EQ(cache.size(), ValueCache::MAX_VALUES);
    // The next expiration belongs to a kept value.
    EXPECT_EQ(cache.expireValues(T0 + 1s), T0 + 1ms + 10min);
}

TEST(ValueCacheTest, LargeBatchDropsOldestThenSmallestId)
{
    Recorder rec;
    ValueCache cache(rec.valueCb());
    // Two older values and 4,096 new ones are two over the limit. Age decides before id, so 50000
    // and 50001 go although ids 1 and 2 are smaller, and both go in one event.
    Values older {makeValue(50000), makeValue(50001)};
    cache.onValues(older, {}, {}, dht::TypeStore {}, T0);
    Values batch;
    for (Value::Id i = 1; i <= ValueCache::MAX_VALUES; ++i)
        batch.push_back(makeValue(i));
    cache.onValues(batch, {}, {}, dht::TypeStore {}, T0 + 1s);
    ASSERT_EQ(rec.events.size(), 3u);
    EXPECT_EQ(rec.events[2], (Event {{50000, 50001}, true}));
    // One more value makes the cache one over again, but now everything in it was created at T0 +
    // 1s and age no longer separates the values.
    batch = {makeValue(60000)};
    cache.onValues(batch, {}, {}, dht::TypeStore {}, T0 + 1s);
    // Equal creation times: the smallest id goes.
    EXPECT_EQ(rec.events.back(), (Event {{1}, true}));
}

TEST(ValueCacheTest, MovedFromCacheReportsNothing)
{
    Recorder rec;
    {
        ValueCache a(rec.valueCb(), rec.syncCb());
        a.onValues({makeValue(1)}, {}, {}, dht::TypeStore {}, T0);
        // Takes over the value and the callbacks. Both caches end with this block, yet Removed and
        // the expiration must appear once, so the moved-from one has to stay silent.
        ValueCache b(std::move(a));
    }
    EXPECT_EQ(rec.statuses, (std::vector<ListenSyncStatus> {ListenSyncStatus::Added, ListenSyncStatus::Removed}));
    EXPECT_EQ(rec.events, (std::vector<Event> {{{1}, false}, {{1}, true}}));
}

// OpValueCache

TEST(OpValueCacheTest, SequenceNumberDecidesReplacement)
{
    std::vector<Event> events;
    OpValueCache cache([&](const Values& vals, bool expired) {
        events.push_back({ids(vals), expired});
        return true;
    });
    cache.onValuesAdded({makeValue(1, "a", 5)});
    struct Case {
        const char* name;
        std::shared_ptr<Value> v;
        bool reported;
        std::string cached_data;
    };
    // The rows build on each other: each starts from what the one before left in the cache,
    // beginning with "a" at sequence number 5. Reordering them changes the expected results.
    const std::vector<Case> cases {
        {"lower seq, other content", makeValue(1, "b", 4), false, "a"},
        {"equal seq, other content of an unsigned value", makeValue(1, "c", 5), true, "c"},
        {"higher seq", makeValue(1, "d", 6), true, "d"},
        {"lower seq after a higher", makeValue(1, "e", 5), false, "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        cache.onValuesAdded({c.v});
        EXPECT_EQ(events.size(), c.reported ? 1u : 0u);
        auto cached = cache.get(1);
        ASSERT_TRUE(cached);
        EXPECT_EQ(std::string(cached->data.begin(), cached->data.end()), c.cached_data);
    }
}

// Being synced takes at least one source and no source that is still unsynced, so a cache without
// sources is not synced.
TEST(OpValueCacheTest, SyncedNeedsEverySource)
{
    OpValueCache cache(dht::ValueCallback {});
    EXPECT_FALSE(cache.isSynced());
    // As sources/synced, the counts run 1/0, 1/1, 2/1, then 1/1 once the unsynced source leaves.
    // Unsynced and Removed bring them to 0/0, where the surplus calls must leave them.
    cache.onNodeChanged(ListenSyncStatus::Added);
    EXPECT_FALSE(cache.isSynced());
    cache.onNodeChanged(ListenSyncStatus::Synced);
    EXPECT_TRUE(cache.isSynced());
    cache.onNodeChanged(ListenSyncStatus::Added);
    EXPECT_FALSE(cache.isSynced());
    cache.onNodeChanged(ListenSyncStatus::Removed);
    EXPECT_TRUE(cache.isSynced());
    cache.onNodeChanged(ListenSyncStatus::Unsynced);
    cache.onNodeChanged(ListenSyncStatus::Removed);
    // Extra removals do not wrap the counts into a false "synced".
    cache.onNodeChanged(ListenSyncStatus::Removed);
    cache.onNodeChanged(ListenSyncStatus::Unsynced);
    EXPECT_FALSE(cache.isSynced());
    cache.onNodeChanged(ListenSyncStatus::Added);
    EXPECT_FALSE(cache.isSynced());
}

TEST(OpValueCacheTest, OlderExpirationThanLastReportIgnored)
{
    using sys = std::chrono::system_clock;
    std::vector<Event> events;
    OpValueCache cache([&](const Values& vals, bool expired) {
        events.push_back({ids(vals), expired});
        return true;
    });
    const auto t = sys::time_point {} + 1000h;
    cache.onValuesAdded({makeValue(1)}, t);
    // The spelled-out vector type selects the overload that takes ids. The stamp is one second
    // older than the addition of value 1, so it is ignored, and 2 is unknown; the call still
    // returns true, meaning go on.
    EXPECT_TRUE(cache.onValuesExpired(std::vector<Value::Id> {1, 2}, t - 1s));
    EXPECT_TRUE(cache.get(1));
    // An expiration with the same time as the addition does apply; only a strictly older one is
    // ignored.
    cache.onValuesExpired(std::vector<Value::Id> {1}, t);
    EXPECT_FALSE(cache.get(1));
    EXPECT_EQ(events, (std::vector<Event> {{{1}, false}, {{1}, true}}));
}

TEST(OpValueCacheTest, CacheCallbackMergesSources)
{
    std::vector<Event> events;
    int cancels = 0;
    bool go_on = true;
    // Wraps a value cache in a plain callback, which can be given to several sources at once. The
    // second function runs when the receiver asks to stop.
    auto cb = OpValueCache::cacheCallback(
        [&](const Values& vals, bool expired) {
            events.push_back({ids(vals), expired});
            return go_on;
        },
        [&] { ++cancels; });
    // Two objects with equal content count as one value with two holders, so the value is reported
    // once when it first comes and once when the last holder lets go.
    auto storage_copy = makeValue(1, "same");
    auto ipv4_copy = makeValue(1, "same");
    // The storage listener and the IPv4 search report the same value.
    EXPECT_TRUE(cb({storage_copy}, false));
    EXPECT_TRUE(cb({ipv4_copy}, false));
    EXPECT_EQ(events, (std::vector<Event> {{{1}, false}}));
    // One holder remains after this, so the receiver is told nothing.
    EXPECT_TRUE(cb({storage_copy}, true));
    EXPECT_EQ(events.size(), 1u);
    // The receiver's refusal comes back as the wrapper's own result and runs the cancel function
    // once.
    go_on = false;
    EXPECT_FALSE(cb({ipv4_copy}, true));
    EXPECT_EQ(events, (std::vector<Event> {{{1}, false}, {{1}, true}}));
    EXPECT_EQ(cancels, 1);
}

// OpCache

TEST(OpCacheTest, ListenersSeeCachedValuesThroughTheirFilters)
{
    OpCache op(T0);
    op.onNodeChanged(ListenSyncStatus::Added);
    // Without listeners the result is false, but the values are cached all the same: the listeners
    // added below get them at once.
    EXPECT_FALSE(op.onValue({makeValue(1), makeValue(2)}, false));

    std::vector<Event> all, only2;
    // Captures the target by reference, so the vectors must still exist whenever the operation
    // reports.
    auto record = [](std::vector<Event>& to) {
        return [&to](const Values& vals, bool expired) {
            to.push_back({ids(vals), expired});
            return true;
        };
    };
    ASSERT_TRUE(op.addListener(1, record(all), std::make_shared<Query>(), {}));
    ASSERT_TRUE(op.addListener(2, record(only2), std::make_shared<Query>(), Value::IdFilter(2)));
    EXPECT_EQ(all, (std::vector<Event> {{{1, 2}, false}}));
    EXPECT_EQ(only2, (std::vector<Event> {{{2}, false}}));

    // A refusing listener is not added; an existing token is kept.
    EXPECT_FALSE(op.addListener(3, [](const Values&, bool) { return false; }, nullptr, {}));
    // The result is true although nothing changes. The events that only2 goes on receiving show
    // that the first callback and its filter are still in place.
    EXPECT_TRUE(op.addListener(2, [](const Values&, bool) { return true; }, nullptr, Value::IdFilter(99)));

    EXPECT_TRUE(op.onValue({makeValue(3)}, false));
    EXPECT_TRUE(op.onValue({makeValue(1)}, true));
    // Listeners are called even when their filter leaves nothing.
    EXPECT_EQ(all, (std::vector<Event> {{{1, 2}, false}, {{3}, false}, {{1}, true}}));
    EXPECT_EQ(only2, (std::vector<Event> {{{2}, false}, {{}, false}, {{}, true}}));
}

TEST(OpCacheTest, ListenerRemovedFromItsCallbackStaysForTheBatch)
{
    OpCache op(T0);
    int calls1 = 0, calls2 = 0;
    // Removes another listener in the middle of a notification. The running batch still reaches
    // listener 2, so the loop must not depend on the map being left untouched; from the second
    // batch on, only listener 1 is called. Hence 2 calls and 1.
    op.addListener(1, [&](const Values&, bool) {
        ++calls1;
        op.removeListener(2, T0);
        return true;
    }, nullptr, {});
    op.addListener(2, [&](const Values&, bool) { ++calls2; return true; }, nullptr, {});
    op.onValue({makeValue(1)}, false);
    op.onValue({makeValue(2)}, false);
    EXPECT_EQ(calls1, 2);
    EXPECT_EQ(calls2, 1);
}

TEST(OpCacheTest, ExpiresAMinuteAfterLastRemoval)
{
    OpCache op(T0);
    // An operation without listeners counts as idle from its creation, so it has a limit even if
    // nobody ever joins.
    EXPECT_EQ(op.getExpiration(), T0 + OpCache::EXPIRATION);
    op.addListener(1, {}, nullptr, {});
    EXPECT_EQ(op.getExpiration(), time_point::max());
    // Failing to remove an unknown token must not start the idle time while a listener is still
    // there.
    EXPECT_FALSE(op.removeListener(5, T0 + 1s));
    EXPECT_EQ(op.getExpiration(), time_point::max());
    EXPECT_TRUE(op.removeListener(1, T0 + 2s));
    EXPECT_EQ(op.getExpiration(), T0 + 2s + OpCache::EXPIRATION);
    op.addListener(2, {}, nullptr, {});
    // Takes no time argument, so the idle time is still measured from the last single removal at
    // T0 + 2s.
    op.removeAll();
    EXPECT_EQ(op.getExpiration(), T0 + 2s + OpCache::EXPIRATION);
}

// SearchCache

/** A start function that records its calls and keeps what it was handed. */
struct Starter {
    // Starts at 100 to keep these operation tokens apart from the listener tokens that SearchCache
    // counts from 1.
    size_t next {100};
    std::vector<dht::ValueCallback> value_cbs;
    std::vector<dht::SyncCallback> sync_cbs;
    std::vector<size_t> stopped;

    SearchCache::OnListen start()
    {
        // Moves the two callbacks into the lists, so position 0 belongs to the first operation
        // started, and hands out the next token. The function refers to this Starter, which must
        // therefore outlive its use.
        return [this](const std::shared_ptr<Query>&, dht::ValueCallback vcb, dht::SyncCallback scb) {
            value_cbs.push_back(std::move(vcb));
            sync_cbs.push_back(std::move(scb));
            return next++;
        };
    }
    SearchCache::OnStop stop()
    {
        return [this](size_t token) { stopped.push_back(token); };
    }
};

dht::ValueCallback accept()
{
    return [](const Values&, bool) { return true; };
}

// Returns a new object each time, so tests can tell whether queries are compared by content or by
// pointer.
std::shared_ptr<Query> whereId(Value::Id id)
{
    return std::make_shared<Query>(dht::Select {}, Where {}.id(id));
}

TEST(SearchCacheTest, CoveringQueryReusesRunningOp)
{
    struct Case {
        const char* name;
        std::shared_ptr<Query> running, fresh;
        size_t starts;
    };
    // A running operation serves a new query if it would find everything the new one asks for.
    // Listening without a condition includes id 5, but not the other way round.
    const std::vector<Case> cases {
        {"no condition covers id 5", std::make_shared<Query>(), whereId(5), 1},
        {"id 5 does not cover no condition", whereId(5), std::make_shared<Query>(), 2},
        {"equal content, other object", whereId(5), whereId(5), 1},
        {"other id", whereId(5), whereId(6), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SearchCache sc;
        Starter st;
        EXPECT_EQ(sc.listen(accept(), c.running, {}, st.start(), T0), 1u);
        EXPECT_EQ(sc.listen(accept(), c.fresh, {}, st.start(), T0), 2u);
        EXPECT_EQ(st.value_cbs.size(), c.starts);
        // Both queries lead to the same operation exactly when the second listen started nothing.
        EXPECT_EQ(sc.getOp(c.fresh) == sc.getOp(c.running), c.starts == 1);
    }
}

TEST(SearchCacheTest, TokensCountUpAndRefusalUsesOneUp)
{
    SearchCache sc;
    Starter st;
    auto q = std::make_shared<Query>();
    EXPECT_EQ(sc.listen(accept(), q, {}, st.start(), T0), 1u);
    // Caches a value, so that the next listener is offered something it can refuse.
    st.value_cbs[0]({makeValue(1)}, false);
    // Refusal returns 0, yet token 2 is spent and the next listener gets 3. No token 2 was handed
    // out, so cancelling it fails below.
    EXPECT_EQ(sc.listen([](const Values&, bool) { return false; }, q, {}, st.start(), T0), 0u);
    EXPECT_EQ(sc.listen(accept(), q, {}, st.start(), T0), 3u);
    EXPECT_EQ(st.value_cbs.size(), 1u);
    EXPECT_TRUE(sc.cancelListen(3, T0));
    EXPECT_FALSE(sc.cancelListen(3, T0));
    EXPECT_FALSE(sc.cancelListen(2, T0));
}

TEST(SearchCacheTest, IdleOpExpiresAfterAMinute)
{
    SearchCache sc;
    Starter st;
    auto q = std::make_shared<Query>();
    auto token = sc.listen(accept(), q, {}, st.start(), T0);
    EXPECT_EQ(sc.getExpiration(), time_point::max());
    // While a listener remains, the operation survives even an hour and no expiration is due.
    EXPECT_EQ(sc.expire(T0 + 1h, st.stop()), time_point::max());

    const auto T = T0 + 10s;
    ASSERT_TRUE(sc.cancelListen(token, T));
    EXPECT_EQ(sc.getExpiration(), T + 60s);
    // Too early by a second, so nothing is stopped and the time still to wait for is returned.
    EXPECT_EQ(sc.expire(T + 59s, st.stop()), T + 60s);
    EXPECT_TRUE(st.stopped.empty());
    EXPECT_NE(sc.getOp(q), nullptr);
    EXPECT_EQ(sc.expire(T + 61s, st.stop()), time_point::max());
    // The stop function receives the token that the start function returned, 100, and not the
    // listener's token 1.
    EXPECT_EQ(st.stopped, std::vector<size_t> {100});
    EXPECT_EQ(sc.getOp(q), nullptr);
    // The source of the ended op reports into nothing.
    EXPECT_FALSE(st.value_cbs[0]({makeValue(1)}, false));
    // A source may keep its callbacks longer than the operation lives, so a late call must do no
    // harm.
    st.sync_cbs[0](ListenSyncStatus::Added);
}

TEST(SearchCacheTest, ValuesFlowFromSourcesToListeners)
{
    SearchCache sc;
    Starter st;
    std::vector<Event> events;
    auto q = std::make_shared<Query>();
    sc.listen([&](const Values& vals, bool expired) {
        events.push_back({ids(vals), expired});
        return true;
    }, q, Value::IdFilter(2), st.start(), T0);
    // Two search nodes report the same value; it reaches the listener once.
    EXPECT_TRUE(st.value_cbs[0]({makeValue(1), makeValue(2)}, false));
    // Adds a second holder and no event. The first expiration below only lowers that count, and
    // the second one reaches the listener.
    EXPECT_TRUE(st.value_cbs[0]({makeValue(2)}, false));
    EXPECT_TRUE(st.value_cbs[0]({makeValue(2)}, true));
    EXPECT_TRUE(st.value_cbs[0]({makeValue(2)}, true));
    EXPECT_EQ(events, (std::vector<Event> {{{2}, false}, {{2}, true}}));
    // The filter limits what the listener sees and not what is cached: value 1 is still here
    // although the listener was not told of it.
    EXPECT_EQ(ids(sc.get(Value::Filter {})), std::vector<Value::Id> {1});
    EXPECT_TRUE(sc.get(1));
    EXPECT_FALSE(sc.get(2));
}

TEST(SearchCacheTest, GetFromRunningListen)
{
    struct Case {
        const char* name;
        bool synced;
        bool with_values;
        bool have_get_cb;
        bool get_cb_result;
        bool finished;
        int get_calls;
    };
    // The get callback runs only if it is set and values are cached. A get is finished when the
    // operation is synced or the callback returns false; otherwise the result is false and the
    // caller has to go on by other means. With values but no get callback, it is not finished even
    // when synced.
    const std::vector<Case> cases {
        {"synced with values", true, true, true, true, true, 1},
        {"not synced, no value", false, false, true, true, false, 0},
        {"synced, no value", true, false, true, true, true, 0},
        {"not synced with values", false, true, true, true, false, 1},
        {"not synced, caller wants no more", false, true, true, false, true, 1},
        {"values but only a fields callback", true, true, false, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SearchCache sc;
        Starter st;
        auto q = std::make_shared<Query>();
        sc.listen(accept(), q, {}, st.start(), T0);
        // Registers the source, which counts as unsynced until it reports Synced.
        st.sync_cbs[0](ListenSyncStatus::Added);
        if (c.synced)
            st.sync_cbs[0](ListenSyncStatus::Synced);
        if (c.with_values)
            st.value_cbs[0]({makeValue(4)}, false);
        int get_calls = 0, done_calls = 0;
        dht::GetCallback get_cb;
        if (c.have_get_cb)
            get_cb = [&](const Values& vals) {
                ++get_calls;
                EXPECT_EQ(ids(vals), std::vector<Value::Id> {4});
                return c.get_cb_result;
            };
        auto done_cb = [&](bool ok, const std::vector<std::shared_ptr<dht::Node>>& nodes) {
            ++done_calls;
            EXPECT_TRUE(ok);
            EXPECT_TRUE(nodes.empty());
        };
        // The running query has no condition and so covers id 4. The done callback runs once if
        // the get is finished, with success and an empty node list, and not at all otherwise.
        EXPECT_EQ(sc.get({}, whereId(4), get_cb, done_cb), c.finished);
        EXPECT_EQ(get_calls, c.get_calls);
        EXPECT_EQ(done_calls, c.finished ? 1 : 0);
    }
    SearchCache empty;
    // With no operation running there is nothing to answer from, so the get is left unfinished.
    EXPECT_FALSE(empty.get({}, std::make_shared<Query>(), {}, {}));
    EXPECT_TRUE(empty.get(Value::Filter {}).empty());
}

TEST(SearchCacheTest, CancelAllStopsEveryOpAndItsListeners)
{
    SearchCache sc;
    Starter st;
    int calls = 0;
    auto counting = [&](const Values&, bool) { ++calls; return true; };
    // Neither query covers the other, so two operations start, with tokens 100 and 101.
    sc.listen(counting, whereId(1), {}, st.start(), T0);
    sc.listen(counting, whereId(2), {}, st.start(), T0);
    sc.cancelAll(st.stop());
    // The order in which operations are stopped is not part of what is tested, so the tokens are
    // sorted first.
    std::sort(st.stopped.begin(), st.stopped.end());
    EXPECT_EQ(st.stopped, (std::vector<size_t> {100, 101}));
    EXPECT_FALSE(st.value_cbs[0]({makeValue(1)}, false));
    EXPECT_EQ(calls, 0);
    // Listener tokens go on counting after everything was cancelled, and the same query starts a
    // third operation because the old one is gone.
    EXPECT_EQ(sc.listen(counting, whereId(1), {}, st.start(), T0), 3u);
    EXPECT_EQ(st.value_cbs.size(), 3u);
}

} // namespace

// Two sources hold version 0; one moves on to version 1. The source still
// holding version 0 letting it go does not expire version 1; the last
// holder of version 1 does.
TEST(OpValueCacheTest, OlderVersionLeavingKeepsTheNewer)
{
    std::vector<Event> events;
    OpValueCache cache([&](const Values& vals, bool expired) {
        events.push_back({ids(vals), expired});
        return true;
    });
    // This and the next line make two holders of version 0 but one event, as the content is equal.
    // Version 1 then adds a second event, and its expiration the third.
    cache.onValuesAdded({makeValue(1, "v0", 0)});
    cache.onValuesAdded({makeValue(1, "v0", 0)});
    cache.onValuesAdded({makeValue(1, "v1", 1)});
    // Passing values instead of bare ids tells the cache which version is being let go; an id
    // alone could not separate version 0 from version 1.
    cache.onValuesExpired(Values {makeValue(1, "v0", 0)});
    ASSERT_TRUE(cache.get(1));
    EXPECT_EQ(cache.get(1)->seq, 1);
    cache.onValuesExpired(Values {makeValue(1, "v1", 1)});
    EXPECT_FALSE(cache.get(1));
    EXPECT_EQ(events, (std::vector<Event> {{{1}, false}, {{1}, false}, {{1}, true}}));
}
