// Child processes for the tests of what must hold across processes (a
// segment's lifetime, a bell rung from elsewhere, a process's death): the
// test program runs again in the child, in a role of its own, on every
// platform alike (no fork on Windows).
//
//   TESSERA_CHILD_ROLE(HoldSegment) {       // int (const std::vector<std::string>& args)
//     ...; return 0;                        // the child's exit code
//   }
//   auto child = Child::Start("HoldSegment", {name});
//
// A program with roles links tessera_child_test_main instead of gtest_main
// (tessera_test's CHILDREN).
#ifndef TESSERA_TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESSERA_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessera::testing {

using ChildRole = std::function<int(const std::vector<std::string>& arguments)>;

// Registers `role` under `name`; for TESSERA_CHILD_ROLE.
bool RegisterChildRole(const std::string& name, ChildRole role);

#define TESSERA_CHILD_ROLE(name)                                                                   \
  int name##ChildRole(const std::vector<std::string>& arguments);                                  \
  [[maybe_unused]] const bool name##ChildRoleRegistered =                                          \
      ::tessera::testing::RegisterChildRole(#name, name##ChildRole);                               \
  int name##ChildRole([[maybe_unused]] const std::vector<std::string>& arguments)

class Child {
 public:
  // Null when it could not be started.
  static std::unique_ptr<Child> Start(const std::string& role, const std::vector<std::string>& arguments = {});
  // Kills the child if it still runs, and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Its exit code once it has ended, waiting at most `timeout`; -1 when it
  // was killed, -2 when it still runs.
  int Wait(std::chrono::milliseconds timeout);
  // Ends it at once, as a crash would, and reaps it.
  void Kill();

 private:
  struct Native;
  explicit Child(std::unique_ptr<Native> native, int pid);
  std::unique_ptr<Native> native_;
  int pid_;
};

// Polls `done` every millisecond until it holds or `timeout` passes; its
// last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The main of programs with child roles: runs the role named on the command
// line, or else the tests.
int ChildAwareMain(int argc, char** argv);

}  // namespace tessera::testing

#endif  // TESSERA_TESTS_SUPPORT_CHILD_PROCESS_H_
