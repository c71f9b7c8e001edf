// A communicator as the records that outlive one message keep it (the reply
// address of a parked requester, messaging/queued_request.h):
// a value that code without MPI's headers can hold, copy and compare. Only
// code that sees MPI makes one from an MPI_Comm or turns it back
// (wire/mpi_comm_handle.h).
#ifndef TESSERA_WIRE_COMM_HANDLE_H_
#define TESSERA_WIRE_COMM_HANDLE_H_

#include <cstdint>

namespace tessera {

class CommHandle {
 public:
  // MPI_COMM_NULL.
  CommHandle() = default;
  explicit CommHandle(std::uintptr_t bits) : bits_(bits) {}
  bool null() const { return bits_ == 0; }
  std::uintptr_t bits() const { return bits_; }
  friend bool operator==(CommHandle a, CommHandle b) { return a.bits_ == b.bits_; }
  friend bool operator!=(CommHandle a, CommHandle b) { return a.bits_ != b.bits_; }

 private:
  std::uintptr_t bits_ = 0;  // 0: MPI_COMM_NULL
};

}  // namespace tessera

#endif  // TESSERA_WIRE_COMM_HANDLE_H_
