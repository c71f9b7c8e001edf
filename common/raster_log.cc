#include "common/raster_log.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/mutex.h"

namespace tessera {

namespace {

// One record at a time into the log file; the file itself is the
// settings', written only under this lock.
Mutex logMutex;
char workerLabel[8] = "Worker:";

// Builds a record's text: literals as they stand, numbers in plain decimal.
class Text {
 public:
  Text& operator<<(const char* literal) {
    text_ += literal;
    return *this;
  }
  Text& operator<<(std::string_view s) {
    text_ += s;
    return *this;
  }
  Text& operator<<(std::int32_t n) {
    text_ += std::to_string(n);
    return *this;
  }
  Text& operator<<(std::uint32_t n) {
    text_ += std::to_string(n);
    return *this;
  }
  Text& operator<<(std::uint64_t n) {
    text_ += std::to_string(n);
    return *this;
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

void writeRasterLog(const std::string& text, const ServerSettings& settings, bool stamped) {
  if (settings.rasterLog == nullptr) return;
  MutexLock lock(&logMutex);
  if (stamped) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local;
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof(stamp), "\n\n<<< %H:%M:%S", &local);
    std::fputs(stamp, settings.rasterLog);
  }
  std::fwrite(text.data(), 1, text.size(), settings.rasterLog);
  if (stamped) std::fputs("\n>>>", settings.rasterLog);
  std::fflush(settings.rasterLog);
}

const char* WorkerLabel() { return workerLabel; }

void SetWorkerLabel(const char* label) {
  std::strncpy(workerLabel, label, sizeof(workerLabel) - 1);
  workerLabel[sizeof(workerLabel) - 1] = '\0';
}

void LogServerHeader(bool global, const ServerSettings& settings) {
  if (settings.rasterLog == nullptr) return;
  writeRasterLog(global ? " \n>>>>> Global Raster Server Log <<<<<\n "
                        : " \n>>>>> Local Raster Server Log <<<<<\n ",
                 settings);
}

void LogRequest(RequestLine line, const RasterRequest& r, const ServerSettings& settings) {
  if (settings.rasterLog == nullptr) return;
  Text t;
  t << (line == RequestLine::kGetRasterFromGrcs ? "\nGet Raster From GRCS,  Job:" : "\n Job:")
    << r.jobId << ",Surface:" << r.surface << "," << WorkerLabel() << r.workerRank
    << (line == RequestLine::kCancel ? ": Cancel\tXObjNum: " : ": Cached\tXObjNum: ") << r.xObjNum
    << ",\tKeyHash: " << KeyText(r);
  writeRasterLog(t.str(), settings);
}

void LogEndOfJob(std::int32_t jobId, std::uint64_t totalSize, std::uint32_t rasterCount,
                 const ServerSettings& settings) {
  if (settings.rasterLog == nullptr) return;
  Text t;
  t << "\n\n End of job : " << jobId << " Total Size Before Flush : " << totalSize
    << " Number of Rasters : " << rasterCount;
  writeRasterLog(t.str(), settings);
}

void LogDeletedRastersForJob(std::int32_t jobId, const ServerSettings& settings) {
  if (settings.rasterLog == nullptr) return;
  Text t;
  t << "\n\n Deleted Rasters for Job " << jobId;
  writeRasterLog(t.str(), settings);
}

void LogTotalSize(std::uint64_t totalSize, std::uint32_t rasterCount, const ServerSettings& settings) {
  if (settings.rasterLog == nullptr) return;
  Text t;
  t << "\n\n Total Size : " << totalSize << "\n Number of Rasters : " << rasterCount;
  writeRasterLog(t.str(), settings);
}

void LogTotalRasterSizeOnServer(std::uint64_t totalSize, const ServerSettings& settings) {
  if (settings.rasterLog == nullptr) return;
  Text t;
  t << "\n\n Total Raster Size On Server: " << totalSize;
  writeRasterLog(t.str(), settings);
}

void LogDeletedCopiedRaster(std::int32_t xObjNum, const std::string& keyHash,
                            const ServerSettings& settings) {
  if (settings.rasterLog == nullptr) return;
  Text t;
  t << "\n Deleted Copied Raster, XObjNum:  " << xObjNum << "\tKeyHash:  " << keyHash;
  writeRasterLog(t.str(), settings);
}

void LogWaiting(std::int32_t waitJobId, std::int32_t clientWorkerRank, std::int32_t xObjNum,
                const std::string& keyHash, const ServerSettings& settings) {
  if (settings.rasterLog == nullptr) return;
  Text t;
  t << "\n Job-" << waitJobId << ",Waiting " << WorkerLabel() << clientWorkerRank
    << ": Retrieved\tXObjNum: " << xObjNum << ",\tKeyHash: " << keyHash;
  writeRasterLog(t.str(), settings);
}

void LogRetrieved(const RasterRequest& r, std::int32_t replyRank, const ServerSettings& settings) {
  if (settings.rasterLog == nullptr) return;
  Text t;
  t << "\n Job-" << r.jobId << ",Surface-" << r.surface;
  if (r.workerRank != 0) {
    t << "," << WorkerLabel() << r.workerRank << ": Retrieved           XObjNum: " << r.xObjNum
      << ",\tKeyHash: ";
  } else {
    t << ",BR-" << replyRank << ": Retrieved,                "
      << "\tKeyHash: ";
  }
  t << KeyText(r);
  writeRasterLog(t.str(), settings);
}

void LogDeletedRaster(std::int32_t xObjNum, std::string_view keyHash,
                      const ServerSettings& settings) {
  if (settings.rasterLog == nullptr) return;
  Text t;
  t << "\n Deleted Raster XObjNum:  " << xObjNum << "\tKeyHash:  " << keyHash;
  writeRasterLog(t.str(), settings);
}

void LogReadFromGrcs(std::int32_t xObjNum, const std::string& keyHash, std::int32_t jobId,
                     const ServerSettings& settings) {
  if (settings.rasterLog == nullptr) return;
  Text t;
  t << "\nRead cached raster from GRCS\tXObjNum: " << xObjNum << ",\tKeyHash: " << keyHash
    << " JObid= " << jobId;
  writeRasterLog(t.str(), settings);
}

void LogWriteToGrcs(bool written, std::int32_t xObjNum, const std::string& keyHash,
                    const ServerSettings& settings) {
  if (settings.rasterLog == nullptr) return;
  Text t;
  t << (written ? "\nWrote cached raster to GRCS\tXObjNum: "
                : "\nCould not Write cached raster to GRCS\tXObjNum: ")
    << xObjNum << ",\tKeyHash: " << keyHash;
  writeRasterLog(t.str(), settings);
}

void LogPort(PortLine line, std::int32_t worker, const ServerSettings& settings) {
  if (settings.rasterLog == nullptr) return;
  static const char* const kHeads[] = {
      " \n>>>>> Local Raster Server Connect Port with Worker ",
      " \n>>>>> Local Raster Server ReConnect Port with Worker ",
      " \n>>>>> Local Raster Server Failed to ReConnect Port with Worker ",
  };
  Text t;
  t << kHeads[static_cast<int>(line)] << worker << " <<<<<\n ";
  writeRasterLog(t.str(), settings);
}

}  // namespace tessera
