// The two transfer threads of an LRCS that shares the global cache: the
// writer copies each raster its workers made into the global directory and
// announces it to the GRCS; the reader fetches rasters cached elsewhere from
// the global directory and answers the workers that wait for them.
//
// Threads: each body runs on its own thread, started by the ServerDatabase
// constructor and ended by a null item on its queue. The writer touches an
// entry only while its copiesInFlight holds off its destruction, and that
// flag only under copyMutex; the reader changes an entry, the totals and the
// waiting lists only under the database lock, and never holds it across a
// file copy, a segment load or a send.
#ifndef TESSERA_DATABASE_GLOBAL_TRANSFER_H_
#define TESSERA_DATABASE_GLOBAL_TRANSFER_H_

#include "database/server_database.h"
#include "database/transfer_queue.h"

namespace tessera {

struct WriteRasterProcess {
  ServerDatabase* database;
  RasterTransferQueue* queue;
  void operator()() const;
};

struct ReadRasterProcess {
  ServerDatabase* database;
  RasterTransferQueue* queue;
  void operator()() const;
};

// Copies one raster to the global cache and tells the GRCS how it went.
void writeRasterToGRCS(ServerDatabase& database, const TransferItem& item);
// Brings one raster from the global cache and answers its requesters.
// Errors of the segment load pass out of it.
void readRasterFromGRCS(ServerDatabase& database, const TransferItem& item);

}  // namespace tessera

#endif  // TESSERA_DATABASE_GLOBAL_TRANSFER_H_
