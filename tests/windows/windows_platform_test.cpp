// SPDX-License-Identifier: MIT
// The Windows platform layer on its own: wide-character and long paths, the
// atomic replace, the work folder lock, the program folder, the module loader
// and the names that extraction must refuse on this system.

#include "platform/confined_folder.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "archive/compression_module_loader.hpp"
#include "platform/atomic_file.hpp"
#include "platform/byte_source.hpp"
#include "platform/confined_folder.hpp"
#include "platform/directory_listing.hpp"
#include "platform/failure.hpp"
#include "platform/folder_lock.hpp"
#include "platform/private_folder.hpp"
#include "platform/program_folder.hpp"
#include "platform/temporary_folder.hpp"
#include "platform/windows/wide_path.hpp"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// Removes a folder tree through the wide-character calls, long paths and
// read-only files included.
void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring inner = path + L"\\" + name;
      SetFileAttributesW(inner.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(inner);
      } else {
        DeleteFileW(inner.c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}

// A fresh folder under the temporary folder, removed with all it holds.
class TempFolder {
 public:
  TempFolder() {
    static int counter = 0;
    path_ = TemporaryFolder() + "\\kxwin-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount()) + "-" + std::to_string(counter++);
    fs::create_directories(fs::path(WidePath(path_)));
  }
  ~TempFolder() { RemoveTree(WidePath(path_)); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(fs::path(WidePath(path)), std::ios::binary);
  file << bytes;
  ASSERT_TRUE(file.good()) << path;
}

std::string ReadWhole(const std::string& path) {
  const auto source = OpenFileByteSource(path);
  std::string bytes(static_cast<size_t>(source->Size()), '\0');
  source->ReadAt(0, bytes.data(), bytes.size());
  return bytes;
}

TEST(WidePath, MakesWholeLongPathsWithBackslashes) {
  const std::wstring wide = WidePath("C:/games/media/../héro.png");
  EXPECT_EQ(wide, L"\\\\?\\C:\\games\\h\u00e9ro.png");
  EXPECT_EQ(WidePath("\\\\server\\share\\a.png"), L"\\\\?\\UNC\\server\\share\\a.png");
  EXPECT_EQ(Narrow(Widen("日本/héro")), "日本/héro");
}

TEST(Files, NamesOutsideAsciiAndPathsBeyond260Characters) {
  TempFolder temp;
  std::string folder = temp.path();
  while (folder.size() < 300) folder += "\\" + std::string(40, 'd');
  ASSERT_TRUE(fs::create_directories(fs::path(WidePath(folder))));
  const std::string file = folder + "\\日本 héro.png";
  {
    AtomicFile atomic(file);
    ASSERT_TRUE(atomic.Write("pixels", 6));
    atomic.Commit();
  }
  EXPECT_EQ(ReadWhole(file), "pixels");
  const OpenFolder open = OpenFolder::At(nullptr, folder);
  ASSERT_TRUE(open.is_open()) << open.error();
  std::vector<DirectoryEntry> entries;
  EXPECT_EQ(ListFolder(open, entries), 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "日本 héro.png");
  EXPECT_EQ(entries[0].identity, IdentityOf(file));
}

TEST(DirectoryListing, AttributeFlagsAndOrder) {
  TempFolder temp;
  for (const char* name : {"b.png", "A.png", "C.png", "_x.png", "hidden.png", "system.png"}) {
    WriteFile(temp.path() + "\\" + name, "x");
  }
  for (const char* name : {"folder", "hidden folder", "system folder"}) {
    fs::create_directory(fs::path(WidePath(temp.path() + "\\" + name)));
  }
  const auto set = [&](const char* name, DWORD flag) {
    ASSERT_TRUE(SetFileAttributesW(WidePath(temp.path() + "\\" + name).c_str(), flag));
  };
  set("hidden.png", FILE_ATTRIBUTE_HIDDEN);
  set("system.png", FILE_ATTRIBUTE_SYSTEM);
  set("hidden folder", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY);
  set("system folder", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY);

  const OpenFolder open = OpenFolder::At(nullptr, temp.path() + "/");
  ASSERT_TRUE(open.is_open()) << open.error();
  std::vector<DirectoryEntry> entries;
  EXPECT_EQ(ListFolder(open, entries), 0);
  std::vector<std::string> listed;
  for (const DirectoryEntry& entry : entries) {
    std::string flags;
    if (entry.attributes & kAttributeDirectory) flags += "d";
    if (entry.attributes & kAttributeHidden) flags += "h";
    if (entry.attributes & kAttributeSystem) flags += "s";
    listed.push_back(entry.name + ":" + flags);
  }
  // Names are ordered after upper-casing ASCII letters, so "_" (0x5F) comes
  // after every letter. A system file is read like any other, so only
  // folders carry that flag.
  const std::vector<std::string> expected = {"A.png:", "b.png:", "C.png:", "folder:d", "hidden folder:dh",
                                             "hidden.png:h", "system folder:ds", "system.png:", "_x.png:"};
  EXPECT_EQ(listed, expected);

  // A folder opened by name inside another is the one listed there, and
  // ".." leads back.
  const OpenFolder inner = OpenFolder::At(&open, "hidden folder");
  ASSERT_TRUE(inner.is_open());
  EXPECT_EQ(inner.identity(), entries[4].identity);
  EXPECT_EQ(OpenFolder::At(&inner, "..").identity(), open.identity());
  EXPECT_EQ(OpenFolder::At(&open, "b.png").error(), ENOTDIR);
  EXPECT_EQ(OpenFolder::At(&open, "missing").error(), ENOENT);
}

TEST(AtomicFile, ReplacesAnExistingFileAndRefusesAReadOnlyOne) {
  TempFolder temp;
  const std::string target = temp.path() + "/out.wad";
  WriteFile(target, "old");
  {
    AtomicFile atomic(target);
    ASSERT_TRUE(atomic.Write("new", 3));
    EXPECT_EQ(ReadWhole(target), "old");
    atomic.Commit();
  }
  EXPECT_EQ(ReadWhole(target), "new");
  {
    AtomicFile abandoned(target);
    ASSERT_TRUE(abandoned.Write("lost", 4));
  }
  EXPECT_EQ(ReadWhole(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(WidePath(temp.path()))), fs::directory_iterator()), 1);
  ASSERT_TRUE(SetFileAttributesW(WidePath(target).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_THROW(AtomicFile{target}, Failure);
  SetFileAttributesW(WidePath(target).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The same bytes keep the target (only its time is new); other bytes replace
// it, also while another handle reads it, as the old container's reader does.
TEST(AtomicFile, KeepsATargetWithTheSameBytesAndReplacesOneWithOthers) {
  TempFolder temp;
  const std::string target = temp.path() + "/out.wad";
  const std::string old_bytes(3 * AtomicFile::kBufferSize + 7, 'o');
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "same" : "other");
    WriteFile(target, old_bytes);
    HANDLE reader = CreateFileW(WidePath(target).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    FILETIME before{};
    GetFileTime(reader, nullptr, nullptr, &before);
    const std::string bytes = same ? old_bytes : old_bytes.substr(0, old_bytes.size() - 1) + "n";
    {
      AtomicFile atomic(target);
      atomic.KeepIfUnchanged();
      ASSERT_TRUE(atomic.Write(bytes.data(), bytes.size()));
      CloseHandle(reader);  // let go before the commit, as a run does
      Sleep(20);
      atomic.Commit();
      EXPECT_EQ(atomic.kept(), same);
    }
    EXPECT_TRUE(ReadWhole(target) == bytes);
    HANDLE after_handle = CreateFileW(WidePath(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    FILETIME after{};
    GetFileTime(after_handle, nullptr, nullptr, &after);
    CloseHandle(after_handle);
    EXPECT_GT(CompareFileTime(&after, &before), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(WidePath(temp.path()))), fs::directory_iterator()), 1);
  }
}

// The end of a file written first: the system's positioned writes and reads
// put the body where the head leaves room, move it when the head turns out
// larger or smaller (the file cut to its length), and compare it with a
// target of the same bytes, which is then kept.
TEST(AtomicFile, BodyWrittenFirstEndsAfterItsHead) {
  TempFolder temp;
  const std::string target = temp.path() + "/out.wad";
  std::string body(2 * AtomicFile::kBufferSize + 11, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  const std::string head = "the head, 24 bytes long.";
  struct Case {
    const char* what;
    bool target_has_the_bytes;
    size_t expected_head;
    bool kept;
  };
  for (const Case c : {Case{"head larger", false, 5, false}, Case{"head smaller", false, 300000, false},
                       Case{"the target's bytes", true, 24, true}}) {
    SCOPED_TRACE(c.what);
    WriteFile(target, c.target_has_the_bytes ? head + body : std::string("old"));
    AtomicFile atomic(target);
    atomic.KeepIfUnchanged();
    atomic.WriteBodyFirst(c.expected_head);
    ASSERT_TRUE(atomic.Write(body.data(), body.size()));
    atomic.BeginHead(head.size());
    ASSERT_TRUE(atomic.Write(head.data(), head.size()));
    atomic.Commit();
    EXPECT_EQ(atomic.kept(), c.kept);
    EXPECT_TRUE(ReadWhole(target) == head + body);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(WidePath(temp.path()))), fs::directory_iterator()), 1);
  }
}

TEST(FolderLock, OneHolderPerFolderUnderAnySpelling) {
  TempFolder temp;
  {
    FolderLock lock(temp.path());
    std::string other = temp.path() + "\\";
    for (char& c : other) {
      if (c == '\\') c = '/';
    }
    try {
      FolderLock second(other);
      ADD_FAILURE() << "a second lock was granted";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), "The work folder " + other + " is in use by another run");
    }
  }
  FolderLock again(temp.path());
  EXPECT_THROW(FolderLock(temp.path() + "\\missing"), Failure);
}

