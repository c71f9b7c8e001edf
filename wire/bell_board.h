// Bell boards: how the processes of one host tell each other that a record
// is on its way, so that a waiting side can sleep instead of polling MPI.
//
// A server (LRCS or GRCS) makes one board, a small shared segment, and
// publishes its name with MPI_Publish_name. The board holds the server's
// own bell, which its clients on this host ring after every record they
// send it, and one slot per client, whose bell the server rings after
// every record it sends that client. The server offers each slot under a
// tag that only the right client can know (an LRCS: a hash of the port the
// worker connects on; the GRCS: the client's number); a client that finds
// its tag on the board takes the slot, and from then on rings and is rung.
// Clients that never take a slot (workers that speak only MPI) are polled
// for as before: MPI stays the only wire, and a bell only says when to look.
//
// Processes on other hosts ring over the network instead, where the job
// has any: the board of a server that is given the address its peers on
// other hosts reach it by (see messaging/bells.cc) also has a datagram
// socket bound to that address alone, whose port, address and secret are
// published with the board's name, and a relay thread that rings the
// server's bell for each datagram carrying the secret and a slot's tag
// (taking the slot for that client as it does; the thread is named
// tessera-bells). The system drops every datagram of another size or
// without the secret as it arrives, so a flood of them wakes no thread;
// one with the secret and no slot's tag costs the relay one receive and
// rings nobody. A board of a job of one host has no socket at all. A server that is such a client itself (an LRCS of the
// GRCS on another host) sends its own board's port and secret along, so
// that its server can ring it back. The server's bells for remote clients
// stay silent: those clients poll for their answers.
//
// Threads: a board's bells may be rung from any thread. Offer and Release
// come from the thread that owns the connections; the relay thread only
// takes and lets go of slots and rings the server's bell.
#ifndef TESSERA_WIRE_BELL_BOARD_H_
#define TESSERA_WIRE_BELL_BOARD_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bell.h"
#include "platform/datagrams.h"
#include "platform/mutex.h"
#include "platform/shared_memory.h"

namespace tessera {

struct BellBoardLayout;

// Client slots 0 to kBellSlots - 1, and one more for the job's controller,
// whose commands the server would otherwise poll for. On an LRCS's board
// one more for the GRCS, which rings the LRCS's listener after its notices.
constexpr int kBellSlots = 128;
constexpr int kControllerSlot = kBellSlots;
constexpr int kGrcsSlot = kBellSlots + 1;

// The 64-bit FNV-1a hash of `text`, never 0 (0 marks a slot not offered).
std::uint64_t BellTag(const std::string& text);

// The tag of the controller's slot on the GRCS's board (lrcsNumber -1) or
// on LRCS lrcsNumber's.
std::string ControllerBellTag(int lrcsNumber);
// The tag of the GRCS's slot on LRCS lrcsNumber's board.
std::string GrcsBellTag(int lrcsNumber);

// Boards are named this, then the server's process id.
constexpr const char* kBellBoardPrefix = "TesseraBells";

// The service names boards are published under.
std::string LrcsBellService(const std::string& lrcsHost);
constexpr const char* kGrcsBellService = "tessera-grcs-bells";

// Where a board on another host is rung: its relay's address, port and
// secret.
struct RemoteBoard {
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
  std::uint64_t secret = 0;
};

// A board as its server published it.
struct PublishedBoard {
  std::string segmentName;
  std::string host;
  // How it is rung from other hosts: port 0 when it is rung from its own
  // host only.
  std::uint16_t port = 0;
  std::uint64_t secret = 0;
  std::vector<NetworkAddress> addresses;
};
// The board published under `service`, if any.
std::optional<PublishedBoard> LookUpBoard(const std::string& service);

// The server's side.
class BellBoard {
 public:
  // Makes this process's board and publishes it under `service`; first
  // removes boards of servers that died. With `ringAddress` (an address of
  // this host, host byte order; 0: none) the board is rung from other
  // hosts too, on that address alone. Null, with a message, when it
  // cannot: then nothing rings and every wait polls.
  static std::unique_ptr<BellBoard> Publish(const std::string& service, std::uint32_t ringAddress = 0);
  // Withdraws the published name and the segment's name, and releases the
  // board.
  ~BellBoard();
  BellBoard(const BellBoard&) = delete;
  BellBoard& operator=(const BellBoard&) = delete;

