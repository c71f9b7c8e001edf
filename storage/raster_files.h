// Where a raster's two files live and what they are called.
#ifndef TESSERA_STORAGE_RASTER_FILES_H_
#define TESSERA_STORAGE_RASTER_FILES_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/server_settings.h"
#include "platform/disk_cache.h"
#include "storage/raster_segments.h"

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

// A name a worker writes a raster's file `fileName` under before it links
// it to its own: directory + "." + fileName + ".new-" + its host's name +
// "-" + its process id + UniqueNameSuffix(). Each call gives a new name:
// nobody can foresee it and plant something under it first. A worker
// killed while it writes leaves it.
std::string UnfinishedRasterFileName(const std::string& directory, const std::string& fileName,
                                     const std::string& hostName, long processId);

// Removes what workers of this host that died while they wrote the files of
// `keyHash` in `directory` left under their unfinished names: regular files
// of this user's that name this host and a process that no longer exists,
// in this release's form or in the form of earlier ones (the process id
// with no random part). A directory may be shared with other hosts, whose
// writers this host cannot see, and with other users: their names stay.
// Returns how many files went.
int RemoveUnfinishedRasterFiles(const std::string& directory, const std::string& keyHash);

// Links a raster's file, written whole under `temp`, to its `name`, never
// over another's: a file of this user's own already under the name is a
// leftover of the raster's earlier maker, killed before it ended (whoever
// writes the raster now holds it), and is replaced. Anything else there
// (another user's file, a link, a fifo, a directory) stays, and the link
// fails with kErrorExists. `temp` keeps its name.
bool LinkReplacingOwnLeftover(const std::string& temp, const std::string& name);

// A raster's files could not be loaded; the reason was reported on
// standard error.
class RasterFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Longest directory WriteSegmentsToFiles accepts.
constexpr std::size_t kMaxRasterDirectory = 2009;

// Copies a raster's three segments into its raster file and MPA file in
// `directory`, both created exclusively. Lengths come from the metadata
// segment and are checked against every segment before anything is
// written. False on any failure, reported on standard error; nothing is
// left behind. The bytes move from the segments' descriptors to the files
// inside the platform (DiskCache::writeFromSegment). Throws
// SharedMemoryError when a segment's size cannot be read.
bool WriteSegmentsToFiles(const RasterSegmentSet& segments, const std::string& directory,
                          const std::string& keyHash, DiskCache& files);

// Creates the raster's three segments from its two files in `directory`
// and returns them, held; `*size` becomes the raster and MPA bytes. Every
// length in the files is checked before it is used. On failure nothing
// lasting is made: throws RasterFileError (reported on standard error) or
// SharedMemoryError (after the trace line on standard output).
std::unique_ptr<RasterSegmentSet> LoadSegmentsFromFiles(const std::string& directory,
                                                        const std::string& keyHash,
                                                        std::uint64_t* size, DiskCache& files);

// What a raster's two files in `directory` say of it, read without making
// anything: the sizes of the files, the metadata record and the lengths it
// gives, checked as LoadSegmentsFromFiles checks them. Nothing is printed.
struct RasterFileFacts {
  std::int64_t rasterFileBytes = -1;  // -1: the file could not be opened
  std::int64_t mpaFileBytes = -1;
  std::uint32_t blockLength = 0;      // what the MPA file's last four bytes say
  RasterMetadata metadata{};
  RasterLengths lengths{};
  std::string problem;  // why the files would not load; empty when they would
};
RasterFileFacts InspectRasterFiles(const std::string& directory, const std::string& keyHash, DiskCache& files);

}  // namespace tessera

#endif  // TESSERA_STORAGE_RASTER_FILES_H_
