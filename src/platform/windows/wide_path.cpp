// SPDX-License-Identifier: MIT
// Paths and text between the core and the Windows API (UTF-8 and UTF-16, whole "\\?\" paths),
// Windows' error codes as errno values and texts, and whether a process has ended.
#include "platform/windows/wide_path.hpp"

#include <cerrno>
#include <vector>

namespace kestrix {

// The first conversion call has no output buffer and only returns the length needed; the second
// fills a string of exactly that size. Passing the byte count instead of -1 keeps embedded NULs
// and leaves no terminator in the result. Empty text returns early because the API treats a zero
// length as an error.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

std::wstring WidePath(const std::string& path) {
  std::wstring wide = Widen(path);
  // Tested before the slashes are turned, so a path already in this form comes back unchanged.
  if (wide.starts_with(L"\\\\?\\")) return wide;
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.empty()) return wide;
  std::vector<wchar_t> whole(wide.size() + MAX_PATH);
  for (;;) {
    // On success the result excludes the terminator; when the buffer is too small it is the size
    // needed including it. Only a result below the buffer size therefore means the path was
    // written, and otherwise the loop grows the buffer and asks again.
    const DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(whole.size()), whole.data(), nullptr);
    // On failure the path goes back with its slashes turned but without the prefix.
    if (length == 0) return wide;
    if (length < whole.size()) {
      wide.assign(whole.data(), length);
      break;
    }
    whole.resize(length + 1);
  }
  // "\\server\share\..." becomes "\\?\UNC\server\share\...".
  if (wide.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + wide.substr(2);
  // For example, "C:/a/../b" arrives here as "C:\b" and leaves as "\\?\C:\b".
  return L"\\\\?\\" + wide;
}

int ErrnoFromWindowsError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return EINVAL;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    // Codes without a case of their own become a general I/O error, never 0.
    default:
      return EIO;
  }
}

std::string WindowsErrorText(DWORD error) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, hence
  // the cast and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 as they are, since
  // no arguments are passed.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 ? std::wstring(buffer, length) : L"error " + std::to_wstring(error);
  if (buffer != nullptr) LocalFree(buffer);
  // Full stops go too, so a caller can put the text inside a sentence of its own.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  return Narrow(text);
}

bool ProcessIsGone(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // An invalid parameter means no process has this id; any other failure, such as denied access,
  // counts as still running.
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  // An ended process can still be opened while someone holds a handle to it, so its signalled
  // state decides; the zero timeout makes this a poll.
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

}  // namespace kestrix
