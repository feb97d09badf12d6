// SPDX-License-Identifier: MIT
#pragma once

// Bytes that can be read at any position: an open file, or a block of memory.
// Readers of containers and packages take their bytes from one of these, so
// that the same code serves a file on disk and a block handed over by a game
// or a fuzzer, and so that no read can reach past the end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_identity.hpp"

namespace kestrix {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // The number of bytes; fixed for the life of the object.
  virtual uint64_t Size() const = 0;

  // Copies `size` bytes from `position` into `buffer`. Throws
  // Failure("Stream read error") when the range is not wholly inside the
  // source or the bytes cannot be read. Not shared between threads.
  virtual void ReadAt(uint64_t position, void* buffer, size_t size) const = 0;

  // The `size` bytes at `position` where they lie, for a source in memory;
  // nullptr for any other source or a range not wholly inside.
  virtual const uint8_t* Data(uint64_t /*position*/, size_t /*size*/) const { return nullptr; }
  // Which file the source reads, for a source that is a file; nothing for any
  // other source.
  virtual std::optional<FileIdentity> Identity() const { return std::nullopt; }
};

// A block of memory that the caller keeps alive and unchanged while the
// source is used.
class MemoryByteSource : public ByteSource {
 public:
  MemoryByteSource(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  uint64_t Size() const override { return size_; }
  void ReadAt(uint64_t position, void* buffer, size_t size) const override;
  const uint8_t* Data(uint64_t position, size_t size) const override {
    return position <= size_ && size <= size_ - position ? data_ + position : nullptr;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Opens the file at `path` for reading; its length is taken once, at the
// open, which never blocks. Throws Failure("Cannot open file <path>: <reason>")
// when it cannot be opened or is not a regular file (a folder, a FIFO, a
// device). The file stays open until the object goes.
std::unique_ptr<ByteSource> OpenFileByteSource(const std::string& path);

// The system's part of a file source, in platform/posix/ and platform/windows/.
namespace file_source_system {

struct OpenedFile {
  intptr_t handle;
  uint64_t size;
};
// Opens a regular file for reading, with the failures OpenFileByteSource
// names.
OpenedFile Open(const std::string& path);
// Reads up to `size` bytes at `position`: the number read, or 0 at the end of
// the file or on an error.
size_t ReadSomeAt(intptr_t handle, uint64_t position, void* buffer, size_t size);
void Close(intptr_t handle);

}  // namespace file_source_system

}  // namespace kestrix
