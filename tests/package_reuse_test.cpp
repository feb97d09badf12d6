// SPDX-License-Identifier: MIT
// Re-packing onto an earlier container: unchanged packages are taken over,
// and the container is byte for byte that of a fresh pack of the same tree,
// whatever changed in between and whatever state the old container is in.

#include "packing/package_reuse.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>

#include "archive/compression_module/entry_metadata.hpp"
#include "packing/container_reader.hpp"
#include "packing/pack_run.hpp"
#include "platform/content_label.hpp"
#include "platform/failure.hpp"
#include "platform/sha256.hpp"
#include "support/test_support.hpp"

namespace kestrix {
namespace {

using testing::CheckContainer;
using testing::ProgramDir;
using testing::ReadFile;
using testing::RecordingChannels;
using testing::ScopedEnvironment;
using testing::TempFolder;
using testing::WriteFile;

// Bytes that deflate a little, like media: a noisy ramp.
std::string MediaBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>((i / 7 + (state >> 24) % 4) & 0xFF);
  }
  return bytes;
}

void SetMtime(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Overwrites the bytes at `position` of the file at `path`.
void Patch(const std::string& path, uint64_t position, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  std::fseek(file, static_cast<long>(position), SEEK_SET);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// Changes the last 4 bytes of `bytes` so that their CRC-32 is `crc`.
void ForceCrc(std::string& bytes, uint32_t crc);

class PackageReuseTest : public ::testing::Test {
 protected:
  // An even time, far from the clock, for every file: the tree's packages
  // then depend on nothing but what the test changes.
  static constexpr time_t kTime = 1600000000;

  void SetUp() override {
    Write("hero.png", MediaBytes(5000, 1));
    Write("hero subimages.txt", "0:0:16:16\n");
    Write("hero.atlas", "atlas");
    Write("bat.png", MediaBytes(3000, 2));
    Write("BAT.Atlas", "bat atlas");  // a companion in another letter case
    Write("sprites/coin.gif", MediaBytes(700, 3));  // stored
    Write("sounds/jump.wav", MediaBytes(20000, 4));
    Write("sounds/music.ogg", MediaBytes(1500000, 5));  // a package above 1 MiB
    Write("levels/one.txt", "level one");
    Write("levels/two.txt", "level two");
    Write("old.dat", "from before 1980");
    SetMtime(media_ + "/old.dat", 100000000);  // 1973
    Write("empty.png", "");
    Write("still.png", MediaBytes(100, 6));
    // Above the largest file deflated in memory: streamed through zlib, and
    // inflated in pieces when checked.
    std::string big(17 << 20, '\0');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
    Write("big.bin", big);
  }

  void Write(const std::string& relative, const std::string& bytes) {
    WriteFile(media_ + "/" + relative, bytes);
    SetMtime(media_ + "/" + relative, kTime);
  }

  PackRunSettings Settings(const std::string& output) {
    PackRunSettings settings;
    settings.source_folder = media_;
    settings.output_file = output;
    settings.dll_directory = ProgramDir();
    settings.work_folder = temp_ / "_kestrix";
    settings.jobs = 2;
    return settings;
  }

  // Runs a pack; returns "Reused <n> packages." for the packages it took
  // over, or "" when it took none. The log holds the run's eleven lines and
  // no others, re-pack or not.
  std::string Pack(const PackRunSettings& settings) {
    RunState state;
    RecordingChannels channels;
    PerformPackRun(settings, state, channels);
    EXPECT_TRUE(channels.messages.empty());
    for (const std::string& line : channels.log) EXPECT_FALSE(line.starts_with("** Error: ")) << line;
    EXPECT_EQ(channels.log.size(), 11u);
    const size_t reused = state.reused_packages;
    if (reused == 0) return "";
    return "Reused " + std::to_string(reused) + (reused == 1 ? " package." : " packages.");
  }

  // Changes of every kind that a re-pack must see, to 9 of the 11 packages:
  // still.png and big.bin keep theirs.
  void ApplyChanges() {
    const std::function<void()> changes[] = {
        // Other bytes, same size, time and CRC-32: only the bytes tell.
        [&] {
          std::string bytes = ReadFile(media_ + "/old.dat");
          const auto crc = static_cast<uint32_t>(
              crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
          bytes.replace(0, 4, "FROM");
          ForceCrc(bytes, crc);
          Write("old.dat", bytes);
          SetMtime(media_ + "/old.dat", 100000000);
        },
        // Other bytes, same size and time.
        [&] {
          std::string bytes = ReadFile(media_ + "/sounds/jump.wav");
          bytes[12345] ^= 1;
          Write("sounds/jump.wav", bytes);
        },
        // The large package's file, by one byte at its end.
        [&] {
          std::string bytes = ReadFile(media_ + "/sounds/music.ogg");
          bytes.back() ^= 1;
          Write("sounds/music.ogg", bytes);
        },
        [&] { Write("levels/one.txt", "level one, longer"); },     // size
        [&] { SetMtime(media_ + "/levels/two.txt", kTime + 10); },  // time
        [&] { Write("Bat SubImages.TXT", "0:0:8:8\n"); },          // a companion added
        [&] { std::filesystem::remove(media_ + "/hero.atlas"); },  // and one removed
        [&] { std::filesystem::rename(media_ + "/sprites/coin.gif", media_ + "/sprites/gold.gif"); },
        [&] { chmod((media_ + "/empty.png").c_str(), 0444); },     // attributes
    };
    for (const auto& change : changes) change();
    // Within the same two seconds a zip date cannot tell the times apart: the
    // file's bytes are the same, so is its package.
    SetMtime(media_ + "/still.png", kTime + 1);
  }

  // A fresh pack of the tree as it is now.
  std::string FreshPack() {
    PackRunSettings settings = Settings(fresh_);
    settings.reuse_packages = false;
    EXPECT_EQ(Pack(settings), "");
    return ReadFile(fresh_);
  }

  TempFolder temp_;
  std::string media_ = temp_ / "media";
  std::string output_ = temp_ / "out.wad";
  std::string fresh_ = temp_ / "fresh.wad";
};

// The content label of a container as it is now: this packer's, over its
// data area.
ContentLabel LabelOf(const std::string& path) {
  const std::string bytes = ReadFile(path);
  const uint64_t start = 12 + static_cast<uint64_t>(ContainerReader::OpenFile(path).manifest_length());
  Sha256 digest;
  digest.Update(bytes.data() + start, bytes.size() - start);
  return {PackerIdentity(), start, bytes.size(), digest.Finish()};
}

// Whether the file has the content label of its bytes as they are.
bool LabelMatches(const std::string& path) { return GetContentLabel(path) == LabelOf(path); }

void SetLabel(const std::string& path, const ContentLabel& label) {
  const std::string text = ContentLabelText(label);
  ASSERT_EQ(setxattr(path.c_str(), "user.kestrix.content", text.data(), text.size(), 0), 0);
}

// Makes the last four bytes of `bytes` such that its CRC-32 is `crc`: CRC-32
// is affine over GF(2), so the effect of each of the 32 bits there is found
// and the right ones are flipped.
void ForceCrc(std::string& bytes, uint32_t crc) {
  const auto crc_of = [](const std::string& data) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  };
  const size_t at = bytes.size() - 4;
  const uint32_t base = crc_of(bytes);
  // Row i: the change of the CRC when bit i is flipped, with i's own bit beside it.
  std::vector<std::pair<uint32_t, uint32_t>> rows;
  for (unsigned bit = 0; bit < 32; ++bit) {
    std::string flipped = bytes;
    flipped[at + bit / 8] = static_cast<char>(flipped[at + bit / 8] ^ (1 << (bit % 8)));
    rows.emplace_back(crc_of(flipped) ^ base, 1u << bit);
  }
  // Gaussian elimination: which bits together change the CRC by `wanted`.
  uint32_t wanted = crc ^ base;
  uint32_t flips = 0;
  for (unsigned column = 0; column < 32; ++column) {
    const uint32_t mask = 1u << column;
    size_t pivot = column;
    while (pivot < rows.size() && (rows[pivot].first & mask) == 0) ++pivot;
    ASSERT_LT(pivot, rows.size());
    std::swap(rows[column], rows[pivot]);
    for (size_t other = 0; other < rows.size(); ++other) {
      if (other != column && (rows[other].first & mask) != 0) {
        rows[other].first ^= rows[column].first;
        rows[other].second ^= rows[column].second;
      }
    }
  }
  for (unsigned column = 0; column < 32; ++column) {
    if ((wanted & (1u << column)) != 0) flips ^= rows[column].second;
  }
  for (unsigned bit = 0; bit < 32; ++bit) {
    if ((flips & (1u << bit)) != 0) bytes[at + bit / 8] = static_cast<char>(bytes[at + bit / 8] ^ (1 << (bit % 8)));
  }
  ASSERT_EQ(crc_of(bytes), crc);
}

struct stat Status(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status;
}

TEST_F(PackageReuseTest, RepackAfterChangesEqualsAFreshPack) {
  ASSERT_EQ(Pack(Settings(output_)), "");
  EXPECT_TRUE(LabelMatches(output_));
  // Unchanged: the container is taken over whole, and the output, whose
  // bytes would be the same, stays the same file, only made new. A copy
  // that lost the label has every package built afresh, and gets the label
  // back.
  for (const bool labelled : {true, false}) {
    SCOPED_TRACE(labelled ? "labelled" : "without its label");
    if (!labelled) {
      ASSERT_EQ(removexattr(output_.c_str(), "user.kestrix.content"), 0);
    }
    SetMtime(output_, kTime);
    const ino_t before = Status(output_).st_ino;
    EXPECT_EQ(Pack(Settings(output_)), labelled ? "Reused 11 packages." : "");
    EXPECT_TRUE(ReadFile(output_) == FreshPack());
    EXPECT_EQ(Status(output_).st_ino, before);
    EXPECT_GT(Status(output_).st_mtime, kTime);
    EXPECT_TRUE(LabelMatches(output_));
  }
  const ino_t first = Status(output_).st_ino;

  ApplyChanges();
  // Of 11 packages, still.png and big.bin stay.
  EXPECT_EQ(Pack(Settings(output_)), "Reused 2 packages.");
  EXPECT_TRUE(ReadFile(output_) == FreshPack());
  EXPECT_NE(Status(output_).st_ino, first);
  EXPECT_TRUE(LabelMatches(output_));
  EXPECT_EQ(CheckContainer(output_, media_), "ok: " + output_ + "\n");

  // With one worker, and again unchanged.
  PackRunSettings one_worker = Settings(output_);
  one_worker.jobs = 1;
  EXPECT_EQ(Pack(one_worker), "Reused 11 packages.");
  EXPECT_TRUE(ReadFile(output_) == ReadFile(fresh_));
}

// kvq pack --watch's packs remember what they found the packages to hold,
// by the files' identity; whatever changes a file's bytes still changes its
// identity, also an edit that keeps its size, time and CRC-32.
TEST_F(PackageReuseTest, WatchMemorySeesEveryChange) {
  // Every file counts as changed long enough ago.
  ReuseMemory memory(-std::chrono::hours(1));
  PackRunSettings settings = Settings(output_);
  settings.reuse_memory = &memory;
  // The packages built in memory are remembered (the two large ones, built
  // in files of their own, are compared in full at the next pack), and the
  // changes after the first pack are seen by what it remembered of them.
  EXPECT_EQ(Pack(settings), "");
  EXPECT_EQ(memory.known(), 9u);
  ApplyChanges();
  EXPECT_EQ(Pack(settings), "Reused 2 packages.");
  EXPECT_TRUE(ReadFile(output_) == FreshPack());
  EXPECT_EQ(memory.known(), 10u);
  // Then from what the re-packs remembered.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Pack(settings), "Reused 11 packages.");
    EXPECT_EQ(memory.known(), 11u);
  }
  // A file written again with the same bytes is compared in full, and found
  // the same.
  Write("levels/two.txt", "level two");
  SetMtime(media_ + "/levels/two.txt", kTime + 10);
  EXPECT_EQ(Pack(settings), "Reused 11 packages.");
  EXPECT_TRUE(ReadFile(output_) == ReadFile(fresh_));

  // Files changed just before a pack are compared in full at the next one
  // too: a write in the same tick of the clock may leave their times as
  // they were. A racy window of a day holds every file of this test, however
  // long the machine took to get here.
  ReuseMemory recent(std::chrono::hours(24));
  settings.reuse_memory = &recent;
  EXPECT_EQ(Pack(settings), "Reused 11 packages.");
  EXPECT_EQ(recent.known(), 0u);
}

TEST_F(PackageReuseTest, FreshTakesNothingFromTheOldContainer) {
  ASSERT_EQ(Pack(Settings(output_)), "");
  PackRunSettings settings = Settings(output_);
  settings.reuse_packages = false;
  EXPECT_EQ(Pack(settings), "");
  EXPECT_TRUE(ReadFile(output_) == FreshPack());
}

// Damage of every kind in the old container, down to a bit that no reader
// looks at, and a container of another packer: nothing is taken from it, and
// the result is still the fresh pack's.
TEST_F(PackageReuseTest, DamagedOldContainerGivesACorrectFreshPack) {
  ASSERT_EQ(Pack(Settings(output_)), "");
  const std::string good = ReadFile(output_);
  const ContainerReader reader = ContainerReader::OpenFile(output_);
  const auto record = [&reader](const std::string& path) {
    size_t index = 0;
    while (reader.records()[index].relative_path != path) ++index;
    return reader.records()[index];
  };
  // The package of sounds/jump.wav: one entry of 20000 bytes, deflated.
  const ContainerRecord jump = record("sounds/jump.wav");
  const uint64_t big_data = record("big.bin").position + 30 + 7;
  const uint64_t start = jump.position;
  const uint64_t end = start + static_cast<uint64_t>(jump.size);
  const uint64_t data = start + 30 + std::string("jump.wav").size();
  const uint64_t directory = end - 22 - 46 - std::string("jump.wav").size();
  const auto compressed_size = static_cast<uint8_t>(good[start + 18]) | static_cast<uint8_t>(good[start + 19]) << 8;
  const uint64_t last_data_byte = data + static_cast<uint64_t>(compressed_size) - 1;

  struct Case {
    const char* what;
    uint64_t position;
    std::string bytes;
  };
  const Case cases[] = {
      {"deflated data", data + 100, "\x55\xAA"},
      {"large entry's deflated data", big_data + 50, "\x55\xAA"},
      {"data's first block header", data, "\xFF"},
      {"last byte of the deflate stream", last_data_byte, std::string(1, static_cast<char>(good[last_data_byte] ^ 0x80))},
      {"local header's CRC", start + 14, "\xFE\xFE"},
      {"local header's name", start + 30, "J"},
      {"central directory's version made by", directory + 4, "\x2D"},
      {"central directory's CRC", directory + 16, "\x01"},
      {"central directory's offset", directory + 42, "\x04"},
      {"end record's entry count", end - 12, "\x02"},
      {"end record's directory offset", end - 6, "\x07"},
      {"manifest length", 8, "\x01"},
      {"magic", 0, "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(output_, good);
    // The label, which the damage no longer agrees with, stays.
    ASSERT_TRUE(LabelMatches(output_));
    Patch(output_, c.position, c.bytes);
    ASSERT_TRUE(ReadFile(output_) != good);
    EXPECT_EQ(Pack(Settings(output_)), "");
    EXPECT_TRUE(ReadFile(output_) == good);
  }
  // Another packer's container (another version, level or library), whose
  // label it agrees with.
  {
    ContentLabel label = LabelOf(output_);
    label.packer = "kestrix-0.3/libdeflate-1.14/zlib-1.2.13/deflate-1";
    SetLabel(output_, label);
    EXPECT_EQ(Pack(Settings(output_)), "");
    EXPECT_TRUE(ReadFile(output_) == good);
  }
  EXPECT_EQ(CheckContainer(output_, media_), "ok: " + output_ + "\n");
  // Cut short, or no container at all.
  for (const std::string& other : {good.substr(0, good.size() - 1000), std::string("not a container")}) {
    WriteFile(output_, other);
    EXPECT_EQ(Pack(Settings(output_)), "");
    EXPECT_TRUE(ReadFile(output_) == good);
  }
}

// Anyone can write a label for bytes of their own: an old container altered
// and labelled anew is taken over only where its bytes are those that a fresh
// add writes. Every byte of a package's central directory entry, altered: the
// re-pack always equals the fresh pack.
TEST_F(PackageReuseTest, AlteredAndRelabelledOldContainerGivesTheFreshPack) {
  ASSERT_EQ(Pack(Settings(output_)), "");
  const std::string good = ReadFile(output_);
  const ContainerReader reader = ContainerReader::OpenFile(output_);
  size_t index = 0;
  while (reader.records()[index].relative_path != "levels/one.txt") ++index;
  const ContainerRecord record = reader.records()[index];
  const uint64_t end = record.position + static_cast<uint64_t>(record.size);
  const uint64_t directory = end - 22 - 46 - std::string("one.txt").size();
  std::vector<uint64_t> taken;
  for (uint64_t at = directory; at < end - 22; ++at) {
    WriteFile(output_, good);
    Patch(output_, at, std::string(1, static_cast<char>(good[at] ^ 0x01)));
    SetLabel(output_, LabelOf(output_));
    Pack(Settings(output_));
    if (ReadFile(output_) != good) taken.push_back(at - directory);
  }
  EXPECT_EQ(taken, std::vector<uint64_t>{}) << "positions in the central directory entry altered and taken over";
}

// A package taken over is checked by a worker and copied later, when it is
// committed. Should the old container change in between, the copy refuses
// the bytes, and the run fails with the reason: nothing unchecked reaches the
// new container.
TEST_F(PackageReuseTest, OldContainerChangedAfterTheCheckIsRefused) {
  ASSERT_EQ(Pack(Settings(output_)), "");
  const std::string before = ReadFile(output_);
  // A small package, copied whole, and one above 1 MiB, copied in pieces and
  // changed in its last one.
  const ScanRecords records = {{media_ + "/sounds/jump.wav", "sounds/jump.wav"},
                               {media_ + "/sounds/music.ogg", "sounds/music.ogg"}};
  const std::unique_ptr<OldContainer> old = OldContainer::Open(output_);
  ASSERT_NE(old, nullptr);
  const ContainerReader reader = ContainerReader::OpenFile(output_);
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string relative_path = records.RelativePath(i);
    SCOPED_TRACE(relative_path);
    uint64_t position = 0;
    for (const ContainerRecord& record : reader.records()) {
      if (record.relative_path == relative_path) position = record.position;
    }
    ReuseScratch scratch;
    std::optional<OldPackage> package;
    const std::optional<uint32_t> size = old->Reuse(records[i], package, scratch);
    ASSERT_TRUE(size && package);
    // Changed after the container was opened and found to agree with its
    // label, before the check: no longer known to be this packer's bytes.
    {
      std::optional<OldPackage> unused;
      Patch(output_, position + 80, "\x55\xAA");
      EXPECT_FALSE(old->Reuse(records[i], unused, scratch));
      Patch(output_, position + 80, before.substr(position + 80, 2));
    }
    std::string copied;
    const auto append = [&copied](const char* bytes, size_t count) { copied.append(bytes, count); };
    old->CopyPackage(*package, *size, scratch, append);
    EXPECT_TRUE(copied == before.substr(position, *size));

    Patch(output_, position + *size - 30, "\x55\xAA");
    try {
      old->CopyPackage(*package, *size, scratch, append);
      ADD_FAILURE() << "the copy did not fail";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.what(), "The package of " + relative_path + " in the old container changed during the run");
    }
  }
}

