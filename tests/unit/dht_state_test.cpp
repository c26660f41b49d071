// Saved state: the round trip of id, nodes and values through the state
// file, the safe replacement of the file, and the files it refuses.
#include "dht_test_support.h"

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace dht;
using namespace dht::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Gives a test its own directory, a state path in it and a swarm of nodes. A test either lets a
// node save to the path and starts a second one from it, or writes the bytes itself and starts one
// node.
class StateFile : public ::testing::Test {
protected:
    StateFile()
    {
        // The process id and the test name keep test processes that run at the same time out of
        // each other's directory.
        dir = fs::temp_directory_path() / ("lorvane_state_" + std::to_string(::getpid()) + "_"
                                           + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an aborted run with the same name goes first, or its state file
        // would be loaded as if the test had written it.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "state").string();
    }
    ~StateFile() override { fs::remove_all(dir); }

    Config config() const
    {
        Config cfg;
        cfg.state_path = path;
        return cfg;
    }
    void shutdown(Dht& d)
    {
        // The callback writes to a local through a reference, so it has to run before shutdown()
        // returns, which the check below demands.
        bool done = false;
        d.shutdown([&] { done = true; }, false);
        EXPECT_TRUE(done);
    }
    void write(const msgpack::sbuffer& buf) const
    {
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before a node is started. Opening it truncates, so a later write replaces the whole
        // file.
        std::ofstream(path, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }

    fs::path dir;
    std::string path;
    Swarm s;
};

std::shared_ptr<Value> val(Value::Id id, uint8_t b, ValueType::Id type = 0)
{
    auto v = std::make_shared<Value>();
    v->data = Blob {b, b};
    v->id = id;
    v->type = type;
    return v;
}

std::shared_ptr<Node> goodNode(const InfoHash& id, uint16_t port, std::mt19937_64& rd, time_point now)
{
    auto n = std::make_shared<Node>(id, udp::endpoint(LOOPBACK4, port), rd);
    // Both times are set: a node with time but no reply_time is what the export test uses as its
    // dubious one.
    n->time = n->reply_time = now;
    return n;
}

using Packer = msgpack::packer<msgpack::sbuffer>;

/** A state file of one key whose values are written by the caller. */
msgpack::sbuffer stateWith(const InfoHash& key, const std::function<void(Packer&)>& values, size_t count,
                           const std::function<void(Packer&)>& extra = {}, size_t extra_count = 0)
{
    // The values are packed into a buffer of their own because the file holds them as one binary
    // blob per key, msgpack inside msgpack. The count must equal the number of entries the
    // callback packs, since the array header is written before them.
    msgpack::sbuffer packed;
    Packer vp(&packed);
    vp.pack_array(static_cast<uint32_t>(count));
    values(vp);
    msgpack::sbuffer buf;
    Packer pk(&buf);
    // The header announces the pairs that follow: v, id, nodes and values, plus extra_count from
    // the callback. One additional pair gives 4 + 1 = 5; a wrong number would make the file
    // malformed.
    pk.pack_map(static_cast<uint32_t>(4 + extra_count));
    pk.pack("v");
    pk.pack(1);
    pk.pack("id");
    InfoHash {}.msgpack_pack(pk);
    pk.pack("nodes");
    pk.pack_array(0);
    pk.pack("values");
    pk.pack_array(1);
    pk.pack_array(2);
    key.msgpack_pack(pk);
    pk.pack_bin(static_cast<uint32_t>(packed.size()));
    pk.pack_bin_body(packed.data(), static_cast<uint32_t>(packed.size()));
    if (extra)
        extra(pk);
    return buf;
}

int64_t ns(time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

} // namespace

TEST_F(StateFile, RoundTripKeepsIdNodesAndExpirations)
{
    const auto key = InfoHash::get("key");
    InfoHash saved_id;
    // Id, expirations and node count are copied out of the first node, because nothing of it may
    // be used once the peers are cleared.
    std::vector<std::pair<Value::Id, time_point>> expirations;
    size_t nodes = 0;
    {
        auto& a = s.add(config());
        saved_id = a.id();
        auto& storage = DhtTester::storage(*a.dht);
        const auto now = a.dht->time();
        // With the ten minutes of type 0 this value has 7 minutes left and the next one 9.
        ASSERT_TRUE(storage.storageStore(key, val(1, 1), now - 3min, std::nullopt, false));
        ASSERT_TRUE(storage.storageStore(key, val(2, 2), now - 1min, std::nullopt, false));
        ASSERT_TRUE(storage.storageStore(InfoHash::get("other"), val(3, 3), now, std::nullopt, false));
        for (const auto& vs : storage.getStore().at(key).getValues())
            expirations.emplace_back(vs.data->id, vs.expiration);
        std::mt19937_64 rd(1);
        for (uint16_t i = 0; i < 4; ++i)
            DhtTester::onNewNode(*a.dht, goodNode(InfoHash::getRandom(rd), 41000 + i, rd, now), 2);
        nodes = a.dht->exportNodes().size();
        ASSERT_EQ(nodes, 4u);
        shutdown(*a.dht);
        s.peers.clear();
    }
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    // The steady clock runs on between the two lives of the node.
    s.clock->advance(2min);
    Logs logs;
    auto& b = s.add(config(), false, logs.logger());
    EXPECT_EQ(b.id(), saved_id);
    // At least as many, not exactly as many: the check is that no exported node got lost.
    EXPECT_GE(DhtTester::engine(*b.dht).getNodeCacheSize(AF_INET), nodes);
    const auto& st = DhtTester::storage(*b.dht).getStore();
    ASSERT_EQ(st.size(), 2u);
    std::vector<std::pair<Value::Id, time_point>> restored;
    for (const auto& vs : st.at(key).getValues())
        restored.emplace_back(vs.data->id, vs.expiration);
    // Sorting takes the storage order out of the comparison. The expirations must then match
    // exactly, so a restore that began the ten minutes anew at loading would fail here.
    std::sort(restored.begin(), restored.end());
    std::sort(expirations.begin(), expirations.end());
    EXPECT_EQ(restored, expirations);
    EXPECT_TRUE(logs.errors.empty());
    EXPECT_TRUE(logs.warnings.empty());

    // The value saved 3 minutes old expires on its first schedule.
    s.run(6min, 30s);
    // Two minutes passed between the lives and six in the run, eight in all: past the 7 minutes
    // value 1 had left, short of the 9 of value 2.
    EXPECT_FALSE(b.dht->getLocalById(key, 1));
    EXPECT_TRUE(b.dht->getLocalById(key, 2));
}

TEST_F(StateFile, FailedSaveKeepsTheOldFileAndIsLogged)
{
    {
        std::ofstream(path) << "old";
    }
    // The temporary file beside it cannot be made.
    fs::create_directories(path + ".tmp");
    Logs logs;
    // The default config is used because the path goes straight to saveState(), and the text "old"
    // is not meant to be loaded as state.
    auto& a = s.add({}, false, logs.logger());
    a.dht->saveState(path);
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "old");
    EXPECT_TRUE(Logs::has(logs.errors, "Error saving state to " + path)) << logs.errors.size();

    // Cleared so that the first failure cannot satisfy the check on the second, where the
    // directory of the target does not exist.
    logs.errors.clear();
    a.dht->saveState((dir / "missing" / "state").string());
    EXPECT_FALSE(logs.errors.empty());
}

TEST_F(StateFile, ValueSavedLaterThanNowIsNotRestored)
{
    const auto key = InfoHash::get("key");
    // Taken from the swarm's clock, the one the node is started on, so that one minute ago and one
    // hour ahead hold for the node as well.
    const auto now = s.clock->now();
    write(stateWith(
        key,
        [&](Packer& pk) {
            for (auto [id, t] : {std::pair<Value::Id, time_point> {1, now - 1min}, {2, now + 1h}}) {
                pk.pack_array(2);
                pk.pack(ns(t));
                val(id, 1)->msgpack_pack(pk);
            }
        },
        2));
    Logs logs;
    auto& a = s.add(config(), false, logs.logger());
    EXPECT_TRUE(a.dht->getLocalById(key, 1));
    EXPECT_FALSE(a.dht->getLocalById(key, 2));
    EXPECT_TRUE(Logs::has(logs.warnings, "saved in the future")) << logs.warnings.size();
}

TEST_F(StateFile, FilesReadOrRefused)
{
    const auto key = InfoHash::get("key");
    const auto now = s.clock->now();
    // A well-formed entry: an array of the time in nanoseconds and the value, stamped now so that
    // age is no reason to refuse it.
    auto good = [&](Packer& pk) {
        pk.pack_array(2);
        pk.pack(ns(now));
        val(1, 1)->msgpack_pack(pk);
    };
    // A null error or warning means that the log of that kind must stay empty, not that it goes
    // unchecked.
    struct Case {
        const char* name;
        msgpack::sbuffer file;
        bool stored;
        const char* error;
        const char* warning;
    };
    // The cases are pushed one by one because a msgpack::sbuffer can be moved but not copied,
    // which an initializer list would require.
    std::vector<Case> cases;
    cases.push_back({"an additional string key", stateWith(key, good, 1, [](Packer& pk) {
                         pk.pack("extra");
                         pk.pack(5);
                     }, 1), true, nullptr, nullptr});
    // The integer key comes after the values in the file, yet value 1 must not be stored: the file
    // is refused as a whole, not kept up to the bad pair.
    cases.push_back({"an integer map key", stateWith(key, good, 1, [](Packer& pk) {
                         pk.pack(7);
                         pk.pack(5);
                     }, 1), false, nullptr, "Error importing state from"});
    cases.push_back({"an empty values array", stateWith(key, [](Packer&) {}, 0), false, nullptr, nullptr});
    // Damage inside the values is handled per entry, unlike a bad map key: the good value before
    // it stays and an error is logged.
    cases.push_back({"a second value with a text time", stateWith(key, [&](Packer& pk) {
                         good(pk);
                         pk.pack_array(2);
                         pk.pack("soon");
                         val(2, 2)->msgpack_pack(pk);
                     }, 2), true, "Error reading value at", nullptr});
    for (auto& c : cases) {
        write(c.file);
        Logs logs;
        auto& a = s.add(config(), false, logs.logger());
        EXPECT_EQ(static_cast<bool>(a.dht->getLocalById(key, 1)), c.stored) << c.name;
        EXPECT_FALSE(a.dht->getLocalById(key, 2)) << c.name;
        EXPECT_EQ(c.error ? Logs::has(logs.errors, c.error) : logs.errors.empty(), true) << c.name;
        EXPECT_EQ(c.warning ? Logs::has(logs.warnings, c.warning) : logs.warnings.empty(), true) << c.name;
        // A zero saved id leaves the node its own.
        EXPECT_TRUE(a.id()) << c.name;
        s.peers.clear();
    }
}

TEST_F(StateFile, ExportedNodesOwnBucketFirstAndGoodOnly)
{
    Config cfg;
    cfg.node_id = InfoHash("8000000000000000000000000000000000000000");
    auto& a = s.add(cfg);
    std::mt19937_64 rd(2);
    const auto now = a.dht->time();
    // Far ids first, then ids beside the node's own: the table splits and
    // the own bucket is not the first one walked.
    std::vector<InfoHash> far, near;
    for (int i = 0; i < 8; ++i) {
        InfoHash f;
        f[0] = 0x01;
        f[19] = static_cast<uint8_t>(i + 1);
        far.push_back(f);
        InfoHash n = cfg.node_id;
        n[19] = static_cast<uint8_t>(i + 1);
        near.push_back(n);
    }
    // One counter runs through all the nodes of the test, so no two share an endpoint.
    uint16_t port = 42000;
    for (const auto& id : far)
        DhtTester::onNewNode(*a.dht, goodNode(id, port++, rd, now), 2);
    for (const auto& id : near)
        DhtTester::onNewNode(*a.dht, goodNode(id, port++, rd, now), 2);
    // This id shares its first 148 bits with the node's own, so it belongs beside the near ids.
    // What sets it apart is the lack of a reply time and the 0 passed to onNewNode().
    auto dubious = std::make_shared<Node>(InfoHash("8000000000000000000000000000000000000fff"),
                                          udp::endpoint(LOOPBACK4, port++), rd);
    dubious->time = now;
    DhtTester::onNewNode(*a.dht, dubious, 0);

    // A good node in a bucket of its own, exported until it expires.
    auto expiring = goodNode(InfoHash("c000000000000000000000000000000000000001"), port++, rd, now);
    DhtTester::onNewNode(*a.dht, expiring, 2);
    auto exportedIds = [&] {
        std::set<InfoHash> ids;
        for (const auto& n : a.dht->exportNodes())
            ids.insert(n.id);
        return ids;
    };
    // Seen in the export first, so that its absence later can only come from the expiry. The table
    // was given this same object and so sees setExpired().
    ASSERT_EQ(exportedIds().count(expiring->id), 1u);
    expiring->setExpired();

    const auto exported = a.dht->exportNodes();
    ASSERT_FALSE(exported.empty());
    // Ids that begin with 0x01 share no leading bit with 0x80 and the 0xc0 one shares one, while
    // the near ids share at least 156. Eight therefore tells the own bucket from the others.
    EXPECT_EQ(InfoHash::commonBits(exported.front().id, cfg.node_id) >= 8, true) << exported.front().id.toString();
    for (const auto& n : exported) {
        EXPECT_NE(n.id, dubious->id);
        EXPECT_NE(n.id, expiring->id) << "an expired node is exported";
    }
    EXPECT_EQ(exported.size(), far.size() + near.size());
}
