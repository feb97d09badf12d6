// SPDX-License-Identifier: MIT
// The work folder's lock on Windows: a named mutex named after the folder's volume and index.
#include <windows.h>

#include <cstdio>

#include "platform/directory_listing.hpp"
#include "platform/failure.hpp"
#include "platform/folder_lock.hpp"
#include "platform/windows/wide_path.hpp"

namespace kestrix {

// A folder cannot be locked on this system the way flock does on POSIX, and a
// handle kept open on it would stop the run from removing it at its end. The
// lock is a named mutex instead, named after the folder's volume and index on
// it: every process that locks the same folder, under whatever path, asks for
// the same mutex, and the system lets it go when the process ends.
FolderLock::FolderLock(const std::string& folder) {
  const std::wstring path = WidePath(folder);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    throw FileFailure(ErrnoFromWindowsError(GetLastError()), folder);
  }
  const auto identity = IdentityOf(folder);
  if (!identity || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) throw FileFailure(ENOTDIR, folder);
  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0], L"Local\\kestrix-work-folder-%llx-%llx",
                static_cast<unsigned long long>(identity->device),
                static_cast<unsigned long long>(identity->inode));
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
  if (mutex == nullptr) throw FileFailure(ErrnoFromWindowsError(GetLastError()), folder);
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    throw Failure("The work folder " + folder + " is in use by another run");
  }
  mutex_ = mutex;
}

FolderLock::~FolderLock() {
  if (mutex_ != nullptr) {
    ReleaseMutex(static_cast<HANDLE>(mutex_));
    CloseHandle(static_cast<HANDLE>(mutex_));
  }
}

}  // namespace kestrix
