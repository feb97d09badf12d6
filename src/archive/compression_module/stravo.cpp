// SPDX-License-Identifier: MIT
// The compression module "stravo.dll": writes one zip archive per add with
// libzip, deflating entries with libdeflate. The archive component loads it at
// run time from the program folder, looks up the six DZ_ entry points and
// keeps it for the adds of its worker's stage.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/compression_module/deflate_source.hpp"
#include "archive/compression_module/entry_metadata.hpp"
#include "archive/compression_module/stravo_interface.h"
#include "archive/compression_module/zip_entry_times.hpp"

#ifdef _WIN32
#define KX_EXPORT extern "C" __declspec(dllexport)
#else
#define KX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace stravo = kestrix::stravo;

namespace {

constexpr int32_t kVersion = 190;
constexpr int32_t kPrivateVersion = 1900;

std::atomic<bool> abort_requested{false};
std::mutex open_mutex;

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

// One listed file, open for reading, with what fstat said of it. A file read
// whole keeps its descriptor here until the archive is written, which then
// also tells whether the file changed while it was read. A streamed file's
// descriptor goes to libzip, which closes it once it has read the file: such
// a file gets a second descriptor, `watch`, for that look.
struct ListedFile {
  int descriptor = -1;
  int watch = -1;
  bool streamed = false;
  struct stat status {};
  // The modification time that libzip is handed for the entry (no later
  // than SOURCE_DATE_EPOCH); the date and time fields that the entry holds
  // are set after libzip has written the archive (see zip_entry_times.hpp).
  time_t entry_time = 0;
};

// True when the file's size or modification time is no longer what it was
// when it was opened.
bool ChangedSinceOpened(const ListedFile& file) {
  struct stat now {};
  if (fstat(file.streamed ? file.watch : file.descriptor, &now) != 0) return true;
  return now.st_size != file.status.st_size || !stravo::SameModificationTime(now, file.status);
}

// Why the bytes the file yields are not as many as its stated size, or
// nullptr when they are: a file of /proc states 0 bytes and yields some, one
// of /sys states 4096 and yields a few, and the entry would hold what the
// size said, not what the file holds. Asked after the archive is written:
// a byte at the stated size, or none just before it.
const char* SizeMismatch(const ListedFile& file) {
  const int descriptor = file.streamed ? file.watch : file.descriptor;
  const off_t size = file.status.st_size;
  char byte = 0;
  if (pread(descriptor, &byte, 1, size) > 0) return "it yields more bytes than its stated size";
  if (size > 0 && pread(descriptor, &byte, 1, size - 1) != 1) return "it yields fewer bytes than its stated size";
  return nullptr;
}

// Whether an entry is streamed through libzip rather than deflated whole in
// memory: stored entries and files larger than `whole_file_limit`.
bool IsStreamed(const KxZipCommand& command, std::string_view name, uint64_t size, uint64_t whole_file_limit) {
  return IsStored(command, name) || size > whole_file_limit;
}

// Opens one listed file for reading. A file that does not exist is passed
// over without a word (KX_FILE_MISSING); one that exists but cannot be read is
// reported (KX_FILE_UNREADABLE). Returns KX_FILE_ADDED when the file is open.
int32_t OpenListedFile(const KxZipCommand& command, uint32_t index, uint64_t whole_file_limit,
                       Messages& messages, ListedFile& file) {
  const char* path = command.files[index];
  if (command.descriptors == nullptr) {
    // O_NONBLOCK: a FIFO that took a file's place must not make the add wait
    // for a writer for ever; the check below then refuses it.
    file.descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } else if (command.descriptors[index] >= 0) {
    // A copy of the caller's, which it keeps and closes.
#ifdef F_DUPFD_CLOEXEC
    file.descriptor = fcntl(command.descriptors[index], F_DUPFD_CLOEXEC, 0);
#else
    file.descriptor = dup(command.descriptors[index]);
#endif
  } else {
    errno = -command.descriptors[index];
  }
  if (file.descriptor < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return KX_FILE_MISSING;
    messages.Add(std::string("Cannot read ") + path + ": " + std::strerror(errno));
    return KX_FILE_UNREADABLE;
  }
  if (fstat(file.descriptor, &file.status) != 0 || !S_ISREG(file.status.st_mode)) {
    close(file.descriptor);
    file.descriptor = -1;
    messages.Add(std::string("Cannot read ") + path + ": not a regular file");
    return KX_FILE_UNREADABLE;
  }
  file.entry_time = stravo::StoredModificationTime(file.status.st_mtime);
  file.streamed =
      IsStreamed(command, BareName(path), static_cast<uint64_t>(file.status.st_size), whole_file_limit);
  if (!file.streamed) return KX_FILE_ADDED;
  file.watch = dup(file.descriptor);
  if (file.watch < 0) {
    messages.Add(std::string("Cannot read ") + path + ": " + std::strerror(errno));
    close(file.descriptor);
    file.descriptor = -1;
    return KX_FILE_UNREADABLE;
  }
  return KX_FILE_ADDED;
}

// The source of one entry. Files small enough to hold in memory are deflated
// by libdeflate, which is more than twice as fast as zlib at the same level
// and packs a little tighter; stored entries and larger files are streamed
// through libzip, so that memory stays bounded whatever the file's size.
// Takes over a streamed file's descriptor, also when it fails.
zip_source_t* MakeSource(zip_t* archive, stravo::DeflateContext& deflate, const ListedFile& file) {
  const auto size = static_cast<uint64_t>(file.status.st_size);
  if (!file.streamed) {
    stravo::WholeFile whole;
    whole.descriptor = file.descriptor;
    whole.size = size;
    whole.mtime = file.entry_time;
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
             const ListedFile& file, const std::string& name) {
  const bool stored = IsStored(command, name);
  zip_source_t* source = MakeSource(archive, deflate, file);
  if (source == nullptr) return false;
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    return false;
  }
  // The same time and attributes for every entry, however it was read: a
  // streamed source would bring the host's values.
  const auto entry = static_cast<zip_uint64_t>(index);
  if (zip_file_set_mtime(archive, entry, file.entry_time, 0) != 0 ||
      zip_file_set_external_attributes(archive, entry, 0, stravo::kEntryHostSystem,
                                        stravo::EntryAttributes(file.status.st_mode)) != 0) {
    return false;
  }
  // A source that deflated its entry already declares the method itself.
  if (!file.streamed) return true;
  const zip_int32_t method = stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  const zip_uint32_t level = stored ? 0 : static_cast<zip_uint32_t>(command.compression_level);
  return zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, level) == 0;
}