// The label is checked while workers already compare packages with their
// files: a package found to match its files is still not taken over when
// the data area turns out not to have the label's digest, whatever was
// damaged and whenever the check ends.
TEST_F(PackageReuseTest, ACheckedPackageWaitsForTheLabel) {
  ASSERT_EQ(Pack(Settings(output_)), "");
  const std::string good = ReadFile(output_);
  uint64_t big_position = 0;
  const ContainerReader reader = ContainerReader::OpenFile(output_);
  for (const ContainerRecord& record : reader.records()) {
    if (record.relative_path == "big.bin") big_position = record.position;
  }
  ASSERT_GT(big_position, 0u);
  const ScanRecords records = {{media_ + "/sounds/jump.wav", "sounds/jump.wav"}};
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "another package damaged" : "as written");
    WriteFile(output_, good);
    ASSERT_TRUE(LabelMatches(output_));
    // Far from the package checked, in the large one's deflated data.
    if (damaged) Patch(output_, big_position + 1000, "\x55\xAA");
    const std::unique_ptr<OldContainer> old = OldContainer::Open(output_);
    // The label's packer and the layout fit either way.
    ASSERT_NE(old, nullptr);
    ReuseScratch scratch;
    const std::optional<ReuseCandidate> candidate = old->Check(records[0], scratch);
    if (!damaged) {
      ASSERT_TRUE(candidate);
      EXPECT_TRUE(old->Confirm(*candidate));
    } else if (candidate) {
      // Checked before the label was known not to hold.
      EXPECT_FALSE(old->Confirm(*candidate));
    }
    EXPECT_EQ(old->LabelHolds(), !damaged);
    std::optional<OldPackage> package;
    EXPECT_EQ(old->Reuse(records[0], package, scratch).has_value(), !damaged);
  }
}

