// SPDX-License-Identifier: MIT
// Start-up, the command line, the settings file and the enabling rule of
// "PACK!", on the real window with a settings file in its own program folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QTimer>

#include "platform/settings_file.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/path_field.hpp"
#include "shell/qt/speed_button.hpp"
#include "window_support.hpp"

namespace kestrix::testing {
namespace {

using shell::TForm1;

// Gives the whole text of a settings file with both keys in its one section. The values go in as
// they are, with no quoting or escaping, so a value holding a line break would spill into a
// further line.
std::string Settings(const std::string& lastpath, const std::string& lastfile) {
  return "[main]\nlastpath=" + lastpath + "\nlastfile=" + lastfile + "\n";
}

// Each test gets a program folder of its own, so no settings carry over from one test to the next.
// The windows are locals of the test bodies and are therefore destroyed before the folder and the
// hand they work with.
class WindowStartupTest : public ::testing::Test {
 protected:
  // A missing file and an empty one both read as "", so tests that must tell them apart ask Exists
  // instead.
  std::string SettingsText() const { return Exists(program.settings_path()) ? ReadFile(program.settings_path()) : ""; }
  std::string Stored(const char* key) const {
    return SettingsFile(program.settings_path()).ReadString("main", key, "<none>");
  }

  ProgramFolderFixture program;
  ModalHand hand;
};

TEST_F(WindowStartupTest, PackIsEnabledExactlyWhenBothTrimmedTextsAreNotEmpty) {
  struct Case {
    QString folder, file;
    bool enabled;
  } cases[] = {
      {"", "", false},
      {"/media", "", false},
      {"", "/out.wad", false},
      {"  ", "/out.wad", false},
      {"/media", " \t ", false},
      {"\t\n", "\x01 ", false},
      {"/media", "/out.wad", true},
      {" /media ", "  /out.wad\t", true},
      {"\u00e9", "\u00a0", true},  // characters above 127 are not blanks
  };
  for (const Case& c : cases) {
    // Both orders are tried because a change to either field must re-evaluate the rule: whichever
    // is set last decides the button.
    for (const bool folder_first : {true, false}) {
      // Built with append: "literal" + std::string&& trips GCC 12's -Wrestrict at -O3.
      std::string trace = "[";
      trace.append(c.folder.toStdString()).append("] [").append(c.file.toStdString());
      trace.append("] folder first ").append(folder_first ? "1" : "0");
      SCOPED_TRACE(trace);
      // A new folder for each pass, not the fixture's: the window stores what it is given, so
      // after "/media" and "/out.wad" the next window would start with both fields filled and the
      // check after the first SetText would fail.
      const ProgramFolderFixture fresh;
      TForm1 form(fresh.app_dir(), {});
      ShowWindow(form);
      if (folder_first) {
        form.SourceFolder->SetText(c.folder);
        EXPECT_FALSE(form.RxSpeedButton1->isEnabled());
        form.OutputFile->SetText(c.file);
      } else {
        form.OutputFile->SetText(c.file);
        EXPECT_FALSE(form.RxSpeedButton1->isEnabled());
        form.SourceFolder->SetText(c.folder);
      }
      EXPECT_EQ(form.RxSpeedButton1->isEnabled(), c.enabled);
      form.close();
    }
  }
  EXPECT_TRUE(hand.boxes().empty());
}

TEST_F(WindowStartupTest, EachChoiceIsStoredAsItStandsAndABlankOneIsNot) {
  TForm1 form(program.app_dir(), {});
  ShowWindow(form);
  EXPECT_FALSE(Exists(program.settings_path())) << "start-up alone writes nothing";

  form.SourceFolder->SetText("/games/media");
  EXPECT_EQ(SettingsText(), "[main]\nlastpath=/games/media\n");
  EXPECT_FALSE(form.RxSpeedButton1->isEnabled());
  form.OutputFile->SetText("  /games/out put.wad ");
  // The blanks around the path reach the file untouched; trimming serves only to decide whether
  // the text is blank.
  EXPECT_EQ(SettingsText(), "[main]\nlastpath=/games/media\nlastfile=  /games/out put.wad \n");
  EXPECT_TRUE(form.RxSpeedButton1->isEnabled());

  // A blank text writes nothing: the file keeps the last value.
  form.SourceFolder->SetText("   ");
  EXPECT_EQ(Stored("lastpath"), "/games/media");
  EXPECT_FALSE(form.RxSpeedButton1->isEnabled());
  form.SourceFolder->SetText("/games/media");
  // The button follows the fields, not the file: the stored folder was valid all along, yet PACK!
  // was off while the field was blank.
  EXPECT_TRUE(form.RxSpeedButton1->isEnabled());
}

TEST_F(WindowStartupTest, ChoosingThePathTheFieldShowsWritesNothing) {
  TempFolder place;
  WriteFile(place / "media/a.png", "a");
  const QString media = QString::fromStdString(place / "media");
  TForm1 form(program.app_dir(), {});
  ShowWindow(form);
  // The answer is queued before Browse() because that call returns only after the dialog is done,
  // with the field already set.
  hand.QueueDialog([&](QFileDialog& dialog) { ChooseFolder(dialog, media); });
  form.SourceFolder->Browse();
  ASSERT_EQ(form.SourceFolder->text(), media);
  EXPECT_EQ(Stored("lastpath"), media.toStdString());

  // Gone, it would come back if the same choice were written again.
  std::remove(program.settings_path().c_str());
  hand.QueueDialog([&](QFileDialog& dialog) { AcceptDialog(dialog); });
  form.SourceFolder->Browse();
  // Proves that the second dialog really opened, so the missing file below means a skipped write
  // and not a skipped choice.
  EXPECT_EQ(hand.dialogs_seen(), 2);
  EXPECT_EQ(form.SourceFolder->text(), media);
  EXPECT_FALSE(Exists(program.settings_path()));
}

TEST_F(WindowStartupTest, InteractiveStartShowsTheLastChoices) {
  // The comment line and the CRLF line ends make the later comparison strict: a rewrite that
  // normalised either would show as a difference.
  WriteFile(program.settings_path(), "; kept\r\n[main]\r\nlastpath=/games/media\r\nlastfile=/games/out.wad\r\n");
  const std::string before = SettingsText();
  TForm1 form(program.app_dir(), {});
  ShowWindow(form);
  EXPECT_EQ(form.AutoMode(), 0);
  EXPECT_EQ(form.AppDir(), program.app_dir());
  EXPECT_EQ(form.SourceFolder->text(), "/games/media");
  EXPECT_EQ(form.SourceFolder->InitialDir(), "/games/media");
  EXPECT_EQ(form.OutputFile->text(), "/games/out.wad");
  EXPECT_EQ(form.OutputFile->InitialDir(), "/games/out.wad");
  EXPECT_TRUE(form.RxSpeedButton1->isEnabled());
  EXPECT_FALSE(form.Timer1->isActive());
  ASSERT_NE(form.Lists(), nullptr);
  EXPECT_EQ(SettingsText(), before) << "writing the shown values back changes nothing";
  EXPECT_TRUE(hand.boxes().empty());
}

TEST_F(WindowStartupTest, NoSettingsFileGivesEmptyFieldsAndADisabledPack) {
  TForm1 form(program.app_dir(), {});
  ShowWindow(form);
  EXPECT_EQ(form.SourceFolder->text(), "");
  EXPECT_EQ(form.OutputFile->text(), "");
  EXPECT_FALSE(form.RxSpeedButton1->isEnabled());
  EXPECT_FALSE(form.Timer1->isActive());
  EXPECT_EQ(form.ExitStatus(), 0);
}

// Empty arguments are dropped before counting: {"", "/a", "", "/b.wad", ""} leaves two and starts
// command-line mode, while {"", "/a"} leaves one and the stored paths are shown. A single space is
// not empty, so it counts, but it is blank and so keeps PACK! disabled.
TEST_F(WindowStartupTest, ExactlyTwoNonEmptyArgumentsStartCommandLineMode) {
  struct Case {
    std::vector<std::string> arguments;
    int auto_mode;
    QString folder, file;
  } cases[] = {
      {{}, 0, "/stored/media", "/stored/out.wad"},
      {{"/a"}, 0, "/stored/media", "/stored/out.wad"},
      {{"/a", "/b.wad", "/c"}, 0, "/stored/media", "/stored/out.wad"},
      {{"/a", "/b.wad"}, 1, "/a", "/b.wad"},
      {{"", "/a", "", "/b.wad", ""}, 1, "/a", "/b.wad"},
      {{"", "/a"}, 0, "/stored/media", "/stored/out.wad"},
      {{" ", "/b.wad"}, 1, " ", "/b.wad"},
      // Relative arguments are made absolute against the starting folder.
      {{"-style", "my media/x y.wad"}, 1, QDir::currentPath() + "/-style", QDir::currentPath() + "/my media/x y.wad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // Written again for each case, since a command-line case replaces the stored paths with its
    // arguments and a later case expects the /stored ones.
    WriteFile(program.settings_path(), Settings("/stored/media", "/stored/out.wad"));
    TForm1 form(program.app_dir(), c.arguments);
    ShowWindow(form);
    EXPECT_EQ(form.AutoMode(), c.auto_mode);
    EXPECT_EQ(form.SourceFolder->text(), c.folder);
    EXPECT_EQ(form.OutputFile->text(), c.file);
    EXPECT_EQ(form.Timer1->isActive(), c.auto_mode == 1);
    if (c.auto_mode == 1) {
      EXPECT_EQ(form.Timer1->interval(), 1000);
      EXPECT_TRUE(form.Timer1->isSingleShot());
      EXPECT_EQ(form.SourceFolder->InitialDir(), c.folder);
      EXPECT_EQ(form.OutputFile->InitialDir(), c.file);
      // The arguments are stored; a blank one is not.
      const bool folder_blank = c.folder.trimmed().isEmpty();
      EXPECT_EQ(Stored("lastpath"), folder_blank ? "/stored/media" : c.folder.toStdString());
      EXPECT_EQ(Stored("lastfile"), c.file.toStdString());
      EXPECT_EQ(form.RxSpeedButton1->isEnabled(), !folder_blank);
      EXPECT_EQ(form.ExitStatus(), 1) << "nothing packed yet";
    }
    // Stopped before the second is up, so that no pack run starts on these invented paths.
    form.Timer1->stop();
    form.close();
  }
}

// The two lengths sit on either side of the limit: the folder has 3001 characters and is cut to
// 2047, the file has exactly 2047 and comes through whole.
TEST_F(WindowStartupTest, StoredValuesAreReadCutTo2047Characters) {
  const std::string long_folder = "/" + std::string(3000, 'm');
  const std::string long_file = "/" + std::string(2046, 'f');
  WriteFile(program.settings_path(), Settings(long_folder, long_file));
  TForm1 form(program.app_dir(), {});
  ShowWindow(form);
  EXPECT_EQ(form.SourceFolder->text().toStdString(), long_folder.substr(0, 2047));
  EXPECT_EQ(form.OutputFile->text().toStdString(), long_file);
}

TEST_F(WindowStartupTest, RefusedSettingsWriteShowsTheErrorAndTheChoiceStands) {
  TempFolder place;
  WriteFile(place / "media/a.png", "a");
  const QString media = QString::fromStdString(place / "media");
  // A folder in the settings file's place: no system lets a file replace it.
  WriteFile(program / "kestrix.ini/keep", "");
  TForm1 form(program.app_dir(), {});
  ShowWindow(form);
  form.OutputFile->SetText("/games/out.wad");
  ASSERT_EQ(hand.boxes().size(), 1u);
  EXPECT_FALSE(form.RxSpeedButton1->isEnabled()) << "the error ends the handler before the rule";

  hand.QueueDialog([&](QFileDialog& dialog) { ChooseFolder(dialog, media); });
  form.SourceFolder->Browse();
  ASSERT_EQ(hand.boxes().size(), 2u);
  const SeenBox& box = hand.boxes().back();
  EXPECT_EQ(box.title, Title());
  // The system's reason follows the text: a folder stands in the file's place.
  EXPECT_TRUE(box.text.startsWith(QString::fromStdString("Unable to write to " + program.settings_path() + ": ")))
      << box.text.toStdString();
  EXPECT_TRUE(box.text.endsWith(".")) << box.text.toStdString();
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  EXPECT_EQ(box.buttons, QStringList("OK"));
  EXPECT_EQ(form.SourceFolder->text(), media);
  EXPECT_EQ(form.SourceFolder->InitialDir(), media) << "the dialog's own step still follows";
  // Both fields hold text by now, so this check shows the effect of the handler ending early;
  // after the first refusal the empty folder field alone would have kept the button off.
  EXPECT_FALSE(form.RxSpeedButton1->isEnabled());
}

}  // namespace
}  // namespace kestrix::testing
