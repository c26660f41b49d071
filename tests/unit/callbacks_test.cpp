/*
 * Checks the node statistics types and the callback adapters. The statistics tests send NodeStats
 * and NodeInfo through text and JSON, and fix which fields survive the trip, how the size estimate
 * behaves at its limit and which malformed input throws. The adapter tests wrap simple callbacks
 * and plain functions with a user pointer, call the result and compare what was recorded.
 * makeStats() and threeValues() supply the common input.
 */
#include <lorvane/callbacks.h>
#include <lorvane/value.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using dht::NodeInfo;
using dht::NodeStats;

// Gives the counters distinct values, apart from the depth the caller picks, so that a swapped
// field shows up in the text or the JSON.
NodeStats makeStats(uint32_t depth)
{
    NodeStats s;
    s.good = 7;
    s.dubious = 3;
    s.cached = 2;
    s.incoming = 1;
    s.table_depth = depth;
    s.searches = 4;
    s.total_cached_nodes = 11;
    return s;
}

// One row of the depth table: the input with the estimate and the full text expected for it.
struct DepthCase {
    uint32_t depth;
    uint64_t estimate;
    std::string text;
};

TEST(NodeStatsTest, TextJsonAndEstimateByDepth)
{
    const std::string head = "Known nodes: 7 good, 3 dubious, 1 incoming.\n4 searches, 11 total cached nodes\n";
    // The estimate is 8 * 2^depth: depth 2 gives 32 and depth 10 gives 8192. Text for depth and
    // estimate appears from depth 2 on, so rows 1 and 2 sit on either side of that limit.
    const std::vector<DepthCase> cases {
        {0, 8, head},
        {1, 16, head},
        {2, 32, head + "Routing table depth: 2\nNetwork size estimation: 32 nodes\n"},
        {10, 8192, head + "Routing table depth: 10\nNetwork size estimation: 8192 nodes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth));
        const auto s = makeStats(c.depth);
        EXPECT_EQ(s.getNetworkSizeEstimation(), c.estimate);
        EXPECT_EQ(s.toString(), c.text);

        const auto json = s.toJson();
        // Member names come back from jsoncpp in sorted order, so the expected lists must be
        // alphabetical.
        std::vector<std::string> expected_members {"dubious", "good", "incoming"};
        if (c.depth > 1)
            expected_members = {"dubious", "good", "incoming", "network_size_estimation", "table_depth"};
        EXPECT_EQ(json.getMemberNames(), expected_members);
        EXPECT_TRUE(json["good"].isUInt());
        EXPECT_EQ(json["good"].asUInt(), 7u);
        EXPECT_EQ(json["dubious"].asUInt(), 3u);
        EXPECT_EQ(json["incoming"].asUInt(), 1u);
        if (c.depth > 1) {
            EXPECT_EQ(json["table_depth"].asUInt(), c.depth);
            EXPECT_EQ(json["network_size_estimation"].asLargestUInt(), c.estimate);
        }

        // Only the counters the JSON carries come back.
        const NodeStats back(json);
        EXPECT_EQ(back.good, 7u);
        EXPECT_EQ(back.dubious, 3u);
        EXPECT_EQ(back.incoming, 1u);
        // Depth 1 is not written to the JSON, so it comes back as 0 and not as 1.
        EXPECT_EQ(back.table_depth, c.depth > 1 ? c.depth : 0u);
        EXPECT_EQ(back.cached, 0u);
        EXPECT_EQ(back.searches, 0u);
        EXPECT_EQ(back.total_cached_nodes, 0u);
    }
}

TEST(NodeStatsTest, DefaultIsAllZero)
{
    const NodeStats s;
    EXPECT_EQ(s.toString(), "Known nodes: 0 good, 0 dubious, 0 incoming.\n0 searches, 0 total cached nodes\n");
    const auto json = s.toJson();
    EXPECT_EQ(json.getMemberNames(), (std::vector<std::string> {"dubious", "good", "incoming"}));
    EXPECT_EQ(json["good"].asUInt(), 0u);
}

TEST(NodeStatsTest, HugeDepthSaturatesEstimate)
{
    // A depth taken from a remote reply must not overflow the conversion.
    NodeStats s;
    // The largest depth with an exact result: 8 * 2^60 = 2^63. At depth 61 the product would be
    // 2^64, one more than uint64_t can hold, so from there on the maximum is expected. Depths of
    // 64 and more also cover shifts by the full width, which C++ leaves undefined.
    s.table_depth = 60;
    EXPECT_EQ(s.getNetworkSizeEstimation(), uint64_t(1) << 63);
    for (uint32_t depth : {61u, 64u, 1000u, std::numeric_limits<uint32_t>::max()}) {
        s.table_depth = depth;
        EXPECT_EQ(s.getNetworkSizeEstimation(), std::numeric_limits<uint64_t>::max()) << depth;
    }
}

TEST(NodeStatsTest, JsonReaderTakesWhatItFinds)
{
    Json::Value json(Json::objectValue);
    json["good"] = 5;
    json["network_size_estimation"] = 99999;
    json["searches"] = 8;
    // 0x100000003 is 2^32 + 3, so its low 32 bits are 3.
    json["table_depth"] = Json::UInt64(0x100000003ULL); // kept to 32 bits
    const NodeStats s(json);
    EXPECT_EQ(s.good, 5u);
    EXPECT_EQ(s.dubious, 0u);
    // The input has "searches", but the reader does not take it; likewise, the estimate is derived
    // from the depth and not read.
    EXPECT_EQ(s.searches, 0u);
    EXPECT_EQ(s.table_depth, 3u);

    // A null value reads like an empty object, unlike the other non-object values in the next
    // test.
    const NodeStats from_null {Json::Value()};
    EXPECT_EQ(from_null.good, 0u);
}

TEST(NodeStatsTest, MalformedJsonThrows)
{
    // Three values that are not objects, then two objects with a member that cannot become an
    // unsigned number.
    std::vector<Json::Value> bad;
    bad.emplace_back("not an object");
    bad.emplace_back(Json::arrayValue);
    bad.emplace_back(42);
    Json::Value text_member(Json::objectValue);
    text_member["good"] = "many";
    bad.push_back(text_member);
    Json::Value negative(Json::objectValue);
    negative["dubious"] = -1;
    bad.push_back(negative);
    for (const auto& j : bad) {
        SCOPED_TRACE(j.toStyledString());
        EXPECT_THROW(NodeStats {j}, Json::Exception);
    }
}

// Parses text instead of building a Json::Value by hand, so that numbers get the type the reader
// chooses, such as a real for an integer too large for 64 bits. The check is an EXPECT because a
// fatal ASSERT cannot be used in a function that returns a value.
Json::Value parseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    // newCharReader() hands over ownership, so the pointer goes straight into a unique_ptr.
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value json;
    std::string err;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &json, &err)) << err;
    return json;
}