// A data area that is the old one's at its start and then ends or differs
// gets the label of its own bytes: the part copied from where it lay is not
// hashed as it is written, but at the first difference or at the end.
TEST_F(PackageReuseTest, DataAreaTheSameAtItsStartGetsItsOwnLabel) {
  const std::string last = [&] {
    EXPECT_EQ(Pack(Settings(output_)), "");
    const ContainerReader reader = ContainerReader::OpenFile(output_);
    return reader.records()[reader.records().size() - 1].relative_path;
  }();
  const std::function<void()> changes[] = {
      // The last package's file, by one byte.
      [&] {
        std::string bytes = ReadFile(media_ + "/" + last);
        bytes.push_back('x');
        Write(last, bytes);
      },
      // The last package's file gone.
      [&] { std::filesystem::remove(media_ + "/" + last); },
  };
  for (const auto& change : changes) {
    change();
    EXPECT_EQ(Pack(Settings(output_)), "Reused 10 packages.");
    EXPECT_TRUE(ReadFile(output_) == FreshPack());
    EXPECT_TRUE(LabelMatches(output_));
  }
  // And unchanged after that: the whole data area is the old one's.
  EXPECT_EQ(Pack(Settings(output_)), "Reused 10 packages.");
  EXPECT_TRUE(ReadFile(output_) == FreshPack());
  EXPECT_TRUE(LabelMatches(output_));
}

