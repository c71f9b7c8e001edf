#include "storage/raster_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "storage/raster_segments.h"

namespace tessera {

const char* const kDefaultLocalDirectory = "./RCSTemp/";

std::string LocalRasterDirectory(const ServerSettings& settings) {
  return settings.lrcsDir.empty() ? std::string(kDefaultLocalDirectory) : settings.lrcsDir;
}

std::string OwnRasterDirectory(const ServerSettings& settings, bool grcs) {
  return grcs ? settings.grcsDir : LocalRasterDirectory(settings);
}

std::string RasterFileName(const std::string& directory, const std::string& keyHash) {
  return directory + keyHash + kRasterSuffix;
}

std::string MpaFileName(const std::string& directory, const std::string& keyHash) {
  return directory + keyHash + kMpaSuffix;
}

namespace {
constexpr const char* kUnfinishedMark = ".new-";
}  // namespace

std::string UnfinishedRasterFileName(const std::string& directory, const std::string& fileName,
                                     const std::string& hostName, long processId) {
  return directory + "." + fileName + kUnfinishedMark + hostName + "-" + std::to_string(processId) +
         UniqueNameSuffix();
}

namespace {

// The writer's process id in `rest`, what follows "<host>-" in an
// unfinished name: "<pid>-<n>-<16 hex digits>", or "<pid>" alone as earlier
// releases named their files; 0 for anything else.
int UnfinishedNameProcess(const std::string& rest) {
  if (const int pid = ProcessBeforeUniqueSuffix(rest)) return pid;
  if (rest.empty() || rest.size() > 9 || rest[0] == '0' ||
      rest.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stoi(rest);
}

}  // namespace

int RemoveUnfinishedRasterFiles(const std::string& directory, const std::string& keyHash) {
  const std::string key = "." + keyHash;
  const std::string host = ThisHostName();
  // One listing for both files: what follows the key must be a suffix, the
  // mark, this host's name and the id of a process that no longer exists,
  // and nothing more (".k_R.new-h-1_R.new-h-2-0-<hex>" is of key
  // "k_R.new-h-1"). A name of another host may be a live writer's there.
  auto deadWritersOwn = [&](const std::string& name) {
    for (const char* suffix : {kRasterSuffix, kMpaSuffix}) {
      const std::string prefix = key + suffix + kUnfinishedMark + host + "-";
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const int pid = UnfinishedNameProcess(name.substr(prefix.size()));
      return pid > 0 && ProcessGone(pid);
    }
    return false;
  };
  int removed = 0;
  // Only regular files of this user's go (DeleteFileAt): the directory may
  // be shared, and anybody may make names that look like ours.
  for (const std::string& name : FileNamesStartingWith(directory, key)) {
    if (deadWritersOwn(name) && DeleteFileAt(directory + name)) ++removed;
  }
  return removed;
}

bool LinkReplacingOwnLeftover(const std::string& temp, const std::string& name) {
  if (LinkFileNoOverwrite(temp, name)) return true;
  if (LastPlatformError() != kErrorExists) return false;
  DeleteFileAt(name);  // ours only
  return LinkFileNoOverwrite(temp, name);  // kErrorExists again where it was not
}

// Raster files: the raster file holds the raster bytes; the MPA file holds
// the MPA bytes and then the metadata block, whose last four bytes give its
// own length.

namespace {

// A file object that closes itself.
class OpenFile {
 public:
  OpenFile(DiskCache& files, const std::string& name, int mode)
      : files_(files), file_(files.open(WidenName(name).c_str(), mode)) {}
  ~OpenFile() {
    if (file_ != nullptr) files_.close(file_);
  }
  explicit operator bool() const { return file_ != nullptr; }
  std::int64_t Seek(std::int64_t offset, int origin) { return file_->seek(file_, offset, origin); }
  std::uint32_t Read(std::uint8_t* p, std::uint32_t n) { return file_->read(file_, p, n); }
  std::uint32_t Write(const std::uint8_t* p, std::uint32_t n) { return file_->write(file_, p, n); }
  std::uint32_t ReadInto(SharedSegment& segment, std::uint32_t n) {
    return file_->readIntoSegment(file_, segment, n);
  }
  std::uint32_t WriteFrom(const SharedSegment& segment, std::uint32_t n) {
    return file_->writeFromSegment(file_, segment, 0, n);
  }
  std::int64_t Size() {
    const std::int64_t size = Seek(0, DiskCache::FromEnd);
    Seek(0, DiskCache::FromStart);
    return size;
  }
  void Close() {
    files_.close(file_);
    file_ = nullptr;
  }

