// How fast raster bytes move through every tier, beside what the kernel
// does with the same bytes. For each raster size it times, as medians over
// rounds:
//
//   write      segments -> the raster's two files in the local directory
//   stage      mode 5's way: write to local files, copy them to the global
//              directory, delete the local files
//   read       the local files -> three new segments
//   copy out   the local files -> the global directory (no-overwrite copy)
//   fetch dir  the global files -> the local directory
//   fetch shm  the global files -> three new segments
//   hand-off   a reading worker opens and maps the three segments
//
// and, on the same files, a copy_file_range loop (cfr) and a plain read(2)
// loop into one buffer (read). Warm rounds find the source in the page
// cache; cold rounds drop its pages first (fsync, POSIX_FADV_DONTNEED).
// Every path is given as a ratio: the baseline's time over the path's time,
// so 1.00 is "as fast as the kernel's copy" and the goal is at least 0.90.
// Beside the times, per raster: the system calls the path makes (counted
// once, in a child process this one traces) and the minor page faults it
// takes (getrusage, over the timed rounds), so that a reader on any machine
// sees where the time goes.
//
//   storage_bench [--dir D] [--rounds N] [--sizes 64K,1M,16M,64M] [--fault-load]
//
// --fault-load runs a second process beside it that faults in fresh pages
// in a loop, which makes page faults dear (as on some virtual machines).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "peers/worker_client/raster_cache_client.h"
#include "platform/disk_cache.h"
#include "platform/files.h"
#include "storage/raster_files.h"
#include "storage/raster_segments.h"

namespace {

using tessera::RasterSegmentSet;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string dir;
  int rounds = 5;
  bool faultLoad = false;
  std::vector<std::uint64_t> sizes = {64u << 10, 1u << 20, 16u << 20, 64u << 20};
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "storage_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::uint64_t ParseSize(const std::string& text) {
  char* end = nullptr;
  std::uint64_t value = std::strtoull(text.c_str(), &end, 10);
  if (*end == 'K') value <<= 10;
  if (*end == 'M') value <<= 20;
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::printf("usage: storage_bench [--dir DIR] [--rounds N] [--sizes 64K,1M,16M,64M] [--fault-load]\n");
      std::exit(0);
    }
    if (arg == "--fault-load") {
      o.faultLoad = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "storage_bench: %s needs a value\n", arg.c_str());
      std::exit(2);
    }
    const std::string value = argv[++i];
    if (arg == "--dir") {
      o.dir = value;
    } else if (arg == "--rounds") {
      o.rounds = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--sizes") {
      o.sizes.clear();
      for (std::size_t start = 0; start <= value.size();) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        o.sizes.push_back(ParseSize(value.substr(start, comma - start)));
        start = comma + 1;
      }
    } else {
      std::fprintf(stderr, "storage_bench: unknown option %s\n", arg.c_str());
      std::exit(2);
    }
  }
  return o;
}

// A raster of about `bytes` raster bytes (lines of 64 KiB, or one short
// line), a small MPA part and one metadata block.
tessera::client::RasterData MakeRaster(std::uint64_t bytes) {
  tessera::RasterMetadata m{};
  m.lineBytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 64u << 10));
  m.lineCount = static_cast<std::uint32_t>(bytes / m.lineBytes);
  m.mpaBytes = 4096;
  m.entryCount = 1;
  tessera::client::RasterData data = tessera::client::RasterData::Shaped(m);
  for (std::size_t i = 0; i < data.raster.size(); ++i) data.raster[i] = static_cast<std::uint8_t>(i * 31);
  return data;
}

void DropPages(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) Fail("open " + path);
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

void Remove(const std::string& path) { unlink(path.c_str()); }

// Baselines: the kernel's copy of a file, and a plain read of it.
void KernelCopy(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (in < 0 || out < 0) Fail("open for copy " + to);
  struct stat st;
  fstat(in, &st);
  for (off_t left = st.st_size; left > 0;) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
    if (n <= 0) Fail("copy_file_range " + from);
    left -= n;
  }
  close(in);
  close(out);
}

void PlainRead(const std::string& path, std::vector<char>* buffer) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) Fail("open " + path);
  while (read(fd, buffer->data(), buffer->size()) > 0) {
  }
  close(fd);
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The system calls `body` makes, counted in a child process that this one
// traces: `before` and `after` run there untraced, and the child marks the
// start and the end of `body` with a stop each. -1 when it cannot be traced.
long TracedSyscalls(const std::function<void()>& before, const std::function<void()>& body,
                    const std::function<void()>& after) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    before();
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(1);
    raise(SIGSTOP);
    body();
    raise(SIGSTOP);
    after();
    _exit(0);
  }
  int status = 0;
  long entries = -1;
  if (waitpid(child, &status, 0) == child && WIFSTOPPED(status) &&
      ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD) == 0) {
    entries = 0;
    bool inCall = false;
    for (;;) {
      if (ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0 || waitpid(child, &status, 0) != child ||
          !WIFSTOPPED(status)) {
        entries = -1;
        break;
      }
      if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
        if (!inCall) ++entries;
        inCall = !inCall;
      } else if (WSTOPSIG(status) == SIGSTOP) {
        break;  // the end mark
      }
    }
    if (entries >= 0) ptrace(PTRACE_DETACH, child, nullptr, nullptr);
  }
  if (entries < 0) kill(child, SIGKILL);
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return entries;
}

