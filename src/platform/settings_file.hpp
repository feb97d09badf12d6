// SPDX-License-Identifier: MIT
#pragma once

// The settings file: a text file in the Windows profile format.
//
//   [main]
//   lastpath=/home/ann/game/media
//   lastfile=/home/ann/game/media.wad
//
// A section header line holds the section name in square brackets; each key
// line is the key, "=" and the value up to the end of the line. Section and
// key names match without regard to the case of ASCII letters and to blanks
// around them; the first match counts. Values are kept byte for byte, blanks
// included, so that a path with leading or trailing blanks reads back exactly
// as it was written.
//
// Nothing is cached: every read opens the file, every write rewrites it
// atomically. A write changes only the line of its key (or adds the line, and
// the section when missing); every other line stays as it was, byte for byte,
// line breaks included.

#include <cstddef>
#include <string>

namespace kestrix {

// The line break of a file that a write creates: the system's own, "\n" on
// POSIX and "\r\n" on Windows, where the system's editors and profile
// functions write it. An existing file keeps its own.
extern const char kNewSettingsLineBreak[];

// A read returns at most this many bytes, and never ends inside a UTF-8
// character.
inline constexpr size_t kSettingsValueLimit = 2047;

class SettingsFile {
 public:
  // Binds the object to `path`; creates nothing.
  explicit SettingsFile(std::string path) : path_(std::move(path)) {}

  // The value of `key` in `section`, cut to kSettingsValueLimit; `fallback`
  // (cut the same way) when the file, the section or the key is missing or the
  // file cannot be read. Never throws.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& fallback) const;

  // Sets `key` in `section` to `value`, creating the file, the section or the
  // key line when missing. Writing the value the file already holds leaves the
  // file alone. Throws Failure("Unable to write to <path>") when the file
  // cannot be read back or written, or when the value holds a line break (a
  // value is one line, and a line break would slip other lines into the file);
  // the failure's reason says why ("Permission denied", "No such file or
  // directory", ...).
  void WriteString(const std::string& section, const std::string& key, const std::string& value);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kestrix
