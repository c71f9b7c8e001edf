#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <mpi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "wire/wire_records.h"

namespace tessera::fuzz {

namespace {

void RemoveScratch() {
  EmptyScratchDirectory();
  rmdir(ScratchDirectory().c_str());
}

}  // namespace

const std::string& ScratchDirectory() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string* const dir = [] {
    char pattern[] = "/tmp/tessera-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit(RemoveScratch);
    return new std::string(std::string(pattern) + "/");
  }();
  return *dir;
}

void EmptyScratchDirectory() {
  const std::string& dir = ScratchDirectory();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") unlink((dir + name).c_str());
  }
  closedir(d);
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

void StartMpi() {
  int provided = 0;
  MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided);
  if (provided != MPI_THREAD_MULTIPLE) {
    std::fputs("MPI_THREAD_MULTIPLE not provided\n", stderr);
    std::abort();
  }
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);
  BuildRequestDatatype();
  BuildControlDatatype();
  BuildNoticeDatatype();
}

}  // namespace tessera::fuzz