TEST(ProgramFolder, IsTheFolderOfTheProgramWithABackslash) {
  const std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '\\');
  EXPECT_TRUE(fs::exists(fs::path(WidePath(folder + "windows_platform_tests.exe"))));
}

TEST(CompressionModule, LoadsThePeModuleFromTheProgramFolder) {
  const std::string program_folder = KESTRIX_PROGRAM_DIR;
  CompressionModule module(program_folder + "/");
  ASSERT_EQ(module.status(), ModuleLoadStatus::kLoaded) << module.path_tried();
  EXPECT_EQ(module.path_tried(), program_folder + "\\stravo.dll");
  EXPECT_STREQ(module.entry_points().path(), "stravo.dll");
  EXPECT_GE(module.entry_points().version(), KX_MODULE_VERSION_MIN);

  // Not in the folder named: the bare name goes to the system's search
  // order, which starts with the program's own folder.
  TempFolder empty;
  CompressionModule bare(empty.path());
  EXPECT_EQ(bare.path_tried(), "stravo.dll");
  EXPECT_EQ(bare.status(), ModuleLoadStatus::kLoaded);
}

// Writes `bytes` to `relative` below `folder` as one staged set and commits it.
void StageOne(const ConfinedFolder& folder, const std::string& relative, const std::string& bytes,
              Overwrite overwrite) {
  StagedFiles staged(folder, overwrite);
  staged.AddFile(relative, [&](const StagedFiles::Sink& sink) { sink(bytes.data(), bytes.size()); });
  staged.Commit();
}

