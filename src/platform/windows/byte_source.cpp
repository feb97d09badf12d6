// SPDX-License-Identifier: MIT
// A file as a byte source on Windows: a regular file read with ReadFile at an offset.
#include <windows.h>

#include "platform/byte_source.hpp"
#include "platform/failure.hpp"
#include "platform/windows/wide_path.hpp"

namespace kestrix {

namespace {

class FileByteSource : public ByteSource {
 public:
  FileByteSource(HANDLE handle, uint64_t size) : handle_(handle), size_(size) {}
  ~FileByteSource() override { CloseHandle(handle_); }
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;

  uint64_t Size() const override { return size_; }

  void ReadAt(uint64_t position, void* buffer, size_t size) const override {
    if (position > size_ || size > size_ - position) throw Failure("Stream read error");
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(position);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
      const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
      DWORD got = 0;
      // A file that shrank since it was opened ends early: that is a read error too.
      if (!ReadFile(handle_, bytes, wanted, &got, &at) || got == 0) throw Failure("Stream read error");
      bytes += got;
      size -= got;
      position += got;
    }
  }

 private:
  HANDLE handle_;
  uint64_t size_;
};

}  // namespace

std::unique_ptr<ByteSource> OpenFileByteSource(const std::string& path) {
  HANDLE handle = CreateFileW(WidePath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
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
  return std::make_unique<FileByteSource>(handle, size);
}

}  // namespace kestrix
