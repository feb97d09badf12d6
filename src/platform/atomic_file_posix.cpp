/*
 * Builds the new content in a temporary file beside the target and renames it into place, so the
 * target keeps its old content until then. The constructor checks the target and opens the
 * temporary; Write gathers small pieces in a buffer, which Flush hands to WriteThrough. Commit
 * comes last, and without it the destructor removes the temporary.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/failure.hpp"

namespace kestrix {

namespace {

std::atomic<unsigned> temporary_counter{0};

std::string TemporaryName(const std::string& target) {
  return target + ".kx" + std::to_string(getpid()) + "-" + std::to_string(temporary_counter++) +
         ".tmp";
}

// A target that exists must be a file we may write over, as if it were opened
// for writing in place.
bool TargetIsReplaceable(const std::string& target, mode_t& mode) {
  struct stat status {};
  // A missing target leaves mode at the caller's 0, so the constructor skips fchmod; any other
  // stat failure refuses the target.
  if (stat(target.c_str(), &status) != 0) return errno == ENOENT;
  mode = status.st_mode & 07777;
  return S_ISREG(status.st_mode) && access(target.c_str(), W_OK) == 0;
}

}  // namespace

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
  mode_t mode = 0;
  if (target_.empty() || !TargetIsReplaceable(target_, mode)) {
    throw Failure("Cannot create file " + target_);
  }
  for (int attempt = 0; attempt < 100 && descriptor_ < 0; ++attempt) {
    temporary_ = TemporaryName(target_);
    // O_EXCL fails with EEXIST when the name is taken, so an existing file is never opened; the
    // next attempt gets a new counter value.
    descriptor_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor_ < 0 && errno != EEXIST) break;
  }
  if (descriptor_ < 0) throw Failure("Cannot create file " + target_);
  // A replaced file keeps its permissions; a new one gets the usual ones.
  if (mode != 0) fchmod(descriptor_, mode);
}

AtomicFile::~AtomicFile() {
  if (descriptor_ >= 0) close(descriptor_);
  if (!committed_) unlink(temporary_.c_str());
}

void AtomicFile::Reserve(uint64_t size) {
#ifdef FALLOC_FL_KEEP_SIZE
  // KEEP_SIZE sets blocks aside without changing the file's length, which still ends at the last
  // byte written. A refusal is ignored, as writing works without it.
  if (size > 0) fallocate(descriptor_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
#else
  (void)size;
#endif
}

bool AtomicFile::Write(const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
  while (size > 0) {
    // Large blocks skip the copy, but only when nothing is buffered, since earlier bytes must
    // reach the file first.
    if (buffered_ == 0 && size >= kBufferSize) return WriteThrough(bytes, size);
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
  buffered_ = 0;
  return WriteThrough(buffer_.get(), size);
}

bool AtomicFile::WriteThrough(const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = write(descriptor_, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

void AtomicFile::Commit() {
  if (buffered_ > 0 && !Flush()) throw Failure("Stream write error");
  const int descriptor = descriptor_;
  // Cleared before close, so that the destructor does not close the same number again when this
  // throws.
  descriptor_ = -1;
  if (close(descriptor) != 0) throw Failure("Stream write error");
  if (rename(temporary_.c_str(), target_.c_str()) != 0) throw Failure("Cannot create file " + target_);
  committed_ = true;
}

}  // namespace kestrix
