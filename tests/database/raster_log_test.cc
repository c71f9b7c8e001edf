// The raster server log, byte for byte.
#include "common/raster_log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "tests/database/database_fixture.h"

namespace tessera {
namespace {

using testing::DatabaseTest;
using testing::MakeRequest;
using testing::Role;

// Settings whose log is an anonymous temporary file.
class LogTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    settings_.rasterLog = std::tmpfile();
    ASSERT_NE(settings_.rasterLog, nullptr);
  }
  void TearDown() override {
    SetWorkerLabel("Worker:");
    DatabaseTest::TearDown();
  }
  // The log so far, with every time stamp replaced by HH:MM:SS.
  std::string Log() {
    std::fflush(settings_.rasterLog);
    std::rewind(settings_.rasterLog);
    std::string text;
    for (int c; (c = std::fgetc(settings_.rasterLog)) != EOF;) text.push_back(static_cast<char>(c));
    std::fseek(settings_.rasterLog, 0, SEEK_END);
    return std::regex_replace(text, std::regex("<<< \\d\\d:\\d\\d:\\d\\d"), "<<< HH:MM:SS");
  }
  std::string Record(const std::string& text) { return "\n\n<<< HH:MM:SS" + text + "\n>>>"; }
};

TEST_F(LogTest, CachedRecordByteForByte) {
  RasterRequest r = MakeRequest(CREATE, "A1B2C3", 12, 3);
  r.surface = 1;
  r.xObjNum = 57;
  LogRequest(RequestLine::kCached, r, settings_);
  EXPECT_EQ(Log(), "\n\n<<< HH:MM:SS\n Job:12,Surface:1,Worker:3: Cached\tXObjNum: 57,\tKeyHash: A1B2C3\n>>>");
}

TEST_F(LogTest, EveryLineAsItStands) {
  RasterRequest r = MakeRequest(ACQUIRE, "K9", -4, 6);
  r.xObjNum = 8;
  const std::string key = "K9";
  struct Line {
    std::function<void()> write;
    std::string text;
  };
  const Line lines[] = {
      {[&] { LogServerHeader(true, settings_); }, " \n>>>>> Global Raster Server Log <<<<<\n "},
      {[&] { LogServerHeader(false, settings_); }, " \n>>>>> Local Raster Server Log <<<<<\n "},
      {[&] { LogRequest(RequestLine::kCancel, r, settings_); },
       "\n Job:-4,Surface:1,Worker:6: Cancel\tXObjNum: 8,\tKeyHash: K9"},
      {[&] { LogRequest(RequestLine::kGetRasterFromGrcs, r, settings_); },
       "\nGet Raster From GRCS,  Job:-4,Surface:1,Worker:6: Cached\tXObjNum: 8,\tKeyHash: K9"},
      {[&] { LogEndOfJob(3, 18446744073709551615ull, 4294967295u, settings_); },
       "\n\n End of job : 3 Total Size Before Flush : 18446744073709551615 Number of Rasters : "
       "4294967295"},
      {[&] { LogDeletedRastersForJob(3, settings_); }, "\n\n Deleted Rasters for Job 3"},
      {[&] { LogTotalSize(10, 2, settings_); }, "\n\n Total Size : 10\n Number of Rasters : 2"},
      {[&] { LogTotalRasterSizeOnServer(0, settings_); }, "\n\n Total Raster Size On Server: 0"},
      {[&] { LogDeletedCopiedRaster(8, key, settings_); },
       "\n Deleted Copied Raster, XObjNum:  8\tKeyHash:  K9"},
      {[&] { LogWaiting(5, 2, 8, key, settings_); },
       "\n Job-5,Waiting Worker:2: Retrieved\tXObjNum: 8,\tKeyHash: K9"},
      {[&] { LogRetrieved(r, 3, settings_); },
       "\n Job--4,Surface-1,Worker:6: Retrieved           XObjNum: 8,\tKeyHash: K9"},
      {[&] {
         RasterRequest sibling = r;
         sibling.workerRank = 0;
         LogRetrieved(sibling, 3, settings_);
       },
       "\n Job--4,Surface-1,BR-3: Retrieved,                \tKeyHash: K9"},
      {[&] { LogDeletedRaster(-1, key, settings_); }, "\n Deleted Raster XObjNum:  -1\tKeyHash:  K9"},
      {[&] { LogReadFromGrcs(8, key, 5, settings_); },
       "\nRead cached raster from GRCS\tXObjNum: 8,\tKeyHash: K9 JObid= 5"},
      {[&] { LogWriteToGrcs(true, 8, key, settings_); },
       "\nWrote cached raster to GRCS\tXObjNum: 8,\tKeyHash: K9"},
      {[&] { LogWriteToGrcs(false, 8, key, settings_); },
       "\nCould not Write cached raster to GRCS\tXObjNum: 8,\tKeyHash: K9"},
      {[&] { LogPort(PortLine::kConnect, 12, settings_); },
       " \n>>>>> Local Raster Server Connect Port with Worker 12 <<<<<\n "},
      {[&] { LogPort(PortLine::kReconnect, 12, settings_); },
       " \n>>>>> Local Raster Server ReConnect Port with Worker 12 <<<<<\n "},
      {[&] { LogPort(PortLine::kFailedReconnect, 12, settings_); },
       " \n>>>>> Local Raster Server Failed to ReConnect Port with Worker 12 <<<<<\n "},
  };
  std::string expected;
  for (const Line& line : lines) {
    line.write();
    expected += Record(line.text);
  }
  EXPECT_EQ(Log(), expected);
}

