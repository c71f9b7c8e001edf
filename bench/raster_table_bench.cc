// The raster table at 1 K, 100 K and 1 M keys: inserting, finding, the
// slowest single insertion while the table grows, and the walks of a job end
// (nothing deleted) and of a shutdown (everything deleted).
//
// BM_GrowthStep reports, as its time, the slowest single insertion while
// the table is filled to N keys (every growth happens on the way).
// BM_Insert's heap_per_entry counts what the filled table holds from the
// heap (entries and buckets) per key.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database/server_database.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;

const ServerSettings kSettings;

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Keys as the reference worker makes them: "R" and 16 hex digits.
const std::vector<std::string>& Keys(std::size_t n) {
  static std::vector<std::string> keys;
  while (keys.size() < n) {
    char key[20];
    std::snprintf(key, sizeof(key), "R%016llx", static_cast<unsigned long long>(Mix(keys.size())));
    keys.emplace_back(key);
  }
  return keys;
}

std::unique_ptr<RasterEntry> MakeEntry(const std::string& key, std::int32_t job) {
  auto entry = std::make_unique<RasterEntry>(key, 1, &kSettings);
  entry->state = RasterCached;
  entry->size = 4096;
  entry->jobUses.push_back(RasterJobUse{job, 0, 0});
  return entry;
}

std::size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_Insert(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string>& keys = Keys(n);
  double heapPerEntry = 0;
  for (auto _ : state) {
    const std::size_t before = HeapInUse();
    RasterTable table;
    for (std::size_t i = 0; i < n; ++i) table.FindOrInsert(MakeEntry(keys[i], 1));
    heapPerEntry = static_cast<double>(HeapInUse() - before) / n;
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

// A database whose N rasters all belong to job 2.
std::unique_ptr<ServerDatabase> Filled(std::size_t n) {
  auto db = std::make_unique<ServerDatabase>(&kSettings);
  tessera::MutexLock lock(&db->mutex);
  for (const std::string& key : std::vector<std::string>(Keys(n).begin(), Keys(n).begin() + n)) {
    db->rasters.FindOrInsert(MakeEntry(key, 2));
  }
  return db;
}

// JOBEND of a job that used none of them: every entry visited, none deleted.
void BM_JobEndWalk(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::unique_ptr<ServerDatabase> db = Filled(n);
  for (auto _ : state) {
    tessera::MutexLock lock(&db->mutex);
    db->deleteRasters(1, "");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// SHUTDOWN: every entry deleted.
void BM_ShutdownWalk(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<ServerDatabase> db = Filled(n);
    state.ResumeTiming();
    {
      tessera::MutexLock lock(&db->mutex);
      db->deleteAllRasters("");
    }
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Insert)->Apply(Sizes);
BENCHMARK(BM_Hit)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_GrowthStep)->Apply(Sizes)->UseManualTime()->Iterations(3);
BENCHMARK(BM_JobEndWalk)->Apply(Sizes);
BENCHMARK(BM_ShutdownWalk)->Apply(Sizes);

}  // namespace
}  // namespace tessera

BENCHMARK_MAIN();