// The largest file the add deflates in memory, or less where the command
// lowers the limit. In-memory and streamed deflating give different bytes,
// so the limit is the same for every budget: a budget only makes an add wait
// until its buffers fit, never changes how a file is deflated.
uint64_t WholeFileLimit(const KxZipCommand& command) {
  const uint64_t largest = stravo::kLargestWholeFile;
  if (command.whole_file_limit == 0) return largest;
  return std::min<uint64_t>(command.whole_file_limit, largest);
}

// The files of one add that exist, open, with their entry names. Closes the
// descriptors that no source has taken over.
class OpenedFiles {
 public:
  explicit OpenedFiles(uint32_t listed_count) { files_.reserve(listed_count); }
  ~OpenedFiles() {
    for (const Opened& opened : files_) {
      if (opened.file.descriptor >= 0) close(opened.file.descriptor);
      if (opened.file.watch >= 0) close(opened.file.watch);
    }
  }
  OpenedFiles(const OpenedFiles&) = delete;
  OpenedFiles& operator=(const OpenedFiles&) = delete;

  void Add(const ListedFile& file, const char* path, uint32_t listed_index) {
    files_.push_back({file, path, listed_index});
  }
  uint32_t listed_index(size_t i) const { return files_[i].listed_index; }
  size_t count() const { return files_.size(); }
  ListedFile& file(size_t i) { return files_[i].file; }
  const char* path(size_t i) const { return files_[i].path; }
  uint64_t TotalSize() const {
    uint64_t total = 0;
    for (const Opened& opened : files_) total += static_cast<uint64_t>(opened.file.status.st_size);
    return total;
  }

 private:
  struct Opened {
    ListedFile file;
    const char* path;
    uint32_t listed_index;
  };
  std::vector<Opened> files_;
};

// Where libzip writes the archive. A new archive whose files are small is
// built in memory and written with one write: libzip's way with an archive
// file (a temporary file beside it, seeks back to every entry's header, a
// rename at the end) costs more system calls than deflating a small file.
// Larger archives, and archives that exist already and are added to, go
// through libzip's own file handling.
class ArchiveTarget {
 public:
  ArchiveTarget(const KxZipCommand& command, bool in_memory)
      : command_(command), path_(command.archive_path), in_memory_(in_memory) {}
  ~ArchiveTarget() {
    if (archive_ != nullptr) zip_discard(archive_);
    if (buffer_ != nullptr) zip_source_free(buffer_);
  }
  ArchiveTarget(const ArchiveTarget&) = delete;
  ArchiveTarget& operator=(const ArchiveTarget&) = delete;

  // The date and time fields of the entries the add writes.
  void SetEntryTimes(std::vector<stravo::EntryTime> times) { times_ = std::move(times); }

