// SPDX-License-Identifier: MIT
// What the atomic file does the same on every system: small writes gathered in one buffer,
// compared with the target's bytes while they agree, and the content label of what it wrote.
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/content_label.hpp"
#include "platform/failure.hpp"
#include "platform/sha256.hpp"

// Opening, writing through, syncing and renaming are the system's
// (posix/atomic_file.cpp, windows/atomic_file.cpp).

namespace kestrix {

// For the prefix "a.kx", the name "a.kx12-3.tmp" leaves the middle "12-3" and gives 12. The length
// is tested first so that prefix and ending cannot overlap, which would make the subtraction for
// the middle wrap.
long TemporaryNameOwner(const std::string& name, const std::string& prefix) {
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() < prefix.size() + kEnd.size() || !name.starts_with(prefix) || !name.ends_with(kEnd)) return 0;
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - kEnd.size());
  const size_t dash = middle.find('-');
  // The limit of 10 digits keeps std::stoll below from overflowing. A second dash fails here as
  // well, since it would be part of the text after the first one.
  const auto digits = [](const std::string& text) {
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dash == std::string::npos || !digits(middle.substr(0, dash)) || !digits(middle.substr(dash + 1))) {
    return 0;
  }
  const long long pid = std::stoll(middle.substr(0, dash));
  // Ten digits can still exceed a 32-bit process id, as 9999999999 does; such a name belongs to
  // nobody.
  return pid > 0 && pid <= INT32_MAX ? static_cast<long>(pid) : 0;
}

long OwnFileOwner(const std::string& name) {
  constexpr std::string_view kMark = ".kx";
  // The ending is exchanged for ".tmp" so that one parser checks both forms: ".kx12-3.old" is read
  // as ".kx12-3.tmp" and gives 12.
  if (name.ends_with(".old")) {
    // A set-aside file has no name before its mark.
    return name.starts_with(kMark) ? TemporaryNameOwner(name.substr(0, name.size() - 4) + ".tmp", ".kx") : 0;
  }
  // The last mark counts, because the target's own name may contain ".kx" too: "a.kx.kx12-3.tmp"
  // is cut to ".kx12-3.tmp".
  const size_t mark = name.rfind(kMark);
  return mark == std::string::npos ? 0 : TemporaryNameOwner(name.substr(mark), ".kx");
}

bool AtomicFile::Write(const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
  while (size > 0) {
    // With nothing waiting in the buffer, a large rest goes on without being copied. When bytes
    // are waiting, the buffer is filled and flushed first, which keeps the order.
    if (buffered_ == 0 && size >= kBufferSize) return Put(bytes, size);
    const size_t part = std::min(size, kBufferSize - buffered_);
    std::memcpy(buffer_.get() + buffered_, bytes, part);
    buffered_ += part;
    bytes += part;
    size -= part;
    if (buffered_ == kBufferSize && !Flush()) return false;
  }
  return true;
}

bool AtomicFile::Flush() {
  const size_t size = buffered_;
  // Emptied before Put, so a block that failed is not handed on a second time by a later flush.
  // Callers flush only when something is buffered; before the first Write there is no buffer.
  buffered_ = 0;
  return Put(buffer_.get(), size);
}

void AtomicFile::Reserve(uint64_t size) {
  if (existing_ >= 0) {
    reserve_later_ = size;
  } else {
    ReserveNow(size);
  }
}

void AtomicFile::WriteBodyFirst(uint64_t head_size) {
  part_ = Part::kBody;
  labelling_ = label_digest_ != nullptr;
  body_start_ = head_size;
  MoveTo(head_size);
  // Nothing has agreed yet, so comparing can end here without copying anything from the target.
  if (existing_ >= 0 && !SeekExisting(head_size)) CloseExisting();
}

