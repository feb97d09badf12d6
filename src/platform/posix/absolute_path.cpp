// SPDX-License-Identifier: MIT
// Making a path absolute on POSIX: against $PWD where it names the working folder, else getcwd's.
#include "platform/absolute_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kestrix {

namespace {

bool SameFolder(const char* a, const char* b) {
  struct stat first {};
  struct stat second {};
  return stat(a, &first) == 0 && stat(b, &second) == 0 && S_ISDIR(first.st_mode) &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The working folder as the user's shell spells it, when it can be trusted.
std::string WorkingFolder() {
  const char* logical = std::getenv("PWD");
  if (logical != nullptr && logical[0] == '/' && SameFolder(logical, ".")) return logical;
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::string result = WorkingFolder();
  if (result.empty()) return path;
  // Parts are added one at a time; "." and empty parts name nothing. The
  // path's own trailing delimiter stays, as the user wrote it.
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(begin, end - begin);
    if (!part.empty() && part != ".") {
      if (!result.ends_with('/')) result += '/';
      result += part;
    }
    begin = end + 1;
  }
  if (path.ends_with('/') && !result.ends_with('/')) result += '/';
  return result;
}

std::string SystemSpelling(const std::string& path) { return path; }

}  // namespace kestrix
