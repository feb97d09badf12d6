// SPDX-License-Identifier: MIT
// Bytes read from a block of memory, with the same bounds check as a file's.
#include "platform/byte_source.hpp"

#include <cstring>

#include "platform/failure.hpp"

namespace kestrix {

void MemoryByteSource::ReadAt(uint64_t position, void* buffer, size_t size) const {
  if (position > size_ || size > size_ - position) throw Failure("Stream read error");
  if (size > 0) std::memcpy(buffer, data_ + position, size);
}

}  // namespace kestrix
