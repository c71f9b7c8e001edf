// Datagrams on every platform, over loopback only: a bound socket receives
// what a connected one sends, with its sender; a datagram too long for the
// buffer says so; Interrupt wakes a blocked receiver for good. And the
// address lists' text form.
#include "platform/datagrams.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessera {
namespace {

constexpr std::uint32_t kLoopback = 0x7f000001;

TEST(DatagramsContractTest, ABoundSocketReceivesWhatIsSentToItsPort) {
  auto receiver = DatagramSocket::Bind(kLoopback);
  ASSERT_NE(receiver, nullptr);
  EXPECT_NE(receiver->port(), 0);
  EXPECT_EQ(DatagramSocket::Bind(0), nullptr);  // never every address
  auto sender = DatagramSocket::ConnectTo(kLoopback, receiver->port());
  ASSERT_NE(sender, nullptr);

  ASSERT_TRUE(sender->Send("ring", 4));
  char buffer[8] = {};
  std::uint32_t from = 0;
  EXPECT_EQ(receiver->Receive(buffer, sizeof(buffer), &from), 4);
  EXPECT_EQ(std::string(buffer, 4), "ring");
  EXPECT_EQ(from, kLoopback);

  const std::string longer(20, 'x');
  ASSERT_TRUE(sender->Send(longer.data(), longer.size()));
  EXPECT_GT(receiver->Receive(buffer, sizeof(buffer), &from), static_cast<ssize_t>(sizeof(buffer)));
}

TEST(DatagramsContractTest, InterruptWakesABlockedReceiverAndEveryLaterOne) {
  auto receiver = DatagramSocket::Bind(kLoopback);
  ASSERT_NE(receiver, nullptr);
  ssize_t got = -2;
  std::thread blocked([&] {
    char buffer[8];
    got = receiver->Receive(buffer, sizeof(buffer), nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it block
  receiver->Interrupt();
  blocked.join();
  EXPECT_EQ(got, 0);
  char buffer[8];
  EXPECT_EQ(receiver->Receive(buffer, sizeof(buffer), nullptr), 0);
}

TEST(DatagramsContractTest, AddressListsRoundTripThroughTheirText) {
  const std::vector<NetworkAddress> addresses = {{0x0a010203, 24}, {0xc0a80007, 16}};
  const std::string text = FormatNetworkAddresses(addresses);
  EXPECT_EQ(text, "10.1.2.3/24,192.168.0.7/16");
  std::vector<NetworkAddress> back;
  ASSERT_TRUE(ParseNetworkAddresses(text, &back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].ipv4, 0xc0a80007u);
  EXPECT_EQ(back[1].prefix, 16);
  for (const char* bad : {"10.1.2.3", "10.1.2.3/33", "10.1.2.3/24,", "256.1.2.3/8"}) {
    EXPECT_FALSE(ParseNetworkAddresses(bad, &back)) << bad;
  }
  EXPECT_TRUE(IsOwnAddress(kLoopback));
  EXPECT_TRUE(NamesThisHost("localhost"));
  EXPECT_NE(RandomSecret(), RandomSecret());
}

}  // namespace
}  // namespace tessera
