// Done callbacks of puts and gets that start or cancel operations on the
// same key, from inside the callback: the search they come from must stay
// whole, and the new operations must run to their own end.
#include "dht_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

using namespace dht;
using namespace dht::test;
using namespace std::chrono_literals;

namespace {

struct Done {
    int calls {0};
    bool ok {false};

    void operator()(bool success)
    {
        ++calls;
        ok = success;
    }
};

class Reentry : public ::testing::Test {
protected:
    void SetUp() override { s.settle(12, 2323); }

    Dht& a() { return *s.peers[3].dht; }

    /** Nodes other than a that store the value. */
    size_t storing(const InfoHash& key, Value::Id id)
    {
        size_t n = 0;
        for (size_t i = 0; i < s.peers.size(); ++i)
            if (i != 3 && s.peers[i].dht->getLocalById(key, id))
                ++n;
        return n;
    }

    bool waitFor(const std::function<bool()>& pred) { return s.runUntil(pred, 20000ms); }

    Swarm s;
    std::mt19937_64 rd {5};
};

} // namespace

TEST_F(Reentry, PutFromAPutsDoneRunsToItsOwnEnd)
{
    const auto key = InfoHash::getRandom(rd);
    Done first, second;
    a().put(
        key, makeValue(1, "one"),
        [&](bool ok, const std::vector<std::shared_ptr<Node>>&) {
            first(ok);
            a().put(key, makeValue(2, "two"), [&](bool ok2, const std::vector<std::shared_ptr<Node>>&) { second(ok2); },
                    time_point::max(), false);
        },
        time_point::max(), false);
    ASSERT_TRUE(waitFor([&] { return second.calls > 0; }));
    s.run(2s);
    EXPECT_EQ(first.calls, 1);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(second.calls, 1);
    EXPECT_TRUE(second.ok);
    EXPECT_GE(storing(key, 1), TARGET_NODES - 1);
    EXPECT_GE(storing(key, 2), TARGET_NODES - 1);
    EXPECT_TRUE(a().getPut(key).empty());
}

// A permanent put is kept after its done: cancelling it there is how a
// caller makes it a one-off.
TEST_F(Reentry, CancelPutFromAPutsDone)
{
    struct Case {
        const char* name;
        bool cancel_other;
    };
    for (const auto& c : {Case {"its own put", false}, Case {"another put of the key", true}}) {
        const auto key = InfoHash::getRandom(rd);
        Done other, done;
        if (c.cancel_other) {
            a().put(key, makeValue(7, "held"), [&](bool ok, const std::vector<std::shared_ptr<Node>>&) { other(ok); },
                    time_point::max(), true);
            ASSERT_TRUE(waitFor([&] { return other.calls > 0; })) << c.name;
        }
        a().put(
            key, makeValue(8, "once"),
            [&](bool ok, const std::vector<std::shared_ptr<Node>>&) {
                done(ok);
                EXPECT_TRUE(a().cancelPut(key, c.cancel_other ? 7 : 8)) << c.name;
            },
            time_point::max(), true);
        ASSERT_TRUE(waitFor([&] { return done.calls > 0; })) << c.name;
        s.run(2s);
        EXPECT_EQ(done.calls, 1) << c.name;
        EXPECT_TRUE(done.ok) << c.name;
        EXPECT_EQ(other.calls, c.cancel_other ? 1 : 0) << c.name;
        // What was not cancelled is still announced.
        const auto left = a().getPut(key);
        ASSERT_EQ(left.size(), c.cancel_other ? 1u : 0u) << c.name;
        if (c.cancel_other) {
            EXPECT_EQ(left[0]->id, 8u) << c.name;
        }
        EXPECT_GE(storing(key, 8), TARGET_NODES - 1) << c.name;
    }
}

TEST_F(Reentry, GetAndListenFromAGetsDone)
{
    const auto key = InfoHash::getRandom(rd);
    const auto v = makeValue(42, "hello");
    for (const auto& id : s.closest(key, TARGET_NODES, 3)) {
        auto& d = *s.byId(id).dht;
        DhtTester::storage(d).storageStore(key, v, d.time(), std::nullopt, false);
    }
    Done first, second;
    size_t got = 0, heard = 0;
    size_t token = 0;
    a().get(
        key, [](const std::vector<std::shared_ptr<Value>>&) { return true; },
        [&](bool ok, const std::vector<std::shared_ptr<Node>>&) {
            first(ok);
            token = a().listen(key, [&](const std::vector<std::shared_ptr<Value>>& vals) {
                heard += vals.size();
                return true;
            }, {}, {});
            a().get(
                key,
                [&](const std::vector<std::shared_ptr<Value>>& vals) {
                    got += vals.size();
                    return true;
                },
                [&](bool ok2, const std::vector<std::shared_ptr<Node>>&) { second(ok2); }, {}, {});
        },
        {}, {});
    ASSERT_TRUE(waitFor([&] { return second.calls > 0 && heard > 0; }));
    s.run(2s);
    EXPECT_EQ(first.calls, 1);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(second.calls, 1);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(heard, 1u);
    EXPECT_NE(token, 0u);
    EXPECT_TRUE(a().cancelListen(key, token));
}
