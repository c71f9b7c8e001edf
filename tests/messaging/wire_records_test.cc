// The wire records through real MPI: each datatype carries every byte of its
// record, and replies leave on the tag the reply rule gives.
#include "wire/wire_records.h"

#include <cstring>

#include <gtest/gtest.h>

#include "messaging/replies.h"
#include "tests/support/mpi_environment.h"

namespace tessera {
namespace {

// Fills a record with a byte pattern, sends it to ourselves with `type` and
// checks that the received bytes are the sent bytes.
template <typename Record>
void ExpectRoundTrip(MPI_Datatype type) {
  Record sent;
  auto* bytes = reinterpret_cast<unsigned char*>(&sent);
  for (size_t i = 0; i < sizeof(Record); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  Record received;
  std::memset(&received, 0, sizeof(received));
  MPI_Request request;
  ASSERT_EQ(MPI_Irecv(&received, 1, type, 0, 99, MPI_COMM_SELF, &request), MPI_SUCCESS);
  ASSERT_EQ(MPI_Send(&sent, 1, type, 0, 99, MPI_COMM_SELF), MPI_SUCCESS);
  MPI_Wait(&request, MPI_STATUS_IGNORE);
  EXPECT_EQ(std::memcmp(&sent, &received, sizeof(Record)), 0);
  MPI_Aint lb, extent;
  MPI_Type_get_extent(type, &lb, &extent);
  EXPECT_EQ(extent, static_cast<MPI_Aint>(sizeof(Record)));
  int size = 0;
  MPI_Type_size(type, &size);
  EXPECT_EQ(size, static_cast<int>(sizeof(Record)));  // no hole goes untransferred
}

TEST(WireRecordsTest, DatatypesCarryEveryByte) {
  ExpectRoundTrip<RasterRequest>(requestDatatype);
  ExpectRoundTrip<ControlMessage>(controlDatatype);
  ExpectRoundTrip<WorkerReconnectNotice>(noticeDatatype);
  MPI_Datatype alive = MakeAliveDatatype();
  ExpectRoundTrip<AliveMessage>(alive);
  MPI_Type_free(&alive);
}

TEST(WireRecordsTest, RequestTypeNames) {
  EXPECT_STREQ(kRequestTypeNames[CREATE], "CREATE");
  EXPECT_STREQ(kRequestTypeNames[ACQUIREFROMDISK], "ACQUIREFROMDISK");
  EXPECT_STREQ(kRequestTypeNames[CREATINGATGRCS], "CREATINGATGRCS");
  EXPECT_STREQ(kRequestTypeNames[SHUTDOWN], "SHUTDOWN");
}

struct TagCase {
  std::int32_t channel;
  std::int32_t code;
  bool notice;
  int tag;
  std::int32_t codeOnWire;
};

TEST(WireRecordsTest, ReplyTagRule) {
  const TagCase cases[] = {
      {kAnySourceChannel, RASTERAVAIL, false, TAG_ANY_SOURCE_REQUEST, ACQUIREFROMDISK},
      {kAnySourceChannel, ACQUIRE, false, TAG_ANY_SOURCE_REQUEST, ACQUIRE},
      {kAnySourceChannel, ABORT, true, TAG_ANY_SOURCE_REQUEST, ABORT},
      {kRequestChannel, RASTERAVAIL, false, TAG_GRCS_NOTICE, RASTERAVAIL},
      {kRequestChannel, ACQUIRE, false, TAG_REQUEST, ACQUIRE},
      {kRequestChannel, ABORT, true, TAG_GRCS_NOTICE, ABORT},
      {kControlChannel, RASTERAVAIL, false, TAG_GRCS_NOTICE, RASTERAVAIL},
      {kControlChannel, FIRSTOCCUR, false, TAG_REQUEST, FIRSTOCCUR},
  };
  for (const TagCase& c : cases) {
    RasterRequest record{};
    std::strcpy(record.keyHash, "K1");
    record.requestType = c.code;
    ClientAddress address = testing::SelfClient(3, MPI_COMM_SELF, c.channel);
    SendRasterToClient(record, address, c.notice);
    EXPECT_EQ(record.requestType, c.codeOnWire);  // the caller sees the rewrite
    const auto received = testing::Drain(MPI_COMM_SELF);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].tag, c.tag) << c.channel << " " << c.code;
    EXPECT_EQ(received[0].record.requestType, c.codeOnWire);
  }
}

TEST(WireRecordsTest, FailedSendIsReportedAndLost) {
  RasterRequest record{};
  ClientAddress address = testing::SelfClient(0);
  address.replyRank = 5;  // no such rank in MPI_COMM_SELF
  ::testing::internal::CaptureStderr();
  SendRasterToClient(record, address);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SendRasterToClient Error\n");
}

}  // namespace
}  // namespace tessera
