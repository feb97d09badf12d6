// SPDX-License-Identifier: MIT
// The depfile's spelling of names; tests/cmake reads real ones back with Ninja and Make.
#include "packing/depfile.hpp"

#include <gtest/gtest.h>

#include "platform/failure.hpp"

namespace kestrix {
namespace {

TEST(DepfileTest, NamesAreSpelledAsNinjaAndMakeReadThem) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"media/hero.png", "media/hero.png"},
      {"my media/big hero.png", "my\\ media/big\\ hero.png"},
      {"a\tb", "a\\\tb"},
      {"level#2.txt", "level\\#2.txt"},
      {"C:/games/x.png", "C\\:/games/x.png"},
      {"$HOME/cost$$.txt", "$$HOME/cost$$$$.txt"},
      // A backslash stays as it is, except right before a space, which
      // takes 2N+1 backslashes for N.
      {"a\\b", "a\\b"},
      {"a\\ b", "a\\\\\\ b"},
      {"a\\\\ b", "a\\\\\\\\\\ b"},
      {"a\\#b", "a\\\\#b"},
      {"%[x]{y}(z)=@!~,+", "%[x]{y}(z)=@!~,+"},
      // What no depfile can hold.
      {"", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\rb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"dir\\", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DepfileName(c.path), c.name) << c.path;
}

TEST(DepfileTest, TextHasOneRuleThenAnEmptyRuleForEachPrerequisite) {
  EXPECT_EQ(DepfileText("out.wad", {"media", "media/a b.png", "bad\nname", "media/a b.png", "media/x.atlas"}),
            "out.wad: \\\n  media \\\n  media/a\\ b.png \\\n  media/x.atlas\n"
            "\nmedia:\n\nmedia/a\\ b.png:\n\nmedia/x.atlas:\n");
  EXPECT_EQ(DepfileText("out.wad", {"media/100%.png"}), "out.wad: \\\n  media/100%.png\n");
  EXPECT_EQ(DepfileText("out.wad", {}), "out.wad:\n");
  EXPECT_THROW(DepfileText("out\n.wad", {"media"}), Failure);
}

}  // namespace
}  // namespace kestrix
