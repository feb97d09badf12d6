// SPDX-License-Identifier: MIT
#include "packing/container_reader.hpp"

#include <algorithm>
#include <cstdio>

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

// The manifest text split at its commas; fields may be empty.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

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
  return "record " + std::to_string(index) + " (" + PrintableText(records_[index].relative_path) + ")";
}

PackageStream ContainerReader::OpenPackage(size_t index) const {
  const ContainerRecord& record = records_.at(index);
  return PackageStream(*bytes_, record.position, static_cast<uint64_t>(record.size));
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
  if (text.empty()) return;

  // The last field is a number, so every space after its last digit is
  // padding, and there are never more than 3 of them.
  const size_t end = text.find_last_not_of(kManifestPadChar);
  const size_t pad = end == std::string::npos ? text.size() : text.size() - end - 1;
  if (pad > 3) {
    Fail("the manifest ends in " + std::to_string(pad) +
         " spaces; only 0 to 3 pad spaces may follow the last field");
  }
  const std::vector<std::string_view> fields = SplitFields(std::string_view(text).substr(0, end + 1));
  if (fields.size() % kFieldsPerRecord != 0) {
    Fail("the manifest holds " + std::to_string(fields.size()) +
         " fields, not a multiple of 4 (four per package)");
  }

  int64_t offset = 0;  // where the next package must begin in the data area
  for (size_t first = 0; first < fields.size(); first += kFieldsPerRecord) {
    const size_t index = first / kFieldsPerRecord;
    ContainerRecord record;
    record.relative_path = std::string(fields[first]);
    const std::string label = "record " + std::to_string(index) + " (" + PrintableText(record.relative_path) + "): ";
    if (const std::string problem = PathProblem(fields[first]); !problem.empty()) Fail(label + problem);

    record.package_name = std::string(fields[first + 1]);
    const std::string expected_name = "package." + std::to_string(index);
    if (record.package_name != expected_name) {
      Fail(label + "the package name is '" + PrintableText(record.package_name) + "', not '" + expected_name + "'");
    }
    if (const std::string problem = NumberProblem(fields[first + 2], "size", record.size); !problem.empty()) {
      Fail(label + problem);
    }
    if (const std::string problem = NumberProblem(fields[first + 3], "offset", record.offset); !problem.empty()) {
      Fail(label + problem);
    }
    if (record.offset != offset) {
      const std::string stated = "the offset " + std::to_string(record.offset);
      if (index == 0) Fail(label + stated + " should be 0: the first package begins the data area");
      Fail(label + stated + (record.offset < offset ? " overlaps" : " leaves a gap after") + " record " +
           std::to_string(index - 1) + ", which ends at " + std::to_string(offset));
    }
    if (record.size > kLargestPaddableSize || offset + PadSize(record.size) > kLargestDataArea) {
      Fail(label + "the data area would pass 2147483647 bytes");
    }
    offset += PadSize(record.size);
    record.position = kHeaderSize + static_cast<uint64_t>(manifest_length_) + static_cast<uint64_t>(record.offset);
    records_.push_back(std::move(record));
  }
  data_area_size_ = static_cast<uint64_t>(offset);
}

void ContainerReader::CheckFileLength() const {
  const uint64_t file_size = bytes_->Size();
  const uint64_t expected = kHeaderSize + static_cast<uint64_t>(manifest_length_) + data_area_size_;
  for (size_t index = 0; index < records_.size() && file_size < expected; ++index) {
    const ContainerRecord& record = records_[index];
    const uint64_t end = record.position + static_cast<uint64_t>(PadSize(record.size));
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
    const ContainerRecord& record = records_[index];
    const auto pad_count = static_cast<size_t>(PadSize(record.size) - record.size);
    if (pad_count == 0) continue;
    const uint64_t first = record.position + static_cast<uint64_t>(record.size);
    uint8_t pad[3];
    const uint8_t* bytes = pad;
    if (first >= window_start && first + pad_count <= window_start + window.size()) {
      bytes = window.data() + (first - window_start);
    } else if (static_cast<uint64_t>(record.size) < kWindow / 16) {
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
