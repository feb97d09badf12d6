// SPDX-License-Identifier: MIT
// Reading a container back: the header, the manifest and the packages' places checked
// when it is opened, and every package read through a stream that never leaves it.
#include "packing/container_reader.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "packing/container_format.hpp"
#include "packing/text_escape.hpp"
#include "platform/failure.hpp"

namespace kestrix {

namespace {

constexpr size_t kFieldsPerRecord = 4;
// A size above this pads to more than the data area may hold.
constexpr int32_t kLargestPaddableSize = 2147483644;

std::string HexBytes(const uint8_t* bytes, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    if (i > 0) text += ' ';
    text += digits;
  }
  return text;
}

// The manifest's fields one after the other, split at its commas; fields
// may be empty. Nothing is held but the text itself.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}
  bool done() const { return done_; }
  std::string_view Next() {
    const size_t comma = text_.find(',', start_);
    const std::string_view field =
        text_.substr(start_, comma == std::string_view::npos ? std::string_view::npos : comma - start_);
    if (comma == std::string_view::npos) {
      done_ = true;
    } else {
      start_ = comma + 1;
    }
    return field;
  }

 private:
  std::string_view text_;
  size_t start_ = 0;
  bool done_ = false;
};

// "1 byte follows" or "<count> bytes follow".
std::string BytesFollow(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " byte follows" : " bytes follow");
}

// What is wrong with a manifest number (`what` names the field), or "" when
// it is decimal digits without sign or leading zeros and fits 32 bits signed.
std::string NumberProblem(std::string_view text, const char* what, int32_t& value) {
  const std::string quoted = "the " + std::string(what) + " '" + PrintableText(text) + "'";
  if (text.empty()) return "the " + std::string(what) + " is empty";
  int64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return quoted + " is not a decimal number";
    number = number * 10 + (c - '0');
    if (number > INT32_MAX) return quoted + " is larger than 2147483647";
  }
  if (text.size() > 1 && text[0] == '0') return quoted + " has a leading zero";
  value = static_cast<int32_t>(number);
  return "";
}

// What is wrong with a relative path as the manifest holds it, or "". A scan
// never records an empty name, a leading delimiter, "." or "..", and the
// writer turns every "\" into "/".
std::string PathProblem(std::string_view path) {
  if (path.empty()) return "the relative path is empty";
  if (path.find('\0') != std::string_view::npos) return "the relative path holds a NUL byte";
  if (path.find('\\') != std::string_view::npos) return "the relative path holds a backslash";
  if (path.front() == '/') return "the relative path begins with \"/\"";
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty()) return "the relative path has an empty folder or file name";
    if (part == "." || part == "..") return "the relative path holds \"" + std::string(part) + "\"";
    if (slash == std::string_view::npos) return "";
    start = slash + 1;
  }
}

}  // namespace

std::string PrintableText(std::string_view text) {
  const auto escape = [](std::string& printable, std::string_view bytes) {
    for (const char c : bytes) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<uint8_t>(c));
      printable += escaped;
    }
  };
  std::string printable;
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t length = Utf8SequenceAt(text, at, code);
    if (text[at] == '\\') {
      printable += "\\\\";
    } else if (length == 0) {
      // A byte outside UTF-8 is read as Latin-1, where 0x80..0x9F are the C1
      // controls that some terminals obey.
      const auto byte = static_cast<uint8_t>(text[at]);
      if (byte <= 0x9F) {
        escape(printable, text.substr(at, 1));
      } else {
        printable += text[at];
      }
    } else if (IsHiddenControl(code)) {
      escape(printable, text.substr(at, length));
    } else {
      printable.append(text.substr(at, length));
    }
    at += length == 0 ? 1 : length;
  }
  return printable;
}

void PackageStream::ReadAt(uint64_t position, void* buffer, size_t size) const {
  if (position > size_ || size > size_ - position) throw Failure("Stream read error");
  container_->ReadAt(start_ + position, buffer, size);
}

size_t PackageStream::Read(void* buffer, size_t size) {
  if (position_ >= size_) return 0;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(size, size_ - position_));
  ReadAt(position_, buffer, count);
  position_ += count;
  return count;
}

ContainerReader::ContainerReader(std::unique_ptr<ByteSource> bytes, std::string name)
    : bytes_(std::move(bytes)), name_(std::move(name)) {
  ReadHeader();
  ReadManifest();
  CheckFileLength();
  CheckPadBytes();
}

