// A server's bell board and a client's line to it, in one process: the
// board is published and looked up through MPI's name service as between
// processes, and the segment is a real one.
#include "wire/bell_board.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shared_memory.h"
#include "wire/mpi_wait.h"

namespace tessera {
namespace {

const std::string kService = "tessera-bell-test-" + std::to_string(getpid());
const std::string kSegment = "TesseraBells" + std::to_string(getpid());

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
    const std::uint32_t client = line->ownBell().rings.load();
    board->RingClient(3);
    EXPECT_EQ(line->ownBell().rings.load(), client + 1);

    board->Release(3);  // the worker crashed: its slot rings no more
    EXPECT_FALSE(board->Taken(3));
    board->RingClient(3);
    EXPECT_EQ(line->ownBell().rings.load(), client + 1);
  }
  auto controller = BellLine::Take(kService, BellTag(ControllerBellTag(-1)));
  ASSERT_TRUE(controller);
  EXPECT_TRUE(board->Taken(kControllerSlot));
  controller.reset();
  EXPECT_FALSE(board->Taken(kControllerSlot));  // a client that ends gives its slot back
}

TEST(BellBoardTest, TheBoardGoesWithItsServerThoughAClientStillHoldsIt) {
  auto board = BellBoard::Publish(kService);
  ASSERT_TRUE(board);
  board->Offer(0, BellTag("a"));
  auto line = BellLine::Take(kService, BellTag("a"));
  ASSERT_TRUE(line);
  EXPECT_TRUE(SharedSegment::Exists(kSegment));
  board.reset();
  EXPECT_FALSE(SharedSegment::Exists(kSegment));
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

}  // namespace
}  // namespace tessera
