// Storing into and getting from one key that holds 1, 1,000 or 65,536
// values, each beside a std::map of the same values in the same run:
//   Store: a new value object under a stored id from a remote source (quota
//          account and all) vs std::map insert_or_assign of the same pointer;
//   Get:   a where-id query vs std::map find.
//   PutHandler: the put handler of a node taking a new value object under a
//          stored id (token check, edit policy, store) vs the same std::map;
//   GetHandler: the get handler answering a where-id query vs std::map find;
//   Save / Load: the state file of a node holding 100,000 values, written
//          and read back (over the same ids), vs a plain msgpack::pack of the
//          same values and its unpack into values.
//   PutAtLimit: a store holding 10,000 or 100,000 values (ten per key, from
//          100 sources) at its storage limit takes a new value under one of
//          its keys, which evicts one, vs a std::map taking the new value and
//          dropping its first.
// The counters "lib" and "raw" give seconds per call and "ratio" lib / raw;
// the aim is a cost per call that does not grow with the values of the key.
#include "../tests/unit/dht_test_support.h"
#include "dht_storage.h"

#include "paired.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using dht::Value;

constexpr int BATCH {1000};

struct Filled {
    dht::TypeStore types;
    dht::time_point now {std::chrono::steady_clock::now()};
    dht::LocalStorage storage {types, [this] { return now; }};
    const dht::InfoHash key {dht::InfoHash::get("storage bench")};
    const dht::SockAddr source {asio::ip::make_address("10.0.0.1"), 4222};
    std::map<Value::Id, std::shared_ptr<Value>> raw;
    /** Two objects per id, stored in turn so that every store replaces. */
    std::vector<std::shared_ptr<Value>> next[2];
    size_t count;

    explicit Filled(size_t count) : count(count)
    {
        for (size_t i = 0; i < count; ++i) {
            // Spread ids: an odd multiplier keeps them distinct and non-zero.
            const Value::Id id = (i + 1) * 0x9e3779b97f4a7c15ULL;
            for (auto& n : next)
                n.push_back(std::make_shared<Value>(0, dht::Blob(64, static_cast<uint8_t>(i)), id));
            storage.storageStore(key, next[1].back(), now, source, false);
            raw.emplace(id, next[1].back());
        }
    }
};

void Store(benchmark::State& state)
{
    Filled f(static_cast<size_t>(state.range(0)));
    size_t lib_i = 0, raw_i = 0;
    bench::paired(
        state, BATCH,
        [&] {
            const auto& v = f.next[(lib_i / f.count) % 2][lib_i % f.count];
            ++lib_i;
            benchmark::DoNotOptimize(f.storage.storageStore(f.key, v, f.now, f.source, false));
        },
        [&] {
            const auto& v = f.next[(raw_i / f.count) % 2][raw_i % f.count];
            ++raw_i;
            benchmark::DoNotOptimize(f.raw.insert_or_assign(v->id, v));
        });
    if (f.storage.getStoreSize().second != f.count)
        state.SkipWithError("the key lost values");
}

void Get(benchmark::State& state)
{
    Filled f(static_cast<size_t>(state.range(0)));
    auto st = f.storage.findStorage(f.key);
    std::vector<dht::Where> wheres;
    for (const auto& v : f.next[1])
        wheres.push_back(dht::Where {}.id(v->id));
    size_t lib_i = 0, raw_i = 0;
    bench::paired(
        state, BATCH,
        [&] {
            auto found = st->get(wheres[lib_i++ % f.count]);
            benchmark::DoNotOptimize(found);
        },
        [&] {
            auto it = f.raw.find(f.next[1][raw_i++ % f.count]->id);
            std::vector<std::shared_ptr<Value>> found {it->second};
            benchmark::DoNotOptimize(found);
        });
}

/** One node on loopback holding count values under one key, put there by a remote node. */
struct NodeFilled {
    dht::test::Swarm swarm;
    dht::test::Peer* node;
    std::shared_ptr<dht::Node> peer;
    dht::Blob token;
    const dht::InfoHash key {dht::InfoHash::get("handler bench")};
    std::map<Value::Id, std::shared_ptr<Value>> raw;
    std::vector<std::shared_ptr<Value>> next[2];
    size_t count;

