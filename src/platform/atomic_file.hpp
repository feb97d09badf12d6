#pragma once

// A file written atomically: the bytes go to a temporary file beside the
// target, which replaces the target only on Commit(). A file that is never
// committed is removed when the object goes, so a failure leaves the previous
// target untouched and no partial file behind.

#include <cstddef>
#include <string>

namespace kestrix {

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

  // Writes all `size` bytes; false when they could not all be written.
  bool Write(const void* data, size_t size);

  // Closes the file and puts it in the target's place. Throws
  // Failure("Stream write error") when the bytes could not be flushed, or
  // Failure("Cannot create file <target>") when the rename fails.
  void Commit();

  const std::string& target() const { return target_; }

 private:
  std::string target_;
  std::string temporary_;
  int descriptor_ = -1;
  bool committed_ = false;
};

}  // namespace kestrix
