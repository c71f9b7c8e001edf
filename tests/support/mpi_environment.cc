#include "tests/support/mpi_environment.h"

#include <gtest/gtest.h>

namespace tessera::testing {

std::vector<Received> Drain(MPI_Comm comm) {
  std::vector<Received> out;
  for (;;) {
    int flag = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm, &flag, &status);
    if (!flag) return out;
    Received r{status.MPI_TAG, {}};
    MPI_Recv(&r.record, 1, requestDatatype, status.MPI_SOURCE, status.MPI_TAG, comm,
             MPI_STATUS_IGNORE);
    out.push_back(r);
  }
}

ClientAddress SelfClient(std::int32_t workerRank, MPI_Comm comm, std::int32_t channel) {
  ClientAddress c;
  c.channel = channel;
  c.replyComm = HandleOf(comm);
  c.replyRank = 0;
  c.clientWorkerRank = channel == kRequestChannel ? workerRank : -1;
  return c;
}

namespace {

class MpiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    int provided = 0;
    MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided);
    ASSERT_EQ(provided, MPI_THREAD_MULTIPLE);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);
    BuildRequestDatatype();
    BuildControlDatatype();
    BuildNoticeDatatype();
  }
  void TearDown() override { MPI_Finalize(); }
};

}  // namespace

}  // namespace tessera::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tessera::testing::MpiEnvironment);
  return RUN_ALL_TESTS();
}
