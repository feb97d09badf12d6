// SPDX-License-Identifier: MIT
#pragma once

// The error that ends a pack run, and the runtime's texts for file-system
// failures.
//
// Inside the core, a failure that ends a run is thrown as a `Failure` whose
// what() is the exact text the user sees ("Cannot create file out.wad",
// "Stream read error", ...). Callers that did not word the error pass it on
// unchanged; the entry points (kvq's main, the window's event handlers) catch
// it at one place each.

#include <stdexcept>
#include <string>
#include <utility>

namespace kestrix {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text) : std::runtime_error(text) {}
  // `text` as above, and the system's own description of `error_number`
  // (see SystemErrorText) as the reason, which programs that show it put
  // after the text: "Cannot create file out.wad: No such file or directory".
  // The window shows the text alone, as it always has.
  Failure(const std::string& text, int error_number);
  // `text` with a reason of the caller's wording.
  Failure(const std::string& text, std::string reason) : std::runtime_error(text), reason_(std::move(reason)) {}

  // The system's reason, or "" when the text says all there is.
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// Failure(FileErrorText(error_number)) whose reason names the path:
// "I/O error 17" with the reason "build/_kestrix: File exists".
Failure FileFailure(int error_number, const std::string& path);

// The text of a run that ran out of memory: an allocation failed
// (std::bad_alloc) wherever it happened.
inline constexpr const char* kNotEnoughMemoryText = "Not enough memory to finish the run";

// The failure's text followed by ": <reason>" when it has a reason;
// kNotEnoughMemoryText for std::bad_alloc; any other exception's what().
std::string TextWithReason(const std::exception& failure);

// The runtime's text for a failed folder operation, from errno:
//   ENOENT "File not found", EACCES/EPERM "File access denied",
//   EMFILE "Too many open files", ENAMETOOLONG/EINVAL "Invalid filename",
//   anything else "I/O error <errno>" (EEXIST gives "I/O error 17").
// Thread-safe.
std::string FileErrorText(int error_number);

// The system's own description of errno (strerror_r). Thread-safe.
std::string SystemErrorText(int error_number);

}  // namespace kestrix
