#include "database/server_database.h"

#include "messaging/process_state.h"

namespace tessera {

ServerDatabase::ServerDatabase(const ServerSettings* serverSettings)
    : settings(serverSettings), grcs(isGRCS()) {
  if (!grcs && globalMode()) {
    writeQueue = std::make_unique<RasterTransferQueue>();
    readQueue = std::make_unique<RasterTransferQueue>();
  }
}

// Entries still in the table are freed, which releases their segments, but
// their files stay: the database file lists them for the next run.
ServerDatabase::~ServerDatabase() = default;

void ServerDatabase::destroyRaster(std::unique_ptr<RasterEntry> entry) {
  entry->sharedSegments.reset();  // segments go before the files
  if (entry->onDisk) entry->DeleteFiles(grcs);
}

}  // namespace tessera