// What one run of a path costs.
struct Cost {
  double seconds = 0;  // median
  double faults = 0;   // minor page faults, mean
  long calls = -1;     // system calls, or -1 when they could not be counted
};

// `rounds` runs of `body`, each between an untimed `before` and `after`,
// and one more run in a traced child for its system calls.
Cost Measure(int rounds, const std::function<void()>& before, const std::function<void()>& body,
             const std::function<void()>& after) {
  static const auto noop = [] {};
  static const long markCalls = TracedSyscalls(noop, noop, noop);  // the marks' own
  std::vector<double> times;
  long faults = 0;
  for (int r = 0; r < rounds; ++r) {
    before();
    const long faultsBefore = MinorFaults();
    const auto start = Clock::now();
    body();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    faults += MinorFaults() - faultsBefore;
    after();
  }
  std::sort(times.begin(), times.end());
  Cost cost;
  cost.seconds = times[times.size() / 2];
  cost.faults = static_cast<double>(faults) / rounds;
  const long calls = TracedSyscalls(before, body, after);
  if (calls >= 0 && markCalls >= 0) cost.calls = calls - markCalls;
  return cost;
}

// A process that faults in fresh pages until it is killed.
pid_t StartFaultLoad() {
  const pid_t child = fork();
  if (child != 0) return child;
  constexpr std::size_t kBytes = 64u << 20;
  for (;;) {
    void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) _exit(1);
    for (std::size_t i = 0; i < kBytes; i += 4096) static_cast<volatile char*>(p)[i] = 1;
    munmap(p, kBytes);
  }
}

