#include <windows.h>

#include <algorithm>

#include "platform/directory_listing.hpp"
#include "platform/wide_path_windows.hpp"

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

// Names compared after upper-casing the 26 ASCII letters, byte by byte as
// unsigned values; names equal so compared are ordered by their raw bytes.
// The same order as on every other system.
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

std::optional<FileIdentity> IdentityOfWide(const std::wstring& path) {
  // Backup semantics let a folder be opened; no access is asked for.
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(handle, &information) != 0;
  CloseHandle(handle);
  if (!known) return std::nullopt;
  return FileIdentity{information.dwVolumeSerialNumber,
                      (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

// The listing's flags from the file system's. A link or junction counts as
// what it leads to; one that leads nowhere counts as a system entry, which
// is never read, as on POSIX.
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
  const auto identity = IdentityOfWide(folder + L"\\" + found.cFileName);
  if (identity) {
    entry.identity = *identity;
  } else if (flags & FILE_ATTRIBUTE_REPARSE_POINT) {
    entry.attributes |= kAttributeSystem;
  }
  return entry;
}

}  // namespace

bool MatchesPattern(const std::string& name, const std::string& pattern) {
  if (pattern == "*.*" || pattern == "*") return true;
  return MatchesFrom(name.c_str(), pattern.c_str());
}

std::optional<FileIdentity> IdentityOf(const std::string& path) { return IdentityOfWide(WidePath(path)); }

DirectoryListing::DirectoryListing(const std::string& folder, std::string pattern, unsigned excluded)
    : pattern_(std::move(pattern)), excluded_(excluded) {
  std::wstring wide = WidePath(folder);
  while (wide.size() > 7 && wide.back() == L'\\') wide.pop_back();
  WIN32_FIND_DATAW found{};
  // The folder's own path is taken literally: the pattern is matched here,
  // not by the system, so that "[" or a wildcard in a folder name means itself.
  HANDLE search = FindFirstFileExW((wide + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (!MatchesPattern(Narrow(name), pattern_)) continue;
    DirectoryEntry entry = DescribeEntry(wide, found);
    if ((entry.attributes & excluded_) != 0) continue;
    entries_.push_back(std::move(entry));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(entries_.begin(), entries_.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return ListedBefore(a.name, b.name); });
}

DirectoryListing::~DirectoryListing() = default;

std::optional<DirectoryEntry> DirectoryListing::Next() {
  if (next_ >= entries_.size()) return std::nullopt;
  return std::move(entries_[next_++]);
}

}  // namespace kestrix
