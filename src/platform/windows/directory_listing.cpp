// SPDX-License-Identifier: MIT
// Listing a folder on Windows: FindFirstFileExW and FindNextFileW, the attributes translated,
// in the one fixed order.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/directory_listing.hpp"
#include "platform/windows/wide_path.hpp"

namespace kestrix {

namespace {

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "*" and "?" as in the system's own wildcards, letter case ignored as its
// file systems do.
bool MatchesFrom(const char* name, const char* pattern) {
  for (; *pattern != '\0'; ++pattern, ++name) {
    if (*pattern == '*') {
      for (const char* rest = name;; ++rest) {
        if (MatchesFrom(rest, pattern + 1)) return true;
        if (*rest == '\0') return false;
      }
    }
    if (*name == '\0') return false;
    if (*pattern != '?' && UpperAscii(*pattern) != UpperAscii(*name)) return false;
  }
  return *name == '\0';
}

// Opens a file or folder for its identity alone: no access is asked for, and
// backup semantics let a folder be opened. Links are followed.
HANDLE OpenForIdentity(const std::wstring& path) {
  return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::optional<FileIdentity> IdentityOfHandle(HANDLE handle, DWORD* attributes = nullptr) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) return std::nullopt;
  if (attributes != nullptr) *attributes = information.dwFileAttributes;
  return FileIdentity{information.dwVolumeSerialNumber,
                      (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

bool IsNotFound(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_CANT_RESOLVE_FILENAME;
}

DirectoryEntry DescribeEntry(const std::wstring& folder, const WIN32_FIND_DATAW& found) {
  DirectoryEntry entry;
  entry.name = Narrow(found.cFileName);
  const DWORD flags = found.dwFileAttributes;
  if (flags & FILE_ATTRIBUTE_HIDDEN) entry.attributes |= kAttributeHidden;
  if (flags & FILE_ATTRIBUTE_DIRECTORY) {
    entry.attributes |= kAttributeDirectory;
    if (flags & FILE_ATTRIBUTE_SYSTEM) entry.attributes |= kAttributeSystem;
  }
  // Bit 3 is the volume-label flag of the old file systems; no listing of
  // this system sets it, but one that does is honoured.
  if (flags & 0x8) entry.attributes |= kAttributeVolumeLabel;
  HANDLE handle = OpenForIdentity(folder + L"\\" + found.cFileName);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A link that leads nowhere is no file at all.
    entry.attributes |= kAttributeSystem;
    if (!IsNotFound(error)) {
      entry.error = ErrnoFromWindowsError(error);
    } else if (flags & FILE_ATTRIBUTE_REPARSE_POINT) {
      entry.leads_nowhere = true;
    }
    return entry;
  }
  DWORD target_flags = 0;
  if (const auto identity = IdentityOfHandle(handle, &target_flags)) entry.identity = *identity;
  CloseHandle(handle);
  // A link counts as what it leads to.
  if (flags & FILE_ATTRIBUTE_REPARSE_POINT) {
    entry.is_link = true;
    entry.attributes &= ~unsigned{kAttributeDirectory};
    if (target_flags & FILE_ATTRIBUTE_DIRECTORY) entry.attributes |= kAttributeDirectory;
  }
  return entry;
}

}  // namespace

bool MatchesPattern(const std::string& name, const std::string& pattern) {
  if (pattern == "*.*" || pattern == "*") return true;
  return MatchesFrom(name.c_str(), pattern.c_str());
}

bool ListedBefore(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const auto left = static_cast<unsigned char>(UpperAscii(a[i]));
    const auto right = static_cast<unsigned char>(UpperAscii(b[i]));
    if (left != right) return left < right;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::string ResolvedPath(const std::string& path) {
  HANDLE handle = OpenForIdentity(WidePath(path));
  if (handle == INVALID_HANDLE_VALUE) return "";
  std::wstring resolved(32768, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(handle, resolved.data(), static_cast<DWORD>(resolved.size()),
                                                 FILE_NAME_NORMALIZED);
  CloseHandle(handle);
  if (length == 0 || length >= resolved.size()) return "";
  resolved.resize(length);
  // "\\?\C:\..." names a drive path; "\\?\UNC\server\..." a share.
  if (resolved.starts_with(L"\\\\?\\UNC\\")) {
    resolved = L"\\" + resolved.substr(7);
  } else if (resolved.starts_with(L"\\\\?\\")) {
    resolved = resolved.substr(4);
  }
  return Narrow(resolved.c_str());
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  HANDLE handle = OpenForIdentity(WidePath(path));
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  const auto identity = IdentityOfHandle(handle);
  CloseHandle(handle);
  return identity;
}

std::optional<FileIdentity> IdentityOfOpenFile(intptr_t handle) {
  return IdentityOfHandle(reinterpret_cast<HANDLE>(handle));
}

// Every entry's identity is read on Windows, so any name may be the file's.
std::string SoleNameOf(const std::string&) { return ""; }

// The folder is held open (a C runtime descriptor over its handle) and also
// kept by its whole path, which the listing and the folders below it use:
// this system opens names relative to a path, not to an open folder. That
// the path still leads to the folder that was opened, the walk checks with
// the identity.
OpenFolder OpenFolder::At(const OpenFolder* parent, const std::string& name) {
  OpenFolder folder;
  std::wstring path = WidePath(parent != nullptr ? parent->path_ + "\\" + name : name);
  while (path.size() > 7 && path.back() == L'\\' && path[path.size() - 2] != L':') path.pop_back();
  HANDLE handle = OpenForIdentity(path);
  if (handle == INVALID_HANDLE_VALUE) {
    folder.error_ = ErrnoFromWindowsError(GetLastError());
    return folder;
  }
  DWORD attributes = 0;
  const auto identity = IdentityOfHandle(handle, &attributes);
  if (!identity || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    folder.error_ = identity ? ENOTDIR : EIO;
    CloseHandle(handle);
    return folder;
  }
  folder.descriptor_ = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
  if (folder.descriptor_ < 0) {
    folder.error_ = EMFILE;
    CloseHandle(handle);
    return folder;
  }
  folder.identity_ = *identity;
  // Kept without the "\\?\" prefix, so that a name joined to it later
  // (".." included) is resolved again by WidePath.
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    path = L"\\\\" + path.substr(8);
  } else if (path.starts_with(L"\\\\?\\")) {
    path = path.substr(4);
  }
  folder.path_ = Narrow(path);
  return folder;
}

int ListFolder(const OpenFolder& folder, std::vector<DirectoryEntry>& entries, const FileIdentityWanted&) {
  if (!folder.is_open()) return EBADF;
  const std::wstring path = WidePath(folder.path());
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : ErrnoFromWindowsError(error);
  }
  int error = 0;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(DescribeEntry(path, found));
  } while (FindNextFileW(search, &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) error = ErrnoFromWindowsError(GetLastError());
  FindClose(search);
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return ListedBefore(a.name, b.name); });
  return error;
}

