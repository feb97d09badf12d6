// SPDX-License-Identifier: MIT
// Extraction from hostile and awkward containers: nothing may be written
// outside the folder, and nothing at all when the container is refused.

#include "packing/container_extract.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "archive/compression_module/entry_metadata.hpp"
#include "packing/ordered_work.hpp"
#include "platform/failure.hpp"
#include "reader/container_bytes.hpp"
#include "support/test_support.hpp"

namespace kestrix {
namespace {

using testing::ContainerOf;
using testing::ReadFile;
using testing::StoredZip;
using testing::ScopedEnvironment;
using testing::TempFolder;
using testing::WriteFile;

// Every path below `root`, links not followed, sorted.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    paths.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A small file system of its own (tmpfs), so that space, inodes and names
// run out on purpose; unmounted with what it holds at the end, however deep.
// Tests run as root.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, const std::string& options) : path_(path) {
    std::filesystem::create_directories(path);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

class ExtractTest : public ::testing::Test {
 protected:
  // Extracts `bytes` into temp/out; returns the problems, and fills written_.
  std::vector<std::string> Extract(const std::string& bytes, Overwrite overwrite = Overwrite::kNo) {
    const ContainerReader reader(std::make_unique<MemoryByteSource>(bytes.data(), bytes.size()), "t.wad");
    written_.clear();
    std::vector<std::string> problems;
    const size_t count = ExtractContainer(
        reader, out_, overwrite, [&](const std::string& path) { written_.push_back(path); },
        [&](const std::string& problem) { problems.push_back(problem); });
    EXPECT_EQ(count, problems.size());
    return problems;
  }

  TempFolder temp_;
  std::string out_ = temp_ / "out";
  std::vector<std::string> written_;
};

// Extracted files get back the time their entries store: the DOS fields read
// as UTC, the inverse of what packing stores, whatever the time zone.
TEST(ModificationTimeOfDosTest, ReadsTheFieldsAsUtcAndRefusesFieldsThatNameNoMoment) {
  const ScopedEnvironment zone("TZ", "XST-5:30");
  const ScopedEnvironment no_epoch("SOURCE_DATE_EPOCH", nullptr);
  const auto dos = [](int year, int month, int day, int hour, int minute, int second) {
    return stravo::DosDateTime{static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day),
                               static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2)};
  };
  struct Case {
    stravo::DosDateTime stored;
    std::optional<time_t> moment;
  };
  const Case cases[] = {
      {dos(1980, 1, 1, 0, 0, 0), 315532800},
      {dos(2021, 7, 14, 13, 45, 58), 1626270358},
      {dos(2024, 2, 29, 23, 59, 58), 1709251198},  // a leap day
      {dos(2100, 3, 1, 0, 0, 0), 4107542400},      // 2100 is no leap year
      {dos(2107, 12, 31, 23, 59, 58), 4354819198},  // the last moment the fields hold
      {dos(2023, 2, 29, 0, 0, 0), std::nullopt},
      {dos(2021, 13, 1, 0, 0, 0), std::nullopt},
      {dos(2021, 0, 1, 0, 0, 0), std::nullopt},
      {dos(2021, 1, 0, 0, 0, 0), std::nullopt},
      {dos(2021, 1, 1, 24, 0, 0), std::nullopt},
      {dos(2021, 1, 1, 0, 60, 0), std::nullopt},
      {dos(2021, 1, 1, 0, 0, 60), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stravo::ModificationTimeOfDos(c.stored), c.moment) << c.stored.date << " " << c.stored.time;
  }
  // Packing what extraction restores stores the same fields again.
  for (const time_t modified : {time_t{1626270359}, time_t{1709251199}, time_t{946684799}, time_t{1000000000}}) {
    const stravo::DosDateTime stored = stravo::EntryDosDateTime(modified);
    EXPECT_EQ(stravo::ModificationTimeOfDos(stored), modified / 2 * 2);
  }
}

