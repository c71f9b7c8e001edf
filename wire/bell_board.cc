#include "wire/bell_board.h"

#include <mpi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/process.h"
#include "wire/process_state.h"

namespace tessera {

namespace {

constexpr char kMagic[16] = "TesseraBells 2";
constexpr const char* kSegmentPrefix = "TesseraBells";
constexpr int kBoardSlots = kGrcsSlot + 1;
constexpr std::size_t kBoardNameChars = 32;

}  // namespace

struct BellBoardLayout {
  char magic[16];
  char host[kHostNameCapacity];  // the board is of this host's processes only
  Bell server;
  struct Slot {
    std::atomic<std::uint64_t> tag;     // 0: not offered
    std::atomic<std::int32_t> client;   // the taker's process id; 0: free
    Bell bell;
    // Set once the client posted its own board's name (PostOwnBoard).
    std::atomic<std::uint32_t> posted;
    char board[kBoardNameChars];
  } slots[kBoardSlots];
};

std::uint64_t BellTag(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash == 0 ? 1 : hash;
}

std::string ControllerBellTag(int lrcsNumber) {
  return lrcsNumber < 0 ? "controller" : "controller-LRCS-" + std::to_string(lrcsNumber);
}

std::string GrcsBellTag(int lrcsNumber) { return "GRCS-to-LRCS-" + std::to_string(lrcsNumber); }

std::string LrcsBellService(const std::string& lrcsHost) { return lrcsHost + "-tessera-bells"; }

std::unique_ptr<BellBoard> BellBoard::Publish(const std::string& service) {
  SharedSegment::ReclaimUnheldStartingWith(kSegmentPrefix);
  auto board = std::unique_ptr<BellBoard>(new BellBoard);
  board->service_ = service;
  // One board per server process; a test may make more.
  static std::atomic<int> boards{0};
  const int number = boards++;
  board->segmentName_ = kSegmentPrefix + std::to_string(CurrentProcessId());
  if (number > 0) board->segmentName_ += "-" + std::to_string(number);
  try {
    board->segment_ = SharedSegment::Create(board->segmentName_, sizeof(BellBoardLayout));
    board->view_ = std::make_unique<SegmentView>(board->segment_->Map(SegmentAccess::kReadWrite));
  } catch (const SharedMemoryError& e) {
    std::fprintf(stderr, "Tessera: no bell board (%s: %s); waits poll instead\n",
                 board->segmentName_.c_str(), e.what());
    std::fflush(stderr);
    return nullptr;
  }
  // The segment comes zero-filled: every bell silent, every slot free.
  board->layout_ = new (board->view_->data()) BellBoardLayout;
  int length = 0;
  GetHostName(board->layout_->host, &length);
  std::memcpy(board->layout_->magic, kMagic, sizeof(kMagic));
  std::atomic_thread_fence(std::memory_order_seq_cst);
  char name[MPI_MAX_PORT_NAME] = {};
  std::snprintf(name, sizeof(name), "%s", board->segmentName_.c_str());
  if (MPI_Publish_name(service.c_str(), MPI_INFO_NULL, name) != MPI_SUCCESS) {
    // Another server of this job on this host published first; its board
    // offers nothing to our clients, which then poll.
    std::fprintf(stderr, "Tessera: cannot publish the bell board as %s; waits poll instead\n",
                 service.c_str());
    std::fflush(stderr);
    return nullptr;
  }
  board->published_ = true;
  return board;
}

BellBoard::~BellBoard() {
  // A board that failed to publish must not take the name of the server
  // that did.
  if (published_) {
    char name[MPI_MAX_PORT_NAME] = {};
    std::snprintf(name, sizeof(name), "%s", segmentName_.c_str());
    MPI_Unpublish_name(service_.c_str(), MPI_INFO_NULL, name);
  }
  // Clients that still hold the board (killed ones never let go) must not
  // keep its name alive after its server.
  Withdraw();
}

void BellBoard::Withdraw() {
  if (segment_) segment_->Withdraw();
}

void BellBoard::Offer(int slot, std::uint64_t tag) {
  if (slot < 0 || slot >= kBoardSlots) return;
  layout_->slots[slot].client.store(0);
  layout_->slots[slot].tag.store(tag);
}

void BellBoard::Release(int slot) {
  if (slot >= 0 && slot < kBoardSlots) layout_->slots[slot].client.store(0);
}

bool BellBoard::Taken(int slot) const {
  return slot >= 0 && slot < kBoardSlots && layout_->slots[slot].client.load() != 0;
}

Bell& BellBoard::ownBell() { return layout_->server; }

void BellBoard::RingClient(int slot) {
  if (Taken(slot)) Ring(layout_->slots[slot].bell);
}

std::string BellBoard::PostedBoard(int slot) const {
  if (!Taken(slot) || layout_->slots[slot].posted.load() == 0) return {};
  const char* name = layout_->slots[slot].board;
  return std::string(name, strnlen(name, kBoardNameChars));
}

std::unique_ptr<BellLine> BellLine::Take(const std::string& service, std::uint64_t tag) {
  char name[MPI_MAX_PORT_NAME] = {};
  if (MPI_Lookup_name(service.c_str(), MPI_INFO_NULL, name) != MPI_SUCCESS) return nullptr;
  return TakeOnBoard(name, tag);
}

std::unique_ptr<BellLine> BellLine::TakeOnBoard(const std::string& name, std::uint64_t tag) {
  if (name.compare(0, std::strlen(kSegmentPrefix), kSegmentPrefix) != 0) return nullptr;
  auto line = std::unique_ptr<BellLine>(new BellLine);
  try {
    line->segment_ = SharedSegment::Open(name, SegmentAccess::kReadWrite);
    if (line->segment_->size() != sizeof(BellBoardLayout)) return nullptr;
    line->view_ = std::make_unique<SegmentView>(line->segment_->Map(SegmentAccess::kReadWrite));
  } catch (const SharedMemoryError&) {
    return nullptr;  // a board of another host, or gone
  }
  line->layout_ = reinterpret_cast<BellBoardLayout*>(line->view_->data());
  char host[kHostNameCapacity];
  int length = 0;
  GetHostName(host, &length);
  if (std::memcmp(line->layout_->magic, kMagic, sizeof(kMagic)) != 0 ||
      std::strncmp(line->layout_->host, host, sizeof(host)) != 0) {
    return nullptr;
  }
  for (int slot = 0; slot < kBoardSlots; ++slot) {
    if (line->layout_->slots[slot].tag.load() == tag) {
      line->slot_ = slot;
      line->layout_->slots[slot].posted.store(0);
      line->layout_->slots[slot].client.store(CurrentProcessId());
      return line;
    }
  }
  return nullptr;
}

BellLine::~BellLine() {
  if (slot_ >= 0) layout_->slots[slot_].client.store(0);
}

void BellLine::RingServer() { Ring(layout_->server); }

void BellLine::PostOwnBoard(const std::string& segmentName) {
  BellBoardLayout::Slot& slot = layout_->slots[slot_];
  if (segmentName.size() >= kBoardNameChars || slot.posted.load() != 0) return;
  std::memcpy(slot.board, segmentName.c_str(), segmentName.size() + 1);
  slot.posted.store(1);
  RingServer();
}

Bell& BellLine::ownBell() { return layout_->slots[slot_].bell; }

}  // namespace tessera
