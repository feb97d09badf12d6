// SPDX-License-Identifier: MIT
// The confined folder on Windows: paths walked by name, every folder on the way checked,
// names the system would read otherwise refused, and files staged, then moved into place.
#include "platform/confined_folder.hpp"

#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/failure.hpp"
#include "platform/windows/wide_path.hpp"

// This system has no openat: paths below the folder are walked by name, and
// every folder on the way is checked to be a real folder, not a link or a
// junction, before anything is made in it. Names that this system would read
// as something else than a plain name in the folder (a device such as "CON",
// a stream after ":", characters it does not allow, a trailing dot or blank
// that it would drop) are refused.

namespace kestrix {

namespace {


bool IsDeviceName(const std::string& name) {
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : kDevices) {
    if (stem == device) return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

// Why `name` cannot be a file or folder name here, or "" when it can.
std::string RefusalOf(const std::string& name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 32 || std::string_view("<>:\"|?*\\").find(c) != std::string_view::npos) {
      return "\"" + name + "\" holds a character that this system does not allow in a name";
    }
  }
  if (name.back() == '.' || name.back() == ' ') return "\"" + name + "\" ends in a dot or a blank";
  if (IsDeviceName(name)) return "\"" + name + "\" is the name of a device";
  return "";
}

DWORD AttributesOf(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

bool IsRealFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

constexpr size_t kNone = static_cast<size_t>(-1);

// Walks from `root` through the first `count` of `parts`, making the folders
// that are missing when `made_from` is given (set to the index of the first
// one made here); none of them may be a link, a junction or a file. Every
// part is checked to be a plain name. Throws
// Failure("Cannot create <display>: <reason>").
std::wstring MakeFolders(const std::wstring& root, const std::vector<std::string>& parts, size_t count,
                         const std::string& display, size_t* made_from) {
  std::wstring folder = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (const std::string refusal = RefusalOf(parts[i]); !refusal.empty()) {
      throw Failure("Cannot create " + display + ": " + refusal);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    folder += L"\\" + Widen(parts[i]);
    if (made_from != nullptr) {
      if (CreateDirectoryW(folder.c_str(), nullptr)) {
        if (*made_from == kNone) *made_from = i;
      } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
        throw Failure("Cannot create " + display + ": " + WindowsErrorText(GetLastError()));
      }
    }
    const DWORD attributes = AttributesOf(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      throw Failure("Cannot create " + display + ": " + WindowsErrorText(GetLastError()));
    }
    if (!IsRealFolder(attributes)) {
      throw Failure("Cannot create " + display + ": a file or link stands where a folder belongs on the way");
    }
  }
  return folder;
}


}  // namespace

std::string NameRefusal(const std::string& name) { return RefusalOf(name); }

ConfinedFolder::ConfinedFolder(const std::string& path) : path_(path) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(Widen(path)), error);
  const DWORD attributes = AttributesOf(WidePath(path));
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const std::string reason = error ? error.message() : WindowsErrorText(ERROR_DIRECTORY);
    throw Failure("Cannot create folder " + path + ": " + reason);
  }
  descriptor_ = 0;
}

ConfinedFolder::~ConfinedFolder() = default;

PathKind ConfinedFolder::Inspect(const std::string& relative) const {
  const std::vector<std::string> parts = SplitRelativePath(relative);
  for (const std::string& part : parts) {
    if (!RefusalOf(part).empty()) return PathKind::kBlocked;
  }
  std::wstring path = WidePath(path_);
  for (size_t i = 0; i < parts.size(); ++i) {
    path += L"\\" + Widen(parts[i]);
    const DWORD attributes = AttributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::kMissing
                                                                            : PathKind::kBlocked;
    }
    if (i + 1 < parts.size()) {
      if (!IsRealFolder(attributes)) return PathKind::kBlocked;
      continue;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::kOther;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::kFolder : PathKind::kFile;
  }
  return PathKind::kBlocked;
}

