// SPDX-License-Identifier: MIT
// The archive component's own messages, with the real compression module.

#include "archive/archive_component.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace kestrix {
namespace {

using testing::ProgramDir;
using testing::TempFolder;
using testing::WriteFile;

struct Recorded {
  std::vector<std::pair<MessageKind, std::string>> messages;
  // The callback holds this, so a Recorded must stay where it was built. messages is declared
  // first and therefore exists before zip can report and outlives it.
  ArchiveComponent zip{[this](MessageKind kind, const std::string& text) {
    messages.emplace_back(kind, text);
  }};
  Recorded() { zip.SetDllDirectory(ProgramDir()); }
};

TEST(ArchiveComponentTest, NamingAnArchiveReadsAnExistingOneOrReportsIt) {
  TempFolder temp;
  Recorded r;
  r.zip.SetZipFileName(temp / "none.zip");
  // A name with no file behind it counts as size 0 and is no error; the empty message list below
  // confirms it.
  EXPECT_EQ(r.zip.ZipFileSize(), 0u);
  WriteFile(temp / "a.png", "a");
  r.zip.FSpecArgs() = {temp / "a.png"};
  EXPECT_EQ(r.zip.Add(), 0);
  const uint32_t size = r.zip.ZipFileSize();
  EXPECT_EQ(size, std::filesystem::file_size(temp / "none.zip"));
  EXPECT_TRUE(r.zip.FSpecArgs().empty());
  // Naming the same path again now finds a file, and must give the size Add left.
  r.zip.SetZipFileName(temp / "none.zip");
  EXPECT_EQ(r.zip.ZipFileSize(), size);
  EXPECT_TRUE(r.messages.empty());

  WriteFile(temp / "junk.zip", std::string(100, 'j'));
  r.zip.SetZipFileName(temp / "junk.zip");
  EXPECT_EQ(r.zip.ZipFileSize(), 0u);
  // Exactly one message, since all the steps before were silent.
  EXPECT_EQ(r.messages, (std::vector<std::pair<MessageKind, std::string>>{
                            {MessageKind::kError, "This archive is not a valid Zip archive"}}));
}

TEST(ArchiveComponentTest, AddIntoAMissingFolderIsReportedAndKeepsTheList) {
  TempFolder temp;
  Recorded r;
  WriteFile(temp / "a.png", "a");
  // The input exists and only the folder is missing, so the failure can come from the destination
  // alone.
  r.zip.SetZipFileName(temp / "gone/package.0");
  r.zip.FSpecArgs() = {temp / "a.png"};
  EXPECT_NE(r.zip.Add(), 0);
  EXPECT_EQ(r.messages, (std::vector<std::pair<MessageKind, std::string>>{
                            {MessageKind::kError, "Destination directory '" + temp / "gone/' must exist!"}}));
  // Unlike after a successful Add, the list keeps its one entry.
  EXPECT_EQ(r.zip.FSpecArgs().size(), 1u);
  EXPECT_EQ(r.zip.ZipFileSize(), 0u);
}

}  // namespace
}  // namespace kestrix
