// The table of a server's rasters: a chained hash table from key text to
// entry, with its own hash and growth policy. Both decide the order in which
// entries are visited, which is the order of the database file's lines and
// of the deletion log records, so this table is not interchangeable with a
// standard container.
//
// The entries are the table's nodes: each carries its link, so an entry in
// the table costs no allocation beside its own, and its key is stored once,
// in the entry.
//
// The table grows without stopping: when an insertion needs more buckets,
// the new bucket array is made (its pages come from the system as they are
// touched) and every later insertion moves the chains of the next few old
// buckets over, so no request waits for the whole table to move. A growth
// ends long before the next one is due (the bucket counts about double), and
// the buckets end in the same layout, chain for chain, as if every node had
// been moved at once when the growth began: nodes move bucket by bucket from
// the first, each chain from its head, each to the head of the part of its
// new chain that was moved, behind the keys inserted since. A walk over the
// whole table finishes a growth under way first, so it always sees that
// layout.
//
// Threads: not synchronised; the database lock guards it.
#ifndef TESSERA_DATABASE_RASTER_TABLE_H_
#define TESSERA_DATABASE_RASTER_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tessera {

struct RasterEntry;
class RasterKeyText;

// What the table keeps in each of its entries; nothing else touches it.
struct RasterTableLink {
  RasterEntry* next = nullptr;
  std::uint32_t hash = 0;       // RasterTable::Hash of the entry's key
  std::uint8_t generation = 0;  // the table's growth count when it came in
};

class RasterTable {
 public:
  // Room for 100 entries: 193 buckets.
  RasterTable();
  // Destroys the entries left.
  ~RasterTable();
  RasterTable(const RasterTable&) = delete;
  RasterTable& operator=(const RasterTable&) = delete;

  // Each byte taken as a signed 8-bit value: h = h * 31 + byte, unsigned 32-bit.
  static std::uint32_t Hash(const char* key, std::size_t length);
  static std::uint32_t Hash(const std::string& key) { return Hash(key.data(), key.size()); }

  // The entry of `key`, or null.
  RasterEntry* Find(const std::string& key) const;

  // The entry under `entry`'s key: the one already in the table (`entry` is
  // then dropped), or `entry` itself, now owned by the table. First makes
  // room for one entry more.
  RasterEntry& FindOrInsert(std::unique_ptr<RasterEntry> entry);

  // Visits every entry in table order: buckets first to last, each chain
  // from its head (so the newest key of a bucket comes first). `visit` gets
  // the entry to keep or to take: when it returns true the entry leaves the
  // table (destroyed unless `visit` took it); the walk goes on undisturbed.
  void VisitAndErase(const std::function<bool(std::unique_ptr<RasterEntry>& entry)>& visit);

  // Visits every entry in table order.
  void Visit(const std::function<void(const RasterKeyText& key, RasterEntry* entry)>& visit) const;

  // Removes every entry (destroying them), keeping the bucket count.
  void Clear();

  std::size_t size() const { return count_; }
  std::size_t bucketCount() const { return bucketCount_; }
  // True while old buckets wait to be moved.
  bool growing() const { return oldBuckets_ != nullptr; }

  // Old buckets one insertion moves while the table grows.
  static constexpr std::size_t kBucketsPerStep = 16;

 private:
  struct FreeBuckets {
    void operator()(RasterEntry** buckets) const;
  };
  using Buckets = std::unique_ptr<RasterEntry*[], FreeBuckets>;
  static Buckets MakeBuckets(std::size_t count);

  RasterEntry* FindHashed(const char* key, std::size_t length, std::uint32_t hash) const;
  // Starts a growth when `n` entries need more buckets.
  void Reserve(std::size_t n);
  // Moves the chains of the next `count` old buckets.
  void MoveBuckets(std::size_t count) const;
  void FinishGrowth() const { MoveBuckets(oldBucketCount_); }
  // Puts a moved entry behind the entries inserted since the growth began.
  void Place(RasterEntry* entry) const;

  // Moving buckets changes no content, only the layout, so const walks may
  // finish a growth.
  mutable Buckets buckets_;
  std::size_t bucketCount_ = 0;
  mutable Buckets oldBuckets_;  // null unless growing
  mutable std::size_t oldBucketCount_ = 0;
  mutable std::size_t moved_ = 0;  // old buckets already moved
  std::uint8_t generation_ = 0;
  std::size_t count_ = 0;
};

}  // namespace tessera

#endif  // TESSERA_DATABASE_RASTER_TABLE_H_
