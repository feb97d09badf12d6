// SPDX-License-Identifier: MIT
// The core reader: the format's examples and edges, every broken container refused with
// its fault named, package streams kept inside their package, and safe display text.
#include "packing/container_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/failure.hpp"
#include "reader/container_bytes.hpp"
#include "support/test_support.hpp"

namespace kestrix {
namespace {

using testing::Container;
using testing::ContainerOf;
using testing::Padded;

// The reader borrows the bytes: keep them alive while it is used.
ContainerReader FromBytes(const std::string& bytes) {
  return ContainerReader(std::make_unique<MemoryByteSource>(bytes.data(), bytes.size()), "t.wad");
}

std::string ReadAll(PackageStream stream) {
  std::string bytes;
  char buffer[3];  // small, so that reads cross the window's end
  for (size_t got; (got = stream.Read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, got);
  return bytes;
}

TEST(ContainerReaderTest, ReadsTheContainersOfTheFormatsWorkedExamples) {
  // No package: the header alone.
  const std::string no_package = Container("", "");
  const ContainerReader empty = FromBytes(no_package);
  EXPECT_EQ(empty.file_size(), 12u);
  EXPECT_TRUE(empty.records().empty());

  // a.png and b.png with packages of 5 and 8 bytes: M 40, packages at 52 and 60.
  const std::string bytes = testing::TwoPackages();
  ASSERT_EQ(bytes.size(), 68u);
  const ContainerReader reader = FromBytes(bytes);
  EXPECT_EQ(reader.manifest_length(), 40);
  const std::vector<ContainerRecord> expected = {{"a.png", "package.0", 5, 0, 52}, {"b.png", "package.1", 8, 8, 60}};
  EXPECT_EQ(reader.records(), expected);
  EXPECT_EQ(ReadAll(reader.OpenPackage(0)), "AAAAA");
  EXPECT_EQ(ReadAll(reader.OpenPackage(1)), "BBBBBBBB");
  EXPECT_EQ(reader.RecordLabel(1), "record 1 (b.png)");
}

TEST(ContainerReaderTest, AcceptsTheEdgesOfTheFormat) {
  // A text already a multiple of 4 long has no pad space.
  const std::string unpadded = Container("ab,package.0,1,0", Padded("X"));
  EXPECT_EQ(FromBytes(unpadded).records().size(), 1u);
  // A package of 0 bytes takes no room: the next one has the same offset.
  const std::string zero_bytes = ContainerOf({{"a.png", ""}, {"b.png", "BBBB"}});
  const ContainerReader zero = FromBytes(zero_bytes);
  EXPECT_EQ(zero.records()[1].offset, 0);
  EXPECT_EQ(ReadAll(zero.OpenPackage(0)), "");
  // Bytes of 128 and above in a path are one byte each; spaces inside a path stay.
  const std::string path = "sprites/h\xE9ro big.png";
  const std::string high_bytes = ContainerOf({{path, "12345"}});
  const ContainerReader high = FromBytes(high_bytes);
  EXPECT_EQ(high.records()[0].relative_path, path);
  EXPECT_EQ(high.manifest_length() % 4, 0);
}

TEST(ContainerReaderTest, RefusesEveryBrokenContainerWithAnErrorNamingTheFault) {
  for (const testing::ContainerCase& broken : testing::BrokenContainers()) {
    try {
      FromBytes(broken.bytes);
      ADD_FAILURE() << broken.what << ": accepted";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), std::string("t.wad: ") + broken.error) << broken.what;
    }
  }
}

TEST(ContainerReaderTest, PackageStreamsNeverLeaveTheirPackage) {
  const std::string bytes = testing::TwoPackages();
  const ContainerReader reader = FromBytes(bytes);
  PackageStream stream = reader.OpenPackage(0);
  char buffer[16];
  EXPECT_THROW(stream.ReadAt(3, buffer, 3), Failure);  // 3 + 3 > 5: would read a pad byte
  EXPECT_THROW(stream.ReadAt(6, buffer, 0), Failure);
  stream.Seek(4);
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 1u);
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);
  stream.Seek(1000);
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);
  EXPECT_THROW(reader.OpenPackage(2), std::out_of_range);
}

TEST(ContainerReaderTest, OpensRegularFilesOnlyAndNeverWaitsOnAFifo) {
  testing::TempFolder folder;
  testing::WriteFile(folder / "two.wad", testing::TwoPackages());
  EXPECT_EQ(ContainerReader::OpenFile(folder / "two.wad").records().size(), 2u);
  ASSERT_EQ(mkfifo((folder / "pipe.wad").c_str(), 0600), 0);
  const std::pair<std::string, std::string> refused[] = {
      {folder / "missing.wad", "No such file or directory"},
      {folder.path(), "it is a folder"},
      // Opening a FIFO for reading would wait for a writer for ever.
      {folder / "pipe.wad", "it is not a regular file"},
      {"/dev/null", "it is not a regular file"},
  };
  for (const auto& [path, reason] : refused) {
    try {
      ContainerReader::OpenFile(path);
      ADD_FAILURE() << path;
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), "Cannot open file " + path + ": " + reason);
    }
  }
}

