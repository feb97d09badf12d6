// SPDX-License-Identifier: MIT
// The media scan on real folder trees.

#include "packing/media_scan.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/failure.hpp"
#include "support/test_support.hpp"

namespace kestrix {
namespace {

using testing::TempFolder;
using testing::WriteFile;

struct ScanResult {
  std::vector<std::string> relative_paths;
  std::vector<std::string> full_paths;
  std::vector<std::vector<std::string>> companions;
  std::vector<std::string> errors;
};

// Scans with the file at `excluded` (when given) as the output.
ScanResult Scan(const std::string& root_text, const std::string& excluded = "",
                const std::atomic<bool>* stop = nullptr) {
  ScanRecords records;
  ScanResult result;
  ScanContext context;
  context.ScanList = &records;
  const std::string root = root_text + "/";
  context.RootPrefixLength = root.size();
  if (!excluded.empty()) ExcludeFile(excluded, context);
  context.log_error = [&](const RunProblem& problem) { result.errors.push_back(ProblemText(problem)); };
  context.stop_requested = stop;
  FileSearch(root, "*.*", Recurse::kYes, context);
  for (const ScanRecord& record : records) {
    result.relative_paths.push_back(record.relative_path);
    result.full_paths.push_back(record.full_path);
    result.companions.push_back(record.companions);
  }
  return result;
}

std::string ScanFailure(const std::string& root_text) {
  try {
    Scan(root_text);
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "no failure";
}

using Names = std::vector<std::string>;

TEST(MediaScanTest, FilesComeBeforeSubfoldersInTheFixedOrder) {
  TempFolder temp;
  const std::string root = temp / "media";
  for (const char* name : {"b", "Z.wav", "_x", "a", "m.png", "0", "B.png"}) WriteFile(root + "/" + name, name);
  WriteFile(root + "/t/e", "e");
  WriteFile(root + "/S/deeper/d.png", "d");
  WriteFile(root + "/S/c", "c");
  const ScanResult result = Scan(root);
  // Upper-cased, "_" (0x5F) comes after the letters, as on the system's home
  // file system; compared as they stand it would come before "a".
  EXPECT_EQ(result.relative_paths,
            (Names{"0", "a", "b", "B.png", "m.png", "Z.wav", "_x", "S/c", "S/deeper/d.png", "t/e"}));
  EXPECT_EQ(result.full_paths.front(), root + "/0");
}

TEST(ListingOrderTest, UpperCasedThenRawBytes) {
  const std::pair<const char*, const char*> before[] = {
      {"a.png", "B.png"},       {"HERO.ATLAS", "hero.atlas"}, {"Hero", "hero"},
      {"a", "a.png"},           {"Z", "_"},                  {"z", "~"},
      {"zz", "\xC3\xA9"},     {"A", "a"},                  {"hero.png", "hero.PNGX"},
  };
  for (const auto& [first, second] : before) {
    EXPECT_TRUE(ListedBefore(first, second)) << first << " before " << second;
    EXPECT_FALSE(ListedBefore(second, first)) << second << " not before " << first;
  }
  EXPECT_FALSE(ListedBefore("same", "same"));
}

// The order is the same whatever order the files and folders were made in,
// on disk and on tmpfs.
TEST(ListingOrderTest, SameTreeSameRecordsWhateverTheCreationOrder) {
  const std::vector<std::string> files = {"sounds/jump.wav", "sounds/Hit.wav", "a.png",   "B.png",
                                          "sprites/hero.png", "Sprites2/x.png", "zeta",   "sounds/jump2.wav",
                                          "sprites/a/b.png",  "sprites/Z.png",  "_under"};
  TempFolder disk;
  std::vector<std::string> roots = {disk / "forward", disk / "backward"};
  std::unique_ptr<TempFolder> memory;
  if (std::filesystem::is_directory("/dev/shm")) {
    memory = std::make_unique<TempFolder>("/dev/shm");
    roots.push_back(*memory / "media");
  }
  for (size_t i = 0; i < roots.size(); ++i) {
    std::vector<std::string> order = files;
    if (i % 2 == 1) std::reverse(order.begin(), order.end());
    if (i == 2) std::rotate(order.begin(), order.begin() + 4, order.end());
    for (const std::string& file : order) WriteFile(roots[i] + "/" + file, file);
  }
  const ScanResult first = Scan(roots[0]);
  EXPECT_EQ(first.relative_paths,
            (Names{"a.png", "B.png", "zeta", "_under", "sounds/Hit.wav", "sounds/jump.wav", "sounds/jump2.wav",
                   "sprites/hero.png", "sprites/Z.png", "sprites/a/b.png", "Sprites2/x.png"}));
  for (size_t i = 1; i < roots.size(); ++i) EXPECT_EQ(Scan(roots[i]).relative_paths, first.relative_paths) << roots[i];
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
  for (const auto& [name, companion] : cases) {
    EXPECT_EQ(IsCompanionName(name), companion) << name;
    WriteFile(temp / "media" + "/" + name, "x");
  }
  EXPECT_EQ(Scan(temp / "media").relative_paths,
            (Names{"atlas", "hero.atlas.bak", "hero.png", "herosubimages.txt", "hero_subimages.txt", "subimages.txt"}));
}

// Which companions a media file gets: matched without regard to ASCII letter
// case; only regular files; the one of the exact name, else the first in the
// listing order, when a file system that tells case apart holds several.
TEST(MediaScanTest, CompanionsAreFoundIgnoringCaseAndOnlyAsRegularFiles) {
  struct Case {
    const char* label;
    Names files;  // beside the media file; "fifo:", "dir:" and "link:" make other kinds
    std::string media;
    Names companions;  // what its record names
    Names errors;
  };
  const std::string long_stem(250, 'l');
  const Case cases[] = {
      {"exact names", {"hero subimages.txt", "hero.atlas"}, "hero.png", {"hero subimages.txt", "hero.atlas"}, {}},
      {"other case", {"Hero SubImages.TXT", "HERO.Atlas"}, "hero.png", {"Hero SubImages.TXT", "HERO.Atlas"}, {}},
      {"media in upper case", {"knight.atlas"}, "Knight.png", {"knight.atlas"}, {}},
      {"the stem is trimmed and cut at the first dot", {"hero.atlas"}, " hero .sheet.png", {"hero.atlas"}, {}},
      {"two candidates, one exact", {"HERO.ATLAS", "hero.atlas"}, "hero.png", {"hero.atlas"},
       {"Passed over HERO.ATLAS: hero.atlas is the companion of hero.png, and names that differ only in letter case "
        "cannot both be packed"}},
      {"two candidates, none exact", {"Hero.Atlas", "HERO.ATLAS"}, "hero.png", {"HERO.ATLAS"},
       {"Passed over Hero.Atlas: HERO.ATLAS is the companion of hero.png, and names that differ only in letter case "
        "cannot both be packed"}},
      {"a FIFO", {"fifo:hero.atlas", "hero subimages.txt"}, "hero.png", {"hero subimages.txt"}, {}},
      {"a folder", {"dir:hero.atlas"}, "hero.png", {}, {}},
      {"a broken link", {"link:hero.atlas"}, "hero.png", {}, {"Passed over hero.atlas: the link leads nowhere"}},
      {"a name longer than the system allows", {}, long_stem + ".png", {}, {}},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    const std::string root = temp / "media";
    WriteFile(root + "/" + c.media, "media");
    for (const std::string& file : c.files) {
      const std::string kind = file.substr(0, file.find(':') + 1);
      const std::string path = root + "/" + file.substr(kind.size());
      if (kind == "fifo:") {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      } else if (kind == "dir:") {
        std::filesystem::create_directory(path);
      } else if (kind == "link:") {
        ASSERT_EQ(symlink("nowhere", path.c_str()), 0);
      } else {
        WriteFile(path, file);
      }
    }
    const ScanResult result = Scan(root);
    EXPECT_EQ(result.relative_paths, Names{c.media}) << c.label;
    EXPECT_EQ(result.companions, std::vector<Names>{c.companions}) << c.label;
    EXPECT_EQ(result.errors, c.errors) << c.label;
  }
}

// Media files whose stems differ only in letter case (or share one stem)
// ask for the same companion name: each takes the one of exactly its name,
// else one that no media file asks for by exactly its name; a line names only
// a companion that no package takes, once. Letters are folded as the home
// system folds them, beyond ASCII too.
TEST(MediaScanTest, CompanionsOfOneNameGoToEveryMediaFileThatAsks) {
  struct Case {
    const char* label;
    Names files;
    Names media;                   // the records, in order
    std::vector<Names> companions;  // each record's
    Names errors;
  };
  const Case cases[] = {
      {"two spellings, each with its own companion",
       {"Hero.png", "HERO.atlas", "hero.png", "hero.atlas"},
       {"Hero.png", "hero.png"},
       {{"HERO.atlas"}, {"hero.atlas"}},
       {}},
      {"media files of one stem share the exact one; the other is named once",
       {"hero.png", "hero.jpg", "hero.tga", "hero.atlas", "HERO.ATLAS"},
       {"hero.jpg", "hero.png", "hero.tga"},
       {{"hero.atlas"}, {"hero.atlas"}, {"hero.atlas"}},
       {"Passed over HERO.ATLAS: hero.atlas is the companion of hero.jpg, and names that differ only in letter case "
        "cannot both be packed"}},
      {"a Latin letter beyond ASCII", {"\xC3\x89.png", "\xC3\xA9.atlas"}, {"\xC3\x89.png"}, {{"\xC3\xA9.atlas"}}, {}},
      {"a Greek letter", {"\xCE\xA9mega.png", "\xCF\x89MEGA subimages.txt"},
       {"\xCE\xA9mega.png"}, {{"\xCF\x89MEGA subimages.txt"}}, {}},
      {"no one-letter capital of sharp s", {"stra\xC3\x9F" "e.png", "STRASSE.atlas"},
       {"stra\xC3\x9F" "e.png"}, {{}}, {}},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    const std::string root = temp / "media";
    for (const std::string& file : c.files) WriteFile(root + "/" + file, file);
    const ScanResult result = Scan(root);
    EXPECT_EQ(result.relative_paths, c.media) << c.label;
    EXPECT_EQ(result.companions, c.companions) << c.label;
    EXPECT_EQ(result.errors, c.errors) << c.label;
  }
}

// The scan hands its problems out as values: the exact path, however odd,
// and the reason apart, so that nobody has to cut a line at ": "; the text
// of the line shows every name escaped, so that a name cannot steer the
// terminal or the log.
TEST(MediaScanTest, ProblemsCarryTheExactPathAndShowItEscaped) {
  TempFolder temp;
  const std::string root = temp / "media";
  WriteFile(root + "/a: b/hero.png", "h");
  WriteFile(root + "/a: b/hero subimages.txt", "s");
  WriteFile(root + "/a: b/HERO SUBIMAGES.txt", "S");
  WriteFile(root + "/\x1B[2J\x1B[31mred,x.png", "e");
  WriteFile(root + "/\xE2\x80\xAEgnp,exe.png", "r");
  WriteFile(root + "/\x9B" "31m,latin.png", "l");
  ScanRecords records;
  ScanContext context;
  context.ScanList = &records;
  context.RootPrefixLength = root.size() + 1;
  std::vector<RunProblem> problems;
  context.log_error = [&](const RunProblem& problem) { problems.push_back(problem); };
  FileSearch(root + "/", "*.*", Recurse::kYes, context);
  const std::string comma = ": a comma or backslash cannot be stored in the container";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"\x1B[2J\x1B[31mred,x.png", "Passed over \\x1B[2J\\x1B[31mred,x.png" + comma},
      {"\x9B" "31m,latin.png", "Passed over \\x9B31m,latin.png" + comma},
      {"\xE2\x80\xAEgnp,exe.png", "Passed over \\xE2\\x80\\xAEgnp,exe.png" + comma},
      {"a: b/HERO SUBIMAGES.txt",
       "Passed over a: b/HERO SUBIMAGES.txt: a: b/hero subimages.txt is the companion of a: b/hero.png, and names "
       "that differ only in letter case cannot both be packed"},
  };
  ASSERT_EQ(problems.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(problems[i].kind, ProblemKind::kPassedOver) << i;
    EXPECT_EQ(problems[i].path, expected[i].first) << i;
    EXPECT_EQ(ProblemText(problems[i]), expected[i].second) << i;
  }
  EXPECT_EQ(problems.back().reason,
            "a: b/hero subimages.txt is the companion of a: b/hero.png, and names that differ only in letter case "
            "cannot both be packed");
}

// The output container is never packed, not as a media file, and not as a
// companion when it is named like one.
TEST(MediaScanTest, TheOutputIsNobodysCompanion) {
  TempFolder temp;
  const std::string root = temp / "media";
  WriteFile(root + "/hero.png", "png");
  WriteFile(root + "/hero.atlas", "the previous container");
  EXPECT_EQ(Scan(root, root + "/hero.atlas").companions, std::vector<Names>{{}});
  EXPECT_EQ(Scan(root).companions, std::vector<Names>{{"hero.atlas"}});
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
  EXPECT_EQ(result.relative_paths, (Names{"alias.png", "real.png"}));
  // A link that leads nowhere almost always leaves a game without a file.
  EXPECT_EQ(result.errors, Names{"Passed over broken: the link leads nowhere"});
}

// Links whose target is gone, that go round in a circle, or that lead
// through a file, are named; hidden ones (editors' lock files) are not.
TEST(MediaScanTest, LinksThatLeadNowhereAreNamed) {
  TempFolder temp;
  const std::string root = temp / "media";
  WriteFile(root + "/sprites/hero.png", "h");
  WriteFile(root + "/file.txt", "f");
  ASSERT_EQ(symlink("hero.png.old", (root + "/sprites/gone.png").c_str()), 0);
  ASSERT_EQ(symlink("round2", (root + "/round1").c_str()), 0);
  ASSERT_EQ(symlink("round1", (root + "/round2").c_str()), 0);
  ASSERT_EQ(symlink("file.txt/inside", (root + "/through").c_str()), 0);
  ASSERT_EQ(symlink("user@host.1234", (root + "/.#hero.txt").c_str()), 0);
  ASSERT_EQ(symlink("missing\nfolder", (root + "/odd\nlink").c_str()), 0);
  const ScanResult result = Scan(root);
  EXPECT_EQ(result.relative_paths, (Names{"file.txt", "sprites/hero.png"}));
  EXPECT_EQ(result.errors, (Names{"Passed over odd\\x0Alink: the link leads nowhere",
                                  "Passed over round1: the link leads nowhere",
                                  "Passed over round2: the link leads nowhere",
                                  "Passed over through: the link leads nowhere",
                                  "Passed over sprites/gone.png: the link leads nowhere"}));
}

TEST(MediaScanTest, LinksToFoldersAreFollowedButNeverBackIntoTheirOwnPath) {
  TempFolder temp;
  const std::string root = temp / "media";
  WriteFile(root + "/a/x.png", "x");
  WriteFile(temp / "elsewhere/y.png", "y");
  ASSERT_EQ(symlink("..", (root + "/a/up").c_str()), 0);          // back to media
  ASSERT_EQ(symlink(".", (root + "/a/self").c_str()), 0);         // to itself
  ASSERT_EQ(symlink("../elsewhere", (root + "/b").c_str()), 0);   // outside the tree
  const ScanResult result = Scan(root);
  EXPECT_EQ(result.relative_paths, (Names{"a/x.png", "b/y.png"}));
  EXPECT_TRUE(result.errors.empty());
}

TEST(MediaScanTest, PathsTheManifestCannotHoldAreReportedAndPassedOver) {
  TempFolder temp;
  const std::string root = temp / "me,dia";  // a comma in the root is harmless
  WriteFile(root + "/a,b.png", "1");
  WriteFile(root + "/back\\slash.png", "2");
  WriteFile(root + "/dir,x/c.png", "3");
  WriteFile(root + "/ok name \xC3\xA9.png", "4");
  // A reader that splits the manifest into lines would take these apart.
  WriteFile(root + "/line\nfeed.png", "5");
  WriteFile(root + "/carriage\rreturn.png", "6");
  WriteFile(root + "/both\n,\\.png", "7");
  WriteFile(root + "/dir\nname/d.png", "8");
  const ScanResult result = Scan(root);
  EXPECT_EQ(result.relative_paths, std::vector<std::string>{"ok name \xC3\xA9.png"});
  const std::vector<std::string>& errors = result.errors;
  const std::vector<std::string> expected = {
      "Passed over a,b.png: a comma or backslash cannot be stored in the container",
      // A backslash in a name is doubled, as "\\x0A" is not a line break.
      "Passed over back\\\\slash.png: a comma or backslash cannot be stored in the container",
      "Passed over both\\x0A,\\\\.png: a line break cannot be stored in the container",
      "Passed over carriage\\x0Dreturn.png: a line break cannot be stored in the container",
      "Passed over line\\x0Afeed.png: a line break cannot be stored in the container",
      "Passed over dir\\x0Aname/d.png: a line break cannot be stored in the container",
      "Passed over dir,x/c.png: a comma or backslash cannot be stored in the container"};
  EXPECT_EQ(errors, expected);
}

TEST(MediaScanTest, EmptyAndExcludedGiveNoRecords) {
  TempFolder temp;
  std::filesystem::create_directories(temp / "empty/only/folders");
  EXPECT_TRUE(Scan(temp / "empty").relative_paths.empty());
  WriteFile(temp / "media/out.wad", "old container");
  WriteFile(temp / "media/a.png", "a");
  EXPECT_EQ(Scan(temp / "media", temp / "media/out.wad").relative_paths, std::vector<std::string>{"a.png"});
}

// The output is left out under every name a folder lists it by: its own in
// a linked folder, a link to it, and a second hard link. (The scan reads the
// attributes only of files that may be it.)
TEST(MediaScanTest, TheOutputIsLeftOutUnderEveryName) {
  TempFolder temp;
  WriteFile(temp / "media/a.png", "a");
  WriteFile(temp / "out/out.wad", "old container");
  std::filesystem::create_directory_symlink(temp / "out", temp / "media/linked");
  EXPECT_EQ(Scan(temp / "media", temp / "out/out.wad").relative_paths, Names{"a.png"});
  std::filesystem::create_symlink(temp / "out/out.wad", temp / "link.wad");
  EXPECT_EQ(Scan(temp / "media", temp / "link.wad").relative_paths, Names{"a.png"});
  std::filesystem::create_hard_link(temp / "out/out.wad", temp / "media/copy.png");
  EXPECT_EQ(Scan(temp / "media", temp / "out/out.wad").relative_paths, Names{"a.png"});
  EXPECT_EQ(Scan(temp / "media").relative_paths, (Names{"a.png", "copy.png", "linked/out.wad"}));
}

// A root that cannot be scanned fails the scan instead of giving an empty
// container. (Folders that cannot be read by their owner are covered by the
// command-line cases, which run the program as an unprivileged user.)
TEST(MediaScanTest, ARootThatIsMissingOrNoFolderFails) {
  TempFolder temp;
  WriteFile(temp / "file", "x");
  EXPECT_EQ(ScanFailure(temp / "missing"), "The media folder " + (temp / "missing") + " does not exist");
  EXPECT_EQ(ScanFailure(temp / "file"), "The media folder " + (temp / "file") + " is not a folder");
  ASSERT_EQ(symlink("nowhere", (temp / "broken").c_str()), 0);
  EXPECT_EQ(ScanFailure(temp / "broken"), "The media folder " + (temp / "broken") + " does not exist");
}

// A folder that links also reach is packed under every path, the real one
// included, as a game may load the file by any of them.
TEST(MediaScanTest, AFolderReachedByManyPathsGetsRecordsUnderEach) {
  TempFolder temp;
  const std::string root = temp / "media";
  WriteFile(root + "/vis/y.png", "y");
  ASSERT_EQ(symlink("vis", (root + "/linkdir").c_str()), 0);
  ASSERT_EQ(symlink("../vis", (root + "/vis/sub").c_str()), 0);  // back into its own path
  const ScanResult result = Scan(root);
  EXPECT_EQ(result.relative_paths, (Names{"linkdir/y.png", "vis/y.png"}));
  EXPECT_TRUE(result.errors.empty());
}

// A store of levels each linking twice to the next: 2^levels paths to the
// bottom file.
std::string MultiplyingTree(const TempFolder& temp, int levels) {
  const std::string root = temp / "media";
  WriteFile(temp / ("store/l" + std::to_string(levels)) + "/x.png", "x");
  std::filesystem::create_directories(root);
  for (int level = 0; level < levels; ++level) {
    const std::string folder = level == 0 ? root : temp / ("store/l" + std::to_string(level));
    std::filesystem::create_directories(folder);
    const std::string target = temp / ("store/l" + std::to_string(level + 1));
    for (const char* name : {"a", "b"}) EXPECT_EQ(symlink(target.c_str(), (folder + "/" + name).c_str()), 0);
  }
  return root;
}

TEST(MediaScanTest, ATreeThatMultipliesItselfPacksEveryPathWhileItFits) {
  TempFolder temp;
  const ScanResult result = Scan(MultiplyingTree(temp, 4));
  ASSERT_EQ(result.relative_paths.size(), 16u);
  EXPECT_EQ(result.relative_paths.front(), "a/a/a/a/x.png");
  EXPECT_EQ(result.relative_paths[5], "a/b/a/b/x.png");
  EXPECT_EQ(result.relative_paths.back(), "b/b/b/b/x.png");
  EXPECT_TRUE(result.errors.empty());
}

// Past what a container can hold the scan ends with one error, before
// anything is compressed; here with a container that holds little, where a
// real one needs millions of paths.
TEST(MediaScanTest, ATreeThatMultipliesPastAContainerEndsTheScan) {
  TempFolder temp;
  const std::string root = MultiplyingTree(temp, 30);
  ScanRecords records;
  ScanContext context;
  context.ScanList = &records;
  context.RootPrefixLength = root.size() + 1;
  context.capacity = 64 << 10;
  try {
    FileSearch(root + "/", "*.*", Recurse::kYes, context);
    ADD_FAILURE() << "the scan went on";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "The media folder " + root + " holds more files than a container can hold: after 607 files its "
              "manifest or its packages pass 65536 bytes (a folder that links to another along several paths "
              "is packed under each)");
  }
  EXPECT_LT(records.size(), 607u);
  // The count that finds it keeps no record.
  EXPECT_EQ(records.size(), 0u);
}

