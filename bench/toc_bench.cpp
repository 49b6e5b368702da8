// toc_match per comparison: a table of contents against itself (the whole
// table is compared), against one whose every segment is off by 100 frames
// (a near miss that still matches), and against one whose first segment is
// off by more than fuzzy_factor (rejected at once), for 1, 12 and 99 tracks.
// With VELKD_BENCH_SMOKE set only the 12-track tables are measured.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "core/settings.h"
#include "fuzzy/fuzzy.h"

namespace {

struct tables {
    long query[99];
    std::int32_t same[99], near[99], far[99];
    long length;
};

tables make_tables(int n) {
    tables t{};
    long at = 182;
    for (int i = 0; i < n; i++) {
        t.query[i] = at;
        t.same[i] = static_cast<std::int32_t>(at);
        t.near[i] = static_cast<std::int32_t>(at + (i % 2 == 0 ? 100 : 0));  // segments 100 frames off
        t.far[i] = static_cast<std::int32_t>(at + 1000);  // the first segment 1000 frames longer
        at += 15000 + 300 * (i % 7);
    }
    t.length = at / 75 + 2;
    return t;
}

enum which { SAME, NEAR, FAR };

void BM_toc_match(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const which w = static_cast<which>(state.range(1));
    const tables t = make_tables(n);
    const std::int32_t* cand = w == SAME ? t.same : w == NEAR ? t.near : t.far;
    long matched = 0;
    for (auto _ : state) {
        bool m = toc_match(t.query, cand, t.length, t.length, n);
        benchmark::DoNotOptimize(m);
        matched += m ? 1 : 0;
    }
    state.counters["matched"] = static_cast<double>(matched) / static_cast<double>(state.iterations());
}

void arguments(benchmark::internal::Benchmark* b) {
    const bool smoke = std::getenv("VELKD_BENCH_SMOKE") != nullptr;
    for (int n : {1, 12, 99}) {
        if (smoke && n != 12) continue;
        for (int w : {SAME, NEAR, FAR}) b->Args({n, w});
    }
    b->ArgNames({"tracks", "table"});
}

}  // namespace

BENCHMARK(BM_toc_match)->Apply(arguments);

int main(int argc, char** argv) {
    cfg_mut() = settings_t{};  // fuzzy_factor 900, fuzzy_div 4
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
