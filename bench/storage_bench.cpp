// Storing into and getting from one key that holds 1, 1,000 or 65,536
// values, each beside a std::map of the same values in the same run:
//   Store: a new value object under a stored id from a remote source (quota
//          account and all) vs std::map insert_or_assign of the same pointer;
//   Get:   a where-id query vs std::map find.
// The counters "lib" and "raw" give seconds per call and "ratio" lib / raw;
// the aim is a cost per call that does not grow with the values of the key.
#include "dht_storage.h"

#include "paired.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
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

BENCHMARK(Store)->Arg(1)->Arg(1000)->Arg(65536)->UseManualTime();
BENCHMARK(Get)->Arg(1)->Arg(1000)->Arg(65536)->UseManualTime();

} // namespace