// The work that extraction hands to its reading threads comes back in order,
// however the threads finish; a failure of one item is thrown in its place,
// and a failure of the taker stops the workers before it passes on.
TEST(RunInOrderTest, TakesResultsInOrderAndPassesFailuresOnInTheirPlace) {
  for (const size_t threads : {1, 2, 4}) {
    for (const size_t ahead : {1, 3, 64}) {
      std::vector<size_t> taken;
      RunInOrder<size_t>(
          200, threads, ahead,
          [](size_t item) {
            // Later items finish sooner now and then, so that results come back out of order.
            if (item % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            return item * item;
          },
          [&](size_t item, size_t&& result) {
            EXPECT_EQ(result, item * item);
            taken.push_back(item);
          });
      ASSERT_EQ(taken.size(), 200u) << threads << " threads, " << ahead << " ahead";
      for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], i);
    }
  }

  std::vector<size_t> taken;
  std::atomic<size_t> made{0};
  const auto produce = [&](size_t item) {
    ++made;
    if (item == 5) throw Failure("item 5");
    return item;
  };
  try {
    RunInOrder<size_t>(1000, 2, 4, produce, [&](size_t item, size_t&&) { taken.push_back(item); });
    ADD_FAILURE() << "no failure came";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "item 5");
  }
  EXPECT_EQ(taken, (std::vector<size_t>{0, 1, 2, 3, 4}));
  // The workers ran at most a few items ahead of the failure, not through all of them.
  EXPECT_LT(made.load(), 20u);

  made = 0;
  struct Enough {};
  EXPECT_THROW(RunInOrder<size_t>(1000, 2, 4, produce, [](size_t item, size_t&&) {
    if (item == 2) throw Enough{};
  }), Enough);
  EXPECT_LT(made.load(), 20u);
  EXPECT_NO_THROW(RunInOrder<size_t>(0, 2, 4, produce, [](size_t, size_t&&) { ADD_FAILURE(); }));
}

TEST(ConfinedRelativePathTest, NormalisesHarmlessNamesAndRefusesTheRest) {
  const std::pair<std::string, std::string> accepted[] = {
      {"a.png", "a.png"}, {"a/./b.png", "a/b.png"}, {"a//b.png", "a/b.png"}, {"d/", "d"}, {"..a/b..png", "..a/b..png"}};
  for (const auto& [name, path] : accepted) EXPECT_EQ(ConfinedRelativePath(name), path) << name;
  const std::pair<std::string, std::string> refused[] = {
      {"", "it names no file"},
      {"./", "it names no file"},
      {"/etc/passwd", "it is an absolute path"},
      {"..", "it holds \"..\""},
      {"a/../../x", "it holds \"..\""},
      {"a\\..\\x", "it holds a backslash"},
      {"C:x.png", "it begins with a drive letter"},
      {"z:/x.png", "it begins with a drive letter"},
      {std::string("a\0/../x", 7), "it holds a NUL byte"},
  };
  for (const auto& [name, reason] : refused) {
    try {
      ConfinedRelativePath(name);
      ADD_FAILURE() << name;
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), reason) << name;
    }
  }
}

TEST_F(ExtractTest, RefusesHostileNamesAndWritesNothingAtAll) {
  const std::string good = StoredZip({{"good.png", "good"}});
  const std::pair<std::string, std::string> cases[] = {
      {ContainerOf({{"C:/evil.png", good}}),
       "t.wad: record 0 (C:/evil.png): the relative path is refused: it begins with a drive letter"},
      {ContainerOf({{"a.png", StoredZip({{"../evil.png", "x"}})}}),
       "t.wad: record 0 (a.png): entry '../evil.png' is refused: it holds \"..\""},
      {ContainerOf({{"a.png", StoredZip({{temp_.path() + "/evil.png", "x"}})}}),
       "t.wad: record 0 (a.png): entry '" + temp_.path() + "/evil.png' is refused: it is an absolute path"},
      {ContainerOf({{"s/a.png", StoredZip({{"..\\..\\evil.png", "x"}})}}),
       "t.wad: record 0 (s/a.png): entry '..\\\\..\\\\evil.png' is refused: it holds a backslash"},
      {ContainerOf({{"a.png", StoredZip({{"C:evil.png", "x"}})}}),
       "t.wad: record 0 (a.png): entry 'C:evil.png' is refused: it begins with a drive letter"},
      {ContainerOf({{"s/a.png", StoredZip({{"x/../../evil.png", "x"}})}}),
       "t.wad: record 0 (s/a.png): entry 'x/../../evil.png' is refused: it holds \"..\""},
      {ContainerOf({{"a.png", StoredZip({{"", "x"}})}}), "t.wad: record 0 (a.png): entry '' is refused: it names no file"},
      // A sound package before a hostile one is not written either.
      {ContainerOf({{"good.png", good}, {"a.png", StoredZip({{"../evil.png", "x"}})}}),
       "t.wad: record 1 (a.png): entry '../evil.png' is refused: it holds \"..\""},
      // So is one before a package that is not a zip archive.
      {ContainerOf({{"good.png", good}, {"a.png", "not a zip"}}),
       "t.wad: record 1 (a.png): not a zip archive: Not a zip archive"},
  };
  for (const auto& [bytes, problem] : cases) {
    EXPECT_EQ(Extract(bytes), std::vector<std::string>{problem});
    EXPECT_EQ(Tree(temp_.path()), std::vector<std::string>{}) << problem;
    EXPECT_TRUE(written_.empty());
  }
}

