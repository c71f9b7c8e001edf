#include "database/raster_table.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/cached_raster.h"

namespace tessera {
namespace {

std::vector<std::string> Keys(const RasterTable& table) {
  std::vector<std::string> keys;
  table.Visit([&](const RasterKeyText& key, RasterEntry*) { keys.push_back(key); });
  return keys;
}

const ServerSettings kSettings;

// Inserts a fresh entry for `key`; the entry in the table under it.
RasterEntry& Insert(RasterTable& table, const std::string& key, int objectNumber = 0) {
  return table.FindOrInsert(std::make_unique<RasterEntry>(key, objectNumber, &kSettings));
}

// Visiting order from first principles: buckets in order, newest first in each.
std::vector<std::string> ExpectedOrder(const std::vector<std::string>& inserted, size_t buckets) {
  std::vector<std::vector<std::string>> chains(buckets);
  for (const std::string& k : inserted) {
    auto& chain = chains[RasterTable::Hash(k) % buckets];
    chain.insert(chain.begin(), k);
  }
  std::vector<std::string> order;
  for (const auto& chain : chains) order.insert(order.end(), chain.begin(), chain.end());
  return order;
}

TEST(RasterTableTest, HashTakesBytesAsSigned) {
  EXPECT_EQ(RasterTable::Hash(""), 0u);
  EXPECT_EQ(RasterTable::Hash("a"), 97u);
  EXPECT_EQ(RasterTable::Hash("ab"), 97u * 31 + 98);
  EXPECT_EQ(RasterTable::Hash("\xE9"), static_cast<std::uint32_t>(-23));
  EXPECT_EQ(RasterTable::Hash("a\xE9"), 97u * 31 - 23);
}

TEST(RasterTableTest, GrowsFrom193To389AtThe194thKeyAndVisitsInItsLayout) {
  RasterTable table;
  EXPECT_EQ(table.bucketCount(), 193u);
  std::vector<std::string> keys;
  for (int i = 0; i < 193; ++i) {
    keys.push_back("key" + std::to_string(i * 7919));
    Insert(table, keys.back());
  }
  EXPECT_EQ(table.bucketCount(), 193u);
  EXPECT_EQ(Keys(table), ExpectedOrder(keys, 193));

  keys.push_back("key-194");
  Insert(table, keys.back());
  EXPECT_EQ(table.bucketCount(), 389u);
  EXPECT_EQ(table.size(), 194u);
  // Growth moves each old chain, head first, to the head of its new chain,
  // which reverses keys that share a new bucket; then the new key goes first.
  std::vector<std::vector<std::string>> chains(389);
  for (const std::string& k : ExpectedOrder(std::vector<std::string>(keys.begin(), keys.end() - 1), 193)) {
    auto& chain = chains[RasterTable::Hash(k) % 389];
    chain.insert(chain.begin(), k);
  }
  chains[RasterTable::Hash("key-194") % 389].insert(chains[RasterTable::Hash("key-194") % 389].begin(), "key-194");
  std::vector<std::string> expected;
  for (const auto& chain : chains) expected.insert(expected.end(), chain.begin(), chain.end());
  EXPECT_EQ(Keys(table), expected);
}

TEST(RasterTableTest, FindOrInsertNeverInsertsTwice) {
  RasterTable table;
  Insert(table, "K", 1);
  RasterEntry* first = table.Find("K");
  EXPECT_EQ(&Insert(table, "K", 2), first);
  EXPECT_EQ(first->xObjNum, 1);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.Find("k"), nullptr);
}

TEST(RasterTableTest, EraseDuringTheWalkKeepsTheRest) {
  RasterTable table;
  std::vector<std::string> keys;
  for (int i = 0; i < 500; ++i) {
    keys.push_back("r" + std::to_string(i));
    Insert(table, keys.back(), i);
  }
  table.VisitAndErase([](std::unique_ptr<RasterEntry>& e) { return e->xObjNum % 2 == 0; });
  EXPECT_EQ(table.size(), 250u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(table.Find(keys[i]) != nullptr, i % 2 == 1);
  table.Clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.bucketCount(), 769u);  // clearing keeps the bucket count
}

// The table as it grows all at once: every growth moves each old chain,
// head first, to the heads of the new chains; a key goes to its chain's head.
class OneShotModel {
 public:
  void Insert(const std::string& key) {
    static const std::size_t kPrimes[] = {193, 389, 769, 1543, 3079, 6151, 12289, 24593};
    std::size_t wanted = chains_.size();
    for (std::size_t p : kPrimes) {
      if (p >= count_ + 1) {
        wanted = std::max(wanted, p);
        break;
      }
    }
    if (wanted > chains_.size()) {
      std::vector<std::vector<std::string>> grown(wanted);
      for (const auto& chain : chains_) {
        for (const std::string& k : chain) {
          auto& target = grown[RasterTable::Hash(k) % wanted];
          target.insert(target.begin(), k);
        }
      }
      chains_.swap(grown);
    }
    auto& chain = chains_[RasterTable::Hash(key) % chains_.size()];
    chain.insert(chain.begin(), key);
    ++count_;
  }
  std::vector<std::string> Order() const {
    std::vector<std::string> order;
    for (const auto& chain : chains_) order.insert(order.end(), chain.begin(), chain.end());
    return order;
  }

