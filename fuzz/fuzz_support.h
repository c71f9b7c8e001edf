// What the fuzz targets share: a private scratch directory that is emptied
// after every input, and MPI started once for the whole process.
#ifndef TESSERA_FUZZ_FUZZ_SUPPORT_H_
#define TESSERA_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessera::fuzz {

// The process's scratch directory, made on first use, ending in '/'; it and
// what it holds are removed when the process exits.
const std::string& ScratchDirectory();

// Removes everything inside the scratch directory.
void EmptyScratchDirectory();

// Writes `size` bytes to `path`; aborts when it cannot.
void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size);

// MPI_Init_thread at MPI_THREAD_MULTIPLE (aborts without it), errors
// returned on the world and self, and the server's datatypes built.
void StartMpi();

}  // namespace tessera::fuzz

#endif  // TESSERA_FUZZ_FUZZ_SUPPORT_H_