  // Opens the archive; nullptr on failure, with `error_code` set.
  zip_t* Open(int& error_code) {
    // One open at a time: libzip before 1.8 works out, on its first open in
    // the process, which operations a writable archive needs, in two
    // variables without a lock, and an open in another thread that reads them
    // between the two writes takes a new archive for read-only and fails.
    const std::lock_guard one_at_a_time(open_mutex);
    if (!in_memory_) {
      archive_ = zip_open(path_, ZIP_CREATE, &error_code);
      return archive_;
    }
    zip_error_t error;
    zip_error_init(&error);
    buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer_ != nullptr) {
      archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error);
      // Kept beyond zip_close, which writes the archive into it. A failed
      // open leaves the buffer to us alone.
      if (archive_ != nullptr) zip_source_keep(buffer_);
    }
    error_code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return archive_;
  }

  // Writes the archive. Returns false, with the reason in `messages`; when
  // the archive file itself could not be written, `write_error` gets the
  // system's error number (ENOSPC for a full disk).
  bool Close(Messages& messages, int& write_error) {
    zip_t* archive = archive_;
    if (zip_close(archive) != 0) {
      const zip_error_t* error = zip_get_error(archive);
      switch (zip_error_code_zip(error)) {
        case ZIP_ER_WRITE:
        case ZIP_ER_TMPOPEN:
        case ZIP_ER_RENAME:
        case ZIP_ER_CLOSE:
          write_error = zip_error_code_system(error) != 0 ? zip_error_code_system(error) : EIO;
          break;
        default:
          break;
      }
      messages.Add(std::string("Cannot write ") + path_ + ": " + zip_strerror(archive));
      return false;
    }
    archive_ = nullptr;
    if (in_memory_) return WriteBuffer(messages, write_error);
    if (stravo::StampEntryTimesInFile(path_, times_)) return true;
    write_error = EIO;
    messages.Add(std::string("Cannot write ") + path_ + ": the entry times could not be set");
    return false;
  }

 private:
  // Writes what libzip left in the buffer to the archive file; nothing when
  // the archive has no entry, as libzip writes no file for an empty archive.
  bool WriteBuffer(Messages& messages, int& write_error) {
    zip_stat_t stat;
    if (zip_source_stat(buffer_, &stat) != 0 || zip_source_open(buffer_) != 0) {
      messages.Add(std::string("Cannot write ") + path_ + ": " + zip_error_strerror(zip_source_error(buffer_)));
      return false;
    }
    std::string bytes(static_cast<size_t>(stat.size), '\0');
    const zip_int64_t got = zip_source_read(buffer_, bytes.data(), bytes.size());
    zip_source_close(buffer_);
    if (got != static_cast<zip_int64_t>(bytes.size())) {
      messages.Add(std::string("Cannot write ") + path_ + ": the archive could not be read back");
      return false;
    }
    if (bytes.empty()) return true;
    stravo::ArchiveInMemory archive(bytes);
    if (!stravo::StampEntryTimes(archive, times_)) {
      messages.Add(std::string("Cannot write ") + path_ + ": the entry times could not be set");
      return false;
    }
    // The caller may take the archive as it is, and no file is written.
    if (command_.take_archive != nullptr &&
        command_.take_archive(command_.take_context, bytes.data(), bytes.size()) == 0) {
      return true;
    }
    const int descriptor = open(path_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool written = descriptor >= 0;
    for (size_t done = 0; written && done < bytes.size();) {
      const ssize_t count = write(descriptor, bytes.data() + done, bytes.size() - done);
      if (count < 0 && errno == EINTR) continue;
      written = count > 0;
      if (written) done += static_cast<size_t>(count);
    }
    const int error_number = errno;
    if (descriptor >= 0 && close(descriptor) != 0) written = false;
    if (written) return true;
    // No half-written archive stays behind.
    if (descriptor >= 0) unlink(path_);
    write_error = error_number != 0 ? error_number : EIO;
    messages.Add(std::string("Cannot write ") + path_ + ": " + std::strerror(error_number));
    return false;
  }

  const KxZipCommand& command_;
  const char* path_;
  bool in_memory_;
  zip_source_t* buffer_ = nullptr;
  zip_t* archive_ = nullptr;
  std::vector<stravo::EntryTime> times_;
};

// The largest new archive built in memory, counted in bytes of its files.
constexpr uint64_t kInMemoryArchiveLimit = 1 << 20;

bool Exists(const char* path) {
  struct stat status {};
  return stat(path, &status) == 0;
}

void SetResult(const KxZipCommand& command, uint32_t index, int32_t result) {
  if (command.file_results != nullptr) command.file_results[index] = result;
}

