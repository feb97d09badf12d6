// SPDX-License-Identifier: MIT
// The processing stage with the real archive component and compression
// module, checked with Python's zipfile as an independent client.

#include "packing/package_builder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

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

// "f<i>.png", built by appending (GCC 12 warns wrongly about "f" + ... + ".png").
std::string MediaName(int i) {
  std::string name = "f";
  name += std::to_string(i);
  name += ".png";
  return name;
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
  // A file with the bytes of package `index` as the container stage takes
  // them: the package file in the work folder, or a copy of the package
  // held in memory.
  std::string Package(size_t index) { return PackageFile(state_, work_, index); }
  std::string PackageFile(const RunState& state, const std::string& work, size_t index) {
    const std::string file = work + "/package." + std::to_string(index);
    if (!state.held_packages.Contains(index)) return file;
    EXPECT_FALSE(Exists(file)) << "package " << index << " is held and in the work folder";
    std::string held;
    state.held_packages.Read(index, state.PackageList[index].package_size,
                             [&held](const char* bytes, size_t size) { held.append(bytes, size); });
    const std::string copy = temp_ / ("held-" + std::to_string(held_copies_++));
    WriteFile(copy, held);
    return copy;
  }
  int held_copies_ = 0;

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
    ScanRecords records;
    for (size_t i = 0; i < files; ++i) {
      const std::string relative_path = "levels/d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".png";
      records.push_back({"/home/dev/game/media/" + relative_path, relative_path});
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
  // Packages of noise that deflating cannot shrink: together more than the
  // batches in which held packages go on to the work folder's file.
  uint32_t seed = 1;
  for (int i = 0; i < 4; ++i) {
    std::string noise(700 << 10, '\0');
    for (char& byte : noise) {
      seed = seed * 1664525u + 1013904223u;
      byte = static_cast<char>(seed >> 24);
    }
    Add("noise" + std::to_string(i) + ".png", noise);
  }
  std::vector<std::vector<std::string>> packages;
  std::vector<PackageRecords> records;
  // Nor on whether packages pass in memory: all of them, none, or those
  // that fit in a small budget.
  const std::pair<unsigned, uint64_t> runs[] = {
      {1, kHeldPackageBudget}, {2, kHeldPackageBudget}, {5, kHeldPackageBudget}, {2, 0}, {2, 1000}};
  for (const auto& [jobs, held_budget] : runs) {
    SCOPED_TRACE(held_budget);
    TempFolder work;
    RunState state;
    state.ScanList = state_.ScanList;
    RecordingChannels channels;
    ProcessingSettings settings = Settings(jobs);
    settings.work_folder = work / "_kestrix";
    settings.held_package_budget = held_budget;
    ProcessMedia(settings, state, channels);
    records.push_back(state.PackageList);
    std::vector<std::string> bytes;
    for (size_t i = 0; i < state.ScanList.size(); ++i) {
      bytes.push_back(ReadFile(PackageFile(state, settings.work_folder, i)));
    }
    packages.push_back(bytes);
    EXPECT_EQ(channels.progress.size(), 3u + state.ScanList.size());
    if (held_budget == 0) {
      EXPECT_EQ(state.held_packages.count(), 0u);
    } else if (held_budget == 1000) {
      EXPECT_GT(state.held_packages.count(), 0u);
      EXPECT_LT(state.held_packages.count(), state.ScanList.size());
    }
  }
  for (size_t run = 1; run < records.size(); ++run) {
    EXPECT_EQ(records[0], records[run]);
    EXPECT_EQ(packages[0], packages[run]);
  }
}

// Package files left in the work folder by a run that ended early are
// replaced, by packages held in memory and written ones, small and large
// (large ones are built by adding to the file, were it still there).
TEST_F(PackageBuilderTest, PackagesLeftByAnEarlierRunAreReplaced) {
  for (const uint64_t held_budget : {uint64_t{0}, kHeldPackageBudget}) {
    SCOPED_TRACE(held_budget);
    std::filesystem::remove_all(work_);
    state_ = RunState();
    Add("old0.png", "old");
    Add("old1.png", "old");
    ProcessingSettings settings = Settings();
    settings.held_package_budget = 0;
    ProcessMedia(settings, state_, channels_);
    WriteFile(work_ + "/notes.txt", "not the run's");
    state_ = RunState();
    Add("new.png", "new");
    Add("large.png", std::string(3 << 20, 'l'));
    settings.held_package_budget = held_budget;
    ProcessMedia(settings, state_, channels_);
    EXPECT_TRUE(channels_.messages.empty());
    EXPECT_EQ(ZipEntries(Package(0)), std::vector<std::string>{"new.png deflated 3"});
    EXPECT_EQ(ZipEntries(Package(1)), std::vector<std::string>{"large.png deflated 3145728"});
    const std::vector<std::string> written = {"notes.txt", "package.0", "package.1"};
    const std::vector<std::string> large_only = {"notes.txt", "package.1"};
    EXPECT_EQ(ListFolder(work_), held_budget == 0 ? written : large_only);
  }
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

// A media file that is not in its package (gone since the scan, or not a
// file that can be read) is named in an error line and its record left out;
// its companions' package goes too, and the records after it keep
// consecutive package names.
TEST_F(PackageBuilderTest, MediaFileThatCannotBeReadIsNamedAndLeftOut) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> arrange;
    std::string reason;
  };
  const Case cases[] = {
      {"gone since the scan", [](const std::string&) {}, "No such file or directory"},
      {"a folder in its place", [](const std::string& path) { std::filesystem::create_directories(path); },
       "not a regular file"},
  };
  // Packages held in memory, and packages in the work folder.
  for (const uint64_t held_budget : {uint64_t{8} << 20, uint64_t{0}})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(held_budget);
    TempFolder temp;
    RunState state;
    RecordingChannels channels;
    const std::string media = temp / "media";
    WriteFile(media + "/a.png", "a");
    WriteFile(media + "/b.atlas", "the companion of a file that is not there");
    WriteFile(media + "/c.png", "c");
    c.arrange(media + "/b.png");
    state.ScanList = {{media + "/a.png", "a.png"}, {media + "/b.png", "b.png"}, {media + "/c.png", "c.png"}};
    ProcessingSettings settings{temp / "_kestrix", ProgramDir(), 2, nullptr};
    settings.held_package_budget = held_budget;
    ProcessMedia(settings, state, channels);
    ASSERT_EQ(state.PackageList.size(), 2u);
    EXPECT_EQ(state.PackageList[0].relative_path, "a.png");
    EXPECT_EQ(state.PackageList[1].relative_path, "c.png");
    EXPECT_EQ(state.PackageList[1].package_name, "package.1");
    const std::vector<std::string> files = {"package.0", "package.1"};
    EXPECT_EQ(ListFolder(temp / "_kestrix"), held_budget > 0 ? std::vector<std::string>() : files);
    EXPECT_EQ(state.held_packages.count(), held_budget > 0 ? 2u : 0u);
    EXPECT_EQ(ZipEntries(PackageFile(state, temp / "_kestrix", 1)), std::vector<std::string>{"c.png deflated 1"});
    const std::vector<std::string> expected = {"Processing Media....",
                                               "** Error: Cannot read " + media + "/b.png: " + c.reason,
                                               "Stage completed!"};
    EXPECT_EQ(channels.log, expected);
    EXPECT_EQ(std::count(channels.progress.begin(), channels.progress.end(), "step"), 3);
  }
}

