#include "database/raster_table.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <new>

#include "database/cached_raster.h"

namespace tessera {

namespace {

constexpr std::uint32_t kPrimes[] = {
    53ul,        97ul,        193ul,       389ul,       769ul,        1543ul,       3079ul,
    6151ul,      12289ul,     24593ul,     49157ul,     98317ul,      196613ul,     393241ul,
    786433ul,    1572869ul,   3145739ul,   6291469ul,   12582917ul,   25165843ul,   50331653ul,
    100663319ul, 201326611ul, 402653189ul, 805306457ul, 1610612741ul, 3221225473ul, 4294967291ul,
};

std::size_t PrimeFor(std::size_t n) {
  const auto* it = std::lower_bound(std::begin(kPrimes), std::end(kPrimes), n);
  return it == std::end(kPrimes) ? kPrimes[27] : *it;
}

}  // namespace

void RasterTable::FreeBuckets::operator()(RasterEntry** buckets) const { std::free(buckets); }

RasterTable::Buckets RasterTable::MakeBuckets(std::size_t count) {
  // calloc takes a large array straight from the system as zero pages that
  // are only touched, one by one, when their buckets are first used.
  auto* buckets = static_cast<RasterEntry**>(std::calloc(count, sizeof(RasterEntry*)));
  if (buckets == nullptr) throw std::bad_alloc();
  return Buckets(buckets);
}

RasterTable::RasterTable() : buckets_(MakeBuckets(PrimeFor(100))), bucketCount_(PrimeFor(100)) {}

RasterTable::~RasterTable() { Clear(); }

std::uint32_t RasterTable::Hash(const char* key, std::size_t length) {
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < length; ++i) {
    h = h * 31 + static_cast<std::uint32_t>(static_cast<std::int8_t>(key[i]));
  }
  return h;
}

void RasterTable::Reserve(std::size_t n) {
  const std::size_t wanted = PrimeFor(n);
  if (wanted <= bucketCount_) return;
  FinishGrowth();  // never the case while growths are far apart; kept safe
  oldBuckets_ = std::move(buckets_);
  oldBucketCount_ = bucketCount_;
  moved_ = 0;
  buckets_ = MakeBuckets(wanted);
  bucketCount_ = wanted;
  ++generation_;
}

void RasterTable::Place(RasterEntry* entry) const {
  RasterEntry** link = &buckets_[entry->tableLink.hash % bucketCount_];
  while (*link != nullptr && (*link)->tableLink.generation == generation_) {
    link = &(*link)->tableLink.next;
  }
  entry->tableLink.next = *link;
  *link = entry;
}

void RasterTable::MoveBuckets(std::size_t count) const {
  if (!growing()) return;
  for (const std::size_t end = std::min(oldBucketCount_, moved_ + count); moved_ < end; ++moved_) {
    RasterEntry* entry = oldBuckets_[moved_];
    while (entry != nullptr) {
      RasterEntry* next = entry->tableLink.next;
      Place(entry);
      entry = next;
    }
  }
  if (moved_ == oldBucketCount_) {
    oldBuckets_.reset();
    oldBucketCount_ = 0;
    moved_ = 0;
  }
}

RasterEntry* RasterTable::FindHashed(const char* key, std::size_t length, std::uint32_t hash) const {
  for (RasterEntry* e = buckets_[hash % bucketCount_]; e != nullptr; e = e->tableLink.next) {
    if (e->tableLink.hash == hash && e->keyHash.Equals(key, length)) return e;
  }
  if (growing() && hash % oldBucketCount_ >= moved_) {
    for (RasterEntry* e = oldBuckets_[hash % oldBucketCount_]; e != nullptr; e = e->tableLink.next) {
      if (e->tableLink.hash == hash && e->keyHash.Equals(key, length)) return e;
    }
  }
  return nullptr;
}

RasterEntry* RasterTable::Find(const std::string& key) const {
  return FindHashed(key.data(), key.size(), Hash(key));
}

RasterEntry& RasterTable::FindOrInsert(std::unique_ptr<RasterEntry> entry) {
  Reserve(count_ + 1);
  MoveBuckets(kBucketsPerStep);
  const RasterKeyText& key = entry->keyHash;
  const std::uint32_t hash = Hash(key.data(), key.size());
  if (RasterEntry* found = FindHashed(key.data(), key.size(), hash)) return *found;
  RasterEntry* added = entry.release();
  added->tableLink.hash = hash;
  added->tableLink.generation = generation_;
  RasterEntry*& head = buckets_[hash % bucketCount_];
  added->tableLink.next = head;
  head = added;
  ++count_;
  return *added;
}

void RasterTable::VisitAndErase(
    const std::function<bool(std::unique_ptr<RasterEntry>& entry)>& visit) {
  FinishGrowth();
  for (std::size_t bucket = 0; bucket < bucketCount_; ++bucket) {
    RasterEntry** link = &buckets_[bucket];
    while (*link != nullptr) {
      RasterEntry* entry = *link;
      RasterEntry* next = entry->tableLink.next;
      // The entry is lent out for the visit and taken back unless it goes.
      std::unique_ptr<RasterEntry> slot(entry);
      bool erase;
      try {
        erase = visit(slot);
      } catch (...) {
        slot.release();
        throw;
      }
      if (erase) {
        *link = next;
        --count_;
        slot.reset();
      } else {
        slot.release();
        link = &entry->tableLink.next;
      }
    }
  }
}

void RasterTable::Visit(
    const std::function<void(const RasterKeyText& key, RasterEntry* entry)>& visit) const {
  FinishGrowth();
  for (std::size_t bucket = 0; bucket < bucketCount_; ++bucket) {
    for (RasterEntry* e = buckets_[bucket]; e != nullptr; e = e->tableLink.next) visit(e->keyHash, e);
  }
}

void RasterTable::Clear() {
  VisitAndErase([](std::unique_ptr<RasterEntry>&) { return true; });
}

}  // namespace tessera
