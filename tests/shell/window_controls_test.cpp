// The path fields and "PACK!": read-only text, the change event, the browse
// dialogs, Alt+Down; a mouse-only button that ignores the mouse when disabled.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include "shell/path_field.hpp"
#include "shell/speed_button.hpp"
#include "window_support.hpp"

namespace kestrix::testing {
namespace {

using shell::PathField;

// Drives the path fields and the speed button with simulated keys and mouse clicks, and with real
// file dialogs. Opening a dialog blocks until it is closed, so a test first queues an action with
// hand, then triggers the dialog, and checks what the action recorded once the call has returned.
// Signals are counted to show that a change is reported once and a non-change not at all.
// Expectations inside a queued action run while the dialog is still open.
class PathFieldTest : public ::testing::Test {
 protected:
  PathFieldTest() {
    folder_field.SetDialogText("Select the root media folder for your application...");
    file_field.SetFileDialog("Browse", "Wad Files (*.wad)", "wad");
    folder_field.resize(360, 21);
    file_field.resize(360, 21);
  }
  QString Path(const std::string& relative) const { return QString::fromStdString(place / relative); }

  TempFolder place;
  ModalHand hand;
  PathField folder_field{PathField::Kind::kFolder};
  PathField file_field{PathField::Kind::kFile};
};

// Five calls give three signals: repeating "/a" or "" is silent, while a trailing blank counts as
// a change. The slot reads text() itself, so the field must store the new text before it emits.
TEST_F(PathFieldTest, ChangedFiresOnlyWhenTheTextReallyChangesWithTheNewTextInPlace) {
  QStringList seen;
  QObject::connect(&folder_field, &PathField::Changed, [&] { seen << folder_field.text(); });
  folder_field.SetText("/a");
  folder_field.SetText("/a");
  folder_field.SetText("/a ");
  folder_field.SetText("");
  folder_field.SetText("");
  EXPECT_EQ(seen, QStringList({"/a", "/a ", ""}));
  EXPECT_EQ(folder_field.editor()->text(), "");
}

TEST_F(PathFieldTest, TypingDeletingCuttingAndPastingChangeNothingButCopyWorks) {
  QSignalSpy changes(&file_field, &PathField::Changed);
  file_field.SetText("/out/game.wad");
  file_field.show();
  QLineEdit* editor = file_field.editor();
  // Gives the paste below something to insert; with an empty clipboard it would change nothing in
  // an editable field either.
  QApplication::clipboard()->setText("pasted");
  editor->setFocus();
  editor->selectAll();
  QTest::keyClicks(editor, "typed");
  QTest::keyClick(editor, Qt::Key_Backspace);
  QTest::keyClick(editor, Qt::Key_Delete);
  QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
  editor->selectAll();
  QTest::keyClick(editor, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(file_field.text(), "/out/game.wad");
  EXPECT_EQ(editor->text(), "/out/game.wad");
  // The one change is the SetText above, made after the spy was attached.
  EXPECT_EQ(changes.count(), 1);

  editor->selectAll();
  QTest::keyClick(editor, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "/out/game.wad");
}

TEST_F(PathFieldTest, AltDownAndTheButtonOpenTheFieldsDialogAndTheFieldGetsTheFocusBack) {
  folder_field.show();
  file_field.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&file_field));
  QString title;
  hand.QueueDialog([&](QFileDialog& dialog) {
    title = dialog.windowTitle();
    EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
    dialog.reject();
  });
  // The key press returns only after the dialog has closed, so the results can be checked at once
  // without waiting.
  QTest::keyClick(folder_field.editor(), Qt::Key_Down, Qt::AltModifier);
  EXPECT_EQ(hand.dialogs_seen(), 1);
  EXPECT_EQ(title, "Select the root media folder for your application...");

  hand.QueueDialog([&](QFileDialog& dialog) {
    title = dialog.windowTitle();
    // Open mode with AnyFile accepts names of files that do not exist yet, and does so without the
    // overwrite question of save mode.
    EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog.fileMode(), QFileDialog::AnyFile);
    EXPECT_EQ(dialog.nameFilters(), QStringList("Wad Files (*.wad)"));
    EXPECT_EQ(dialog.defaultSuffix(), "wad");
    dialog.reject();
  });
  Click(file_field.button());
  EXPECT_EQ(hand.dialogs_seen(), 2);
  EXPECT_EQ(title, "Browse");
  // Asks the field and not the application for its focus widget, so the result does not depend on
  // the window being active.
  EXPECT_EQ(file_field.focusWidget(), file_field.editor());

  // A plain Down does nothing.
  QTest::keyClick(file_field.editor(), Qt::Key_Down);
  EXPECT_EQ(hand.dialogs_seen(), 2);
}