 private:
  std::vector<std::vector<std::string>> chains_ = std::vector<std::vector<std::string>>(193);
  std::size_t count_ = 0;
};

// Growth moves a few buckets per insertion; keys inserted meanwhile, keys
// still in old buckets and keys already moved are all found, and whenever
// the table is walked its order is the all-at-once table's.
TEST(RasterTableTest, GrowsInStepsAndKeepsTheAllAtOnceOrder) {
  RasterTable table;
  OneShotModel model;
  std::vector<std::string> keys;
  bool sawGrowth = false;
  for (int i = 0; i < 20000; ++i) {
    keys.push_back("R" + std::to_string(i * 2654435761u));
    Insert(table, keys.back(), i);
    model.Insert(keys.back());
    sawGrowth = sawGrowth || table.growing();
    if (i % 97 == 0) {
      for (int j = 0; j <= i; j += 13) ASSERT_NE(table.Find(keys[j]), nullptr) << j << " of " << i;
    }
    // Walks at a few points, some in the middle of a growth.
    if (i == 200 || i == 3100 || i == 6200 || i == 19999) {
      EXPECT_EQ(Keys(table), model.Order()) << "after " << i + 1 << " keys";
      EXPECT_FALSE(table.growing());  // a walk finishes the growth
    }
  }
  EXPECT_TRUE(sawGrowth);
  EXPECT_EQ(table.size(), keys.size());
  EXPECT_EQ(table.bucketCount(), 24593u);
  for (const std::string& key : keys) ASSERT_EQ(table.Find(key)->keyHash, key);
}

TEST(RasterTableTest, JobUsesKeepTheirOrderInPlaceAndSpilled) {
  RasterEntry entry("k", 1, &kSettings);
  auto jobs = [&entry] {
    std::vector<int> ids;
    for (const RasterJobUse& use : entry.jobUses) ids.push_back(use.jobId);
    return ids;
  };
  entry.jobUses.push_back({7, 0, 0});
  EXPECT_EQ(jobs(), std::vector<int>({7}));
  entry.jobUses.push_back({8, 0, 0});
  entry.jobUses.push_back({9, 0, 0});
  entry.jobUses.erase(entry.jobUses.begin());
  EXPECT_EQ(jobs(), std::vector<int>({8, 9}));
  entry.jobUses.erase(entry.jobUses.begin() + 1);
  entry.jobUses.erase(entry.jobUses.begin());
  EXPECT_TRUE(entry.jobUses.empty());
  entry.jobUses.push_back({10, 0, 0});
  EXPECT_EQ(jobs(), std::vector<int>({10}));
}

}  // namespace
}  // namespace tessera
