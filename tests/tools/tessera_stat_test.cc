// TesseraStat as its users run it, against a real counters segment that
// someone else changes under it.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/live_counters.h"
#include "platform/shared_memory.h"
#include "tests/support/run_process.h"

namespace tessera {
namespace {

// A server's counters segment, as a server of this process would publish
// it, with every client slot in use: a reader reads the whole layout.
std::unique_ptr<SharedSegment> PublishCounters() {
  auto segment =
      SharedSegment::Create(kLiveCountersPrefix + std::to_string(getpid()), sizeof(LiveCountersLayout));
  auto layout = std::make_unique<LiveCountersLayout>();
  std::memcpy(layout->magic, kLiveCountersMagic, sizeof(kLiveCountersMagic));
  layout->layoutSize = sizeof(LiveCountersLayout);
  layout->pid = getpid();
  layout->lrcsNumber = 1;
  layout->mode = 1;
  layout->state.store(kLiveServing);
  for (int i = 0; i < kLiveClientCapacity; ++i) {
    layout->clients[i].used.store(1);
    layout->clients[i].id = i;
    layout->clients[i].counts.acquires.store(static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(segment->WriteAt(0, layout.get(), sizeof(LiveCountersLayout)), sizeof(LiveCountersLayout));
  return segment;
}

// All a descriptor gives until its other end closes.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// TesseraStat --watch follows the counters of this process's segment;
// someone who may write the segment cuts it short (to `size` bytes) while
// it watches. It says so and ends, where a reader of a mapping would die
// of SIGBUS.
TEST(TesseraStatTest, ASegmentCutShortUnderTheWatchIsReportedNotACrash) {
  for (const std::uint64_t size : {std::uint64_t{4096}, std::uint64_t{0}}) {
    SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
    std::unique_ptr<SharedSegment> segment = PublishCounters();
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const std::string tool = TESSERA_BIN_DIR "/TesseraStat";
    const std::string pid = std::to_string(getpid());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execl(tool.c_str(), tool.c_str(), "--watch", "0.05", "--json", "--pid", pid.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // Its first view: it has the segment open (and, before, mapped).
    std::string view;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') view += c;
    EXPECT_NE(view.find("\"pid\":" + pid), std::string::npos) << view;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few views more
    ASSERT_EQ(ftruncate(static_cast<int>(segment->nativeHandle()), static_cast<off_t>(size)), 0);

    const std::string rest = ReadAll(out[0]);
    const std::string said = ReadAll(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    EXPECT_NE(said.find("TesseraStats" + pid + " was cut short (" + std::to_string(size) + " of its "),
              std::string::npos)
        << said;
  }
}

// What TesseraStat (once, as JSON) makes of this process's segment; its
// exit status in *status, what it said on standard error in *said.
std::string StatJson(int* status, std::string* said) {
  const testing::ProcessResult r =
      testing::RunProcess({testing::BinaryPath("TesseraStat"), "--json", "--pid", std::to_string(getpid())});
  *status = r.exitCode;
  *said = r.err;
  return r.out;
}

// Counters of other layouts than this TesseraStat's own: those of layout 1
// (a server of the Tessera before, without the run and the job of the
// latest request) are read, with what they lack said to be unknown; those
// of a newer layout are not shown, and TesseraStat says why.
TEST(TesseraStatTest, ReadsTheLayoutBeforeItsOwnAndRefusesNewerOnesWithAMessage) {
  const struct {
    char magic[16];
    std::size_t size;
    bool shown;
  } cases[] = {
      {"TesseraStats 1", kLiveCountersLayout1Size, true},
      {"TesseraStats 3", sizeof(LiveCountersLayout) + 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magic);
    const std::string name = kLiveCountersPrefix + std::to_string(getpid());
    auto segment = SharedSegment::Create(name, c.size);
    std::vector<char> bytes(std::max(c.size, sizeof(LiveCountersLayout)));
    auto* layout = new (bytes.data()) LiveCountersLayout();
    std::memcpy(layout->magic, c.magic, sizeof(layout->magic));
    layout->layoutSize = static_cast<std::uint32_t>(c.size);
    layout->pid = getpid();
    layout->lrcsNumber = 2;
    layout->mode = 2;
    layout->state.store(kLiveServing);
    layout->jobsEnded.store(1);
    layout->lastJobEnded.store(7);
    layout->total.acquires.store(41);
    layout->total.firsts.store(5);
    layout->clients[0].used.store(1);
    layout->clients[0].id = 9;
    layout->clients[0].counts.acquires.store(41);
    ASSERT_EQ(segment->WriteAt(0, bytes.data(), c.size), c.size);

    int status = 0;
    std::string said;
    const std::string view = StatJson(&status, &said);
    if (c.shown) {
      EXPECT_EQ(status, 0) << said;
      for (const char* field : {"\"layout\":1,", "\"run\":null", "\"latest_request_job\":null", "\"lrcs\":2,",
                                "\"last_job_ended\":7,", "\"acquires\":41,", "\"misses\":5,", "{\"id\":9,"}) {
        EXPECT_NE(view.find(field), std::string::npos) << field << " in " << view;
      }
    } else {
      EXPECT_EQ(status, 1) << view;
      EXPECT_EQ(view, "");
      EXPECT_NE(said.find(name + " holds counters of layout 3 (" + std::to_string(c.size) +
                          " bytes), which this TesseraStat cannot read"),
                std::string::npos)
          << said;
    }
  }
}

}  // namespace
}  // namespace tessera
