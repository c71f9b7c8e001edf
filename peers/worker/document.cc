#include "peers/worker/document.h"

#include <cstdio>
#include <cstring>

namespace tessera::job {

namespace {

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t HashOf(const std::string& key) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  return Mix(h);
}

void FillBytes(std::uint64_t state, std::vector<std::uint8_t>* bytes) {
  for (std::size_t i = 0; i < bytes->size(); i += 8) {
    state = Mix(state);
    const std::size_t n = std::min<std::size_t>(8, bytes->size() - i);
    std::memcpy(bytes->data() + i, &state, n);
  }
}

}  // namespace

int Document::ObjectAt(int page, int slot) const {
  if (slot == 0) return 0;
  const std::uint64_t h = Mix((static_cast<std::uint64_t>(seed) << 40) ^
                              (static_cast<std::uint64_t>(page) << 20) ^ static_cast<std::uint64_t>(slot));
  return static_cast<int>(h % static_cast<std::uint64_t>(distinctObjects));
}

std::string Document::KeyOf(int object) const {
  char key[20];
  std::snprintf(key, sizeof(key), "R%016llx",
                static_cast<unsigned long long>(Mix((static_cast<std::uint64_t>(seed) << 32) ^
                                                    static_cast<std::uint64_t>(object))));
  return key;
}

client::RasterData RenderRaster(const std::string& key) {
  const std::uint64_t h = HashOf(key);
  RasterMetadata m{};
  m.lineBytes = 256 + static_cast<std::uint32_t>(h % 16) * 64;
  m.lineCount = 8 + static_cast<std::uint32_t>((h >> 8) % 56);
  m.mpaBytes = 16 + static_cast<std::uint32_t>((h >> 16) % 200);
  m.singleLine = (h >> 24) % 5 == 0;
  m.mpaPerLine = (h >> 28) % 3 == 0;
  m.entryCount = static_cast<std::uint32_t>((h >> 32) % 20);
  client::RasterData d = client::RasterData::Shaped(m);
  FillBytes(h ^ 1, &d.raster);
  FillBytes(h ^ 2, &d.mpa);
  // The block past the record's fixed part and before its length word.
  std::vector<std::uint8_t> entries(d.block.size() - 4 - sizeof(RasterMetadata));
  FillBytes(h ^ 3, &entries);
  std::memcpy(d.block.data() + sizeof(RasterMetadata), entries.data(), entries.size());
  return d;
}

bool VerifyRaster(const std::string& key, const client::RasterData& data) {
  const client::RasterData expected = RenderRaster(key);
  return data.raster == expected.raster && data.mpa == expected.mpa && data.block == expected.block;
}

}  // namespace tessera::job
