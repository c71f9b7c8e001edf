#include "database/raster_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/cached_raster.h"

namespace tessera {
namespace {

std::vector<std::string> Keys(const RasterTable& table) {
  std::vector<std::string> keys;
  table.Visit([&](const std::string& key, RasterEntry*) { keys.push_back(key); });
  return keys;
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
    table.FindOrInsert(keys.back());
  }
  EXPECT_EQ(table.bucketCount(), 193u);
  EXPECT_EQ(Keys(table), ExpectedOrder(keys, 193));

  keys.push_back("key-194");
  table.FindOrInsert(keys.back());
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
  ServerSettings settings;
  table.FindOrInsert("K") = std::make_unique<RasterEntry>("K", 1, &settings);
  RasterEntry* first = table.Find("K");
  EXPECT_EQ(table.FindOrInsert("K").get(), first);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.Find("k"), nullptr);
}

TEST(RasterTableTest, EraseDuringTheWalkKeepsTheRest) {
  RasterTable table;
  ServerSettings settings;
  std::vector<std::string> keys;
  for (int i = 0; i < 500; ++i) {
    keys.push_back("r" + std::to_string(i));
    table.FindOrInsert(keys.back()) = std::make_unique<RasterEntry>(keys.back(), i, &settings);
  }
  table.VisitAndErase([](std::unique_ptr<RasterEntry>& e) { return e->xObjNum % 2 == 0; });
  EXPECT_EQ(table.size(), 250u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(table.Find(keys[i]) != nullptr, i % 2 == 1);
  table.Clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.bucketCount(), 769u);  // clearing keeps the bucket count
}

}  // namespace
}  // namespace tessera
