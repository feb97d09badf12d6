// SPDX-License-Identifier: MIT
// Reading a container back: the header, the manifest and the packages' places checked
// when it is opened, and every package read through a stream that never leaves it.
#include "packing/container_reader.hpp"

#include <algorithm>
#include <cstring>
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
// may be empty. The manifest is read from the container a block at a time
// and unscrambled as it is read: only the block and the field are held.
class ManifestFields {
 public:
  // The `length` bytes of the manifest from file position `start`, its pad
  // spaces left out.
  ManifestFields(const ByteSource& bytes, uint64_t start, uint64_t length)
      : bytes_(bytes), start_(start), length_(length) {}
  bool done() const { return done_; }
  // The next field into `field`.
  void Next(std::string& field) {
    field.clear();
    for (;;) {
      if (at_ == block_.size() && !Refill()) {
        done_ = true;
        return;
      }
      const char* begin = block_.data() + at_;
      const size_t available = block_.size() - at_;
      const auto* comma = static_cast<const char*>(std::memchr(begin, ',', available));
      if (comma != nullptr) {
        field.append(begin, static_cast<size_t>(comma - begin));
        at_ += static_cast<size_t>(comma - begin) + 1;
        return;
      }
      field.append(begin, available);
      at_ = block_.size();
    }
  }

 private:
  static constexpr uint64_t kBlock = 1 << 20;
  bool Refill() {
    if (read_ == length_) return false;
    block_.resize(static_cast<size_t>(std::min(kBlock, length_ - read_)));
    bytes_.ReadAt(start_ + read_, block_.data(), block_.size());
    for (char& c : block_) c = static_cast<char>(static_cast<uint8_t>(static_cast<uint8_t>(c) - ScrambleAddend));
    read_ += block_.size();
    at_ = 0;
    return true;
  }
  const ByteSource& bytes_;
  uint64_t start_;
  uint64_t length_;
  uint64_t read_ = 0;
  std::vector<char> block_;
  size_t at_ = 0;
  bool done_ = false;
};

// "1 byte follows" or "<count> bytes follow".
std::string BytesFollow(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " byte follows" : " bytes follow");
}

// What is wrong with a manifest number (`what` names the field), or "" when
// it is decimal digits without sign or leading zeros and fits 32 bits signed.
std::string NumberProblem(std::string_view text, const char* what, int32_t& value) {
  const auto quoted = [&] { return "the " + std::string(what) + " '" + PrintableText(text) + "'"; };
  if (text.empty()) return "the " + std::string(what) + " is empty";
  int64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return quoted() + " is not a decimal number";
    number = number * 10 + (c - '0');
    if (number > INT32_MAX) return quoted() + " is larger than 2147483647";
  }
  if (text.size() > 1 && text[0] == '0') return quoted() + " has a leading zero";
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

ContainerReader::ContainerReader(std::unique_ptr<ByteSource> bytes, std::string name, Hold hold)
    : bytes_(std::move(bytes)), name_(std::move(name)), hold_(hold) {
  ReadHeader();
  ReadManifest();
}

ContainerReader ContainerReader::OpenFile(const std::string& path, Hold hold) {
  return ContainerReader(OpenFileByteSource(path), path, hold);
}

void ContainerReader::Fail(const std::string& problem) const { throw Failure(name_ + ": " + problem); }

std::string ContainerReader::RecordLabel(size_t index) const { return RecordLabel(index, records_.RelativePath(index)); }

std::string ContainerReader::RecordLabel(size_t index, std::string_view relative_path) {
  return "record " + std::to_string(index) + " (" + PrintableText(relative_path) + ")";
}

