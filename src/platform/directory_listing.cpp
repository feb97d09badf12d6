// SPDX-License-Identifier: MIT
// An open folder's lifetime: a C runtime descriptor on both systems.
#include "platform/directory_listing.hpp"

#include <unistd.h>

#include <utility>

namespace kestrix {

OpenFolder::~OpenFolder() { Close(); }

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      error_(other.error_),
      identity_(other.identity_),
      path_(std::move(other.path_)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    Close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    error_ = other.error_;
    identity_ = other.identity_;
    path_ = std::move(other.path_);
  }
  return *this;
}

void OpenFolder::Close() {
  if (descriptor_ >= 0) close(descriptor_);
  descriptor_ = -1;
}

}  // namespace kestrix