TEST(ConfinedFolder, RefusesNamesThatThisSystemReadsAsSomethingElse) {
  TempFolder temp;
  ConfinedFolder folder(temp.path());
  for (const char* name : {"CON", "nul.png", "com1.txt", "a:b.png", "x.", "x ", "a|b", "sub/LPT9"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(StageOne(folder, name, "x", Overwrite::kNo), Failure);
    EXPECT_EQ(folder.Inspect(name), PathKind::kBlocked);
  }
  StageOne(folder, "sub/héro.png", "x", Overwrite::kNo);
  EXPECT_EQ(folder.Inspect("sub/héro.png"), PathKind::kFile);
  EXPECT_EQ(folder.Inspect("sub"), PathKind::kFolder);
  EXPECT_THROW(StageOne(folder, "sub/héro.png", "y", Overwrite::kNo), Failure);
  EXPECT_EQ(ReadWhole(temp.path() + "/sub/héro.png"), "x");
  StageOne(folder, "sub/héro.png", "y", Overwrite::kYes);
  EXPECT_EQ(ReadWhole(temp.path() + "/sub/héro.png"), "y");
}

// A set that fails on its second file takes back the first one, the file it
// replaced and the folders made for it, and leaves no temporary file.
TEST(StagedFiles, FailureTakesBackTheWholeSet) {
  TempFolder temp;
  ConfinedFolder folder(temp.path());
  StageOne(folder, "kept.png", "old", Overwrite::kNo);
  {
    StagedFiles staged(folder, Overwrite::kYes);
    staged.AddFile("kept.png", [](const StagedFiles::Sink& sink) { sink("new", 3); });
    staged.AddFile("deep/er/new.png", [](const StagedFiles::Sink& sink) { sink("n", 1); });
    EXPECT_THROW(staged.AddFile("deep/CON", [](const StagedFiles::Sink&) {}), Failure);
  }
  EXPECT_EQ(ReadWhole(temp.path() + "/kept.png"), "old");
  EXPECT_EQ(folder.Inspect("deep"), PathKind::kMissing);
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(temp.path()))) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(RoomAt, SaysHowMuchAFolderAndAMissingOneBelowItCanTake) {
  TempFolder temp;
  for (const std::string& path : {temp.path(), temp.path() + "/missing/deeper"}) {
    SCOPED_TRACE(path);
    const FileSystemRoom room = RoomAt(path);
    EXPECT_NE(room.free_bytes, UINT64_MAX);
    EXPECT_GT(room.free_bytes, 0u);
    EXPECT_GE(room.block_size, 512u);
  }
}