void AtomicFile::BeginHead(uint64_t head_size) {
  // The flush must come while part_ is still the body: the buffered bytes belong to it and have to
  // be in taken_ before that becomes body_size_. From then on taken_ counts the head.
  if (buffered_ > 0 && !Flush()) throw Failure(WriteErrorText());
  body_size_ = std::exchange(taken_, 0);
  const uint64_t old_start = std::exchange(body_start_, head_size);
  labelling_ = false;
  label_start_ = head_size;
  part_ = Part::kHead;
  // While comparing, the temporary file holds none of the body yet, so it is copied from the
  // target if it must move. Otherwise it is already written and is moved within the temporary
  // file. After a move towards the start, old bytes remain past the end: a body of 1000 bytes
  // moved from 100 to 80 ends at 1080, and the 20 bytes up to 1100 are cut off.
  if (existing_ >= 0) {
    // Every byte of the body agreed. The target stays a candidate when its
    // body is where the new one is and nothing follows it.
    char probe = 0;
    if (head_size == old_start && ReadExisting(&probe, 1) == 0 && SeekExisting(0)) {
      // The body's CRC-32 is set aside, and the agreed count and CRC-32 start again for the head.
      body_crc_ = std::exchange(agreed_crc_, 0);
      agreed_ = 0;
      MoveTo(0);
      return;
    }
    if (reserve_later_ > 0) ReserveNow(std::exchange(reserve_later_, 0));
    const bool copied = CopyFromExisting(old_start, head_size, body_size_, agreed_crc_);
    CloseExisting();
    if (!copied) throw Failure(WriteErrorText());
  } else if (!MoveWritten(old_start, head_size, body_size_) ||
             (head_size < old_start && !CutWritten(head_size + body_size_))) {
    throw Failure(WriteErrorText());
  }
  MoveTo(0);
}

void AtomicFile::MoveTo(uint64_t position) {
  position_ = position;
  writeback_started_ = position;
}

bool AtomicFile::Put(const char* bytes, size_t size) {
  // Counted and hashed before the comparison, so both cover the bytes whether they are compared or
  // written. StopComparing therefore goes by agreed_, which does not include this block; the block
  // is written whole after the copy.
  taken_ += size;
  if (labelling_ && !label_paused_) label_digest_->Update(bytes, size);
  if (existing_ >= 0) {
    if (SameAsExisting(bytes, size)) return true;
    if (!StopComparing()) return false;
  }
  return WriteThrough(bytes, size);
}

bool AtomicFile::TakeTargetsOwn(const FileIdentity& source, uint64_t position, uint64_t size, uint32_t crc) {
  if (existing_ < 0 || part_ != Part::kBody || (labelling_ && !label_paused_)) return false;
  if (buffered_ > 0 && !Flush()) throw Failure(WriteErrorText());
  // Flushing may have found a difference and stopped the comparing.
  if (existing_ < 0 || position != body_start_ + agreed_) return false;
  if (!existing_identity_) existing_identity_ = ExistingIdentity();
  // An identity that could not be had is an empty optional, which equals no source. The seek moves
  // the target past the bytes taken, so that the next comparison starts behind them.
  if (existing_identity_ != source || !SeekExisting(position + size)) return false;
  // crc32_combine gives the CRC-32 of two adjoining pieces from their own CRC-32s and the length
  // of the second, so the bytes are not needed.
  agreed_crc_ = static_cast<uint32_t>(crc32_combine(agreed_crc_, crc, static_cast<z_off_t>(size)));
  agreed_ += size;
  taken_ += size;
  return true;
}

