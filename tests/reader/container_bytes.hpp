// SPDX-License-Identifier: MIT
#pragma once

// Containers and zip archives built byte by byte, for the reader tests and
// the fuzzer's seeds. Written from the formats' descriptions, not from the
// packer, and kept to C++17 so that the single-header reader's test uses
// them too.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrix::testing {

inline std::string Le16(uint32_t value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

inline std::string Le32(uint32_t value) { return Le16(value & 0xFFFF) + Le16(value >> 16); }

// The container: magic, tag, the manifest length (the text's length unless
// given), the manifest text scrambled with 0x5A, and the data area as given.
inline std::string Container(const std::string& manifest_text, const std::string& data_area,
                             int64_t manifest_length = -1) {
  std::string bytes = "KVQ!";
  bytes += std::string("\x05\x0D\x06\x04", 4);
  bytes += Le32(static_cast<uint32_t>(manifest_length < 0 ? static_cast<int64_t>(manifest_text.size())
                                                           : manifest_length));
  for (const char c : manifest_text) bytes += static_cast<char>(static_cast<uint8_t>(c) + 0x5A);
  return bytes + data_area;
}

// A package followed by its 0xFF pad bytes up to a multiple of 4.
inline std::string Padded(const std::string& package) {
  return package + std::string((4 - package.size() % 4) % 4, '\xFF');
}

inline uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

struct ZipFile {
  std::string name;
  std::string bytes;
  // What the headers say the CRC is, when it should be wrong.
  bool wrong_crc = false;
  // 8: the bytes as one stored deflate block, so that the entry is deflated
  // without a compressor.
  uint16_t method = 0;
  // The size the headers declare, when it should not be the true one.
  int64_t declared_size = -1;
};

// A zip archive whose entries are stored (method 0) or deflated as one
// stored block (method 8), dated 1980-01-01.
inline std::string StoredZip(const std::vector<ZipFile>& files) {
  std::string local;
  std::string central;
  for (const ZipFile& file : files) {
    const uint32_t crc = Crc32(file.bytes) ^ (file.wrong_crc ? 1u : 0u);
    const uint32_t size = static_cast<uint32_t>(file.declared_size < 0 ? static_cast<int64_t>(file.bytes.size())
                                                                       : file.declared_size);
    // A final stored deflate block: a byte 1, the length and its complement.
    const uint32_t length = static_cast<uint32_t>(file.bytes.size());
    const std::string data =
        file.method == 8 ? "\x01" + Le16(length) + Le16(~length & 0xFFFF) + file.bytes : file.bytes;
    const uint32_t compressed = static_cast<uint32_t>(data.size());
    const std::string common = Le16(20) + Le16(0) + Le16(file.method) + Le16(0) + Le16(0x21) + Le32(crc) +
                               Le32(compressed) + Le32(size) + Le16(static_cast<uint32_t>(file.name.size())) +
                               Le16(0);
    central += Le32(0x02014B50) + Le16(20) + common + Le16(0) + Le16(0) + Le16(0) + Le32(0) +
               Le32(static_cast<uint32_t>(local.size())) + file.name;
    local += Le32(0x04034B50) + common + file.name + data;
  }
  const uint32_t count = static_cast<uint32_t>(files.size());
  return local + central + Le32(0x06054B50) + Le16(0) + Le16(0) + Le16(count) + Le16(count) +
         Le32(static_cast<uint32_t>(central.size())) + Le32(static_cast<uint32_t>(local.size())) + Le16(0);
}

// One package per (relative path, package bytes), laid out as a writer would.
inline std::string ContainerOf(const std::vector<std::pair<std::string, std::string>>& packages) {
  std::string text;
  std::string data;
  for (size_t i = 0; i < packages.size(); ++i) {
    text += (i == 0 ? "" : ",") + packages[i].first + ",package." + std::to_string(i) + "," +
            std::to_string(packages[i].second.size()) + "," + std::to_string(data.size());
    data += Padded(packages[i].second);
  }
  text += std::string((4 - text.size() % 4) % 4, ' ');
  return Container(text, data);
}

// A sound container and ways of breaking it, with the error the core reader
// gives for each (after "<name>: "). The base holds a.png and b.png with
// packages of 5 and 8 bytes: a 40-byte manifest, 68 bytes in all.
struct ContainerCase {
  const char* what;
  std::string bytes;
  const char* error;
};

inline const std::string kTwoPackageText = "a.png,package.0,5,0,b.png,package.1,8,8 ";
inline const std::string kTwoPackageData = std::string("AAAAA\xFF\xFF\xFF", 8) + "BBBBBBBB";

inline std::string TwoPackages(const std::string& text = kTwoPackageText) {
  return Container(text, kTwoPackageData);
}

inline std::vector<ContainerCase> BrokenContainers() {
  const std::string good = TwoPackages();
  std::string bad_magic = good;
  bad_magic[3] = '?';
  std::string bad_tag = good;
  bad_tag[7] = 0x05;
  std::string bad_pad = good;
  bad_pad[12 + 40 + 6] = 0x00;
  // The manifest given, with pad spaces added up to a multiple of 4.
  const auto text = [](const std::string& manifest) {
    return TwoPackages(manifest + std::string((4 - manifest.size() % 4) % 4, ' '));
  };
  return {
      {"empty file", "", "the file is 0 bytes long, too short for the 12-byte container header"},
      {"truncated header", good.substr(0, 7), "the file is 7 bytes long, too short for the 12-byte container header"},
      {"wrong magic", bad_magic, "not a container: it begins with 4B 56 51 3F, not \"KVQ!\" (4B 56 51 21)"},
      {"a zip file", StoredZip({{"a.png", "A"}}), "not a container: it begins with 50 4B 03 04, not \"KVQ!\" (4B 56 51 21)"},
      {"wrong tag", bad_tag, "the container tag is 05 0D 06 05, not 05 0D 06 04"},
      {"manifest length past the end", Container(kTwoPackageText, kTwoPackageData, 400),
       "the manifest length 400 runs past the end of the file: only 56 bytes follow the header"},
      {"manifest length not a multiple of 4", Container(kTwoPackageText, kTwoPackageData, 38),
       "the manifest length 38 is not a multiple of 4"},
      {"negative manifest length", Container(kTwoPackageText, kTwoPackageData, 0xFFFFFFFC),
       "the manifest length -4 is negative"},
      {"field count not a multiple of 4", Container("a.png,package.0,5   ", Padded("AAAAA")),
       "the manifest holds 3 fields, not a multiple of 4 (four per package)"},
      {"a comma after the last field", Container("a.png,package.0,5,0,", Padded("AAAAA")),
       "the manifest holds 5 fields, not a multiple of 4 (four per package)"},
      {"more than 3 pad spaces", Container("a.png,package.0,5,0 " + std::string(4, ' '), Padded("AAAAA")),
       "the manifest ends in 5 spaces; only 0 to 3 pad spaces may follow the last field"},
      {"a manifest of spaces", Container("    ", ""),
       "the manifest ends in 4 spaces; only 0 to 3 pad spaces may follow the last field"},
      {"non-numeric size", text("a.png,package.0,5x,0,b.png,package.1,8,8"),
       "record 0 (a.png): the size '5x' is not a decimal number"},
      {"negative size", text("a.png,package.0,-5,0,b.png,package.1,8,8"),
       "record 0 (a.png): the size '-5' is not a decimal number"},
      {"a space inside a number", text("a.png,package.0,5 ,0,b.png,package.1,8,8"),
       "record 0 (a.png): the size '5 ' is not a decimal number"},
      {"empty size", text("a.png,package.0,,0,b.png,package.1,8,8 "), "record 0 (a.png): the size is empty"},
      {"size with a leading zero", text("a.png,package.0,05,0,b.png,package.1,8,8"),
       "record 0 (a.png): the size '05' has a leading zero"},
      {"size past 32 bits", text("a.png,package.0,2147483648,0,b.png,package.1,8,8"),
       "record 0 (a.png): the size '2147483648' is larger than 2147483647"},
      {"size whose padding passes the data area", text("a.png,package.0,2147483645,0,b.png,package.1,8,8"),
       "record 0 (a.png): the data area would pass 2147483647 bytes"},
      {"offset with a sign", text("a.png,package.0,5,+0,b.png,package.1,8,8"),
       "record 0 (a.png): the offset '+0' is not a decimal number"},
      {"first offset not 0", text("a.png,package.0,5,8,b.png,package.1,8,0 "),
       "record 0 (a.png): the offset 8 should be 0: the first package begins the data area"},
      {"overlapping offsets", text("a.png,package.0,5,0,b.png,package.1,8,4 "),
       "record 1 (b.png): the offset 4 overlaps record 0, which ends at 8"},
      {"an offset that leaves a gap", text("a.png,package.0,5,0,b.png,package.1,8,12"),
       "record 1 (b.png): the offset 12 leaves a gap after record 0, which ends at 8"},
      {"wrong package name", text("a.png,package.1,5,0,b.png,package.1,8,8 "),
       "record 0 (a.png): the package name is 'package.1', not 'package.0'"},
      {"empty relative path", text(",package.0,5,0,b.png,package.1,8,8 "), "record 0 (): the relative path is empty"},
      {"absolute relative path", text("/a.png,package.0,5,0,b.png,package.1,8,8"),
       "record 0 (/a.png): the relative path begins with \"/\""},
      {"relative path with ..", text("../a.png,package.0,5,0,b.png,package.1,8,8  "),
       "record 0 (../a.png): the relative path holds \"..\""},
      {"relative path with a backslash", text("x\\a.png,package.0,5,0,b.png,package.1,8,8 "),
       "record 0 (x\\\\a.png): the relative path holds a backslash"},
      {"relative path with an empty part", text("x//a.png,package.0,5,0,b.png,package.1,8,8  "),
       "record 0 (x//a.png): the relative path has an empty folder or file name"},
      {"relative path with a NUL byte", text(std::string("a\0.png,package.0,5,0,b.png,package.1,8,8", 40)),
       "record 0 (a\\x00.png): the relative path holds a NUL byte"},
      {"pad byte not 0xFF", bad_pad, "record 0 (a.png): the pad byte at file position 58 is 00, not FF"},
      {"file longer than the manifest says", good + "!",
       "the file is 69 bytes long, but header, manifest and packages take up 68: 1 byte follows the last package"},
      {"file shorter than the manifest says", good.substr(0, 64),
       "record 1 (b.png): the package with its pad bytes ends at byte 68, past the end of the file (64 bytes)"},
      {"file ending inside the pad bytes", good.substr(0, 58),
       "record 0 (a.png): the package with its pad bytes ends at byte 60, past the end of the file (58 bytes)"},
  };
}

}  // namespace kestrix::testing
