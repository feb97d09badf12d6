// SPDX-License-Identifier: MIT
// The atomic file on Windows: the temporary file beside the target, written through a C runtime
// descriptor over a wide-character handle, and put in place with ReplaceFileW or a move.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/atomic_file.hpp"
#include "platform/directory_listing.hpp"
#include "platform/failure.hpp"
#include "platform/windows/wide_path.hpp"

namespace kestrix {

namespace {

std::atomic<unsigned> temporary_counter{0};

std::string TemporaryName(const std::string& target) {
  return target + ".kx" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(temporary_counter++) +
         ".tmp";
}

// A target that exists must be a file we may write over, as if it were opened
// for writing in place: not a folder, not read-only.
// Returns 0 when the target is missing or a file we may write over, or the
// errno that opening it for writing would give.
int ReplaceError(const std::wstring& target) {
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : ErrnoFromWindowsError(error);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
  return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? EACCES : 0;
}

}  // namespace

TemporaryPlace TemporaryPlaceOf(const std::string& target) {
  const size_t cut = target.find_last_of("/\\") + 1;
  return {target.substr(0, cut), target.substr(cut) + ".kx"};
}

void RemoveLeftTemporaries(const std::string&) {}

// A file that a living process holds open cannot be deleted here, and the
// process named must be gone, so a living run's file stays.
bool RemoveLeftOwnFile(const std::string& folder, const std::string& name) {
  const auto owner = static_cast<DWORD>(OwnFileOwner(name));
  if (owner == 0 || owner == GetCurrentProcessId()) return false;
  const std::wstring path = WidePath((folder.empty() ? std::string(".") : folder) + "\\" + name);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  return ProcessIsGone(owner) && DeleteFileW(path.c_str()) != 0;
}

// The descriptor is a C runtime one over a handle of the wide-character
// calls, so that the writes are those of every other system.
AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
  if (target_.empty()) throw Failure("Cannot create file " + target_, ENOENT);
  if (const int error_number = ReplaceError(WidePath(target_)); error_number != 0) {
    throw Failure("Cannot create file " + target_, error_number);
  }
  int error_number = EIO;
  for (int attempt = 0; attempt < 100 && descriptor_ < 0; ++attempt) {
    temporary_ = TemporaryName(target_);
    HANDLE handle = CreateFileW(WidePath(temporary_).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS) {
        error_number = ErrnoFromWindowsError(error);
        break;
      }
      continue;
    }
    descriptor_ = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (descriptor_ < 0) {
      CloseHandle(handle);
      break;
    }
  }
  if (descriptor_ < 0) throw Failure("Cannot create file " + target_, error_number);
}

// Windows flushes the file at Commit only.
class AtomicFile::GrowingFlush {};

bool AtomicFile::FinishGrowingFlush() { return true; }

AtomicFile::~AtomicFile() {
  if (descriptor_ >= 0) close(descriptor_);
  CloseExisting();
  if (!committed_) DeleteFileW(WidePath(temporary_).c_str());
}

// The target is read with every sharing allowed, so that it can be replaced
// later, and with the right to set its times.
void AtomicFile::KeepIfUnchanged() {
  HANDLE handle = CreateFileW(WidePath(target_).c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      (existing_ = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_RDONLY)) < 0) {
    CloseHandle(handle);
  }
}

void AtomicFile::TouchExisting() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  SetFileTime(reinterpret_cast<HANDLE>(_get_osfhandle(existing_)), nullptr, nullptr, &now);
}

void AtomicFile::ReserveNow(uint64_t size) {
  if (size == 0) return;
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor_));
  SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation);
}

namespace {

// An OVERLAPPED that makes a read or write of a synchronous handle start at
// `position`.
OVERLAPPED At(uint64_t position) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(position);
  where.OffsetHigh = static_cast<DWORD>(position >> 32);
  return where;
}

}  // namespace

bool AtomicFile::WriteThrough(const char* bytes, size_t size) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor_));
  while (size > 0) {
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    OVERLAPPED where = At(position_);
    if (!WriteFile(handle, bytes, wanted, &written, &where) || written == 0) {
      error_number_ = ErrnoFromWindowsError(GetLastError());
      return false;
    }
    bytes += written;
    size -= written;
    position_ += written;
  }
  return true;
}

bool AtomicFile::ReadWritten(uint64_t position, char* bytes, size_t size) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor_));
  while (size > 0) {
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD got = 0;
    OVERLAPPED where = At(position);
    if (!ReadFile(handle, bytes, wanted, &got, &where)) {
      error_number_ = ErrnoFromWindowsError(GetLastError());
      return false;
    }
    if (got == 0) {
      error_number_ = EIO;
      return false;
    }
    bytes += got;
    size -= got;
    position += got;
  }
  return true;
}

bool AtomicFile::CutWritten(uint64_t size) {
  if (const int error_number = _chsize_s(descriptor_, static_cast<long long>(size)); error_number != 0) {
    error_number_ = error_number;
    return false;
  }
  return true;
}

bool AtomicFile::ExistingIsStillTarget() const {
  const std::optional<FileIdentity> open = ExistingIdentity();
  return open && open == IdentityOf(target_);
}

std::optional<FileIdentity> AtomicFile::ExistingIdentity() const { return IdentityOfOpenFile(_get_osfhandle(existing_)); }

bool AtomicFile::SeekExisting(uint64_t position) {
  return _lseeki64(existing_, static_cast<long long>(position), SEEK_SET) == static_cast<long long>(position);
}

// An existing target is replaced with ReplaceFileW, which keeps what the
// system knows of it (its security and attributes); a new one is moved into
// place. Either way the target is never missing or half-written.
void AtomicFile::DropTemporary() { DeleteFileW(WidePath(temporary_).c_str()); }

void AtomicFile::PlaceTemporary() {
  // The bytes reach the disk before the name does, so that a crash leaves
  // either the old file or the whole new one.
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor_)))) {
    error_number_ = ErrnoFromWindowsError(GetLastError());
    throw Failure(WriteErrorText());
  }
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (close(descriptor) != 0) {
    error_number_ = errno;
    throw Failure(WriteErrorText());
  }
  const std::wstring temporary = WidePath(temporary_);
  const std::wstring target = WidePath(target_);
  bool placed = false;
  if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    placed = ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                          nullptr) != 0;
  }
  if (!placed) placed = MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  if (!placed) throw Failure("Cannot create file " + target_, ErrnoFromWindowsError(GetLastError()));
  committed_ = true;
}

}  // namespace kestrix
