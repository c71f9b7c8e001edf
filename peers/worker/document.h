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

// The raster of `key`: its shape and every byte follow from the key.
client::RasterData RenderRaster(const std::string& key);
// True when `data` is exactly RenderRaster(key).
bool VerifyRaster(const std::string& key, const client::RasterData& data);

}  // namespace tessera::job

#endif  // TESSERA_PEERS_WORKER_DOCUMENT_H_
