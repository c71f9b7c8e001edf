#include "tests/support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/self_path.h"

namespace tessera::testing {

std::vector<std::string> ChildCommandLine(const std::string& self, const std::string& role,
                                          const std::vector<std::string>& arguments);

struct Child::Native {
  bool reaped = false;
  int exitCode = -2;
};

Child::Child(std::unique_ptr<Native> native, int pid) : native_(std::move(native)), pid_(pid) {}

std::unique_ptr<Child> Child::Start(const std::string& role, const std::vector<std::string>& arguments) {
  const std::vector<std::string> line = ChildCommandLine(SelfExecutablePath(), role, arguments);
  std::vector<char*> argv;
  for (const std::string& a : line) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  return std::unique_ptr<Child>(new Child(std::make_unique<Native>(), pid));
}

int Child::Wait(std::chrono::milliseconds timeout) {
  if (native_->reaped) return native_->exitCode;
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!ended) return -2;
  native_->reaped = true;
  native_->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return native_->exitCode;
}

void Child::Kill() {
  if (native_->reaped) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  native_->reaped = true;
  native_->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Child::~Child() { Kill(); }

}  // namespace tessera::testing
