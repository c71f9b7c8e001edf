#include "database/server_database.h"

#include "database/global_transfer.h"
#include "wire/process_state.h"

namespace tessera {

ServerDatabase::ServerDatabase(const ServerSettings* serverSettings, bool startTransfers)
    : settings(serverSettings), grcs(isGRCS()) {
  if (!grcs && globalMode()) {
    writeQueue = std::make_unique<RasterTransferQueue>();
    if (startTransfers) writerThread = std::thread(WriteRasterProcess{this, writeQueue.get()});
    readQueue = std::make_unique<RasterTransferQueue>();
    if (startTransfers) readerThread = std::thread(ReadRasterProcess{this, readQueue.get()});
  }
}

// Entries still in the table are freed, which releases their segments, but
// their files stay: the database file lists them for the next run.
ServerDatabase::~ServerDatabase() {
  // Shutdown has normally queued the null items already; after a failure
  // these stop the threads, which finish what is queued before them.
  for (auto [queue, thread] : {std::make_pair(readQueue.get(), &readerThread),
                               std::make_pair(writeQueue.get(), &writerThread)}) {
    if (thread->joinable()) {
      queue->Put(nullptr);
      thread->join();
    }
  }
}

void ServerDatabase::destroyRaster(std::unique_ptr<RasterEntry> entry) {
  recentHandOuts.Forget(entry->keyHash);
  entry->sharedSegments.reset();  // segments go before the files
  if (entry->onDisk) entry->DeleteFiles(grcs);
}

}  // namespace tessera
