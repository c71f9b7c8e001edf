// The database file on every platform: what one run writes the next reads,
// whatever line ends and blanks the file has; what is no key is skipped.
#include "database/database_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/scratch_directory.h"

namespace tessera {
namespace {

class DatabaseFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.text();
  }
  std::vector<std::string> Read(bool* read = nullptr) {
    std::vector<std::string> keys;
    const bool ok = ReadDatabaseFile(dir_, [&keys](const std::string& key) { keys.push_back(key); });
    if (read != nullptr) *read = ok;
    return keys;
  }
  testing::ScratchDirectory scratch_{"tessera-dbfile"};
  std::string dir_;
};

TEST_F(DatabaseFileTest, WhatOneRunWritesTheNextReads) {
  const std::vector<std::string> keys = {"R0123456789abcdef", "k_2", std::string(35, 'x')};
  WriteDatabaseFile(dir_, keys);
  EXPECT_EQ(Read(), keys);
  // Written again, it replaces the earlier file whole; nothing else stays.
  WriteDatabaseFile(dir_, {"only"});
  EXPECT_EQ(Read(), std::vector<std::string>{"only"});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(DatabaseFileTest, LineEndsAndBlanksSeparateKeysAndWhatIsNoKeyIsSkipped) {
  std::ofstream(dir_ + kDatabaseFileName, std::ios::binary)
      << "first\r\nsecond\n\n  third\tfourth\r\n" << std::string(36, 'y') << "\nbad/key\nlast";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Read(), (std::vector<std::string>{"first", "second", "third", "fourth", "last"}));
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("\"bad/key\", which is not a raster key; skipped"), std::string::npos) << reported;
  EXPECT_NE(reported.find(std::string(36, 'y') + "\", which is not"), std::string::npos) << reported;
}

TEST_F(DatabaseFileTest, NoFileIsNoErrorAndAnEmptyDirectoryTextReadsNothing) {
  bool read = true;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Read(&read).empty());
  EXPECT_FALSE(read);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  WriteDatabaseFile("", {"k"});
  EXPECT_FALSE(ReadDatabaseFile("", [](const std::string&) { ADD_FAILURE(); }));
}

}  // namespace
}  // namespace tessera
