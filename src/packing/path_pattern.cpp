// SPDX-License-Identifier: MIT
// The wildcards of kvq pack --exclude ("*", "?" and "[...]" sets), and which files and
// folders a list of patterns leaves out.
#include "packing/path_pattern.hpp"

#include <algorithm>

namespace kestrix {

namespace {

// Matches the set that begins after the "[" at pattern[at]. Sets where the
// set ends ("]"), or the pattern's length when the set is never closed:
// then the "[" stands for itself.
bool SetMatches(std::string_view pattern, size_t& at, char c) {
  size_t i = at + 1;
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  bool found = false;
  const size_t first = i;
  for (; i < pattern.size() && (pattern[i] != ']' || i == first); ++i) {
    const auto low = static_cast<unsigned char>(pattern[i]);
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      const auto high = static_cast<unsigned char>(pattern[i + 2]);
      found = found || (static_cast<unsigned char>(c) >= low && static_cast<unsigned char>(c) <= high);
      i += 2;
    } else {
      found = found || static_cast<unsigned char>(c) == low;
    }
  }
  if (i >= pattern.size()) {
    at = pattern.size();
    return c == '[';
  }
  at = i;
  return found != negated;
}

}  // namespace

bool WildcardMatches(std::string_view pattern, std::string_view text) {
  // Greedy with one point of return: the last "*" takes one more character
  // whenever the rest does not match, which is enough for shell wildcards.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_text = t;
      continue;
    }
    if (p < pattern.size()) {
      size_t next = p;
      bool one = false;
      if (pattern[p] == '?') {
        one = true;
      } else if (pattern[p] == '[') {
        size_t end = p;
        one = SetMatches(pattern, end, text[t]);
        if (end == pattern.size()) end = p;  // an unclosed "[" is itself
        next = end;
      } else if (pattern[p] == '\\' && p + 1 < pattern.size()) {
        next = p + 1;
        one = pattern[next] == text[t];
      } else {
        one = pattern[p] == text[t];
      }
      if (one) {
        p = next + 1;
        ++t;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star;
    t = ++star_text;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool IsExcluded(const std::vector<std::string>& patterns, std::string_view relative_path, bool is_folder) {
  const size_t slash = relative_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  for (std::string_view pattern : patterns) {
    if (pattern.ends_with('/')) {
      if (!is_folder) continue;
      pattern.remove_suffix(1);
    }
    const bool whole_path = pattern.find('/') != std::string_view::npos;
    if (WildcardMatches(pattern, whole_path ? relative_path : name)) return true;
  }
  return false;
}

std::vector<std::string> PatternLines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> patterns;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.starts_with('#')) continue;
    patterns.emplace_back(line);
  }
  return patterns;
}

}  // namespace kestrix
