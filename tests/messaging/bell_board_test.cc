// A server's bell board and a client's line to it, in one process: the
// board is published and looked up through MPI's name service as between
// processes, and the segment is a real one.
#include "wire/bell_board.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/server_settings.h"
#include "common/worker_configuration.h"
#include "messaging/bells.h"
#include "platform/datagrams.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "wire/mpi_wait.h"
#include "wire/spawn_tables.h"

namespace tessera {
namespace {

const std::string kService = "tessera-bell-test-" + std::to_string(getpid());
constexpr std::uint32_t kLoopback = 0x7f000001;

TEST(BellBoardTest, OnlyTheClientWithTheOfferedTagTakesTheSlotAndRingsReachEachSide) {
  auto board = BellBoard::Publish(kService);
  ASSERT_TRUE(board);
  board->Offer(3, BellTag("port of worker 3"));
  board->Offer(kControllerSlot, BellTag(ControllerBellTag(-1)));

  EXPECT_FALSE(BellLine::Take(kService, BellTag("port of worker 4")));
  EXPECT_FALSE(BellLine::Take("tessera-bell-test-nobody", BellTag("port of worker 3")));
  EXPECT_FALSE(board->Taken(3));
  {
    auto line = BellLine::Take(kService, BellTag("port of worker 3"));
    ASSERT_TRUE(line);
    EXPECT_TRUE(board->Taken(3));
    EXPECT_FALSE(board->Taken(kControllerSlot));

    const std::uint32_t server = board->ownBell().rings.load();
    line->RingServer();
    EXPECT_EQ(board->ownBell().rings.load(), server + 1);
    const std::uint32_t client = line->ownBell()->rings.load();
    board->RingClient(3);
    EXPECT_EQ(line->ownBell()->rings.load(), client + 1);

    board->Release(3);  // the worker crashed: its slot rings no more
    EXPECT_FALSE(board->Taken(3));
    board->RingClient(3);
    EXPECT_EQ(line->ownBell()->rings.load(), client + 1);
  }
  auto controller = BellLine::Take(kService, BellTag(ControllerBellTag(-1)));
  ASSERT_TRUE(controller);
  EXPECT_TRUE(board->Taken(kControllerSlot));
  controller.reset();
  EXPECT_FALSE(board->Taken(kControllerSlot));  // a client that ends gives its slot back
}

// An LRCS is the GRCS's client and has a board of its own: it posts that
// board on its slot, and the GRCS takes the slot offered to it there.
TEST(BellBoardTest, AClientThatIsAServerPostsItsBoardAndIsRungThere) {
  auto grcs = BellBoard::Publish(kService);
  ASSERT_TRUE(grcs);
  grcs->Offer(0, BellTag("LRCS-1"));
  auto lrcs = BellBoard::Publish(kService + "-lrcs");
  ASSERT_TRUE(lrcs);
  lrcs->Offer(kGrcsSlot, BellTag(GrcsBellTag(1)));

  auto line = BellLine::Take(kService, BellTag("LRCS-1"));
  ASSERT_TRUE(line);
  EXPECT_EQ(grcs->PostedBoard(0), "");
  const std::uint32_t rings = grcs->ownBell().rings.load();
  line->PostOwnBoard(*lrcs);
  EXPECT_EQ(grcs->ownBell().rings.load(), rings + 1);  // the GRCS looks now
  ASSERT_EQ(grcs->PostedBoard(0), lrcs->segmentName());

  EXPECT_FALSE(BellLine::TakeOnBoard(lrcs->segmentName(), BellTag(GrcsBellTag(2))));
  EXPECT_FALSE(BellLine::TakeOnBoard("../" + lrcs->segmentName(), BellTag(GrcsBellTag(1))));
  EXPECT_FALSE(lrcs->Taken(kGrcsSlot));
  auto back = BellLine::TakeOnBoard(grcs->PostedBoard(0), BellTag(GrcsBellTag(1)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(lrcs->Taken(kGrcsSlot));
  const std::uint32_t listener = lrcs->ownBell().rings.load();
  back->RingServer();
  EXPECT_EQ(lrcs->ownBell().rings.load(), listener + 1);

  line.reset();  // gone: its posted board is no more
  EXPECT_EQ(grcs->PostedBoard(0), "");
}

// Where /dev/shm takes no board the server goes on without one (its waits
// poll), and the board it could not make is let go cleanly. Run in a child
// with a /dev/shm of its own that cannot be written; the failure comes
// before the board would be published, so the child needs no MPI.
TEST(BellBoardTest, NoRoomForTheBoardMeansNoBoard) {
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", MS_RDONLY, "size=1m") != 0) {
      _exit(77);
    }
    _exit(BellBoard::Publish(kService) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace with a /dev/shm of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a board was made where none fits";
}

TEST(BellBoardTest, TheBoardGoesWithItsServerThoughAClientStillHoldsIt) {
  auto board = BellBoard::Publish(kService);
  ASSERT_TRUE(board);
  board->Offer(0, BellTag("a"));
  auto line = BellLine::Take(kService, BellTag("a"));
  ASSERT_TRUE(line);
  const std::string segment = board->segmentName();
  EXPECT_TRUE(SharedSegment::Exists(segment));
  board.reset();
  EXPECT_FALSE(SharedSegment::Exists(segment));
  EXPECT_FALSE(BellLine::Take(kService, BellTag("a")));  // unpublished
  line->RingServer();  // the mapping outlives the name
}

// A receive whose sender rings is completed by the ring, however long the
// wait may sleep when every sender rings.
TEST(BellBoardTest, AWaitOnABellEndsWhenTheRecordComes) {
  auto board = BellBoard::Publish(kService);
  ASSERT_TRUE(board);
  board->Offer(0, BellTag("a"));
  auto line = BellLine::Take(kService, BellTag("a"));
  ASSERT_TRUE(line);
  MPI_Comm comm;
  MPI_Comm_dup(MPI_COMM_SELF, &comm);
  int received = 0;
  MPI_Request request;
  MPI_Irecv(&received, 1, MPI_INT, 0, 5, comm, &request);
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the waiter is asleep by now
    const int value = 42;
    MPI_Send(&value, 1, MPI_INT, 0, 5, comm);
    line->RingServer();
  });
  BellWait wait;
  wait.bell = &board->ownBell();
  wait.everySenderRings = [] { return true; };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitGently(&request, MPI_STATUS_IGNORE, wait), MPI_SUCCESS);
  sender.join();
  EXPECT_EQ(received, 42);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  MPI_Comm_free(&comm);
}

// Waits up to 5 s for `done`.
template <typename Done>
bool Eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A client of another host rings through the board's socket (here over
// loopback): only with the board's secret and an offered tag; it takes its
// slot by ringing, posts where its own board is rung, and lets go at its
// end.
TEST(BellBoardTest, AClientOfAnotherHostRingsThroughTheSocket) {
  auto board = BellBoard::Publish(kService, kLoopback);
  ASSERT_TRUE(board);
  auto own = BellBoard::Publish(kService + "-own", kLoopback);
  ASSERT_TRUE(own);
  RemoteBoard where = board->remoteSelf();
  ASSERT_NE(where.port, 0);
  where.ipv4 = kLoopback;
  board->Offer(3, BellTag("LRCS-4"));
  const std::uint32_t rings = board->ownBell().rings.load();
  auto forged = BellLine::TakeRemote({where.ipv4, where.port, where.secret ^ 1}, BellTag("LRCS-4"));
  auto stranger = BellLine::TakeRemote(where, BellTag("LRCS-5"));
  ASSERT_TRUE(forged && stranger);
  auto line = BellLine::TakeRemote(where, BellTag("LRCS-4"));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->ownBell(), nullptr);  // its server cannot ring it: it polls
  // Datagrams over loopback arrive in the order they were sent: once the
  // line's take has rung, the forged and the stranger's have been read.
  ASSERT_TRUE(Eventually([&] { return board->ownBell().rings.load() == rings + 1; }));
  EXPECT_TRUE(board->Taken(3));
  EXPECT_FALSE(board->PostedRemoteBoard(3));
  line->PostOwnBoard(*own);
  ASSERT_TRUE(Eventually([&] { return board->ownBell().rings.load() == rings + 2; }));
  const std::optional<RemoteBoard> posted = board->PostedRemoteBoard(3);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->ipv4, 0x7f000001u);
  EXPECT_EQ(posted->port, own->remoteSelf().port);
  EXPECT_EQ(posted->secret, own->remoteSelf().secret);
  forged->RingServer();
  line.reset();
  EXPECT_TRUE(Eventually([&] { return !board->Taken(3); }));
  EXPECT_EQ(board->ownBell().rings.load(), rings + 2);
}

