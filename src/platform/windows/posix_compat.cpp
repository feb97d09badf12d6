// SPDX-License-Identifier: MIT
// The Windows form of the POSIX calls declared in posix_compat.hpp.

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/windows/posix_compat.hpp"

extern "C" {

ssize_t pread(int descriptor, void* buffer, size_t size, off_t offset) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED overlapped{};
  const auto position = static_cast<uint64_t>(offset);
  overlapped.Offset = static_cast<DWORD>(position);
  overlapped.OffsetHigh = static_cast<DWORD>(position >> 32);
  const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(handle, buffer, wanted, &got, &overlapped)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(got);
}

void* mmap(void*, size_t size, int, int, int, off_t) {
  void* memory = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  return memory != nullptr ? memory : MAP_FAILED;
}

int munmap(void* address, size_t) { return VirtualFree(address, 0, MEM_RELEASE) ? 0 : -1; }

int madvise(void*, size_t, int) { return 0; }

char* mkdtemp(char* pattern) {
  static std::atomic<unsigned> counter{0};
  const size_t length = std::strlen(pattern);
  if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned value = GetCurrentProcessId() * 7919u + GetTickCount() + counter++ * 104729u;
    for (size_t i = length - 6; i < length; ++i) {
      pattern[i] = kDigits[value % 36];
      value /= 36;
    }
    if (_mkdir(pattern) == 0) return pattern;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

int faccessat(int, const char* path, int mode, int) { return _access(path, mode & (R_OK | W_OK)); }

#ifndef localtime_r
struct tm* localtime_r(const time_t* time, struct tm* result) {
  return localtime_s(result, time) == 0 ? result : nullptr;
}
#endif

#ifndef gmtime_r
struct tm* gmtime_r(const time_t* time, struct tm* result) {
  return gmtime_s(result, time) == 0 ? result : nullptr;
}
#endif

char* strerror_r(int error_number, char* buffer, size_t size) {
  strerror_s(buffer, size, error_number);
  return buffer;
}

// Visits a tree depth first with the callback; links are not followed, as
// FTW_PHYS asks. Only what removing a folder tree needs: the C runtime's
// remove() leaves folders, so a folder still there after its visit is
// removed here once it is empty.
int nftw(const char* path, int (*visit)(const char*, const struct stat*, int, struct FTW*), int, int) {
  namespace fs = std::filesystem;
  std::error_code error;
  const auto utf8 = [](const fs::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
  };
  const fs::path root(std::u8string(reinterpret_cast<const char8_t*>(path)));
  struct stat status {};
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    files.push_back(it->path());
  }
  // Deepest first, so that every folder comes after what it holds.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const std::string name = utf8(*it);
    FTW where{static_cast<int>(name.size() - utf8(it->filename()).size()), 1};
    const int type = fs::is_directory(fs::symlink_status(*it, error)) ? FTW_DP : FTW_F;
    const int result = visit(name.c_str(), &status, type, &where);
    if (type == FTW_DP) _rmdir(name.c_str());
    if (result != 0 && type != FTW_DP) return result;
  }
  FTW where{0, 0};
  visit(path, &status, FTW_DP, &where);
  return _rmdir(path) == 0 || errno == ENOENT ? 0 : -1;
}

namespace {

std::atomic<void (*)(int)> console_handler{nullptr};
std::atomic<bool> reset_after_one{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  void (*handler)(int) = console_handler.load();
  // Like SA_RESETHAND: after one call, the next Ctrl-C ends the program.
  if (reset_after_one) console_handler = nullptr;
  if (handler == nullptr) return FALSE;
  handler(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  return TRUE;
}

}  // namespace

int sigaction(int signal_number, const struct sigaction* action, struct sigaction* previous) {
  if (previous != nullptr) *previous = {console_handler.load(), 0};
  if (action == nullptr) return 0;
  if (signal_number != SIGINT && signal_number != SIGTERM) {
    errno = EINVAL;
    return -1;
  }
  static const bool installed = SetConsoleCtrlHandler(OnConsoleControl, TRUE) != 0;
  (void)installed;
  reset_after_one = (action->sa_flags & SA_RESETHAND) != 0;
  console_handler = action->sa_handler;
  return 0;
}

}  // extern "C"

#undef _stat64

// The programs write "\n" line ends on every system, so that their logs and
// listings are the same bytes on each; the C runtime would write "\r\n".
namespace {
const bool kBinaryStandardStreams = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();
}  // namespace

int kx_stat64(const char* path, struct kx_stat64* status) {
  std::wstring wide;
  const int size = static_cast<int>(std::strlen(path));
  wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, path, size, nullptr, 0)));
  MultiByteToWideChar(CP_UTF8, 0, path, size, wide.data(), static_cast<int>(wide.size()));
  // "C:" and "/" keep their delimiter; every other trailing one goes.
  while (wide.size() > 1 && (wide.back() == L'/' || wide.back() == L'\\') && wide[wide.size() - 2] != L':') {
    wide.pop_back();
  }
  return _wstat64(wide.c_str(), status);
}
