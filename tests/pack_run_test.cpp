// SPDX-License-Identifier: MIT
// Whole pack runs on real fixture trees, each container checked by the
// independent checker (Python, zipfile).

#include "packing/pack_run.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>

#include "platform/failure.hpp"
#include "platform/folder_lock.hpp"
#include "support/test_support.hpp"

namespace kestrix {
namespace {

using testing::CheckContainer;
using testing::Exists;
using testing::ProgramDir;
using testing::ReadFile;
using testing::RecordingChannels;
using testing::TempFolder;
using testing::WriteFile;

class PackRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(media_ + "/hero.png", std::string(2000, 'h'));
    WriteFile(media_ + "/hero subimages.txt", "0:0:0:16:16\n");
    WriteFile(media_ + "/sprites/bat.gif", "GIF89a....");
    WriteFile(media_ + "/sprites/bat.atlas", "atlas");
    WriteFile(media_ + "/sounds/jump.wav", std::string(999, 'w'));
    WriteFile(media_ + "/.hidden.png", "hidden files are packed");
    WriteFile(media_ + "/.svn/entries", "hidden folders are not");
  }
  PackRunSettings Settings() {
    PackRunSettings settings;
    settings.source_folder = media_;
    settings.output_file = output_;
    settings.dll_directory = ProgramDir();
    settings.work_folder = work_;
    settings.jobs = 2;
    return settings;
  }
  std::string Run(const PackRunSettings& settings) {
    try {
      PerformPackRun(settings, state_, channels_);
    } catch (const Failure& failure) {
      return failure.what();
    }
    return "";
  }

  TempFolder temp_;
  std::string media_ = temp_ / "media";
  std::string output_ = temp_ / "out.wad";
  std::string work_ = temp_ / "_kestrix";
  RunState state_;
  RecordingChannels channels_;
};

TEST_F(PackRunTest, CompleteRunLogsItsLinesAndWritesACheckedContainer) {
  channels_.log = {"left from an earlier run"};
  ASSERT_EQ(Run(Settings()), "");
  const auto& log = channels_.log;
  ASSERT_EQ(log.size(), 11u) << ::testing::PrintToString(log);
  EXPECT_TRUE(std::regex_match(log[0], std::regex("Started: \\S+( \\S+)?"))) << log[0];
  const std::vector<std::string> middle = {
      "Scanning folder -> " + media_ + "/", "Scanned 4 items.", "Processing Media....",
      "Stage completed!", "Preparing WAD...", "Creating Manifest..", "Stage completed!",
      "Building WAD..", "Stage completed!"};
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end() - 1), middle);
  EXPECT_TRUE(log[10].starts_with("Finished: ")) << log[10];
  EXPECT_EQ(channels_.start_control, (std::vector<StartControl>{StartControl::kDisabled, StartControl::kEnabled}));
  EXPECT_EQ(CheckContainer(output_, media_), "ok: " + output_ + "\n");
  EXPECT_FALSE(Exists(work_));
}

TEST_F(PackRunTest, RootEndingInADelimiterIsLoggedWithBothAndPacksTheSame) {
  ASSERT_EQ(Run(Settings()), "");
  const std::string first = ReadFile(output_);
  PackRunSettings settings = Settings();
  settings.source_folder = media_ + "/";
  ASSERT_EQ(Run(settings), "");
  EXPECT_EQ(channels_.log[1], "Scanning folder -> " + media_ + "//");
  EXPECT_EQ(ReadFile(output_), first);
}

TEST_F(PackRunTest, AnEmptyFolderGivesTheHeaderAlone) {
  std::filesystem::create_directory(temp_ / "empty");
  PackRunSettings settings = Settings();
  settings.source_folder = temp_ / "empty";
  ASSERT_EQ(Run(settings), "");
  EXPECT_EQ(channels_.log[2], "Scanned 0 items.");
  EXPECT_EQ(ReadFile(output_), std::string("KVQ!\x05\x0D\x06\x04\0\0\0\0", 12));
}

