// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the Kestrix authors
//
// This file may be copied on its own into a game; the licence below travels with it.
//
// Permission is hereby granted, free of charge, to any person obtaining a copy
// of this software and associated documentation files (the "Software"), to deal
// in the Software without restriction, including without limitation the rights
// to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
// copies of the Software, and to permit persons to whom the Software is
// furnished to do so, subject to the following conditions:
//
// The above copyright notice and this permission notice shall be included in all
// copies or substantial portions of the Software.
//
// THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
// IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
// FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
// AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
// LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
// OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
// SOFTWARE.
//
// kestrix/wad_reader.hpp: read Kestrix containers (.wad) in a game.
//
// A single header for AGK tier 2 projects and other C++ engines: C++17, the
// standard library (and, on POSIX systems, open/fstat/pread) and nothing
// else. Copy it into your project.
//
//   kestrix::WadReader wad;
//   if (!wad.OpenFile("media.wad")) { log(wad.Error()); return; }
//   std::vector<unsigned char> zip;
//   if (wad.ReadPackage("sprites/hero.png", zip)) {
//     // zip holds a standard zip archive: hero.png, and "hero subimages.txt"
//     // and hero.atlas when the sprite has them. Hand it to your unzipper.
//   }
//
// The container, in short (docs/container-format.md has it in full):
//   0     4  "KVQ!"
//   4     4  05 0D 06 04
//   8     4  M, the manifest length, 32-bit signed little-endian, a multiple of 4
//   12    M  the manifest, every byte stored as (byte + 0x5A) mod 256
//   12+M     the packages back to back, each padded with 0xFF to a multiple of 4
// The manifest text is "path,package.<i>,size,offset" for each package,
// joined by commas and padded with spaces to a multiple of 4; offsets count
// from the first byte after the manifest.
//
// Opening checks the whole structure (header, manifest, offsets, the file's
// length, every pad byte), so every entry that Entries() lists lies inside
// the container, and builds an index of the paths, so that Find() takes
// logarithmic time. Nothing reads outside the file or the memory block. A
// WadReader is not shared between threads without a lock; separate readers
// of one file are independent.

#ifndef KESTRIX_WAD_READER_HPP
#define KESTRIX_WAD_READER_HPP

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// On POSIX systems the file is opened without blocking and checked to be a
// regular file before anything is read, so that a FIFO given as the
// container fails at once instead of hanging the game.
#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#define KESTRIX_WAD_READER_POSIX 1
#else
#include <filesystem>
#endif

namespace kestrix {

// One package: the media file it was made from, and where its bytes are.
struct WadEntry {
  std::string path;          // the media file's path below the media folder, "/"-separated
  std::string package_name;  // "package.<i>"
  std::uint32_t size = 0;    // bytes of the package, a zip archive
  std::uint32_t offset = 0;  // from the first byte after the manifest
  std::uint64_t position = 0;  // from the first byte of the container
};

class WadReader {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Opens the container file at `path` and checks it. The file stays open
  // until Close(), the next Open, or the reader goes. False on failure, with
  // the reason in Error(); anything but a regular file (a folder, a FIFO, a
  // device) is refused without waiting on it.
  bool OpenFile(const std::string& path) {
    Close();
#ifdef KESTRIX_WAD_READER_POSIX
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor_ < 0) return Fail("cannot open " + path);
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode)) {
      return Fail("cannot open " + path + ": not a regular file") || Reset();
    }
    size_ = static_cast<std::uint64_t>(status.st_size);
#else
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::u8path(path), error)) {
      return Fail("cannot open " + path + ": not a regular file");
    }
    file_.open(path, std::ios::binary);
    if (!file_) return Fail("cannot open " + path);
    file_.seekg(0, std::ios::end);
    const std::streamoff end = file_.tellg();
    if (end < 0) return Fail("cannot read " + path) || Reset();
    size_ = static_cast<std::uint64_t>(end);
#endif
    return Load() || Reset();
  }

  // Opens a container held in memory (from an asset pack, a download, ...).
  // The block is not copied: keep it alive and unchanged while the reader
  // uses it. False on failure, with the reason in Error().
  bool OpenMemory(const void* data, std::size_t size) {
    Close();
    memory_ = static_cast<const unsigned char*>(data);
    size_ = size;
    if (memory_ == nullptr && size > 0) return Fail("no memory block") || Reset();
    return Load() || Reset();
  }

  void Close() {
#ifdef KESTRIX_WAD_READER_POSIX
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
#else
    if (file_.is_open()) file_.close();
    file_.clear();
#endif
    memory_ = nullptr;
    size_ = 0;
    entries_.clear();
    by_path_.clear();
    open_ = false;
  }

  WadReader() = default;
  ~WadReader() { Close(); }
  WadReader(const WadReader&) = delete;
  WadReader& operator=(const WadReader&) = delete;
