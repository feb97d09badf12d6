// SPDX-License-Identifier: MIT
// The tree watch on Windows: ReadDirectoryChangesW on the root, with its
// whole subtree, read overlapped so that a wait can end on time.

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/failure.hpp"
#include "platform/tree_watch.hpp"
#include "platform/windows/wide_path.hpp"

namespace kestrix {

namespace {

constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                           FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                           FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                           FILE_NOTIFY_CHANGE_SECURITY;
// How long one wait lasts at most before it looks at the stop flag again.
constexpr DWORD kSliceMs = 100;
// How often a root that went away is looked for.
constexpr auto kRootRetry = std::chrono::milliseconds(500);

}  // namespace

struct TreeWatch::System {
  std::string root;
  std::wstring wide_root;
  WatchFilter filter;
  HANDLE folder = INVALID_HANDLE_VALUE;  // the root; INVALID_HANDLE_VALUE while it is gone
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  bool reading = false;
  std::vector<DWORD> buffer = std::vector<DWORD>(16384);  // 64 KiB, DWORD-aligned
  std::chrono::steady_clock::time_point last_root_try{};
  // The root's identity when it was opened: the watch follows the folder
  // that the handle holds wherever it is moved and says nothing of its own
  // move, so the path is looked at every kRootRetry.
  std::optional<FileIdentity> root_identity;

  // Opens the root and asks for its first changes. Returns the system's
  // error, or 0.
  DWORD Open() {
    folder = CreateFileW(wide_root.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return GetLastError();
    root_identity = IdentityOf(root);
    if (const DWORD error = Ask(); error != 0) {
      CloseHandle(folder);
      folder = INVALID_HANDLE_VALUE;
      return error;
    }
    return 0;
  }

  DWORD Ask() {
    ResetEvent(event);
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    if (!ReadDirectoryChangesW(folder, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(DWORD)), TRUE,
                               kChanges, nullptr, &overlapped, nullptr)) {
      reading = false;
      return GetLastError();
    }
    reading = true;
    return 0;
  }

  void Close() {
    if (folder == INVALID_HANDLE_VALUE) return;
    if (reading) {
      CancelIoEx(folder, &overlapped);
      DWORD ignored = 0;
      GetOverlappedResult(folder, &overlapped, &ignored, TRUE);
      reading = false;
    }
    CloseHandle(folder);
    folder = INVALID_HANDLE_VALUE;
  }

  // True when the entry at `name` (below the root), with `attributes` when
  // it is a folder, is or lies in a folder that the scan passes over: one
  // with the hidden or the system flag.
  bool InPassedOverFolder(const std::wstring& name, DWORD attributes) const {
    constexpr DWORD kPassedOver = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if ((attributes & kPassedOver) != 0) return true;
    for (size_t cut = name.find(L'\\'); cut != std::wstring::npos; cut = name.find(L'\\', cut + 1)) {
      const DWORD above = GetFileAttributesW((wide_root + L"\\" + name.substr(0, cut)).c_str());
      if (above != INVALID_FILE_ATTRIBUTES && (above & kPassedOver) != 0) return true;
    }
    return false;
  }

  // True when `name` (below the root) is the file that Wine's ReplaceFileW
  // moves the replaced output to for a moment ("rf<hex>.tmp" beside it).
  bool IsReplacedOutput(const std::wstring& name) const {
    const size_t cut = name.rfind(L'\\');
    const std::wstring own = name.substr(cut == std::wstring::npos ? 0 : cut + 1);
    if (own.size() < 7 || !own.starts_with(L"rf") || !own.ends_with(L".tmp") ||
        own.find_first_not_of(L"0123456789abcdefABCDEF", 2) != own.size() - 4) {
      return false;
    }
    const auto folder_identity = IdentityOf(Narrow(cut == std::wstring::npos ? wide_root : wide_root + L"\\" + name.substr(0, cut)));
    return folder_identity && filter.IsOutputFolder(*folder_identity);
  }

  // The changes of one completed read. Asks for the next ones.
  size_t Take() {
    DWORD length = 0;
    const bool done = GetOverlappedResult(folder, &overlapped, &length, FALSE);
    reading = false;
    size_t counted = 0;
    if (!done || length == 0) {
      // The system's buffer ran over (ERROR_NOTIFY_ENUM_DIR, or no bytes):
      // changes were lost. Or the root went away.
      counted = 1;
    } else {
      const auto* bytes = reinterpret_cast<const char*>(buffer.data());
      for (DWORD offset = 0;;) {
        const auto* information = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(bytes + offset);
        std::wstring name(information->FileName, information->FileNameLength / sizeof(WCHAR));
        std::string relative = Narrow(name);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const DWORD attributes = GetFileAttributesW((wide_root + L"\\" + name).c_str());
        const bool is_folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!InPassedOverFolder(name, is_folder ? attributes : 0) && !IsReplacedOutput(name) &&
            !filter.IgnoresPath(root, relative, is_folder)) {
          ++counted;
        }
        if (information->NextEntryOffset == 0) break;
        offset += information->NextEntryOffset;
      }
    }
    if (Ask() != 0) {
      // The root is gone (removed or renamed): it is looked for again.
      Close();
      last_root_try = std::chrono::steady_clock::now();
      counted = std::max<size_t>(counted, 1);
    }
    return counted;
  }
};

TreeWatch::TreeWatch(const std::string& root, WatchFilter filter) : system_(std::make_unique<System>()) {
  System& system = *system_;
  system.root = root;
  system.wide_root = WidePath(root);
  while (system.wide_root.size() > 1 && system.wide_root.ends_with(L'\\')) system.wide_root.pop_back();
  system.filter = std::move(filter);
  system.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (system.event == nullptr) throw Failure("Cannot watch " + root, WindowsErrorText(GetLastError()));
  if (const DWORD error = system.Open(); error != 0) {
    CloseHandle(system.event);
    throw Failure("Cannot watch " + root, WindowsErrorText(error));
  }
}

TreeWatch::~TreeWatch() {
  system_->Close();
  CloseHandle(system_->event);
}

size_t TreeWatch::WaitForChanges(std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
  System& system = *system_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t counted = 0;
  for (;;) {
    if (system.folder != INVALID_HANDLE_VALUE && WaitForSingleObject(system.event, 0) == WAIT_OBJECT_0) {
      counted += system.Take();
    }
    if (counted > 0 || stop) return counted;
    const auto now = std::chrono::steady_clock::now();
    if (now - system.last_root_try >= kRootRetry) {
      system.last_root_try = now;
      if (system.folder == INVALID_HANDLE_VALUE) {
        if (system.Open() == 0) return 1;
      } else if (IdentityOf(system.root) != system.root_identity) {
        // The root was moved away or removed: it is looked for again.
        system.Close();
        return 1;
      }
    }
    if (now >= deadline) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    const DWORD slice = static_cast<DWORD>(std::min<long long>(left, kSliceMs)) + 1;
    if (system.folder != INVALID_HANDLE_VALUE) {
      WaitForSingleObject(system.event, slice);
    } else {
      Sleep(slice);
    }
  }
}

}  // namespace kestrix