TEST_F(PathFieldTest, FolderDialogStartsAtTheTextThenInitialDirThenTheRoot) {
  // These files are written only to bring their folders into being.
  WriteFile(place / "media/a.png", "a");
  WriteFile(place / "start/keep", "");
  // The text is used if there is any, otherwise the initial folder. If the one picked does not
  // exist, the dialog starts at the root and does not try the other: a missing text folder gives
  // "/" although "start" exists.
  struct Case {
    QString text, initial_dir, start;
  } cases[] = {
      {Path("media"), Path("start"), Path("media")},
      {"", Path("start"), Path("start")},
      {"", "", "/"},
      {Path("missing"), Path("start"), "/"},
      {"", Path("missing"), "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString() + " | " + c.initial_dir.toStdString());
    // A new field for each case, so that no text or initial folder is carried over from the one
    // before.
    PathField field(PathField::Kind::kFolder);
    field.SetText(c.text);
    field.SetInitialDir(c.initial_dir);
    QString start;
    hand.QueueDialog([&](QFileDialog& dialog) {
      start = dialog.directory().absolutePath();
      dialog.reject();
    });
    field.Browse();
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(field.text(), c.text) << "a cancelled dialog changes nothing";
  }
}

TEST_F(PathFieldTest, ChosenFolderLosesItsTrailingDelimiterExceptAtTheRoot) {
  WriteFile(place / "media/a.png", "a");
  // The root is the exception because without its slash nothing would be left of the path.
  const std::pair<QString, QString> cases[] = {{Path("media") + "/", Path("media")}, {"/", "/"}};
  for (const auto& [chosen, shown] : cases) {
    SCOPED_TRACE(chosen.toStdString());
    PathField field(PathField::Kind::kFolder);
    QSignalSpy changes(&field, &PathField::Changed);
    hand.QueueDialog([&](QFileDialog& dialog) { ChooseFolder(dialog, chosen); });
    field.Browse();
    EXPECT_EQ(field.text(), shown);
    EXPECT_EQ(field.InitialDir(), shown);
    EXPECT_EQ(changes.count(), 1);

    // Choosing the folder the field already shows changes nothing.
    hand.QueueDialog([&](QFileDialog& dialog) { AcceptDialog(dialog); });
    // The dialog starts in the folder the field shows, so accepting it without moving chooses that
    // folder again.
    field.Browse();
    EXPECT_EQ(field.text(), shown);
    EXPECT_EQ(changes.count(), 1);
  }
}

TEST_F(PathFieldTest, FileDialogPresetsThePathAndTakesNewNamesWithTheDefaultExtension) {
  WriteFile(place / "out/old.wad", "old");
  file_field.SetText(Path("out/old.wad"));
  // This folder does not exist and must lose to the folder of the path in the field.
  file_field.SetInitialDir(Path("elsewhere"));
  QSignalSpy changes(&file_field, &PathField::Changed);

  // The dialog opens in the folder of the path in the field, the name preset.
  QString start;
  QStringList preset;
  hand.QueueDialog([&](QFileDialog& dialog) {
    start = dialog.directory().absolutePath();
    preset = dialog.selectedFiles();
    dialog.reject();
  });
  file_field.Browse();
  EXPECT_EQ(start, Path("out"));
  EXPECT_EQ(preset, QStringList(Path("out/old.wad")));
  // The initial folder follows the path in the field even though the dialog was cancelled.
  EXPECT_EQ(file_field.InitialDir(), Path("out"));
  EXPECT_EQ(changes.count(), 0);

  // A new name typed without an extension gets ".wad"; its folder need not
  // exist, and nothing is asked.
  const std::pair<QString, QString> cases[] = {
      {Path("new/game"), Path("new/game.wad")},
      {Path("out/other.dat"), Path("out/other.dat")},
      {Path("out/old.wad"), Path("out/old.wad")},
  };
  // The default extension is added only to a name that has none, so "other.dat" stays as typed.
  for (const auto& [typed, chosen] : cases) {
    SCOPED_TRACE(typed.toStdString());
    hand.QueueDialog([&](QFileDialog& dialog) { TypeNameAndAccept(dialog, typed); });
    file_field.Browse();
    EXPECT_EQ(file_field.text(), chosen);
    EXPECT_EQ(file_field.InitialDir(), QFileInfo(chosen).absolutePath());
  }
  // Each choice differs from the text before it: old.wad, then game.wad, other.dat and back to
  // old.wad, which makes three changes.
  EXPECT_EQ(changes.count(), 3);
  // Neither the missing folder "new" nor the existing old.wad brought up a message box.
  EXPECT_EQ(hand.boxes().size(), 0u);
}

TEST(SpeedButtonTest, ClickedOnlyWhenEnabledAndNeverByKeyboard) {
  shell::SpeedButton button("PACK!");
  button.resize(81, 49);
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  QSignalSpy clicks(&button, &shell::SpeedButton::clicked);
  EXPECT_EQ(button.focusPolicy(), Qt::NoFocus);

  Click(&button);
  EXPECT_EQ(clicks.count(), 1);

  button.setEnabled(false);
  // Press and release are sent separately so that the pressed state can be seen in between; a
  // disabled button must not even look pressed.
  QTest::mousePress(&button, Qt::LeftButton, {}, button.rect().center());
  EXPECT_FALSE(button.isDown());
  QTest::mouseRelease(&button, Qt::LeftButton, {}, button.rect().center());
  EXPECT_EQ(clicks.count(), 1);

  button.setEnabled(true);
  QTest::mousePress(&button, Qt::LeftButton, {}, button.rect().center());
  EXPECT_TRUE(button.isDown());
  QTest::mouseRelease(&button, Qt::LeftButton, {}, button.rect().center());
  EXPECT_EQ(clicks.count(), 2);

  // The keys are sent straight to the enabled button, past the focus rules, so this shows that the
  // button itself ignores them and not merely that it cannot be focused.
  for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(&button, key);
  EXPECT_EQ(clicks.count(), 2);
}

}  // namespace
}  // namespace kestrix::testing