    explicit NodeFilled(size_t count) : count(count)
    {
        dht::Config cfg;
        cfg.max_reply_bytes_per_sec = -1;
        node = &swarm.add(cfg);
        // Edits allowed: every put replaces a stored value.
        node->dht->registerType(dht::ValueType(1, "editable", std::chrono::minutes(10), dht::ValueType::DEFAULT_STORE_POLICY,
                                               [](dht::InfoHash, const std::shared_ptr<Value>&, std::shared_ptr<Value>&,
                                                  const dht::InfoHash&, const dht::SockAddr&) { return true; }));
        std::mt19937_64 rd(1);
        peer = std::make_shared<dht::Node>(dht::InfoHash::get("peer"),
                                           dht::SockAddr(asio::ip::make_address("127.0.0.1"), 4222), rd);
        token = node->dht->makeToken(peer->getAddr(), false);
        for (size_t i = 0; i < count; ++i) {
            const Value::Id id = (i + 1) * 0x9e3779b97f4a7c15ULL;
            // Different contents: each put is an edit, not a refresh.
            for (int k = 0; k < 2; ++k)
                next[k].push_back(std::make_shared<Value>(1, dht::Blob(64, static_cast<uint8_t>(i + k)), id));
            dht::DhtTester::onAnnounce(*node->dht, peer, key, token, {next[1].back()});
            raw.emplace(id, next[1].back());
        }
    }
};

void PutHandler(benchmark::State& state)
{
    NodeFilled f(static_cast<size_t>(state.range(0)));
    size_t lib_i = 0, raw_i = 0;
    bench::paired(
        state, BATCH,
        [&] {
            const auto& v = f.next[(lib_i / f.count) % 2][lib_i % f.count];
            ++lib_i;
            benchmark::DoNotOptimize(dht::DhtTester::onAnnounce(*f.node->dht, f.peer, f.key, f.token, {v}));
        },
        [&] {
            const auto& v = f.next[(raw_i / f.count) % 2][raw_i % f.count];
            ++raw_i;
            benchmark::DoNotOptimize(f.raw.insert_or_assign(v->id, v));
        });
    if (f.node->dht->getStoreSize().second != f.count)
        state.SkipWithError("the key lost values");
}

void GetHandler(benchmark::State& state)
{
    NodeFilled f(static_cast<size_t>(state.range(0)));
    std::vector<dht::Query> queries;
    for (const auto& v : f.next[1])
        queries.emplace_back(dht::Select {}, dht::Where {}.id(v->id));
    size_t lib_i = 0, raw_i = 0;
    bench::paired(
        state, BATCH,
        [&] {
            auto a = dht::DhtTester::onGetValues(*f.node->dht, f.peer, f.key, queries[lib_i++ % f.count]);
            benchmark::DoNotOptimize(a);
        },
        [&] {
            auto it = f.raw.find(f.next[1][raw_i++ % f.count]->id);
            std::vector<std::shared_ptr<Value>> found {it->second};
            benchmark::DoNotOptimize(found);
        });
}

constexpr size_t SAVED_VALUES {100000};

/** A node holding SAVED_VALUES values over 1,000 keys, and its state file. */
struct Saved {
    dht::test::Swarm swarm;
    dht::test::Peer* node;
    std::vector<std::shared_ptr<Value>> values;
    std::string path {(std::filesystem::temp_directory_path() / ("lorvane_bench_state_" + std::to_string(::getpid())))
                          .string()};

    Saved()
    {
        node = &swarm.add();
        auto& storage = dht::DhtTester::storage(*node->dht);
        const auto now = node->dht->time();
        for (size_t i = 0; i < SAVED_VALUES; ++i) {
            values.push_back(std::make_shared<Value>(0, dht::Blob(64, static_cast<uint8_t>(i)), i + 1));
            storage.storageStore(dht::InfoHash::get(std::to_string(i % 1000)), values.back(), now, std::nullopt, false);
        }
        node->dht->saveState(path);
    }
    ~Saved() { std::remove(path.c_str()); }

