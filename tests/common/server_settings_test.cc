#include "common/server_settings.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessera {
namespace {

bool Parse(std::vector<std::string> args, ServerSettings* settings) {
  args.insert(args.begin(), "Tessera");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), settings);
}

TEST(ServerSettingsTest, DefaultsBeforeParsing) {
  ServerSettings s;
  EXPECT_EQ(s.sharedRCMode, GRCS);
  EXPECT_TRUE(s.deleteOnEnd);
  EXPECT_EQ(s.grcsRank, -1);
  EXPECT_EQ(s.anySourceChannel, -1);
  EXPECT_EQ(s.maxSharedRasterCache, 2147483648LL);
  EXPECT_TRUE(s.grcsDir.empty());
  EXPECT_TRUE(s.lrcsDir.empty());
  EXPECT_EQ(s.rasterLog, nullptr);
  EXPECT_EQ(s.processorAffinityMask, -1);
}

TEST(ServerSettingsTest, ValuesAreStoredAndLaterOptionsWin) {
  ServerSettings s;
  ASSERT_TRUE(Parse({"-sharedRCmode", "3", "-noDel", "-maxsharedrastercache", "123456789012",
                     "-processorAffinityMask", "5", "-sharedRCmode", "7"},
                    &s));
  EXPECT_EQ(s.sharedRCMode, 7);  // the last mode given
  EXPECT_FALSE(s.deleteOnEnd);
  EXPECT_EQ(s.maxSharedRasterCache, 123456789012LL);
  EXPECT_EQ(s.processorAffinityMask, 5);
}

// Only the whole numbers 1 to 7 are modes: "9" once ran as mode 1 while
// every message said mode 9, and "5x" was read as 5.
TEST(ServerSettingsTest, OnlyTheWholeNumbersOneToSevenAreModes) {
  for (const char* mode : {"1", "2", "3", "4", "5", "6", "7"}) {
    ServerSettings s;
    EXPECT_TRUE(Parse({"-sharedRCmode", mode}, &s)) << mode;
    EXPECT_EQ(s.sharedRCMode, std::atoi(mode));
  }
  for (const char* mode : {"5x", "9", "22", "1.5", "2147483649", "0", "-1", " 3", ""}) {
    ServerSettings s;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Parse({"-sharedRCmode", mode}, &s)) << mode;
    ::testing::internal::GetCapturedStderr();
  }
}

// The budget takes the usual suffixes, powers of 1024; anything else is
// refused at start ("2G" once read as 2 bytes and turned caching off).
TEST(ServerSettingsTest, TheBudgetIsASizeWithAnOptionalSuffix) {
  const struct {
    const char* text;
    std::int64_t bytes;  // -1: refused
  } cases[] = {
      {"123456789012", 123456789012LL}, {"0", 0},           {"2G", 2LL << 30},   {"2g", 2LL << 30},
      {"512M", 512LL << 20},            {"512MB", 512LL << 20}, {"64KiB", 64LL << 10}, {"7B", 7},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", -1}, {"8589934592G", -1},
      {"lots", -1}, {"2T", -1}, {"-5", -1}, {"2 G", -1}, {"", -1}, {"G", -1},
  };
  for (const auto& c : cases) {
    ServerSettings s;
    ::testing::internal::CaptureStderr();
    const bool ok = Parse({"-sharedRCmode", "1", "-maxsharedrastercache", c.text}, &s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.bytes >= 0) << c.text;
    if (ok) {
      EXPECT_EQ(s.maxSharedRasterCache, c.bytes) << c.text;
    } else {
      EXPECT_EQ(err, std::string("Tessera: -maxsharedrastercache \"") + c.text +
                         "\" is no size: give bytes, or a number with K, M or G (powers of 1024), as in 2G\n");
    }
  }
}

struct DirCase {
  std::string url;
  std::string stored;  // empty: refused
};

TEST(ServerSettingsTest, DirectoryRule) {
  const std::string d257(257, 'd');
  const std::vector<DirCase> cases = {
      {"/cache/", "/cache/"},
      {"/cache", "/cache/"},
      {"/cache//", "/cache//"},  // only one trailing separator is removed
      {"/cache\\", "/cache/"},
      {"relative/dir", "relative/dir/"},
      {"file:///srv/raster%20cache", "/srv/raster cache/"},
      {"file://localhost/srv/rc/", "/srv/rc/"},
      {"/" + d257 + "/", "/" + d257 + "/"},  // 259 characters, separator kept
      {"/" + d257, "/" + d257 + "/"},        // 258 characters, separator appended
      {"/" + d257 + "d", ""},                // 259 characters, no room for the separator
      {"/" + d257 + "dd", ""},               // 260 characters
      {"", ""},
      {"ftp://host/dir", ""},
      {"file://otherhost/dir", ""},
      {"file:///bad%2", ""},
      {"file:///nul%00byte", ""},
  };
  for (const DirCase& c : cases) {
    for (const char* option : {"-GRCSdir", "-LRCSdir"}) {
      ServerSettings s;
      const bool ok = Parse({"-sharedRCmode", "2", option, c.url}, &s);
      const std::string& field = std::string(option) == "-GRCSdir" ? s.grcsDir : s.lrcsDir;
      EXPECT_EQ(ok, !c.stored.empty()) << option << " " << c.url;
      if (ok) {
        EXPECT_EQ(field, c.stored) << option << " " << c.url;
      }
    }
  }
}

TEST(ServerSettingsTest, LogIsOpenedForWritingAndAGoodLaterLogRestoresTheResult) {
  char dir[] = "/tmp/tessera-settings-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/raster.log";
  {
    ServerSettings s;
    EXPECT_TRUE(Parse({"-sharedRCmode", "2", "-tesseralog", "short", "-tesseralog",
                       "file://" + path},
                      &s));
    ASSERT_NE(s.rasterLog, nullptr);
    std::fputs("x", s.rasterLog);
  }  // the settings close their log
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fgetc(f), 'x');
  std::fclose(f);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace tessera
