#include "tests/support/child_process.h"

#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace tessera::testing {

namespace {

constexpr const char* kRoleOption = "--tessera-child-role=";

std::map<std::string, ChildRole>& Roles() {
  static std::map<std::string, ChildRole> roles;
  return roles;
}

}  // namespace

bool RegisterChildRole(const std::string& name, ChildRole role) {
  Roles()[name] = std::move(role);
  return true;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int ChildAwareMain(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], kRoleOption, std::strlen(kRoleOption)) == 0) {
    const auto role = Roles().find(argv[1] + std::strlen(kRoleOption));
    if (role == Roles().end()) return 125;
    return role->second(std::vector<std::string>(argv + 2, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The command line of a child: this program, the role, the arguments.
std::vector<std::string> ChildCommandLine(const std::string& self, const std::string& role,
                                          const std::vector<std::string>& arguments) {
  std::vector<std::string> line{self, kRoleOption + role};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return line;
}

}  // namespace tessera::testing
