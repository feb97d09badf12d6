#include "platform/atomic_file.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

// What the atomic file does the same on every system: gathering small writes
// in one buffer. Opening, writing through, syncing and renaming are the
// system's (atomic_file_posix.cpp, atomic_file_windows.cpp).

namespace kestrix {

bool AtomicFile::Write(const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
  while (size > 0) {
    if (buffered_ == 0 && size >= kBufferSize) return WriteThrough(bytes, size);
    const size_t part = std::min(size, kBufferSize - buffered_);
    std::memcpy(buffer_.get() + buffered_, bytes, part);
    buffered_ += part;
    bytes += part;
    size -= part;
    if (buffered_ == kBufferSize && !Flush()) return false;
  }
  return true;
}

bool AtomicFile::Flush() {
  const size_t size = buffered_;
  buffered_ = 0;
  return WriteThrough(buffer_.get(), size);
}

}  // namespace kestrix
