// SPDX-License-Identifier: MIT
// The container's bytes: the padding rule, the scrambled manifest and its text, built whole
// or in slices, and the 12-byte header.
#include "packing/container_format.hpp"

#include <algorithm>

#include "platform/failure.hpp"

namespace kestrix {

int32_t PadSize(int32_t size) {
  // Sizes of 2147483645 to 2147483647 would pad beyond the 32-bit range.
  const int64_t padded = (static_cast<int64_t>(size) + 3) / 4 * 4;
  // The sum is widened before 3 is added, so it cannot overflow: 2147483644 stays as it is and
  // passes, while 2147483645 becomes 2147483648 and is refused.
  if (padded > kLargestDataArea) {
    throw Failure("A package of " + std::to_string(size) + " bytes is more than a container can hold");
  }
  return static_cast<int32_t>(padded);
}

std::string Encrypt(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(text.size() * 2);
  for (const char c : text) {
    // The inner cast makes the byte unsigned even where char is signed, and the outer one drops
    // the carry: a space, 0x20, gives "7A", and 0xC0 gives 0x11A, kept as "1A".
    const auto scrambled = static_cast<uint8_t>(static_cast<uint8_t>(c) + ScrambleAddend);
    hex += kDigits[scrambled >> 4];
    hex += kDigits[scrambled & 0x0F];
  }
  return hex;
}

// Eight digits fill exactly 32 bits, so the length check keeps the sum from overflowing. "1F"
// gives 1 * 16 + 15 = 31, and values with the top bit set come out negative: "FFFFFFFF" gives -1.
int32_t Hex2Dec(std::string_view text) {
  const auto invalid = [&] { return Failure("'" + std::string(text) + "' is not a valid integer value"); };
  if (text.empty() || text.size() > 8) throw invalid();
  uint32_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      throw invalid();
    }
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return static_cast<int32_t>(value);
}

int32_t PackageSizeToInt(uint32_t package_size) {
  if (package_size > static_cast<uint32_t>(INT32_MAX)) {
    throw Failure("'" + std::to_string(package_size) + "' is not a valid integer value");
  }
  return static_cast<int32_t>(package_size);
}

namespace {

// The text of package i in the manifest, with the comma before it (none
// before the first).
void AppendManifestFields(std::string& text, const PackageRecords& packages,
                          const std::vector<LayoutRecord>& layout, size_t i) {
  if (i > 0) text.append(1, ',');
  text.append(packages.RelativePath(i)).append(1, ',');
  text.append("package.").append(std::to_string(i)).append(1, ',');
  text.append(std::to_string(layout[i].size)).append(1, ',');
  text.append(std::to_string(layout[i].offset));
}

// Counting starts at 1 because 0 is still written as one digit.
size_t DecimalDigits(uint64_t value) {
  size_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

}  // namespace

// Must count exactly what AppendManifestFields writes. Index 1 with a 7-byte path, size 5 and
// offset 8 gives 1 + 7 + 1 + 8 + 1 + 1 + 1 + 1 + 1 = 22.
size_t ManifestEntryLength(size_t index, size_t path_length, uint64_t size, uint64_t offset) {
  return (index > 0 ? 1 : 0) + path_length + 1 + std::string_view("package.").size() + DecimalDigits(index) + 1 +
         DecimalDigits(size) + 1 + DecimalDigits(offset);
}

// The outer remainder turns a pad of 4 into 0, so 22 becomes 24 but 24 stays 24.
size_t PaddedManifestLength(size_t length) { return length + (4 - length % 4) % 4; }

// The layout needs an entry for each package, in the same order.
size_t ManifestLength(const PackageRecords& packages, const std::vector<LayoutRecord>& layout) {
  size_t length = 0;
  for (size_t i = 0; i < packages.size(); ++i) {
    length += ManifestEntryLength(i, packages.RelativePath(i).size(), static_cast<uint64_t>(layout[i].size),
                                  static_cast<uint64_t>(layout[i].offset));
  }
  return PaddedManifestLength(length);
}

void ForEachManifestSlice(const PackageRecords& packages, const std::vector<LayoutRecord>& layout,
                          const std::function<void(std::string_view)>& consume) {
  static constexpr size_t kSlice = 64 * 1024;
  std::string text;
  size_t length = 0;
  // The slice views a buffer that is cleared right afterwards, so consume must use or copy it
  // before returning. Replacing backslashes keeps the length, so ManifestLength still holds.
  auto hand_over = [&] {
    std::replace(text.begin(), text.end(), '\\', '/');
    length += text.size();
    consume(text);
    text.clear();
  };
  for (size_t i = 0; i < packages.size(); ++i) {
    AppendManifestFields(text, packages, layout, i);
    // Tested only after a whole entry, so a slice may exceed 64 KiB but never splits an entry.
    if (text.size() >= kSlice) hand_over();
  }
  // The pad depends on the whole text, including slices already handed over. It may form a slice
  // of its own; with no packages, consume is never called.
  text.append((4 - (length + text.size()) % 4) % 4, kManifestPadChar);
  if (!text.empty()) hand_over();
}

std::string BuildManifestText(const PackageRecords& packages, const std::vector<LayoutRecord>& layout) {
  std::string text;
  text.reserve(ManifestLength(packages, layout));
  ForEachManifestSlice(packages, layout, [&text](std::string_view slice) { text.append(slice); });
  return text;
}

std::array<uint8_t, 4> LittleEndian32(int32_t value) {
  // As unsigned bits, negative values shift predictably: 300 gives 2C 01 00 00, and -1 gives four
  // FF bytes.
  const auto bits = static_cast<uint32_t>(value);
  return {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
          static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
}

// The length is stored unchecked; ContainerReader refuses one that is negative or not a multiple
// of 4, so pass the padded length.
std::array<uint8_t, kHeaderSize> HeaderBytes(int32_t manifest_length) {
  std::array<uint8_t, kHeaderSize> header{};
  const auto length = LittleEndian32(manifest_length);
  for (size_t i = 0; i < 4; ++i) {
    header[i] = kContainerMagic[i];
    header[4 + i] = kContainerTag[i];
    header[8 + i] = length[i];
  }
  return header;
}

}  // namespace kestrix