std::string SizeText(std::uint64_t bytes) {
  return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes >> 10) + " KiB";
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  bool madeDir = false;
  if (o.dir.empty()) {
    char pattern[] = "/var/tmp/tessera-storage-bench-XXXXXX";  // on disk, not a tmpfs
    if (mkdtemp(pattern) == nullptr) Fail("mkdtemp");
    o.dir = pattern;
    madeDir = true;
  }
  const std::string local = o.dir + "/local/";
  const std::string global = o.dir + "/global/";
  const std::string base = o.dir + "/base/";
  for (const std::string& d : {local, global, base}) mkdir(d.c_str(), 0755);
  tessera::DiskCache& files = tessera::PlatformDiskCache();
  const std::string key = "storage-bench-" + std::to_string(getpid());
  const auto noop = [] {};

  const pid_t faultLoad = o.faultLoad ? StartFaultLoad() : 0;
  std::printf("storage bench: %d rounds, medians; ratio = baseline time / path time (goal >= 0.90)%s\n",
              o.rounds, o.faultLoad ? "; beside a process faulting in pages" : "");
  std::printf("%-8s %-10s %-5s %10s %10s %8s %8s %6s %8s\n", "size", "path", "cache", "path MB/s",
              "base MB/s", "vs cfr", "vs read", "calls", "faults");
  std::map<std::uint64_t, double> handoff;
  for (std::uint64_t size : o.sizes) {
    const tessera::client::RasterData data = MakeRaster(size);
    const double bytes = static_cast<double>(data.raster.size() + data.mpa.size() + data.block.size());
    auto stored = tessera::client::StoredSegments::StoreInSharedMemory(key, data);
    RasterSegmentSet held;
    tessera::OpenRasterSegments(key, &held);
    stored.reset();

    const std::string names[2] = {tessera::RasterFileName("", key), tessera::MpaFileName("", key)};
    auto inDir = [&](const std::string& dir) {
      return std::vector<std::string>{dir + names[0], dir + names[1]};
    };
    auto removeIn = [&](const std::string& dir) {
      for (const std::string& p : inDir(dir)) Remove(p);
    };
    auto drop = [&](const std::string& dir) {
      for (const std::string& p : inDir(dir)) DropPages(p);
    };
    auto writeLocal = [&] {
      if (!tessera::WriteSegmentsToFiles(held, local, key, files)) Fail("WriteSegmentsToFiles");
    };
    auto copyPair = [&](const std::string& from, const std::string& to) {
      for (const std::string& n : names) {
        if (!tessera::CopyFileNoOverwrite(from + n, to + n)) Fail("CopyFileNoOverwrite " + n);
      }
    };
    // Segments loaded in a timed round are released after it, untimed, as
    // the baselines' files are removed untimed.
    std::unique_ptr<RasterSegmentSet> loadedSet;
    auto load = [&](const std::string& dir) {
      std::uint64_t loaded = 0;
      loadedSet = tessera::LoadSegmentsFromFiles(dir, key, &loaded, files);
    };
    auto release = [&] { loadedSet.reset(); };
    std::vector<char> buffer(1u << 20);

    // The source pair every file path starts from, in both directories.
    writeLocal();
    copyPair(local, global);

    // Baselines on the same bytes.
    const Cost cfrWarm = Measure(o.rounds, noop, [&] {
      for (const std::string& n : names) KernelCopy(local + n, base + n);
    }, [&] { removeIn(base); });
    const Cost readCold = Measure(o.rounds, [&] { drop(local); }, [&] {
      for (const std::string& p : inDir(local)) PlainRead(p, &buffer);
    }, noop);

    auto row = [&](const char* path, const char* cache, const Cost& cost, const Cost& baseline, bool cold) {
      const double seconds = cost.seconds;
      std::printf("%-8s %-10s %-5s %10.0f %10.0f %8s %8s %6s %8.1f\n", SizeText(size).c_str(), path, cache,
                  bytes / seconds / 1e6, bytes / baseline.seconds / 1e6,
                  cold ? "" : (std::to_string(cfrWarm.seconds / seconds).substr(0, 4)).c_str(),
                  cold ? (std::to_string(readCold.seconds / seconds).substr(0, 4)).c_str() : "",
                  cost.calls < 0 ? "-" : std::to_string(cost.calls).c_str(), cost.faults);
    };
    row("cfr", "warm", cfrWarm, cfrWarm, false);
    row("read", "cold", readCold, readCold, true);

    // write: segments -> local files (the local pair exists: move it aside).
    removeIn(local);
    row("write", "warm", Measure(o.rounds, noop, writeLocal, [&] { removeIn(local); }), cfrWarm, false);
    // stage: mode 5, through the local directory into a fresh global pair.
    removeIn(global);
    row("stage", "warm", Measure(o.rounds, noop, [&] {
      writeLocal();
      copyPair(local, global);
      removeIn(local);
    }, [&] { removeIn(global); }), cfrWarm, false);

    writeLocal();
    copyPair(local, global);
    // Reads into segments need the raster's names free.
    for (auto& slot : held.slots) slot.reset();
    for (bool cold : {false, true}) {
      const char* cache = cold ? "cold" : "warm";
      auto before = [&](const std::string& dir) {
        return [&, dir, cold] {
          if (cold) drop(dir);
        };
      };
      row("read", cache, Measure(o.rounds, before(local), [&] { load(local); }, release),
          cold ? readCold : cfrWarm, cold);
      row("copy out", cache, Measure(o.rounds, before(local), [&] {
        copyPair(local, base);
      }, [&] { removeIn(base); }), cold ? readCold : cfrWarm, cold);
      row("fetch dir", cache, Measure(o.rounds, before(global), [&] {
        copyPair(global, base);
      }, [&] { removeIn(base); }), cold ? readCold : cfrWarm, cold);
      row("fetch shm", cache, Measure(o.rounds, before(global), [&] { load(global); }, release),
          cold ? readCold : cfrWarm, cold);
    }

    // hand-off: what a reading worker does with a cached raster.
    std::uint64_t loaded = 0;
    auto cached = tessera::LoadSegmentsFromFiles(local, key, &loaded, files);
    std::uint64_t touched = 0;
    const Cost handOff = Measure(o.rounds * 20, noop, [&] {
      tessera::client::MappedRaster raster = tessera::client::MapFromSharedMemory(key);
      touched += raster.raster().size + raster.block().data[0];
    }, noop);
    handoff[size] = handOff.seconds;
    std::printf("%-8s %-10s %-5s %10.1f us %36s %6s %8.1f\n", SizeText(size).c_str(), "hand-off", "shm",
                handOff.seconds * 1e6, "", handOff.calls < 0 ? "-" : std::to_string(handOff.calls).c_str(),
                handOff.faults);
    cached.reset();
    removeIn(local);
    removeIn(global);
  }
  if (handoff.size() > 1) {
    std::printf("storage bench: hand-off of %s over %s: %.2f (goal <= 2)\n",
                SizeText(handoff.rbegin()->first).c_str(), SizeText(handoff.begin()->first).c_str(),
                handoff.rbegin()->second / handoff.begin()->second);
  }
  if (faultLoad > 0) {
    kill(faultLoad, SIGKILL);
    waitpid(faultLoad, nullptr, 0);
  }
  if (madeDir) {
    for (const char* d : {"/local", "/global", "/base", ""}) rmdir((o.dir + d).c_str());
  }
  return 0;
}
