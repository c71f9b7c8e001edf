// The worker configuration file: the input is the file. It is read with a
// limit of eight workers, so that longer files reach the limit's path; the
// spawn tables it fills are emptied after every input.
#include <cstdint>
#include <cstdlib>

#include "common/worker_configuration.h"
#include "fuzz/fuzz_support.h"
#include "wire/spawn_tables.h"

namespace {

constexpr int kWorkerLimit = 8;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessera::fuzz::StartMpi();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = tessera::fuzz::ScratchDirectory() + "job.conf";
  tessera::fuzz::WriteFile(path, data, size);
  tessera::ReadWorkerConfiguration(path, kWorkerLimit);
  // Whatever the file says, the tables keep their bounds.
  if (tessera::lrcsEntries.size() > tessera::kMaxLrcsEntries ||
      tessera::workerEntries.size() > static_cast<std::size_t>(kWorkerLimit) ||
      tessera::workerCommand.size() >= tessera::kCommandCapacity) {
    std::abort();
  }
  for (const auto* table : {&tessera::lrcsEntries, &tessera::workerEntries}) {
    for (const auto& entry : *table) {
      if (entry.argv.size() + 1 > tessera::kSpawnArgSlots) std::abort();
    }
  }
  tessera::ClearSpawnTables();
  tessera::fuzz::EmptyScratchDirectory();
  return 0;
}