// The id of this process's thread named `name`; 0 when none is.
pid_t ThreadNamed(const std::string& name) {
  pid_t found = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (const dirent* entry = tasks != nullptr ? readdir(tasks) : nullptr) {
    std::string comm;
    std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), comm);
    if (comm == name) found = static_cast<pid_t>(std::atoi(entry->d_name));
  }
  if (tasks != nullptr) closedir(tasks);
  return found;
}

// How often the thread has slept and been woken so far.
long Wakes(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  }
  return -1;
}

// Another user of the host may send the board's socket anything, as fast
// as it likes. What is not a ring's size or lacks the board's secret is
// dropped as it arrives: the relay thread never wakes for it. A ring with
// the secret but no offered slot's tag costs the relay one receive and
// rings nobody; the client that has the slot is heard after all of it.
TEST(BellBoardTest, AFloodOfForgedDatagramsWakesNobody) {
  auto board = BellBoard::Publish(kService, kLoopback);
  ASSERT_TRUE(board);
  board->Offer(3, BellTag("LRCS-4"));
  RemoteBoard where = board->remoteSelf();
  ASSERT_NE(where.port, 0);
  where.ipv4 = kLoopback;
  const std::uint32_t rings = board->ownBell().rings.load();
  const pid_t relay = ThreadNamed("tessera-bells");
  ASSERT_GT(relay, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // asleep in its receive
  const long before = Wakes(relay);

  auto forged = BellLine::TakeRemote({where.ipv4, where.port, where.secret ^ 1}, BellTag("LRCS-4"));
  auto junk = DatagramSocket::ConnectTo(where.ipv4, where.port);
  ASSERT_TRUE(forged && junk);
  unsigned char bytes[64] = {};
  std::memcpy(bytes, &where.secret, sizeof(where.secret));  // the secret, at a wrong size
  for (int burst = 0; burst < 100; ++burst) {
    for (int i = 0; i < 5; ++i) {
      forged->RingServer();
      junk->Send(bytes, 0);
      junk->Send(bytes, 31);
      junk->Send(bytes, 33);
      junk->Send(bytes, sizeof(bytes));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));  // each burst would wake it anew
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(Wakes(relay) - before, 1) << "woken by datagrams without the secret";

  auto stranger = BellLine::TakeRemote(where, BellTag("LRCS-5"));
  ASSERT_TRUE(stranger);
  for (int i = 0; i < 100; ++i) stranger->RingServer();
  auto line = BellLine::TakeRemote(where, BellTag("LRCS-4"));
  ASSERT_TRUE(line);
  // In order over loopback: once the line's take has rung, all came in.
  ASSERT_TRUE(Eventually([&] { return board->ownBell().rings.load() == rings + 1; }));
  EXPECT_TRUE(board->Taken(3));
  EXPECT_GT(Wakes(relay), before);  // the relay does wake for what it must read
  EXPECT_EQ(board->ownBell().rings.load(), rings + 1);
}

// The local addresses of this host's UDP sockets on `port`.
std::vector<std::uint32_t> UdpAddressesOnPort(std::uint16_t port) {
  std::vector<std::uint32_t> addresses;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    addresses.push_back(ntohl(static_cast<std::uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16))));
  }
  return addresses;
}

