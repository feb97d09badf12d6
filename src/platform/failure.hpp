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

namespace kestrix {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

// The runtime's text for a failed folder operation, from errno:
//   ENOENT "File not found", EACCES/EPERM "File access denied",
//   EMFILE "Too many open files", ENAMETOOLONG/EINVAL "Invalid filename",
//   anything else "I/O error <errno>" (EEXIST gives "I/O error 17").
// Thread-safe.
std::string FileErrorText(int error_number);

// The system's own description of errno (strerror_r). Thread-safe.
std::string SystemErrorText(int error_number);

}  // namespace kestrix