    msgpack::sbuffer packRaw() const
    {
        msgpack::sbuffer buf;
        msgpack::packer<msgpack::sbuffer> pk(&buf);
        pk.pack_array(static_cast<uint32_t>(values.size()));
        for (const auto& v : values)
            v->msgpack_pack(pk);
        return buf;
    }
};

void Save(benchmark::State& state)
{
    Saved f;
    bench::paired(
        state, 1, [&] { f.node->dht->saveState(f.path); },
        [&] {
            auto buf = f.packRaw();
            benchmark::DoNotOptimize(buf.data());
        });
    state.counters["values"] = static_cast<double>(SAVED_VALUES);
}

void Load(benchmark::State& state)
{
    Saved f;
    const auto packed = f.packRaw();
    bench::paired(
        state, 1, [&] { f.node->dht->loadState(f.path); },
        [&] {
            auto oh = msgpack::unpack(packed.data(), packed.size());
            std::vector<std::shared_ptr<Value>> vals;
            vals.reserve(oh.get().via.array.size);
            for (uint32_t i = 0; i < oh.get().via.array.size; ++i)
                vals.push_back(std::make_shared<Value>(oh.get().via.array.ptr[i]));
            benchmark::DoNotOptimize(vals.data());
        });
    if (f.node->dht->getStoreSize().second != SAVED_VALUES)
        state.SkipWithError("values lost in the load");
}

/** count values, ten per key, from 100 sources, and the store at its limit. */
struct AtLimit {
    dht::TypeStore types;
    dht::time_point now {std::chrono::steady_clock::now()};
    dht::LocalStorage storage {types, [this] { return now; }};
    std::vector<dht::InfoHash> keys;
    std::vector<dht::SockAddr> sources;
    std::map<Value::Id, std::shared_ptr<Value>> raw;
    Value::Id next_id;

    explicit AtLimit(size_t count) : next_id(count + 1)
    {
        for (unsigned s = 0; s < 100; ++s)
            sources.emplace_back(asio::ip::make_address("10.0.0." + std::to_string(s + 1)), 4222);
        for (size_t i = 0; i < count; ++i) {
            if (i % 10 == 0)
                keys.push_back(dht::InfoHash::get(std::to_string(i)));
            auto v = std::make_shared<Value>(0, dht::Blob(64, static_cast<uint8_t>(i)), i + 1);
            storage.storageStore(keys.back(), v, now, sources[i % sources.size()], false);
            raw.emplace(v->id, v);
        }
        storage.setStorageLimit(storage.getStoreSize().first);
    }
};

void PutAtLimit(benchmark::State& state)
{
    const auto count = static_cast<size_t>(state.range(0));
    AtLimit f(count);
    Value::Id raw_id = f.next_id;
    size_t refused = 0;
    bench::paired(
        state, 100,
        [&] {
            const auto id = f.next_id++;
            auto v = std::make_shared<Value>(0, dht::Blob(64, static_cast<uint8_t>(id)), id);
            // Spread over the keys: one key would reach its value cap.
            refused += not f.storage.storageStore(f.keys[id % f.keys.size()], v, f.now,
                                                  f.sources[id % f.sources.size()], false);
        },
        [&] {
            const auto id = raw_id++;
            auto v = std::make_shared<Value>(0, dht::Blob(64, static_cast<uint8_t>(id)), id);
            f.raw.emplace(id, std::move(v));
            f.raw.erase(f.raw.begin());
        });
    if (refused or f.storage.getStoreSize().second != count
        or f.storage.getStoreSize().first > f.storage.getStorageLimit())
        state.SkipWithError("a put at the limit did not evict exactly one value");
}

BENCHMARK(PutHandler)->Arg(1)->Arg(1000)->Arg(65536)->UseManualTime();
BENCHMARK(GetHandler)->Arg(1)->Arg(1000)->Arg(65536)->UseManualTime();
BENCHMARK(Save)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Load)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Store)->Arg(1)->Arg(1000)->Arg(65536)->UseManualTime();
BENCHMARK(Get)->Arg(1)->Arg(1000)->Arg(65536)->UseManualTime();
BENCHMARK(PutAtLimit)->Arg(10000)->Arg(100000)->UseManualTime();

} // namespace