 private:
  DiskCache& files_;
  DiskCache* file_;
};

// Raster and MPA bytes are loaded by a platform copy.
constexpr SharedSegment::Fill kByCopy = SharedSegment::Fill::kByCopy;

RasterMetadata MetadataOf(const std::vector<std::uint8_t>& block) {
  RasterMetadata m{};
  std::memcpy(&m, block.data(), std::min(block.size(), sizeof(m)));
  return m;
}

// The length an MPA file's last four bytes give its metadata block must be
// whole units, and within the file.
bool BlockLengthFits(std::uint32_t blockLength, std::int64_t mpaFileSize) {
  return blockLength != 0 && blockLength % kMetadataBlockUnit == 0 &&
         blockLength <= static_cast<std::uint64_t>(mpaFileSize);
}

// The block must hold its record, and the files exactly what the record
// says they hold.
bool FilesMatchRecord(const RasterLengths& l, std::uint32_t blockLength, std::int64_t mpaFileSize,
                      std::int64_t rasterFileSize) {
  return !l.wrapped && l.recordLength <= blockLength &&
         static_cast<std::uint64_t>(mpaFileSize) == std::uint64_t{l.mpaLength} + blockLength &&
         static_cast<std::uint64_t>(rasterFileSize) == l.rasterLength;
}

}  // namespace

bool WriteSegmentsToFiles(const RasterSegmentSet& segments, const std::string& directory,
                          const std::string& key, DiskCache& files) {
  if (directory.size() > kMaxRasterDirectory) return false;
  const std::string rasterName = RasterFileName(directory, key);
  const std::string mpaName = MpaFileName(directory, key);
  for (const auto& slot : segments.slots) {
    if (slot == nullptr) return false;  // a raster not held in shared memory
  }

  // The metadata is read through the descriptor, into memory of our own: a
  // segment that another process cuts short meanwhile gives a short read
  // (and the raster and MPA bytes a failed write), never a SIGBUS.
  const SharedSegment& metadataSegment = *segments.slots[RasterSegmentSet::kMetadata];
  std::vector<std::uint8_t> metadata(metadataSegment.size());
  metadata.resize(metadataSegment.ReadAt(0, metadata.data(), metadata.size()));
  const RasterLengths l = DeriveLengths(MetadataOf(metadata));
  // The lengths are the worker's word: the segments must really hold them.
  if (metadata.size() < kMetadataCopyBytes || l.wrapped || metadata.size() < l.blockLength) {
    ReportError("Cannot Write Metadata File to Disk, Error Code = %d\n ", kErrorInvalid);
    ReportFileError(mpaName, kErrorInvalid);
    return false;
  }
  // Raster and MPA bytes go from the segments' descriptors to the files
  // inside the platform, never through a mapping of ours.
  const SharedSegment& raster = *segments.slots[RasterSegmentSet::kRaster];
  if (raster.size() < l.rasterLength) {
    ReportError("Cannot Write Raster File to Disk, Error code = %d rasterFileName = %s\n", kErrorInvalid,
           rasterName.c_str());
    return false;
  }
  const SharedSegment& mpa = *segments.slots[RasterSegmentSet::kMpa];
  if (mpa.size() < l.mpaLength) {
    ReportError("Cannot Write MPA File to Disk, Error Code = %d mpaFileName = %s\n ", kErrorInvalid,
           mpaName.c_str());
    return false;
  }

  // Both files are written under private names and linked to their real
  // names only when whole: a reader never finds half a raster, and a
  // failure leaves nothing behind that would block the key later.
  const std::string rasterTemp = PrivateFileName(rasterName);
  const std::string mpaTemp = PrivateFileName(mpaName);
  auto removeTemps = [&] {
    DeleteFileAt(rasterTemp);
    DeleteFileAt(mpaTemp);
  };
  {
    OpenFile rasterFile(files, rasterTemp, DiskCache::CreateNew);
    if (!rasterFile) {
      ReportError("Cannot Open Raster File for Writing, Error code = %d rasterFileName = %s\n",
                  LastPlatformError(), rasterName.c_str());
      return false;
    }
    if (rasterFile.WriteFrom(raster, l.rasterLength) != l.rasterLength) {
      ReportError("Cannot Write Raster File to Disk, Error code = %d rasterFileName = %s\n",
                  LastPlatformError(), rasterName.c_str());
      rasterFile.Close();
      removeTemps();
      return false;
    }
  }
  {
    OpenFile mpaFile(files, mpaTemp, DiskCache::CreateNew);
    if (!mpaFile) {
      const int code = LastPlatformError();
      ReportError("Cannot Open MPA File for Writing, Error code = %d\n", code);
      ReportFileError(mpaName, code);
      removeTemps();
      return false;
    }
    if (mpaFile.WriteFrom(mpa, l.mpaLength) != l.mpaLength) {
      ReportError("Cannot Write MPA File to Disk, Error Code = %d mpaFileName = %s\n ",
                  LastPlatformError(), mpaName.c_str());
      mpaFile.Close();
      removeTemps();
      return false;
    }
    if (mpaFile.Write(metadata.data(), l.blockLength) != l.blockLength) {
      const int code = LastPlatformError();
      ReportError("Cannot Write Metadata File to Disk, Error Code = %d\n ", code);
      ReportFileError(mpaName, code);
      mpaFile.Close();
      removeTemps();
      return false;
    }
  }
  // The raster file first: a reader opens the MPA file first, so finding
  // it means finding the raster file too.
  if (!LinkReplacingOwnLeftover(rasterTemp, rasterName)) {
    ReportError("Cannot Open Raster File for Writing, Error code = %d rasterFileName = %s\n",
                LastPlatformError(), rasterName.c_str());
    removeTemps();
    return false;
  }
  if (!LinkReplacingOwnLeftover(mpaTemp, mpaName)) {
    const int code = LastPlatformError();
    ReportError("Cannot Open MPA File for Writing, Error code = %d\n", code);
    ReportFileError(mpaName, code);
    DeleteFileAt(rasterName);  // ours: linked a moment ago
    removeTemps();
    return false;
  }
  removeTemps();
  return true;
}

std::unique_ptr<RasterSegmentSet> LoadSegmentsFromFiles(const std::string& directory,
                                                        const std::string& key, std::uint64_t* size,
                                                        DiskCache& files) {
  const std::string rasterName = RasterFileName(directory, key);
  const std::string mpaName = MpaFileName(directory, key);
  OpenFile mpaFile(files, mpaName, DiskCache::ReadExisting);
  if (!mpaFile) {
    const int code = LastPlatformError();
    ReportError("Cannot Open %s File for Reading, Error code = %d\n", "MPA", code);
    ReportFileError(mpaName, code);
    throw RasterFileError("MPA file");
  }
  OpenFile rasterFile(files, rasterName, DiskCache::ReadExisting);
  if (!rasterFile) {
    const int code = LastPlatformError();
    ReportError("Cannot Open %s File for Reading, Error code = %d\n", "RASTER", code);
    ReportFileError(rasterName, code);
    throw RasterFileError("raster file");
  }
  auto badMetadata = [&](int code) {
    ReportError("Cannot Read Metadata File from Disk, Error code = %d MetaData = %s\n", code, key.c_str());
    ReportFileError(mpaName, code);
    return RasterFileError("metadata");
  };

  auto set = std::make_unique<RasterSegmentSet>();  // released on every failure
  try {
    const std::int64_t mpaFileSize = mpaFile.Size();
    const std::int64_t rasterFileSize = rasterFile.Size();
    std::uint8_t tail[kMetadataBlockUnit];
    if (mpaFileSize < static_cast<std::int64_t>(kMetadataBlockUnit) ||
        mpaFile.Seek(-static_cast<std::int64_t>(kMetadataBlockUnit), DiskCache::FromEnd) < 0 ||
        mpaFile.Read(tail, kMetadataBlockUnit) != kMetadataBlockUnit) {
      throw badMetadata(LastPlatformError());
    }
    std::uint32_t blockLength = 0;
    std::memcpy(&blockLength, tail + kMetadataBlockUnit - 4, 4);
    if (!BlockLengthFits(blockLength, mpaFileSize)) throw badMetadata(kErrorInvalid);

    // Written through its descriptor, like the other two.
    set->slots[RasterSegmentSet::kMetadata] =
        SharedSegment::Create(SegmentName(key, RasterSegmentSet::kMetadata), blockLength, kByCopy);
    RasterLengths l;
    {
      std::vector<std::uint8_t> block(blockLength);
      // A block of one unit is the tail already read.
      if (blockLength == kMetadataBlockUnit) {
        std::memcpy(block.data(), tail, kMetadataBlockUnit);
      } else if (mpaFile.Seek(-static_cast<std::int64_t>(blockLength), DiskCache::FromEnd) < 0 ||
                 mpaFile.Read(block.data(), blockLength) != blockLength) {
        throw badMetadata(LastPlatformError());
      }
      if (set->slots[RasterSegmentSet::kMetadata]->WriteAt(0, block.data(), blockLength) != blockLength) {
        throw badMetadata(kErrorIo);
      }
      l = DeriveLengths(MetadataOf(block));
    }
    if (!FilesMatchRecord(l, blockLength, mpaFileSize, rasterFileSize)) throw badMetadata(kErrorInvalid);

    const std::string mpaSegment = SegmentName(key, RasterSegmentSet::kMpa);
    set->slots[RasterSegmentSet::kMpa] = SharedSegment::Create(mpaSegment, l.mpaLength, kByCopy);
    if (mpaFile.Seek(0, DiskCache::FromStart) != 0 ||
        mpaFile.ReadInto(*set->slots[RasterSegmentSet::kMpa], l.mpaLength) != l.mpaLength) {
      ReportError("Cannot Read MPA File from Disk, Error code = %d mpaFileName = %s\n",
             LastPlatformError(), mpaSegment.c_str());
      throw RasterFileError("MPA bytes");
    }
    const std::string rasterSegment = SegmentName(key, RasterSegmentSet::kRaster);
    set->slots[RasterSegmentSet::kRaster] = SharedSegment::Create(rasterSegment, l.rasterLength, kByCopy);
    if (rasterFile.ReadInto(*set->slots[RasterSegmentSet::kRaster], l.rasterLength) != l.rasterLength) {
      ReportError("Cannot Read Raster File from Disk, Error code = %d rasterFileName = %s\n",
             LastPlatformError(), rasterSegment.c_str());
      throw RasterFileError("raster bytes");
    }
    *size = std::uint64_t{l.mpaLength} + l.rasterLength;
  } catch (const SharedMemoryError& e) {
    std::printf("%s\t%d\t%s \n", "CachedRaster::ReadFromDisk", 816, e.what());
    std::fflush(stdout);
    throw;
  }
  return set;
}

RasterFileFacts InspectRasterFiles(const std::string& directory, const std::string& key, DiskCache& files) {
  RasterFileFacts facts;
  OpenFile mpaFile(files, MpaFileName(directory, key), DiskCache::ReadExisting);
  const int mpaError = mpaFile ? 0 : LastPlatformError();
  OpenFile rasterFile(files, RasterFileName(directory, key), DiskCache::ReadExisting);
  const int rasterError = rasterFile ? 0 : LastPlatformError();
  if (mpaFile) facts.mpaFileBytes = mpaFile.Size();
  if (rasterFile) facts.rasterFileBytes = rasterFile.Size();
  if (!mpaFile || !rasterFile) {
    facts.problem = std::string(!mpaFile ? "MPA" : "raster") + " file: " +
                    PlatformErrorText(!mpaFile ? mpaError : rasterError);
    return facts;
  }
  std::uint8_t tail[kMetadataBlockUnit];
  if (facts.mpaFileBytes < static_cast<std::int64_t>(kMetadataBlockUnit) ||
      mpaFile.Seek(-static_cast<std::int64_t>(kMetadataBlockUnit), DiskCache::FromEnd) < 0 ||
      mpaFile.Read(tail, kMetadataBlockUnit) != kMetadataBlockUnit) {
    facts.problem = "MPA file shorter than its metadata block";
    return facts;
  }
  std::memcpy(&facts.blockLength, tail + kMetadataBlockUnit - 4, 4);
  if (!BlockLengthFits(facts.blockLength, facts.mpaFileBytes)) {
    facts.problem = "metadata block length " + std::to_string(facts.blockLength) + " does not fit the MPA file";
    return facts;
  }
  std::vector<std::uint8_t> block(facts.blockLength);
  if (mpaFile.Seek(-static_cast<std::int64_t>(facts.blockLength), DiskCache::FromEnd) < 0 ||
      mpaFile.Read(block.data(), facts.blockLength) != facts.blockLength) {
    facts.problem = "metadata block unreadable: " + PlatformErrorText(LastPlatformError());
    return facts;
  }
  facts.metadata = MetadataOf(block);
  facts.lengths = DeriveLengths(facts.metadata);
  if (!FilesMatchRecord(facts.lengths, facts.blockLength, facts.mpaFileBytes, facts.rasterFileBytes)) {
    facts.problem = "the files do not hold what their metadata says";
  }
  return facts;
}

}  // namespace tessera
