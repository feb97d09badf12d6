// SPDX-License-Identifier: MIT
#pragma once

// A container's content label, kept by the file system with the file (on
// Linux the extended attribute "user.kestrix.content"): which packer wrote
// the container, where its labelled part (the data area) begins, the file's
// length, and the SHA-256 of the labelled part as the run wrote it, as the
// text "<packer> <start> <length> <64 hexadecimal digits>". A later run that
// reads the file and finds its bytes still agree with the label knows that
// they are the bytes a run of that packer wrote. Copies that leave
// attributes behind, and systems or file systems without them, simply have
// no label.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sha256.hpp"

namespace kestrix {

struct ContentLabel {
  std::string packer;  // printable ASCII, no blanks
  uint64_t start = 0;
  uint64_t size = 0;
  Sha256Digest digest{};
  bool operator==(const ContentLabel&) const = default;
};

std::string ContentLabelText(const ContentLabel& label);
// nullopt unless `text` is exactly what ContentLabelText gives.
std::optional<ContentLabel> ParseContentLabel(std::string_view text);

// Attaches the label to an open file (a C runtime descriptor); false where
// the file system keeps none.
bool SetContentLabel(int descriptor, const ContentLabel& label);
// The label of the file at `path`, links followed, when it has one that is
// well formed.
std::optional<ContentLabel> GetContentLabel(const std::string& path);

}  // namespace kestrix
