#include "wire/mpi_wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tessera {

namespace {

using Clock = std::chrono::steady_clock;

// Polls right after a message are cheap and catch the next one of a burst
// without delay; after that the sleeps grow to the ceiling.
constexpr int kBusyPolls = 200;
constexpr std::chrono::microseconds kFirstSleep{20};
constexpr std::chrono::microseconds kLongestSleep{1000};
// With a bell, when every sender rings, a sleep lasts up to this long: the
// ceiling only catches a record whose ring was lost. Sleeps start short
// again after each ring, for a ring that comes a little before its record
// can be received.
constexpr std::chrono::microseconds kLongestBelledSleep{200000};

// Asks `wait.peerGone` at most once per kPeerCheckInterval.
class PeerWatch {
 public:
  explicit PeerWatch(const BellWait& wait) : gone_(wait.peerGone), next_(Clock::now() + kPeerCheckInterval) {}
  bool Gone() {
    if (!gone_) return false;
    const Clock::time_point now = Clock::now();
    if (now < next_) return false;
    next_ = now + kPeerCheckInterval;
    return gone_();
  }

 private:
  const std::function<bool()>& gone_;
  Clock::time_point next_;
};

template <typename Poll>
int PollGently(Poll poll, const BellWait& wait) {
  PeerWatch peer(wait);
  std::chrono::microseconds sleep = kFirstSleep;
  for (int polls = 0;; ++polls) {
    int done = 0;
    const int rc = poll(&done);
    if (rc != MPI_SUCCESS || done) return rc;
    if (peer.Gone()) return kPeerGone;
    if (polls >= kBusyPolls) {
      std::this_thread::sleep_for(sleep);
      sleep = std::min(sleep * 2, kLongestSleep);
    }
  }
}

template <typename Poll>
int PollOrSleepOnBell(Poll poll, const BellWait& wait) {
  Bell& bell = *wait.bell;
  PeerWatch peer(wait);
  std::uint32_t seen = bell.rings.load();
  Clock::time_point spinUntil = Clock::now() + wait.spin;
  std::chrono::microseconds sleep = kFirstSleep;
  // A record that no ring announces is polled for as without a bell.
  const int busyPolls = wait.everySenderRings && wait.everySenderRings() ? 0 : kBusyPolls;
  for (int polls = 0;; ++polls) {
    int done = 0;
    const int rc = poll(&done);
    if (rc != MPI_SUCCESS || done) return rc;
    if (peer.Gone()) return kPeerGone;
    if (polls < busyPolls || Clock::now() < spinUntil) continue;
    // A sleep on the bell outlasts no look at the peer.
    if (wait.peerGone) sleep = std::min<std::chrono::microseconds>(sleep, kPeerCheckInterval);
    const bool announced = wait.everySenderRings && wait.everySenderRings();
    WaitForRing(bell, seen, sleep);
    const std::uint32_t rings = bell.rings.load();
    if (rings != seen) {
      seen = rings;
      spinUntil = Clock::now() + wait.spin;
      sleep = kFirstSleep;
    } else {
      sleep = std::min(sleep * 2, announced ? kLongestBelledSleep : kLongestSleep);
    }
  }
}

template <typename Poll>
int Wait(Poll poll, const BellWait& wait) {
  return wait.bell == nullptr ? PollGently(poll, wait) : PollOrSleepOnBell(poll, wait);
}

}  // namespace

int WaitAnyGently(int count, MPI_Request requests[], int* index, MPI_Status* status,
                  const BellWait& bell) {
  return Wait([&](int* done) { return MPI_Testany(count, requests, index, done, status); }, bell);
}

int WaitGently(MPI_Request* request, MPI_Status* status, const BellWait& bell) {
  return Wait([&](int* done) { return MPI_Test(request, done, status); }, bell);
}

int WaitGentlyFor(const std::function<int(int* done)>& poll, const BellWait& bell) {
  return Wait(poll, bell);
}

int RecvGently(void* buffer, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
               MPI_Status* status) {
  MPI_Request request;
  const int rc = MPI_Irecv(buffer, count, type, source, tag, comm, &request);
  if (rc != MPI_SUCCESS) return rc;
  return WaitGently(&request, status);
}

}  // namespace tessera
