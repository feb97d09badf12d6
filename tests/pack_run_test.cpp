// Whole pack runs on real fixture trees, each container checked by the
// independent checker (Python, zipfile).

#include "packing/pack_run.hpp"

#include <gtest/gtest.h>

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

TEST_F(PackRunTest, EmptyOrMissingFolderGivesTheHeaderAlone) {
  std::filesystem::create_directory(temp_ / "empty");
  for (const std::string& folder : {temp_ / "empty", temp_ / "missing"}) {
    PackRunSettings settings = Settings();
    settings.source_folder = folder;
    ASSERT_EQ(Run(settings), "");
    EXPECT_EQ(channels_.log[2], "Scanned 0 items.");
    EXPECT_EQ(ReadFile(output_), std::string("KVQ!\x05\x0D\x06\x04\0\0\0\0", 12));
  }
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

}  // namespace
}  // namespace kestrix
