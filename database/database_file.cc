#include "database/database_file.h"

#include <cctype>
#include <cstdio>

#include "database/raster_key.h"
#include "database/server_database.h"
#include "platform/error.h"
#include "platform/files.h"

namespace tessera {

namespace {

// Longest token worth keeping in full for a message.
constexpr std::size_t kTokenKeep = 64;

}  // namespace

void WriteDatabaseFile(const std::string& dir, const std::vector<std::string>& keys) {
  if (dir.empty()) return;
  // Written under a private name and put in place only when whole: a file
  // cut short (a full disk) would hand the next run a key cut short, which
  // may name another raster or none. Until then the earlier file stays.
  const std::string path = dir + kDatabaseFileName;
  const std::string temp = PrivateFileName(path);
  std::FILE* file = CreateOwnFile(temp);
  if (file == nullptr) {
    const int code = LastPlatformError();
    std::fputs("File Open Error\n", stderr);
    std::fflush(stderr);
    ReportFileError(path, code);
    return;
  }
  for (const std::string& key : keys) std::fprintf(file, "%s\n", key.c_str());
  // Buffered writes report their failure at the flush at the latest.
  auto failure = [] { return LastPlatformError() != 0 ? LastPlatformError() : kErrorIo; };
  int code = std::ferror(file) != 0 || std::fflush(file) != 0 ? failure() : 0;
  if (std::fclose(file) != 0 && code == 0) code = failure();
  if (code == 0 && !ReplaceFileWith(temp, path)) code = failure();
  if (code != 0) {
    ReportError("Tessera: the database file %s cannot be written: %s (error %d); the next run "
                "will not know the rasters kept now\n",
                path.c_str(), PlatformErrorText(code).c_str(), code);
    DeleteFileAt(temp);
  }
}

bool ReadDatabaseFile(const std::string& dir, const std::function<void(const std::string& key)>& found) {
  if (dir.empty()) return false;
  const std::string path = dir + kDatabaseFileName;
  // Only our own file is trusted to say which rasters the directory holds.
  std::FILE* file = OpenOwnFileForReading(path);
  if (file == nullptr) {
    if (LastPlatformError() == kErrorNotOurs) {
      ReportError("Tessera: %s is not a file of this user's own; its rasters are not loaded\n", path.c_str());
    }
    return false;
  }

  std::string token;
  std::size_t tokenLength = 0;  // counts past what `token` keeps
  auto finish = [&] {
    if (tokenLength == 0) return;
    if (tokenLength == token.size() && IsValidRasterKey(token)) {
      found(token);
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
  return true;
}

void ServerDatabase::writeDatabaseFile(const std::string& dir) {
  std::vector<std::string> keys;
  rasters.Visit([&keys](const std::string& key, RasterEntry* entry) {
    if (entry->onDisk) keys.push_back(key);
  });
  WriteDatabaseFile(dir, keys);
}

void ServerDatabase::readDatabaseFile(const std::string& dir) {
  // Called back under the lock this function holds.
  ReadDatabaseFile(dir, [this](const std::string& key) TS_NO_THREAD_SAFETY_ANALYSIS {
    auto entry = std::make_unique<RasterEntry>(key, -1, settings);
    entry->state = RasterCached;
    entry->onDisk = true;
    rasters.FindOrInsert(std::move(entry));  // a key listed twice is loaded once
  });
}

}  // namespace tessera
