// SPDX-License-Identifier: MIT
// Small text helpers for the scan, the package builder and the container writer: cutting,
// splitting, replacing, trimming and upper-casing bytes.
#include "packing/string_helpers.hpp"

namespace kestrix {

// The test for 0 or less comes before the cast: a negative n cast to size_t would be huge, and
// substr, which stops at the end of the text, would return all of it.
std::string LeftChars(std::string_view text, long n) {
  if (n <= 0) return {};
  return std::string(text.substr(0, static_cast<size_t>(n)));
}

std::string RightChars(std::string_view text, long n) {
  if (n <= 0) return {};
  // Without this test the subtraction below would wrap for n above the length, and substr would
  // throw.
  if (static_cast<size_t>(n) >= text.size()) return std::string(text);
  return std::string(text.substr(text.size() - static_cast<size_t>(n)));
}

std::string FieldAt(std::string_view text, char separator, long index) {
  if (index < 0) return {};
  size_t start = 0;
  // Each pass moves start just past one separator. For "a,,b" and index 1, start becomes 2 and the
  // next separator is also at 2, so the field is empty.
  for (long field = 0; field < index; ++field) {
    const size_t next = text.find(separator, start);
    if (next == std::string_view::npos) return {};
    start = next + 1;
  }
  const size_t end = text.find(separator, start);
  return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

std::string ReplaceChar(std::string_view text, char character, std::string_view replacement) {
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    // The replacement is appended and not searched again, so it may hold the character itself.
    if (c == character) {
      result += replacement;
    } else {
      result += c;
    }
  }
  return result;
}

std::string Trim(std::string_view text) {
  // The cast keeps bytes from 0x80 up from counting as blank where char is signed.
  const auto is_blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string UpperAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

}  // namespace kestrix