// The GRCS's board is rung from other hosts only where the job's file puts
// a process on another host (or may: a hostfile), and then on the address
// this host sends from toward it, never on every address.
TEST(BellBoardTest, TheGrcsBoardIsRungFromOtherHostsOnlyWhenTheJobHasSome) {
  // An address of no host here, routed like any other.
  const std::uint32_t elsewhere = 0x0afe0009;  // 10.254.0.9
  const std::string server = " tessera.exe -sharedRCmode 1\n";
  const std::string worker = " MarblehearthWorker\n";
  const struct {
    std::string lines;
    bool otherHosts;
  } cases[] = {
      {"-host localhost" + server + "-host localhost" + worker, false},
      {server + worker, false},  // where mpirun starts the job: here
      {"-host " + ThisHostName() + ":4" + server + "-host " + ThisHostName() + worker, false},
      {"-host localhost" + server + "-host localhost,10.254.0.9:2" + worker, true},
      {"-host 10.254.0.9" + server, true},
      {"-hostfile /nonexistent/hosts" + server, true},
  };
  const std::string file = "/tmp/tessera-bell-test-" + std::to_string(getpid()) + ".conf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    std::ofstream(file) << c.lines;
    ASSERT_TRUE(ReadWorkerConfiguration(file, 8, /*quiet=*/true));
    ServerSettings settings;
    settings.sharedRCMode = 1;
    OpenServerBells(settings);
    const std::optional<PublishedBoard> published = LookUpBoard(kGrcsBellService);
    ASSERT_TRUE(published);
    if (!c.otherHosts) {
      EXPECT_EQ(published->port, 0);
      EXPECT_TRUE(published->addresses.empty());
    } else {
      ASSERT_NE(published->port, 0);
      ASSERT_EQ(published->addresses.size(), 1u);
      const std::uint32_t address = published->addresses[0].ipv4;
      if (c.lines.find("10.254.0.9") != std::string::npos) {
        const std::optional<std::uint32_t> toward = SourceAddressToward(elsewhere);
        if (toward) {
          EXPECT_EQ(address, *toward);
        }
      }
      EXPECT_TRUE(IsOwnAddress(address));
      EXPECT_EQ(UdpAddressesOnPort(published->port), std::vector<std::uint32_t>{address})
          << "bound to that address alone";
    }
    CloseServerBells();
    ClearSpawnTables();
  }
  std::remove(file.c_str());
}

