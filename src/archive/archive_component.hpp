// SPDX-License-Identifier: MIT
#pragma once

// The archive component: builds one zip archive per add through the
// compression module, and reports its failures as messages (the window shows
// them as modal boxes, kvq prints them on stderr). Its failures never end a
// run: each is reported, recorded as the error code, and the call returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrix {

class CompressionModule;

enum class MessageKind { kError, kNotice };

// Receives the component's messages: kind and text, for example
// (kError, "Failed to load stravo.dll").
using MessageSink = std::function<void(MessageKind, const std::string&)>;

// What became of one listed file in the last add.
enum class ListedFileResult {
  kMissing,     // it does not exist: passed over
  kAdded,       // it is in the archive
  kUnreadable,  // it exists but could not be read: reported
  kChanged,     // its size or time changed while it was read: reported
};

// The suffixes whose entries are stored without compression.
const std::vector<std::string>& StoredSuffixes();

// One archive component. Settings fixed: no folder names in entries, no
// recursion, no encryption, no password, the stored suffixes above, level 9
// for everything else. The module is loaded at the first add and kept until
// the component goes or its folder is set anew; a module that cannot be
// loaded is reported at every add, as if each add had tried it again. One
// object per thread; not shared.
class ArchiveComponent {
 public:
  explicit ArchiveComponent(MessageSink sink);
  ~ArchiveComponent();
  ArchiveComponent(const ArchiveComponent&) = delete;
  ArchiveComponent& operator=(const ArchiveComponent&) = delete;

  // The folder the module is loaded from ("" for the loader's search order).
  void SetDllDirectory(std::string directory);

  // The most, in bytes, that the module may hold of whole files at once for
  // all adds together (0: the module's own budget). A run of a large tree
  // lowers it to leave room for its lists.
  void SetWholeFileBudget(uint64_t bytes) { whole_file_budget_ = bytes; }

  // Asked now and then while an add runs, from the add's thread: true ends
  // the add within a moment (it then fails with "DLL Error - Aborting").
  void SetStopCheck(std::function<bool()> check) { stop_check_ = std::move(check); }

  // Lets the adds keep a new archive of small files in memory instead of
  // writing its file: `admit` is asked, from the add's thread, with the
  // archive's size; true keeps the archive in memory (see HeldArchive), false
  // has its file written as usual. Unset (the default), every archive is
  // written.
  void SetHoldInMemory(std::function<bool(uint64_t size)> admit) { admit_ = std::move(admit); }

  // The file list of the next add: full paths, in order.
  std::vector<std::string>& FSpecArgs() { return fspec_args_; }
  // Beside it, when not empty: one value per listed file, a descriptor the
  // caller opened for reading, which the add reads instead of opening the
  // path (the path then names the entry and the file in messages), or the
  // negated errno of the caller's open that failed. The caller closes them
  // after the add. An add that reached the module leaves this list empty too.
  std::vector<int32_t>& FSpecDescriptors() { return fspec_descriptors_; }

  // Names the archive to work on. The size becomes 0; when a file of that name
  // exists it is read as an archive and the size becomes its length. A file
  // that cannot be opened, or is no valid zip archive, is reported.
  void SetZipFileName(const std::string& path);
  // Names an archive that the caller has made sure does not exist (it removed
  // the file, or knows that its folder holds none of that name): the same as
  // SetZipFileName finding no file, without a look at the disk, and the next
  // add does not look for it either.
  void SetNewZipFileName(const std::string& path);
  const std::string& ZipFileName() const { return zip_file_name_; }

  // Adds every listed file that exists to the named archive, creating it when
  // needed. Returns 0 on success or the error code; failures are reported
  // through the sink, except that the archive file could not be written:
  // that is not reported but left to the caller in ArchiveWriteError(), as
  // it concerns the disk, not the component. An add that reached the module
  // leaves the list empty.
  int Add();

  // The length of the archive file as last read: 0 after naming an archive
  // that does not exist. Lengths under 22 bytes or of 4 GiB or more read as 0.
  uint32_t ZipFileSize() const { return zip_file_size_; }

  // After an add whose archive was kept in memory: true, and its bytes, which
  // TakeHeldArchive hands over; no archive file was written then. The sizes
  // above are those of the bytes held.
  bool ArchiveHeld() const { return archive_held_; }
  std::string TakeHeldArchive() { return std::move(held_archive_); }

  // The true length of the archive file as last read, also 4 GiB and more.
  uint64_t ZipFileLength() const { return zip_file_length_; }

  // One result per file of the last add's list, in order; empty when the add
  // did not reach the module, or failed as a whole for another reason than a
  // file that changed while it was read.
  const std::vector<ListedFileResult>& FileResults() const { return file_results_; }

  // The system's error number when the last add could not write the archive
  // file (ENOSPC when the disk is full); 0 otherwise.
  int ArchiveWriteError() const { return archive_write_error_; }

  // What the module said of single files in the last add (a listed file that
  // exists but could not be read), one line each; empty when nothing.
  const std::vector<std::string>& FileMessages() const { return file_messages_; }

 private:
  void ReadArchiveSize();
  int CheckDestination(bool archive_is_new);
  int Fail(MessageKind kind, const std::string& text, int code);

  MessageSink sink_;
  std::string dll_directory_;
  std::unique_ptr<CompressionModule> module_;  // loaded by the first add
  bool archive_is_new_ = false;                // named by SetNewZipFileName
  std::string message_;                        // the module's, per add
  uint64_t whole_file_budget_ = 0;
  std::vector<std::string> fspec_args_;
  std::vector<int32_t> fspec_descriptors_;
  std::string zip_file_name_;
  std::string checked_folder_;  // found a writable folder by the last add
  uint32_t zip_file_size_ = 0;
  uint64_t zip_file_length_ = 0;
  std::vector<std::string> file_messages_;
  std::vector<ListedFileResult> file_results_;
  int archive_write_error_ = 0;
  std::function<bool()> stop_check_;
  std::function<bool(uint64_t)> admit_;
  std::string held_archive_;
  bool archive_held_ = false;
  bool busy_ = false;
};

}  // namespace kestrix
