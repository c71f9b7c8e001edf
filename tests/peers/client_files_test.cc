// The client library's raster files: written through an unfinished name of
// the writer's own, which a planted link cannot turn elsewhere.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "peers/worker_client/raster_cache_client.h"
#include "platform/process.h"
#include "storage/raster_files.h"

namespace tessera {
namespace {

class ClientFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessera-client-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  static client::RasterData Raster() {
    RasterMetadata shape{};
    shape.lineBytes = 16;
    shape.lineCount = 4;
    shape.mpaBytes = 2;
    shape.mpaPerLine = 1;
    client::RasterData data = client::RasterData::Shaped(shape);
    for (std::size_t i = 0; i < data.raster.size(); ++i) data.raster[i] = static_cast<std::uint8_t>(i);
    return data;
  }
  static std::string Content(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

// A link planted under the writer's unfinished name (another user's or a
// dead process's) is not followed: the file it points to keeps its bytes,
// and the raster is written all the same.
TEST_F(ClientFilesTest, APlantedLinkUnderTheUnfinishedNameIsNotFollowed) {
  const std::string victim = dir_ + "victim";
  std::ofstream(victim) << "precious";
  const std::string planted =
      UnfinishedRasterFileName(dir_, "k_R", ThisHostName(), CurrentProcessId());
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  const client::RasterData data = Raster();
  ASSERT_TRUE(client::WriteRasterFiles(dir_, "k", data));
  EXPECT_EQ(Content(victim), "precious");
  client::RasterData back;
  ASSERT_TRUE(client::ReadRasterFiles(dir_, "k", &back));
  EXPECT_EQ(back.raster, data.raster);
  struct stat st;
  EXPECT_NE(lstat(planted.c_str(), &st), 0);  // nothing left under the unfinished name
}

}  // namespace
}  // namespace tessera