// The entry times are the UTC reading of the file times, capped by
// SOURCE_DATE_EPOCH: a re-pack under another time zone takes everything over,
// and one under another SOURCE_DATE_EPOCH only what the cap does not touch.
TEST_F(PackageReuseTest, EntryTimesInUtcAndSourceDateEpochAsAFreshPackWritesThem) {
  const ScopedEnvironment no_epoch("SOURCE_DATE_EPOCH", nullptr);
  {
    const ScopedEnvironment zone("TZ", "UTC0");
    ASSERT_EQ(Pack(Settings(output_)), "");
  }
  {
    // Five and a half hours east: the same UTC readings.
    const ScopedEnvironment zone("TZ", "XST-5:30");
    EXPECT_EQ(Pack(Settings(output_)), "Reused 11 packages.");
    EXPECT_TRUE(ReadFile(output_) == FreshPack());
  }
  // Two files after the cap, one of them by a single second, which the zip
  // date still tells apart: the cap is odd, so its seconds are rounded down.
  SetMtime(media_ + "/levels/one.txt", kTime + 1000);
  SetMtime(media_ + "/levels/two.txt", kTime + 102);
  {
    const ScopedEnvironment epoch("SOURCE_DATE_EPOCH", std::to_string(kTime + 101).c_str());
    EXPECT_EQ(Pack(Settings(output_)), "Reused 9 packages.");
    EXPECT_TRUE(ReadFile(output_) == FreshPack());
    EXPECT_EQ(Pack(Settings(output_)), "Reused 11 packages.");
    EXPECT_TRUE(ReadFile(output_) == ReadFile(fresh_));
    // A later file time under the same cap changes nothing.
    SetMtime(media_ + "/levels/one.txt", kTime + 5000);
    EXPECT_EQ(Pack(Settings(output_)), "Reused 11 packages.");
    EXPECT_TRUE(ReadFile(output_) == ReadFile(fresh_));
  }
  // Without the cap, both files' own times.
  EXPECT_EQ(Pack(Settings(output_)), "Reused 9 packages.");
  EXPECT_TRUE(ReadFile(output_) == FreshPack());
}

