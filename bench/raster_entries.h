// What the raster table's benchmarks share: keys as the reference worker
// makes them, entries of one job, and the table sizes measured.
#ifndef TESSERA_BENCH_RASTER_ENTRIES_H_
#define TESSERA_BENCH_RASTER_ENTRIES_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "database/cached_raster.h"
#include "database/raster_table.h"

namespace tessera::bench {

inline const ServerSettings kSettings;

inline std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Keys as the reference worker makes them: "R" and 16 hex digits.
inline const std::vector<std::string>& Keys(std::size_t n) {
  static std::vector<std::string> keys;
  while (keys.size() < n) {
    char key[20];
    std::snprintf(key, sizeof(key), "R%016llx", static_cast<unsigned long long>(Mix(keys.size())));
    keys.emplace_back(key);
  }
  return keys;
}

inline std::unique_ptr<RasterEntry> MakeEntry(const std::string& key, std::int32_t job) {
  auto entry = std::make_unique<RasterEntry>(key, 1, &kSettings);
  entry->state = RasterCached;
  entry->size = 4096;
  entry->jobUses.push_back(RasterJobUse{job, 0, 0});
  return entry;
}

inline void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
}

}  // namespace tessera::bench

#endif  // TESSERA_BENCH_RASTER_ENTRIES_H_
