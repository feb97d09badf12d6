// SPDX-License-Identifier: MIT
// kvq pack over media of every size the module treats differently: small
// files deflated in memory, files in mapped buffers, a file above the
// module's whole-file limit that it streams, stored and empty files. The
// container must not depend on the number of workers or on the run, and the
// independent checker, with Info-ZIP's unzip, must accept every package.

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.hpp"

namespace kestrix {
namespace {

using testing::CommandResult;
using testing::ProgramDir;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempFolder;
using testing::ToolsDir;
using testing::WriteFile;

// Compressible, but not trivially: a pattern with a little noise.
std::string PatternBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed + 7;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(i % 97 == 0 ? (state >> 24) : "tile-map,"[i % 9]);
  }
  return bytes;
}

TEST(PackSizesTest, ContainerIsTheSameForAnyWorkersAndEveryPackageChecksOut) {
  TempFolder temp;
  const std::string media = temp / "media";
  WriteFile(media + "/music/theme.ogg", PatternBytes((17u << 20) + 3, 1));  // above 16 MiB
  WriteFile(media + "/fonts/big.ttf", PatternBytes(3u << 20, 2));
  WriteFile(media + "/sprites/hero.png", PatternBytes(600 * 1024, 3));
  WriteFile(media + "/sprites/hero subimages.txt", "0:0:0:32:32\n");
  WriteFile(media + "/sprites/hero.atlas", PatternBytes(200, 4));
  WriteFile(media + "/sprites/anim.GIF", PatternBytes(40000, 5));
  WriteFile(media + "/sprites/h\xC3\xA9ros.png", PatternBytes(5000, 6));
  WriteFile(media + "/empty.txt", "");
  for (int i = 0; i < 40; ++i) {
    WriteFile(media + "/tiles/t" + std::to_string(i) + ".png",
              PatternBytes(static_cast<size_t>(i) * 311, static_cast<unsigned>(i)));
  }

  std::vector<std::string> containers;
  for (const char* jobs : {"1", "2", "2"}) {
    const std::string output = temp / "out.wad";
    const CommandResult run =
        RunProgram({ProgramDir() + "kvq", "pack", media, output, "--jobs", jobs, "--quiet"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    containers.push_back(ReadFile(output));
  }
  EXPECT_TRUE(containers[0] == containers[1]) << "--jobs 1 and --jobs 2 differ";
  EXPECT_TRUE(containers[1] == containers[2]) << "two packs of the same tree differ";

  const CommandResult check = RunProgram(
      {KESTRIX_PYTHON, ToolsDir() + "/check_container.py", temp / "out.wad", media, "--unzip"});
  EXPECT_EQ(check.out + check.err, "ok: " + temp / "out.wad" + "\n");
}

// The deflated entries of a container against zlib at level 9 on the same
// entries, from bench/compare_zlib9.py: "<deflated by kvq> <by zlib 9> <most
// bytes one entry is above zlib 9's>".
std::string AgainstZlib9(const std::string& container) {
  static const char* kScript =
      "import json, subprocess, sys\n"
      "r = json.loads(subprocess.run([sys.executable, sys.argv[1], sys.argv[2]], check=True,\n"
      "                              capture_output=True, text=True).stdout)\n"
      "print(r['kvq_deflated'], r['zlib9_deflated'], r['worst_excess'])\n";
  const CommandResult result = RunProgram(
      {KESTRIX_PYTHON, "-c", kScript, ToolsDir() + "/../../bench/compare_zlib9.py", container});
  return result.exit_code == 0 ? result.out : "error: " + result.err;
}

// No deflated entry is longer than zlib level 9 makes it, where libdeflate
// alone would put entries under 32 bytes into stored blocks that are longer
// than the file (the sample's "hero subimages.txt": 25 bytes, 30 deflated,
// 15 by zlib 9) and small text a few bytes longer than zlib: tiny files of
// every size up to the largest deflated twice, text and noise, and the
// sample media, whose total stays at or below zlib's too.
TEST(PackSizesTest, DeflatedEntriesAreNoLongerThanZlibLevel9s) {
  TempFolder temp;
  const std::string media = temp / "tiny";
  for (size_t size = 0; size <= 260; size += (size < 40 ? 1 : 7)) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += std::to_string(i * 7 % 13) + ",";
    text.resize(size);
    WriteFile(media + "/text" + std::to_string(size) + ".txt", text);
    WriteFile(media + "/noise" + std::to_string(size) + ".dat", PatternBytes(size, static_cast<unsigned>(size)));
  }
  WriteFile(media + "/hero subimages.txt", ReadFile(ToolsDir() + "/../../examples/media/sprites/hero subimages.txt"));
  WriteFile(media + "/hero.png", "");
  struct Case {
    std::string tree;
    int most_above;  // bytes one entry may be above zlib 9's
  };
  const Case cases[] = {{media, 0}, {ToolsDir() + "/../../examples/media", 4}};
  for (const Case& c : cases) {
    const std::string output = temp / "out.wad";
    const CommandResult run = RunProgram({ProgramDir() + "kvq", "pack", c.tree, output, "--quiet", "--fresh"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    long kvq = -1, zlib = -1, most = -1;
    std::istringstream(AgainstZlib9(output)) >> kvq >> zlib >> most;
    ASSERT_GT(zlib, 0) << AgainstZlib9(output);
    EXPECT_LE(kvq, zlib) << c.tree;
    EXPECT_LE(most, c.most_above) << c.tree;
  }
}

// A level file as games keep them: S-expressions of a few shapes with
// numbers that vary, `pieces` of them (some 150 bytes each).
std::string LevelText(int pieces, unsigned seed) {
  static const char* const kKinds[] = {"ground", "solid", "transparent", "remove"};
  static const char* const kImages[] = {"snow/snow3", "snow/snow1", "desert/sand2", "castle/brick4",
                                        "halloween/grave"};
  std::string text = "(pingus-level\n (version 3)\n (objects\n";
  uint32_t state = seed + 7;
  for (int i = 0; i < pieces; ++i) {
    state = state * 1664525u + 1013904223u;
    text += std::string("  (groundpiece\n    (type \"") + kKinds[(state >> 8) % 4] +
            "\")\n    (surface (image \"groundpieces/ground/" + kImages[(state >> 12) % 5] +
            "\")\n             (modifier \"ROT0\"))\n    (position " + std::to_string((state >> 16) % 2000) +
            " " + std::to_string((state >> 4) % 600) + " 0))\n";
  }
  return text + "))\n";
}

// The deflated entries of every tree on its own come to no more than zlib at
// level 9 makes of the same entries (counted independently, with Python's
// zlib), where libdeflate alone came out above it: level files of 30 to
// 120 KB, which libdeflate's level 6 deflated some 9 % longer than zlib 9,
// and highly repetitive data, where zlib 9's long hash chains win by up to
// 30 % (the tree of the test above came out 5.5 % above zlib 9 in total).
TEST(PackSizesTest, DeflatedTotalOfEveryTreeIsAtMostZlibLevel9s) {
  TempFolder temp;
  const std::string levels = temp / "levels";
  for (int i = 0; i < 6; ++i) {
    WriteFile(levels + "/level" + std::to_string(i) + ".pingus", LevelText(200 + i * 120, static_cast<unsigned>(i)));
  }
  const std::string patterns = temp / "patterns";
  WriteFile(patterns + "/fonts/big.ttf", PatternBytes(1u << 20, 2));
  for (int i = 10; i < 40; i += 3) {
    WriteFile(patterns + "/tiles/t" + std::to_string(i) + ".png",
              PatternBytes(static_cast<size_t>(i) * 311, static_cast<unsigned>(i)));
  }
  for (const std::string& tree : {levels, patterns}) {
    const std::string output = temp / "out.wad";
    const CommandResult run = RunProgram({ProgramDir() + "kvq", "pack", tree, output, "--quiet", "--fresh"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    long kvq = -1, zlib = -1;
    std::istringstream(AgainstZlib9(output)) >> kvq >> zlib;
    ASSERT_GT(zlib, 0) << AgainstZlib9(output);
    EXPECT_LE(kvq, zlib) << tree;
  }
}

}  // namespace
}  // namespace kestrix
