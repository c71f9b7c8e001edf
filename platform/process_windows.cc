#include "platform/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "platform/handles_windows.h"

namespace tessera {

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

bool KillProcess(int pid) {
  if (pid <= 0) return false;
  ScopedHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  // The exit code a crash's would be: ended from outside.
  return process.valid() && TerminateProcess(process.get(), 1) != 0;
}

namespace {

enum class Liveness { kRunning, kEnded, kNone, kUnknown };

// A process object stays while anyone holds a handle of it, after the
// process ended, and keeps its id meanwhile: an ended one is signalled.
Liveness LivenessOf(int pid) {
  if (pid <= 0) return Liveness::kNone;
  ScopedHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) {
    // No such process: the id names nothing. Another user's process may
    // refuse us: it is not known to be gone.
    return GetLastError() == ERROR_INVALID_PARAMETER ? Liveness::kNone : Liveness::kUnknown;
  }
  return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0 ? Liveness::kEnded : Liveness::kRunning;
}

}  // namespace

bool ProcessRunning(int pid) {
  const Liveness liveness = LivenessOf(pid);
  return liveness == Liveness::kRunning || liveness == Liveness::kUnknown;
}

bool ProcessGone(int pid) {
  if (pid <= 0) return false;
  const Liveness liveness = LivenessOf(pid);
  return liveness == Liveness::kNone || liveness == Liveness::kEnded;
}

bool ProcessStopped(int) {
  // Windows stops no process as a whole (a debugger suspends threads), and
  // nothing here does.
  return false;
}

std::string ThisHostName() {
  char host[256] = {};
  DWORD size = sizeof(host) - 1;
  if (!GetComputerNameExA(ComputerNameDnsHostname, host, &size)) return std::string();
  return std::string(host, size);
}

std::string UserName(long uid) {
  if (uid == OwnUserId()) {
    wchar_t name[257] = {};
    DWORD size = 257;
    if (GetUserNameW(name, &size) && size > 1) return Utf8FromWide(std::wstring(name, size - 1));
  }
  return std::to_string(uid);
}

long OwnUserId() { return OwnUserRid(); }

int ParentProcessOf(int pid) {
  ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == static_cast<DWORD>(pid)) return static_cast<int>(entry.th32ParentProcessID);
  }
  return 0;
}

void SurviveBrokenConnections() {
  // A write to a closed pipe or socket fails with an error on Windows; no
  // signal ends the process.
}

}  // namespace tessera
