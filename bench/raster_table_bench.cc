// The raster table at 1 K, 100 K and 1 M keys: inserting, finding, the
// slowest single insertion while the table grows; with MPI, the walks of a
// job end and a shutdown too (database_walk_bench.cc).
//
// BM_GrowthStep reports, as its time, the slowest single insertion while
// the table is filled to N keys (every growth happens on the way).
// BM_Insert's heap_per_entry counts what the filled table holds from the
// heap (entries and buckets) per key.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/raster_entries.h"
#include "platform/heap.h"

namespace tessera::bench {
namespace {

using Clock = std::chrono::steady_clock;

void BM_Insert(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string>& keys = Keys(n);
  double heapPerEntry = 0;
  for (auto _ : state) {
    const std::size_t before = HeapBytesInUse();
    RasterTable table;
    for (std::size_t i = 0; i < n; ++i) table.FindOrInsert(MakeEntry(keys[i], 1));
    heapPerEntry = static_cast<double>(HeapBytesInUse() - before) / n;
    state.PauseTiming();
    table.Clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["heap_per_entry"] = heapPerEntry;
}

void BM_Hit(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> keys(Keys(n).begin(), Keys(n).begin() + n);
  RasterTable table;
  for (const std::string& key : keys) table.FindOrInsert(MakeEntry(key, 1));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.Find(keys[at]));
    if (++at == n) at = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GrowthStep(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string>& keys = Keys(n);
  double slowestGrowth = 0;
  for (auto _ : state) {
    RasterTable table;
    double slowest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto entry = MakeEntry(keys[i], 1);
      const std::size_t buckets = table.bucketCount();
      const Clock::time_point start = Clock::now();
      table.FindOrInsert(std::move(entry));
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      slowest = std::max(slowest, seconds);
      if (table.bucketCount() != buckets) slowestGrowth = std::max(slowestGrowth, seconds);
    }
    state.SetIterationTime(slowest);
  }
  state.counters["slowest_growth_start_us"] = slowestGrowth * 1e6;
}

BENCHMARK(BM_Insert)->Apply(Sizes);
BENCHMARK(BM_Hit)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_GrowthStep)->Apply(Sizes)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace tessera::bench

BENCHMARK_MAIN();
