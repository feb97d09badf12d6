// SPDX-License-Identifier: MIT
// The application's title, the full stop rule of the error box and the text
// of the warning that ends a run whose log holds error lines.

#include "shell/qt/message_boxes.hpp"

#include <gtest/gtest.h>

#include "window_support.hpp"

namespace kestrix::testing {
namespace {

// The title comes from the file name alone: the dot in the folder "my.tools" cuts nothing, while
// "pack.er.bin" ends at its first dot as "pack". The first character keeps its case, so "kestrix"
// stays small and "KESTRIX.EXE" becomes "Kestrix". A name that begins with its dot leaves an empty
// title.
TEST(MessageBoxesTest, TitleIsTheProgramNameCutAtItsFirstDotInLowerCaseAfterItsFirstCharacter) {
  const std::pair<QString, QString> cases[] = {
      {"/opt/kestrix/kestrix", "kestrix"},
      {"/opt/kestrix/KESTRIX.EXE", "Kestrix"},
      {"/opt/kestrix/Kestrix", "Kestrix"},
      {"/opt/my.tools/pack.er.bin", "pack"},
      {"/opt/x/Window_Tests", "Window_tests"},
      {"/opt/x/\u00c9DITEUR", "\u00c9diteur"},
      {"/opt/x/.hidden", ""},
  };
  for (const auto& [path, title] : cases) EXPECT_EQ(shell::ApplicationTitle(path), title) << path.toStdString();
}

// What counts is the code of the last character against that of '.', 46: a greater one gets the
// full stop, 46 or less does not. So '/' (47) gets one and a blank (32) does not. An empty text
// has no last character and stays empty.
TEST(MessageBoxesTest, FullStopIsAddedAfterACharacterAboveTheFullStop) {
  const std::pair<QString, QString> cases[] = {
      {"Cannot create file /a/out.wad", "Cannot create file /a/out.wad."},
      {"Stream read error", "Stream read error."},
      {"ends in a dot.", "ends in a dot."},
      {"ends in a slash/", "ends in a slash/."},  // '/' is 47
      {"ends in a dash-", "ends in a dash-"},     // '-' is 45
      {"asks?", "asks?."},                        // '?' is 63
      {"shouts!", "shouts!"},                     // '!' is 33
      {"I/O error 17", "I/O error 17."},
      {"blank ", "blank "},
      {"caf\u00e9", "caf\u00e9."},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(shell::WithFullStop(text), shown) << text.toStdString();
}

// Only a count of 1 takes the singular, and 3000 is written without a thousands separator.
TEST(MessageBoxesTest, WarningAtTheEndOfARunCountsTheErrorLines) {
  EXPECT_EQ(shell::LoggedErrorsText(1), "Finished with 1 error; see the log.");
  EXPECT_EQ(shell::LoggedErrorsText(2), "Finished with 2 errors; see the log.");
  EXPECT_EQ(shell::LoggedErrorsText(3000), "Finished with 3000 errors; see the log.");
}

}  // namespace
}  // namespace kestrix::testing