ContainerReader ContainerReader::OpenFile(const std::string& path) {
  return ContainerReader(OpenFileByteSource(path), path);
}

void ContainerReader::Fail(const std::string& problem) const { throw Failure(name_ + ": " + problem); }

std::string ContainerReader::RecordLabel(size_t index) const {
  return "record " + std::to_string(index) + " (" + PrintableText(records_.RelativePath(index)) + ")";
}

PackageStream ContainerReader::OpenPackage(size_t index) const {
  if (index >= records_.size()) throw std::out_of_range("ContainerReader::OpenPackage: no such record");
  return PackageStream(*bytes_, records_.Position(index), static_cast<uint64_t>(records_.Size(index)));
}

std::string_view ContainerRecords::RelativePath(size_t index) const {
  const uint32_t start = index == 0 ? 0 : entries_[index - 1].path_end;
  return std::string_view(paths_).substr(start, entries_[index].path_end - start);
}

ContainerRecord ContainerRecords::operator[](size_t index) const {
  return {std::string(RelativePath(index)), "package." + std::to_string(index), Size(index), Offset(index),
          Position(index)};
}

bool ContainerRecords::operator==(const std::vector<ContainerRecord>& other) const {
  if (other.size() != size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    if (!((*this)[i] == other[i])) return false;
  }
  return true;
}

void ContainerReader::ReadHeader() {
  const uint64_t file_size = bytes_->Size();
  if (file_size < kHeaderSize) {
    Fail("the file is " + std::to_string(file_size) + " bytes long, too short for the " +
         std::to_string(kHeaderSize) + "-byte container header");
  }
  uint8_t header[kHeaderSize];
  bytes_->ReadAt(0, header, kHeaderSize);
  // Magic: "KVQ!".
  if (!std::equal(kContainerMagic.begin(), kContainerMagic.end(), header)) {
    Fail("not a container: it begins with " + HexBytes(header, 4) + ", not \"KVQ!\" (" +
         HexBytes(kContainerMagic.data(), 4) + ")");
  }
  // Tag: 05 0D 06 04.
  if (!std::equal(kContainerTag.begin(), kContainerTag.end(), header + 4)) {
    Fail("the container tag is " + HexBytes(header + 4, 4) + ", not " + HexBytes(kContainerTag.data(), 4));
  }
  // Manifest length: 32-bit signed little-endian, a multiple of 4, inside the file.
  const uint32_t bits = static_cast<uint32_t>(header[8]) | static_cast<uint32_t>(header[9]) << 8 |
                        static_cast<uint32_t>(header[10]) << 16 | static_cast<uint32_t>(header[11]) << 24;
  const auto length = static_cast<int32_t>(bits);
  const std::string quoted = "the manifest length " + std::to_string(length);
  if (length < 0) Fail(quoted + " is negative");
  if (length % 4 != 0) Fail(quoted + " is not a multiple of 4");
  if (static_cast<uint64_t>(length) > file_size - kHeaderSize) {
    Fail(quoted + " runs past the end of the file: only " + BytesFollow(file_size - kHeaderSize) +
         " the header");
  }
  manifest_length_ = length;
}

