// SPDX-License-Identifier: MIT
// The container's bytes: padding, scrambling, the manifest's text and slices, and the header.
#include "packing/container_format.hpp"

#include <gtest/gtest.h>

#include "platform/failure.hpp"

namespace kestrix {
namespace {

// These tests pin the container format as exact values: sizes, hex text, manifest strings and
// header bytes, with no file written. PadSize supplies the padded sizes and offsets that the
// manifest tests build on, and one expected text is checked against slices, announced length and
// whole string alike. Refused input must throw Failure with an exact message, so ADD_FAILURE after
// such a call is reached when nothing was thrown.
TEST(ContainerFormatTest, PadSizeRoundsUpToAMultipleOfFour) {
  // The last pair is the largest multiple of four an int32_t holds; one byte more would round up
  // to 2147483648.
  const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {1, 4}, {3, 4}, {4, 4}, {5, 8},
                                                {98, 100}, {2147483644, 2147483644}};
  for (const auto& [size, padded] : cases) EXPECT_EQ(PadSize(size), padded) << size;
  // Sizes whose padded size would pass the 32-bit range are refused, not
  // wrapped around to a negative size.
  for (const int32_t size : {2147483645, 2147483646, 2147483647}) {
    try {
      PadSize(size);
      ADD_FAILURE() << size;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.what(), "A package of " + std::to_string(size) + " bytes is more than a container can hold");
    }
  }
}

TEST(ContainerFormatTest, EncryptAddsTheScrambleAddendToEveryByte) {
  EXPECT_EQ(Encrypt(""), "");
  // The explicit length keeps the final zero byte, which would otherwise end the literal after
  // four characters.
  const std::string text("a, \xFF\x00", 5);
  const std::string hex = Encrypt(text);
  ASSERT_EQ(hex.size(), 10u);
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast back to uint8_t wraps the sum modulo 256, so 0xFF plus the addend is expected to
    // start again from zero.
    const auto expected = static_cast<uint8_t>(static_cast<uint8_t>(text[i]) + ScrambleAddend);
    EXPECT_EQ(Hex2Dec(hex.substr(2 * i, 2)), expected) << i;
  }
  // Upper-case digits, leading zero kept.
  EXPECT_EQ(Encrypt(std::string(1, static_cast<char>(0x100 - ScrambleAddend))), "00");
  EXPECT_EQ(Encrypt(std::string(1, static_cast<char>(0xAF - ScrambleAddend))), "AF");
}

TEST(ContainerFormatTest, Hex2DecReadsEitherCaseAndRefusesOtherText) {
  EXPECT_EQ(Hex2Dec("00"), 0);
  EXPECT_EQ(Hex2Dec("ff"), 255);
  // Mixed case in one number: A is 10 and b is 11, so 10 * 16 + 11 = 171.
  EXPECT_EQ(Hex2Dec("Ab"), 171);
  for (const char* bad : {"", "g0", "-1", " 1"}) {
    try {
      Hex2Dec(bad);
      ADD_FAILURE() << bad;
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), std::string("'") + bad + "' is not a valid integer value");
    }
  }
}

TEST(ContainerFormatTest, PackageSizesAboveTheSignedRangeDoNotConvert) {
  EXPECT_EQ(PackageSizeToInt(2147483647u), 2147483647);
  try {
    PackageSizeToInt(2147483648u);
    ADD_FAILURE();
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "'2147483648' is not a valid integer value");
  }
}

TEST(ContainerFormatTest, ManifestTextJoinsFourFieldsPerPackageAndPadsWithSpaces) {
  EXPECT_EQ(BuildManifestText({}, {}), "");
  // The text takes size and offset but not the padded size: 31 characters for 98 and 0, then one
  // space to reach 32.
  EXPECT_EQ(BuildManifestText({{"sprites/hero.png", "package.0", 98}}, {{98, 100, 0}}),
            "sprites/hero.png,package.0,98,0 ");
  // The second offset is 8 because the 5 bytes before it occupy 8 once padded.
  EXPECT_EQ(BuildManifestText({{"a.png", "package.0", 5}, {"b.png", "package.1", 8}},
                              {{5, 8, 0}, {8, 8, 8}}),
            "a.png,package.0,5,0,b.png,package.1,8,8 ");
  // A text already a multiple of 4 long gets no pad space: "ab,package.0,1,0" is 16.
  EXPECT_EQ(BuildManifestText({{"ab", "package.0", 1}}, {{1, 4, 0}}), "ab,package.0,1,0");
}

// The container stage writes the manifest in slices: together they are the
// whole text, of the length announced, also across slice boundaries.
TEST(ContainerFormatTest, ManifestSlicesMakeTheWholeText) {
  PackageRecords packages;
  std::vector<LayoutRecord> layout;
  std::string expected;
  int32_t offset = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string path = "level" + std::to_string(i % 13) + "/sprite" + std::to_string(i) + ".png";
    const int32_t size = 22 + i % 1000;
    packages.push_back({path, "package." + std::to_string(i), static_cast<uint32_t>(size)});
    layout.push_back({size, PadSize(size), offset});
    expected += (i > 0 ? "," : "") + path + ",package." + std::to_string(i) + "," + std::to_string(size) + "," +
                std::to_string(offset);
    offset += PadSize(size);
  }
  // The outer modulo turns a pad of 4 into 0 when the length is already a multiple of four.
  expected.append((4 - expected.size() % 4) % 4, ' ');
  std::vector<size_t> slices;
  std::string joined;
  ForEachManifestSlice(packages, layout, [&](std::string_view slice) {
    slices.push_back(slice.size());
    // The view is copied inside the callback, so nothing here relies on it staying valid
    // afterwards.
    joined.append(slice);
  });
  // At least three slices means at least two boundaries were crossed; with fewer, the comparison
  // below would prove little.
  EXPECT_GT(slices.size(), 2u);
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(ManifestLength(packages, layout), expected.size());
  EXPECT_EQ(BuildManifestText(packages, layout), expected);
}

TEST(ContainerFormatTest, HeaderIsMagicTagAndLittleEndianLength) {
  // Four different bytes make the order visible: 0x01020304 must end the header as 04 03 02 01.
  const auto header = HeaderBytes(0x01020304);
  const std::array<uint8_t, 12> expected = {0x4B, 0x56, 0x51, 0x21, 0x05, 0x0D,
                                            0x06, 0x04, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(header, expected);
}

}  // namespace
}  // namespace kestrix
