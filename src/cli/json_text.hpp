// SPDX-License-Identifier: MIT
#pragma once

// A little JSON for the --json output of kvq's subcommands.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::cli {

// `bytes` as a JSON string, quotes included. Valid UTF-8 passes through;
// quotes, backslashes and the characters that steer a display (C0 and C1
// controls, direction overrides: see IsHiddenControl) are escaped; a byte that is not
// part of valid UTF-8 (a name in a single-byte code page) is read as
// Latin-1 and written as "\u00XX".
std::string JsonString(std::string_view bytes);

// True when `bytes` are valid UTF-8 throughout.
bool IsUtf8(std::string_view bytes);

// `bytes` in base64 (RFC 4648, with "=" padding).
std::string Base64(std::string_view bytes);

// A name as JSON members: "<key>": <JsonString>, and when the bytes are not
// valid UTF-8 also "<key>_bytes": "<Base64 of the exact bytes>", so that a
// Latin-1 "caf\xE9.png" stays apart from the UTF-8 "café.png" that reads the
// same.
std::string JsonName(const std::string& key, std::string_view bytes);

// One problem as a JSON object: {"path": <the file it concerns>, "reason":
// <what is wrong with it>, "text": <the whole message, as on stderr>}, with
// "path_bytes" as JsonName gives it.
std::string JsonProblem(std::string_view path, std::string_view reason, std::string_view text);

// The arrays of a JSON object written to `out` as their items come, each item
// on a line of its own, so that none is held: an array is begun with its first
// item (the one before it is closed then), and those that got no item are
// written empty by Finish. The object's first members are written before, by
// the caller, and its last ones after Finish.
class JsonArrays {
 public:
  explicit JsonArrays(std::ostream& out) : out_(out) {}
  // One more item, a JSON value, of the array `name` (a key without quotes).
  void Add(std::string_view name, std::string_view item);
  // Closes the open array, then writes each of `names` that got no item as [].
  void Finish(std::initializer_list<std::string_view> names);

 private:
  void Close();
  std::ostream& out_;
  std::string open_;
  std::vector<std::string> begun_;  // the names of the arrays begun
  size_t items_ = 0;     // in the open array
};

}  // namespace kestrix::cli
