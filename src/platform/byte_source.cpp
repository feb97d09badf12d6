// SPDX-License-Identifier: MIT
// Sources of bytes: a block of memory, and an open file read at any position.
#include "platform/byte_source.hpp"

#include <cstring>

#include "platform/directory_listing.hpp"
#include "platform/failure.hpp"

namespace kestrix {

namespace {

class FileByteSource : public ByteSource {
 public:
  explicit FileByteSource(file_source_system::OpenedFile file) : file_(file) {}
  ~FileByteSource() override { file_source_system::Close(file_.handle); }
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;

  uint64_t Size() const override { return file_.size; }

  std::optional<FileIdentity> Identity() const override { return IdentityOfOpenFile(file_.handle); }

  void ReadAt(uint64_t position, void* buffer, size_t size) const override {
    if (position > file_.size || size > file_.size - position) throw Failure("Stream read error");
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
      const size_t got = file_source_system::ReadSomeAt(file_.handle, position, bytes, size);
      // A file that shrank since it was opened ends early: that is a read error too.
      if (got == 0) throw Failure("Stream read error");
      bytes += got;
      size -= got;
      position += got;
    }
  }

 private:
  file_source_system::OpenedFile file_;
};

}  // namespace

void MemoryByteSource::ReadAt(uint64_t position, void* buffer, size_t size) const {
  if (position > size_ || size > size_ - position) throw Failure("Stream read error");
  if (size > 0) std::memcpy(buffer, data_ + position, size);
}

std::unique_ptr<ByteSource> OpenFileByteSource(const std::string& path) {
  return std::make_unique<FileByteSource>(file_source_system::Open(path));
}

}  // namespace kestrix
