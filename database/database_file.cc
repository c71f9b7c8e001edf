// The database file: the keys of the rasters a server keeps on disk when it
// retains them at shutdown, one per line, read back by the next run.

#include <cctype>
#include <cstdio>

#include "database/raster_key.h"
#include "database/server_database.h"

namespace tessera {

namespace {

// Longest token worth keeping in full for a message.
constexpr std::size_t kTokenKeep = 64;

}  // namespace

void ServerDatabase::writeDatabaseFile(const std::string& dir) {
  if (dir.empty()) return;
  std::FILE* file = std::fopen((dir + kDatabaseFileName).c_str(), "w");
  if (file == nullptr) {
    std::fputs("File Open Error\n", stderr);
    std::fflush(stderr);
    return;
  }
  rasters.Visit([file](const std::string& key, RasterEntry* entry) {
    if (entry->onDisk) std::fprintf(file, "%s\n", key.c_str());
  });
  std::fclose(file);
}

void ServerDatabase::readDatabaseFile(const std::string& dir) {
  if (dir.empty()) return;
  const std::string path = dir + kDatabaseFileName;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return;

  std::string token;
  std::size_t tokenLength = 0;  // counts past what `token` keeps
  auto finish = [&] {
    if (tokenLength == 0) return;
    if (tokenLength == token.size() && IsValidRasterKey(token)) {
      auto entry = std::make_unique<RasterEntry>(token, -1, settings);
      entry->state = RasterCached;
      entry->onDisk = true;
      rasters.FindOrInsert(std::move(entry));  // a key listed twice is loaded once
    } else {
      std::fprintf(stderr, "Tessera: %s holds \"%s%s\", which is not a raster key; skipped\n",
                   path.c_str(), PrintableKey(token.data(), token.size()).c_str(),
                   tokenLength > token.size() ? "..." : "");
      std::fflush(stderr);
    }
    token.clear();
    tokenLength = 0;
  };
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    if (std::isspace(c)) {
      finish();
    } else {
      if (token.size() < kTokenKeep) token.push_back(static_cast<char>(c));
      ++tokenLength;
    }
  }
  finish();
  std::fclose(file);
}

}  // namespace tessera