// A media file that grows while it is read would be packed as a mix of old
// and new bytes: it is named in an error line and its record left out.
TEST_F(PackageBuilderTest, MediaFileThatChangesWhileItIsReadIsLeftOut) {
  // Large enough to be streamed, and to take a while at level 9.
  std::string bytes(24 << 20, '\0');
  uint32_t seed = 1;
  for (char& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<char>(seed >> 24);
  }
  Add("big.png", bytes);
  Add("small.png", "small");
  bytes = std::string();
  // Grows the file once libzip has begun to write the package, that is
  // while it reads the file.
  std::thread writer([this] {
    for (int waited = 0; waited < 30000; ++waited) {
      for (const std::string& name : ListFolder(work_)) {
        if (name.starts_with("package.0.")) {
          std::ofstream(media_ + "/big.png", std::ios::app) << "more";
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ProcessMedia(Settings(1), state_, channels_);
  writer.join();
  ASSERT_EQ(state_.PackageList.size(), 1u);
  EXPECT_EQ(state_.PackageList[0].relative_path, "small.png");
  EXPECT_EQ(state_.PackageList[0].package_name, "package.0");
  const std::vector<std::string> expected = {
      "Processing Media....", "** Error: Cannot read " + media_ + "/big.png: it changed while it was read",
      "Stage completed!"};
  EXPECT_EQ(channels_.log, expected);
  // The small package is held in memory; the big one's file is gone.
  EXPECT_TRUE(ListFolder(work_).empty());
  EXPECT_EQ(ZipEntries(Package(0)), std::vector<std::string>{"small.png deflated 5"});
}

// Packages whose padded size does not fit the container's 32-bit sizes end
// the run with a clear error, also those of 4 GiB and more, which read back
// as size 0; the run's package files are removed.
TEST_F(PackageBuilderTest, PackageTooLargeForAContainerIsRefused) {
  const std::string module = testing::FixtureModuleDir("sized");
  Add("a.png");
  Add("huge.png");
  struct Case {
    uint64_t size;
    bool refused;
  };
  const Case cases[] = {{2147483644u, false}, {2147483645u, true}, {2147483647u, true},
                        {4294967296u, true}, {4294967296u + 100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    setenv("KX_FIXTURE_ARCHIVE_SIZE", std::to_string(c.size).c_str(), 1);
    RunState state;
    state.ScanList = {state_.ScanList[1]};
    RecordingChannels channels;
    std::string failure;
    try {
      ProcessMedia({work_, module, 1, nullptr}, state, channels);
    } catch (const Failure& error) {
      failure = error.what();
    }
    if (c.refused) {
      EXPECT_EQ(failure, "The package of huge.png is " + std::to_string(c.size) +
                             " bytes, more than a container can hold");
      EXPECT_TRUE(ListFolder(work_).empty());
    } else {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(state.PackageList, (std::vector<PackageRecord>{{"huge.png", "package.0", 2147483644u}}));
    }
    state.work_folder_lock.reset();
  }
  // Two packages that fit alone but not together end the stage as soon as
  // the second is there.
  setenv("KX_FIXTURE_ARCHIVE_SIZE", "1500000000", 1);
  RunState state;
  state.ScanList = state_.ScanList;
  RecordingChannels channels;
  try {
    ProcessMedia({work_, module, 1, nullptr}, state, channels);
    ADD_FAILURE();
  } catch (const Failure& error) {
    EXPECT_STREQ(error.what(), "The packages need more than 2147483647 bytes, more than a container can hold");
  }
  EXPECT_TRUE(ListFolder(work_).empty());
  unsetenv("KX_FIXTURE_ARCHIVE_SIZE");
}

// Each package's step comes as soon as it and every one before it are built,
// not once a batch of them is: when the first step arrives, the single worker
// is still far from the last package.
TEST_F(PackageBuilderTest, ProgressStepsComeAsSoonAsEachPackageIsCommitted) {
  std::string bytes(256 << 10, '\0');
  uint32_t seed = 7;
  for (int i = 0; i < 40; ++i) {
    for (char& byte : bytes) {
      seed = seed * 1664525u + 1013904223u;
      byte = static_cast<char>(seed >> 24);
    }
    Add(MediaName(i), bytes);
  }
  struct FirstStepChannels : RecordingChannels {
    std::string work;
    size_t packages_at_first_step = 0;
    void StepProgress() override {
      if (std::count(progress.begin(), progress.end(), "step") == 0) {
        packages_at_first_step = ListFolder(work).size();
      }
      RecordingChannels::StepProgress();
    }
  } channels;
  channels.work = work_;
  ProcessMedia(Settings(1), state_, channels);
  EXPECT_LT(channels.packages_at_first_step, 32u);
  EXPECT_EQ(state_.PackageList.size(), 40u);
}

// A stage that ends early, by a stop or a failure, removes every package
// file it wrote, committed or not, and leaves other files alone.
TEST_F(PackageBuilderTest, StageThatEndsEarlyRemovesItsPackages) {
  for (int i = 0; i < 12; ++i) Add(MediaName(i), std::string(5000, static_cast<char>('a' + i)));
  std::filesystem::create_directories(work_);
  WriteFile(work_ + "/notes.txt", "not the run's");
  struct StoppingChannels : RecordingChannels {
    std::atomic<bool>* stop = nullptr;
    void StepProgress() override {
      RecordingChannels::StepProgress();
      if (std::count(progress.begin(), progress.end(), "step") == 5) *stop = true;
    }
  } channels;
  std::atomic<bool> stop{false};
  channels.stop = &stop;
  ProcessingSettings settings = Settings(2);
  settings.stop_requested = &stop;
  try {
    ProcessMedia(settings, state_, channels);
    ADD_FAILURE();
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "The run was stopped");
  }
  EXPECT_EQ(ListFolder(work_), std::vector<std::string>{"notes.txt"});
}

// More workers than cores only wait for each other: the pool has no more
// threads than the machine has cores, whatever is asked.
TEST_F(PackageBuilderTest, WorkersAreCappedByTheCores) {
  for (int i = 0; i < 64; ++i) Add(MediaName(i), std::string(20000, 'x'));
  struct CountingChannels : RecordingChannels {
    size_t most_threads = 0;
    void StepProgress() override {
      most_threads = std::max(most_threads, ListFolder("/proc/self/task").size());
      RecordingChannels::StepProgress();
    }
  } channels;
  const size_t before = ListFolder("/proc/self/task").size();
  ProcessMedia(Settings(1000), state_, channels);
  EXPECT_LE(channels.most_threads, before + std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(state_.PackageList.size(), 64u);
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
