// The reference worker's print job: pages of objects, many of them repeated
// across pages, and the raster each object renders to. Everything is derived
// from a few numbers and the seed, so every worker (and any reader) knows
// what every raster must hold.
#ifndef TESSERA_PEERS_WORKER_DOCUMENT_H_
#define TESSERA_PEERS_WORKER_DOCUMENT_H_

#include <cstdint>
#include <string>

#include "peers/worker_client/raster_cache_client.h"

namespace tessera::job {

struct Document {
  int pages;
  int objectsPerPage;
  int distinctObjects;
  int seed;

  // The object at slot `slot` of page `page`: one of distinctObjects.
  // Slot 0 of every page holds the same object, as a letterhead would.
  int ObjectAt(int page, int slot) const;
  // The raster key of an object: 17 characters.
  std::string KeyOf(int object) const;
};

// How large the rasters of a job are. kReference: 2 to 78 KB, the shapes
// of a page's small objects. kPrint: what a press prints, a logo at 600 dpi
// to a page-wide band: log-normal around 1 MiB (half of them larger), from
// 64 KiB to 64 MiB.
enum class RasterSizes { kReference, kPrint };
// "reference" or "print"; false for anything else.
bool ParseRasterSizes(const std::string& text, RasterSizes* sizes);

// The shape of the raster of `key`.
RasterMetadata ShapeOf(const std::string& key, RasterSizes sizes = RasterSizes::kReference);
// Where a raster is rendered: its three parts, sized as its shape says, the
// metadata block holding the shape's record and length already.
struct RasterParts {
  std::uint8_t* raster;
  std::size_t rasterSize;
  std::uint8_t* mpa;
  std::size_t mpaSize;
  std::uint8_t* block;
  std::size_t blockSize;
};
// Renders the raster of `key` into `parts`, in place.
void RenderInto(const std::string& key, RasterParts parts);

// The raster of `key`: its shape and every byte follow from the key.
client::RasterData RenderRaster(const std::string& key, RasterSizes sizes = RasterSizes::kReference);
// True when `data` is exactly RenderRaster(key, sizes).
bool VerifyRaster(const std::string& key, const client::RasterData& data,
                  RasterSizes sizes = RasterSizes::kReference);
// The same for a raster read in place.
bool VerifyRaster(const std::string& key, client::MappedRaster::Bytes raster, client::MappedRaster::Bytes mpa,
                  client::MappedRaster::Bytes block, RasterSizes sizes = RasterSizes::kReference);

}  // namespace tessera::job

#endif  // TESSERA_PEERS_WORKER_DOCUMENT_H_