#ifdef KESTRIX_WAD_READER_POSIX
  // A reader moves with its open file; the one moved from is closed.
  WadReader(WadReader&& other) noexcept { *this = std::move(other); }
  WadReader& operator=(WadReader&& other) noexcept {
    if (this != &other) {
      Close();
      descriptor_ = other.descriptor_;
      other.descriptor_ = -1;
      memory_ = other.memory_;
      size_ = other.size_;
      entries_ = std::move(other.entries_);
      by_path_ = std::move(other.by_path_);
      error_ = std::move(other.error_);
      open_ = other.open_;
      other.Close();
    }
    return *this;
  }
#else
  WadReader(WadReader&&) = default;
  WadReader& operator=(WadReader&&) = default;
#endif

  bool IsOpen() const { return open_; }

  // Why the last call that returned false failed.
  const std::string& Error() const { return error_; }

  // The packages in container order.
  const std::vector<WadEntry>& Entries() const { return entries_; }

  // The index of the package made from the media file `path` (as the
  // manifest writes it: "sprites/hero.png"), or npos. When two packages
  // carry the same path, the first in container order. Logarithmic in the
  // number of packages.
  std::size_t Find(std::string_view path) const {
    const auto found = std::lower_bound(by_path_.begin(), by_path_.end(), path,
                                        [this](std::size_t index, std::string_view wanted) {
                                          return std::string_view(entries_[index].path) < wanted;
                                        });
    return found != by_path_.end() && entries_[*found].path == path ? *found : npos;
  }

  // Copies the bytes of package `index` (a zip archive) into `bytes`.
  // False, with the reason in Error(), when there is no such package or it
  // cannot be read.
  bool ReadPackage(std::size_t index, std::vector<unsigned char>& bytes) {
    if (!open_ || index >= entries_.size()) return Fail("no package " + std::to_string(index));
    bytes.resize(entries_[index].size);
    return ReadAt(entries_[index].position, bytes.data(), bytes.size()) || Fail("cannot read the package");
  }

  // The same for the package of the media file `path`.
  bool ReadPackage(std::string_view path, std::vector<unsigned char>& bytes) {
    const std::size_t index = Find(path);
    if (index == npos) return Fail("no package for " + std::string(path));
    return ReadPackage(index, bytes);
  }

 private:
  static constexpr unsigned char kMagic[4] = {0x4B, 0x56, 0x51, 0x21};  // "KVQ!"
  static constexpr unsigned char kTag[4] = {0x05, 0x0D, 0x06, 0x04};
  static constexpr std::uint64_t kHeaderSize = 12;
  static constexpr unsigned char kScrambleAddend = 0x5A;
  static constexpr unsigned char kPadByte = 0xFF;
  static constexpr std::int64_t kLargestDataArea = 2147483647;

  bool Fail(const std::string& reason) {
    error_ = reason;
    return false;
  }

  // Forgets a container that failed to open; always false.
  bool Reset() {
    Close();
    return false;
  }

  bool ReadAt(std::uint64_t position, void* buffer, std::size_t size) {
    if (position > size_ || size > size_ - position) return false;
    if (size == 0) return true;
    if (memory_ != nullptr) {
      std::memcpy(buffer, memory_ + position, size);
      return true;
    }
#ifdef KESTRIX_WAD_READER_POSIX
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
      const ssize_t got = ::pread(descriptor_, bytes, size, static_cast<off_t>(position));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      bytes += got;
      size -= static_cast<std::size_t>(got);
      position += static_cast<std::uint64_t>(got);
    }
    return true;
#else
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(position));
    file_.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    return static_cast<bool>(file_);