namespace {

// Whether `path`, with its links resolved, lies below `root_resolved`.
bool LeadsBelow(const std::string& path, const std::string& root_resolved) {
  const std::string resolved = ResolvedPath(path);
  if (resolved.empty()) return true;  // the open that follows says why
  return !root_resolved.empty() && resolved.starts_with(root_resolved) &&
         (resolved.size() == root_resolved.size() || root_resolved.back() == '\\' ||
          resolved[root_resolved.size()] == '\\');
}

std::string PathBelow(const OpenFolder& root, const std::string& relative) {
  std::string path = root.path() + "\\" + relative;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

}  // namespace

OpenFolder OpenFolder::Beneath(const OpenFolder& root, const std::string& relative, const std::string& root_resolved) {
  const std::string path = PathBelow(root, relative);
  if (!LeadsBelow(path, root_resolved)) {
    OpenFolder folder;
    folder.error_ = EXDEV;
    return folder;
  }
  return At(nullptr, path);
}

OpenFolder OpenFolder::AtWithoutLinks(const OpenFolder& parent, const std::string& name) { return At(&parent, name); }

// This system opens files by path: the whole path is opened by name, and with
// confinement where it leads is looked at first.
FileBelow OpenFileBelow(const OpenFolder& root, const std::string& relative, bool confine,
                        const std::string& root_resolved) {
  if (!root.is_open()) return {-1, root.error() != 0 ? root.error() : EBADF};
  const std::string path = PathBelow(root, relative);
  if (confine && !LeadsBelow(path, root_resolved)) return {-1, EXDEV};
  const int descriptor = _wopen(WidePath(path).c_str(), _O_RDONLY | _O_BINARY);
  if (descriptor < 0) return {-1, errno};
  return {descriptor, 0};
}

}  // namespace kestrix