// Repeats short and interrupted reads, so a count below `size` means that the target has ended.
int64_t AtomicFile::ReadExisting(char* buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    const auto got = read(existing_, buffer + total, static_cast<unsigned>(std::min<size_t>(size - total, kBufferSize)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(total);
}

bool AtomicFile::SameAsExisting(const char* bytes, size_t size) {
  if (!existing_buffer_) existing_buffer_ = std::make_unique<char[]>(kBufferSize);
  // Kept to undo a write that agrees only in part. A write of 600 KiB is compared as 256, 256 and
  // 88 KiB; if the last piece differs, the first two are uncounted too, since Put writes all 600
  // again.
  const uint64_t agreed = agreed_;
  const uint32_t agreed_crc = agreed_crc_;
  while (size > 0) {
    const size_t part = std::min(size, kBufferSize);
    // A target that ends within the piece, or cannot be read, counts as different.
    if (ReadExisting(existing_buffer_.get(), part) != static_cast<int64_t>(part) ||
        std::memcmp(existing_buffer_.get(), bytes, part) != 0) {
      // Only whole writes count as agreed: this one is written afresh.
      agreed_ = agreed;
      agreed_crc_ = agreed_crc;
      return false;
    }
    agreed_crc_ = libdeflate_crc32(agreed_crc_, bytes, part);
    agreed_ += part;
    bytes += part;
    size -= part;
  }
  return true;
}

bool AtomicFile::StopComparing() {
  // The exchange leaves 0, so the room is asked for once.
  if (reserve_later_ > 0) ReserveNow(std::exchange(reserve_later_, 0));
  bool copied = true;
  switch (part_) {
    case Part::kWhole:
    case Part::kBody:
      copied = CopyFromExisting(body_start_, body_start_, agreed_, agreed_crc_);
      break;
    case Part::kHead:
      // The body goes first and the agreed head last, because the copy leaves position_ behind its
      // last byte and that is where the head must go on. The body has the same offset in both
      // files: BeginHead goes on comparing only when the head's size did not change.
      copied = CopyFromExisting(body_start_, body_start_, body_size_, body_crc_) &&
               CopyFromExisting(0, 0, agreed_, agreed_crc_);
      break;
  }
  CloseExisting();
  return copied;
}

// Returns false when the temporary file cannot be written, but throws when the target no longer
// holds what was compared. The CRC-32 is taken from the very bytes being copied, so a change
// between comparing and copying shows.
bool AtomicFile::CopyFromExisting(uint64_t from, uint64_t to, uint64_t size, uint32_t crc) {
  if (!existing_buffer_) existing_buffer_ = std::make_unique<char[]>(kBufferSize);
  MoveTo(to);
  uint32_t copied_crc = 0;
  bool same = SeekExisting(from);
  for (uint64_t done = 0; same && done < size;) {
    const auto part = static_cast<size_t>(std::min<uint64_t>(kBufferSize, size - done));
    if (ReadExisting(existing_buffer_.get(), part) != static_cast<int64_t>(part)) {
      same = false;
      break;
    }
    copied_crc = libdeflate_crc32(copied_crc, existing_buffer_.get(), part);
    if (!WriteThrough(existing_buffer_.get(), part)) return false;
    done += part;
  }
  if (!same || copied_crc != crc) {
    CloseExisting();
    throw Failure(target_ + " changed during the run");
  }
  return true;
}

bool AtomicFile::MoveWritten(uint64_t from, uint64_t to, uint64_t size) {
  if (from != to && size > 0) {
    const auto buffer = std::make_unique<char[]>(kBufferSize);
    // Moved towards the end, the last piece goes first, so that no piece is
    // written over before it is read.
    const bool backwards = to > from;
    for (uint64_t done = 0; done < size;) {
      const auto part = static_cast<size_t>(std::min<uint64_t>(kBufferSize, size - done));
      // Moving 600 KiB towards the end takes the pieces at 344, 88 and 0 KiB, the last one 88 KiB
      // long. Towards the start they go in rising order.
      const uint64_t offset = backwards ? size - done - part : done;
      if (!ReadWritten(from + offset, buffer.get(), part)) return false;
      MoveTo(to + offset);
      if (!WriteThrough(buffer.get(), part)) return false;
      done += part;
    }
  }
  MoveTo(to + size);
  return true;
}

void AtomicFile::KeepExisting() {
  // The check comes before the label and the new time, so a target that changed gets neither. The
  // descriptor is closed last because the label is set through it.
  if (!ExistingStillAgrees()) throw Failure(target_ + " changed during the run");
  ApplyLabel(existing_);
  TouchExisting();
  CloseExisting();
  kept_ = true;
}

bool AtomicFile::KeepTarget() {
  // Commit has flushed by now, so taken_ holds the whole head. A body without BeginHead, or a head
  // of another length, would leave a gap or run into the body.
  if (part_ == Part::kBody || (part_ == Part::kHead && taken_ != body_start_)) {
    throw std::logic_error("AtomicFile: the head written is not the size BeginHead was given");
  }
  if (existing_ < 0) return false;
  // The head agreed as well, and the target ends with the body.
  if (part_ == Part::kHead) {
    KeepExisting();
    return true;
  }
  // All new bytes may agree and the target still be longer: 100 new bytes against a target of 120
  // must replace it. A failed read gives -1 and leads to replacement as well.
  char probe = 0;
  if (ReadExisting(&probe, 1) == 0) {
    KeepExisting();
    return true;
  }
  if (!StopComparing()) throw Failure(WriteErrorText());
  return false;
}

// Another program may have written into the target after its bytes were
// compared, or put another file at its path: what a run that says it is done
// leaves there must be what it built, so the whole target is read again.
bool AtomicFile::ExistingStillAgrees() {
  const auto [written_crc, written_size] = WrittenCrc();
  if (!SeekExisting(0)) return false;
  if (!existing_buffer_) existing_buffer_ = std::make_unique<char[]>(kBufferSize);
  uint32_t crc = 0;
  uint64_t total = 0;
  for (;;) {
    const int64_t got = ReadExisting(existing_buffer_.get(), kBufferSize);
    if (got < 0) return false;
    if (got == 0) break;
    crc = libdeflate_crc32(crc, existing_buffer_.get(), static_cast<size_t>(got));
    total += static_cast<uint64_t>(got);
  }
  return total == written_size && crc == written_crc && ExistingIsStillTarget();
}

void AtomicFile::ApplyLabel(int descriptor) const {
  // A digest still paused lacks the bytes written meanwhile, so it may be used only when
  // KnownLabelDigest gave the whole one.
  if (label_packer_.empty() || !label_digest_ || (label_paused_ && !known_label_digest_)) return;
  ContentLabel label;
  label.packer = label_packer_;
  label.start = label_start_;
  // The length of the whole file, not of the labelled part. In the head, taken_ counts the head
  // alone, so the total comes from the body's start and size.
  label.size = part_ == Part::kHead ? body_start_ + body_size_ : taken_;
  label.digest = known_label_digest_ ? *known_label_digest_ : label_digest_->Finish();
  SetContentLabel(descriptor, label);
}

void AtomicFile::LabelContent(std::string packer) {
  label_packer_ = std::move(packer);
  // Must exist before WriteBodyFirst or StartLabelledPart is called, since both turn the hashing
  // on only when there is a digest.
  label_digest_ = std::make_unique<Sha256>();
}

void AtomicFile::StartLabelledPart() {
  // Bytes are hashed in Put, not in Write. Those still buffered come before the labelled part and
  // must leave first; after 100 earlier bytes label_start_ is 100.
  if (buffered_ > 0 && !Flush()) throw Failure(WriteErrorText());
  labelling_ = label_digest_ != nullptr;
  label_start_ = taken_;
}

void AtomicFile::PauseLabelDigest() {
  // The buffered bytes were written before the pause, so they must reach the digest now.
  if (buffered_ > 0 && !Flush()) throw Failure(WriteErrorText());
  label_paused_ = true;
}

void AtomicFile::ResumeLabelDigest(const std::function<bool(Sha256&)>& feed) {
  if (!label_paused_) return;
  // Flushed while still paused: `feed` supplies these bytes, and they would otherwise be hashed
  // twice and out of order.
  if (buffered_ > 0 && !Flush()) throw Failure(WriteErrorText());
  if (label_digest_ && !feed(*label_digest_)) {
    // The digest cannot be had: no label, and the next re-pack packs afresh.
    label_packer_.clear();
  }
  label_paused_ = false;
}

void AtomicFile::KnownLabelDigest(const Sha256Digest& digest) {
  if (buffered_ > 0 && !Flush()) throw Failure(WriteErrorText());
  // The pause stays on, so later bytes are not hashed either, and ApplyLabel takes this digest
  // instead of the running one.
  if (label_paused_) known_label_digest_ = digest;
}

std::pair<uint32_t, uint64_t> AtomicFile::WrittenCrc() const {
  if (part_ != Part::kHead) return {agreed_crc_, taken_};
  // The body was compared first but stands second in the file, so the head's CRC-32 comes first in
  // the combination.
  return {static_cast<uint32_t>(crc32_combine(agreed_crc_, body_crc_, static_cast<z_off_t>(body_size_))),
          body_start_ + body_size_};
}

void AtomicFile::CloseExisting() {
  if (existing_ >= 0) close(existing_);
  // The value -1 is what tells the other methods that comparing is over; a second call then closes
  // nothing.
  existing_ = -1;
  existing_buffer_.reset();
}

std::string AtomicFile::WriteErrorText() const {
  // A write can fail without a recorded error number; EIO then stands in as the reason.
  return "Cannot write " + target_ + ": " + SystemErrorText(error_number_ != 0 ? error_number_ : EIO);
}

void AtomicFile::Commit() {
  if (buffered_ > 0 && !Flush()) throw Failure(WriteErrorText());
  if (!FinishGrowingFlush()) throw Failure(WriteErrorText());
  // When the target is not kept, this call has also copied any agreed bytes into the temporary
  // file, which is then complete.
  if (KeepTarget()) {
    close(std::exchange(descriptor_, -1));
    DropTemporary();
    committed_ = true;
    return;
  }
  // The label is set before the temporary file takes the target's name, so the file appears there
  // with its label.
  ApplyLabel(descriptor_);
  PlaceTemporary();
}

}  // namespace kestrix
