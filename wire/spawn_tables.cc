#include "wire/spawn_tables.h"

namespace tessera {

namespace {

std::vector<SpawnEntry> Reserved(std::size_t capacity) {
  std::vector<SpawnEntry> table;
  table.reserve(capacity);
  return table;
}

}  // namespace

std::vector<SpawnEntry> lrcsEntries = Reserved(kMaxLrcsEntries);
std::vector<SpawnEntry> workerEntries = Reserved(kMaxWorkerEntries);
std::string workerCommand;

std::vector<char*> SpawnEntry::SpawnArgv() {
  std::vector<char*> out;
  for (std::string& arg : argv) out.push_back(&arg[0]);
  out.push_back(nullptr);
  return out;
}

}  // namespace tessera