// A media root that cannot be scanned fails the run: an empty container
// written over the previous one would be reported as success.
TEST_F(PackRunTest, AMissingOrFileRootFailsAndKeepsThePreviousOutput) {
  WriteFile(output_, "previous container");
  WriteFile(temp_ / "a-file", "x");
  const std::pair<std::string, std::string> cases[] = {
      {temp_ / "missing", "The media folder " + (temp_ / "missing") + " does not exist"},
      {temp_ / "a-file", "The media folder " + (temp_ / "a-file") + " is not a folder"},
  };
  for (const auto& [folder, error] : cases) {
    PackRunSettings settings = Settings();
    settings.source_folder = folder;
    EXPECT_EQ(Run(settings), error);
    EXPECT_EQ(ReadFile(output_), "previous container");
  }
}

// SOURCE_DATE_EPOCH caps the entry times, so touching the files changes
// nothing; a value that is no number of seconds fails the run.
TEST_F(PackRunTest, SourceDateEpochMakesTheBytesIndependentOfFileTimes) {
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  ASSERT_EQ(Run(Settings()), "");
  const std::string first = ReadFile(output_);
  const auto tomorrow = std::filesystem::file_time_type::clock::now() + std::chrono::hours(24);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(media_)) {
    std::filesystem::last_write_time(entry.path(), tomorrow);
  }
  ASSERT_EQ(Run(Settings()), "");
  EXPECT_EQ(ReadFile(output_), first);
  setenv("SOURCE_DATE_EPOCH", "yesterday", 1);
  EXPECT_EQ(Run(Settings()), "SOURCE_DATE_EPOCH must be a number of seconds since 1970, not 'yesterday'");
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(ReadFile(output_), first);
}

TEST_F(PackRunTest, ContainerBytesDoNotDependOnWorkersOrOnAnEarlierRun) {
  for (int i = 0; i < 30; ++i) WriteFile(media_ + "/many/f" + std::to_string(i), std::string(static_cast<size_t>(i) * 131, 'x'));
  std::vector<std::string> containers;
  for (const unsigned jobs : {1u, 2u, 4u, 1u}) {
    PackRunSettings settings = Settings();
    settings.jobs = jobs;
    ASSERT_EQ(Run(settings), "");
    containers.push_back(ReadFile(output_));
  }
  EXPECT_EQ(containers[0], containers[1]);
  EXPECT_EQ(containers[0], containers[2]);
  EXPECT_EQ(containers[0], containers[3]);
  EXPECT_EQ(CheckContainer(output_, media_), "ok: " + output_ + "\n");
}

TEST_F(PackRunTest, OutputInsideTheMediaTreeIsNeverPacked) {
  PackRunSettings settings = Settings();
  settings.output_file = media_ + "/game.wad";
  ASSERT_EQ(Run(settings), "");
  ASSERT_EQ(Run(settings), "");
  EXPECT_EQ(channels_.log[2], "Scanned 4 items.");
  EXPECT_EQ(testing::RunProgram({KESTRIX_PYTHON, testing::ToolsDir() + "/check_container.py",
                                 settings.output_file, media_, "--skip", settings.output_file})
                .out,
            "ok: " + settings.output_file + "\n");
}

TEST_F(PackRunTest, FailedRunKeepsThePreviousOutputAndTheStartControlDisabled) {
  WriteFile(output_, "previous container");
  std::filesystem::create_directory(work_);
  {
    const FolderLock other_run(work_);
    EXPECT_EQ(Run(Settings()), "The work folder " + work_ + " is in use by another run");
    EXPECT_EQ(channels_.start_control, std::vector<StartControl>{StartControl::kDisabled});
    EXPECT_EQ(ReadFile(output_), "previous container");
  }
  std::atomic<bool> stop{true};
  PackRunSettings settings = Settings();
  settings.stop_requested = &stop;
  channels_.start_control.clear();
  EXPECT_EQ(Run(settings), "The run was stopped");
  EXPECT_EQ(channels_.start_control, std::vector<StartControl>{StartControl::kDisabled});
  EXPECT_EQ(ReadFile(output_), "previous container");
  // The failed runs hold the work folder no longer.
  stop = false;
  EXPECT_EQ(Run(settings), "");
}

