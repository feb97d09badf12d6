// SPDX-License-Identifier: MIT
#include "platform/content_label.hpp"

#include <cinttypes>
#include <cstdio>

namespace kestrix {

std::string ContentLabelText(const ContentLabel& label) {
  char text[32];
  std::snprintf(text, sizeof text, "%08" PRIx32 " %" PRIu64, label.crc, label.size);
  return text;
}

std::optional<ContentLabel> ParseContentLabel(std::string_view text) {
  if (text.size() < 10 || text.size() > 29 || text[8] != ' ') return std::nullopt;
  ContentLabel label;
  for (size_t i = 0; i < 8; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    label.crc = label.crc << 4 | static_cast<uint32_t>(digit);
  }
  const std::string_view length = text.substr(9);
  if (length.size() > 20 || (length.size() > 1 && length[0] == '0')) return std::nullopt;
  for (const char c : length) {
    if (c < '0' || c > '9') return std::nullopt;
    label.size = label.size * 10 + static_cast<uint64_t>(c - '0');
  }
  return ContentLabelText(label) == text ? std::optional<ContentLabel>(label) : std::nullopt;
}

}  // namespace kestrix