TEST_F(LogTest, GrcsServingLrcsLabelsThemLrcs) {
  SetWorkerLabel("LRCS-");
  LogRequest(RequestLine::kCached, MakeRequest(CREATE, "k", 1, 2), settings_);
  EXPECT_NE(Log().find(",LRCS-2: Cached"), std::string::npos);
}

TEST_F(LogTest, TwoThreadsWriteWholeRecords) {
  constexpr int kEach = 2000;
  auto writer = [this](const char* key) {
    for (int i = 0; i < kEach; ++i) LogDeletedRaster(i, key, settings_);
  };
  std::thread a(writer, "AAAA");
  std::thread b(writer, "BBBB");
  a.join();
  b.join();
  const std::string log = Log();
  const std::regex record("\n\n<<< HH:MM:SS\n Deleted Raster XObjNum:  \\d+\tKeyHash:  (AAAA|BBBB)\n>>>");
  const std::string rest = std::regex_replace(log, record, "");
  EXPECT_EQ(rest, "");
  EXPECT_EQ(std::count(log.begin(), log.end(), '>'), 2 * kEach * 3);
}

TEST_F(LogTest, DispatchWritesTheFlowsRecords) {
  Start(Role::kLrcs, D_LRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  Dispatch(COMMIT, "k", 1, 1, 10);
  Dispatch(ACQUIRE, "k", 2, 3);
  Dispatch(CREATE, "k", 1, 1);
  Dispatch(ACQUIRE, "k", 1, 4);
  Command(JOBEND, 1);
  Command(JOBEND, 2);
  Command(SHUTDOWN);
  EXPECT_EQ(Log(), Record("\n Job-2,Waiting Worker:3: Retrieved\tXObjNum: 41,\tKeyHash: k") +
                       Record("\n Job:1,Surface:1,Worker:1: Cached\tXObjNum: 41,\tKeyHash: k") +
                       Record("\n Job-1,Surface-1,Worker:4: Retrieved           XObjNum: 44,\tKeyHash: k") +
                       Record("\n\n End of job : 1 Total Size Before Flush : 10 Number of Rasters : 1") +
                       Record("\n\n Deleted Rasters for Job 1") +
                       Record("\n\n Total Size : 10\n Number of Rasters : 1") +
                       Record("\n\n End of job : 2 Total Size Before Flush : 10 Number of Rasters : 1") +
                       Record("\n Deleted Raster XObjNum:  41\tKeyHash:  k") +
                       Record("\n\n Deleted Rasters for Job 2") +
                       Record("\n\n Total Size : 0\n Number of Rasters : 0") +
                       Record("\n\n Total Raster Size On Server: 0"));
}

TEST_F(LogTest, NoLogFileNoRecords) {
  std::FILE* log = settings_.rasterLog;
  settings_.rasterLog = nullptr;
  LogDeletedRaster(1, "k", settings_);
  writeRasterLog("x", settings_);
  settings_.rasterLog = log;
  EXPECT_EQ(Log(), "");
}

}  // namespace
}  // namespace tessera
