// SPDX-License-Identifier: MIT
// The path fields and "PACK!": read-only text, the change event, the browse
// dialogs, Alt+Down, folders and files dropped on the window; a mouse-only
// button that ignores the mouse when disabled.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include "platform/settings_file.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/path_field.hpp"
#include "shell/qt/progress_bar.hpp"
#include "shell/qt/speed_button.hpp"
#include "window_support.hpp"

namespace kestrix::testing {
namespace {

using shell::PathField;

// Two bare fields, one of each kind, shown without the main window. The temp folder is declared
// before them, so it outlives them. Dialogs are answered by callbacks queued on the hand, and a
// test queues one before the step that opens the dialog.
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

TEST_F(PathFieldTest, ChangedFiresOnlyWhenTheTextReallyChangesWithTheNewTextInPlace) {
  QStringList seen;
  // The handler reads the field instead of taking an argument, so the list also proves that text()
  // already gives the new text when the signal arrives.
  QObject::connect(&folder_field, &PathField::Changed, [&] { seen << folder_field.text(); });
  folder_field.SetText("/a");
  folder_field.SetText("/a");
  // The trailing blank makes this a different text: nothing is trimmed before the comparison. Of
  // the five calls, the second "/a" and the second "" are the two that stay silent.
  folder_field.SetText("/a ");
  folder_field.SetText("");
  folder_field.SetText("");
  EXPECT_EQ(seen, QStringList({"/a", "/a ", ""}));
  EXPECT_EQ(folder_field.editor()->text(), "");
}

TEST_F(PathFieldTest, TypingDeletingCuttingAndPastingChangeNothingButCopyWorks) {
  // Set up before SetText, so the single change counted at the end is SetText's own, and a
  // keystroke that got through would raise the count.
  QSignalSpy changes(&file_field, &PathField::Changed);
  file_field.SetText("/out/game.wad");
  file_field.show();
  QLineEdit* editor = file_field.editor();
  // Gives Ctrl+V something to paste; with an empty clipboard the paste would change nothing in an
  // editable field either.
  QApplication::clipboard()->setText("pasted");
  editor->setFocus();
  editor->selectAll();
  QTest::keyClicks(editor, "typed");
  QTest::keyClick(editor, Qt::Key_Backspace);
  QTest::keyClick(editor, Qt::Key_Delete);
  QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
  // Ctrl+X acts on a selection, so the text is selected afresh in case the keys before it dropped
  // the selection.
  editor->selectAll();
  QTest::keyClick(editor, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(file_field.text(), "/out/game.wad");
  EXPECT_EQ(editor->text(), "/out/game.wad");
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
  // Queued first because the dialog is modal: the key click returns only after the callback has
  // rejected it, which is why the count and the title can be checked straight away.
  hand.QueueDialog([&](QFileDialog& dialog) {
    title = dialog.windowTitle();
    EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
    dialog.reject();
  });
  QTest::keyClick(folder_field.editor(), Qt::Key_Down, Qt::AltModifier);
  EXPECT_EQ(hand.dialogs_seen(), 1);
  EXPECT_EQ(title, "Select the root media folder for your application...");

  hand.QueueDialog([&](QFileDialog& dialog) {
    title = dialog.windowTitle();
    // AnyFile allows a name that no file has yet, and an open dialog, unlike a save dialog, does
    // not ask about overwriting.
    EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog.fileMode(), QFileDialog::AnyFile);
    EXPECT_EQ(dialog.nameFilters(), QStringList("Wad Files (*.wad)"));
    EXPECT_EQ(dialog.defaultSuffix(), "wad");
    dialog.reject();
  });
  Click(file_field.button());
  EXPECT_EQ(hand.dialogs_seen(), 2);
  EXPECT_EQ(title, "Browse");
  // This asks the field which of its children holds the focus, not the application, so the answer
  // does not depend on which of the two windows is active.
  EXPECT_EQ(file_field.focusWidget(), file_field.editor());

  // A plain Down does nothing.
  QTest::keyClick(file_field.editor(), Qt::Key_Down);
  EXPECT_EQ(hand.dialogs_seen(), 2);
}

// InitialDir counts only while the text is empty. A text that names a missing folder goes straight
// to the root, even when InitialDir exists, as the fourth case shows.
TEST_F(PathFieldTest, FolderDialogStartsAtTheTextThenInitialDirThenTheRoot) {
  WriteFile(place / "media/a.png", "a");
  WriteFile(place / "start/keep", "");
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
    // A new field for each case, so that no folder remembered from the dialog before can decide
    // where this one starts.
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
  // The root is the exception because cutting its only character would leave an empty text, the
  // same as no choice at all.
  const std::pair<QString, QString> cases[] = {{Path("media") + "/", Path("media")}, {"/", "/"}};
  for (const auto& [chosen, shown] : cases) {
    SCOPED_TRACE(chosen.toStdString());
    PathField field(PathField::Kind::kFolder);
    QSignalSpy changes(&field, &PathField::Changed);
    hand.QueueDialog([&](QFileDialog& dialog) { ChooseFolder(dialog, chosen); });
    field.Browse();
    EXPECT_EQ(field.text(), shown);
    // The start folder for the next dialog moves along with the text, cut in the same way.
    EXPECT_EQ(field.InitialDir(), shown);
    EXPECT_EQ(changes.count(), 1);

    // Choosing the folder the field already shows changes nothing.
    hand.QueueDialog([&](QFileDialog& dialog) { AcceptDialog(dialog); });
    field.Browse();
    EXPECT_EQ(field.text(), shown);
    EXPECT_EQ(changes.count(), 1);
  }
}

TEST_F(PathFieldTest, FileDialogPresetsThePathAndTakesNewNamesWithTheDefaultExtension) {
  WriteFile(place / "out/old.wad", "old");
  file_field.SetText(Path("out/old.wad"));
  // A folder that differs from the one in the path, so the checks below can tell which of the two
  // wins. The path does, and InitialDir is moved to "out" even though the dialog is cancelled.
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
  EXPECT_EQ(file_field.InitialDir(), Path("out"));
  EXPECT_EQ(changes.count(), 0);

  // A new name typed without an extension gets ".wad"; its folder need not
  // exist, and nothing is asked.
  const std::pair<QString, QString> cases[] = {
      {Path("new/game"), Path("new/game.wad")},
      {Path("out/other.dat"), Path("out/other.dat")},
      {Path("out/old.wad"), Path("out/old.wad")},
  };
  for (const auto& [typed, chosen] : cases) {
    SCOPED_TRACE(typed.toStdString());
    hand.QueueDialog([&](QFileDialog& dialog) { TypeNameAndAccept(dialog, typed); });
    file_field.Browse();
    EXPECT_EQ(file_field.text(), chosen);
    // InitialDir follows the chosen file's folder, even "new", which does not exist.
    EXPECT_EQ(file_field.InitialDir(), QFileInfo(chosen).absolutePath());
  }
  // The field is not reset between the cases, so their order matters: each choice differs from the
  // one before it. With "out/old.wad" first, the field would already show it and only two changes
  // would be counted.
  EXPECT_EQ(changes.count(), 3);
  // "out/old.wad" exists, yet choosing it brings up no question about replacing it.
  EXPECT_EQ(hand.boxes().size(), 0u);
}

// Drags and drops as a file manager sends them: a drag enters the window at
// a point and, when the window takes it, the drop follows. Returns whether
// the window took the drop.
bool DropOnWindow(shell::TForm1& form, QWidget* over, const QMimeData& dragged) {
  // The drop goes to the widget under the point that takes drops, or to its
  // nearest parent that does, as Qt routes it.
  QWidget* target = over;
  while (!target->acceptDrops() && !target->isWindow()) target = target->parentWidget();
  // Qt's line and text editors take drops by default, so a child left that way would stop the walk
  // early and keep the drop for itself.
  EXPECT_EQ(target, &form) << over->metaObject()->className() << " keeps the drop from the window";
  // The events are sent to the window, so the point has to be in the window's coordinates, not in
  // those of the widget under it.
  const QPoint point = over->mapTo(&form, over->rect().center());
  QDragEnterEvent enter(point, Qt::CopyAction | Qt::LinkAction, &dragged, Qt::LeftButton, {});
  QApplication::sendEvent(target, &enter);
  // Qt delivers no drop after a refused enter, so the helper stops here as well.
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(point), Qt::CopyAction | Qt::LinkAction, &dragged, Qt::LeftButton, {});
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

// A colon marks an entry as an address and anything else becomes a file URL, so a local path given
// here must not contain a colon.
std::unique_ptr<QMimeData> Dragged(const QStringList& paths) {
  auto dragged = std::make_unique<QMimeData>();
  QList<QUrl> urls;
  for (const QString& path : paths) urls << (path.contains(u':') ? QUrl(path) : QUrl::fromLocalFile(path));
  dragged->setUrls(urls);
  return dragged;
}

TEST(WindowDropTest, AFolderFillsTheMediaFieldAWadFileTheOutputFieldAndNothingElseIsTaken) {
  TempFolder place;
  const QString media = QString::fromStdString(place / "my media");
  // A folder with the ending of an output file: it has to land in the media field, so being a
  // folder outweighs the name.
  const QString folder_named_wad = QString::fromStdString(place / "levels.wad");
  WriteFile(place / "my media/a.png", "a");
  WriteFile(place / "levels.wad/b.png", "b");
  WriteFile(place / "out/Game.WaD", "old");
  WriteFile(place / "out/notes.txt", "n");
  const QString wad = QString::fromStdString(place / "out/Game.WaD");
  const QString new_wad = QString::fromStdString(place / "out/new.wad");  // a file that does not exist yet
  const QString text = QString::fromStdString(place / "out/notes.txt");
  struct Case {
    const char* name;
    QStringList dropped;
    QString folder, file;  // the fields afterwards; empty: untouched
  } cases[] = {
      {"a folder", {media + "/"}, media, {}},
      {"a folder whose name ends in .wad", {folder_named_wad}, folder_named_wad, {}},
      {"a .wad file in any case", {wad}, {}, wad},
      {"a .wad name not yet made", {new_wad}, {}, new_wad},
      {"another file", {text}, {}, {}},
      {"two things at once", {media, wad}, {}, {}},
      {"a remote address", {"https://example.com/game.wad"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh program folder and window for each case, since an accepted drop is written to the
    // settings file and would otherwise show up in the next case.
    const ProgramFolderFixture program;
    ModalHand hand;
    shell::TForm1 form(program.app_dir(), {});
    ShowWindow(form);
    const bool expected = !c.folder.isEmpty() || !c.file.isEmpty();
    // The same drop is made over both editors, the log and a label. Repeating it leaves the same
    // result, so the fields are checked once, after all four.
    QWidget* const places[] = {form.SourceFolder->editor(), form.OutputFile->editor(), form.InfoMEM, form.Label4};
    for (QWidget* over : places) {
      // The dragged data is a temporary that lives until the end of this statement, long enough
      // for both events that point to it.
      EXPECT_EQ(DropOnWindow(form, over, *Dragged(c.dropped)), expected);
    }
    // The first case drops "my media/" with a trailing slash, and the field shows the folder
    // without it.
    EXPECT_EQ(form.SourceFolder->text(), c.folder);
    EXPECT_EQ(form.OutputFile->text(), c.file);
    // Through the field's change handler: the settings file holds the choice.
    const SettingsFile settings(program.settings_path());
    EXPECT_EQ(settings.ReadString("main", "lastpath", ""), c.folder.toStdString());
    EXPECT_EQ(settings.ReadString("main", "lastfile", ""), c.file.toStdString());
    if (!c.folder.isEmpty()) {
      EXPECT_EQ(form.SourceFolder->InitialDir(), c.folder);
    }
    if (!c.file.isEmpty()) {
      EXPECT_EQ(form.OutputFile->InitialDir(), QFileInfo(c.file).absolutePath());
    }
    // A refused drop is refused silently, without a message box.
    EXPECT_TRUE(hand.boxes().empty());
  }
}

TEST(WindowDropTest, DropsOfBothChoicesEnablePackAndTextIsNeverDroppedIntoAField) {
  TempFolder place;
  WriteFile(place / "media/a.png", "a");
  const ProgramFolderFixture program;
  shell::TForm1 form(program.app_dir(), {});
  ShowWindow(form);
  EXPECT_FALSE(form.RxSpeedButton1->isEnabled());
  EXPECT_TRUE(DropOnWindow(form, form.pg1, *Dragged({QString::fromStdString(place / "media")})));
  // One choice is not enough: the button stays disabled until the output file is set too.
  EXPECT_FALSE(form.RxSpeedButton1->isEnabled());
  // Dropped over the button while it is still disabled, which does not keep the drop from the
  // window.
  EXPECT_TRUE(DropOnWindow(form, form.RxSpeedButton1, *Dragged({QString::fromStdString(place / "out.wad")})));
  EXPECT_TRUE(form.RxSpeedButton1->isEnabled());

  // Plain text is no path: the fields stay closed to it.
  QMimeData typed;
  typed.setText(QString::fromStdString(place / "media"));
  EXPECT_FALSE(DropOnWindow(form, form.OutputFile->editor(), typed));
  EXPECT_EQ(form.OutputFile->text(), QString::fromStdString(place / "out.wad"));
  EXPECT_EQ(form.OutputFile->editor()->text(), QString::fromStdString(place / "out.wad"));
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
  // Press and release are sent apart, so that the button's state can be looked at between them.
  QTest::mousePress(&button, Qt::LeftButton, {}, button.rect().center());
  EXPECT_FALSE(button.isDown());
  QTest::mouseRelease(&button, Qt::LeftButton, {}, button.rect().center());
  EXPECT_EQ(clicks.count(), 1);

  button.setEnabled(true);
  QTest::mousePress(&button, Qt::LeftButton, {}, button.rect().center());
  EXPECT_TRUE(button.isDown());
  QTest::mouseRelease(&button, Qt::LeftButton, {}, button.rect().center());
  EXPECT_EQ(clicks.count(), 2);

  // The keys go straight to the button, so this tests that it ignores them, not merely that it
  // cannot get the focus.
  for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(&button, key);
  EXPECT_EQ(clicks.count(), 2);
}

TEST(ProgressBarTest, ABurstOfStepsRepaintsTheBarAFewTimesAndShowsTheLastPosition) {
  shell::ProgressBar bar;
  bar.resize(369, 25);
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
  // Watches the value handed to the bar on the screen, which may lag behind Position(), the count
  // kept by Step().
  QSignalSpy shown(&bar, &QProgressBar::valueChanged);
  bar.SetMinimum(0);
  bar.SetMaximum(5000);
  for (int i = 0; i < 5000; ++i) bar.Step();
  // The run's own count is exact at once; the bar shows it shortly after.
  EXPECT_EQ(bar.Position(), 5000);
  // The loop never returns to the event loop, so a delayed update cannot run in it; at most two of
  // the 5000 steps may reach the bar directly.
  EXPECT_LE(shown.count(), 2);
  // Waiting runs the event loop, which lets the delayed update arrive; a second is the upper
  // limit, not the expected time.
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar.value() == 5000; }, 1000));
  EXPECT_EQ(bar.maximum(), 5000);

  // An empty range still shows as an empty bar, once the burst is over.
  bar.SetMaximum(0);
  // Qt draws a bar whose minimum and maximum are both 0 as a moving busy indicator, so the empty
  // range is passed on as 0 of 1.
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar.maximum() == 1 && bar.value() == 0; }, 1000));
}

}  // namespace
}  // namespace kestrix::testing
