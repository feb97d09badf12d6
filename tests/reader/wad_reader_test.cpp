// SPDX-License-Identifier: MIT
// The single-header reader, compiled as C++17 as a game would: the format's
// examples, every broken container, and a container packed by the real kvq.

#include "kestrix/wad_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "reader/container_bytes.hpp"

// Feeds containers from the testing helpers and one from the kvq program to WadReader, as bytes in
// memory or as files, and compares its entries, lookups, package bytes and errors with expected
// values. Several tests open one reader again and again, so an open has to replace what the reader
// held before, whether it succeeds or fails. Tests that need real files put them in a
// ScratchFolder, which is declared first and removed as the test ends. A build under another
// language standard stops at this assertion.
static_assert(__cplusplus == 201703L, "the single header is tested as C++17");

namespace {

namespace fs = std::filesystem;

// Copies by length, so zero bytes are kept and a failed comparison prints text instead of a list
// of numbers.
std::string Text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A fresh folder, removed with what it holds.
class ScratchFolder {
 public:
  // mkdtemp writes the unique name over the six X in place, so it needs a writable string. The
  // path is copied into the field before that string goes out of scope.
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "kxwad-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchFolder() { fs::remove_all(path_); }
  // An empty name gives the folder's own path with a slash at its end, which the FIFO and folder
  // test uses.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

TEST(WadReaderTest, ReadsTheFormatsWorkedExample) {
  const std::string bytes = kestrix::testing::TwoPackages();
  kestrix::WadReader wad;
  ASSERT_TRUE(wad.OpenMemory(bytes.data(), bytes.size())) << wad.Error();
  ASSERT_EQ(wad.Entries().size(), 2u);
  EXPECT_EQ(wad.Entries()[1].path, "b.png");
  EXPECT_EQ(wad.Entries()[1].package_name, "package.1");
  EXPECT_EQ(wad.Entries()[1].size, 8u);
  EXPECT_EQ(wad.Entries()[1].offset, 8u);
  // 12 header bytes + 40 manifest bytes + offset 8 = 60. The offset is 8 and not 5 because 3 pad
  // bytes follow the 5 bytes of a.png.
  EXPECT_EQ(wad.Entries()[1].position, 60u);
  std::vector<unsigned char> package;
  ASSERT_TRUE(wad.ReadPackage("a.png", package));
  EXPECT_EQ(Text(package), "AAAAA");
  ASSERT_TRUE(wad.ReadPackage(1, package));
  EXPECT_EQ(Text(package), "BBBBBBBB");
  EXPECT_EQ(wad.Find("c.png"), kestrix::WadReader::npos);
  EXPECT_FALSE(wad.ReadPackage("c.png", package));
  // The indexes are 0 and 1, so 2 is one past the end: it is refused by the return value, as an
  // unknown path is, and not by an exception.
  EXPECT_FALSE(wad.ReadPackage(2, package));

  const std::string empty = kestrix::testing::Container("", "");
  // A container without packages opens with success. Opening it in the reader that still holds two
  // entries also shows that they are dropped.
  ASSERT_TRUE(wad.OpenMemory(empty.data(), empty.size())) << wad.Error();
  EXPECT_TRUE(wad.Entries().empty());
}

TEST(WadReaderTest, RefusesEveryBrokenContainerAndForgetsTheLastOne) {
  const std::string good = kestrix::testing::TwoPackages();
  for (const kestrix::testing::ContainerCase& broken : kestrix::testing::BrokenContainers()) {
    kestrix::WadReader wad;
    // The good container comes first so that there are entries to forget: without it, the checks
    // for an empty list below would pass even if a failed open left old entries behind.
    ASSERT_TRUE(wad.OpenMemory(good.data(), good.size()));
    EXPECT_FALSE(wad.OpenMemory(broken.bytes.data(), broken.bytes.size())) << broken.what;
    // Only the presence of an error is checked, since this reader words its faults differently
    // from the core reader, whose texts the cases carry.
    EXPECT_FALSE(wad.Error().empty()) << broken.what;
    EXPECT_FALSE(wad.IsOpen());
    EXPECT_TRUE(wad.Entries().empty()) << broken.what;
  }
}

TEST(WadReaderTest, FindsEveryPathByItsIndexAndTheFirstOfTwoAlike) {
  // Paths out of order, one of them twice, and one a prefix of another.
  std::vector<std::pair<std::string, std::string>> packages = {
      {"z.png", "Z"}, {"a/b.png", "B1"}, {"a.png", "A"}, {"a/b.png", "B2"}, {"a/b.pngx", "X"}};
  for (int i = 0; i < 300; ++i) packages.emplace_back("many/" + std::to_string(i) + ".png", std::to_string(i));
  const std::string bytes = kestrix::testing::ContainerOf(packages);
  kestrix::WadReader wad;
  ASSERT_TRUE(wad.OpenMemory(bytes.data(), bytes.size())) << wad.Error();
  EXPECT_EQ(wad.Find("a/b.png"), 1u);
  EXPECT_EQ(wad.Find("a/b.pngx"), 4u);
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const std::size_t expected = i == 3 ? 1 : i;  // the second "a/b.png" is found as the first
    EXPECT_EQ(wad.Find(packages[i].first), expected) << packages[i].first;
  }
  // Near misses: the empty path, beginnings of paths that exist, a path that sorts after the last
  // one, and the number just past many/299.png.
  for (const char* missing : {"", "a", "a/b.pn", "zz.png", "many/300.png"}) {
    EXPECT_EQ(wad.Find(missing), kestrix::WadReader::npos) << missing;
  }
  // The index goes with the container: a moved reader finds the same, the
  // next container replaces it.
  kestrix::WadReader moved = std::move(wad);
  // Five packages come before the numbered ones, so many/42.png is at 5 + 42 = 47.
  EXPECT_EQ(moved.Find("many/42.png"), 47u);
  const std::string two = kestrix::testing::TwoPackages();
  ASSERT_TRUE(moved.OpenMemory(two.data(), two.size()));
  EXPECT_EQ(moved.Find("many/42.png"), kestrix::WadReader::npos);
  EXPECT_EQ(moved.Find("b.png"), 1u);
}

TEST(WadReaderTest, RefusesAFifoOrAFolderWithoutWaiting) {
  ScratchFolder folder;
  const std::string pipe = folder / "pipe.wad";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  kestrix::WadReader wad;
  // Opening a FIFO for reading would wait for a writer for ever.
  EXPECT_FALSE(wad.OpenFile(pipe));
  EXPECT_EQ(wad.Error(), "cannot open " + pipe + ": not a regular file");
  // The empty name makes this the path of the folder itself.
  EXPECT_FALSE(wad.OpenFile(folder / ""));
  // A device can be opened and read without waiting, yet it is refused like the FIFO: what counts
  // is the kind of file.
  EXPECT_FALSE(wad.OpenFile("/dev/null"));
  EXPECT_EQ(wad.Error(), "cannot open /dev/null: not a regular file");
  EXPECT_FALSE(wad.IsOpen());
}

TEST(WadReaderTest, ReadsAContainerPackedByKvqFromFileAndMemoryAlike) {
  ScratchFolder folder;
  const std::string container = folder / "sample.wad";
  // The single quotes keep a path with spaces as one argument for the shell that std::system
  // starts.
  const std::string pack = std::string("'") + KESTRIX_PROGRAM_DIR + "/kvq' pack '" + KESTRIX_SOURCE_DIR +
                           "/examples/media' '" + container + "' --quiet";
  ASSERT_EQ(std::system(pack.c_str()), 0);

  kestrix::WadReader from_file;
  ASSERT_TRUE(from_file.OpenFile(container)) << from_file.Error();
  std::ifstream stream(container, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. The stream buffer
  // iterators take the bytes as they are, whereas formatted reading would skip white space.
  const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  kestrix::WadReader from_memory;
  ASSERT_TRUE(from_memory.OpenMemory(bytes.data(), bytes.size())) << from_memory.Error();
  // This number depends on what examples/media holds and has to change with it.
  ASSERT_EQ(from_file.Entries().size(), 7u);

  for (size_t i = 0; i < from_file.Entries().size(); ++i) {
    const kestrix::WadEntry& entry = from_file.Entries()[i];
    EXPECT_EQ(entry.path, from_memory.Entries()[i].path);
    std::vector<unsigned char> package;
    std::vector<unsigned char> same;
    ASSERT_TRUE(from_file.ReadPackage(i, package)) << from_file.Error();
    ASSERT_TRUE(from_memory.ReadPackage(i, same)) << from_memory.Error();
    EXPECT_EQ(package, same);
    // Python's zipfile, an independent client, finds the media file in it
    // with the bytes of the media folder's file.
    const std::string zip = folder / ("package." + std::to_string(i) + ".zip");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(zip, std::ios::binary).write(reinterpret_cast<const char*>(package.data()),
                                                 static_cast<std::streamsize>(package.size()));
    // The zip holds the media file under its bare name. For a path without a slash rfind gives
    // npos, and npos + 1 wraps to 0, so the whole path is taken.
    const std::string name = entry.path.substr(entry.path.rfind('/') + 1);
    // sys.exit turns the comparison into the exit status: equal bytes give False, which is 0, and
    // different bytes give True, which is 1. A name absent from the zip raises an exception and so
    // also ends with a status other than 0.
    const std::string check = std::string(KESTRIX_PYTHON) +
                              " -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                              "sys.exit(z.read(sys.argv[2]) != open(sys.argv[3], \"rb\").read())' '" +
                              zip + "' '" + name + "' '" + KESTRIX_SOURCE_DIR + "/examples/media/" + entry.path + "'";
    EXPECT_EQ(std::system(check.c_str()), 0) << entry.path;
  }
  EXPECT_FALSE(from_file.OpenFile(folder / "missing.wad"));
  // The division binds tighter than the plus, so the folder's path is joined first and then
  // appended to the message.
  EXPECT_EQ(from_file.Error(), "cannot open " + folder / "missing.wad");
}

}  // namespace

TEST(WadReaderTest, ChecksThePadBytesOfManySmallPackagesInAFileUpToTheLast) {
  // 20,000 packages of 50 bytes: their pad bytes span several read windows.
  std::vector<std::pair<std::string, std::string>> packages;
  // Counting from 100000 gives every number six digits, so the paths are in text order as well as
  // in number order, and p/119999.png is at index 19999.
  for (int i = 0; i < 20000; ++i) packages.emplace_back("p/" + std::to_string(100000 + i) + ".png", std::string(50, 'z'));
  std::string bytes = kestrix::testing::ContainerOf(packages);
  ScratchFolder folder;
  const std::string path = folder / "many.wad";
  std::ofstream(path, std::ios::binary) << bytes;
  kestrix::WadReader wad;
  ASSERT_TRUE(wad.OpenFile(path)) << wad.Error();
  EXPECT_EQ(wad.Find("p/119999.png"), 19999u);
  std::vector<unsigned char> last;
  ASSERT_TRUE(wad.ReadPackage("p/119999.png", last));
  EXPECT_EQ(std::string(last.begin(), last.end()), std::string(50, 'z'));

  bytes[bytes.size() - 1] = 'x';  // the last pad byte of the last package
  // The length stays the same and one byte differs, so the refusal can only come from the pad
  // check. It happens on opening, before a package is asked for.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_FALSE(wad.OpenFile(path));
  EXPECT_EQ(wad.Error(), "a pad byte of package.19999 is not 0xFF");
}

TEST(WadReaderTest, FindsTheFirstOfTwoAlikeInAManifestInPathOrderAndItsEntriesActAsAVector) {
  // Already in path order, as a scan gives: the index is not sorted again.
  const std::string bytes =
      kestrix::testing::ContainerOf({{"a.png", "A"}, {"b/c.png", "C1"}, {"b/c.png", "C2"}, {"d.png", "D"}});
  kestrix::WadReader wad;
  ASSERT_TRUE(wad.OpenMemory(bytes.data(), bytes.size())) << wad.Error();
  // The two equal paths are at 1 and 2, and the lower index has to win here too, where the order
  // of the manifest is used as it is.
  EXPECT_EQ(wad.Find("b/c.png"), 1u);
  EXPECT_EQ(wad.Find("d.png"), 3u);
  // A folder name that begins two of the paths is no match, and e.png would sort after the last
  // entry.
  EXPECT_EQ(wad.Find("b"), kestrix::WadReader::npos);
  EXPECT_EQ(wad.Find("e.png"), kestrix::WadReader::npos);

  // The entries are built when asked for, and read as a vector's would.
  const std::vector<kestrix::WadEntry> copied = wad.Entries();
  ASSERT_EQ(copied.size(), 4u);
  std::vector<std::string> paths;
  // The plain auto& compiles only if the iterators give references to entries, as a vector's do,
  // and not temporary values.
  for (auto& entry : wad.Entries()) paths.push_back(entry.path + "@" + std::to_string(entry.position));
  EXPECT_EQ(paths, (std::vector<std::string>{"a.png@" + std::to_string(copied[0].position),
                                             "b/c.png@" + std::to_string(copied[1].position),
                                             "b/c.png@" + std::to_string(copied[2].position),
                                             "d.png@" + std::to_string(copied[3].position)}));
  EXPECT_EQ(wad.Entries().back().package_name, "package.3");
  // The size counts the two bytes of C2 without the padding after them.
  EXPECT_EQ(copied[2].size, 2u);
  EXPECT_THROW(wad.Entries().at(4), std::out_of_range);
}