TEST(NetworkAddressTest, AddressesParseAndTheOneOnACommonNetworkIsChosen) {
  std::vector<NetworkAddress> parsed;
  ASSERT_TRUE(ParseNetworkAddresses("10.77.0.2/24,192.168.1.9/16", &parsed));
  EXPECT_EQ(FormatNetworkAddresses(parsed), "10.77.0.2/24,192.168.1.9/16");
  for (const char* bad : {"10.77.0.2", "10.77.0.256/24", "10.77.0.2/33", "10.77.0.2/24,", "a.b.c.d/8",
                          "10.77.0.2/24x"}) {
    EXPECT_FALSE(ParseNetworkAddresses(bad, &parsed)) << bad;
  }
  EXPECT_FALSE(ChooseReachableAddress({}));
  const std::vector<NetworkAddress> mine = OwnNetworkAddresses();
  if (mine.empty()) GTEST_SKIP() << "no network address outside loopback here";
  // Another host on this host's first network, listed after one elsewhere.
  NetworkAddress neighbour = mine.front();
  neighbour.ipv4 ^= 1;
  const NetworkAddress elsewhere{0x01020304, 32};
  EXPECT_EQ(ChooseReachableAddress({elsewhere, neighbour}), neighbour.ipv4);
  EXPECT_EQ(ChooseReachableAddress({elsewhere}), elsewhere.ipv4);
}

}  // namespace
}  // namespace tessera
