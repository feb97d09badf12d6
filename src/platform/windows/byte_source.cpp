// SPDX-License-Identifier: MIT
// Reading a file at any position on Windows: CreateFileW and ReadFile with an
// offset.
#include <windows.h>

#include "platform/byte_source.hpp"
#include "platform/failure.hpp"
#include "platform/windows/wide_path.hpp"

namespace kestrix::file_source_system {

// Opens a file for reading and hands back its handle as an integer, with its size; that handle
// then goes to ReadSomeAt for reads at any position, and in the end to Close. No state is kept
// between calls, so the holder of the handle must close it, once.
OpenedFile Open(const std::string& path) {
  HANDLE handle = CreateFileW(WidePath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Saved first, since GetFileAttributesW below can overwrite the last error.
    const DWORD error = GetLastError();
    // A folder cannot be opened so at all: say what it is, as on POSIX.
    const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    throw Failure("Cannot open file " + path + ": " +
                  (folder ? std::string("it is a folder") : SystemErrorText(ErrnoFromWindowsError(error))));
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    throw Failure("Cannot open file " + path + ": it is a folder");
  }
  const uint64_t size = (uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  return {reinterpret_cast<intptr_t>(handle), size};
}

// Starts at the position given, not where the last read ended. Returns 0 both at the end of the
// file and when the read fails.
size_t ReadSomeAt(intptr_t handle, uint64_t position, void* buffer, size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(position);
  at.OffsetHigh = static_cast<DWORD>(position >> 32);
  // ReadFile takes a 32-bit count, so a size of 3 GiB asks for 1 GiB only.
  const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  return ReadFile(reinterpret_cast<HANDLE>(handle), buffer, wanted, &got, &at) ? got : 0;
}

void Close(intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace kestrix::file_source_system
