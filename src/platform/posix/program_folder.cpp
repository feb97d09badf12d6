// SPDX-License-Identifier: MIT
// The program folder on POSIX: the folder of /proc/self/exe.
#include "platform/program_folder.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/failure.hpp"

namespace kestrix {

std::string ProgramFolder() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) throw Failure(FileErrorText(errno));
    if (static_cast<size_t>(length) < buffer.size()) {
      std::string path(buffer.data(), static_cast<size_t>(length));
      return path.substr(0, path.rfind('/') + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace kestrix
