// SPDX-License-Identifier: MIT
#pragma once

// A file's content label: the CRC-32 and length of the bytes the program
// wrote to it, kept by the file system with the file (on Linux the extended
// attribute "user.kestrix.crc32", text "<8 hexadecimal digits> <length>").
// A later run that reads the file and finds its bytes still agree with the
// label knows they are the bytes it wrote. Copies that leave attributes
// behind, and systems or file systems without them, simply have no label.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrix {

struct ContentLabel {
  uint32_t crc = 0;
  uint64_t size = 0;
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
