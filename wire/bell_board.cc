#include "wire/bell_board.h"

#include <mpi.h>
#include <pthread.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include "platform/process.h"
#include "wire/process_state.h"

namespace tessera {

namespace {

constexpr char kMagic[16] = "TesseraBells 3";
constexpr const char* kSegmentPrefix = kBellBoardPrefix;
constexpr int kBoardSlots = kGrcsSlot + 1;
constexpr std::size_t kBoardNameChars = 32;
// The taker recorded in a slot that a client of another host took.
constexpr std::int32_t kRemoteClient = -1;

// What a client on another host sends a board's relay, once per ring.
struct BellDatagram {
  std::uint64_t secret;       // the board's
  std::uint64_t tag;          // the client's slot
  std::uint64_t replySecret;  // where the client's own board is rung, if
  std::uint32_t replyPort;    // it posted one (port 0: none)
  std::uint32_t letGo;        // 1: the client gives its slot back
};

}  // namespace

struct BellBoardLayout {
  char magic[16];
  char host[kHostNameCapacity];  // the board is of this host's processes only
  std::int32_t serverProcess;    // the server's process id: its clients watch it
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

std::unique_ptr<BellBoard> BellBoard::Publish(const std::string& service, std::uint32_t ringAddress) {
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
  // A server the launcher ends (a job that failed at its start) leaves no
  // board behind.
  SharedSegment::RemoveNameOnTermination(board->segmentName_);
  // The segment comes zero-filled: every bell silent, every slot free.
  board->layout_ = new (board->view_->data()) BellBoardLayout;
  int length = 0;
  GetHostName(board->layout_->host, &length);
  board->layout_->serverProcess = CurrentProcessId();
  std::memcpy(board->layout_->magic, kMagic, sizeof(kMagic));
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (ringAddress != 0) board->OpenToOtherHosts(ringAddress);
  // "<segment name> <host>[ <port> <secret> <addresses>]"
  char name[MPI_MAX_PORT_NAME] = {};
  if (board->socket_) {
    std::snprintf(name, sizeof(name), "%s %s %u %016" PRIx64 " %s", board->segmentName_.c_str(),
                  board->layout_->host, board->socket_->port(), board->secret_,
                  board->addresses_.c_str());
  } else {
    std::snprintf(name, sizeof(name), "%s %s", board->segmentName_.c_str(), board->layout_->host);
  }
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

void BellBoard::OpenToOtherHosts(std::uint32_t address) {
  socket_ = DatagramSocket::Bind(address);
  if (!socket_) {
    std::fprintf(stderr,
                 "Tessera: no socket for rings from other hosts on %s; their records are polled for\n",
                 FormatNetworkAddresses({OwnNetworkAddress(address)}).c_str());
    std::fflush(stderr);
    return;
  }
  secret_ = RandomSecret();
  // Whatever else comes is dropped by the system as it arrives (where it
  // takes no filter, by the relay, one receive each).
  socket_->AcceptOnly(sizeof(BellDatagram), &secret_, sizeof(secret_));
  addresses_ = FormatNetworkAddresses({OwnNetworkAddress(address)});
  {
    MutexLock lock(&postsMutex_);
    posts_.assign(kBoardSlots, std::nullopt);
  }
  relay_ = std::thread(&BellBoard::RelayDatagrams, this);
}

void BellBoard::RelayDatagrams() {
  pthread_setname_np(pthread_self(), "tessera-bells");
  for (;;) {
    BellDatagram d{};
    std::uint32_t from = 0;
    const ssize_t n = socket_->Receive(&d, sizeof(d), &from);
    if (stopping_.load()) return;
    if (n != static_cast<ssize_t>(sizeof(d)) || d.secret != secret_) continue;
    int slot = 0;
    while (slot < kBoardSlots && layout_->slots[slot].tag.load() != d.tag) ++slot;
    if (slot == kBoardSlots || d.tag == 0) continue;
    std::atomic<std::int32_t>& client = layout_->slots[slot].client;
    std::int32_t expected = d.letGo ? kRemoteClient : 0;
    client.compare_exchange_strong(expected, d.letGo ? 0 : kRemoteClient);
    if (d.letGo) continue;
    if (d.replyPort != 0 && d.replyPort <= 65535) {
      MutexLock lock(&postsMutex_);
      posts_[slot] = RemoteBoard{from, static_cast<std::uint16_t>(d.replyPort), d.replySecret};
    }
    Ring(layout_->server);
  }
}

BellBoard::~BellBoard() {
  if (relay_.joinable()) {
    stopping_.store(true);
    socket_->Interrupt();
    relay_.join();
  }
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

std::optional<RemoteBoard> BellBoard::PostedRemoteBoard(int slot) const {
  if (!Taken(slot) || !socket_) return std::nullopt;
  MutexLock lock(&postsMutex_);
  return posts_[slot];
}

RemoteBoard BellBoard::remoteSelf() const {
  return socket_ ? RemoteBoard{0, socket_->port(), secret_} : RemoteBoard{};
}

std::optional<PublishedBoard> LookUpBoard(const std::string& service) {
  char value[MPI_MAX_PORT_NAME] = {};
  if (MPI_Lookup_name(service.c_str(), MPI_INFO_NULL, value) != MPI_SUCCESS) return std::nullopt;
  // "<segment name> <host>[ <port> <secret> <addresses>]"
  std::istringstream in(value);
  PublishedBoard board;
  std::string secret, addresses;
  unsigned port = 0;
  in >> board.segmentName >> board.host >> port >> secret >> addresses;
  char* end = nullptr;
  const std::uint64_t key = std::strtoull(secret.c_str(), &end, 16);
  if (port != 0 && port <= 65535 && end != secret.c_str() && *end == 0 &&
      ParseNetworkAddresses(addresses, &board.addresses) && !board.addresses.empty()) {
    board.port = static_cast<std::uint16_t>(port);
    board.secret = key;
  } else {
    board.addresses.clear();  // a board that is rung from its own host only
  }
  return board;
}

std::unique_ptr<BellLine> BellLine::Take(const std::string& service, std::uint64_t tag) {
  const std::optional<PublishedBoard> board = LookUpBoard(service);
  return board ? Take(*board, tag) : nullptr;
}

std::unique_ptr<BellLine> BellLine::Take(const PublishedBoard& board, std::uint64_t tag) {
  char ownHost[kHostNameCapacity];
  int length = 0;
  GetHostName(ownHost, &length);
  if (board.host.empty() || board.host == ownHost) return TakeOnBoard(board.segmentName, tag);
  if (board.port == 0) return nullptr;
  const std::optional<std::uint32_t> address = ChooseReachableAddress(board.addresses);
  if (!address) return nullptr;
  return TakeRemote(RemoteBoard{*address, board.port, board.secret}, tag);
}

std::unique_ptr<BellLine> BellLine::TakeRemote(const RemoteBoard& board, std::uint64_t tag) {
  auto line = std::unique_ptr<BellLine>(new BellLine);
  line->remote_ = DatagramSocket::ConnectTo(board.ipv4, board.port);
  if (!line->remote_) return nullptr;
  line->remoteSecret_ = board.secret;
  line->tag_ = tag;
  line->SendDatagram(false);  // takes the slot
  return line;
}

void BellLine::SendDatagram(bool letGo) {
  BellDatagram d{};
  d.secret = remoteSecret_;
  d.tag = tag_;
  d.replySecret = reply_.secret;
  d.replyPort = reply_.port;
  d.letGo = letGo ? 1 : 0;
  remote_->Send(&d, sizeof(d));
}

std::unique_ptr<BellLine> BellLine::TakeOnBoard(const std::string& name, std::uint64_t tag) {
  if (name.compare(0, std::strlen(kSegmentPrefix), kSegmentPrefix) != 0) return nullptr;
  auto line = std::unique_ptr<BellLine>(new BellLine);
  try {
    line->segment_ = SharedSegment::Open(name, SegmentAccess::kReadWrite);
    if (line->segment_->size() != sizeof(BellBoardLayout)) return nullptr;
    line->view_ = std::make_unique<SegmentView>(line->segment_->Map(SegmentAccess::kReadWrite));
  } catch (const SharedMemoryError&) {
    return nullptr;  // gone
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
  if (remote_) SendDatagram(true);
  if (slot_ >= 0) layout_->slots[slot_].client.store(0);
}

void BellLine::RingServer() {
  if (remote_) {
    SendDatagram(false);
  } else {
    Ring(layout_->server);
  }
}

void BellLine::PostOwnBoard(const BellBoard& own) {
  if (remote_) {
    reply_ = own.remoteSelf();
    if (reply_.port != 0) RingServer();
    return;
  }
  const std::string& segmentName = own.segmentName();
  BellBoardLayout::Slot& slot = layout_->slots[slot_];
  if (segmentName.size() >= kBoardNameChars || slot.posted.load() != 0) return;
  std::memcpy(slot.board, segmentName.c_str(), segmentName.size() + 1);
  slot.posted.store(1);
  RingServer();
}

Bell* BellLine::ownBell() { return remote_ ? nullptr : &layout_->slots[slot_].bell; }

int BellLine::serverProcess() const { return remote_ ? 0 : layout_->serverProcess; }

bool BellLine::BoardWithdrawn() const { return segment_ && !SharedSegment::Exists(segment_->name()); }

}  // namespace tessera
