// SPDX-License-Identifier: MIT
#pragma once

// The container (".wad"): one file that holds every package of a run.
//
//   offset  width  field
//   0       4      magic: "KVQ!" (4B 56 51 21)
//   4       4      tag: 05 0D 06 04
//   8       4      manifest length M: 32-bit signed little-endian, a multiple
//                  of 4; 0 when the container holds no package
//   12      M      the scrambled manifest
//   12+M    D      the data area: the packages back to back in manifest
//                  order, each followed by 0 to 3 pad bytes 0xFF so that the
//                  next one starts at a multiple of 4
//
// The manifest text is a flat list of comma-separated fields, four per
// package: relative path ("/"-separated), package name ("package.<i>"), size,
// offset in the data area (decimal, no sign, no leading zeros). It is padded
// with spaces to a multiple of 4, has no terminator, and every byte is stored
// as (byte + ScrambleAddend) mod 256. The file is exactly 12 + M + D bytes.
//
// The same description, with a worked example, is in docs/container-format.md.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packing/run_state.hpp"

namespace kestrix {

inline constexpr std::array<uint8_t, 4> kContainerMagic = {0x4B, 0x56, 0x51, 0x21};  // "KVQ!"
inline constexpr std::array<uint8_t, 4> kContainerTag = {0x05, 0x0D, 0x06, 0x04};
inline constexpr size_t kHeaderSize = 12;
// Added to every manifest byte, modulo 256.
inline constexpr uint8_t ScrambleAddend = 0x5A;
inline constexpr uint8_t PadByte = 0xFF;
inline constexpr char kManifestPadChar = ' ';
// Sizes, offsets and the manifest length are 32-bit signed.
inline constexpr int64_t kLargestDataArea = 2147483647;
// Package bytes pass through a buffer no larger than this.
inline constexpr size_t kCopyBufferSize = 61440;

// The smallest multiple of 4 not less than size (0 gives 0, 5 gives 8), for
// sizes from 0. Throws Failure("A package of <size> bytes is more than a
// container can hold") for sizes above 2147483644, whose padded size would
// not fit.
int32_t PadSize(int32_t size);

// Two upper-case hexadecimal digits per byte of text, each for
// (byte + ScrambleAddend) mod 256.
std::string Encrypt(std::string_view text);

// The value of text read as hexadecimal, digits in either case. Throws
// Failure("'<text>' is not a valid integer value") for anything else.
int32_t Hex2Dec(std::string_view text);

// The package size as a 32-bit signed integer. Throws
// Failure("'<size>' is not a valid integer value") above 2147483647.
int32_t PackageSizeToInt(uint32_t package_size);

// The manifest text before scrambling: four fields per package, joined by
// commas, padded with spaces to a multiple of 4.
std::string BuildManifestText(const PackageRecords& packages, const std::vector<LayoutRecord>& layout);

// The length of that text, and the text itself in consecutive slices of some
// 64 KiB each: a tree of 500,000 files has a manifest of tens of megabytes,
// which the container stage need not hold whole.
size_t ManifestLength(const PackageRecords& packages, const std::vector<LayoutRecord>& layout);
// The text of one package in the manifest, the comma before it included,
// and the length of a whole text with its pad spaces.
size_t ManifestEntryLength(size_t index, size_t path_length, uint64_t size, uint64_t offset);
size_t PaddedManifestLength(size_t length);
void ForEachManifestSlice(const PackageRecords& packages, const std::vector<LayoutRecord>& layout,
                          const std::function<void(std::string_view)>& consume);

// A 32-bit signed value as 4 bytes, least significant first.
std::array<uint8_t, 4> LittleEndian32(int32_t value);

// The 12 header bytes for a manifest of the given length.
std::array<uint8_t, kHeaderSize> HeaderBytes(int32_t manifest_length);

}  // namespace kestrix
