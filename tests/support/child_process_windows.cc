#include "tests/support/child_process.h"

#include <windows.h>

#include "platform/self_path.h"

namespace tessera::testing {

std::vector<std::string> ChildCommandLine(const std::string& self, const std::string& role,
                                          const std::vector<std::string>& arguments);

namespace {

std::wstring Wide(const std::string& narrow) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, narrow.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, narrow.c_str(), -1, &wide[0], n);
  wide.resize(wide.size() - 1);
  return wide;
}

// One argument as the C run-time splits a command line back: quoted, with
// the backslashes before a quote doubled.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

}  // namespace

struct Child::Native {
  HANDLE process = nullptr;
  int exitCode = -2;
  bool killed = false;
};

Child::Child(std::unique_ptr<Native> native, int pid) : native_(std::move(native)), pid_(pid) {}

std::unique_ptr<Child> Child::Start(const std::string& role, const std::vector<std::string>& arguments) {
  std::wstring line;
  for (const std::string& a : ChildCommandLine(SelfExecutablePath(), role, arguments)) {
    if (!line.empty()) line += L' ';
    line += Quoted(Wide(a));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return nullptr;
  }
  CloseHandle(info.hThread);
  auto native = std::make_unique<Native>();
  native->process = info.hProcess;
  return std::unique_ptr<Child>(new Child(std::move(native), static_cast<int>(info.dwProcessId)));
}

int Child::Wait(std::chrono::milliseconds timeout) {
  if (native_->exitCode != -2) return native_->exitCode;
  if (WaitForSingleObject(native_->process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return -2;
  DWORD code = 0;
  GetExitCodeProcess(native_->process, &code);
  native_->exitCode = native_->killed ? -1 : static_cast<int>(code);
  return native_->exitCode;
}

void Child::Kill() {
  if (native_->exitCode != -2) return;
  native_->killed = true;
  TerminateProcess(native_->process, 1);
  WaitForSingleObject(native_->process, INFINITE);
  native_->exitCode = -1;
}

Child::~Child() {
  Kill();
  CloseHandle(native_->process);
}

}  // namespace tessera::testing