TEST(NodeStatsTest, RealNumbersFromTheNetwork)
{
    // The reader of a remote reply gets reals: those in range are truncated,
    // 2^64 and above must throw rather than convert (undefined behaviour).
    for (const char* member : {"good", "dubious", "incoming", "table_depth"}) {
        SCOPED_TRACE(member);
        const std::string key = std::string("{\"") + member + "\": ";
        // The first text is 2^64 exactly. The second looks smaller, but the nearest double is
        // again 2^64, so a comparison with the 64-bit maximum after rounding must still refuse it.
        for (const char* huge : {"18446744073709551616", "1.8446744073709551615e19", "1e30"})
            EXPECT_THROW(NodeStats {parseJson(key + huge + "}")}, Json::Exception) << huge;
        // Negative values are refused before truncation, which would otherwise turn -0.5 into a
        // valid 0.
        EXPECT_THROW(NodeStats {parseJson(key + "-0.5}")}, Json::Exception);
        // 6.9 becomes 6. The value must stay above 1 for table_depth, because toJson() leaves out
        // smaller depths.
        EXPECT_EQ(NodeStats {parseJson(key + "6.9}")}.toJson()[member].asUInt(), 6u);
    }
    EXPECT_THROW(NodeInfo {parseJson(R"({"ops": 18446744073709551616})")}, Json::Exception);
    EXPECT_THROW(NodeInfo {parseJson(R"({"ipv6": {"good": 18446744073709551616}})")}, Json::Exception);
    // 1e19 is above the signed 64-bit maximum, about 9.22e18, but below 2^64, so it must convert.
    EXPECT_EQ(NodeInfo {parseJson(R"({"ops": 1e19})")}.ongoing_ops, 10000000000000000000ULL);
}

