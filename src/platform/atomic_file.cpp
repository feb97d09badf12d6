#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/failure.hpp"

// What the atomic file does the same on every system: gathering small writes
// in one buffer, and comparing them with the target's bytes while they agree.
// Opening, writing through, syncing and renaming are the system's
// (atomic_file_posix.cpp, atomic_file_windows.cpp).

namespace kestrix {

bool AtomicFile::Write(const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
  while (size > 0) {
    if (buffered_ == 0 && size >= kBufferSize) return Put(bytes, size);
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
  return Put(buffer_.get(), size);
}

void AtomicFile::Reserve(uint64_t size) {
  if (existing_ >= 0) {
    reserve_later_ = size;
  } else {
    ReserveNow(size);
  }
}

bool AtomicFile::Put(const char* bytes, size_t size) {
  if (existing_ >= 0) {
    if (SameAsExisting(bytes, size)) return true;
    if (!StopComparing()) return false;
  }
  return WriteThrough(bytes, size);
}

int64_t AtomicFile::ReadExisting(char* buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    const auto got = read(existing_, buffer + total, static_cast<unsigned>(std::min<size_t>(size - total, kBufferSize)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(total);
}

bool AtomicFile::SameAsExisting(const char* bytes, size_t size) {
  if (!existing_buffer_) existing_buffer_ = std::make_unique<char[]>(kBufferSize);
  const uint64_t agreed = agreed_;
  const uint32_t agreed_crc = agreed_crc_;
  while (size > 0) {
    const size_t part = std::min(size, kBufferSize);
    if (ReadExisting(existing_buffer_.get(), part) != static_cast<int64_t>(part) ||
        std::memcmp(existing_buffer_.get(), bytes, part) != 0) {
      // Only whole writes count as agreed: this one is written afresh.
      agreed_ = agreed;
      agreed_crc_ = agreed_crc;
      return false;
    }
    agreed_crc_ = libdeflate_crc32(agreed_crc_, bytes, part);
    agreed_ += part;
    bytes += part;
    size -= part;
  }
  return true;
}

bool AtomicFile::StopComparing() {
  if (reserve_later_ > 0) ReserveNow(std::exchange(reserve_later_, 0));
  uint32_t crc = 0;
  bool same = lseek(existing_, 0, SEEK_SET) == 0;
  for (uint64_t done = 0; same && done < agreed_;) {
    const auto part = static_cast<size_t>(std::min<uint64_t>(kBufferSize, agreed_ - done));
    if (ReadExisting(existing_buffer_.get(), part) != static_cast<int64_t>(part)) {
      same = false;
      break;
    }
    crc = libdeflate_crc32(crc, existing_buffer_.get(), part);
    if (!WriteThrough(existing_buffer_.get(), part)) {
      CloseExisting();
      return false;
    }
    done += part;
  }
  CloseExisting();
  if (!same || crc != agreed_crc_) throw Failure(target_ + " changed during the run");
  return true;
}

bool AtomicFile::KeepTarget() {
  if (existing_ < 0) return false;
  char probe = 0;
  if (ReadExisting(&probe, 1) == 0) {
    TouchExisting();
    CloseExisting();
    kept_ = true;
    return true;
  }
  if (!StopComparing()) throw Failure(WriteErrorText());
  return false;
}

void AtomicFile::CloseExisting() {
  if (existing_ >= 0) close(existing_);
  existing_ = -1;
  existing_buffer_.reset();
}

}  // namespace kestrix
