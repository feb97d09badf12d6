// SPDX-License-Identifier: MIT
// Loading a shared library on POSIX: dlopen and dlsym.
#include "platform/loadable_module.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

namespace kestrix::loadable_module {

// Finds a library file in a folder, then loads it; Load's handle serves Function until Release.
std::string FileIn(const std::string& directory, const char* file_name) {
  if (directory.empty()) return {};
  // "/opt/x//" gives "/opt/x/name"; "/" shrinks to nothing and gives "/name".
  std::string folder = directory;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  std::string path = folder + "/" + file_name;
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? path : std::string();
}

void* Load(const std::string& path, bool /*bare_name*/) {
  // RTLD_NOW makes unresolved functions fail here, not at their first call.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* Function(void* library, const char* name) { return dlsym(library, name); }

void Release(void* library) { dlclose(library); }

}  // namespace kestrix::loadable_module
