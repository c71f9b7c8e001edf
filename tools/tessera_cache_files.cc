// TesseraCacheFiles: the rasters of a cache directory as the servers left
// it, without a server: the keys its database file names (or the keys
// given), each with its two files read and checked as a server's load
// checks them.
//
//   TesseraCacheFiles DIRECTORY [KEY...]
//
// One line for each raster:
//   <key>  raster <bytes>  MPA <bytes>  block <bytes>  lines <n>  ok
//   <key>  raster <bytes>  MPA <bytes>  ...  <why it would not load>
// Exit status 0 when every raster's files would load, 1 when one would not
// (or the directory has no database file and no key was given), 2 for a
// wrong command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "database/database_file.h"
#include "platform/disk_cache.h"
#include "platform/local_path.h"
#include "storage/raster_files.h"

namespace {

constexpr const char* kUsage =
    "usage: TesseraCacheFiles DIRECTORY [KEY...]\n"
    "  Lists the rasters of a cache directory: the keys its database file\n"
    "  (DIRECTORY/ServerDatabase) names, or the KEYs given, each with its two\n"
    "  files checked as a server would load them.\n";

// The directory text as the servers form it: ending in one separator.
std::string DirectoryText(std::string directory) {
  if (directory.empty() || (directory.back() != '/' && directory.back() != tessera::kPathSeparator)) {
    directory += tessera::kPathSeparator;
  }
  return directory;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("TesseraCacheFiles %s\n", TESSERA_VERSION);
    return 0;
  }
  if (argc < 2 || argv[1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string directory = DirectoryText(argv[1]);
  std::vector<std::string> keys(argv + 2, argv + argc);
  if (keys.empty() &&
      !tessera::ReadDatabaseFile(directory, [&keys](const std::string& key) { keys.push_back(key); })) {
    std::fprintf(stderr, "TesseraCacheFiles: %s%s cannot be read; name the keys to look at\n", directory.c_str(),
                 tessera::kDatabaseFileName);
    return 1;
  }
  int bad = 0;
  for (const std::string& key : keys) {
    const tessera::RasterFileFacts facts =
        tessera::InspectRasterFiles(directory, key, tessera::PlatformDiskCache());
    std::printf("%s  raster %lld  MPA %lld", key.c_str(), static_cast<long long>(facts.rasterFileBytes),
                static_cast<long long>(facts.mpaFileBytes));
    if (facts.blockLength != 0) std::printf("  block %u", facts.blockLength);
    if (facts.problem.empty()) {
      const unsigned lines = facts.metadata.singleLine != 0 ? 1u : facts.metadata.lineCount;
      std::printf("  lines %u  ok\n", lines);
    } else {
      std::printf("  %s\n", facts.problem.c_str());
      ++bad;
    }
  }
  std::printf("%zu rasters, %d whole, %d not\n", keys.size(), static_cast<int>(keys.size()) - bad, bad);
  return bad == 0 ? 0 : 1;
}
