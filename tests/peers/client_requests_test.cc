// The client's requests over real MPI: a key the record cannot carry whole
// is refused, and the C interface tells an unanswered CREATE or an ABORT
// that reached the server from one that did not. This process plays the
// server on a duplicate of MPI_COMM_SELF: what it sends to rank 0 comes
// back to it, so a request answered is answered with itself.
#include <mpi.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "peers/worker_client/raster_cache_client.h"
#include "peers/worker_client/tessera_client.h"
#include "tests/support/mpi_environment.h"
#include "wire/wire_records.h"

namespace tessera {
namespace {

class ClientRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MPI_Comm_dup(MPI_COMM_SELF, &self_);
    MPI_Comm_set_errhandler(self_, MPI_ERRORS_RETURN);
  }
  void TearDown() override { MPI_Comm_free(&self_); }

  // The request types this process received as the server, oldest first.
  std::vector<std::int32_t> Received() {
    std::vector<std::int32_t> types;
    for (const testing::Received& r : testing::Drain(self_)) types.push_back(r.record.requestType);
    return types;
  }

  MPI_Comm self_ = MPI_COMM_NULL;
};

// Cut to 35 characters, or at a NUL, a key would be another raster's: a
// key of 36 characters whose first 35 are a cached raster's key was handed
// that raster.
TEST_F(ClientRequestsTest, AKeyIsCarriedWholeOrRefused) {
  auto server = client::RasterCacheClient::UseGrcs(self_, 0, 7);
  const std::string longest(35, 'k');
  const RasterRequest r = server->MakeRequest(longest, 3, 4, 5);
  EXPECT_EQ(std::string(r.keyHash), longest);
  EXPECT_EQ(r.workerRank, 7);
  EXPECT_EQ(server->MakeRequest("a", 3, 4, 5).keyHash, std::string("a"));
  struct Refused {
    std::string key;
    const char* message;
  } refused[] = {
      {longest + "x", "a key has 1 to 35 characters, not 36"},
      {"", "a key has 1 to 35 characters, not 0"},
      {std::string("ab\0cd", 5), "a key has no NUL character"},
  };
  for (const Refused& c : refused) {
    try {
      server->MakeRequest(c.key, 3, 4, 5);
      ADD_FAILURE() << "not refused: " << c.key;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_TRUE(Received().empty());  // nothing was sent
}

TEST_F(ClientRequestsTest, AnUnansweredCreateAndAnAbortSayWhetherTheyReachedTheServer) {
  // Delivered: 0, and the server has the record.
  tessera_client* client = tessera_use_grcs(self_, 0, 3);
  ASSERT_NE(client, nullptr) << tessera_last_error();
  ASSERT_EQ(tessera_acquire(client, "k", 1, 0, 0), TESSERA_ACQUIRE);  // its own record, echoed
  EXPECT_EQ(tessera_create(client, 0), 0) << tessera_last_error();
  EXPECT_EQ(tessera_abort(client), 0) << tessera_last_error();
  EXPECT_EQ(Received(), (std::vector<std::int32_t>{CREATE, ABORT}));

  // A send that fails (here: no datatype left to send the record with)
  // loses the server, and the CREATE is a failure with a message.
  ASSERT_EQ(tessera_acquire(client, "k", 1, 0, 0), TESSERA_ACQUIRE);
  tessera_finalize();
  EXPECT_EQ(tessera_create(client, 0), -1);
  EXPECT_STREQ(tessera_last_error(), "tessera_create: the server is lost; the CREATE did not reach it");
  ASSERT_EQ(tessera_init(), 0);
  // Nothing more goes to a lost server.
  EXPECT_EQ(tessera_abort(client), -1);
  EXPECT_STREQ(tessera_last_error(), "tessera_abort: the server is lost; the ABORT did not reach it");
  EXPECT_TRUE(Received().empty());
  tessera_client_free(client);

  // A server no send reaches: rank 1 of a group of one.
  client = tessera_use_grcs(self_, 1, 3);
  ASSERT_NE(client, nullptr) << tessera_last_error();
  EXPECT_EQ(tessera_acquire(client, "k", 1, 0, 0), TESSERA_ABORT);
  EXPECT_EQ(tessera_abort(client), -1);
  EXPECT_STREQ(tessera_last_error(), "tessera_abort: the server is lost; the ABORT did not reach it");
  tessera_client_free(client);
}

}  // namespace
}  // namespace tessera
