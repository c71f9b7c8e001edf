// The three named shared-memory segments of one raster, the metadata record
// at the start of its "_D" segment, and the lengths derived from it.
//
// Shared with the workers: they create the segments under the same names and
// fill the metadata block the same way.
#ifndef TESSERA_STORAGE_RASTER_SEGMENTS_H_
#define TESSERA_STORAGE_RASTER_SEGMENTS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/shared_memory.h"

namespace tessera {

// Segment and file name suffixes.
constexpr const char* kRasterSuffix = "_R";
constexpr const char* kMpaSuffix = "_M";
constexpr const char* kMetadataSuffix = "_D";

// The record at the start of a raster's metadata block, little-endian. The
// server copies the first kMetadataCopyBytes of the block as this record.
struct RasterMetadata {
  std::uint32_t lineBytes;
  std::uint32_t mpaBytes;
  std::uint32_t lineCount;
  unsigned char unused12[20];
  std::uint8_t singleLine;
  std::uint8_t mpaPerLine;
  unsigned char unused34[2];
  std::uint32_t entryCount;
  unsigned char unused40[128];
};
static_assert(sizeof(RasterMetadata) == 168, "the metadata record is 168 bytes");
static_assert(offsetof(RasterMetadata, singleLine) == 32, "metadata layout");
static_assert(offsetof(RasterMetadata, entryCount) == 36, "metadata layout");

constexpr std::size_t kMetadataCopyBytes = sizeof(RasterMetadata);
// Fixed part of the metadata record before its 256-byte entries.
constexpr std::uint32_t kMetadataFixedBytes = 172;
constexpr std::uint32_t kMetadataEntryBytes = 256;
constexpr std::uint32_t kMetadataBlockUnit = 4096;

// Lengths derived from a metadata record, in unsigned 32-bit arithmetic as
// the workers compute them (they wrap modulo 2^32; `wrapped` says whether
// any of them did).
struct RasterLengths {
  std::uint32_t rasterLength;
  std::uint32_t mpaLength;
  std::uint32_t recordLength;
  std::uint32_t blockLength;
  bool wrapped;
};
RasterLengths DeriveLengths(const RasterMetadata& metadata);

// The raster's three segments, in slot order raster, MPA, metadata. Empty
// slots are null. Destroying the set releases slot 0, then 1, then 2.
struct RasterSegmentSet {
  enum Slot { kRaster = 0, kMpa = 1, kMetadata = 2 };
  RasterSegmentSet() = default;
  RasterSegmentSet(RasterSegmentSet&&) = default;
  RasterSegmentSet& operator=(RasterSegmentSet&&) = default;
  ~RasterSegmentSet();
  std::unique_ptr<SharedSegment> slots[3];
};

// The segment name of a raster's slot: key + "_R" / "_M" / "_D".
std::string SegmentName(const std::string& keyHash, RasterSegmentSet::Slot slot);

// A raster's three segments held through the process's record of held
// segments (SegmentHold): a server's cached raster, which keeps no
// descriptor or mapping while nobody is copying it. Destroying it releases
// slot 0, then 1, then 2.
struct HeldRasterSegments {
  // Holds the segments `set` holds; throws SharedMemoryError.
  explicit HeldRasterSegments(const RasterSegmentSet& set);
  ~HeldRasterSegments();
  HeldRasterSegments(const HeldRasterSegments&) = delete;
  HeldRasterSegments& operator=(const HeldRasterSegments&) = delete;
  // The segments on descriptors, read-only, for as long as the set lives.
  // Throws SharedMemoryError.
  RasterSegmentSet Open() const;
  // Gives back the names of segments somebody removed (SegmentHold::RestoreName).
  void RestoreNames() const;
  SegmentHold slots[3];
};

// Opens the three segments of `keyHash` read-only, in the order "_R", "_M",
// "_D", into `set`. Throws SharedMemoryError at the first one that is
// missing; the slots opened before it stay in `set`.
void OpenRasterSegments(const std::string& keyHash, RasterSegmentSet* set);

}  // namespace tessera

#endif  // TESSERA_STORAGE_RASTER_SEGMENTS_H_
