// SPDX-License-Identifier: MIT
#pragma once

// A file written atomically: the bytes go to a temporary file beside the
// target, which replaces the target only on Commit(), and reach the disk
// before the rename does. A file that is never committed is removed when the
// object goes, so a failure leaves the previous target untouched and no
// partial file behind. A target that is a symbolic link stays one: the file
// it leads to is replaced, with the temporary file in that file's folder.
//
// The temporary file is named "<target name>.kx<pid>-<n>.tmp", the target's
// name cut so that the whole stays within NAME_MAX, and is locked while it is
// written. Temporary files of the same target that runs killed outright left
// behind (locked by no process, named after a process that is gone) are
// removed when the next one is created.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/file_identity.hpp"
#include "platform/sha256.hpp"

namespace kestrix {

// Where the temporary files of writing `target` go: the folder (with its
// trailing delimiter, empty for the current folder) and the start of their
// names, "<name>.kx".
struct TemporaryPlace {
  std::string folder;
  std::string prefix;
};
TemporaryPlace TemporaryPlaceOf(const std::string& target);

// The process id in a temporary name "<prefix><pid>-<n>.tmp", or 0 when
// `name` is no temporary name of that prefix.
long TemporaryNameOwner(const std::string& name, const std::string& prefix);

// Removes the temporary files of `target` that runs killed outright left
// behind: locked by no process and named after a process that is gone. On
// Windows, where a file in use cannot be removed, it does nothing.
void RemoveLeftTemporaries(const std::string& target);

// The process id in a name that only Kestrix's own runs give their files, or
// 0 for every other name: a temporary file "<name>.kx<pid>-<n>.tmp" (an atomic
// file's, of any target, as the window's and kvq's outputs; with no <name>, a
// staged file's) or a replaced file that an extraction set aside,
// ".kx<pid>-<n>.old". <pid> and <n> are 1 to 10 digits, <pid> not 0.
long OwnFileOwner(const std::string& name);

// Removes the file `name` from the folder `folder` ("" for the current one)
// when OwnFileOwner names its process and it is what a run killed outright
// left: a regular file (not followed when a link), on POSIX owned by this
// user, locked by no process (on Windows: open in no process), named after a
// process that no longer exists and is not this one. True when it was
// removed; a living run's file is never touched.
bool RemoveLeftOwnFile(const std::string& folder, const std::string& name);
#ifndef _WIN32
// The same for a folder open as `folder_descriptor`.
bool RemoveLeftOwnFileAt(int folder_descriptor, const std::string& name);
#endif

class AtomicFile {
 public:
  // Creates the temporary file beside `target`. Throws
  // Failure("Cannot create file <target>") when the target cannot be created
  // (its folder is missing or not writable, the target is a folder or a
  // read-only file).
  explicit AtomicFile(std::string target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Asks the file system for room for `size` bytes, the length the file will
  // have, without changing its length. Best effort: where it is refused, the
  // writes find out. Replacing a file by rename on ext4 otherwise makes the
  // rename allocate and start writing the whole new file first, to keep the
  // replacement safe across a crash; with the room reserved up front the
  // writes are cheaper and the rename is not held up. While the new bytes are
  // compared with the target's (KeepIfUnchanged), the room is asked for only
  // once they differ.
  void Reserve(uint64_t size);

  // Compares what is written with the target's bytes instead of writing it,
  // for as long as the two agree. When every byte is the same and the target
  // has no more, Commit leaves the target where it is (the same file, links
  // and bytes) and only sets its modification time to now: nothing is written,
  // flushed or renamed. At the first difference the bytes that agreed are
  // copied from the target into the temporary file and writing goes on as
  // usual. Call before the first Write; a target that is missing or cannot be
  // read is simply replaced.
  void KeepIfUnchanged();

  // Gives the file its content label (content_label.hpp) at Commit, also
  // when the target is kept: the SHA-256 of the labelled part, where that
  // part begins, the file's length and `packer`, which names what made the
  // bytes. The labelled part is the body (see WriteBodyFirst), or what is
  // written after StartLabelledPart. Where the file system keeps no label,
  // the file simply has none.
  void LabelContent(std::string packer);
  // The bytes written from now on, to the end of the file, are the labelled
  // part. Not for a file whose body comes first.
  void StartLabelledPart();

  // For a labelled part whose bytes are a copy of bytes already hashed: the
  // bytes written from now on are left out of the label's digest until
  // ResumeLabelDigest, which first has `feed` give the digest what was
  // written meanwhile (false: it cannot, and the file gets no label), or
  // until KnownLabelDigest names the digest of the whole labelled part,
  // written meanwhile. A file paused at Commit gets no label.
  void PauseLabelDigest();
  void ResumeLabelDigest(const std::function<bool(Sha256&)>& feed);
  void KnownLabelDigest(const Sha256Digest& digest);

  // Lets the end of the file come first: the bytes written from now on (the
  // body) go from offset `head_size` on, and the head before them comes last,
  // after BeginHead. Call before the first Write, after KeepIfUnchanged; the
  // target's bytes are then compared body with body and head with head.
  void WriteBodyFirst(uint64_t head_size);

  // Ends the body: the next `head_size` bytes written are the head, from the
  // start of the file, and Commit expects exactly that many. When the body
  // was begun after a head of another size, it is moved to follow this one
  // (or, while comparing, the target's body is copied there). Throws
  // Failure(WriteErrorText()), or Failure("<target> changed during the run")
  // as Commit does.
  void BeginHead(uint64_t head_size);

  // Takes all `size` bytes. They are gathered in a buffer and written in
  // blocks of kBufferSize, so that many small writes (a package, its pad
  // bytes, the next package) cost one system call. False when a block could
  // not be written whole; the file is then of no use. While comparing (see
  // KeepIfUnchanged), throws Failure("<target> changed during the run") as
  // Commit does.
  bool Write(const void* data, size_t size);

  // While the body is compared with the target's: takes the next `size`
  // bytes as agreed without reading them, when they are the target's own,
  // that is when `source` is the target file itself and `position` is where
  // in it the comparison stands. `crc` is their CRC-32 as the caller read
  // them before: a kept target is read once more at the end, and the agreed
  // bytes are checked when they are copied, so a change since is found as
  // for any other byte. False, with nothing taken, when that cannot be shown
  // or the label's digest needs the bytes; the caller then writes them.
  // Throws Failure(WriteErrorText()) when the buffered bytes before them
  // cannot be written.
  bool TakeTargetsOwn(const FileIdentity& source, uint64_t position, uint64_t size, uint32_t crc);

  // Writes what the buffer holds, flushes the file to the disk and puts it in
  // the target's place, then flushes the folder (or keeps the target, see
  // KeepIfUnchanged). Throws
  // Failure(WriteErrorText()) when the bytes could not be written or flushed,
  // or Failure("Cannot create file <target>") when the rename fails.
  // Failure("<target> changed during the run") when the bytes of the target
  // that agreed with the new ones are no longer the same when they are copied.
  void Commit();

  // After Commit: whether the target was kept as it was.
  bool kept() const { return kept_; }

  // "Cannot write <target>: <the system's reason>" for the write that failed,
  // for example "No space left on device".
  std::string WriteErrorText() const;

  static constexpr size_t kBufferSize = 256 * 1024;

  const std::string& target() const { return target_; }

 private:
  std::string target_;       // as given, for messages
  std::string destination_;  // the file that is replaced: links followed
  std::string temporary_;
  int error_number_ = 0;
  int descriptor_ = -1;
  bool committed_ = false;
  std::unique_ptr<char[]> buffer_;
  size_t buffered_ = 0;
  // The part of the file being written: all of it in order, or the body
  // first (WriteBodyFirst), then the head. body_start_ is the head's size
  // and taken_ counts the bytes the part has had so far.
  enum class Part { kWhole, kBody, kHead };
  Part part_ = Part::kWhole;
  uint64_t body_start_ = 0;
  uint64_t body_size_ = 0;
  uint64_t taken_ = 0;
  std::string label_packer_;  // empty: no label
  std::unique_ptr<Sha256> label_digest_;
  bool labelling_ = false;
  // See PauseLabelDigest.
  bool label_paused_ = false;
  std::optional<Sha256Digest> known_label_digest_;
  uint64_t label_start_ = 0;
  // While the new bytes agree with the target's: the target open for reading
  // (a C runtime descriptor on every system), how many bytes of the part
  // agreed and their CRC-32; in the head, the CRC-32 of the whole body, which
  // agreed. Every byte taken while comparing has agreed, so these are also
  // the CRC-32 of what a kept target must still hold at its last check.
  int existing_ = -1;
  uint64_t agreed_ = 0;
  uint32_t agreed_crc_ = 0;
  uint32_t body_crc_ = 0;
  std::unique_ptr<char[]> existing_buffer_;
  std::optional<FileIdentity> existing_identity_;  // asked for once, by TakeTargetsOwn
  bool kept_ = false;
  uint64_t reserve_later_ = 0;  // asked for while comparing
  // Where the next bytes go in the temporary file, and from where on the
  // system was not yet asked to start writing them to the disk.
  uint64_t position_ = 0;
  uint64_t writeback_started_ = 0;
  static constexpr uint64_t kWritebackStep = 8 << 20;
  // What was written since the disk was last asked to hold it; see
  // GrowingFlush (system's part).
  uint64_t unflushed_ = 0;
  static constexpr uint64_t kFlushStep = 32 << 20;
  class GrowingFlush;
  std::unique_ptr<GrowingFlush> growing_flush_;

  // Compares `size` bytes with the target's or, once they differ, writes them.
  bool Put(const char* bytes, size_t size);
  // Whether the target's next `size` bytes are these.
  bool SameAsExisting(const char* bytes, size_t size);
  // Copies the bytes that agreed into the temporary file and stops comparing.
  bool StopComparing();
  // Copies `size` bytes of the target from `from` to `to` in the temporary
  // file, which is where the next bytes go after them; throws "<target>
  // changed during the run" when their CRC-32 is not `crc`.
  bool CopyFromExisting(uint64_t from, uint64_t to, uint64_t size, uint32_t crc);
  // Moves `size` bytes of the temporary file from `from` to `to`.
  bool MoveWritten(uint64_t from, uint64_t to, uint64_t size);
  // The next bytes go to `position` in the temporary file.
  void MoveTo(uint64_t position);
  // At Commit: keeps the target when it has no more bytes than agreed.
  bool KeepTarget();
  // Reads up to `size` bytes of the target: how many, or -1.
  int64_t ReadExisting(char* buffer, size_t size);
  // The CRC-32 and length of every byte written (the head and body
  // together), while comparing with the target.
  std::pair<uint32_t, uint64_t> WrittenCrc() const;
  // Attaches the content label to `descriptor`, when asked for.
  void ApplyLabel(int descriptor) const;
  // Asks for the room now (system's part).
  void ReserveNow(uint64_t size);
  // Sets the target's modification time to now (system's part).
  void TouchExisting();
  // Whether the file at the target's path is still the one open as
  // existing_ (system's part).
  bool ExistingIsStillTarget() const;
  // Which file existing_ is (system's part).
  std::optional<FileIdentity> ExistingIdentity() const;
  // At a keep: whether the target, read once more from its start, still has
  // exactly the bytes that were compared, and is still at its path.
  bool ExistingStillAgrees();
  void CloseExisting();
  // Writes `size` bytes straight to the file at position_ and moves past
  // them (system's part).
  bool WriteThrough(const char* bytes, size_t size);
  // Reads `size` bytes of the temporary file at `position` (system's part).
  bool ReadWritten(uint64_t position, char* bytes, size_t size);
  // Cuts the temporary file to `size` bytes (system's part).
  bool CutWritten(uint64_t size);
  // The next read of the target starts at `position` (system's part).
  bool SeekExisting(uint64_t position);
  // The system's part of Commit: the written bytes reach the disk, then the
  // temporary file takes the target's name; or it goes when the target is kept.
  void PlaceTemporary();
  void DropTemporary();
  // The target stays: its label is renewed and its time touched.
  void KeepExisting();
  bool Flush();
  // Counts `written` bytes and, every kFlushStep, asks GrowingFlush for a
  // flush (POSIX).
  void AskGrowingFlush(uint64_t written);
  // Waits for the flush that the growing file asked for, if one is under way;
  // false, with its error, when one of them failed (system's part).
  bool FinishGrowingFlush();
};

}  // namespace kestrix
