// Ahead of windows.h, whose CreateFile macro would rename the member.
#include "platform/confined_folder.hpp"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "platform/failure.hpp"
#include "platform/wide_path_windows.hpp"

// windows.h names CreateFileW so; the member of the same name is ours.
#undef CreateFile

// This system has no openat: paths below the folder are walked by name, and
// every folder on the way is checked to be a real folder, not a link or a
// junction, before anything is made in it. Names that this system would read
// as something else than a plain name in the folder (a device such as "CON",
// a stream after ":", characters it does not allow, a trailing dot or blank
// that it would drop) are refused.

namespace kestrix {

namespace {

std::atomic<unsigned> temporary_counter{0};

std::vector<std::string> SplitPath(const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    parts.push_back(relative.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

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

class WindowsConfinedFile : public ConfinedFile {
 public:
  WindowsConfinedFile(std::wstring folder, std::wstring name, std::string display)
      : folder_(std::move(folder)), name_(std::move(name)), display_(std::move(display)) {
    for (int attempt = 0; attempt < 100 && file_ == INVALID_HANDLE_VALUE; ++attempt) {
      temporary_ = L".kx" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(temporary_counter++) +
                   L".tmp";
      file_ = CreateFileW((folder_ + L"\\" + temporary_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file_ == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file_ == INVALID_HANDLE_VALUE) Refuse(GetLastError());
  }
  ~WindowsConfinedFile() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    if (!committed_) DeleteFileW((folder_ + L"\\" + temporary_).c_str());
  }
  WindowsConfinedFile(const WindowsConfinedFile&) = delete;
  WindowsConfinedFile& operator=(const WindowsConfinedFile&) = delete;

  void Write(const char* data, size_t size) override {
    while (size > 0) {
      const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
      DWORD written = 0;
      if (!WriteFile(file_, data, wanted, &written, nullptr) || written == 0) throw Failure("Stream write error");
      data += written;
      size -= written;
    }
  }

  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists,
  // so nothing that appeared there in the meantime is replaced.
  void Commit(Overwrite overwrite) override {
    HANDLE file = file_;
    file_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(file)) throw Failure("Stream write error");
    const DWORD flags = overwrite == Overwrite::kYes ? MOVEFILE_REPLACE_EXISTING : 0;
    if (!MoveFileExW((folder_ + L"\\" + temporary_).c_str(), (folder_ + L"\\" + name_).c_str(), flags)) {
      Refuse(GetLastError());
    }
    committed_ = true;
  }

 private:
  [[noreturn]] void Refuse(DWORD error) const {
    throw Failure("Cannot create file " + display_ + ": " + WindowsErrorText(error));
  }

  std::wstring folder_;
  std::wstring name_;
  std::string display_;
  std::wstring temporary_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  bool committed_ = false;
};

// Walks to the folder that holds the last of `parts`, making the folders on
// the way; none of them may be a link, a junction or a file.
std::wstring MakeFolders(const std::wstring& root, const std::vector<std::string>& parts, size_t count,
                         const std::string& display) {
  std::wstring folder = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (const std::string refusal = RefusalOf(parts[i]); !refusal.empty()) {
      throw Failure("Cannot create " + display + ": " + refusal);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    folder += L"\\" + Widen(parts[i]);
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      throw Failure("Cannot create " + display + ": " + WindowsErrorText(GetLastError()));
    }
    if (!IsRealFolder(AttributesOf(folder))) {
      throw Failure("Cannot create " + display + ": \"" + parts[i] + "\" on the way is not a folder");
    }
  }
  return folder;
}

}  // namespace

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
  const std::vector<std::string> parts = SplitPath(relative);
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

std::unique_ptr<ConfinedFile> ConfinedFolder::CreateFile(const std::string& relative) const {
  const std::vector<std::string> parts = SplitPath(relative);
  const std::string display = "file " + path_ + "/" + relative;
  std::wstring folder = MakeFolders(WidePath(path_), parts, parts.size() - 1, display);
  return std::make_unique<WindowsConfinedFile>(std::move(folder), Widen(parts.back()), path_ + "/" + relative);
}

void ConfinedFolder::CreateFolder(const std::string& relative) const {
  const std::vector<std::string> parts = SplitPath(relative);
  MakeFolders(WidePath(path_), parts, parts.size(), "folder " + path_ + "/" + relative);
}

}  // namespace kestrix
