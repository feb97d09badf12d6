// The processing stage with the real archive component and compression
// module, checked with Python's zipfile as an independent client.

#include "packing/package_builder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/failure.hpp"
#include "platform/folder_lock.hpp"
#include "support/test_support.hpp"

namespace kestrix {
namespace {

using testing::Exists;
using testing::ListFolder;
using testing::ProgramDir;
using testing::ReadFile;
using testing::RecordingChannels;
using testing::TempFolder;
using testing::WriteFile;
using testing::ZipEntries;

TEST(PackageNamingTest, StemAndFileListFollowTheRecord) {
  const std::pair<const char*, const char*> stems[] = {
      {"/m/hero.png", "hero"}, {"/m/hero.sheet.png", "hero"}, {"/m/music", "music"},
      {"/m/.png", ""},         {"/m/ hero .png", "hero"},      {"/m/a.b/hero", "hero"},
  };
  for (const auto& [full_path, stem] : stems) EXPECT_EQ(StemOf(full_path), stem) << full_path;
  // The companions are the ones the scan found, under the names it found.
  const ScanRecord record{"/m/a.b/Hero.png", "a.b/Hero.png", {"HERO SubImages.txt", "hero.ATLAS"}};
  EXPECT_EQ(PackageFileList(record),
            (std::vector<std::string>{"/m/a.b/Hero.png", "/m/a.b/HERO SubImages.txt", "/m/a.b/hero.ATLAS"}));
  EXPECT_EQ(PackageFileList({"/m/solo.png", "solo.png"}), std::vector<std::string>{"/m/solo.png"});
  EXPECT_EQ(PackageName(0), "package.0");
  EXPECT_EQ(PackageName(10), "package.10");
}

class PackageBuilderTest : public ::testing::Test {
 protected:
  // A record as the scan makes it, with the companions it would have found.
  void Add(const std::string& relative_path, const std::string& bytes = "data",
           std::vector<std::string> companions = {}) {
    const std::string full = media_ + "/" + relative_path;
    if (!bytes.empty() || !Exists(full)) WriteFile(full, bytes);
    state_.ScanList.push_back({full, relative_path, std::move(companions)});
  }
  ProcessingSettings Settings(unsigned jobs = 2) {
    return {work_, ProgramDir(), jobs, nullptr};
  }
  std::string Package(size_t index) { return work_ + "/package." + std::to_string(index); }

