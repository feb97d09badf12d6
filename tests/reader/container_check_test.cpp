// SPDX-License-Identifier: MIT
// Packages checked as zip archives, and containers compared with the media
// folder they were packed from (packed by the real kvq).

#include "packing/container_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <tuple>

#include "platform/failure.hpp"
#include "reader/container_bytes.hpp"
#include "support/test_support.hpp"

namespace kestrix {
namespace {

using testing::ContainerOf;
using testing::StoredZip;
using testing::TempFolder;
using testing::WriteFile;

// Only a pointer and a length go to the source, so each test keeps its bytes in a named local
// declared before the reader, which then outlives it. The name "t.wad" is what the expected
// messages begin with.
ContainerReader FromBytes(const std::string& bytes) {
  return ContainerReader(std::make_unique<MemoryByteSource>(bytes.data(), bytes.size()), "t.wad");
}

// Wraps the package as record 0 under the path a.png, which is why the expected texts name that
// record. The text is copied out of the failure before the handler ends; an exception of another
// type passes on and fails the test.
std::string CheckFails(const std::string& package) {
  const std::string bytes = ContainerOf({{"a.png", package}});
  const ContainerReader reader = FromBytes(bytes);
  try {
    CheckPackage(reader, 0);
  } catch (const Failure& failure) {
    return failure.what();
  }
  // Matches no expected text, so a package that wrongly passes shows up as a readable mismatch.
  return "no failure";
}

TEST(DeclaredSizeProblemTest, RefusesSizesNoSoundArchiveCanHold) {
  // Takes the true size before the compressed one, and the encrypted flag last so that it can be
  // left out; ZipEntry wants the flag ahead of both sizes.
  const auto entry = [](uint16_t method, uint64_t size, uint64_t compressed, bool encrypted = false) {
    return ZipEntry{"e", method, encrypted, size, compressed, 0};
  };
  // Each case gives the entries, the package's length and the problem, empty when there is none.
  // Deflate is tried exactly at its limit, 20 * 1032 = 20640 bytes, and then at 21672, which is
  // refused. The two entries of 100 compressed bytes each pass the ratio but add up to 200 in a
  // package of 150.
  const std::tuple<std::vector<ZipEntry>, uint64_t, std::string> cases[] = {
      {{entry(0, 10, 10), entry(8, 1032 * 20, 20)}, 40, ""},
      {{entry(0, 0, 0), entry(8, 0, 2)}, 2, ""},
      {{entry(0, 11, 10)}, 10, "entry 'e' declares 11 bytes but is stored in 10"},
      {{entry(8, 1032 * 20 + 1032, 20)}, 20, "entry 'e' declares 21672 bytes from 20 compressed, more than deflate can give (1032 to 1)"},
      // Encrypted entries carry the cipher's header in their compressed size; reading refuses them.
      {{entry(0, 10, 22, true)}, 22, ""},
      // Entries that share their compressed bytes (the way of many zip bombs).
      {{entry(8, 10000, 100), entry(8, 10000, 100)}, 150, "its entries take 200 compressed bytes or more, but the package is 150 bytes long: entries overlap"},
      // Methods other than store and deflate are left to the limit on the whole container.
      {{entry(12, 1 << 30, 100)}, 100, ""},
  };
  for (const auto& [entries, package_size, problem] : cases) {
    EXPECT_EQ(DeclaredSizeProblem(entries, package_size), problem) << problem;
  }
}

TEST(UnpackedSizeProblemTest, AddsUpEveryEntryOfEveryPackageAgainstTheLimit) {
  // The entries add up to 5 + 3 + 2 = 10 bytes. The package in the middle is no archive: it adds
  // nothing and does not stop the count, so the entry after it still matters. A limit of 10 is
  // therefore met and 9 is passed.
  const std::string bytes = ContainerOf({{"a.png", StoredZip({{"a.png", "12345"}, {"b", "123"}})},
                                         {"c.png", "not a zip"},
                                         {"d.png", StoredZip({{"d.png", "12"}})}});
  const ContainerReader reader = FromBytes(bytes);
  EXPECT_EQ(UnpackedSizeProblem(reader, 10), std::nullopt);
  EXPECT_EQ(UnpackedSizeProblem(reader, 9),
            "t.wad: its packages unpack to more than 9 bytes, the limit (--max-size raises it)");
}

TEST(CheckPackageTest, ListsTheEntriesOfASoundPackage) {
  const std::string bytes = ContainerOf({{"s/hero.png", StoredZip({{"hero.png", "pixels"}, {"hero.atlas", "at"}})}});
  const ContainerReader reader = FromBytes(bytes);
  const std::vector<ZipEntry> entries = CheckPackage(reader, 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "hero.png");
  EXPECT_EQ(entries[0].method, 0);
  EXPECT_EQ(entries[0].size, 6u);
  EXPECT_EQ(entries[0].crc, testing::Crc32("pixels"));
  EXPECT_EQ(entries[1].name, "hero.atlas");
}

TEST(CheckPackageTest, NamesTheRecordAndTheFaultOfEveryBrokenPackage) {
  const std::string zip = StoredZip({{"a.png", "pixels"}});
  std::string renamed_local = zip;
  // The first local header starts at byte 0 and takes 30 bytes, 4 of signature and 26 of fields,
  // so index 30 is the first letter of the name.
  renamed_local[30] = 'b';  // the local header's name no longer matches the central directory
  // Cutting 10 bytes leaves the 22-byte end record incomplete. Method 8 puts 5 bytes before the 6
  // of "pixels", hence 11 compressed. In the last case 60000 bytes fit the block's 16-bit length,
  // and the declared 10 pass the checks on sizes, so the excess shows only during unpacking.
  const std::pair<std::string, std::string> cases[] = {
      {"hello", "t.wad: record 0 (a.png): not a zip archive: Not a zip archive"},
      {"", "t.wad: record 0 (a.png): not a zip archive: Not a zip archive"},
      {zip.substr(0, zip.size() - 10), "t.wad: record 0 (a.png): not a zip archive: Not a zip archive"},
      {StoredZip({{"a.png", "pixels", true}}), "t.wad: record 0 (a.png): entry 'a.png': CRC error"},
      {renamed_local, "t.wad: record 0 (a.png): the zip archive is damaged: Zip archive inconsistent"},
      {StoredZip({{"a.png", "one"}, {"a.png", "two"}}),
       "t.wad: record 0 (a.png): the zip archive is damaged: two of its entries have the same name"},
      // Sizes that cannot be true are refused before anything is unpacked.
      {StoredZip({{"a.png", "pixels", false, 0, 1 << 30}}),
       "t.wad: record 0 (a.png): entry 'a.png' declares 1073741824 bytes but is stored in 6"},
      {StoredZip({{"a.png", "pixels", false, 8, 1 << 30}}),
       "t.wad: record 0 (a.png): entry 'a.png' declares 1073741824 bytes from 11 compressed, more than deflate can "
       "give (1032 to 1)"},
      // An entry that gives more than it declares is stopped there.
      {StoredZip({{"a.png", std::string(60000, 'x'), false, 8, 10}}),
       "t.wad: record 0 (a.png): entry 'a.png': it holds more bytes than its stated size"},
  };
  for (const auto& [package, error] : cases) EXPECT_EQ(CheckFails(package), error) << error;
}

// A media folder packed by kvq: a.png in the root, then sub/b.png with its atlas.
class CompareWithMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(media_ + "/a.png", "first picture");
    WriteFile(media_ + "/sub/b.png", "second picture");
    WriteFile(media_ + "/sub/b.atlas", "atlas of b");
    Pack(container_);
  }
  // Returns void because ASSERT_EQ needs that. A failed assertion leaves only this method, so a
  // test that calls it directly runs on, while a failure within SetUp keeps the test body from
  // running.
  void Pack(const std::string& output) {
    const testing::CommandResult result = testing::RunProgram({testing::ProgramDir() + "kvq", "pack", media_, output});
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
  // "changed: sub/b.atlas", "changed: a.png (modification time)", ...
  std::vector<std::string> Differences(const std::string& container) {
    std::vector<std::string> texts;
    // The callback adds one line per difference in the order reported, so the tests check the
    // order as well as the contents. The detail appears in parentheses only when there is one.
    CompareWithMedia(ContainerReader::OpenFile(container), media_, [&](const MediaDifference& difference) {
      texts.push_back(MediaChangeName(difference.change) + ": " + difference.path +
                      (difference.detail.empty() ? "" : " (" + difference.detail + ")"));
    });
    return texts;
  }
  std::vector<std::string> Differences() { return Differences(container_); }

  // Must stay the first member: the two paths below are initialised from it. The container lies
  // beside the media folder, not in it.
  TempFolder temp_;
  std::string media_ = temp_ / "media";
  std::string container_ = temp_ / "out.wad";
};

using Lines = std::vector<std::string>;

TEST_F(CompareWithMediaTest, FindsNoDifferenceRightAfterPacking) { EXPECT_EQ(Differences(), Lines{}); }

TEST_F(CompareWithMediaTest, PassesOverTheContainerInsideTheMediaFolder) {
  Pack(media_ + "/in.wad");
  EXPECT_EQ(Differences(media_ + "/in.wad"), Lines{});
}

TEST_F(CompareWithMediaTest, NamesAChangedFileByItsPath) {
  // The new text has the same length as the old, so a comparison of sizes alone would miss it; the
  // second write changes the length too.
  WriteFile(media_ + "/sub/b.atlas", "atlas of B");
  EXPECT_EQ(Differences(), Lines{"changed: sub/b.atlas"});
  WriteFile(media_ + "/sub/b.atlas", "atlas of b, longer");
  EXPECT_EQ(Differences(), Lines{"changed: sub/b.atlas"});
}

TEST_F(CompareWithMediaTest, NamesAFileWhoseTimeOrAttributesPackingWouldStoreOtherwise) {
  // A whole day is far more than the two-second steps in which zip entries store times, so
  // rounding cannot hide it. The bytes stay as they were.
  std::filesystem::last_write_time(media_ + "/a.png", std::filesystem::last_write_time(media_ + "/a.png") -
                                                         std::chrono::hours(24));
  std::filesystem::permissions(media_ + "/sub/b.png", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(Differences(), (Lines{"changed: a.png (modification time)", "changed: sub/b.png (attributes)"}));
}

TEST_F(CompareWithMediaTest, NamesACompanionThatCameOrWentUnderItsMediaFile) {
  // The picture b.png itself gets no line. The companion that went comes before the one that came,
  // although "b subimages.txt" sorts ahead of "b.atlas" by bytes.
  WriteFile(media_ + "/sub/b subimages.txt", "0:0:1:1");
  std::filesystem::remove(media_ + "/sub/b.atlas");
  EXPECT_EQ(Differences(), (Lines{"removed: sub/b.atlas", "added: sub/b subimages.txt"}));
}

// A file changed, one added and one removed give three lines, in the
// manifest's order, without a cascade behind them.
TEST_F(CompareWithMediaTest, NamesMediaFilesThatCameOrWentWhereTheyBelong) {
  // One new file belongs before a.png and the other after the sub folder's packed files; neither
  // makes the packed files count as changed.
  WriteFile(media_ + "/0.png", "zero");
  WriteFile(media_ + "/sub/deeper/c.png", "third");
  EXPECT_EQ(Differences(), (Lines{"added: 0.png", "added: sub/deeper/c.png"}));
  WriteFile(media_ + "/a.png", "other picture");
  std::filesystem::remove(media_ + "/0.png");
  // Also takes away sub/deeper/c.png, which gets no line because the container, packed once in
  // SetUp, never held it.
  std::filesystem::remove_all(media_ + "/sub");
  EXPECT_EQ(Differences(), (Lines{"changed: a.png", "removed: sub/b.png", "removed: sub/b.atlas"}));
}

TEST_F(CompareWithMediaTest, RefusesAMediaFolderThatIsNotThere) {
  try {
    // The container is a good one, so the failure can only concern the folder.
    CompareWithMedia(ContainerReader::OpenFile(container_), temp_ / "nowhere", [](const MediaDifference&) {});
    ADD_FAILURE();
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), temp_ / "nowhere" + ": not a folder");
  }
}

}  // namespace
}  // namespace kestrix
