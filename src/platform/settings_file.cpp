// SPDX-License-Identifier: MIT
// The settings file: keys read and written in the Windows profile format, every other line
// kept byte for byte, and each write made atomically.
#include "platform/settings_file.hpp"

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/failure.hpp"

namespace kestrix {

namespace {

// One line of the file: its text and the line break that ended it ("\n",
// "\r\n", or nothing for a last line without one).
struct Line {
  std::string text;
  std::string end;
};

std::vector<Line> SplitLines(const std::string& bytes) {
  std::vector<Line> lines;
  size_t begin = 0;
  while (begin < bytes.size()) {
    const size_t newline = bytes.find('\n', begin);
    const size_t stop = newline == std::string::npos ? bytes.size() : newline;
    Line line{bytes.substr(begin, stop - begin), newline == std::string::npos ? "" : "\n"};
    if (!line.text.empty() && line.text.back() == '\r') {
      line.text.pop_back();
      // Assigned whole: GCC 12 at -O3 warns falsely (-Wrestrict) about insert(0, "\r").
      line.end = newline == std::string::npos ? "\r" : "\r\n";
    }
    lines.push_back(std::move(line));
    begin = stop + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<Line>& lines) {
  std::string bytes;
  for (const Line& line : lines) bytes += line.text + line.end;
  return bytes;
}

std::string TrimBlanks(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The section name of a header line, or nothing for any other line.
std::optional<std::string> SectionNameOf(const std::string& text) {
  const std::string trimmed = TrimBlanks(text);
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  return TrimBlanks(trimmed.substr(1, trimmed.find(']') - 1));
}

// Where a key sits: the line of its section header and the line of the key.
struct Place {
  std::optional<size_t> section;
  std::optional<size_t> key;
  size_t section_end = 0;  // one past the last line of the section
};

Place Find(const std::vector<Line>& lines, const std::string& section, const std::string& key) {
  Place place;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::optional<std::string> name = SectionNameOf(lines[i].text);
    if (place.section) {
      if (name) break;
      place.section_end = i + 1;
      const size_t equals = lines[i].text.find('=');
      if (!place.key && equals != std::string::npos &&
          SameName(TrimBlanks(lines[i].text.substr(0, equals)), key)) {
        place.key = i;
      }
    } else if (name && SameName(*name, section)) {
      place.section = i;
      place.section_end = i + 1;
    }
  }
  return place;
}

std::string ValueOf(const Line& line) { return line.text.substr(line.text.find('=') + 1); }

std::string CutToLimit(const std::string& value) {
  if (value.size() <= kSettingsValueLimit) return value;
  size_t length = kSettingsValueLimit;
  // Never keep the first bytes of a character whose last bytes are cut off.
  while (length > 0 && (static_cast<unsigned char>(value[length]) & 0xC0) == 0x80) --length;
  return value.substr(0, length);
}

// The whole file; nothing when it does not exist. `read_error` is the errno
// value when it exists but cannot be read (EIO when the system gave none),
// else 0.
std::optional<std::string> ReadBytes(const std::string& path, int& read_error) {
  read_error = 0;
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (errno != ENOENT) read_error = errno != 0 ? errno : EIO;
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) {
    read_error = errno != 0 ? errno : EIO;
    return std::nullopt;
  }
  return bytes.str();
}

// The reason in a text "<what>: <reason>" worded without a separate one
// (AtomicFile::WriteErrorText); the whole text when it has no ": ".
std::string ReasonOf(const std::string& text) {
  const size_t colon = text.rfind(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

}  // namespace

std::string SettingsFile::ReadString(const std::string& section, const std::string& key,
                                     const std::string& fallback) const {
  int read_error = 0;
  const std::optional<std::string> bytes = ReadBytes(path_, read_error);
  if (!bytes) return CutToLimit(fallback);
  const std::vector<Line> lines = SplitLines(*bytes);
  const Place place = Find(lines, section, key);
  return CutToLimit(place.key ? ValueOf(lines[*place.key]) : fallback);
}

void SettingsFile::WriteString(const std::string& section, const std::string& key,
                               const std::string& value) {
  const std::string refused = "Unable to write to " + path_;
  if (value.find_first_of("\r\n") != std::string::npos) {
    throw Failure(refused, std::string("a value cannot hold a line break"));
  }
  int read_error = 0;
  const std::optional<std::string> bytes = ReadBytes(path_, read_error);
  // A file that exists but cannot be read would lose its other lines.
  if (read_error != 0) throw Failure(refused, read_error);
  std::vector<Line> lines = SplitLines(bytes.value_or(""));
  // New lines take the file's own line break; a new file the system's.
  const std::string line_break = lines.empty() || lines.front().end.empty() ? kNewSettingsLineBreak : lines.front().end;
  const Place place = Find(lines, section, key);

  if (place.key) {
    if (ValueOf(lines[*place.key]) == value) return;
    lines[*place.key].text = key + "=" + value;
  } else if (place.section) {
    // The new key goes behind the section's last line that is not blank.
    size_t at = place.section_end;
    while (at > *place.section + 1 && TrimBlanks(lines[at - 1].text).empty()) --at;
    if (lines[at - 1].end.empty()) lines[at - 1].end = line_break;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Line{key + "=" + value, line_break});
  } else {
    if (!lines.empty() && lines.back().end.empty()) lines.back().end = line_break;
    lines.push_back({"[" + section + "]", line_break});
    lines.push_back({key + "=" + value, line_break});
  }

  // The system's reason goes along: a missing folder, a read-only one and a
  // full disk each want another remedy.
  try {
    const std::string output = JoinLines(lines);
    AtomicFile file(path_);
    if (!file.Write(output.data(), output.size())) throw Failure(file.WriteErrorText());
    file.Commit();
  } catch (const Failure& failure) {
    throw Failure(refused, failure.reason().empty() ? ReasonOf(failure.what()) : failure.reason());
  }
}

}  // namespace kestrix
