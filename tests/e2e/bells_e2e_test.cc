// What a whole job on one host listens on: real processes under mpirun,
// watched from outside through /proc while they run.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mpi_job.h"

namespace tessera {
namespace {

using testing::Count;
using testing::RunJob;

// The inodes of this network namespace's UDP sockets, with their local
// address as /proc gives it.
std::map<std::string, std::string> UdpSockets() {
  std::map<std::string, std::string> sockets;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // sl local_address rem_address st queues tr:when retrnsmt uid timeout inode ...
      std::string field[10];
      for (std::string& f : field) fields >> f;
      sockets[field[9]] = field[1];
    }
  }
  return sockets;
}

// The processes running this build's executables, and the socket inodes
// each has open.
std::map<int, std::set<std::string>> OurProcessesAndSockets() {
  std::map<int, std::set<std::string>> processes;
  const std::string bin = std::string(TESSERA_BIN_DIR) + "/";
  DIR* proc = opendir("/proc");
  while (const dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string folder = "/proc/" + std::to_string(pid);
    char target[4096];
    const ssize_t n = readlink((folder + "/exe").c_str(), target, sizeof(target) - 1);
    if (n <= 0 || std::string(target, static_cast<std::size_t>(n)).rfind(bin, 0) != 0) continue;
    std::set<std::string>& inodes = processes[pid];
    DIR* fds = opendir((folder + "/fd").c_str());
    while (const dirent* fd = fds != nullptr ? readdir(fds) : nullptr) {
      const ssize_t m = readlink((folder + "/fd/" + fd->d_name).c_str(), target, sizeof(target) - 1);
      const std::string link(target, m > 0 ? static_cast<std::size_t>(m) : 0);
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    if (fds != nullptr) closedir(fds);
  }
  if (proc != nullptr) closedir(proc);
  return processes;
}

class OneHostBellsTest : public testing::JobDirectoryTest, public ::testing::WithParamInterface<int> {
 protected:
  OneHostBellsTest() : JobDirectoryTest({"local", "global"}) {}
};

// Every process of a job of one host (controller, GRCS, LRCS, workers)
// rings the others through shared memory: none has a datagram socket that
// another user of the host could flood, for as long as the job runs.
TEST_P(OneHostBellsTest, NoProcessOfTheJobHasADatagramSocket) {
  const std::string mode = std::to_string(GetParam());
  const std::string worker = testing::BinaryPath("MarblehearthWorker");
  std::ofstream(dir_ + "job.conf") << "-host localhost tessera.exe -sharedRCmode " << mode << " -LRCSdir "
                                   << dir_ << "local -GRCSdir " << dir_ << "global\n"
                                   << worker << "\n"
                                   << worker << "\n";
  std::atomic<bool> over{false};
  std::set<int> seen;
  std::set<std::string> udp;  // "pid: local address"
  std::thread watcher([&] {
    while (!over.load()) {
      const std::map<std::string, std::string> sockets = UdpSockets();
      for (const auto& [pid, inodes] : OurProcessesAndSockets()) {
        seen.insert(pid);
        for (const std::string& inode : inodes) {
          const auto found = sockets.find(inode);
          if (found != sockets.end()) udp.insert(std::to_string(pid) + ": " + found->second);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto r = RunJob({"--config", dir_ + "job.conf", "--jobs", "2", "--render-ms", "5"},
                        {"-sharedRCmode", mode, "-GRCSdir", dir_ + "global"});
  over.store(true);
  watcher.join();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, " 0 verification failures"), 3) << r.out;
  EXPECT_GE(seen.size(), 5u) << "the controller, the GRCS, the LRCS and two workers";
  EXPECT_TRUE(udp.empty()) << [&] {
    std::string all;
    for (const std::string& s : udp) all += s + "\n";
    return all;
  }();
}

INSTANTIATE_TEST_SUITE_P(Modes, OneHostBellsTest, ::testing::Values(1, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Mode" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace tessera
