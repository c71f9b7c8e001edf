// Datagrams between the hosts of a job: what rings a server's bell from
// another host (see wire/bell_board.h). IPv4 only; a host without an IPv4
// address of its own outside loopback has no such bell, and its peers on
// other hosts poll as without one.
#ifndef TESSERA_PLATFORM_DATAGRAMS_H_
#define TESSERA_PLATFORM_DATAGRAMS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessera {

// An address of an interface and the length of its network's prefix.
struct NetworkAddress {
  std::uint32_t ipv4 = 0;  // host byte order
  int prefix = 32;
};

// The IPv4 addresses of this host's interfaces that are up, loopback aside.
std::vector<NetworkAddress> OwnNetworkAddresses();
// "10.1.2.3/24,192.168.0.7/16"; Parse is its inverse, false on anything else.
std::string FormatNetworkAddresses(const std::vector<NetworkAddress>& addresses);
bool ParseNetworkAddresses(const std::string& text, std::vector<NetworkAddress>* addresses);
// Of another host's addresses, the first on a network this host is on too
// (the one that reaches it most directly), else the first; none when empty.
std::optional<std::uint32_t> ChooseReachableAddress(const std::vector<NetworkAddress>& theirs);

// A UDP socket. Send never blocks; Receive blocks until a datagram comes or
// the socket is interrupted.
class DatagramSocket {
 public:
  // Bound to every address of this host, on a port the system picks. Null
  // when it cannot be made.
  static std::unique_ptr<DatagramSocket> Bind();
  // Sends to `ipv4`:`port` only.
  static std::unique_ptr<DatagramSocket> ConnectTo(std::uint32_t ipv4, std::uint16_t port);
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  std::uint16_t port() const { return port_; }
  // The size of the datagram received into `buffer` (cut to `size`) and
  // its sender's address; 0 for an empty one and once Interrupt was called,
  // -1 on an error.
  ssize_t Receive(void* buffer, std::size_t size, std::uint32_t* fromIpv4);
  // False when the datagram could not be sent now (it is then dropped).
  bool Send(const void* data, std::size_t size);
  // Makes a blocked Receive, and every later one, return 0. Any thread.
  void Interrupt();

 private:
  explicit DatagramSocket(int fd);
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// 64 random bits from the system, for a secret only the job's processes
// learn.
std::uint64_t RandomSecret();

}  // namespace tessera

#endif  // TESSERA_PLATFORM_DATAGRAMS_H_