// With confinement a link that leads outside the media folder is passed over
// with a line, wherever it stands and whatever it leads to; links inside stay.
// Entries left out without a line are named on the side, with the reason.
TEST(MediaScanTest, ConfinedLinksAndEntriesLeftOut) {
  TempFolder temp;
  const std::string root = temp / "media";
  WriteFile(root + "/a/x.png", "x");
  WriteFile(root + "/a/x.atlas", "atlas");
  WriteFile(temp / "outside/secret.png", "s");
  WriteFile(temp / "outside/y.atlas", "outside atlas");
  WriteFile(root + "/.cache/c.png", "c");
  WriteFile(root + "/skip.psd", "p");
  ASSERT_EQ(symlink("../../outside/y.atlas", (root + "/a/y.atlas").c_str()), 0);  // a companion
  WriteFile(root + "/a/y.png", "y");
  ASSERT_EQ(symlink("../outside/secret.png", (root + "/key.png").c_str()), 0);
  ASSERT_EQ(symlink("../outside", (root + "/shared").c_str()), 0);
  ASSERT_EQ(symlink("a", (root + "/alias").c_str()), 0);
  ASSERT_EQ(symlink("..", (root + "/a/up").c_str()), 0);
  ScanRecords records;
  ScanContext context;
  context.ScanList = &records;
  context.RootPrefixLength = root.size() + 1;
  context.confine = true;
  context.exclude_patterns = {"*.psd"};
  std::vector<std::string> errors;
  std::vector<std::string> left_out;
  context.log_error = [&](const RunProblem& problem) { errors.push_back(ProblemText(problem)); };
  context.log_left_out = [&](const std::string& line) { left_out.push_back(line); };
  FileSearch(root + "/", "*.*", Recurse::kYes, context);
  std::vector<std::string> paths;
  std::vector<std::vector<std::string>> companions;
  for (const ScanRecord& record : records) {
    paths.push_back(record.relative_path);
    companions.push_back(record.companions);
  }
  EXPECT_EQ(paths, (Names{"a/x.png", "a/y.png", "alias/x.png", "alias/y.png"}));
  EXPECT_EQ(companions, (std::vector<Names>{{"x.atlas"}, {}, {"x.atlas"}, {}}));
  EXPECT_EQ(errors, (Names{"Passed over key.png: the link leads outside the media folder",
                           "Passed over shared/: the link leads outside the media folder",
                           "Passed over a/y.atlas: the link leads outside the media folder",
                           "Passed over alias/y.atlas: the link leads outside the media folder"}));
  EXPECT_EQ(left_out, (Names{"skip.psd (excluded)", ".cache/ (hidden folder)",
                             "a/up/ (a link back to a folder above it)",
                             "alias/up/ (a link back to a folder above it)"}));
}