// A private folder is made fresh, removed with what it holds, and removes
// what a killed run left (a process that is gone, a folder nobody holds), but
// not a folder that is still held open. No process has an odd id here.
TEST(PrivateFolder, RemovesWhatKilledRunsLeftAndItself) {
  TempFolder temp;
  const std::string left = temp.path() + "/kvq-4000001-abcdef";
  const std::string held = temp.path() + "/kvq-4000003-abcdef";
  const std::string stranger = temp.path() + "/kvq-other";
  for (const std::string& path : {left, held, stranger}) fs::create_directories(fs::u8path(path + "/_kestrix"));
  HANDLE hold = CreateFileW(WidePath(held).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(hold, INVALID_HANDLE_VALUE);
  std::string made;
  {
    PrivateFolder folder(temp.path() + "/work", "kvq-");
    made = folder.path();
    EXPECT_TRUE(fs::is_directory(fs::u8path(made)));
    PrivateFolder beside(temp.path(), "kvq-");
    EXPECT_FALSE(fs::exists(fs::u8path(left)));
    EXPECT_TRUE(fs::exists(fs::u8path(held)));
    EXPECT_TRUE(fs::exists(fs::u8path(stranger)));
    std::ofstream(fs::u8path(made + "/file")) << "x";
  }
  CloseHandle(hold);
  EXPECT_FALSE(fs::exists(fs::u8path(made)));
  EXPECT_FALSE(fs::exists(fs::u8path(temp.path() + "/work")));
  EXPECT_EQ(PrivateFolderOwner("kvq-123-abcdef", "kvq-"), 123);
  EXPECT_EQ(PrivateFolderOwner("kvq-12x-abcdef", "kvq-"), 0);
}

}  // namespace
}  // namespace kestrix
