#include "platform/failure.hpp"

#include <cerrno>
#include <cstring>

namespace kestrix {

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
