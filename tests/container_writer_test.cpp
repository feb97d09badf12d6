// SPDX-License-Identifier: MIT
// The container stage on package files given directly: the exact bytes of the
// format's worked examples, and every way the stage can fail.

#include "packing/container_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "packing/container_format.hpp"
#include "platform/failure.hpp"
#include "support/test_support.hpp"

namespace kestrix {
namespace {

using testing::Exists;
using testing::ListFolder;
using testing::ReadFile;
using testing::RecordingChannels;
using testing::TempFolder;
using testing::WriteFile;

// The tests run WriteContainer on package files placed in a temporary work folder and compare the
// output byte for byte, along with the run state, log and progress it leaves. AddPackage must come
// first, since it creates both the file and the matching record; a test may then change either one
// so that they disagree. Write runs the stage and lets a Failure through, while Fails turns it
// into text. Expected containers are put together by hand from the header, the scrambled manifest,
// and plain package bytes padded with 0xFF.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// Gives one raw byte for each input byte, the form the manifest has in the file, unlike the two
// hex digits per byte that Encrypt returns. Going through uint8_t keeps bytes above 127 from being
// added as negative numbers, and the cast back drops any carry.
std::string Scramble(const std::string& text) {
  std::string bytes;
  for (const char c : text) bytes += static_cast<char>(static_cast<uint8_t>(c) + ScrambleAddend);
  return bytes;
}

// Members are public because the table-driven tests reach into FreshWriter objects from outside
// the class, both in test bodies and in the arrange lambdas.
class ContainerWriterTest : public ::testing::Test {
 public:
  // Puts a package file with `bytes` in the work folder and its record in
  // PackageList, as the processing stage leaves them.
  void AddPackage(const std::string& relative_path, const std::string& bytes) {
    // The number is the record's index, taken before the push: the first package is package.0 and
    // the name always matches its place in the list.
    const std::string name = "package." + std::to_string(state_.PackageList.size());
    WriteFile(work_ + "/" + name, bytes);
    // The recorded size starts out true; tests that need a wrong one change it later with
    // SetPackageSize.
    state_.PackageList.push_back({relative_path, name, static_cast<uint32_t>(bytes.size())});
  }
  void Write() {
    // Magic and tag reach the stage through the state, so they are set before each call, also when
    // one test writes several times.
    state_.ContainerMagic = kContainerMagic;
    state_.ContainerTag = kContainerTag;
    WriteContainer({output_, work_, nullptr}, state_, channels_);
  }
  // Returns the failure's text, or "no failure" when the stage completes, so one comparison covers
  // both outcomes. Other exception types are not caught and fail the test.
  std::string Fails() {
    try {
      Write();
    } catch (const Failure& failure) {
      return failure.what();
    }
    return "no failure";
  }

