// SPDX-License-Identifier: MIT
// The wildcards of --exclude, checked against fnmatch's answers where the two
// agree by design ("*" also meets "/", as in tar's default), and the rule for
// names, paths and folders.

#include "packing/path_pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix {
namespace {

struct WildcardCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(PathPatternTest, Wildcards) {
  const WildcardCase cases[] = {
      {"*", "", true},
      {"*", "anything at all", true},
      {"?", "", false},
      {"?", "a", true},
      {"*~", "hero.png~", true},
      {"*~", "hero.png", false},
      {"Thumbs.db", "Thumbs.db", true},
      {"Thumbs.db", "thumbs.db", false},  // letter case counts
      {"[Tt]humbs.db", "thumbs.db", true},
      {"[!a-z]*", "Zed", true},
      {"[!a-z]*", "zed", false},
      {"[^a-z]*", "9lives", true},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[", "[", true},        // an unclosed set is the character itself
      {"a[b", "a[b", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"*.png", "a.png.bak", false},
      {"*a*b*c", "xaxbxbxc", true},  // a star that must give back characters
      {"*a*b*c", "xaxbxbx", false},
      {"raw/*", "raw/x/y.png", true},  // "*" meets "/" as well
      {"**", "a/b", true},
      {"a?c", "a/c", true},
  };
  for (const WildcardCase& c : cases) {
    EXPECT_EQ(WildcardMatches(c.pattern, c.text), c.matches) << c.pattern << " against " << c.text;
  }
}

struct ExcludeCase {
  std::vector<std::string> patterns;
  const char* relative_path;
  bool is_folder;
  bool excluded;
};

TEST(PathPatternTest, NamesPathsAndFolders) {
  const ExcludeCase cases[] = {
      {{".DS_Store"}, ".DS_Store", false, true},
      {{".DS_Store"}, "sprites/deep/.DS_Store", false, true},  // a name in any folder
      {{"raw"}, "sprites/raw", true, true},
      {{"raw"}, "sprites/raw.png", false, false},
      {{"raw/"}, "sprites/raw", true, true},  // folders only
      {{"raw/"}, "sprites/raw", false, false},
      {{"sprites/raw"}, "sprites/raw", true, true},  // a path from the media folder
      {{"sprites/raw"}, "old/sprites/raw", true, false},
      {{"sprites/*.png"}, "sprites/hero.png", false, true},
      {{"sprites/*.png"}, "hero.png", false, false},
      {{"*.psd", "*~"}, "art/hero.png~", false, true},
      {{}, "anything", false, false},
  };
  for (const ExcludeCase& c : cases) {
    EXPECT_EQ(IsExcluded(c.patterns, c.relative_path, c.is_folder), c.excluded)
        << c.relative_path << (c.is_folder ? " (folder)" : "");
  }
}

// Exclude files as tar -X reads them: a pattern a line, kept as written (blanks
// inside and at the end are part of a name), with comments, blank lines, CR LF
// line ends and a byte-order mark left out.
TEST(PathPatternTest, ExcludeFileLines) {
  const struct {
    const char* text;
    std::vector<std::string> patterns;
  } cases[] = {
      {"", {}},
      {"*.psd\n.DS_Store\n", {"*.psd", ".DS_Store"}},
      {"*.psd\r\nraw/\r\n", {"*.psd", "raw/"}},             // written on Windows
      {"\xEF\xBB\xBF*.psd\n", {"*.psd"}},                   // with a byte-order mark
      {"# editors\n\n   \n\t\n*~", {"*~"}},               // no line end after the last
      {"\\#keep\n #not a comment\n", {"\\#keep", " #not a comment"}},
      {"name with blank \nx\r\r\n", {"name with blank ", "x\r"}},  // one CR only is the line end's
  };
  for (const auto& c : cases) EXPECT_EQ(PatternLines(c.text), c.patterns) << c.text;
}

}  // namespace
}  // namespace kestrix
