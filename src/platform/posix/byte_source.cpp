// SPDX-License-Identifier: MIT
// A file as a byte source on POSIX: a regular file read with pread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/byte_source.hpp"
#include "platform/failure.hpp"

namespace kestrix {

namespace {

class FileByteSource : public ByteSource {
 public:
  FileByteSource(int descriptor, uint64_t size) : descriptor_(descriptor), size_(size) {}
  ~FileByteSource() override { close(descriptor_); }
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;

  uint64_t Size() const override { return size_; }

  void ReadAt(uint64_t position, void* buffer, size_t size) const override {
    if (position > size_ || size > size_ - position) throw Failure("Stream read error");
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
      const ssize_t got = pread(descriptor_, bytes, size, static_cast<off_t>(position));
      if (got < 0 && errno == EINTR) continue;
      // A file that shrank since it was opened ends early: that is a read error too.
      if (got <= 0) throw Failure("Stream read error");
      bytes += got;
      size -= static_cast<size_t>(got);
      position += static_cast<uint64_t>(got);
    }
  }

 private:
  int descriptor_;
  uint64_t size_;
};

}  // namespace

std::unique_ptr<ByteSource> OpenFileByteSource(const std::string& path) {
  // Opened without blocking, so that a FIFO or a device given as the file is
  // refused at once instead of waiting for a writer that never comes.
  const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) throw Failure("Cannot open file " + path + ": " + SystemErrorText(errno));
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(descriptor);
    throw Failure("Cannot open file " + path + ": " +
                  (S_ISDIR(status.st_mode) ? "it is a folder" : "it is not a regular file"));
  }
  // Reads of a regular file never block; the flag goes only for tidiness.
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  return std::make_unique<FileByteSource>(descriptor, static_cast<uint64_t>(status.st_size));
}

}  // namespace kestrix
