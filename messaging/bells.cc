#include "messaging/bells.h"

#include <memory>

#include "messaging/worker_ports.h"
#include "wire/bell_board.h"
#include "wire/process_state.h"
#include "wire/spawn_tables.h"

namespace tessera {

namespace {

std::unique_ptr<BellBoard> board;
std::unique_ptr<BellLine> grcsLine;
// The GRCS's slots are its LRCSs, by number (LRCS n in slot n - 1).
bool lrcsSlots = false;

std::string LrcsTag(std::int32_t number) { return "LRCS-" + std::to_string(number); }

}  // namespace

void OpenServerBells(const ServerSettings& settings) {
  if (isGRCS()) {
    board = BellBoard::Publish(kGrcsBellService);
    if (!board) return;
    // Slots by client number: the workers in the GRCS's own mode, where
    // they are its clients, else the LRCSs.
    const bool workers = settings.sharedRCMode == GRCS;
    const int clients = static_cast<int>(workers ? workerEntries.size() : lrcsEntries.size());
    lrcsSlots = !workers;
    for (int i = 0; i < clients; ++i) {
      board->Offer(i, BellTag(workers ? std::to_string(i) : LrcsTag(i + 1)));
    }
    board->Offer(kControllerSlot, BellTag(ControllerBellTag(-1)));
    return;
  }
  char host[kHostNameCapacity];
  int length = 0;
  GetHostName(host, &length);
  board = BellBoard::Publish(LrcsBellService(host));
  if (board) board->Offer(kControllerSlot, BellTag(ControllerBellTag(lrcsNumber)));
  grcsLine = BellLine::Take(kGrcsBellService, BellTag(LrcsTag(lrcsNumber)));
}

void CloseServerBells() {
  grcsLine.reset();
  board.reset();
}

void OfferWorkerBell(int slot, const std::string& port) {
  if (board) board->Offer(slot, BellTag(port));
}

void ReleaseClientBell(int slot) {
  if (board) board->Release(slot);
}

BellWait ListenerBellWait(std::function<bool(int slot)> live, int slots, bool othersRing) {
  BellWait wait;
  if (!board) return wait;
  wait.bell = &board->ownBell();
  // A burst's next request is caught without a sleep (measured: no polling
  // at all cost twice the round trip at every pace, see bench/run.sh).
  wait.spin = std::chrono::microseconds(30);
  if (!othersRing) return wait;
  wait.everySenderRings = [live = std::move(live), slots] {
    if (!board->Taken(kControllerSlot)) return false;
    for (int slot = 0; slot < slots; ++slot) {
      if (live(slot) && !board->Taken(slot)) return false;
    }
    return true;
  };
  return wait;
}

void RingClient(const ClientAddress& address) {
  if (!board || address.channel != kRequestChannel || address.clientWorkerRank < 0) return;
  const std::int32_t client = address.clientWorkerRank;
  board->RingClient(!isGRCS() ? SlotOfWorker(client) : lrcsSlots ? client - 1 : client);
}

void RingOwnListener() {
  if (board) Ring(board->ownBell());
}

void RingGrcs() {
  if (grcsLine) grcsLine->RingServer();
}

}  // namespace tessera
