// SPDX-License-Identifier: MIT
#pragma once

// Patterns that leave files and folders out of a pack run (kvq pack
// --exclude), matched the way `tar --exclude` users expect.

#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// True when `text` matches the shell wildcard `pattern` as a whole: "*" any
// run of characters ("/" included), "?" any one character, "[abc]",
// "[a-z]", "[!a-z]" (or "[^a-z]") one character of a set, "\x" the
// character x itself. Bytes are compared as they are, letter case included.
bool WildcardMatches(std::string_view pattern, std::string_view text);

// True when `patterns` leave out the file or folder at `relative_path`
// ("/"-separated, below the media folder, no leading or trailing "/"). A
// pattern without "/" is matched against the entry's own name, so that
// ".DS_Store" or "*~" meet such names in every folder; a pattern with "/" is
// matched against the whole relative path ("sprites/raw/*"). A pattern that
// ends in "/" leaves out folders only. Thread-safe.
bool IsExcluded(const std::vector<std::string>& patterns, std::string_view relative_path, bool is_folder);

// The patterns of an exclude file (kvq pack --exclude-from), as `tar -X`
// reads one: one pattern a line, each line as it stands (spaces included)
// but for a line end of CR LF or LF and a UTF-8 byte-order mark in front of
// the first. Empty lines, lines of blanks alone and lines that begin with
// "#" are left out ("\#name" stands for a name that begins with "#").
std::vector<std::string> PatternLines(std::string_view text);

}  // namespace kestrix
