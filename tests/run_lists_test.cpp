#include "packing/run_lists.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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

// Held packages come back byte for byte, short and long ones mixed (a long
// one gets a block of its own), and only in increasing order.
TEST(RunListsTest, HeldPackagesComeBackByIndex) {
  HeldPackages held;
  std::vector<std::string> bytes;
  for (size_t size : {22u, 70000u, 30u, 16385u, 40000u, 100u, 65536u, 50u}) {
    bytes.push_back(std::string(size, static_cast<char>('a' + bytes.size())));
  }
  for (size_t i = 0; i < bytes.size(); ++i) held.Hold(2 * i, bytes[i]);
  EXPECT_THROW(held.Hold(3, "late"), std::invalid_argument);
  ASSERT_EQ(held.count(), bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_NE(held.Find(2 * i), nullptr);
    EXPECT_EQ(std::string(held.Find(2 * i), bytes[i].size()), bytes[i]) << i;
    EXPECT_EQ(held.Find(2 * i + 1), nullptr);
  }
  held.clear();
  EXPECT_EQ(held.Find(0), nullptr);
}

}  // namespace
}  // namespace kestrix
