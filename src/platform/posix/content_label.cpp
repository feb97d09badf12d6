// SPDX-License-Identifier: MIT
// The content label on POSIX: the extended attribute "user.kestrix.content".
#include <sys/xattr.h>

#include "platform/content_label.hpp"

namespace kestrix {

namespace {

// Stores a content label as text in an extended attribute, written through an open descriptor and
// read back by path.
constexpr const char* kAttribute = "user.kestrix.content";

}  // namespace

bool SetContentLabel(int descriptor, const ContentLabel& label) {
  const std::string text = ContentLabelText(label);
  return fsetxattr(descriptor, kAttribute, text.data(), text.size(), 0) == 0;
}

std::optional<ContentLabel> GetContentLabel(const std::string& path) {
  // A value over 256 bytes makes getxattr fail, so it reads as no label, like a missing or empty
  // one.
  char text[256];
  const ssize_t length = getxattr(path.c_str(), kAttribute, text, sizeof text);
  if (length <= 0) return std::nullopt;
  return ParseContentLabel(std::string_view(text, static_cast<size_t>(length)));
}

}  // namespace kestrix
