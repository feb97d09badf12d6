// The compression module "stravo.dll": writes one zip archive per add with
// libzip, deflating entries with libdeflate. The archive component loads it at
// run time from the program folder, looks up the six DZ_ entry points and
// releases it after the add.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/compression_module/deflate_source.hpp"
#include "platform/compression_module/stravo_interface.h"

#define KX_EXPORT extern "C" __attribute__((visibility("default")))

namespace stravo = kestrix::stravo;

namespace {

constexpr int32_t kVersion = 190;
constexpr int32_t kPrivateVersion = 1900;

std::atomic<bool> abort_requested{false};

std::string BareName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }

char AsciiUpper(char c) { return IsAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

bool EndsWithIgnoringCase(std::string_view name, std::string_view suffix) {
  if (suffix.size() > name.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) { return AsciiUpper(a) == AsciiUpper(b); });
}

bool IsStored(const KxZipCommand& command, std::string_view name) {
  for (uint32_t i = 0; i < command.store_suffix_count; ++i) {
    if (EndsWithIgnoringCase(name, command.store_suffixes[i])) return true;
  }
  return false;
}

// Collects what the module has to say about single files, one line each.
class Messages {
 public:
  explicit Messages(const KxZipCommand& command) : command_(command) {
    if (command_.message != nullptr && command_.message_size > 0) command_.message[0] = '\0';
  }
  void Add(const std::string& line) {
    text_ += text_.empty() ? line : "\n" + line;
    if (command_.message == nullptr || command_.message_size == 0) return;
    const size_t length = std::min(text_.size(), command_.message_size - 1);
    std::memcpy(command_.message, text_.data(), length);
    command_.message[length] = '\0';
  }

 private:
  const KxZipCommand& command_;
  std::string text_;
};

// One listed file, open for reading, with what fstat said of it.
struct ListedFile {
  int descriptor = -1;
  struct stat status {};
};

// Opens one listed file for reading. A file that does not exist is passed
// over without a word; one that exists but cannot be read is reported.
// Returns false in both cases.
bool OpenListedFile(const char* path, Messages& messages, ListedFile& file) {
  file.descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (file.descriptor < 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      messages.Add(std::string("Cannot read ") + path + ": " + std::strerror(errno));
    }
    return false;
  }
  if (fstat(file.descriptor, &file.status) != 0 || !S_ISREG(file.status.st_mode)) {
    close(file.descriptor);
    file.descriptor = -1;
    messages.Add(std::string("Cannot read ") + path + ": not a regular file");
    return false;
  }
  return true;
}

// The source of one entry. Files small enough to hold in memory are deflated
// by libdeflate, which is more than twice as fast as zlib at the same level
// and packs a little tighter; stored entries and larger files are streamed
// through libzip, so that memory stays bounded whatever the file's size.
// Takes over the file's descriptor, also when it fails.
zip_source_t* MakeSource(zip_t* archive, stravo::DeflateContext& deflate, const ListedFile& file,
                         bool stored, uint64_t whole_file_limit) {
  const auto size = static_cast<uint64_t>(file.status.st_size);
  if (!stored && size <= whole_file_limit) {
    stravo::WholeFile whole;
    whole.descriptor = file.descriptor;
    whole.size = size;
    whole.mtime = file.status.st_mtime;
    whole.mode = file.status.st_mode;
    return stravo::MakeWholeFileSource(deflate, whole, zip_get_error(archive));
  }
  FILE* stream = fdopen(file.descriptor, "rb");
  if (stream == nullptr) {
    close(file.descriptor);
    return nullptr;
  }
  zip_source_t* source = zip_source_filep(archive, stream, 0, -1);
  if (source == nullptr) fclose(stream);
  return source;
}

// Adds one file under its bare name. Returns false when libzip refused it.
bool AddFile(zip_t* archive, const KxZipCommand& command, stravo::DeflateContext& deflate,
             const ListedFile& file, const std::string& name, uint64_t whole_file_limit) {
  const bool stored = IsStored(command, name);
  zip_source_t* source = MakeSource(archive, deflate, file, stored, whole_file_limit);
  if (source == nullptr) return false;
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    return false;
  }
  // A source that deflated its entry already declares the method itself.
  const bool streamed = stored || static_cast<uint64_t>(file.status.st_size) > whole_file_limit;
  if (!streamed) return true;
  const zip_int32_t method = stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  const zip_uint32_t level = stored ? 0 : static_cast<zip_uint32_t>(command.compression_level);
  return zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, level) == 0;
}

// The largest file the add deflates in memory: the command may lower the
// module's own limit, never raise it.
uint64_t WholeFileLimit(const KxZipCommand& command) {
  if (command.whole_file_limit == 0) return stravo::kLargestWholeFile;
  return std::min<uint64_t>(command.whole_file_limit, stravo::kLargestWholeFile);
}

int32_t ZipExec(const KxZipCommand& command) {
  if (command.version != KX_ZIP_COMMAND_VERSION || command.archive_path == nullptr) {
    return KX_RESULT_INVALID_STRUCTURE;
  }
  Messages messages(command);
  int error_code = 0;
  zip_t* archive = zip_open(command.archive_path, ZIP_CREATE, &error_code);
  if (archive == nullptr) {
    messages.Add(std::string("Cannot open archive ") + command.archive_path);
    return error_code == ZIP_ER_MEMORY ? KX_RESULT_NO_MEMORY : KX_RESULT_EXCEPTION;
  }
  const uint64_t whole_file_limit = WholeFileLimit(command);
  // The sources refer to it until libzip frees them, in zip_close or
  // zip_discard, both of which come before it goes.
  stravo::DeflateContext deflate(command.compression_level);
  int32_t added = 0;
  for (uint32_t i = 0; i < command.file_count; ++i) {
    if (abort_requested.exchange(false)) {
      zip_discard(archive);
      return KX_RESULT_ABORTING;
    }
    ListedFile file;
    if (!OpenListedFile(command.files[i], messages, file)) continue;
    if (!AddFile(archive, command, deflate, file, BareName(command.files[i]), whole_file_limit)) {
      messages.Add(std::string("Cannot add ") + command.files[i] + ": " + zip_strerror(archive));
      zip_discard(archive);
      return KX_RESULT_EXCEPTION;
    }
    ++added;
  }
  if (zip_close(archive) != 0) {
    messages.Add(std::string("Cannot write ") + command.archive_path + ": " + zip_strerror(archive));
    zip_discard(archive);
    return KX_RESULT_EXCEPTION;
  }
  return added;
}

}  // namespace

KX_EXPORT int32_t DZ_ZipExec(const KxZipCommand* command) {
  if (command == nullptr) return KX_RESULT_INVALID_STRUCTURE;
  try {
    return ZipExec(*command);
  } catch (const std::bad_alloc&) {
    return KX_RESULT_NO_MEMORY;
  } catch (...) {
    return KX_RESULT_EXCEPTION;
  }
}

KX_EXPORT int32_t DZ_UnzExec(const void*) { return KX_RESULT_INVALID_STRUCTURE; }

KX_EXPORT int32_t DZ_Version(void) { return kVersion; }

KX_EXPORT int32_t DZ_PrivVersion(void) { return kPrivateVersion; }

KX_EXPORT int32_t DZ_Abort(void) {
  abort_requested = true;
  return 0;
}

KX_EXPORT const char* DZ_Path(void) { return "stravo.dll"; }
