// SPDX-License-Identifier: MIT
// A container's content label as text: written, and read back with every field checked.
#include "platform/content_label.hpp"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace kestrix {

std::string HexDigest(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string ContentLabelText(const ContentLabel& label) {
  char numbers[48];
  // Two numbers of up to 20 digits, three blanks and the closing zero take at most 44 bytes.
  std::snprintf(numbers, sizeof numbers, " %" PRIu64 " %" PRIu64 " ", label.start, label.size);
  return label.packer + numbers + HexDigest(label.digest);
}

namespace {

std::optional<uint64_t> ParseNumber(std::string_view text) {
  // Leading zeros are refused so that each value has one spelling: "0" passes, "007" does not.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so that nothing wraps: after 1844674407370955161 a last digit 5
    // gives UINT64_MAX, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Capitals give -1 as well, since HexDigest writes small letters only.
int HexValue(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

}  // namespace

std::optional<ContentLabel> ParseContentLabel(std::string_view text) {
  std::string_view fields[4];
  size_t blanks = 0;
  for (std::string_view& field : fields) {
    const size_t blank = text.find(' ');
    field = text.substr(0, blank);
    if (blank == std::string_view::npos) break;
    text = text.substr(blank + 1);
    ++blanks;
  }
  const std::optional<uint64_t> start = ParseNumber(fields[1]);
  const std::optional<uint64_t> size = ParseNumber(fields[2]);
  // A missing field leaves fewer than three blanks, a trailing blank makes four; the length must
  // hold before the loop indexes the digits.
  if (blanks != 3 || fields[0].empty() || !start || !size || fields[3].size() != 64) return std::nullopt;
  ContentLabel label{std::string(fields[0]), *start, *size, {}};
  for (size_t i = 0; i < label.digest.size(); ++i) {
    const int high = HexValue(fields[3][2 * i]);
    const int low = HexValue(fields[3][2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    label.digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  // Where char is signed, bytes above 127 are negative and fail the first test instead of the
  // second.
  for (const char c : label.packer) {
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  return label;
}

}  // namespace kestrix
