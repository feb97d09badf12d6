// SPDX-License-Identifier: MIT
// Reading a file at any position on POSIX: open without blocking, pread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/byte_source.hpp"
#include "platform/failure.hpp"

namespace kestrix::file_source_system {

OpenedFile Open(const std::string& path) {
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
  return {descriptor, static_cast<uint64_t>(status.st_size)};
}

size_t ReadSomeAt(intptr_t handle, uint64_t position, void* buffer, size_t size) {
  for (;;) {
    const ssize_t got = pread(static_cast<int>(handle), buffer, size, static_cast<off_t>(position));
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
}

void Close(intptr_t handle) { close(static_cast<int>(handle)); }

}  // namespace kestrix::file_source_system