  // Offers `slot` to the client whose tag is `tag`, before that client can
  // look (an LRCS: before it publishes the worker's port).
  void Offer(int slot, std::uint64_t tag);
  // The slot's client is gone (crashed): it rings no more until a new
  // client takes the slot again.
  void Release(int slot);
  // True while a client has the slot: it rings after each record it sends.
  bool Taken(int slot) const;

  Bell& ownBell();
  // Rings the bell of the slot's client, if a client has the slot.
  void RingClient(int slot);

  // Removes the board's segment name now, for a server that must end
  // without its orderly end (the destructor does it otherwise).
  void Withdraw();

  // The name of the board the slot's client posted (a client that is a
  // server itself: an LRCS on the GRCS's board), empty when none.
  std::string PostedBoard(int slot) const;
  // The same for a client on another host: where its board is rung.
  std::optional<RemoteBoard> PostedRemoteBoard(int slot) const;
  const std::string& segmentName() const { return segmentName_; }
  // Where this board is rung from other hosts; port 0 when it is not.
  RemoteBoard remoteSelf() const;

 private:
  BellBoard() = default;
  void OpenToOtherHosts(std::uint32_t address);
  void RelayDatagrams();

  std::string service_;
  std::string segmentName_;
  std::unique_ptr<SharedSegment> segment_;
  std::unique_ptr<SegmentView> view_;
  BellBoardLayout* layout_ = nullptr;
  bool published_ = false;
  // Rings from other hosts (none in a job of one host). Set before the
  // relay thread starts and constant while it runs.
  std::unique_ptr<DatagramSocket> socket_;
  std::uint64_t secret_ = 0;
  std::string addresses_;
  std::thread relay_;
  std::atomic<bool> stopping_{false};
  // Written by the relay thread, read by the server's listener.
  mutable Mutex postsMutex_;
  std::vector<std::optional<RemoteBoard>> posts_ TS_GUARDED_BY(postsMutex_);  // by slot
};

// A client's side: its slot on its server's board.
class BellLine {
 public:
  // Looks the board up under `service` and takes the slot offered under
  // `tag`: on the board itself when it is of this host, else through its
  // socket. Null when the board is of this host and has no such slot, or
  // when it is of another and cannot be rung from here.
  static std::unique_ptr<BellLine> Take(const std::string& service, std::uint64_t tag);
  // The same for a board already looked up.
  static std::unique_ptr<BellLine> Take(const PublishedBoard& board, std::uint64_t tag);
  // The same for the board of this host whose segment is named
  // `segmentName`.
  static std::unique_ptr<BellLine> TakeOnBoard(const std::string& segmentName, std::uint64_t tag);
  // The same for a board of another host.
  static std::unique_ptr<BellLine> TakeRemote(const RemoteBoard& board, std::uint64_t tag);
  // Gives the slot back.
  ~BellLine();
  BellLine(const BellLine&) = delete;
  BellLine& operator=(const BellLine&) = delete;

  void RingServer();
  // The bell the server rings for this client; null on a board of another
  // host, whose server cannot ring it.
  Bell* ownBell();
  // The board's server's process id, on this host; 0 on a board of another
  // host. A client waiting for an answer watches it: a server that died
  // answers nothing.
  int serverProcess() const;
  // True once the server has withdrawn its board (it does as it ends), on
  // this host; false on a board of another host.
  bool BoardWithdrawn() const;
  // A client that is a server itself tells the board's server where its
  // own board is (its name, or how it is rung from another host), so that
  // the server can take a slot there in turn, and rings it.
  void PostOwnBoard(const BellBoard& own);

 private:
  BellLine() = default;
  // Sends one datagram to a remote board: a ring, or the slot let go.
  void SendDatagram(bool letGo);

  std::unique_ptr<SharedSegment> segment_;
  std::unique_ptr<SegmentView> view_;
  BellBoardLayout* layout_ = nullptr;
  int slot_ = -1;
  // A board of another host.
  std::unique_ptr<DatagramSocket> remote_;
  std::uint64_t remoteSecret_ = 0;
  std::uint64_t tag_ = 0;
  RemoteBoard reply_;  // this client's own board, once posted
};

}  // namespace tessera

#endif  // TESSERA_WIRE_BELL_BOARD_H_
