#include "peers/worker/document.h"

#include <algorithm>
#include <cmath>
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

void FillBytes(std::uint64_t state, std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; i += 8) {
    state = Mix(state);
    const std::size_t n = std::min<std::size_t>(8, size - i);
    std::memcpy(bytes + i, &state, n);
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

bool ParseRasterSizes(const std::string& text, RasterSizes* sizes) {
  if (text == "reference") {
    *sizes = RasterSizes::kReference;
  } else if (text == "print") {
    *sizes = RasterSizes::kPrint;
  } else {
    return false;
  }
  return true;
}

namespace {

// A print raster's shape: lines of 4 to 11 KiB (a band 6 to 16 inches
// wide at 600 dpi, 8 bits deep), as many as its size takes. The size is
// log-normal, median 1 MiB and sigma 1.2 (a tenth of them under 220 KiB, a
// tenth over 4.7 MiB), kept within 64 KiB and 64 MiB.
void PrintShape(std::uint64_t h, RasterMetadata* m) {
  const double u1 = (static_cast<double>(Mix(h ^ 11) >> 11) + 1.0) / 9007199254740993.0;  // (0, 1]
  const double u2 = static_cast<double>(Mix(h ^ 12) >> 11) / 9007199254740992.0;          // [0, 1)
  const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  const double size = std::clamp(std::exp(std::log(1048576.0) + 1.2 * z), 65536.0, 67108864.0);
  m->lineBytes = 4096 + static_cast<std::uint32_t>(h % 8) * 1024;
  m->lineCount = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(size / m->lineBytes));
  m->mpaBytes = 16 + static_cast<std::uint32_t>((h >> 16) % 200);
  m->singleLine = 0;
  m->mpaPerLine = (h >> 28) % 3 == 0;
  m->entryCount = static_cast<std::uint32_t>((h >> 32) % 20);
}

}  // namespace

RasterMetadata ShapeOf(const std::string& key, RasterSizes sizes) {
  const std::uint64_t h = HashOf(key);
  RasterMetadata m{};
  m.lineBytes = 256 + static_cast<std::uint32_t>(h % 16) * 64;
  m.lineCount = 8 + static_cast<std::uint32_t>((h >> 8) % 56);
  m.mpaBytes = 16 + static_cast<std::uint32_t>((h >> 16) % 200);
  m.singleLine = (h >> 24) % 5 == 0;
  m.mpaPerLine = (h >> 28) % 3 == 0;
  m.entryCount = static_cast<std::uint32_t>((h >> 32) % 20);
  if (sizes == RasterSizes::kPrint) PrintShape(h, &m);
  return m;
}

void RenderInto(const std::string& key, RasterParts parts) {
  const std::uint64_t h = HashOf(key);
  FillBytes(h ^ 1, parts.raster, parts.rasterSize);
  FillBytes(h ^ 2, parts.mpa, parts.mpaSize);
  // The block past the record's fixed part and before its length word.
  if (parts.blockSize >= 4 + sizeof(RasterMetadata)) {
    FillBytes(h ^ 3, parts.block + sizeof(RasterMetadata), parts.blockSize - 4 - sizeof(RasterMetadata));
  }
}

client::RasterData RenderRaster(const std::string& key, RasterSizes sizes) {
  client::RasterData d = client::RasterData::Shaped(ShapeOf(key, sizes));
  RenderInto(key, {d.raster.data(), d.raster.size(), d.mpa.data(), d.mpa.size(), d.block.data(), d.block.size()});
  return d;
}

bool VerifyRaster(const std::string& key, const client::RasterData& data, RasterSizes sizes) {
  return VerifyRaster(key, {data.raster.data(), data.raster.size()}, {data.mpa.data(), data.mpa.size()},
                      {data.block.data(), data.block.size()}, sizes);
}

bool VerifyRaster(const std::string& key, client::MappedRaster::Bytes raster, client::MappedRaster::Bytes mpa,
                  client::MappedRaster::Bytes block, RasterSizes sizes) {
  const client::RasterData expected = RenderRaster(key, sizes);
  auto same = [](client::MappedRaster::Bytes got, const std::vector<std::uint8_t>& want) {
    return got.size == want.size() && (want.empty() || std::memcmp(got.data, want.data(), want.size()) == 0);
  };
  return same(raster, expected.raster) && same(mpa, expected.mpa) && same(block, expected.block);
}

}  // namespace tessera::job