void ContainerReader::ForEachRecord(const std::function<bool(const RecordView&)>& visit) const {
  ManifestFields fields(*bytes_, kHeaderSize, manifest_body_length_);
  std::string path, skipped, size_text, offset_text;
  // The manifest was found sound when the container was opened; should the
  // file change since, no package is placed outside what was checked.
  const auto number = [](const std::string& text, int32_t& value) {
    return NumberProblem(text, "", value).empty();
  };
  int64_t offset = 0;
  for (size_t index = 0; index < record_count_; ++index) {
    fields.Next(path);
    fields.Next(skipped);
    fields.Next(size_text);
    fields.Next(offset_text);
    RecordView record{index, path, 0, 0, 0};
    if (!number(size_text, record.size) || !number(offset_text, record.offset) || record.offset != offset ||
        record.size > kLargestPaddableSize ||
        offset + PadSize(record.size) > static_cast<int64_t>(data_area_size_)) {
      Fail("the container changed while it was read");
    }
    offset += PadSize(record.size);
    record.position = data_start_ + static_cast<uint64_t>(record.offset);
    if (!visit(record)) return;
  }
}

PackageStream ContainerReader::OpenPackage(size_t index) const {
  if (index >= records_.size()) throw std::out_of_range("ContainerReader::OpenPackage: no such record");
  return PackageStream(*bytes_, records_.Position(index), static_cast<uint64_t>(records_.Size(index)));
}

