// SPDX-License-Identifier: MIT
// Private folders and stop requests on Windows: folder handles that share no
// delete access, and the console's control events.
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "platform/failure.hpp"
#include "platform/private_folder.hpp"
#include "platform/windows/wide_path.hpp"

// The lock is a handle on the folder that shares no delete access: while it
// is open, no other process can open the folder exclusively nor remove it.
// A folder that a killed run left is found by trying just that. This system
// keeps no owner that a plain process may compare; the folders live in the
// user's own temporary folder, or in the --work-dir the user named.

namespace kestrix {

namespace {

// True when nobody holds the folder at `path` (a real folder, not a link or a
// junction) open.
bool NobodyHolds(const std::wstring& path) {
  HANDLE folder = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool real_folder = GetFileInformationByHandle(folder, &information) &&
                           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                           (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  CloseHandle(folder);
  return real_folder;
}

std::atomic<bool>* stop_flag = nullptr;
std::atomic<int> stop_requests{0};
std::atomic<int> first_stop_signal{0};

// The POSIX signal that stands for a console event: the numbers that
// scripts know from exit statuses 128 + n.
int SignalOf(DWORD event) {
  constexpr int kHangUp = 1, kInterrupt = 2, kTerminate = 15;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return kInterrupt;
  return event == CTRL_CLOSE_EVENT ? kHangUp : kTerminate;
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  // The third request is left to the system's own handler, which ends the
  // program at once.
  if (stop_flag == nullptr || ++stop_requests >= 3) return FALSE;
  int none = 0;
  first_stop_signal.compare_exchange_strong(none, SignalOf(event));
  *stop_flag = true;
  // After a close, logoff or shutdown the system ends the program as soon as
  // this returns: waiting here gives the run its few seconds to remove what
  // it wrote; the program's end ends this thread too.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

namespace private_folder_system {

bool MakeFolder(const std::string& path) {
  const std::wstring wide = WidePath(path);
  if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
  const DWORD error = GetLastError();
  if (error != ERROR_ALREADY_EXISTS) throw FileFailure(ErrnoFromWindowsError(error), path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    throw FileFailure(EEXIST, path);
  }
  return false;
}

void RemoveFolder(const std::string& path) { RemoveDirectoryW(WidePath(path).c_str()); }

long CurrentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::vector<std::string> LeftPrivateFolders(const std::string& parent, const std::string& prefix) {
  std::vector<std::string> left;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((WidePath(parent) + L"\\" + Widen(prefix) + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return left;
  do {
    const std::string name = Narrow(found.cFileName);
    const long owner = PrivateFolderOwner(name, prefix);
    if (owner == 0 || static_cast<DWORD>(owner) == GetCurrentProcessId()) continue;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    if (NobodyHolds(WidePath(parent + "/" + name)) && ProcessIsGone(static_cast<DWORD>(owner))) {
      left.push_back(name);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return left;
}

intptr_t LockFolder(const std::string& path) {
  HANDLE handle = CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(handle);
}

void ReleaseFolderLock(intptr_t lock) { CloseHandle(reinterpret_cast<HANDLE>(lock)); }

}  // namespace private_folder_system

void InstallStopHandler(std::atomic<bool>* stop) {
  stop_flag = stop;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

int StopSignal() { return first_stop_signal.load(); }

}  // namespace kestrix
