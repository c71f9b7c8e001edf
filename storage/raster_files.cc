#include "storage/raster_files.h"

#include "storage/raster_segments.h"

namespace tessera {

const char* const kDefaultLocalDirectory = "./RCSTemp/";

std::string LocalRasterDirectory(const ServerSettings& settings) {
  return settings.lrcsDir.empty() ? std::string(kDefaultLocalDirectory) : settings.lrcsDir;
}

std::string OwnRasterDirectory(const ServerSettings& settings, bool grcs) {
  return grcs ? settings.grcsDir : LocalRasterDirectory(settings);
}

std::string RasterFileName(const std::string& directory, const std::string& keyHash) {
  return directory + keyHash + kRasterSuffix;
}

std::string MpaFileName(const std::string& directory, const std::string& keyHash) {
  return directory + keyHash + kMpaSuffix;
}

}  // namespace tessera