TEST_F(ExtractTest, NeverWritesThroughALinkInsideTheFolder) {
  std::filesystem::create_directories(temp_ / "outside");
  std::filesystem::create_directories(out_);
  std::filesystem::create_directory_symlink(temp_ / "outside", out_ + "/sub");
  EXPECT_EQ(Extract(ContainerOf({{"sub/a.png", StoredZip({{"a.png", "x"}})}}), Overwrite::kYes),
            std::vector<std::string>{out_ + "/sub/a.png: a file or link stands where a folder belongs on the way"});
  EXPECT_EQ(Tree(temp_ / "outside"), std::vector<std::string>{});

  // A link in the place of the file itself is replaced, never written through.
  WriteFile(temp_ / "outside/victim", "keep me");
  std::filesystem::create_symlink(temp_ / "outside/victim", out_ + "/a.png");
  const std::string bytes = ContainerOf({{"a.png", StoredZip({{"a.png", "new"}})}});
  EXPECT_EQ(Extract(bytes), std::vector<std::string>{out_ + "/a.png: exists already"});
  EXPECT_EQ(Extract(bytes, Overwrite::kYes), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::is_symlink(out_ + "/a.png"));
  EXPECT_EQ(ReadFile(out_ + "/a.png"), "new");
  EXPECT_EQ(ReadFile(temp_ / "outside/victim"), "keep me");
}

TEST_F(ExtractTest, OverwritesOnlyWhenAsked) {
  const std::string bytes = ContainerOf({{"a.png", StoredZip({{"a.png", "new"}})}, {"s/b.png", StoredZip({{"b.png", "b"}})}});
  WriteFile(out_ + "/a.png", "old");
  EXPECT_EQ(Extract(bytes), std::vector<std::string>{out_ + "/a.png: exists already"});
  EXPECT_EQ(ReadFile(out_ + "/a.png"), "old");
  EXPECT_EQ(Tree(out_), std::vector<std::string>{"a.png"});

  EXPECT_EQ(Extract(bytes, Overwrite::kYes), std::vector<std::string>{});
  EXPECT_EQ(written_, (std::vector<std::string>{"a.png", "s/b.png"}));
  EXPECT_EQ(ReadFile(out_ + "/a.png"), "new");
  // No temporary file is left beside the targets.
  EXPECT_EQ(Tree(out_), (std::vector<std::string>{"a.png", "s", "s/b.png"}));
}

TEST_F(ExtractTest, WritesACompanionSharedByTwoPackagesOnceAndRefusesTwoDifferentOnes) {
  // hero.png and hero.gif share hero.atlas: both packages hold it.
  const std::string shared = ContainerOf({{"s/hero.png", StoredZip({{"hero.png", "p"}, {"hero.atlas", "at"}})},
                                          {"s/hero.gif", StoredZip({{"hero.gif", "g"}, {"hero.atlas", "at"}})}});
  EXPECT_EQ(Extract(shared), std::vector<std::string>{});
  EXPECT_EQ(written_, (std::vector<std::string>{"s/hero.png", "s/hero.atlas", "s/hero.gif"}));

  std::filesystem::remove_all(out_);
  const std::string clash = ContainerOf({{"s/hero.png", StoredZip({{"hero.atlas", "one"}})},
                                         {"s/hero.gif", StoredZip({{"hero.atlas", "two"}})}});
  EXPECT_EQ(Extract(clash), std::vector<std::string>{"t.wad: record 1 (s/hero.gif): entry 'hero.atlas' would overwrite "
                                                     "s/hero.atlas from record 0 (s/hero.png) with other bytes"});
  EXPECT_FALSE(testing::Exists(out_));
}

