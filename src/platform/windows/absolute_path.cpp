// SPDX-License-Identifier: MIT
// Making a path absolute on Windows, by the system's own rule (GetFullPathNameW).
#include "platform/absolute_path.hpp"

#include <vector>

#include "platform/windows/wide_path.hpp"

namespace kestrix {

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  const std::wstring wide = Widen(path);
  // The system's rule makes "D:\media", "\media", "D:media" and "media"
  // whole without looking at the disk; it leaves "\\server\share" and
  // "\\?\" paths as they are.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return path;
    if (length < buffer.size()) return Narrow(std::wstring(buffer.data(), length));
    buffer.resize(length + 1);
  }
}

std::string SystemSpelling(const std::string& path) {
  std::string spelled = path;
  for (char& c : spelled) {
    if (c == '/') c = '\\';
  }
  return spelled;
}

}  // namespace kestrix
