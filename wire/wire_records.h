// The MPI datatypes of the records on the wire (wire/records.h, which this
// header includes: its users see the records and tags as well).
//
// This header depends on MPI and on nothing else of the server.
#ifndef TESSERA_WIRE_WIRE_RECORDS_H_
#define TESSERA_WIRE_WIRE_RECORDS_H_

#include <mpi.h>

#include "wire/records.h"

namespace tessera {

// Datatype handles, MPI_DATATYPE_NULL until built. Built once by start-up,
// read-only afterwards and used from every thread.
extern MPI_Datatype requestDatatype;
extern MPI_Datatype controlDatatype;
extern MPI_Datatype noticeDatatype;

// Build and commit requestDatatype / controlDatatype / noticeDatatype.
void BuildRequestDatatype();
void BuildControlDatatype();
void BuildNoticeDatatype();

// A committed datatype for one AliveMessage; the caller frees it.
MPI_Datatype MakeAliveDatatype();

}  // namespace tessera

#endif  // TESSERA_WIRE_WIRE_RECORDS_H_
