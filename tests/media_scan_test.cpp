// The media scan on real folder trees.

#include "packing/media_scan.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace kestrix {
namespace {

using testing::TempFolder;
using testing::WriteFile;

// The names of a folder in the order the system lists them.
std::vector<std::string> ListingOrder(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

struct ScanResult {
  std::vector<std::string> relative_paths;
  std::vector<std::string> full_paths;
  std::vector<std::string> errors;
};

ScanResult Scan(const std::string& root_text, std::optional<FileIdentity> excluded = {}) {
  std::vector<ScanRecord> records;
  ScanResult result;
  ScanContext context;
  context.ScanList = &records;
  const std::string root = root_text + "/";
  context.RootPrefixLength = root.size();
  context.excluded_file = excluded;
  context.log_error = [&](const std::string& line) { result.errors.push_back(line); };
  FileSearch(root, "*.*", Recurse::kYes, context);
  for (const ScanRecord& record : records) {
    result.relative_paths.push_back(record.relative_path);
    result.full_paths.push_back(record.full_path);
  }
  return result;
}

TEST(MediaScanTest, FilesComeBeforeSubfoldersInListingOrder) {
  TempFolder temp;
  const std::string root = temp / "media";
  // Many names, so that the subfolder lands among the files in the listing.
  for (const char* name : {"a", "b", "m.png", "z.wav", "0"}) WriteFile(root + "/" + name, name);
  WriteFile(root + "/s/c", "c");
  WriteFile(root + "/s/deeper/d.png", "d");
  WriteFile(root + "/t/e", "e");

  std::vector<std::string> expected;
  std::vector<std::string> folders;
  for (const std::string& name : ListingOrder(root)) {
    (std::filesystem::is_directory(root + "/" + name) ? folders : expected).push_back(name);
  }
  for (const std::string& folder : folders) {
    if (folder == "s") {
      expected.insert(expected.end(), {"s/c", "s/deeper/d.png"});
    } else {
      expected.push_back("t/e");
    }
  }
  const ScanResult result = Scan(root);
  EXPECT_EQ(result.relative_paths, expected);
  EXPECT_EQ(result.full_paths.front(), root + "/" + expected.front());
}

TEST(MediaScanTest, RootWithTrailingDelimiterKeepsBothInFullPathsOnly) {
  TempFolder temp;
  WriteFile(temp / "media/s/c.png", "c");
  const ScanResult result = Scan(temp / "media/");
  EXPECT_EQ(result.relative_paths, std::vector<std::string>{"s/c.png"});
  EXPECT_EQ(result.full_paths, std::vector<std::string>{temp / "media//s/c.png"});
}

TEST(MediaScanTest, CompanionNamesGetNoRecord) {
  const std::pair<const char*, bool> cases[] = {
      {"hero.atlas", true},         {"HERO.Atlas", true},          {"hero subimages.txt", true},
      {"Hero SubImages.TXT", true}, {".atlas", true},              {" subimages.txt", true},
      {"herosubimages.txt", false}, {"hero_subimages.txt", false}, {"hero.atlas.bak", false},
      {"atlas", false},             {"subimages.txt", false},      {"hero.png", false},
  };
  TempFolder temp;
  std::vector<std::string> expected;
  for (const auto& [name, companion] : cases) {
    EXPECT_EQ(IsCompanionName(name), companion) << name;
    WriteFile(temp / "media" + "/" + name, "x");
  }
  for (const std::string& name : ListingOrder(temp / "media")) {
    if (!IsCompanionName(name)) expected.push_back(name);
  }
  EXPECT_EQ(Scan(temp / "media").relative_paths, expected);
}

TEST(MediaScanTest, HiddenFilesCountHiddenFoldersDoNot) {
  TempFolder temp;
  WriteFile(temp / "media/.hidden.png", "h");
  WriteFile(temp / "media/.git/config", "c");
  WriteFile(temp / "media/.cache/deep/x.png", "x");
  EXPECT_EQ(Scan(temp / "media").relative_paths, std::vector<std::string>{".hidden.png"});
}

TEST(MediaScanTest, EntriesThatAreNeitherFilesNorFoldersArePassedOver) {
  TempFolder temp;
  const std::string root = temp / "media";
  WriteFile(root + "/real.png", "r");
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink("nowhere", (root + "/broken").c_str()), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = root + "/sock";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A link to a file is a file.
  ASSERT_EQ(symlink("real.png", (root + "/alias.png").c_str()), 0);
  const ScanResult result = Scan(root);
  close(sock);
  std::vector<std::string> sorted = result.relative_paths;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"alias.png", "real.png"}));
}

TEST(MediaScanTest, LinksToFoldersAreFollowedButNeverBackIntoTheirOwnPath) {
  TempFolder temp;
  const std::string root = temp / "media";
  WriteFile(root + "/a/x.png", "x");
  WriteFile(temp / "elsewhere/y.png", "y");
  ASSERT_EQ(symlink("..", (root + "/a/up").c_str()), 0);          // back to media
  ASSERT_EQ(symlink(".", (root + "/a/self").c_str()), 0);         // to itself
  ASSERT_EQ(symlink("../elsewhere", (root + "/b").c_str()), 0);   // outside the tree
  std::vector<std::string> paths = Scan(root).relative_paths;
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a/x.png", "b/y.png"}));
}

TEST(MediaScanTest, PathsTheManifestCannotHoldAreReportedAndPassedOver) {
  TempFolder temp;
  const std::string root = temp / "me,dia";  // a comma in the root is harmless
  WriteFile(root + "/a,b.png", "1");
  WriteFile(root + "/back\\slash.png", "2");
  WriteFile(root + "/dir,x/c.png", "3");
  WriteFile(root + "/ok name \xC3\xA9.png", "4");
  const ScanResult result = Scan(root);
  EXPECT_EQ(result.relative_paths, std::vector<std::string>{"ok name \xC3\xA9.png"});
  std::vector<std::string> errors = result.errors;
  std::sort(errors.begin(), errors.end());
  const std::vector<std::string> expected = {
      "Passed over a,b.png: a comma or backslash cannot be stored in the container",
      "Passed over back\\slash.png: a comma or backslash cannot be stored in the container",
      "Passed over dir,x/c.png: a comma or backslash cannot be stored in the container"};
  EXPECT_EQ(errors, expected);
}

TEST(MediaScanTest, EmptyMissingAndExcludedGiveNoRecords) {
  TempFolder temp;
  EXPECT_TRUE(Scan(temp / "missing").relative_paths.empty());
  std::filesystem::create_directories(temp / "empty/only/folders");
  EXPECT_TRUE(Scan(temp / "empty").relative_paths.empty());
  WriteFile(temp / "media/out.wad", "old container");
  WriteFile(temp / "media/a.png", "a");
  EXPECT_EQ(Scan(temp / "media", IdentityOf(temp / "media/out.wad")).relative_paths,
            std::vector<std::string>{"a.png"});
}

}  // namespace
}  // namespace kestrix
