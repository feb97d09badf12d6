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
#include <iterator>
#include <stdexcept>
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

// The packages of an open container in container order. They are held
// compactly (the manifest's text and 16 bytes a package), and each WadEntry
// is built when it is asked for: entries[i], a range-for over them and
// copying them into a std::vector<WadEntry> work as on a vector.
class WadEntries {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = WadEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = const WadEntry;
    const_iterator() = default;
    const_iterator(const WadEntries* entries, std::size_t index) : entries_(entries), index_(index) {}
    const WadEntry operator*() const { return (*entries_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }
    bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

   private:
    const WadEntries* entries_ = nullptr;
    std::size_t index_ = 0;
  };
  using value_type = WadEntry;
  using size_type = std::size_t;
  using iterator = const_iterator;

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const WadEntry operator[](std::size_t index) const {
    const Record& record = records_[index];
    WadEntry entry;
    entry.path = std::string(Path(index));
    entry.package_name = "package." + std::to_string(index);
    entry.size = record.size;
    entry.offset = record.offset;
    entry.position = data_start_ + record.offset;
    return entry;
  }
  const WadEntry at(std::size_t index) const {
    if (index >= records_.size()) throw std::out_of_range("kestrix::WadEntries::at");
    return (*this)[index];
  }
  const WadEntry front() const { return (*this)[0]; }
  const WadEntry back() const { return (*this)[records_.size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, records_.size()}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  operator std::vector<WadEntry>() const { return std::vector<WadEntry>(begin(), end()); }

  // The path of package `index`, without building its WadEntry; valid while
  // the container is open.
  std::string_view Path(std::size_t index) const {
    return std::string_view(text_).substr(records_[index].path_start, records_[index].path_length);
  }

 private:
  friend class WadReader;
  struct Record {
    std::uint32_t path_start = 0;  // in text_
    std::uint32_t path_length = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
  };
  void clear() {
    text_ = std::string();
    records_ = std::vector<Record>();
    data_start_ = 0;
  }
  std::string text_;  // the manifest, unscrambled
  std::vector<Record> records_;
  std::uint64_t data_start_ = 0;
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
    by_path_ = std::vector<std::uint32_t>();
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

  // The packages in container order (see WadEntries).
  const WadEntries& Entries() const { return entries_; }

  // The index of the package made from the media file `path` (as the
  // manifest writes it: "sprites/hero.png"), or npos. When two packages
  // carry the same path, the first in container order. Logarithmic in the
  // number of packages.
  std::size_t Find(std::string_view path) const {
    const auto found = std::lower_bound(by_path_.begin(), by_path_.end(), path,
                                        [this](std::uint32_t index, std::string_view wanted) {
                                          return entries_.Path(index) < wanted;
                                        });
    return found != by_path_.end() && entries_.Path(*found) == path ? *found : npos;
  }

  // Copies the bytes of package `index` (a zip archive) into `bytes`.
  // False, with the reason in Error(), when there is no such package or it
  // cannot be read.
  bool ReadPackage(std::size_t index, std::vector<unsigned char>& bytes) {
    if (!open_ || index >= entries_.size()) return Fail("no package " + std::to_string(index));
    const WadEntries::Record& record = entries_.records_[index];
    bytes.resize(record.size);
    return ReadAt(entries_.data_start_ + record.offset, bytes.data(), bytes.size()) ||
           Fail("cannot read the package");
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
    std::string& text = entries_.text_;
    text.resize(bits);
    if (!ReadAt(kHeaderSize, &text[0], text.size())) return Fail("cannot read the manifest");
    for (char& c : text) c = static_cast<char>(static_cast<unsigned char>(c) - kScrambleAddend);
    entries_.data_start_ = kHeaderSize + bits;
    if (!ParseManifest()) return false;
    return CheckData(bits);
  }

  // The manifest's fields are read one after the other from the text, which
  // the entries keep: each package holds where its path lies in it, its size
  // and its offset, and nothing else.
  bool ParseManifest() {
    const std::string& text = entries_.text_;
    if (text.empty()) return true;
    const std::size_t end = text.find_last_not_of(' ');
    if (end == std::string::npos || text.size() - end - 1 > 3) return Fail("more than 3 pad spaces in the manifest");
    const std::string_view body(text.data(), end + 1);
    const std::size_t fields = static_cast<std::size_t>(std::count(body.begin(), body.end(), ',')) + 1;
    if (fields % 4 != 0) return Fail("the manifest's field count is not a multiple of 4");
    std::vector<WadEntries::Record>& records = entries_.records_;
    records.reserve(fields / 4);
    std::size_t start = 0;
    const auto next = [&]() {
      const std::size_t comma = body.find(',', start);
      const std::size_t stop = comma == std::string_view::npos ? body.size() : comma;
      const std::string_view field = body.substr(start, stop - start);
      start = stop + 1;
      return field;
    };
    std::int64_t next_offset = 0;
    std::string expected_name = "package.";
    for (std::size_t index = 0; index < fields / 4; ++index) {
      const std::string_view path = next();
      const std::string_view package_name = next();
      const std::string_view size_text = next();
      const std::string_view offset_text = next();
      const auto where = [&]() { return "record " + std::to_string(index) + " (" + std::string(path) + "): "; };
      WadEntries::Record record;
      record.path_start = static_cast<std::uint32_t>(path.data() - body.data());
      record.path_length = static_cast<std::uint32_t>(path.size());
      if (!IsValidPath(path)) return Fail(where() + "bad relative path");
      expected_name.resize(8);
      expected_name += std::to_string(index);
      if (package_name != expected_name) return Fail(where() + "bad package name");
      if (!ParseNumber(size_text, record.size)) return Fail(where() + "bad size");
      if (!ParseNumber(offset_text, record.offset)) return Fail(where() + "bad offset");
      if (record.offset != next_offset) return Fail(where() + "the offset does not follow the previous package");
      next_offset += (static_cast<std::int64_t>(record.size) + 3) / 4 * 4;
      if (next_offset > kLargestDataArea) return Fail(where() + "the data area passes 2147483647 bytes");
      records.push_back(record);
    }
    return true;
  }

  // The file's length and every pad byte. The pad bytes of small packages,
  // which lie close together, are read a window at a time.
  bool CheckData(std::uint64_t manifest_length) {
    constexpr std::uint64_t kWindow = 256 << 10;
    std::vector<unsigned char> window;
    std::uint64_t window_start = 0;
    std::uint64_t end = kHeaderSize + manifest_length;
    for (std::size_t index = 0; index < entries_.records_.size(); ++index) {
      const WadEntries::Record& record = entries_.records_[index];
      const std::uint64_t position = entries_.data_start_ + record.offset;
      const std::uint64_t pad_count = (4 - record.size % 4) % 4;
      end = position + record.size + pad_count;
      const auto name = [&]() { return "package." + std::to_string(index); };
      if (end > size_) return Fail("the file ends inside package " + name());
      if (pad_count == 0) continue;
      const std::uint64_t first = position + record.size;
      unsigned char pad[3] = {kPadByte, kPadByte, kPadByte};
      const unsigned char* bytes = pad;
      if (memory_ != nullptr) {
        bytes = memory_ + first;
      } else if (first >= window_start && first + pad_count <= window_start + window.size()) {
        bytes = window.data() + (first - window_start);
      } else if (record.size < kWindow / 16) {
        window_start = first;
        window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - first)));
        if (!ReadAt(first, window.data(), window.size())) return Fail("cannot read the pad bytes of " + name());
        bytes = window.data();
      } else if (!ReadAt(first, pad, static_cast<std::size_t>(pad_count))) {
        return Fail("cannot read the pad bytes of " + name());
      }
      for (std::uint64_t i = 0; i < pad_count; ++i) {
        if (bytes[i] != kPadByte) return Fail("a pad byte of " + name() + " is not 0xFF");
      }
    }
    if (end != size_) return Fail("the file is longer than its manifest says");
    BuildIndex();
    open_ = true;
    return true;
  }

  // The package indexes sorted by path, once per open; packages of the same
  // path stay in container order. A manifest already in order (as a scan of
  // sorted folders gives) is only checked.
  void BuildIndex() {
    const std::size_t count = entries_.size();
    by_path_.resize(count);
    for (std::size_t i = 0; i < count; ++i) by_path_[i] = static_cast<std::uint32_t>(i);
    bool sorted = true;
    for (std::size_t i = 1; i < count && sorted; ++i) sorted = !(entries_.Path(i) < entries_.Path(i - 1));
    if (sorted) return;
    std::stable_sort(by_path_.begin(), by_path_.end(),
                     [this](std::uint32_t a, std::uint32_t b) { return entries_.Path(a) < entries_.Path(b); });
  }

#ifdef KESTRIX_WAD_READER_POSIX
  int descriptor_ = -1;
#else
  std::ifstream file_;
#endif
  const unsigned char* memory_ = nullptr;
  std::uint64_t size_ = 0;
  WadEntries entries_;
  std::vector<std::uint32_t> by_path_;  // package indexes sorted by path
  std::string error_;
  bool open_ = false;
};

}  // namespace kestrix

#ifdef KESTRIX_WAD_READER_POSIX
#undef KESTRIX_WAD_READER_POSIX
#endif

#endif  // KESTRIX_WAD_READER_HPP
