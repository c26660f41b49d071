// Library call beside its raw baseline in one loop, so that both see the same
// machine load: each iteration runs a batch of library calls and a batch of
// raw calls, in alternating order. The reported time is that of one batch of
// library calls; the counters "lib" and "raw" give seconds per call and
// "ratio" library / raw.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench {

template <typename Lib, typename Raw>
void paired(benchmark::State& state, int batch, Lib&& lib, Raw&& raw)
{
    using Clock = std::chrono::steady_clock;
    double lib_s = 0, raw_s = 0;
    bool lib_first = true;
    for (auto _ : state) {
        auto run = [batch](auto& f) {
            const auto start = Clock::now();
            for (int i = 0; i < batch; ++i)
                f();
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        double l, r;
        if (lib_first) {
            l = run(lib);
            r = run(raw);
        } else {
            r = run(raw);
            l = run(lib);
        }
        lib_first = !lib_first;
        lib_s += l;
        raw_s += r;
        state.SetIterationTime(l);
    }
    const double n = static_cast<double>(state.iterations()) * batch;
    state.counters["lib"] = benchmark::Counter(lib_s / n);
    state.counters["raw"] = benchmark::Counter(raw_s / n);
    state.counters["ratio"] = benchmark::Counter(raw_s > 0 ? lib_s / raw_s : 0);
}

} // namespace bench