TEST_F(ExtractTest, FindsTheFirstWriterOfATargetAmongHundredsOfFiles) {
  // 300 sprites that all hold the same atlas: it is written once; one more
  // with another atlas names the first record that wrote it.
  std::vector<std::pair<std::string, std::string>> packages;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "hero" + std::to_string(i) + ".png";
    packages.emplace_back("s/" + name, StoredZip({{name, std::to_string(i)}, {"all.atlas", "at"}}));
  }
  EXPECT_EQ(Extract(ContainerOf(packages)), std::vector<std::string>{});
  EXPECT_EQ(written_.size(), 301u);
  EXPECT_EQ(ReadFile(out_ + "/s/all.atlas"), "at");
  EXPECT_EQ(ReadFile(out_ + "/s/hero299.png"), "299");

  std::filesystem::remove_all(out_);
  written_.clear();
  packages.emplace_back("s/last.png", StoredZip({{"last.png", "l"}, {"all.atlas", "other"}}));
  EXPECT_EQ(Extract(ContainerOf(packages)),
            std::vector<std::string>{"t.wad: record 300 (s/last.png): entry 'all.atlas' would overwrite "
                                     "s/all.atlas from record 0 (s/hero0.png) with other bytes"});
  EXPECT_FALSE(testing::Exists(out_));
}

TEST_F(ExtractTest, WritesEveryFileItsOwnBytesWhenTwoThreadsWriteThem) {
  // Hundreds of records in many batches over ten folders, written by two
  // threads: shared companions (written once), folder entries, and a record
  // too large to hold, which is unpacked as it is written. Every file must
  // get its own entry's bytes.
  std::vector<std::pair<std::string, std::string>> packages;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 400; ++i) {
    const std::string folder = "f" + std::to_string(i % 10);
    const std::string name = "s" + std::to_string(i) + ".png";
    std::vector<testing::ZipFile> entries = {{name, "bytes of " + name}};
    if (i % 3 == 0) entries.push_back({"shared.atlas", "atlas of " + folder});
    if (i % 7 == 0) entries.push_back({"d" + std::to_string(i) + "/", ""});
    if (i == 150) entries[0].bytes = std::string(5 << 20, 'L');
    for (const testing::ZipFile& entry : entries) {
      if (!entry.name.ends_with("/")) expected[folder + "/" + entry.name] = entry.bytes;
    }
    packages.emplace_back(folder + "/" + name, StoredZip(entries));
  }
  EXPECT_EQ(Extract(ContainerOf(packages)), std::vector<std::string>{});
  for (const auto& [path, bytes] : expected) EXPECT_EQ(ReadFile(out_ + "/" + path), bytes) << path;
  EXPECT_TRUE(std::filesystem::is_directory(out_ + "/f7/d147"));
  EXPECT_EQ(Tree(out_).size(), expected.size() + 10 + 58);
}

TEST_F(ExtractTest, RefusesAFileWhereAFolderIsNeeded) {
  const std::string bytes = ContainerOf({{"x.png", StoredZip({{"sub", "file"}})}, {"sub/y.png", StoredZip({{"y.png", "y"}})}});
  EXPECT_EQ(Extract(bytes), std::vector<std::string>{out_ + "/sub: the container holds a file there and files inside it"});
  std::filesystem::create_directories(out_ + "/a.png");
  EXPECT_EQ(Extract(ContainerOf({{"a.png", StoredZip({{"a.png", "x"}})}}), Overwrite::kYes),
            std::vector<std::string>{out_ + "/a.png: a folder is in the way"});
}

TEST_F(ExtractTest, MakesFolderEntriesAndSubfoldersOfEntryNames) {
  EXPECT_EQ(Extract(ContainerOf({{"m/a.png", StoredZip({{"d/", ""}, {"d/e/f.txt", "f"}})}})), std::vector<std::string>{});
  EXPECT_EQ(Tree(out_), (std::vector<std::string>{"m", "m/d", "m/d/e", "m/d/e/f.txt"}));
}