bool StopWanted(const KxZipCommand& command) {
  if (abort_requested.exchange(false)) return true;
  return command.should_stop != nullptr && command.should_stop(command.stop_context) != 0;
}

int32_t WriteFailed(const KxZipCommand& command, int error_number) {
  if (command.archive_error != nullptr) *command.archive_error = error_number;
  return KX_RESULT_WRITE_FAILED;
}

// After the archive is written: which files are in it as they were opened,
// and which changed while they were read or yielded other bytes than their
// size stated. True when none did.
bool RecordAddedFiles(const KxZipCommand& command, OpenedFiles& opened, Messages& messages) {
  bool unchanged = true;
  for (size_t i = 0; i < opened.count(); ++i) {
    const char* mismatch = nullptr;
    if (ChangedSinceOpened(opened.file(i)) || (mismatch = SizeMismatch(opened.file(i))) != nullptr) {
      messages.Add(std::string("Cannot read ") + opened.path(i) + ": " +
                   (mismatch != nullptr ? mismatch : "it changed while it was read"));
      SetResult(command, opened.listed_index(i), KX_FILE_CHANGED);
      unchanged = false;
    } else {
      SetResult(command, opened.listed_index(i), KX_FILE_ADDED);
    }
  }
  return unchanged;
}

int32_t ZipExec(const KxZipCommand& command) {
  if (command.version != KX_ZIP_COMMAND_VERSION || command.archive_path == nullptr) {
    return KX_RESULT_INVALID_STRUCTURE;
  }
  Messages messages(command);
  OpenedFiles opened(command.file_count);
  const uint64_t whole_file_limit = WholeFileLimit(command);
  for (uint32_t i = 0; i < command.file_count; ++i) {
    SetResult(command, i, KX_FILE_MISSING);
    if (StopWanted(command)) return KX_RESULT_ABORTING;
    ListedFile file;
    const int32_t result = OpenListedFile(command, i, whole_file_limit, messages, file);
    if (result == KX_FILE_ADDED) {
      opened.Add(file, command.files[i], i);
    } else {
      SetResult(command, i, result);
    }
  }
  // Nothing to add: the archive stays as it is, and a new one is not written.
  if (opened.count() == 0) return 0;
  // The sources refer to it until libzip frees them, when the archive is
  // closed or discarded, which the target does before this goes.
  stravo::DeflateContext deflate(command.compression_level, command.whole_file_budget);
  const bool in_memory = opened.TotalSize() <= kInMemoryArchiveLimit &&
                         (command.archive_is_new != 0 || !Exists(command.archive_path));
  ArchiveTarget target(command, in_memory);
  std::vector<stravo::EntryTime> times;
  times.reserve(opened.count());
  for (size_t i = 0; i < opened.count(); ++i) {
    times.push_back({BareName(opened.path(i)), stravo::EntryDosDateTime(opened.file(i).status.st_mtime)});
  }
  target.SetEntryTimes(std::move(times));
  int error_code = 0;
  zip_t* archive = target.Open(error_code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    messages.Add(std::string("Cannot open archive ") + command.archive_path + ": " + zip_error_strerror(&error));
    zip_error_fini(&error);
    return error_code == ZIP_ER_MEMORY ? KX_RESULT_NO_MEMORY : KX_RESULT_EXCEPTION;
  }
  if (command.should_stop != nullptr) {
    // libzip asks while it copies; a stop then ends the add within a moment.
    zip_register_cancel_callback_with_state(
        archive,
        [](zip_t*, void* state) {
          const auto* stop_command = static_cast<const KxZipCommand*>(state);
          return static_cast<int>(stop_command->should_stop(stop_command->stop_context));
        },
        nullptr, const_cast<KxZipCommand*>(&command));
  }
  for (size_t i = 0; i < opened.count(); ++i) {
    ListedFile& file = opened.file(i);
    const bool added = AddFile(archive, command, deflate, file, BareName(opened.path(i)));
    // libzip, or AddFile on failure, has closed a streamed file's descriptor.
    if (file.streamed) file.descriptor = -1;
    if (!added) {
      messages.Add(std::string("Cannot add ") + opened.path(i) + ": " + zip_strerror(archive));
      return KX_RESULT_EXCEPTION;
    }
  }
  int write_error = 0;
  if (!target.Close(messages, write_error)) {
    if (write_error != 0) return WriteFailed(command, write_error);
    if (command.should_stop != nullptr && command.should_stop(command.stop_context) != 0) {
      return KX_RESULT_ABORTING;
    }
    // A source that failed because its file changed under it.
    RecordAddedFiles(command, opened, messages);
    return KX_RESULT_EXCEPTION;
  }
  RecordAddedFiles(command, opened, messages);
  return static_cast<int32_t>(opened.count());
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
