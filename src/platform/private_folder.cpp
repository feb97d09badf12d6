// SPDX-License-Identifier: MIT
// What the private work folder reads the same on every system: the process id that a
// private folder's name carries.
#include "platform/private_folder.hpp"

#include <climits>

namespace kestrix {

long PrivateFolderOwner(const std::string& name, const std::string& prefix) {
  if (!name.starts_with(prefix)) return 0;
  const std::string rest = name.substr(prefix.size());
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 10 || rest.size() != dash + 7) return 0;
  for (size_t i = 0; i < dash; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return 0;
  }
  const long long pid = std::stoll(rest.substr(0, dash));
  return pid > 0 && pid <= INT_MAX ? static_cast<long>(pid) : 0;
}

}  // namespace kestrix