  TempFolder temp_;
  std::string media_ = temp_ / "media";
  std::string work_ = temp_ / "_kestrix";
  RunState state_;
  RecordingChannels channels_;
};

// The whole-file budget leaves room for the lists of a large tree: all of it
// for a game's few thousand files, less for 100,000, and the smallest, not a
// wrapped-around huge one, when the lists alone pass the goal.
TEST(WholeFileBudgetTest, LargeTreesLeaveLessForWholeFiles) {
  const auto tree = [](size_t files) {
    std::vector<ScanRecord> records(files);
    for (size_t i = 0; i < files; ++i) {
      records[i].relative_path = "levels/d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".png";
      records[i].full_path = "/home/dev/game/media/" + records[i].relative_path;
    }
    return records;
  };
  constexpr uint64_t kMiB = 1 << 20;
  EXPECT_EQ(WholeFileBudgetFor({}), 40 * kMiB);
  EXPECT_EQ(WholeFileBudgetFor(tree(10'000)), 40 * kMiB);
  const uint64_t large = WholeFileBudgetFor(tree(110'000));
  EXPECT_GT(large, 8 * kMiB);
  EXPECT_LT(large, 24 * kMiB);
  EXPECT_EQ(WholeFileBudgetFor(tree(200'000)), 8 * kMiB);
}

TEST_F(PackageBuilderTest, PackageHoldsTheMediaFileAndItsCompanionsUnderBareNames) {
  const std::string png(3000, 'p');
  WriteFile(media_ + "/deep/er/hero subimages.txt", "0:0:0:8:8\n");
  WriteFile(media_ + "/deep/er/hero.atlas", "atlas");
  Add("deep/er/hero.png", png, {"hero subimages.txt", "hero.atlas"});
  Add("anim.GIF", std::string(500, 'g'));
  ProcessMedia(Settings(), state_, channels_);

  const std::vector<std::string> hero = {"hero.png deflated 3000", "hero subimages.txt deflated 10",
                                         "hero.atlas deflated 5"};
  EXPECT_EQ(ZipEntries(Package(0)), hero);
  EXPECT_EQ(ZipEntries(Package(1)), std::vector<std::string>{"anim.GIF stored 500"});
  const std::vector<PackageRecord> records = {
      {"deep/er/hero.png", "package.0", static_cast<uint32_t>(ReadFile(Package(0)).size())},
      {"anim.GIF", "package.1", static_cast<uint32_t>(ReadFile(Package(1)).size())}};
  EXPECT_EQ(state_.PackageList, records);
  EXPECT_EQ(channels_.log, (std::vector<std::string>{"Processing Media....", "Stage completed!"}));
  EXPECT_EQ(channels_.progress, (std::vector<std::string>{"min 0", "max 2", "pos 0", "step", "step"}));
  EXPECT_TRUE(channels_.messages.empty());
}

TEST_F(PackageBuilderTest, StoredSuffixesAreStoredInAnyCaseAndTheRestDeflated) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.gif", "stored"},    {"b.ZIP", "stored"},      {"c.dvr-ms", "stored"}, {"d.Exe", "stored"},
      {"e.7zp", "stored"},    {"f.tgz", "stored"},      {"g.png", "deflated"},  {"h.jpg", "deflated"},
      {"i.mp3", "deflated"},  {"j.avi", "deflated"},    {"k.jpeg", "deflated"}, {"l", "deflated"},
      {"m.gif.txt", "deflated"},
  };
  for (const auto& [name, method] : cases) Add(name, "same bytes in every entry");
  ProcessMedia(Settings(), state_, channels_);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ZipEntries(Package(i)),
              std::vector<std::string>{std::string(cases[i].first) + " " + cases[i].second + " 25"});
  }
}

TEST_F(PackageBuilderTest, SharedCompanionsAndClashingNamesStayApart) {
  WriteFile(media_ + "/hero.atlas", "shared");
  Add("hero.png", "png", {"hero.atlas"});
  Add("hero.jpg", "jpg", {"hero.atlas"});
  Add("a/hero.png", "other");
  ProcessMedia(Settings(), state_, channels_);
  EXPECT_EQ(ZipEntries(Package(0)), (std::vector<std::string>{"hero.png deflated 3", "hero.atlas deflated 6"}));
  EXPECT_EQ(ZipEntries(Package(1)), (std::vector<std::string>{"hero.jpg deflated 3", "hero.atlas deflated 6"}));
  EXPECT_EQ(ZipEntries(Package(2)), std::vector<std::string>{"hero.png deflated 5"});
}

TEST_F(PackageBuilderTest, NamesOutsideAsciiAreFlaggedUtf8AndEmptyFilesKept) {
  Add("h\xC3\xA9ros.png", "x");
  Add("empty.txt", "");
  ProcessMedia(Settings(), state_, channels_);
  EXPECT_EQ(ZipEntries(Package(0)), std::vector<std::string>{"h\xC3\xA9ros.png deflated 1"});
  EXPECT_EQ(ZipEntries(Package(1)), std::vector<std::string>{"empty.txt deflated 0"});
}

TEST_F(PackageBuilderTest, ResultsDoNotDependOnTheNumberOfWorkers) {
  for (int i = 0; i < 23; ++i) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
    // "f" + std::to_string(i).
    std::string name = "f";
    name += std::to_string(i);
    name += ".dat";
    Add(name, std::string(static_cast<size_t>(i) * 997, static_cast<char>('a' + i)));
  }
  std::vector<std::vector<std::string>> packages;
  std::vector<std::vector<PackageRecord>> records;
  for (const unsigned jobs : {1u, 2u, 5u}) {
    RunState state;
    state.ScanList = state_.ScanList;
    RecordingChannels channels;
    ProcessMedia(Settings(jobs), state, channels);
    records.push_back(state.PackageList);
    std::vector<std::string> bytes;
    for (size_t i = 0; i < state.ScanList.size(); ++i) bytes.push_back(ReadFile(Package(i)));
    packages.push_back(bytes);
    EXPECT_EQ(channels.progress.size(), 3u + state.ScanList.size());
  }
  EXPECT_EQ(records[0], records[1]);
  EXPECT_EQ(records[0], records[2]);
  EXPECT_EQ(packages[0], packages[1]);
  EXPECT_EQ(packages[0], packages[2]);
}

TEST_F(PackageBuilderTest, PackageLeftByAnEarlierRunIsReplaced) {
  WriteFile(media_ + "/old.png", "old");
  state_.ScanList.push_back({media_ + "/old.png", "old.png"});
  ProcessMedia(Settings(), state_, channels_);
  state_ = RunState();
  Add("new.png", "new");
  ProcessMedia(Settings(), state_, channels_);
  EXPECT_EQ(ZipEntries(Package(0)), std::vector<std::string>{"new.png deflated 3"});
}

TEST_F(PackageBuilderTest, EmptyScanListStillCreatesTheWorkFolder) {
  ProcessMedia(Settings(), state_, channels_);
  EXPECT_TRUE(std::filesystem::is_directory(work_));
  EXPECT_TRUE(state_.PackageList.empty());
  EXPECT_EQ(channels_.progress, (std::vector<std::string>{"min 0", "max 0", "pos 0"}));
}

TEST_F(PackageBuilderTest, WorkFolderThatCannotBeMadeOrIsInUseEndsTheRun) {
  Add("a.png");
  WriteFile(work_, "a file in the way");
  try {
    ProcessMedia(Settings(), state_, channels_);
    ADD_FAILURE();
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "I/O error 17");
  }
  std::filesystem::remove(work_);
  std::filesystem::create_directory(work_);
  FolderLock other_run(work_);
  try {
    ProcessMedia(Settings(), state_, channels_);
    ADD_FAILURE();
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.what(), "The work folder " + work_ + " is in use by another run");
  }
  EXPECT_TRUE(ListFolder(work_).empty());
}

// A module that cannot be used brings one message per record, and every
// record still gets its package record, with size 0.
TEST_F(PackageBuilderTest, ModuleThatCannotBeUsedIsReportedForEveryRecord) {
  TempFolder modules;
  WriteFile(modules / "garbage/stravo.dll", "this is not a module");
  std::filesystem::create_directories(modules / "empty");
  const std::string incomplete = testing::FixtureModuleDir("incomplete");
  const std::string old = testing::FixtureModuleDir("old");
  const std::pair<std::string, std::string> cases[] = {
      {modules / "empty", "Failed to load stravo.dll"},
      {modules / "garbage", "Failed to load " + modules / "garbage/stravo.dll"},
      {incomplete, "Unable to load " + incomplete + "/stravo.dll - It is old or corrupt"},
      {old, "Unable to load " + old + "/stravo.dll - It is old or corrupt"},
  };
  Add("a.png");
  Add("b.png");
  for (const auto& [directory, text] : cases) {
    SCOPED_TRACE(directory);
    RunState state;
    state.ScanList = state_.ScanList;
    RecordingChannels channels;
    ProcessMedia({work_, directory, 2, nullptr}, state, channels);
    const std::vector<std::pair<MessageKind, std::string>> expected = {{MessageKind::kError, text},
                                                                       {MessageKind::kError, text}};
    EXPECT_EQ(channels.messages, expected);
    EXPECT_EQ(state.PackageList, (std::vector<PackageRecord>{{"a.png", "package.0", 0}, {"b.png", "package.1", 0}}));
    EXPECT_TRUE(ListFolder(work_).empty());
  }
}

TEST_F(PackageBuilderTest, MissingMediaFileGivesNoPackageAndSizeZero) {
  state_.ScanList.push_back({media_ + "/gone.png", "gone.png"});
  ProcessMedia(Settings(), state_, channels_);
  EXPECT_EQ(state_.PackageList, (std::vector<PackageRecord>{{"gone.png", "package.0", 0}}));
  EXPECT_FALSE(Exists(Package(0)));
  EXPECT_TRUE(channels_.messages.empty());
}

TEST_F(PackageBuilderTest, StopRequestEndsTheStageAtAPackageBoundary) {
  Add("a.png");
  std::atomic<bool> stop{true};
  ProcessingSettings settings = Settings();
  settings.stop_requested = &stop;
  try {
    ProcessMedia(settings, state_, channels_);
    ADD_FAILURE();
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "The run was stopped");
  }
  EXPECT_TRUE(state_.PackageList.empty());
}

}  // namespace
}  // namespace kestrix
