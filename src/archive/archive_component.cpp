// SPDX-License-Identifier: MIT
// The archive component's adds: the destination checked, the compression module loaded
// once and called, and what it answers turned into messages, error codes and file results.
#include "archive/archive_component.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <sstream>
#include <utility>

#include "archive/compression_module_loader.hpp"
#include "platform/failure.hpp"

namespace kestrix {

namespace {

constexpr int kCompressionLevel = 9;
constexpr uint64_t kSmallestArchive = 22;  // an empty zip: its end record alone
constexpr uint64_t kFourGiB = uint64_t{1} << 32;
constexpr size_t kMessageSize = 4096;

// Error codes the component records, beside the module's negative results.
constexpr int kErrorLoad = -100;
constexpr int kErrorDestination = -101;
constexpr int kErrorWrite = -102;
constexpr int kErrorOpen = -103;
constexpr int kErrorBusy = -104;

class BusyGuard {
 public:
  explicit BusyGuard(bool& busy) : busy_(busy) { busy_ = true; }
  ~BusyGuard() { busy_ = false; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  bool& busy_;
};

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// 0 when the archive file can be written (created in its folder, or written
// when it exists), otherwise errno. Asks the system for the rights instead of
// creating and deleting a file: that probe cost as much as a small package.
// `folder_checked` says that the archive's folder was found writable just
// before, which a new archive then needs no second look for; `known_new`
// that the archive file does not exist.
int WriteAccessError(const std::string& path, bool folder_checked, bool known_new) {
  if (!known_new) {
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return IsFolder(path) ? EISDIR : 0;
    if (errno != ENOENT) return errno;
  }
  if (folder_checked) return 0;
  const std::string folder = FolderOf(path);
  if (faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return 0;
  return errno;
}

std::string ModuleResultText(int result) {
  switch (result) {
    case KX_RESULT_USER_CANCELLED:
      return "DLL Error - User Cancelled";
    case KX_RESULT_ABORTING:
      return "DLL Error - Aborting";
    case KX_RESULT_EXCEPTION:
      return "DLL Error - Exception in handler ";
    case KX_RESULT_NO_MEMORY:
      return "DLL Error - Not enough memory";
    case KX_RESULT_INVALID_STRUCTURE:
      return "DLL Error - Invalid structure";
    default:
      return "critical DLL Error " + std::to_string(result);
  }
}

ListedFileResult ToListedFileResult(int32_t result) {
  switch (result) {
    case KX_FILE_ADDED:
      return ListedFileResult::kAdded;
    case KX_FILE_UNREADABLE:
      return ListedFileResult::kUnreadable;
    case KX_FILE_CHANGED:
      return ListedFileResult::kChanged;
    default:
      return ListedFileResult::kMissing;
  }
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

const std::vector<std::string>& StoredSuffixes() {
  static const std::vector<std::string> suffixes = {
      ".gif", ".z",   ".zip", ".zoo", ".arc", ".lzh",  ".arj", ".taz", ".tgz", ".lha",    ".rar",
      ".ace", ".cab", ".gz",  ".gzip", ".jar", ".exe", ".7zp", ".wmv", ".wma", ".dvr-ms"};
  return suffixes;
}

ArchiveComponent::ArchiveComponent(MessageSink sink) : sink_(std::move(sink)) {}

ArchiveComponent::~ArchiveComponent() = default;

void ArchiveComponent::SetDllDirectory(std::string directory) {
  dll_directory_ = std::move(directory);
  module_.reset();
}

int ArchiveComponent::Fail(MessageKind kind, const std::string& text, int code) {
  if (sink_) sink_(kind, text);
  return code;
}

void ArchiveComponent::ReadArchiveSize() {
  zip_file_size_ = 0;
  zip_file_length_ = 0;
  struct stat status {};
  if (stat(zip_file_name_.c_str(), &status) != 0) return;
  const auto length = static_cast<uint64_t>(status.st_size);
  zip_file_length_ = length;
  if (length >= kSmallestArchive && length < kFourGiB) zip_file_size_ = static_cast<uint32_t>(length);
}

void ArchiveComponent::SetNewZipFileName(const std::string& path) {
  if (busy_) return;
  zip_file_name_ = path;
  zip_file_size_ = 0;
  zip_file_length_ = 0;
  archive_is_new_ = true;
}

void ArchiveComponent::SetZipFileName(const std::string& path) {
  if (busy_) return;
  BusyGuard guard(busy_);
  zip_file_name_ = path;
  zip_file_size_ = 0;
  zip_file_length_ = 0;
  archive_is_new_ = false;
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return;
  int error_code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error_code);
  if (archive == nullptr) {
    if (error_code == ZIP_ER_OPEN || error_code == ZIP_ER_READ) {
      Fail(MessageKind::kNotice, "Zip file could not be opened", kErrorOpen);
    }
    Fail(MessageKind::kError, "This archive is not a valid Zip archive", kErrorOpen);
    return;
  }
  zip_discard(archive);
  ReadArchiveSize();
}

int ArchiveComponent::CheckDestination(bool archive_is_new) {
  // A run adds thousands of archives to one folder: the folder is looked at
  // again only when the last add's folder was another one or failed.
  const std::string folder = FolderOf(zip_file_name_);
  const bool folder_checked = folder == checked_folder_;
  checked_folder_.clear();
  if (!folder_checked && !IsFolder(folder.empty() ? "." : folder)) {
    return Fail(MessageKind::kError, "Destination directory '" + folder + "' must exist!",
                kErrorDestination);
  }
  if (const int error_number = WriteAccessError(zip_file_name_, folder_checked, archive_is_new);
      error_number != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "%X", static_cast<unsigned>(error_number));
    return Fail(MessageKind::kError,
                "Cannot write to " + zip_file_name_ + " <" + code + ":" +
                    SystemErrorText(error_number) + ">",
                kErrorWrite);
  }
  checked_folder_ = folder;
  return 0;
}

int ArchiveComponent::Add() {
  if (busy_) return kErrorBusy;
  BusyGuard guard(busy_);
  file_messages_.clear();
  file_results_.clear();
  archive_write_error_ = 0;
  archive_held_ = false;
  held_archive_.clear();
  // Named as new for this add only: the add may write it.
  const bool archive_is_new = std::exchange(archive_is_new_, false);
  if (const int error = CheckDestination(archive_is_new); error != 0) return error;

  // Loaded once and kept: loading it for every add cost more than deflating
  // a small file. Its failure is reported at every add all the same.
  if (module_ == nullptr) module_ = std::make_unique<CompressionModule>(dll_directory_);
  const CompressionModule& module = *module_;
  if (module.status() == ModuleLoadStatus::kNotLoaded) {
    return Fail(MessageKind::kError, "Failed to load " + module.path_tried(), kErrorLoad);
  }
  if (module.status() == ModuleLoadStatus::kOldOrCorrupt) {
    return Fail(MessageKind::kError, "Unable to load " + module.path_tried() + " - It is old or corrupt",
                kErrorLoad);
  }

  std::vector<const char*> files;
  for (const std::string& file : fspec_args_) files.push_back(file.c_str());
  static const std::vector<const char*> suffixes = [] {
    std::vector<const char*> texts;
    for (const std::string& suffix : StoredSuffixes()) texts.push_back(suffix.c_str());
    return texts;
  }();
  // What the module says of single files; it ends the text with a null.
  std::string& message = message_;
  if (message.size() != kMessageSize) message.assign(kMessageSize, '\0');
  message[0] = '\0';
  KxZipCommand command{};
  command.version = KX_ZIP_COMMAND_VERSION;
  command.archive_path = zip_file_name_.c_str();
  command.files = files.data();
  command.file_count = static_cast<uint32_t>(files.size());
  command.store_suffixes = suffixes.data();
  command.store_suffix_count = static_cast<uint32_t>(suffixes.size());
  command.compression_level = kCompressionLevel;
  command.message = message.data();
  command.message_size = message.size();
  command.whole_file_budget = whole_file_budget_;
  command.archive_is_new = archive_is_new ? 1 : 0;
  if (!fspec_descriptors_.empty() && fspec_descriptors_.size() == files.size()) {
    command.descriptors = fspec_descriptors_.data();
  }
  std::vector<int32_t> results(files.size(), KX_FILE_MISSING);
  command.file_results = results.data();
  int32_t archive_error = 0;
  command.archive_error = &archive_error;
  if (stop_check_) {
    command.should_stop = [](void* check) {
      return static_cast<int32_t>((*static_cast<std::function<bool()>*>(check))() ? 1 : 0);
    };
    command.stop_context = &stop_check_;
  }

  if (admit_) {
    command.take_archive = [](void* context, const void* bytes, uint64_t size) {
      auto* component = static_cast<ArchiveComponent*>(context);
      // No exception may cross into the module: without the memory to hold
      // the archive, the module writes its file as usual. The copy comes
      // before the admission, which cannot be taken back.
      try {
        component->held_archive_.assign(static_cast<const char*>(bytes), static_cast<size_t>(size));
      } catch (const std::bad_alloc&) {
        component->held_archive_ = std::string();
        return int32_t{1};
      }
      if (!component->admit_(size)) {
        component->held_archive_ = std::string();
        return int32_t{1};
      }
      component->archive_held_ = true;
      return int32_t{0};
    };
    command.take_context = this;
  }

  const int32_t result = module.entry_points().zip_exec(&command);
  fspec_args_.clear();
  fspec_descriptors_.clear();
  if (message[0] != '\0') file_messages_ = SplitLines(message.c_str());
  for (const int32_t file_result : results) file_results_.push_back(ToListedFileResult(file_result));
  // An add that failed as a whole says nothing of its files, unless one of
  // them changed while it was read, which is what made it fail.
  if (result < 0 && std::find(file_results_.begin(), file_results_.end(), ListedFileResult::kChanged) ==
                        file_results_.end()) {
    file_results_.clear();
  }
  if (result > 0 && archive_held_) {
    zip_file_length_ = held_archive_.size();
    zip_file_size_ = zip_file_length_ >= kSmallestArchive && zip_file_length_ < kFourGiB
                         ? static_cast<uint32_t>(zip_file_length_)
                         : 0;
  } else if (result > 0) {
    ReadArchiveSize();
  }
  if (result == KX_RESULT_WRITE_FAILED) {
    archive_write_error_ = archive_error != 0 ? archive_error : EIO;
    return kErrorWrite;
  }
  if (result < 0) return Fail(MessageKind::kError, ModuleResultText(result), result);
  return 0;
}

}  // namespace kestrix