void ContainerReader::ReadManifest() {
  std::string text(static_cast<size_t>(manifest_length_), '\0');
  bytes_->ReadAt(kHeaderSize, text.data(), text.size());
  for (char& c : text) c = static_cast<char>(static_cast<uint8_t>(static_cast<uint8_t>(c) - ScrambleAddend));
  records_.data_start_ = kHeaderSize + static_cast<uint64_t>(manifest_length_);
  if (text.empty()) return;

  // The last field is a number, so every space after its last digit is
  // padding, and there are never more than 3 of them.
  const size_t end = text.find_last_not_of(kManifestPadChar);
  const size_t pad = end == std::string::npos ? text.size() : text.size() - end - 1;
  if (pad > 3) {
    Fail("the manifest ends in " + std::to_string(pad) +
         " spaces; only 0 to 3 pad spaces may follow the last field");
  }
  const std::string_view fields = std::string_view(text).substr(0, end + 1);
  // The fields are counted first, so that a manifest cut short is named as
  // such before any record, and the room for the records is taken once.
  size_t field_count = 0;
  size_t path_bytes = 0;
  for (FieldReader counter(fields); !counter.done(); ++field_count) {
    const std::string_view field = counter.Next();
    if (field_count % kFieldsPerRecord == 0) path_bytes += field.size();
  }
  if (field_count % kFieldsPerRecord != 0) {
    Fail("the manifest holds " + std::to_string(field_count) +
         " fields, not a multiple of 4 (four per package)");
  }
  records_.entries_.reserve(field_count / kFieldsPerRecord);
  records_.paths_.reserve(path_bytes);

  int64_t offset = 0;  // where the next package must begin in the data area
  FieldReader reader(fields);
  for (size_t index = 0; !reader.done(); ++index) {
    const std::string_view path = reader.Next();
    const std::string_view package_name = reader.Next();
    const std::string_view size_text = reader.Next();
    const std::string_view offset_text = reader.Next();
    const std::string label = "record " + std::to_string(index) + " (" + PrintableText(path) + "): ";
    if (const std::string problem = PathProblem(path); !problem.empty()) Fail(label + problem);
    const std::string expected_name = "package." + std::to_string(index);
    if (package_name != expected_name) {
      Fail(label + "the package name is '" + PrintableText(package_name) + "', not '" + expected_name + "'");
    }
    int32_t size = 0;
    int32_t record_offset = 0;
    if (const std::string problem = NumberProblem(size_text, "size", size); !problem.empty()) Fail(label + problem);
    if (const std::string problem = NumberProblem(offset_text, "offset", record_offset); !problem.empty()) {
      Fail(label + problem);
    }
    if (record_offset != offset) {
      const std::string stated = "the offset " + std::to_string(record_offset);
      if (index == 0) Fail(label + stated + " should be 0: the first package begins the data area");
      Fail(label + stated + (record_offset < offset ? " overlaps" : " leaves a gap after") + " record " +
           std::to_string(index - 1) + ", which ends at " + std::to_string(offset));
    }
    if (size > kLargestPaddableSize || offset + PadSize(size) > kLargestDataArea) {
      Fail(label + "the data area would pass 2147483647 bytes");
    }
    offset += PadSize(size);
    records_.paths_.append(path);
    records_.entries_.push_back({static_cast<uint32_t>(records_.paths_.size()), size, record_offset});
  }
  data_area_size_ = static_cast<uint64_t>(offset);
}

void ContainerReader::CheckFileLength() const {
  const uint64_t file_size = bytes_->Size();
  const uint64_t expected = kHeaderSize + static_cast<uint64_t>(manifest_length_) + data_area_size_;
  for (size_t index = 0; index < records_.size() && file_size < expected; ++index) {
    const uint64_t end = records_.Position(index) + static_cast<uint64_t>(PadSize(records_.Size(index)));
    if (end > file_size) {
      Fail(RecordLabel(index) + ": the package with its pad bytes ends at byte " + std::to_string(end) +
           ", past the end of the file (" + std::to_string(file_size) + " bytes)");
    }
  }
  if (file_size > expected) {
    Fail("the file is " + std::to_string(file_size) + " bytes long, but header, manifest and packages take up " +
         std::to_string(expected) + ": " + BytesFollow(file_size - expected) + " the last package");
  }
}

void ContainerReader::CheckPadBytes() const {
  // Small packages lie close together: their pad bytes are read a window at a
  // time instead of one read per package.
  constexpr uint64_t kWindow = 256 << 10;
  std::vector<uint8_t> window;
  uint64_t window_start = 0;
  for (size_t index = 0; index < records_.size(); ++index) {
    const int32_t size = records_.Size(index);
    const auto pad_count = static_cast<size_t>(PadSize(size) - size);
    if (pad_count == 0) continue;
    const uint64_t first = records_.Position(index) + static_cast<uint64_t>(size);
    uint8_t pad[3];
    const uint8_t* bytes = pad;
    if (first >= window_start && first + pad_count <= window_start + window.size()) {
      bytes = window.data() + (first - window_start);
    } else if (static_cast<uint64_t>(size) < kWindow / 16) {
      window_start = first;
      window.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, bytes_->Size() - first)));
      bytes_->ReadAt(first, window.data(), window.size());
      bytes = window.data();
    } else {
      bytes_->ReadAt(first, pad, pad_count);
    }
    for (size_t i = 0; i < pad_count; ++i) {
      if (bytes[i] != PadByte) {
        Fail(RecordLabel(index) + ": the pad byte at file position " + std::to_string(first + i) + " is " +
             HexBytes(&bytes[i], 1) + ", not FF");
      }
    }
  }
}

}  // namespace kestrix