PackageStream ContainerReader::OpenPackage(const RecordView& record) const {
  return PackageStream(*bytes_, record.position, static_cast<uint64_t>(record.size));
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
  data_start_ = records_.data_start_ = kHeaderSize + static_cast<uint64_t>(manifest_length_);
  const uint64_t file_size = bytes_->Size();
  if (manifest_length_ == 0) {
    CheckFileLength(0, std::nullopt);
    return;
  }

  // The last field is a number, so every space after its last digit is
  // padding, and there are never more than 3 of them. They are counted from
  // the end, a block at a time.
  const auto length = static_cast<uint64_t>(manifest_length_);
  uint64_t body = length;
  {
    constexpr uint64_t kTailBlock = 4096;
    constexpr auto kScrambledPad = static_cast<uint8_t>(static_cast<uint8_t>(kManifestPadChar) + ScrambleAddend);
    std::vector<uint8_t> block;
    bool found = false;
    while (body > 0 && !found) {
      const uint64_t count = std::min(kTailBlock, body);
      block.resize(static_cast<size_t>(count));
      bytes_->ReadAt(kHeaderSize + body - count, block.data(), block.size());
      size_t i = block.size();
      while (i > 0 && block[i - 1] == kScrambledPad) --i;
      found = i > 0;
      body -= count - i;
    }
  }
  const uint64_t pad = length - body;
  if (pad > 3) {
    Fail("the manifest ends in " + std::to_string(pad) +
         " spaces; only 0 to 3 pad spaces may follow the last field");
  }
  manifest_body_length_ = body;
  // The fields are counted first, so that a manifest cut short is named as
  // such before any record, and the room for the records is taken once.
  size_t field_count = 0;
  size_t path_bytes = 0;
  std::string field;
  for (ManifestFields counter(*bytes_, kHeaderSize, body); !counter.done(); ++field_count) {
    counter.Next(field);
    if (field_count % kFieldsPerRecord == 0) path_bytes += field.size();
  }
  if (field_count % kFieldsPerRecord != 0) {
    Fail("the manifest holds " + std::to_string(field_count) +
         " fields, not a multiple of 4 (four per package)");
  }
  record_count_ = field_count / kFieldsPerRecord;
  if (hold_ == Hold::kRecords) {
    records_.entries_.reserve(record_count_);
    records_.paths_.reserve(path_bytes);
  }

  // The pad bytes are checked as the records are read, and so is whether the
  // file holds every package; what is wrong there is told only once the
  // manifest is found sound, the file's length before the pad bytes.
  std::optional<std::string> past_end;  // the first package that runs past the end of the file
  std::optional<std::string> bad_pad;   // the first pad byte that is not FF
  constexpr uint64_t kWindow = 256 << 10;
  std::vector<uint8_t> window;
  uint64_t window_start = 0;

  int64_t offset = 0;  // where the next package must begin in the data area
  ManifestFields reader(*bytes_, kHeaderSize, body);
  std::string path, package_name, size_text, offset_text;
  std::string expected_name = "package.";
  for (size_t index = 0; index < record_count_; ++index) {
    reader.Next(path);
    reader.Next(package_name);
    reader.Next(size_text);
    reader.Next(offset_text);
    const auto label = [&] { return "record " + std::to_string(index) + " (" + PrintableText(path) + "): "; };
    if (const std::string problem = PathProblem(path); !problem.empty()) Fail(label() + problem);
    expected_name.resize(8);
    expected_name += std::to_string(index);
    if (package_name != expected_name) {
      Fail(label() + "the package name is '" + PrintableText(package_name) + "', not '" + expected_name + "'");
    }
    int32_t size = 0;
    int32_t record_offset = 0;
    if (const std::string problem = NumberProblem(size_text, "size", size); !problem.empty()) Fail(label() + problem);
    if (const std::string problem = NumberProblem(offset_text, "offset", record_offset); !problem.empty()) {
      Fail(label() + problem);
    }
    if (record_offset != offset) {
      const std::string stated = "the offset " + std::to_string(record_offset);
      if (index == 0) Fail(label() + stated + " should be 0: the first package begins the data area");
      Fail(label() + stated + (record_offset < offset ? " overlaps" : " leaves a gap after") + " record " +
           std::to_string(index - 1) + ", which ends at " + std::to_string(offset));
    }
    if (size > kLargestPaddableSize || offset + PadSize(size) > kLargestDataArea) {
      Fail(label() + "the data area would pass 2147483647 bytes");
    }
    offset += PadSize(size);
    if (hold_ == Hold::kRecords) {
      records_.paths_.append(path);
      records_.entries_.push_back({static_cast<uint32_t>(records_.paths_.size()), size, record_offset});
    }

    const uint64_t position = data_start_ + static_cast<uint64_t>(record_offset);
    const uint64_t end = position + static_cast<uint64_t>(PadSize(size));
    if (end > file_size) {
      if (!past_end) {
        past_end = RecordLabel(index, path) + ": the package with its pad bytes ends at byte " + std::to_string(end) +
                   ", past the end of the file (" + std::to_string(file_size) + " bytes)";
      }
      continue;
    }
    // Small packages lie close together: their pad bytes are read a window
    // at a time instead of one read per package.
    const auto pad_count = static_cast<size_t>(PadSize(size) - size);
    if (pad_count == 0 || bad_pad) continue;
    const uint64_t first = position + static_cast<uint64_t>(size);
    uint8_t pad_bytes[3];
    const uint8_t* bytes = pad_bytes;
    if (first >= window_start && first + pad_count <= window_start + window.size()) {
      bytes = window.data() + (first - window_start);
    } else if (static_cast<uint64_t>(size) < kWindow / 16) {
      window_start = first;
      window.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, file_size - first)));
      bytes_->ReadAt(first, window.data(), window.size());
      bytes = window.data();
    } else {
      bytes_->ReadAt(first, pad_bytes, pad_count);
    }
    for (size_t i = 0; i < pad_count && !bad_pad; ++i) {
      if (bytes[i] != PadByte) {
        bad_pad = RecordLabel(index, path) + ": the pad byte at file position " + std::to_string(first + i) + " is " +
                  HexBytes(&bytes[i], 1) + ", not FF";
      }
    }
  }
  data_area_size_ = static_cast<uint64_t>(offset);
  CheckFileLength(data_area_size_, past_end);
  if (bad_pad) Fail(*bad_pad);
}

void ContainerReader::CheckFileLength(uint64_t data_area_size, const std::optional<std::string>& past_end) const {
  const uint64_t file_size = bytes_->Size();
  const uint64_t expected = kHeaderSize + static_cast<uint64_t>(manifest_length_) + data_area_size;
  if (file_size < expected && past_end) Fail(*past_end);
  if (file_size > expected) {
    Fail("the file is " + std::to_string(file_size) + " bytes long, but header, manifest and packages take up " +
         std::to_string(expected) + ": " + BytesFollow(file_size - expected) + " the last package");
  }
}

}  // namespace kestrix