TEST(NodeInfoTest, JsonRoundTrip)
{
    NodeInfo info;
    info.node_id = dht::InfoHash::get("node");
    info.ipv4 = makeStats(2);
    info.ipv6 = makeStats(0);
    // Needs more than 32 bits, so a narrowed counter would not survive the round trip.
    info.ongoing_ops = 1ULL << 40;
    // The storage counts, the bound ports and the long id are set so that their loss is visible:
    // toJson() leaves them out, and the copy must show the defaults.
    info.storage_values = 12;
    info.storage_size = 3400;
    info.bound4 = 4222;
    info.bound6 = 4223;
    info.long_id = dht::LongId::get("long");

    // A zero key id is left out.
    auto json = info.toJson();
    EXPECT_EQ(json.getMemberNames(), (std::vector<std::string> {"ipv4", "ipv6", "node_id", "ops"}));
    EXPECT_EQ(json["node_id"].asString(), info.node_id.toString());
    EXPECT_EQ(json["ops"].asLargestUInt(), 1ULL << 40);
    EXPECT_EQ(json["ipv4"], info.ipv4.toJson());

    NodeInfo back(json);
    EXPECT_FALSE(back.id);
    EXPECT_EQ(back.node_id, info.node_id);
    EXPECT_EQ(back.ongoing_ops, info.ongoing_ops);
    EXPECT_EQ(back.ipv4.good, 7u);
    EXPECT_EQ(back.ipv4.table_depth, 2u);
    EXPECT_EQ(back.ipv6.table_depth, 0u);
    EXPECT_EQ(back.ipv4.searches, 0u);
    EXPECT_FALSE(back.long_id);
    EXPECT_EQ(back.storage_values, 0u);
    EXPECT_EQ(back.storage_size, 0u);
    EXPECT_EQ(back.bound4, 0);
    EXPECT_EQ(back.bound6, 0);

    // With a nonzero key id the member appears and is read back.
    info.id = dht::InfoHash::get("key");
    json = info.toJson();
    EXPECT_EQ(json["id"].asString(), info.id.toString());
    EXPECT_EQ(NodeInfo(json).id, info.id);
}

TEST(NodeInfoTest, BadIdsGiveZeroAndBadShapesThrow)
{
    Json::Value json(Json::objectValue);
    json["id"] = "abc";                             // too short
    // 39 + 2 = 41 characters, and the 40th, the last one an id would use, is 'z'. Bad id text
    // gives a zero id without an exception, whereas wrongly typed statistics or counters below do
    // throw.
    json["node_id"] = std::string(39, 'a') + "zz"; // not hex within 40
    json["ipv6"] = Json::Value();                   // null reads as empty statistics
    const NodeInfo info(json);
    EXPECT_FALSE(info.id);
    EXPECT_FALSE(info.node_id);
    EXPECT_EQ(info.ongoing_ops, 0u);

    const NodeInfo empty {Json::Value(Json::objectValue)};
    EXPECT_FALSE(empty.node_id);

    Json::Value bad_stats(Json::objectValue);
    bad_stats["ipv4"] = "x";
    EXPECT_THROW(NodeInfo {bad_stats}, Json::Exception);
    Json::Value bad_ops(Json::objectValue);
    bad_ops["ops"] = Json::arrayValue;
    EXPECT_THROW(NodeInfo {bad_ops}, Json::Exception);
    EXPECT_THROW(NodeInfo {Json::Value("text")}, Json::Exception);
}

// Values with ids 1, 2 and 3, so a recorded id list shows where a batch stopped.
std::vector<std::shared_ptr<dht::Value>> threeValues()
{
    return {std::make_shared<dht::Value>(1), std::make_shared<dht::Value>(2), std::make_shared<dht::Value>(3)};
}

// The adapter turns a callback for one value into one for a batch. It passes values on in order
// and returns false as soon as the callback does: id 2 is refused, so id 3 is not delivered.
TEST(CallbackAdaptersTest, BatchStopsAtFirstFalse)
{
    std::vector<dht::Value::Id> seen;
    auto batch = dht::bindGetCb([&](std::shared_ptr<dht::Value> v) {
        seen.push_back(v->id);
        return v->id != 2;
    });
    ASSERT_TRUE(batch);
    EXPECT_FALSE(batch(threeValues()));
    EXPECT_EQ(seen, (std::vector<dht::Value::Id> {1, 2}));

    seen.clear();
    // An empty batch calls nothing and returns true, which means go on.
    EXPECT_TRUE(batch({}));
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(batch({std::make_shared<dht::Value>(5)}));
    EXPECT_EQ(seen, (std::vector<dht::Value::Id> {5}));
}