TEST_F(ExtractTest, ExtractsAPathDeeperThanPathMaxWithWorkInProportionToItsLength) {
  const SmallFileSystem small(temp_ / "fs", "size=64m");
  ASSERT_TRUE(small.mounted()) << "mounting a tmpfs needs root";
  out_ = temp_ / "fs/out";
  std::string deep;
  for (int level = 0; level < 3000; ++level) deep += "d/";
  const std::string bytes = ContainerOf({{deep + "a.png", StoredZip({{"a.png", "deep"}})}});
  EXPECT_EQ(Extract(bytes), std::vector<std::string>{});
  EXPECT_EQ(written_, std::vector<std::string>{deep + "a.png"});
  EXPECT_EQ(ConfinedFolder(out_).Inspect(deep + "a.png"), PathKind::kFile);
}

TEST_F(ExtractTest, RefusesNamesTheFileSystemCannotHoldBeforeWritingAnything) {
  const std::string long_name(300, 'n');
  const std::string long_folder(256, 'f');
  const std::string bytes = ContainerOf({{"a.png", StoredZip({{"a.png", "a"}})},
                                         {"b.png", StoredZip({{long_name, "b"}})},
                                         {long_folder + "/c.png", StoredZip({{"c.png", "c"}})}});
  const std::vector<std::string> problems = {
      out_ + "/" + long_name + ": the name '" + long_name + "' is 300 bytes long, more than the 255 the file system takes",
      out_ + "/" + long_folder + "/c.png: the name '" + long_folder +
          "' is 256 bytes long, more than the 255 the file system takes"};
  // Into a folder that is missing, and into one that exists.
  EXPECT_EQ(Extract(bytes), problems);
  EXPECT_FALSE(testing::Exists(out_));
  std::filesystem::create_directories(out_);
  EXPECT_EQ(Extract(bytes), problems);
  EXPECT_EQ(Tree(out_), std::vector<std::string>{});
}

TEST_F(ExtractTest, RefusesFilesThatDoNotFitTheFreeSpaceBeforeWritingAnything) {
  const SmallFileSystem small(temp_ / "fs", "size=256k");
  ASSERT_TRUE(small.mounted()) << "mounting a tmpfs needs root";
  out_ = temp_ / "fs/out";
  const std::string bytes = ContainerOf({{"a.png", StoredZip({{"a.png", "a"}})},
                                         {"big.png", StoredZip({{"big.png", std::string(300000, 'b')}})}});
  const std::vector<std::string> problems = Extract(bytes);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with(out_ + ": not enough free space: the files take 307200 bytes, the file "
                                      "system has ")) << problems[0];
  EXPECT_EQ(Tree(temp_ / "fs"), std::vector<std::string>{});
}

TEST_F(ExtractTest, AFailedWriteTakesBackEverythingAndPutsReplacedFilesBack) {
  // Four inodes: the file system's root, the folder out, keep.png, and one
  // temporary file; the second file to be written finds no room.
  const std::string bytes = ContainerOf({{"keep.png", StoredZip({{"keep.png", "new"}})},
                                         {"s/b.png", StoredZip({{"b.png", "b"}})},
                                         {"c.png", StoredZip({{"c.png", "c"}})}});
  for (const bool folder_exists : {true, false}) {
    const SmallFileSystem small(temp_ / "fs", "size=1m,nr_inodes=5");
    ASSERT_TRUE(small.mounted()) << "mounting a tmpfs needs root";
    out_ = temp_ / "fs/out";
    if (folder_exists) WriteFile(out_ + "/keep.png", "old");
    try {
      Extract(bytes, Overwrite::kYes);
      ADD_FAILURE() << "the file system did not fill";
    } catch (const Failure& failure) {
      EXPECT_TRUE(std::string(failure.what()).ends_with(": No space left on device")) << failure.what();
      EXPECT_TRUE(std::string(failure.what()).starts_with("Cannot create ")) << failure.what();
    }
    EXPECT_TRUE(written_.empty());
    if (folder_exists) {
      EXPECT_EQ(Tree(out_), std::vector<std::string>{"keep.png"});
      EXPECT_EQ(ReadFile(out_ + "/keep.png"), "old");
    } else {
      EXPECT_FALSE(testing::Exists(out_));
    }
  }
}