// A small file system of our own, mounted for one test and unmounted after.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, const char* size) : path_(path) {
    std::filesystem::create_directories(path_);
    const std::string options = std::string("size=") + size;
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// A disk that fills, under the work folder or under the output, ends the run
// at once with one error naming the path and the reason: no message per
// package, the previous output as it was, no package file left.
TEST_F(PackRunTest, FullDiskEndsTheRunAtOnceWithOneErrorNamingThePath) {
  // Incompressible, so that each package is as large as its file, and each
  // larger than the packages that pass to the container in memory.
  for (int i = 0; i < 4; ++i) {
    std::string bytes((1 << 20) + (100 << 10), '\0');
    uint32_t seed = static_cast<uint32_t>(i) + 1;
    for (char& byte : bytes) {
      seed = seed * 1664525u + 1013904223u;
      byte = static_cast<char>(seed >> 24);
    }
    WriteFile(media_ + "/noise/n" + std::to_string(i) + ".png", bytes);
  }
  struct Case {
    const char* name;
    bool work_on_small_disk;
    // The output is a container of a smaller tree, so that the run re-packs
    // onto it and writes the new data area while it builds the packages.
    bool repack;
  };
  for (const Case c : {Case{"work folder", true, false}, Case{"output", false, false},
                       Case{"output, a re-pack", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string small = temp_ / (std::string("small-") + c.name);
    const SmallFileSystem file_system(small, "1m");
    if (!file_system.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?)";
    PackRunSettings settings = Settings();
    if (c.work_on_small_disk) {
      settings.work_folder = small + "/_kestrix";
    } else {
      settings.output_file = small + "/out.wad";
    }
    WriteFile(settings.output_file, "previous container");
    if (c.repack) {
      PackRunSettings smaller = settings;
      smaller.source_folder = media_ + "/sprites";
      ASSERT_EQ(Run(smaller), "");
    }
    const std::string previous = ReadFile(settings.output_file);
    RecordingChannels channels;
    RunState state;
    std::string failure;
    try {
      PerformPackRun(settings, state, channels);
    } catch (const Failure& error) {
      failure = error.what();
    }
    const std::string path = c.work_on_small_disk ? settings.work_folder + "/package.[0-9]+" : settings.output_file;
    EXPECT_TRUE(std::regex_match(failure, std::regex("Cannot write " + path + ": No space left on device")))
        << failure;
    EXPECT_TRUE(channels.messages.empty()) << channels.messages.size() << " messages";
    for (const std::string& line : channels.log) EXPECT_FALSE(line.starts_with("** Error: ")) << line;
    EXPECT_EQ(ReadFile(settings.output_file), previous);
    EXPECT_FALSE(Exists(settings.work_folder));
    EXPECT_EQ(testing::ListFolder(small), c.work_on_small_disk ? std::vector<std::string>{}
                                                               : std::vector<std::string>{"out.wad"});
  }
}

// A run stopped in the middle, as when the window is closed during a run or
// kvq gets Ctrl-C, removes the package files it wrote and its work folder,
// and a later, smaller run is not troubled by them.
TEST_F(PackRunTest, StoppedRunRemovesItsPackagesAndWorkFolder) {
  for (int i = 0; i < 20; ++i) WriteFile(media_ + "/many/f" + std::to_string(i), std::string(3000, 'x'));
  struct StoppingChannels : RecordingChannels {
    std::atomic<bool>* stop = nullptr;
    long stop_at = 0;
    void StepProgress() override {
      RecordingChannels::StepProgress();
      if (std::count(progress.begin(), progress.end(), "step") == stop_at) *stop = true;
    }
  };
  std::atomic<bool> stop{false};
  PackRunSettings settings = Settings();
  settings.stop_requested = &stop;
  // Fresh, and re-packed onto the container of the tree before one of its
  // files changed, whose new data area is written during the processing
  // stage.
  for (const bool repack : {false, true}) {
    if (repack) {
      ASSERT_EQ(Run(Settings()), "");
      WriteFile(media_ + "/many/f7", std::string(3000, 'y'));
    }
    const std::string previous = repack ? ReadFile(output_) : "";
    for (const int stop_in_stage : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << (repack ? "re-pack" : "fresh") << ", stage " << stop_in_stage);
      stop = false;
      StoppingChannels channels;
      channels.stop = &stop;
      // Step 6 of the processing stage, or of the container stage after the
      // processing stage's 24.
      channels.stop_at = stop_in_stage == 1 ? 6 : 24 + 6;
      RunState state;
      EXPECT_THROW(PerformPackRun(settings, state, channels), Failure);
      EXPECT_FALSE(Exists(work_));
      EXPECT_EQ(Exists(output_), repack);
      if (repack) {
        EXPECT_TRUE(ReadFile(output_) == previous);
      }
      EXPECT_EQ(testing::ListFolder(temp_.path()).size(), repack ? 2u : 1u);  // the media, the output
    }
  }
  media_ = temp_ / "media/sounds";
  ASSERT_EQ(Run(Settings()), "");
  EXPECT_EQ(std::count(channels_.log.begin(), channels_.log.end(), "** Error: Failed to remove temp folder!"), 0);
}

TEST(RunTimeTextTest, TimeIsLeftOutAtExactlyMidnight) {
  std::tm midnight{};
  midnight.tm_year = 126;
  midnight.tm_mon = 11;
  midnight.tm_mday = 16;
  midnight.tm_isdst = -1;
  std::tm noon = midnight;
  noon.tm_hour = 12;
  std::tm one_second = midnight;
  one_second.tm_sec = 1;
  const std::string date = RunTimeText(std::mktime(&midnight));
  EXPECT_EQ(date.find(' '), std::string::npos) << date;
  EXPECT_TRUE(RunTimeText(std::mktime(&noon)).starts_with(date + " "));
  EXPECT_TRUE(RunTimeText(std::mktime(&one_second)).starts_with(date + " "));
}


namespace {

// Writes the files in the given order under `umask_bits`, each with the same
// modification time, as a copy that keeps times (cp -p, rsync -t) would.
void MakeCopy(const std::string& root, std::vector<std::string> files, mode_t umask_bits) {
  const mode_t previous = umask(umask_bits);
  for (const std::string& file : files) WriteFile(root + "/" + file, "bytes of " + file + std::string(300, 'x'));
  umask(previous);
  const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  for (const std::string& file : files) std::filesystem::last_write_time(root + "/" + file, when);
}

}  // namespace

// One tree, copied in two creation orders to a folder on disk and to one on
// tmpfs under different umasks, packed with different worker counts in
// different time zones: the same bytes.
TEST_F(PackRunTest, TheSameTreeGivesTheSameBytesOnAnyMachine) {
  const std::vector<std::string> files = {"sounds/jump.wav", "sounds/Hit.wav", "a.png", "B.png",
                                          "sprites/hero.png", "sprites/HERO.Atlas", "sprites/hero subimages.txt",
                                          "Sprites2/x.gif", "zeta", "_under", "sprites/a/b.png"};
  std::vector<std::string> reversed(files.rbegin(), files.rend());
  TempFolder memory(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  const std::string copies[] = {temp_ / "copy", memory / "copy"};
  MakeCopy(copies[0], files, 022);
  MakeCopy(copies[1], reversed, 077);
  chmod((copies[1] + "/zeta").c_str(), 0400);  // read-only for its owner: the same in both
  chmod((copies[0] + "/zeta").c_str(), 0444);

  const char* previous_zone = std::getenv("TZ");
  const std::string saved_zone = previous_zone != nullptr ? previous_zone : "";
  std::string bytes[2];
  for (int i = 0; i < 2; ++i) {
    setenv("TZ", i == 0 ? "UTC" : "America/Los_Angeles", 1);
    tzset();
    PackRunSettings settings = Settings();
    settings.source_folder = copies[i];
    settings.jobs = i == 0 ? 1 : 3;
    EXPECT_EQ(Run(settings), "");
    bytes[i] = ReadFile(output_);
    EXPECT_EQ(CheckContainer(output_, copies[i]), "ok: " + output_ + "\n");
  }
  if (previous_zone != nullptr) {
    setenv("TZ", saved_zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(bytes[0], bytes[1]);
}
}  // namespace
}  // namespace kestrix