  // Must stay declared before work_ and output_, whose initializers use it; members are
  // initialized in declaration order.
  TempFolder temp_;
  std::string work_ = temp_ / "_kestrix";
  std::string output_ = temp_ / "out.wad";
  RunState state_;
  RecordingChannels channels_;
};

// A second, independent fixture inside one test, for tables of cases.
struct FreshWriter : ContainerWriterTest {
  // GoogleTest leaves TestBody pure virtual, so without this empty override the fixture could not
  // be created as a local variable.
  void TestBody() override {}
};

// The eight header bytes before the length; each expected container adds its own four length
// bytes, low byte first.
const std::string kHeaderStart = Bytes({0x4B, 0x56, 0x51, 0x21, 0x05, 0x0D, 0x06, 0x04});

TEST_F(ContainerWriterTest, NoPackageGivesTheTwelveByteHeaderAlone) {
  // No AddPackage call creates the work folder here, so the test makes it for the stage to find
  // and remove.
  std::filesystem::create_directory(work_);
  Write();
  // An empty manifest is not padded, so its length is 0 and nothing follows the header.
  EXPECT_EQ(ReadFile(output_), kHeaderStart + Bytes({0, 0, 0, 0}));
  EXPECT_FALSE(Exists(work_));
  const std::vector<std::string> log = {"Preparing WAD...", "Creating Manifest..", "Stage completed!",
                                        "Building WAD..", "Stage completed!"};
  EXPECT_EQ(channels_.log, log);
  const std::vector<std::string> progress = {"min 0", "pos 0", "max 0"};
  EXPECT_EQ(channels_.progress, progress);
}

TEST_F(ContainerWriterTest, OnePackageOf98BytesGivesA144ByteFile) {
  const std::string package(98, 'P');
  AddPackage("sprites/hero.png", package);
  Write();
  const std::string expected = kHeaderStart + Bytes({32, 0, 0, 0}) +
                               Scramble("sprites/hero.png,package.0,98,0 ") + package +
                               Bytes({0xFF, 0xFF});
  // 12 header bytes + 32 of manifest + 98 of package + 2 of padding = 144. The check guards the
  // hand-made expectation itself.
  ASSERT_EQ(expected.size(), 144u);
  EXPECT_EQ(ReadFile(output_), expected);
  EXPECT_EQ(state_.ManifestLength, 32);
  // After the run DataOffset is the padded size of the data area, 98 rounded up to 100; header and
  // manifest are not counted.
  EXPECT_EQ(state_.DataOffset, 100);
}

TEST_F(ContainerWriterTest, PackagesOf5And8BytesGiveA68ByteFile) {
  AddPackage("a.png", "12345");
  AddPackage("b.png", "abcdefgh");
  Write();
  const std::string expected = kHeaderStart + Bytes({40, 0, 0, 0}) +
                               Scramble("a.png,package.0,5,0,b.png,package.1,8,8 ") + "12345" +
                               Bytes({0xFF, 0xFF, 0xFF}) + "abcdefgh";
  // 12 + 40 + 5 + 3 + 8 = 68; the 8-byte package needs no padding.
  ASSERT_EQ(expected.size(), 68u);
  EXPECT_EQ(ReadFile(output_), expected);
  const std::vector<LayoutRecord> layout = {{5, 8, 0}, {8, 8, 8}};
  EXPECT_EQ(state_.LayoutList, layout);
  // Nothing but the output may remain: the work folder is gone and no temporary file is left
  // beside it.
  EXPECT_TRUE(ListFolder(temp_.path()) == std::vector<std::string>{"out.wad"});
  // The maximum is the package count, and one step follows for each package.
  const std::vector<std::string> progress = {"min 0", "pos 0", "max 2", "step", "step"};
  EXPECT_EQ(channels_.progress, progress);
}

TEST_F(ContainerWriterTest, EmptyPackageTakesNoBytesAndIsStillDeleted) {
  AddPackage("a", "");
  AddPackage("b", "xyz");
  Write();
  // Both packages have offset 0, since an empty one does not advance it. The manifest is 31
  // characters and one space.
  EXPECT_EQ(ReadFile(output_), kHeaderStart + Bytes({32, 0, 0, 0}) +
                                   Scramble("a,package.0,0,0,b,package.1,3,0 ") + "xyz" +
                                   Bytes({0xFF}));
  // A work folder that still holds a file is kept, so its absence shows that the empty package's
  // file was deleted too.
  EXPECT_FALSE(Exists(work_));
}

TEST_F(ContainerWriterTest, BytesAbove127InPathsGiveOneByteEach) {
  // The path mixes a lone 0xE9, which is not valid UTF-8, with the valid pair C3 A9. Bytes must
  // pass through unconverted, or the manifest length and offsets would shift.
  AddPackage("\xE9t\xE9/h\xC3\xA9ros.png", "1234");
  Write();
  const std::string text = "\xE9t\xE9/h\xC3\xA9ros.png,package.0,4,0";
  // 14 bytes of path and 14 of the other fields, already a multiple of four, so no space is added.
  ASSERT_EQ(text.size(), 28u);
  EXPECT_EQ(ReadFile(output_), kHeaderStart + Bytes({28, 0, 0, 0}) + Scramble(text) + "1234");
}

TEST_F(ContainerWriterTest, ManifestLongerThanOneSliceIsScrambledWhole) {
  // Some 200 KB of manifest: the scrambled form is written slice by slice,
  // and no byte may be lost or doubled where two slices meet.
  std::string text;
  int offset = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string path = "levels/world-" + std::to_string(i % 7) + "/tile_" + std::to_string(i) + ".png";
    // Every third package is empty, so neighbouring records can share an offset, as i = 0 and i =
    // 1 both have 0.
    const std::string bytes = i % 3 == 0 ? "" : "x";
    AddPackage(path, bytes);
    text += (i == 0 ? "" : ",") + path + ",package." + std::to_string(i) + "," +
            std::to_string(bytes.size()) + "," + std::to_string(offset);
    // A one-byte package still takes 4 bytes in the data area.
    offset += bytes.empty() ? 0 : 4;
  }
  text.append((4 - text.size() % 4) % 4, ' ');
  // Checks the premise of the test: a shorter manifest might not cross enough slice boundaries.
  ASSERT_GT(text.size(), 2u * 64 * 1024);
  Write();
  const std::string container = ReadFile(output_);
  ASSERT_EQ(state_.ManifestLength, static_cast<int32_t>(text.size()));
  // Compared as a boolean so that a mismatch does not print some 200 KB of bytes.
  EXPECT_TRUE(container.substr(12, text.size()) == Scramble(text));
  EXPECT_EQ(container.size(), 12 + text.size() + static_cast<size_t>(state_.DataOffset));
}

TEST_F(ContainerWriterTest, ShorterContainerReplacesALongerFileWhole) {
  // The old file is far longer than the new container, so any leftover tail would show in the
  // size.
  WriteFile(output_, std::string(10000, 'o'));
  AddPackage("a", "1234");
  Write();
  // Header 12, manifest "a,package.0,4,0" with one space 16, data 4.
  EXPECT_EQ(ReadFile(output_).size(), 12u + 16u + 4u);
}

TEST_F(ContainerWriterTest, StalePackageBeyondTheCountKeepsTheWorkFolder) {
  AddPackage("a", "1234");
  // The list holds one record, so this file does not belong to the run and the stage must leave it
  // alone.
  WriteFile(work_ + "/package.7", "stale");
  Write();
  ASSERT_GE(channels_.log.size(), 2u);
  // Failing to remove the folder is logged rather than thrown: Write returns and the stage still
  // reports completion.
  EXPECT_EQ(channels_.log[channels_.log.size() - 2], "** Error: Failed to remove temp folder!");
  EXPECT_EQ(channels_.log.back(), "Stage completed!");
  EXPECT_TRUE(ListFolder(work_) == std::vector<std::string>{"package.7"});
}

// A package file that cannot be deleted (here a folder recorded with size 0,
// so that nothing is read from it) is logged once, before the stage's last
// line, and the other packages are still deleted; also when a later package
// ends the stage.
TEST_F(ContainerWriterTest, PackageThatCannotBeDeletedIsLoggedAndTheRestDeleted) {
  for (const bool later_package_missing : {false, true}) {
    SCOPED_TRACE(later_package_missing ? "then a package is missing" : "complete stage");
    TempFolder temp;
    FreshWriter t;
    // The paths are moved into this round's own folder before any package is added, because
    // AddPackage writes to work_.
    t.work_ = temp / "_kestrix";
    t.output_ = temp / "out.wad";
    for (int i = 0; i < 40; ++i) t.AddPackage(std::to_string(i) + ".png", "1234");
    std::filesystem::remove(t.work_ + "/package.3");
    std::filesystem::create_directory(t.work_ + "/package.3");
    t.state_.PackageList.SetPackageSize(3, 0);
    // The last package is the missing one, so the failure comes after the undeletable package.3
    // has had its turn.
    if (later_package_missing) std::filesystem::remove(t.work_ + "/package.39");
    const std::string result = t.Fails();
    const std::vector<std::string>& log = t.channels_.log;
    const auto lines = std::count(log.begin(), log.end(), "** Error: Failed to delete temp file!");
    EXPECT_EQ(lines, 1);
    if (later_package_missing) {
      EXPECT_EQ(result, "Cannot open file " + t.work_ + "/package.39");
      // The stage ended early, so no completion line follows the deletion error.
      EXPECT_EQ(log.back(), "** Error: Failed to delete temp file!");
      EXPECT_EQ(ListFolder(t.work_), (std::vector<std::string>{"package.3"}));
    } else {
      EXPECT_EQ(result, "no failure");
      ASSERT_GE(log.size(), 3u);
      // Counted from the end: the deletion error, then the folder that could not be removed
      // because package.3 is still in it, then the completion line.
      EXPECT_EQ(log[log.size() - 3], "** Error: Failed to delete temp file!");
      EXPECT_EQ(log[log.size() - 2], "** Error: Failed to remove temp folder!");
      EXPECT_EQ(ListFolder(t.work_), (std::vector<std::string>{"package.3"}));
    }
  }
}

// Every failure ends the stage with its text, keeps the previous output as it
// was, leaves no temporary file beside it and removes the run's packages.
TEST_F(ContainerWriterTest, FailuresKeepThePreviousOutput) {
  struct Case {
    const char* name;
    std::function<void(FreshWriter&)> arrange;
    std::string expected;  // "{work}" and "{output}" stand for the paths
  };
  const std::vector<Case> cases = {
      {"package file missing",
       [](FreshWriter& t) {
         t.AddPackage("a", "1234");
         t.AddPackage("b", "5678");
         std::filesystem::remove(t.work_ + "/package.1");
       },
       "Cannot open file {work}/package.1"},
      {"package shorter than its record",
       [](FreshWriter& t) {
         t.AddPackage("a", "1234");
         // The record claims 70000 bytes where the file has 4, so reading runs out before the
         // recorded size is reached.
         t.state_.PackageList.SetPackageSize(0, 70000);
       },
       "Stream read error"},
      {"package of 2 GiB",
       [](FreshWriter& t) {
         t.AddPackage("a", "1234");
         // One more than the largest int32_t, so the size is refused when converted; the 4-byte
         // file on disk does not matter.
         t.state_.PackageList.SetPackageSize(0, 2147483648u);
       },
       "'2147483648' is not a valid integer value"},
      {"data area beyond 2147483647 bytes",
       [](FreshWriter& t) {
         t.AddPackage("a", "1234");
         t.AddPackage("b", "1234");
         // Each size fits an int32_t on its own, but 2000000000 + 200000000 = 2200000000 does not,
         // so it is the running total that must be checked.
         t.state_.PackageList.SetPackageSize(0, 2000000000u);
         t.state_.PackageList.SetPackageSize(1, 200000000u);
       },
       "The packages need more than 2147483647 bytes, more than a container can hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    FreshWriter t;
    t.work_ = temp / "_kestrix";
    t.output_ = temp / "out.wad";
    // An existing output lets the test tell a failed run that leaves it alone from one that
    // truncates or replaces it.
    WriteFile(t.output_, "previous");
    c.arrange(t);
    std::string expected = c.expected;
    if (auto at = expected.find("{work}"); at != std::string::npos) expected.replace(at, 6, t.work_);
    EXPECT_EQ(t.Fails(), expected);
    EXPECT_EQ(ReadFile(t.output_), "previous");
    // Only these two names may be present; any other would be a temporary file the failed run left
    // behind.
    for (const std::string& name : ListFolder(temp.path())) {
      EXPECT_TRUE(name == "out.wad" || name == "_kestrix") << name;
    }
    // The run's package files go, copied or not.
    EXPECT_TRUE(ListFolder(t.work_).empty());
  }
}

TEST_F(ContainerWriterTest, OutputThatCannotBeCreatedIsNamedAsGiven) {
  AddPackage("a", "1234");
  // Three ways creation fails: the parent folder is missing, the path is itself a folder, and the
  // name is empty. The message must repeat the text as given, so the empty name ends it right
  // after "file ".
  for (const std::string& output : {temp_ / "missing/out.wad", temp_.path(), std::string()}) {
    output_ = output;
    EXPECT_EQ(Fails(), "Cannot create file " + output);
  }
  // Nothing was copied, and the run's package is removed with the run.
  EXPECT_FALSE(Exists(work_ + "/package.0"));
}

}  // namespace
}  // namespace kestrix