TEST(CallbackAdaptersTest, DoneDropsNodes)
{
    std::vector<int> results;
    auto done = dht::bindDoneCb([&](bool ok) { results.push_back(ok); });
    ASSERT_TRUE(done);
    done(true, {});
    // The node list holds a null pointer, which does no harm because the adapter passes on just
    // the flag.
    done(false, {std::shared_ptr<dht::Node>()});
    EXPECT_EQ(results, (std::vector<int> {1, 0}));
}

// An adapter around an empty callback must itself be empty, so that a caller can test it like any
// other; a wrapper would look valid and fail when called.
TEST(CallbackAdaptersTest, EmptyGivesEmpty)
{
    EXPECT_FALSE(dht::bindGetCb(dht::GetCallbackSimple {}));
    EXPECT_FALSE(dht::bindDoneCb(dht::DoneCallbackSimple {}));
    EXPECT_FALSE(dht::bindGetCb(dht::GetCallbackRaw {}, nullptr));
    EXPECT_FALSE(dht::bindValueCb(nullptr, nullptr));
    EXPECT_FALSE(dht::bindDoneCb(dht::DoneCallbackRaw {}, nullptr));
    EXPECT_FALSE(dht::bindDoneCbSimple(nullptr, nullptr));
    EXPECT_FALSE(dht::bindShutdownCb(nullptr, nullptr));
}

// Plain functions with user data: the pointer comes back untouched.
struct Record {
    std::vector<dht::Value::Id> ids;
    std::vector<bool> expired;
    int done {0};
    bool ok {false};
    size_t nodes {0};
};

TEST(CallbackAdaptersTest, RawFunctionsPassUserData)
{
    Record rec;
    // The lambda captures nothing and so converts to a plain function pointer. The adapter keeps
    // the address of rec, which must outlive it.
    auto single = dht::bindGetCb(
        [](std::shared_ptr<dht::Value> v, void* u) {
            static_cast<Record*>(u)->ids.push_back(v->id);
            return true;
        },
        &rec);
    EXPECT_TRUE(single(std::make_shared<dht::Value>(9)));
    EXPECT_EQ(rec.ids, (std::vector<dht::Value::Id> {9}));

    rec.ids.clear();
    auto values = dht::bindValueCb(
        [](std::shared_ptr<dht::Value> v, bool expired, void* u) {
            auto r = static_cast<Record*>(u);
            r->ids.push_back(v->id);
            r->expired.push_back(expired);
            // True for id 1 and false for id 2, which ends the batch before id 3. The expired flag
            // is repeated for each delivered value.
            return v->id < 2;
        },
        &rec);
    EXPECT_FALSE(values(threeValues(), true));
    EXPECT_EQ(rec.ids, (std::vector<dht::Value::Id> {1, 2}));
    EXPECT_EQ(rec.expired, (std::vector<bool> {true, true}));

    auto done = dht::bindDoneCb(
        [](bool ok, const std::vector<std::shared_ptr<dht::Node>>* nodes, void* u) {
            auto r = static_cast<Record*>(u);
            r->ok = ok;
            // The plain function gets the node list by pointer. Two null entries still count as 2,
            // so the list arrives at its full length.
            r->nodes = nodes->size();
        },
        &rec);
    done(true, {nullptr, nullptr});
    EXPECT_TRUE(rec.ok);
    EXPECT_EQ(rec.nodes, 2u);

    auto simple = dht::bindDoneCbSimple([](bool ok, void* u) { static_cast<Record*>(u)->ok = ok; }, &rec);
    simple(false);
    EXPECT_FALSE(rec.ok);

    // Called twice to show that the adapter is not used up by its first call.
    auto shutdown = dht::bindShutdownCb([](void* u) { static_cast<Record*>(u)->done++; }, &rec);
    shutdown();
    shutdown();
    EXPECT_EQ(rec.done, 2);
}

} // namespace
