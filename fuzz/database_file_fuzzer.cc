// The database file of a retained cache: the input is the file. Every key
// loaded must be a valid raster key, and writing the database out and
// reading it back must give the same keys.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "database/raster_key.h"
#include "database/server_database.h"
#include "fuzz/fuzz_support.h"

namespace {

std::set<std::string> Keys(const tessera::ServerDatabase& db) {
  std::set<std::string> keys;
  db.rasters.Visit([&keys](const auto& key, tessera::RasterEntry* entry) {
    const std::string text(key.data(), key.size());
    if (!tessera::IsValidRasterKey(text) || !entry->onDisk) std::abort();
    keys.insert(text);
  });
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = tessera::fuzz::ScratchDirectory();
  tessera::fuzz::WriteFile(dir + tessera::kDatabaseFileName, data, size);
  tessera::ServerSettings settings;  // the GRCS's, mode 4
  std::set<std::string> first;
  {
    tessera::ServerDatabase db(&settings, /*startTransfers=*/false);
    db.readDatabaseFile(dir);
    first = Keys(db);
    if (db.rasters.size() != first.size()) std::abort();
    db.writeDatabaseFile(dir);
  }
  {
    tessera::ServerDatabase again(&settings, /*startTransfers=*/false);
    again.readDatabaseFile(dir);
    if (Keys(again) != first) std::abort();
  }
  tessera::fuzz::EmptyScratchDirectory();
  return 0;
}