// A run's own files are nobody's media: the temporary files of its output,
// live or left by a killed run, and its work folder; so are the temporary
// files of other runs (another output's, one not beside the output).
TEST(MediaScanTest, TheRunsOwnFilesAreNeverScanned) {
  TempFolder temp;
  const std::string root = temp / "media";
  WriteFile(root + "/a.png", "a");
  WriteFile(root + "/out.wad.kx123-4.tmp", "left by a killed run");
  WriteFile(root + "/out.wad.kx99999-0.tmp", "a live run's");
  WriteFile(root + "/other.wad.kx1-2.tmp", "not this output's");
  WriteFile(root + "/sub/out.wad.kx5-6.tmp", "not beside the output");
  WriteFile(root + "/sub/out.wad.kx5-6.tmp.png", "only alike");
  WriteFile(root + "/work/package.0", "a package");
  ScanRecords records;
  ScanContext context;
  context.ScanList = &records;
  context.RootPrefixLength = root.size() + 1;
  ExcludeFile(root + "/out.wad", context);
  ExcludeRunFiles(root + "/out.wad", root + "/work", context);
  FileSearch(root + "/", "*.*", Recurse::kYes, context);
  std::vector<std::string> paths;
  for (const ScanRecord& record : records) paths.push_back(record.relative_path);
  EXPECT_EQ(paths, (Names{"a.png", "sub/out.wad.kx5-6.tmp.png"}));
}