#endif
  }

  // A manifest number: digits only, no sign, no leading zero, at most 2^31-1.
  static bool ParseNumber(std::string_view text, std::uint32_t& value) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
    std::uint64_t number = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number > static_cast<std::uint64_t>(kLargestDataArea)) return false;
    value = static_cast<std::uint32_t>(number);
    return true;
  }

  // A path as a scan records it: not empty, no leading "/", no empty, "." or
  // ".." part, no backslash, no NUL.
  static bool IsValidPath(std::string_view path) {
    if (path.empty() || path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
      return false;
    }
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      const std::string_view part =
          path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (part.empty() || part == "." || part == "..") return false;
      if (slash == std::string_view::npos) return true;
      start = slash + 1;
    }
  }

  bool Load() {
    unsigned char header[kHeaderSize];
    if (size_ < kHeaderSize || !ReadAt(0, header, kHeaderSize)) return Fail("too short for a container header");
    if (std::memcmp(header, kMagic, 4) != 0) return Fail("not a container (no \"KVQ!\" at the start)");
    if (std::memcmp(header + 4, kTag, 4) != 0) return Fail("wrong container tag");
    const std::uint32_t bits = static_cast<std::uint32_t>(header[8]) | static_cast<std::uint32_t>(header[9]) << 8 |
                               static_cast<std::uint32_t>(header[10]) << 16 |
                               static_cast<std::uint32_t>(header[11]) << 24;
    if (bits > 0x7FFFFFFFu || bits % 4 != 0 || bits > size_ - kHeaderSize) return Fail("bad manifest length");
    std::string text(bits, '\0');
    if (!ReadAt(kHeaderSize, text.data(), text.size())) return Fail("cannot read the manifest");
    for (char& c : text) c = static_cast<char>(static_cast<unsigned char>(c) - kScrambleAddend);
    if (!ParseManifest(text, bits)) return false;
    return CheckData(bits);
  }

  bool ParseManifest(const std::string& text, std::uint64_t manifest_length) {
    if (text.empty()) return true;
    const std::size_t end = text.find_last_not_of(' ');
    if (end == std::string::npos || text.size() - end - 1 > 3) return Fail("more than 3 pad spaces in the manifest");
    std::vector<std::string_view> fields;
    const std::string_view body(text.data(), end + 1);
    for (std::size_t start = 0;;) {
      const std::size_t comma = body.find(',', start);
      fields.push_back(body.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (fields.size() % 4 != 0) return Fail("the manifest's field count is not a multiple of 4");
    std::int64_t next_offset = 0;
    for (std::size_t first = 0; first < fields.size(); first += 4) {
      const std::string where = "record " + std::to_string(first / 4) + " (" + std::string(fields[first]) + "): ";
      WadEntry entry;
      entry.path = std::string(fields[first]);
      entry.package_name = std::string(fields[first + 1]);
      if (!IsValidPath(fields[first])) return Fail(where + "bad relative path");
      if (entry.package_name != "package." + std::to_string(first / 4)) return Fail(where + "bad package name");
      if (!ParseNumber(fields[first + 2], entry.size)) return Fail(where + "bad size");
      if (!ParseNumber(fields[first + 3], entry.offset)) return Fail(where + "bad offset");
      if (entry.offset != next_offset) return Fail(where + "the offset does not follow the previous package");
      next_offset += (static_cast<std::int64_t>(entry.size) + 3) / 4 * 4;
      if (next_offset > kLargestDataArea) return Fail(where + "the data area passes 2147483647 bytes");
      entry.position = kHeaderSize + manifest_length + entry.offset;
      entries_.push_back(std::move(entry));
    }
    return true;
  }

  // The file's length and every pad byte.
  bool CheckData(std::uint64_t manifest_length) {
    std::uint64_t end = kHeaderSize + manifest_length;
    for (const WadEntry& entry : entries_) {
      const std::uint64_t pad_count = (4 - entry.size % 4) % 4;
      end = entry.position + entry.size + pad_count;
      if (end > size_) return Fail("the file ends inside package " + entry.package_name);
      unsigned char pad[3] = {kPadByte, kPadByte, kPadByte};
      if (!ReadAt(entry.position + entry.size, pad, static_cast<std::size_t>(pad_count))) {
        return Fail("cannot read the pad bytes of " + entry.package_name);
      }
      for (std::uint64_t i = 0; i < pad_count; ++i) {
        if (pad[i] != kPadByte) return Fail("a pad byte of " + entry.package_name + " is not 0xFF");
      }
    }
    if (end != size_) return Fail("the file is longer than its manifest says");
    BuildIndex();
    open_ = true;
    return true;
  }

  // The package indexes sorted by path, once per open; a stable sort keeps
  // packages of the same path in container order.
  void BuildIndex() {
    by_path_.resize(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) by_path_[i] = i;
    std::stable_sort(by_path_.begin(), by_path_.end(),
                     [this](std::size_t a, std::size_t b) { return entries_[a].path < entries_[b].path; });
  }

#ifdef KESTRIX_WAD_READER_POSIX
  int descriptor_ = -1;
#else
  std::ifstream file_;
#endif
  const unsigned char* memory_ = nullptr;
  std::uint64_t size_ = 0;
  std::vector<WadEntry> entries_;
  std::vector<std::size_t> by_path_;
  std::string error_;
  bool open_ = false;
};

}  // namespace kestrix

#ifdef KESTRIX_WAD_READER_POSIX
#undef KESTRIX_WAD_READER_POSIX
#endif

#endif  // KESTRIX_WAD_READER_HPP
