// SPDX-License-Identifier: MIT
// The error that ends a pack run, and the texts of the runtime's and the system's
// file errors.
#include "platform/failure.hpp"

#include <cerrno>
#include <cstring>
#include <new>

namespace kestrix {

Failure::Failure(const std::string& text, int error_number)
    : std::runtime_error(text), reason_(SystemErrorText(error_number)) {}

Failure FileFailure(int error_number, const std::string& path) {
  return Failure(FileErrorText(error_number), path + ": " + SystemErrorText(error_number));
}

std::string TextWithReason(const std::exception& failure) {
  if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return kNotEnoughMemoryText;
  const auto* with_reason = dynamic_cast<const Failure*>(&failure);
  if (with_reason == nullptr || with_reason->reason().empty()) return failure.what();
  return std::string(failure.what()) + ": " + with_reason->reason();
}

std::string FileErrorText(int error_number) {
  switch (error_number) {
    case ENOENT:
      return "File not found";
    case EACCES:
    case EPERM:
      return "File access denied";
    case EMFILE:
      return "Too many open files";
    case ENAMETOOLONG:
    case EINVAL:
      return "Invalid filename";
    default:
      return "I/O error " + std::to_string(error_number);
  }
}

std::string SystemErrorText(int error_number) {
  char buffer[256] = {};
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return text;
}

}  // namespace kestrix