// What a package's add reads is opened relative to the media folder: at any
// depth, and with confinement only where nothing on the way leads outside it,
// also through links that lead to other folders of the tree, with absolute
// targets or ".." in them. The deep paths are longer than the system opens in
// one call, so they are walked a name at a time, links and ".." included.
TEST(OpenFileBelowTest, OpensInsideAndRefusesWhatLeadsOutside) {
  TempFolder temp;
  const std::string root = temp / "media";
  WriteFile(root + "/a/x.png", "x");
  WriteFile(temp / "outside/secret.png", "s");
  const std::string resolved_root = ResolvedPath(root);
  const std::string resolved_outside = ResolvedPath(temp / "outside");
  const auto link = [&root](const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (root + "/" + name).c_str()), 0) << name;
  };
  link("a/x.png", "in.png");
  link("../a/x.png", "a/up.png");
  link("..", "a/top");
  link("../outside/secret.png", "out.png");
  link(resolved_root + "/a/x.png", "absolute_in.png");
  link(resolved_outside + "/secret.png", "absolute_out.png");
  link("../../outside", "a/shared");
  link("loop.png", "loop.png");
  // 2,100 folders deep: 4,200 bytes of path below the root.
  std::string deep;
  {
    int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    const auto up = [](int levels) {
      std::string text;
      for (int level = 0; level < levels; ++level) text += "../";
      return text;
    };
    for (int level = 0; level < 2100; ++level) {
      if (level == 800) {
        // Links back to the root from half-way down, which "mid" at the
        // bottom leads to.
        ASSERT_EQ(symlinkat((up(800) + "a/x.png").c_str(), folder, "back.png"), 0);
        ASSERT_EQ(symlinkat((up(801) + "outside/secret.png").c_str(), folder, "away.png"), 0);
      }
      ASSERT_EQ(mkdirat(folder, "d", 0755), 0);
      const int next = openat(folder, "d", O_RDONLY | O_DIRECTORY);
      close(folder);
      folder = next;
      deep += "d/";
    }
    const int file = openat(folder, "deep.png", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(file, "deep", 4), 4);
    close(file);
    ASSERT_EQ(symlinkat(up(1300).c_str(), folder, "mid"), 0);
    close(folder);
  }
  struct Case {
    std::string relative;
    std::string confined;  // the bytes read, or the error of the open
    std::string followed;
  };
  const std::string outside = "Invalid cross-device link";
  const Case cases[] = {
      {"a/x.png", "x", "x"},
      {"in.png", "x", "x"},
      {"a/up.png", "x", "x"},
      {"a/top/a/top/in.png", "x", "x"},
      {"absolute_in.png", "x", "x"},
      {"out.png", outside, "s"},
      {"absolute_out.png", outside, "s"},
      {"a/shared/secret.png", outside, "s"},
      // ".." after a link leaves the folder it led to: here the media folder.
      {"a/top/../media/a/x.png", outside, "x"},
      {"loop.png", "Too many levels of symbolic links", "Too many levels of symbolic links"},
      {"a/none.png", "No such file or directory", "No such file or directory"},
      {deep + "deep.png", "deep", "deep"},
      {deep + "mid/back.png", "x", "x"},
      {deep + "mid/away.png", outside, "s"},
  };
  const OpenFolder folder = OpenFolder::At(nullptr, root + "/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative.substr(0, 40));
    for (const bool confine : {true, false}) {
      const FileBelow file = OpenFileBelow(folder, c.relative, confine, resolved_root);
      std::string got;
      if (file.descriptor < 0) {
        got = SystemErrorText(file.error);
      } else {
        char bytes[16];
        const ssize_t count = pread(file.descriptor, bytes, sizeof bytes, 0);
        got.assign(bytes, static_cast<size_t>(std::max<ssize_t>(count, 0)));
        close(file.descriptor);
      }
      EXPECT_EQ(got, confine ? c.confined : c.followed) << (confine ? "confined" : "links followed");
    }
  }
  EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