TEST(EntryMetadataTest, UtcDosDateAndTimeInTwoSecondStepsFrom1980) {
  const ScopedEnvironment zone("TZ", "XST-5:30");
  const ScopedEnvironment no_epoch("SOURCE_DATE_EPOCH", nullptr);
  struct Case {
    time_t modified;
    uint16_t date;
    uint16_t time;
  };
  const Case cases[] = {
      // 2021-07-14 13:45:59 UTC
      {1626270359, (41 << 9) | (7 << 5) | 14, (13 << 11) | (45 << 5) | 29},
      // 1975-07-14 13:45:00 UTC: before the years an entry holds, so their
      // first moment, 1980-01-01 00:00:00.
      {174577500, (0 << 9) | (1 << 5) | 1, 0},
      // 2200-01-01 00:00:00 UTC: after them, so their last moment,
      // 2107-12-31 23:59:58, not a year wrapped around.
      {7258118400, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
  };
  for (const Case& c : cases) {
    const stravo::DosDateTime when = stravo::EntryDosDateTime(c.modified);
    EXPECT_EQ(when.date, c.date) << c.modified;
    EXPECT_EQ(when.time, c.time) << c.modified;
  }
  // Capped at SOURCE_DATE_EPOCH, 2021-07-14 13:45:59 UTC; earlier times are kept.
  const ScopedEnvironment epoch("SOURCE_DATE_EPOCH", "1626270359");
  EXPECT_EQ(stravo::EntryDosDateTime(1626270359 + 86400).date, (41 << 9) | (7 << 5) | 14);
  EXPECT_EQ(stravo::EntryDosDateTime(1626270359 + 86400).time, (13 << 11) | (45 << 5) | 29);
  EXPECT_EQ(stravo::EntryDosDateTime(174577500).date, (0 << 9) | (1 << 5) | 1);
  // The attributes: archive, and read-only when the owner cannot write.
  EXPECT_EQ(stravo::EntryAttributes(S_IFREG | 0644), 0x81A40020u);
  EXPECT_EQ(stravo::EntryAttributes(S_IFREG | 0444), 0x81240021u);
  EXPECT_EQ(stravo::EntryAttributes(S_IFREG | 0466), 0x81240021u);
}

}  // namespace
}  // namespace kestrix