FileSystemRoom RoomAt(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path existing = path.empty() ? fs::path(L".") : fs::path(Widen(path));
  while (!fs::exists(existing, error) && existing.has_relative_path()) {
    existing = existing.has_parent_path() && existing.parent_path() != existing ? existing.parent_path() : L".";
  }
  FileSystemRoom room;
  const std::wstring folder = WidePath(Narrow(fs::absolute(existing, error).wstring())) + L"\\";
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return room;
  room.free_bytes = available.QuadPart;
  // The cluster: the unit in which the file system hands out room.
  wchar_t volume[MAX_PATH + 1];
  DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, clusters = 0;
  if (GetVolumePathNameW(folder.c_str(), volume, MAX_PATH + 1) &&
      GetDiskFreeSpaceW(volume, &sectors_per_cluster, &bytes_per_sector, &free_clusters, &clusters) &&
      sectors_per_cluster * bytes_per_sector != 0) {
    room.block_size = static_cast<uint64_t>(sectors_per_cluster) * bytes_per_sector;
  }
  return room;
}

void ConfinedFolder::RemoveLeftTemporaries(const std::string& relative) const {
  std::wstring folder = WidePath(path_);
  for (const std::string& part : SplitRelativePath(relative)) {
    if (!RefusalOf(part).empty()) return;
    folder += L"\\" + Widen(part);
    if (!IsRealFolder(AttributesOf(folder))) return;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*.kx*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  const std::string folder_path = Narrow(folder);
  do {
    RemoveLeftOwnFile(folder_path, Narrow(found.cFileName));
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// Without openat the folders are held by their paths: FolderOf() walks to
// the item's folder, checking every one on the way, and keeps its path in
// `folder_path`; the descriptors of the POSIX form are not used here.
std::wstring StagedFiles::NameOf(StagedName name, const char* suffix) const {
  return L".kx" + std::to_wstring(process_id_) + L"-" + std::to_wstring(name.number) + Widen(suffix);
}

std::wstring StagedFiles::TargetOf(const Item& item) { return item.folder_path + L"\\" + Widen(item.Name()); }

int StagedFiles::FolderOf(Item& item, bool create) {
  const std::string folder_path = item.FolderPath();
  const std::vector<std::string> parts = folder_path.empty() ? std::vector<std::string>() : SplitRelativePath(folder_path);
  const std::string display = (item.folder ? "folder " : "file ") + DisplayOf(item);
  if (!item.folder) {
    // The file's own name is checked with the folders on the way.
    std::vector<std::string> all = parts;
    all.push_back(item.Name());
    item.folder_path = WalkNotingMade(item, create, [&](size_t* made_from) {
      return MakeFolders(WidePath(folder_.path()), all, parts.size(), display, made_from);
    });
  } else {
    item.folder_path = WalkNotingMade(item, create, [&](size_t* made_from) {
      return MakeFolders(WidePath(folder_.path()), parts, parts.size(), display, made_from);
    });
  }
  return 0;
}

// FolderOf has put the folder's path in the item when it was planned.
void StagedFiles::WriteFile(size_t number, const std::function<void(const Sink&)>& fill, const FileStamp& stamp,
                            FolderCache&) {
  Item& item = items_[number];
  const std::string display = DisplayOf(item);
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    // A name taken already (left by a process of the same number) gets another.
    if (attempt > 0) item.temporary = NewName();
    file = CreateFileW((item.folder_path + L"\\" + NameOf(item.temporary, ".tmp")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    item.temporary.clear();
    throw Failure("Cannot create file " + display + ": " + WindowsErrorText(error));
  }
  struct Closer {
    HANDLE handle;
    ~Closer() {
      if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
  } closer{file};
  fill([&](const char* data, size_t size) {
    while (size > 0) {
      const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
      DWORD written = 0;
      if (!::WriteFile(file, data, wanted, &written, nullptr) || written == 0) {
        throw Failure("Cannot write file " + display + ": " + WindowsErrorText(GetLastError()));
      }
      data += written;
      size -= written;
    }
  });
  if (stamp.modified) {
    // FILETIME counts 100 ns steps since 1601.
    const uint64_t ticks = (static_cast<uint64_t>(*stamp.modified) + 11644473600ull) * 10000000ull;
    const FILETIME modified{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    if (!SetFileTime(file, nullptr, nullptr, &modified)) {
      throw Failure("Cannot write file " + display + ": " + WindowsErrorText(GetLastError()));
    }
  }
  // On disk before it is moved into place, so that a crash never leaves a
  // target with missing bytes.
  const bool flushed = FlushFileBuffers(file) != 0;
  const DWORD flush_error = GetLastError();
  closer.handle = INVALID_HANDLE_VALUE;
  if (!CloseHandle(file) || !flushed) {
    throw Failure("Cannot write file " + display + ": " + WindowsErrorText(flushed ? GetLastError() : flush_error));
  }
}

void StagedFiles::PlaceFile(Item& item, int, std::vector<std::pair<size_t, StagedName>>& backups) {
  const auto refuse = [&](const std::string& reason) {
    throw Failure("Cannot create file " + DisplayOf(item) + ": " + reason);
  };
  const std::wstring target = TargetOf(item);
  const DWORD attributes = AttributesOf(target);
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && overwrite_ == Overwrite::kNo) refuse(SystemErrorText(EEXIST));
  const bool replacing = exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (replacing) {
    // The file replaced is kept under another name until everything is in
    // place, as a second link to it (a copy where the volume has no links),
    // so that its own name holds it until the move below replaces it in one
    // step: the name never goes missing, whenever the run is killed.
    const StagedName backup = NewName();
    const std::wstring aside = item.folder_path + L"\\" + NameOf(backup, ".old");
    if (!CreateHardLinkW(aside.c_str(), target.c_str(), nullptr) &&
        !CopyFileExW(target.c_str(), aside.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
      refuse(WindowsErrorText(GetLastError()));
    }
    backups.emplace_back(IndexOf(item), backup);
    // A read-only file would refuse to be replaced.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
  }
  // Only the file set aside above is moved over. Without
  // MOVEFILE_REPLACE_EXISTING the move fails when the target exists, so
  // nothing that appeared there in the meantime is replaced.
  if (!MoveFileExW((item.folder_path + L"\\" + NameOf(item.temporary, ".tmp")).c_str(), target.c_str(),
                   MOVEFILE_WRITE_THROUGH | (replacing ? MOVEFILE_REPLACE_EXISTING : 0))) {
    refuse(WindowsErrorText(GetLastError()));
  }
  item.temporary.clear();
  item.placed = true;
}

void StagedFiles::Commit(const std::function<void()>& before_placing) {
  try {
    if (before_placing) before_placing();
    for (Item& item : items_) {
      FolderOf(item, false);
      if (!item.folder) PlaceFile(item, 0, backups_);
    }
  } catch (...) {
    UndoAll();
    throw;
  }
  committed_ = true;
  for (const auto& [index, backup] : backups_) {
    DeleteFileW((items_[index].folder_path + L"\\" + NameOf(backup, ".old")).c_str());
  }
}

// Undoing an item by paths: its temporary file, the file placed and the one it
// replaced go first, then the folders made for it, deepest first, while empty.
void StagedFiles::Undo(const Item& item) const {
  if (!item.folder && !item.folder_path.empty()) {
    const std::wstring target = TargetOf(item);
    if (!item.temporary.empty()) DeleteFileW((item.folder_path + L"\\" + NameOf(item.temporary, ".tmp")).c_str());
    if (const StagedName backup = BackupOf(item); !backup.empty()) {
      // The replaced file takes its name back in one step; when it was never
      // replaced, its second name goes.
      const std::wstring aside = item.folder_path + L"\\" + NameOf(backup, ".old");
      if (item.placed) {
        MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
      } else {
        DeleteFileW(aside.c_str());
      }
    } else if (item.placed) {
      DeleteFileW(target.c_str());
    }
  }
  const size_t made_from = MadeFrom(item);
  if (made_from == kNone) return;
  const std::string folder_path = item.FolderPath();
  const std::vector<std::string> parts = SplitRelativePath(folder_path);
  std::wstring folder = WidePath(folder_.path());
  std::vector<std::wstring> made;
  for (size_t i = 0; i < parts.size(); ++i) {
    folder += L"\\" + Widen(parts[i]);
    if (i >= made_from) made.push_back(folder);
  }
  for (size_t i = made.size(); i-- > 0;) {
    const DWORD attributes = AttributesOf(made[i]);
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;  // never made: a failure on the way
    if (!IsRealFolder(attributes) || !RemoveDirectoryW(made[i].c_str())) return;
  }
}

}  // namespace kestrix