TEST_F(ExtractTest, AFailedWriteAfterTensOfMegabytesTakesBackEverything) {
  // Past 32 MiB of files the file system is flushed in the background while
  // more are written; a write that fails after that (the file system has
  // inodes for 12 of the 16 files) still takes back every file, and the
  // flushing ends with the extraction.
  const SmallFileSystem small(temp_ / "fs", "size=64m,nr_inodes=15");
  ASSERT_TRUE(small.mounted()) << "mounting a tmpfs needs root";
  std::vector<std::pair<std::string, std::string>> packages;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    packages.emplace_back("m/" + name, StoredZip({{name, std::string(3 << 20, static_cast<char>('a' + i))}}));
  }
  const std::string bytes = ContainerOf(packages);
  out_ = temp_ / "disk";
  EXPECT_EQ(Extract(bytes), std::vector<std::string>{});
  EXPECT_EQ(written_.size(), packages.size());
  EXPECT_EQ(ReadFile(out_ + "/m/f15.bin"), std::string(3 << 20, 'p'));
  out_ = temp_ / "fs/out";
  EXPECT_THROW(Extract(bytes), Failure);
  EXPECT_FALSE(testing::Exists(out_));
  EXPECT_TRUE(written_.empty());
}

TEST_F(ExtractTest, AFailedWriteDeepDownRemovesEveryFolderItMade) {
  const SmallFileSystem small(temp_ / "fs", "size=64m,nr_inodes=1000");
  ASSERT_TRUE(small.mounted()) << "mounting a tmpfs needs root";
  out_ = temp_ / "fs/out";
  std::filesystem::create_directories(out_);
  std::string deep;
  for (int level = 0; level < 2000; ++level) deep += "d/";
  const std::string bytes = ContainerOf({{"a.png", StoredZip({{"a.png", "a"}})},
                                         {deep + "b.png", StoredZip({{"b.png", "b"}})}});
  EXPECT_THROW(Extract(bytes), Failure);
  EXPECT_EQ(Tree(out_), std::vector<std::string>{});
}

// A stop asked for while the staged files are flushed ends the commit before
// anything is put in place: the temporary files and the folders made go, and
// the file that would have been replaced keeps its bytes.
TEST(StagedFilesTest, AFailureBeforeTheFirstRenameTakesEverythingBack) {
  const TempFolder temp;
  const std::string out = temp / "out";
  WriteFile(out + "/keep.png", "old");
  const std::string paths[] = {"keep.png", "new/deep/a.png"};
  {
    const ConfinedFolder folder(out);
    StagedFiles staged(folder, Overwrite::kYes);
    for (const std::string& path : paths) {
      staged.AddFile(path, [](const StagedFiles::Sink& sink) { sink("new", 3); });
    }
    EXPECT_THROW(staged.Commit([] { throw Failure("The run was stopped"); }), Failure);
  }
  EXPECT_EQ(Tree(out), std::vector<std::string>{"keep.png"});
  EXPECT_EQ(ReadFile(out + "/keep.png"), "old");
}

// Many files go into place on two threads, each over half of them; a
// placing that fails in either half takes back both: every file replaced
// gets its bytes back, every new one goes, whatever the other half had done.
TEST(StagedFilesTest, AFailedPlacingInEitherHalfTakesBackBothHalves) {
  constexpr int kFiles = 1200;
  for (const int failing : {kFiles / 2 - 10, kFiles - 7}) {
    SCOPED_TRACE("the placing of file " + std::to_string(failing) + " fails");
    const TempFolder temp;
    const std::string out = temp / "out";
    const auto path = [](int i) { return "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".png"; };
    // Every third file replaces one that is there already.
    for (int i = 0; i < kFiles; i += 3) WriteFile(out + "/" + path(i), "old " + std::to_string(i));
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) paths.push_back(path(i));
    {
      const ConfinedFolder folder(out);
      StagedFiles staged(folder, Overwrite::kYes);
      for (const std::string& relative : paths) {
        staged.AddFile(relative, [](const StagedFiles::Sink& sink) { sink("new", 3); });
      }
      // A folder that appears where a file goes cannot be replaced.
      const auto in_the_way = [&] { std::filesystem::create_directories(out + "/" + path(failing) + "/x"); };
      EXPECT_THROW(staged.Commit(in_the_way), Failure);
    }
    for (int i = 0; i < kFiles; ++i) {
      if (i == failing) continue;
      if (i % 3 == 0) {
        EXPECT_EQ(ReadFile(out + "/" + path(i)), "old " + std::to_string(i)) << path(i);
      } else {
        EXPECT_FALSE(testing::Exists(out + "/" + path(i))) << path(i);
      }
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kx")) << entry.path();
    }
  }
}

}  // namespace
}  // namespace kestrix
