// A raster's file pair as the loader reads it. The input is the length of
// the MPA file (two bytes, little-endian, cut to what follows), the MPA file
// and then the raster file. A load either fails cleanly or gives segments
// that hold exactly what the files said; either way no segment is left
// behind in shared memory. The key carries the process id, so the segments
// are this process's alone.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/disk_cache.h"
#include "storage/raster_files.h"

namespace {

const std::string& Key() {
  static const std::string key = "TesseraFuzz" + std::to_string(getpid());
  return key;
}

bool AnySegmentLeft() {
  for (int slot = 0; slot < 3; ++slot) {
    const auto s = static_cast<tessera::RasterSegmentSet::Slot>(slot);
    if (tessera::SharedSegment::Exists(tessera::SegmentName(Key(), s))) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t mpaBytes = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
  const std::string& dir = tessera::fuzz::ScratchDirectory();
  tessera::fuzz::WriteFile(tessera::MpaFileName(dir, Key()), data + 2, mpaBytes);
  tessera::fuzz::WriteFile(tessera::RasterFileName(dir, Key()), data + 2 + mpaBytes,
                           size - 2 - mpaBytes);
  try {
    std::uint64_t loaded = 0;
    auto set = tessera::LoadSegmentsFromFiles(dir, Key(), &loaded, tessera::PlatformDiskCache());
    // The raster file and the MPA bytes, without the metadata block.
    const std::uint64_t rasterBytes = size - 2 - mpaBytes;
    if (set == nullptr || loaded < rasterBytes || loaded - rasterBytes > mpaBytes) std::abort();
    for (const auto& slot : set->slots) {
      if (slot == nullptr) std::abort();
    }
  } catch (const tessera::RasterFileError&) {
  } catch (const tessera::SharedMemoryError&) {
  }
  if (AnySegmentLeft()) {
    std::fputs("a segment of the fuzzed raster was left in shared memory\n", stderr);
    std::abort();
  }
  tessera::fuzz::EmptyScratchDirectory();
  return 0;
}
