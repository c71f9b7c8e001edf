// Between an MPI_Comm and the CommHandle a record keeps it as. MPI_COMM_NULL
// is the handle 0 whatever its value in this MPI (a pointer in Open MPI, an
// integer in MPICH and MS-MPI), and every other communicator a handle of its
// own.
#ifndef TESSERA_WIRE_MPI_COMM_HANDLE_H_
#define TESSERA_WIRE_MPI_COMM_HANDLE_H_

#include <mpi.h>

#include <cstdint>
#include <type_traits>

#include "wire/comm_handle.h"

namespace tessera {

static_assert(sizeof(MPI_Comm) <= sizeof(std::uintptr_t), "a communicator fits a CommHandle");

// Templates only so that the branch for the other kind of handle is never
// compiled; Comm is always MPI_Comm.
template <typename Comm = MPI_Comm>
CommHandle HandleOf(Comm comm) {
  if (comm == MPI_COMM_NULL) return CommHandle();
  if constexpr (std::is_pointer_v<Comm>) {
    return CommHandle(reinterpret_cast<std::uintptr_t>(comm));
  } else {
    // An integer handle, which may be 0 in some MPI: kept apart from the
    // null handle by the bit above the handle's own.
    static_assert(sizeof(Comm) < sizeof(std::uintptr_t), "room for the mark bit");
    return CommHandle(static_cast<std::uintptr_t>(static_cast<std::make_unsigned_t<Comm>>(comm)) |
                      (std::uintptr_t{1} << (8 * sizeof(Comm))));
  }
}

template <typename Comm = MPI_Comm>
Comm CommOf(CommHandle handle) {
  if (handle.null()) return MPI_COMM_NULL;
  if constexpr (std::is_pointer_v<Comm>) {
    return reinterpret_cast<Comm>(handle.bits());
  } else {
    return static_cast<Comm>(handle.bits() & ((std::uintptr_t{1} << (8 * sizeof(Comm))) - 1));
  }
}

}  // namespace tessera

#endif  // TESSERA_WIRE_MPI_COMM_HANDLE_H_