// The walk goes on relative to open folders, so depth does not matter: a file
// whose whole path is far longer than the system opens gets its record too,
// as its package opens it relative to the media folder.
TEST(MediaScanTest, DeepTreesAreWalkedToTheBottom) {
  TempFolder temp;
  const std::string root = temp / "media";
  constexpr int kLevels = 10000;
  std::filesystem::create_directories(root);
  std::vector<std::string> expected;
  {
    int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    std::string relative;
    for (int level = 1; level <= kLevels; ++level) {
      ASSERT_EQ(mkdirat(folder, "d", 0755), 0);
      const int next = openat(folder, "d", O_RDONLY | O_DIRECTORY);
      close(folder);
      folder = next;
      relative += "d/";
      if (level == 1000 || level == kLevels) {
        const int file = openat(folder, "x.png", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(file, 0);
        close(file);
        expected.push_back(relative + "x.png");
      }
    }
    close(folder);
  }
  const ScanResult result = Scan(root);
  EXPECT_EQ(result.relative_paths, expected);
  EXPECT_EQ(result.errors, Names{});
  // std::filesystem cannot remove what lies deeper than a path can reach.
  EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

TEST(MediaScanTest, AStopRequestEndsTheScan) {
  TempFolder temp;
  WriteFile(temp / "media/a.png", "a");
  const std::atomic<bool> stop{true};
  try {
    Scan(temp / "media", {}, &stop);
    ADD_FAILURE() << "the scan went on";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "The run was stopped");
  }
}

}  // namespace
}  // namespace kestrix
