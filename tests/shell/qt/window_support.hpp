// SPDX-License-Identifier: MIT
#pragma once

// Fixtures for the window tests: a program folder of its own for each test,
// a hand that answers the modal boxes and dialogs as the user would, and a
// check of a container's packages with an independent zip client.

#include <QMessageBox>
#include <QSet>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

class QFileDialog;

// Test messages show QStrings as text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace kestrix::shell {
class TForm1;
}

namespace kestrix::testing {

// A program folder in a fresh temporary folder: the settings file, the work
// folder and, unless left out, the compression module (a link to the built
// one) live there.
enum class Module { kPresent, kMissing };
class ProgramFolderFixture {
 public:
  explicit ProgramFolderFixture(Module module = Module::kPresent);
  // With a trailing "/", as the window takes it.
  std::string app_dir() const { return folder_.path() + "/"; }
  std::string settings_path() const { return app_dir() + "kestrix.ini"; }
  std::string operator/(const std::string& relative) const { return folder_ / relative; }

 private:
  TempFolder folder_;
};

// A modal box as the user saw it.
struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QStringList buttons;
  QRect frame;  // on the screen, the window manager's frame included
};

// Answers every modal box and dialog that comes up while it lives, as soon as
// it shows, also inside nested event loops: message boxes with their accept
// button (question boxes with the answer set by AnswerQuestions; with
// QMessageBox::NoButton they are left open), file dialogs with the next
// queued action (or Cancel when none is queued). What it saw is kept in
// order.
class ModalHand {
 public:
  ModalHand();
  ~ModalHand();

  void AnswerQuestions(QMessageBox::StandardButton answer) { question_answer_ = answer; }
  // Called with each message box just before it is answered.
  void OnBox(std::function<void(const SeenBox&)> observer) { box_observer_ = std::move(observer); }
  // The next file dialog gets `action`, which must close it (accept or reject).
  void QueueDialog(std::function<void(QFileDialog&)> action) { dialog_actions_.push_back(std::move(action)); }

  // Forgets the boxes seen so far.
  void Forget() { boxes_.clear(); }

  const std::vector<SeenBox>& boxes() const { return boxes_; }
  int dialogs_seen() const { return dialogs_seen_; }
  // Boxes whose text is `text`.
  int Count(const QString& text) const;

 private:
  void Look();

  QTimer timer_;
  QMessageBox::StandardButton question_answer_ = QMessageBox::Yes;
  std::function<void(const SeenBox&)> box_observer_;
  std::deque<std::function<void(QFileDialog&)>> dialog_actions_;
  std::vector<SeenBox> boxes_;
  int dialogs_seen_ = 0;
  QSet<QWidget*> handled_;
};

// Presses the dialog's accept button (Open, Choose) as the user would.
void AcceptDialog(QFileDialog& dialog);
// Goes into `folder` and accepts it (a folder dialog's Choose).
void ChooseFolder(QFileDialog& dialog, const QString& folder);
// Types `name` into the dialog's file name box, then accepts.
void TypeNameAndAccept(QFileDialog& dialog, const QString& name);

// The message boxes now shown whose icon is `icon`.
int VisibleBoxes(QMessageBox::Icon icon);

// Waits, running the event loop, until `done` or `seconds` have passed.
bool WaitFor(const std::function<bool()>& done, int seconds = 60);

// Shows the window and waits until it is exposed.
void ShowWindow(shell::TForm1& form);

// Shows the window and makes it the active one. A window manager under load
// may not activate a new window by itself (or hands the activation to it
// late), so the window asks for it until it has it.
bool ShowActiveWindow(shell::TForm1& form);

// Presses and releases the left mouse button over the middle of `widget`.
void Click(QWidget* widget);

// The lines of the log.
std::vector<std::string> LogLines(const shell::TForm1& form);

// A small media tree: sprites/hero.png with its two companions,
// sounds/boom.wav, readme.txt. Returns the relative paths of the media files
// with the files each package must hold.
struct MediaFile {
  std::string relative_path;
  std::vector<std::string> package_files;  // relative paths, media file first
};
std::vector<MediaFile> MakeMedia(const std::string& root);

// Checks the container at `path` against the media tree at `root`: header,
// one manifest record per media file, every package a standard zip archive
// (read by Python's zipfile) holding exactly the media file and its
// companions with their bytes.
void ExpectContainerHolds(const std::string& path, const std::string& root,
                          const std::vector<MediaFile>& media);

// The application's title as the boxes show it.
QString Title();

}  // namespace kestrix::testing
