#include "storage/raster_segments.h"

namespace tessera {

RasterLengths DeriveLengths(const RasterMetadata& m) {
  RasterLengths l{};
  const std::uint64_t storedLines = m.singleLine != 0 ? 1 : m.lineCount;
  const std::uint64_t raster = std::uint64_t{m.lineBytes} * storedLines;
  const std::uint64_t mpa = m.mpaPerLine != 0 ? std::uint64_t{m.mpaBytes} * storedLines : m.mpaBytes;
  const std::uint64_t record =
      kMetadataFixedBytes + std::uint64_t{kMetadataEntryBytes} * m.entryCount;
  const std::uint64_t block = (record + kMetadataBlockUnit - 1) / kMetadataBlockUnit * kMetadataBlockUnit;
  l.rasterLength = static_cast<std::uint32_t>(raster);
  l.mpaLength = static_cast<std::uint32_t>(mpa);
  l.recordLength = static_cast<std::uint32_t>(record);
  l.blockLength = static_cast<std::uint32_t>(block);
  l.wrapped = raster > UINT32_MAX || mpa > UINT32_MAX || block > UINT32_MAX;
  return l;
}

RasterSegmentSet::~RasterSegmentSet() {
  for (auto& slot : slots) slot.reset();
}

std::string SegmentName(const std::string& keyHash, RasterSegmentSet::Slot slot) {
  static const char* const kSuffixes[3] = {kRasterSuffix, kMpaSuffix, kMetadataSuffix};
  return keyHash + kSuffixes[slot];
}

void OpenRasterSegments(const std::string& keyHash, RasterSegmentSet* set) {
  for (RasterSegmentSet::Slot slot :
       {RasterSegmentSet::kRaster, RasterSegmentSet::kMpa, RasterSegmentSet::kMetadata}) {
    set->slots[slot] = SharedSegment::Open(SegmentName(keyHash, slot));
  }
}

HeldRasterSegments::HeldRasterSegments(const RasterSegmentSet& set) {
  for (int slot = 0; slot < 3; ++slot) {
    if (set.slots[slot] != nullptr) slots[slot] = SegmentHold(*set.slots[slot]);
  }
}

HeldRasterSegments::~HeldRasterSegments() {
  for (auto& slot : slots) slot = SegmentHold();
}

RasterSegmentSet HeldRasterSegments::Open() const {
  RasterSegmentSet set;
  for (int slot = 0; slot < 3; ++slot) {
    if (slots[slot].held()) set.slots[slot] = slots[slot].Open();
  }
  return set;
}

void HeldRasterSegments::RestoreNames() const {
  for (const auto& slot : slots) slot.RestoreName();
}

}  // namespace tessera
