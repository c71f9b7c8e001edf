#include "messaging/bells.h"

#include <mpi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "messaging/replies.h"
#include "messaging/worker_ports.h"
#include "platform/datagrams.h"
#include "platform/mutex.h"
#include "wire/bell_board.h"
#include "wire/process_state.h"
#include "wire/spawn_tables.h"

namespace tessera {

namespace {

std::unique_ptr<BellBoard> board;
std::unique_ptr<BellLine> grcsLine;
// The GRCS's slots are its LRCSs, by number (LRCS n in slot n - 1).
bool lrcsSlots = false;
// The GRCS: its line to each LRCS's board, where the LRCS shares its host,
// to ring the LRCS's listener after a notice. Taken by the listener thread
// (AdoptLrcsBoards) and rung from the dispatching thread.
Mutex lrcsLinesMutex;
std::vector<std::unique_ptr<BellLine>> lrcsLines TS_GUARDED_BY(lrcsLinesMutex);
std::vector<bool> lrcsBoardsSeen;  // listener thread only
// An LRCS: whether it listens to the GRCS, which then must ring it.
bool grcsChannel = false;
// An LRCS: the GRCS as its published board names it (main thread, at start).
GrcsOfJob publishedGrcs;

std::string LrcsTag(std::int32_t number) { return "LRCS-" + std::to_string(number); }

// The GRCS takes its slot on the board of each LRCS of this host once the
// LRCS has posted it (it rings the GRCS as it does).
void AdoptLrcsBoards() {
  for (std::size_t i = 0; i < lrcsBoardsSeen.size(); ++i) {
    if (lrcsBoardsSeen[i]) continue;
    const int slot = static_cast<int>(i);
    const std::uint64_t tag = BellTag(GrcsBellTag(slot + 1));
    const std::string name = board->PostedBoard(slot);
    std::unique_ptr<BellLine> line;
    if (!name.empty()) {
      line = BellLine::TakeOnBoard(name, tag);
    } else if (const std::optional<RemoteBoard> remote = board->PostedRemoteBoard(slot)) {
      line = BellLine::TakeRemote(*remote, tag);  // an LRCS of another host
    } else {
      continue;
    }
    lrcsBoardsSeen[i] = true;
    MutexLock lock(&lrcsLinesMutex);
    lrcsLines[i] = std::move(line);
    // The LRCS sleeps long once it sees the slot taken: a notice sent just
    // before, whose ring found no line yet, is looked for now.
    if (lrcsLines[i]) lrcsLines[i]->RingServer();
  }
}

// The hosts an MPI spawn hint of a line names: a comma list of
// host[:slots].
std::vector<std::string> HintedHosts(MPI_Info info, const char* key) {
  std::vector<std::string> hosts;
  int length = 0, found = 0;
  if (info == MPI_INFO_NULL || MPI_Info_get_valuelen(info, key, &length, &found) != MPI_SUCCESS || !found) {
    return hosts;
  }
  std::string value(static_cast<std::size_t>(length) + 1, '\0');
  MPI_Info_get(info, key, length, &value[0], &found);
  value.resize(static_cast<std::size_t>(length));
  for (std::size_t start = 0; start <= value.size();) {
    std::size_t stop = value.find(',', start);
    if (stop == std::string::npos) stop = value.size();
    const std::string host = value.substr(start, std::min(value.find(':', start), stop) - start);
    if (!host.empty()) hosts.push_back(host);
    start = stop + 1;
  }
  return hosts;
}

bool Hinted(MPI_Info info, const char* key) {
  int length = 0, found = 0;
  return info != MPI_INFO_NULL && MPI_Info_get_valuelen(info, key, &length, &found) == MPI_SUCCESS && found;
}

// The GRCS: the address its board is rung on from other hosts, 0 when the
// whole job runs on this host. What a server knows of the job's hosts at
// start is what the lines of the job's file say: a line's host hint (-host
// or -add-host) names where it runs; a line without one runs where mpirun
// places the GRCS's spawns, this host; a line that names its hosts in a
// hostfile may run on any. The address is the one this host sends from
// toward the first other host, which that host reaches it by.
std::uint32_t GrcsRingAddress() {
  std::set<std::string> named;
  std::vector<std::string> others;  // in the order of the file
  bool unnamed = false;
  for (const std::vector<SpawnEntry>* table : {&lrcsEntries, &workerEntries}) {
    for (const SpawnEntry& entry : *table) {
      for (const char* key : {"host", "add-host"}) {
        for (const std::string& host : HintedHosts(entry.info, key)) {
          if (named.insert(host).second && !NamesThisHost(host)) others.push_back(host);
        }
      }
      unnamed = unnamed || Hinted(entry.info, "hostfile") || Hinted(entry.info, "add-hostfile");
    }
  }
  if (others.empty() && !unnamed) return 0;
  for (const std::string& host : others) {
    for (std::uint32_t address : ResolveHost(host)) {
      const std::optional<std::uint32_t> from = SourceAddressToward(address);
      if (from && (*from >> 24) != 127) return *from;
    }
  }
  // Hosts this one cannot look up: its first address outside loopback.
  const std::vector<NetworkAddress> own = OwnNetworkAddresses();
  return own.empty() ? 0 : own.front().ipv4;
}

// An LRCS: the same, from the GRCS's board. A GRCS rung from other hosts
// has found them in the job's file; a GRCS of another host is one. Either
// way this host's address is the one it sends from toward the GRCS, which
// is how the GRCS (and whoever shares its network) reaches it. Without a
// GRCS board (it could not make one) nothing says: 0.
std::uint32_t LrcsRingAddress(const std::optional<PublishedBoard>& grcs, const std::string& ownHost) {
  if (!grcs) return 0;
  std::vector<std::uint32_t> toward;
  if (grcs->port != 0) {
    if (const std::optional<std::uint32_t> address = ChooseReachableAddress(grcs->addresses)) {
      toward.push_back(*address);
    }
  } else if (!grcs->host.empty() && grcs->host != ownHost) {
    toward = ResolveHost(grcs->host);
  }
  for (std::uint32_t address : toward) {
    if (const std::optional<std::uint32_t> from = SourceAddressToward(address)) return *from;
  }
  return 0;
}

}  // namespace

void OpenServerBells(const ServerSettings& settings) {
  if (isGRCS()) {
    board = BellBoard::Publish(kGrcsBellService, GrcsRingAddress());
    if (!board) return;
    // Slots by client number: the workers in the GRCS's own mode, where
    // they are its clients, else the LRCSs.
    const bool workers = settings.sharedRCMode == GRCS;
    const int clients = static_cast<int>(workers ? workerEntries.size() : lrcsEntries.size());
    lrcsSlots = !workers;
    for (int i = 0; i < clients; ++i) {
      board->Offer(i, BellTag(workers ? std::to_string(i) : LrcsTag(i + 1)));
    }
    if (lrcsSlots) {
      MutexLock lock(&lrcsLinesMutex);
      lrcsLines.resize(clients);
      lrcsBoardsSeen.assign(clients, false);
    }
    board->Offer(kControllerSlot, BellTag(ControllerBellTag(-1)));
    return;
  }
  char host[kHostNameCapacity];
  int length = 0;
  GetHostName(host, &length);
  const std::optional<PublishedBoard> grcsBoard = LookUpBoard(kGrcsBellService);
  if (grcsBoard) {
    // "TesseraBells<pid>"
    const std::string& segment = grcsBoard->segmentName;
    if (segment.compare(0, std::strlen(kBellBoardPrefix), kBellBoardPrefix) == 0) {
      publishedGrcs.pid = std::atoi(segment.c_str() + std::strlen(kBellBoardPrefix));
    }
    publishedGrcs.host = grcsBoard->host;
  }
  board = BellBoard::Publish(LrcsBellService(host), LrcsRingAddress(grcsBoard, host));
  grcsChannel = (settings.sharedRCMode & kGlobalBit) != 0;
  if (board) {
    board->Offer(kControllerSlot, BellTag(ControllerBellTag(lrcsNumber)));
    board->Offer(kGrcsSlot, BellTag(GrcsBellTag(lrcsNumber)));
  }
  if (grcsBoard) grcsLine = BellLine::Take(*grcsBoard, BellTag(LrcsTag(lrcsNumber)));
  if (grcsLine && board && grcsChannel) grcsLine->PostOwnBoard(*board);
}

void CloseServerBells() {
  {
    MutexLock lock(&lrcsLinesMutex);
    lrcsLines.clear();
  }
  grcsLine.reset();
  board.reset();
}

void WithdrawServerBells() {
  if (board) board->Withdraw();
}

void OfferWorkerBell(int slot, const std::string& port) {
  if (board) board->Offer(slot, BellTag(port));
}

void ReleaseClientBell(int slot) {
  if (board) board->Release(slot);
}

void ForgetLrcsBell(std::int32_t serverLine) {
  const std::size_t i = static_cast<std::size_t>(serverLine) - 1;
  if (!board || !lrcsSlots || i >= lrcsBoardsSeen.size()) return;
  board->Release(static_cast<int>(i));
  lrcsBoardsSeen[i] = false;
  MutexLock lock(&lrcsLinesMutex);
  lrcsLines[i].reset();
}

BellWait ListenerBellWait(std::function<bool(int slot)> live, int slots, bool othersRing) {
  BellWait wait;
  if (!board) return wait;
  wait.bell = &board->ownBell();
  // A burst's next request is caught without a sleep (measured: no polling
  // at all cost twice the round trip at every pace, see bench/run.sh).
  wait.spin = std::chrono::microseconds(30);
  const bool grcs = isGRCS();
  wait.everySenderRings = [live = std::move(live), slots, othersRing, grcs] {
    if (grcs) AdoptLrcsBoards();
    // A reply still to be pushed out rings nobody when it goes.
    if (RepliesInFlight()) return false;
    if (!othersRing || !board->Taken(kControllerSlot)) return false;
    if (grcsChannel && !board->Taken(kGrcsSlot)) return false;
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
  if (lrcsSlots) {
    MutexLock lock(&lrcsLinesMutex);
    const std::size_t i = static_cast<std::size_t>(client) - 1;
    if (i < lrcsLines.size() && lrcsLines[i]) lrcsLines[i]->RingServer();
    return;
  }
  board->RingClient(!isGRCS() ? SlotOfWorker(client) : client);
}

BellWait GrcsAnswerBellWait() {
  BellWait wait;
  if (!board) return wait;
  wait.bell = &board->ownBell();
  // The GRCS answers within tens of microseconds when it is idle and on
  // this host; from another host the answer takes a few hundred, and its
  // ring two wake-ups (the relay's, then this thread's): polling that long
  // is cheaper, and it happens once per key and host.
  const bool grcsHere = grcsLine && grcsLine->ownBell() != nullptr;
  wait.spin = std::chrono::microseconds(grcsHere ? 50 : 500);
  // The GRCS rings as it posts its answer, which may reach this process
  // later (when this process was full): sleeps stay short.
  return wait;
}

void RingOwnListener() {
  if (board) Ring(board->ownBell());
}

void RingGrcs() {
  if (grcsLine) grcsLine->RingServer();
}

int GrcsProcess() { return grcsLine ? grcsLine->serverProcess() : 0; }

GrcsOfJob PublishedGrcs() { return publishedGrcs; }

}  // namespace tessera
