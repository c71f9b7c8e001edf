// The table of a server's rasters: a chained hash table from key text to
// entry, with its own hash and growth policy. Both decide the order in which
// entries are visited, which is the order of the database file's lines and
// of the deletion log records, so this table is not interchangeable with a
// standard container.
//
// Threads: not synchronised; the database lock guards it.
#ifndef TESSERA_DATABASE_RASTER_TABLE_H_
#define TESSERA_DATABASE_RASTER_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessera {

struct RasterEntry;

class RasterTable {
 public:
  // Room for 100 entries: 193 buckets.
  RasterTable();
  ~RasterTable();
  RasterTable(const RasterTable&) = delete;
  RasterTable& operator=(const RasterTable&) = delete;

  // Each byte taken as a signed 8-bit value: h = h * 31 + byte, unsigned 32-bit.
  static std::uint32_t Hash(const std::string& key);

  // The entry of `key`, or null.
  RasterEntry* Find(const std::string& key) const;

  // The slot holding `key`'s entry; a new, empty slot when the key is new.
  // First grows the table to hold one entry more.
  std::unique_ptr<RasterEntry>& FindOrInsert(const std::string& key);

  // Visits every slot in table order: buckets first to last, each chain from
  // its head (so the newest key of a bucket comes first). When `visit`
  // returns true the node is erased and its entry destroyed; the walk goes
  // on undisturbed.
  void VisitAndErase(const std::function<bool(std::unique_ptr<RasterEntry>& entry)>& visit);

  // Visits every entry in table order.
  void Visit(const std::function<void(const std::string& key, RasterEntry* entry)>& visit) const;

  // Removes every node (destroying what entries are left), keeping the
  // bucket count.
  void Clear();

  std::size_t size() const { return count_; }
  std::size_t bucketCount() const { return buckets_.size(); }

 private:
  struct Node {
    std::string key;
    std::unique_ptr<RasterEntry> entry;
    Node* next;
  };

  // Grows to the first listed prime not below `n` when that is larger.
  void Reserve(std::size_t n);

  std::vector<Node*> buckets_;
  std::size_t count_ = 0;
};

}  // namespace tessera

#endif  // TESSERA_DATABASE_RASTER_TABLE_H_
