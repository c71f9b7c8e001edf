// Where a raster's two files live and what they are called.
#ifndef TESSERA_STORAGE_RASTER_FILES_H_
#define TESSERA_STORAGE_RASTER_FILES_H_

#include <string>

#include "startup/server_settings.h"

namespace tessera {

// The local directory of an LRCS that was given none.
extern const char* const kDefaultLocalDirectory;

// The LRCS's local directory: lrcsDir, or the default when none was given.
std::string LocalRasterDirectory(const ServerSettings& settings);

// A server's own directory for the files of the rasters it keeps: grcsDir in
// the GRCS (empty when none was given: the GRCS then keeps no files of its
// own), the local directory in an LRCS.
std::string OwnRasterDirectory(const ServerSettings& settings, bool grcs);

// directory + key + "_R" and directory + key + "_M".
std::string RasterFileName(const std::string& directory, const std::string& keyHash);
std::string MpaFileName(const std::string& directory, const std::string& keyHash);

}  // namespace tessera

#endif  // TESSERA_STORAGE_RASTER_FILES_H_
