// SPDX-License-Identifier: MIT
// The run's lists: records come back as they went in, records the lists cannot hold are
// refused, and held packages come back by index.
#include "packing/run_lists.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace kestrix {
namespace {

// The lists give back exactly what went in, whatever the folders, roots and
// companions, and across the arena's block boundaries.
TEST(RunListsTest, ScanRecordsGiveBackWhatWentIn) {
  std::vector<ScanRecord> records = {
      {"/media/hero.png", "hero.png", {"hero subimages.txt", "HERO.atlas"}},
      {"/media/a/b/knight.png", "a/b/knight.png", {"knight.ATLAS"}},
      {"/media/a/b/empty", "a/b/empty", {}},
      {"/other root//x.png", "x.png", {}},
      {"/media/hero.png", "hero.png", {}},  // the same file twice stays twice
      {"/media/a/" + std::string(300, 'n') + ".png", "a/" + std::string(300, 'n') + ".png", {std::string(260, 'c')}},
      // Folders that share the start of their path, or only bytes of a name,
      // with the folder before them; a name left empty; back to another root.
      {"/media/a/bc/x.png", "a/bc/x.png", {}},
      {"/media/a/b/c/d/y.png", "a/b/c/d/y.png", {}},
      {"/media/a/b/c/e/y.png", "a/b/c/e/y.png", {}},
      {"/media/a/y.png", "a/y.png", {}},
      {"/media/q//r/z.png", "q//r/z.png", {}},
      {"/other root//a/b/x.png", "a/b/x.png", {}},
      {"/media/a/b/c/d/z.png", "a/b/c/d/z.png", {}},
      {"/media/sub/a/b/c/d/z.png", "a/b/c/d/z.png", {}},  // another root that ends like a folder
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".png";
    records.push_back({"/media/" + name, name, i % 3 == 0 ? std::vector<std::string>{"f.atlas"} : std::vector<std::string>{}});
  }
  ScanRecords list;
  for (const ScanRecord& record : records) list.push_back(record);
  ASSERT_EQ(list.size(), records.size());
  uint64_t path_bytes = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(list[i], records[i]) << i;
    EXPECT_EQ(list.FullPath(i), records[i].full_path);
    path_bytes += records[i].full_path.size() + 2 * records[i].relative_path.size();
  }
  EXPECT_EQ(list.PathBytes(), path_bytes);
  const ScanRecords copy = list;
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.PathBytes(), 0u);
  size_t index = 0;
  for (const ScanRecord& record : copy) EXPECT_EQ(record, records[index++]);
  EXPECT_EQ(index, records.size());
}

TEST(RunListsTest, RecordsTheListsCannotHoldAreRefused) {
  ScanRecords scan;
  EXPECT_THROW(scan.push_back({"/media/a.png", "b.png", {}}), std::invalid_argument);
  EXPECT_THROW(scan.push_back({"/media/" + std::string(70000, 'a'), std::string(70000, 'a'), {}}), std::length_error);
  EXPECT_TRUE(scan.empty());
  PackageRecords packages;
  EXPECT_THROW(packages.push_back({"a.png", "package.1", 4}), std::invalid_argument);
  packages.push_back({"a.png", "package.0", 4});
  packages.push_back({"b/c.png", "package.1", 8});
  packages.SetPackageSize(0, 5);
  EXPECT_EQ(packages, (std::vector<PackageRecord>{{"a.png", "package.0", 5}, {"b/c.png", "package.1", 8}}));
  EXPECT_EQ(PackageRecords(packages), packages);
}

std::string HeldBytes(const HeldPackages& held, size_t index, size_t size) {
  std::string bytes;
  held.Read(index, size, [&bytes](const char* data, size_t count) { bytes.append(data, count); });
  return bytes;
}

// Held packages come back byte for byte, short and long ones mixed, and only
// in increasing order; with a file to go on to, whole batches leave memory
// for it (a file with no name where the system allows) and come back from it
// in any order, and clear() leaves nothing behind.
TEST(RunListsTest, HeldPackagesComeBackByIndex) {
  const size_t batch = HeldPackages::kBatchSize;
  std::vector<std::string> bytes;
  for (size_t size : {22u, 70000u, 30u, 16385u, 40000u, 100u, 65536u, 50u}) {
    bytes.push_back(std::string(size, static_cast<char>('a' + bytes.size())));
  }
  for (size_t size : {batch - 200'000, size_t{300'000}, batch + 5, size_t{7}, size_t{0}, batch / 2}) {
    bytes.push_back(std::string(size, static_cast<char>('a' + bytes.size())));
  }
  for (const bool spill : {false, true}) {
    SCOPED_TRACE(spill ? "spilled" : "in memory");
    testing::TempFolder temp;
    const std::string file = temp / "held-packages";
    HeldPackages held;
    if (spill) held.SpillTo(file);
    uint64_t total = 0;
    uint64_t released = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      released += held.Hold(2 * i, bytes[i]);
      total += bytes[i].size();
      // Memory holds less than a batch.
      if (spill) {
        EXPECT_LT(total - released, batch) << i;
      }
    }
    EXPECT_EQ(released > 0, spill);
    EXPECT_THROW(held.Hold(3, "late"), std::invalid_argument);
    ASSERT_EQ(held.count(), bytes.size());
    for (const size_t i : {size_t{12}, size_t{0}, size_t{9}, size_t{3}, size_t{10}, size_t{11}, size_t{1}}) {
      ASSERT_TRUE(held.Contains(2 * i));
      EXPECT_TRUE(HeldBytes(held, 2 * i, bytes[i].size()) == bytes[i]) << i;
      EXPECT_FALSE(held.Contains(2 * i + 1));
    }
    EXPECT_FALSE(testing::Exists(file));
    HeldPackages moved = std::move(held);
    EXPECT_TRUE(HeldBytes(moved, 18, bytes[9].size()) == bytes[9]);
    moved.clear();
    EXPECT_FALSE(moved.Contains(0));
    EXPECT_TRUE(testing::ListFolder(temp.path()).empty());
  }
}

}  // namespace
}  // namespace kestrix