TEST(ContainerReaderTest, PrintableTextEscapesWhatSteersTheDisplayOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\x1B[2Jb\\c\xE9\n", "a\\x1B[2Jb\\\\c\xE9\\x0A"},  // C0, a backslash, a Latin-1 letter
      {"del\x7F", "del\\x7F"},
      {"csi\xC2\x9B" "2J", "csi\\xC2\\x9B2J"},                    // U+009B, the C1 CSI
      {"lone\x9B" "2J", "lone\\x9B2J"},                            // 0x9B outside UTF-8
      {"evil\xE2\x80\xAEgnp.exe", "evil\\xE2\\x80\\xAEgnp.exe"},  // U+202E, right-to-left override
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9"},  // U+2066 .. U+2069, isolates
      {"\xE2\x80\x8F\xD8\x9C", "\\xE2\\x80\\x8F\\xD8\\x9C"},      // U+200F, U+061C marks
      {"\xE2\x80\xA8", "\\xE2\\x80\\xA8"},                            // U+2028, line separator
      {"h\xC3\xA9ros/\xE7\x8C\xAB.png", "h\xC3\xA9ros/\xE7\x8C\xAB.png"},  // letters of any script stay
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
  };
  for (const auto& [text, printable] : cases) EXPECT_EQ(PrintableText(text), printable) << printable;
}

// The records of a reader that holds none, as ForEachRecord reads them.
std::vector<ContainerRecord> StreamedRecords(const ContainerReader& reader) {
  std::vector<ContainerRecord> records;
  reader.ForEachRecord([&](const RecordView& record) {
    records.push_back({std::string(record.relative_path), "package." + std::to_string(record.index), record.size,
                       record.offset, record.position});
    return true;
  });
  return records;
}

TEST(ContainerReaderTest, ReadsAManifestAcrossItsReadBlocksWhetherItHoldsTheRecordsOrNot) {
  // Some 1.4 MB of manifest, read a block of 1 MiB at a time: the first path
  // grows so that the block's end falls in each field of a record in turn,
  // and on its commas.
  for (size_t shift = 0; shift < 40; shift += 3) {
    std::vector<std::pair<std::string, std::string>> packages;
    for (int i = 0; i < 20000; ++i) {
      packages.emplace_back("levels/world" + std::to_string(i % 7) + "/sprites/tile" + std::to_string(i) + ".png" +
                                (i == 0 ? std::string(shift, 'x') : ""),
                            std::string(1 + i % 5, 'p'));
    }
    std::string bytes = ContainerOf(packages);
    const ContainerReader held = FromBytes(bytes);
    ASSERT_GT(held.manifest_length(), (1 << 20) + 100);
    ASSERT_EQ(held.records().size(), packages.size());
    std::vector<ContainerRecord> expected;
    for (size_t i = 0; i < held.records().size(); ++i) {
      ASSERT_EQ(held.records()[i].relative_path, packages[i].first) << shift;
      expected.push_back(held.records()[i]);
    }
    const ContainerReader streamed(std::make_unique<MemoryByteSource>(bytes.data(), bytes.size()), "t.wad",
                                   ContainerReader::Hold::kNothing);
    EXPECT_TRUE(streamed.records().empty());
    EXPECT_EQ(streamed.record_count(), packages.size());
    EXPECT_EQ(StreamedRecords(streamed), expected) << shift;
    EXPECT_EQ(ReadAll(streamed.OpenPackage(RecordView{19999, "", 5, expected.back().offset, expected.back().position})),
              "ppppp");

    // A fault in the last package is found and named as in a short manifest.
    bytes.back() = '\x00';
    try {
      FromBytes(bytes);
      ADD_FAILURE() << shift << ": accepted";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), "t.wad: record 19999 (levels/world0/sprites/tile19999.png): the pad byte at file "
                                             "position " + std::to_string(bytes.size() - 1) + " is 00, not FF");
    }
  }
  // Stopping early reads no further.
  std::string two = testing::TwoPackages();
  const ContainerReader reader(std::make_unique<MemoryByteSource>(two.data(), two.size()), "t.wad",
                               ContainerReader::Hold::kNothing);
  size_t seen = 0;
  reader.ForEachRecord([&](const RecordView&) { return ++seen < 1; });
  EXPECT_EQ(seen, 1u);
  // A manifest that changed since it was checked places no package elsewhere.
  two[12 + 38] = static_cast<char>('9' + 0x5A);  // b.png's offset 8 becomes 9
  seen = 0;
  try {
    reader.ForEachRecord([&](const RecordView&) { return ++seen > 0; });
    ADD_FAILURE() << "accepted";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), "t.wad: the container changed while it was read");
  }
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace kestrix
