// The walks of a job end (nothing deleted) and of a shutdown (everything
// deleted) through the whole database, at 1 K, 100 K and 1 M keys; part of
// raster_table_bench where the database's MPI side is built.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/raster_entries.h"
#include "database/server_database.h"

namespace tessera::bench {
namespace {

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

BENCHMARK(BM_JobEndWalk)->Apply(Sizes);
BENCHMARK(BM_ShutdownWalk)->Apply(Sizes);

}  // namespace
}  // namespace tessera::bench
