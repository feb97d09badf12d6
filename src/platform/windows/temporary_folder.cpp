// SPDX-License-Identifier: MIT
// The temporary folder on Windows: TMPDIR, else the user's temporary folder (GetTempPathW).
#include <windows.h>

#include <cstdlib>

#include "platform/temporary_folder.hpp"
#include "platform/windows/wide_path.hpp"

namespace kestrix {

std::string TemporaryFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir) return tmpdir;
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  std::wstring folder(buffer, length > MAX_PATH ? 0 : length);
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder.empty() ? "." : Narrow(folder);
}

}  // namespace kestrix
