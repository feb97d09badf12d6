// SPDX-License-Identifier: MIT
// Dependency files for build tools: the spelling of names and the rules.

#include "packing/depfile.hpp"

#include <unordered_set>

#include "platform/failure.hpp"

namespace kestrix {

std::optional<std::string> DepfileName(std::string_view path) {
  if (path.empty() || path.ends_with('\\') || path.find_first_of(std::string_view("\r\n\0", 3)) != path.npos) {
    return std::nullopt;
  }
  std::string name;
  name.reserve(path.size() + 8);
  size_t backslashes = 0;  // the backslashes right before the character at hand
  for (const char c : path) {
    switch (c) {
      case ' ':
      case '\t':
        name.append(backslashes + 1, '\\');
        break;
      case '#':
      case ':':
        name += '\\';
        break;
      case '$':
        name += '$';
        break;
      default:
        break;
    }
    name += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return name;
}

std::string DepfileText(const std::string& target, const std::vector<std::string>& prerequisites) {
  const std::optional<std::string> target_name = DepfileName(target);
  if (!target_name) throw Failure(target + " cannot be named in a depfile");
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const std::string& prerequisite : prerequisites) {
    std::optional<std::string> name = DepfileName(prerequisite);
    if (name && seen.insert(*name).second) names.push_back(std::move(*name));
  }
  std::string text = *target_name + ":";
  for (const std::string& name : names) text += " \\\n  " + name;
  text += "\n";
  // Make takes a target with "%" for a pattern, and Ninja would read an
  // escaped "%" with its backslash, so such a name gets no empty rule.
  for (const std::string& name : names) {
    if (name.find('%') == std::string::npos) text += "\n" + name + ":\n";
  }
  return text;
}

}  // namespace kestrix
