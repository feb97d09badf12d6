// SPDX-License-Identifier: MIT
// The small text helpers: counts clamped, empty fields counted, every occurrence replaced,
// only blanks and control characters trimmed, only ASCII letters folded.
#include "packing/string_helpers.hpp"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

// Checks the text helpers at their edges, where counts or indexes out of range are expected to
// give a clamped or empty result rather than an error. The first two tests walk tables of cases
// and print the input text with a failure; the others compare single calls. No test depends on
// another.
TEST(StringHelpersTest, LeftAndRightCharsClampTheirCount) {
  struct Case {
    const char* text;
    long n;
    const char* left;
    const char* right;
  };
  const Case cases[] = {
      {"hero.png", 4, "hero", ".png"},  {"hero.png", 0, "", ""},
      {"hero.png", -3, "", ""},         {"hero.png", 8, "hero.png", "hero.png"},
      {"hero.png", 99, "hero.png", "hero.png"}, {"", 2, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LeftChars(c.text, c.n), c.left) << c.text << " " << c.n;
    EXPECT_EQ(RightChars(c.text, c.n), c.right) << c.text << " " << c.n;
  }
}

TEST(StringHelpersTest, FieldAtCountsEmptyFieldsAndStopsAtTheEnd) {
  struct Case {
    const char* text;
    long index;
    const char* field;
  };
  // Indexes start at 0, and what follows the last comma is a field too, so "x," has "x" at 0 and
  // "" at 1. Index 3 of three fields gives the same "" as an empty field.
  const Case cases[] = {
      {"a,package.0,98", 0, "a"}, {"a,package.0,98", 2, "98"}, {"a,package.0,98", 3, ""},
      {"a,,c", 1, ""},            {"a,,c", 2, "c"},            {",x", 0, ""},
      {"x,", 1, ""},              {"abc", -1, ""},             {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FieldAt(c.text, ',', c.index), c.field) << c.text;
}

TEST(StringHelpersTest, ReplaceCharReplacesEveryOccurrence) {
  EXPECT_EQ(ReplaceChar("a\\b\\c", '\\', "/"), "a/b/c");
  EXPECT_EQ(ReplaceChar("abc", 'x', "yy"), "abc");
  EXPECT_EQ(ReplaceChar("", 'x', "y"), "");
}

TEST(StringHelpersTest, TrimRemovesControlCharactersAndBlanksOnly) {
  EXPECT_EQ(Trim(" \t\r\n hero \x01"), "hero");
  EXPECT_EQ(Trim("   "), "");
  // Bytes of 128 and above are not blanks.
  EXPECT_EQ(Trim("\xA0hero\xA0"), "\xA0hero\xA0");
}

TEST(StringHelpersTest, UpperAsciiFoldsOnlyTheAsciiLetters) {
  EXPECT_EQ(UpperAscii("Hero SubImages.txt"), "HERO SUBIMAGES.TXT");
  // A hex escape ends at the first character that is no hex digit, so the t stays a letter of its
  // own.
  EXPECT_EQ(UpperAscii("\xE9t\xE9"), "\xE9T\xE9");
}

}  // namespace
}  // namespace kestrix
