#include "wire/wire_records.h"

#include <cstring>

namespace tessera {

MPI_Datatype requestDatatype = MPI_DATATYPE_NULL;
MPI_Datatype controlDatatype = MPI_DATATYPE_NULL;
MPI_Datatype noticeDatatype = MPI_DATATYPE_NULL;

namespace {

// Displacements are taken as address differences within one instance, so they
// follow the compiler's layout, which the static_asserts pin to the wire's.
template <typename Record, int N>
MPI_Datatype BuildStruct(const Record& record, const int (&counts)[N],
                         const void* const (&fields)[N], const MPI_Datatype (&types)[N]) {
  MPI_Aint base;
  MPI_Get_address(&record, &base);
  MPI_Aint displacements[N];
  for (int i = 0; i < N; ++i) {
    MPI_Aint address;
    MPI_Get_address(fields[i], &address);
    displacements[i] = MPI_Aint_diff(address, base);
  }
  MPI_Datatype type;
  MPI_Type_create_struct(N, counts, displacements, types, &type);
  MPI_Datatype resized;
  MPI_Type_create_resized(type, 0, sizeof(Record), &resized);
  MPI_Type_free(&type);
  MPI_Type_commit(&resized);
  return resized;
}

}  // namespace

void BuildRequestDatatype() {
  RasterRequest r{};
  const int counts[9] = {static_cast<int>(kKeyHashSize), 1, 1, 1, 1, 1, 1, 1, 1};
  const void* const fields[9] = {r.keyHash, &r.requestType, &r.jobId, &r.surface, &r.xObjNum,
                                 &r.workerRank, &r.rasterSize, &r.jobMarkA, &r.jobMarkB};
  const MPI_Datatype types[9] = {MPI_CHAR, MPI_INT, MPI_INT, MPI_INT, MPI_INT,
                                 MPI_INT, MPI_UNSIGNED_LONG_LONG, MPI_INT, MPI_INT};
  requestDatatype = BuildStruct(r, counts, fields, types);
}

void BuildControlDatatype() {
  ControlMessage c{};
  const int counts[5] = {100, 512, 1, 1, 1};
  const void* const fields[5] = {c.shortText, c.longText, &c.jobId, &c.spare, &c.command};
  const MPI_Datatype types[5] = {MPI_CHAR, MPI_CHAR, MPI_INT, MPI_INT, MPI_INT};
  controlDatatype = BuildStruct(c, counts, fields, types);
}

void BuildNoticeDatatype() {
  WorkerReconnectNotice n{};
  const int counts[2] = {1, 1};
  const void* const fields[2] = {&n.workerRank, &n.skipRearm};
  const MPI_Datatype types[2] = {MPI_INT, MPI_INT};
  noticeDatatype = BuildStruct(n, counts, fields, types);
}

MPI_Datatype MakeAliveDatatype() {
  AliveMessage a{};
  const int counts[1] = {3};
  const void* const fields[1] = {&a.reservedA};
  const MPI_Datatype types[1] = {MPI_INT};
  return BuildStruct(a, counts, fields, types);
}

}  // namespace tessera
