// SPDX-License-Identifier: MIT
#pragma once

// The window's message boxes: the standard error box, the boxes that end a
// run ("Success!", or the warning that the log holds error lines), the
// archive component's boxes and the question asked when the window is closed
// during a run. All are modal QMessageBoxes captioned with the application's
// title; each returns once the user has closed it (the question also when it
// is withdrawn).

#include <QMessageBox>
#include <QString>

#include "shell/form/form_texts.hpp"

class QWidget;

namespace kestrix::shell {

// The application's title: the program file's name without its folder, cut
// before its first dot, its first character unchanged and the rest in lower
// case ("/opt/kx/KESTRIX.BIN" gives "Kestrix").
QString ApplicationTitle(const QString& program_path);

// The title of the running program (from QCoreApplication::applicationFilePath).
QString ApplicationTitle();

// An error text as the error box shows it: with a full stop appended when its
// last character's code is above that of the full stop.
QString WithFullStop(const QString& text);

// The standard error box: error icon, one OK button, the text with its full
// stop.
void ShowErrorBox(QWidget* parent, const QString& text);

// "Success!": no icon, one OK button, its frame centred on the screen's work
// area.
void ShowSuccessBox();

// The end of a run whose log holds `error_lines` lines beginning
// "** Error: " (at least one): a warning icon, the count and "see the log"
// (LoggedErrorsText), one OK button, centred like "Success!".
void ShowLoggedErrorsBox(int error_lines);

enum class ArchiveBoxKind { kError, kNotice };

// A message of the archive component: error or information icon with its
// beep, one "&OK" button.
void ShowArchiveBox(QWidget* parent, ArchiveBoxKind kind, const QString& text);

// The question asked when the window is closed during a run: "A pack run is
// in progress. Stop it and close the window?". Withdraw() takes it back when
// the run ends while it is open, so that the run's end is never shown on top
// of a question that no longer holds.
class StopRunQuestion {
 public:
  enum class Answer { kStop, kGoOn, kWithdrawn };

  explicit StopRunQuestion(QWidget* parent);

  // Shows the question and returns once it is answered or withdrawn.
  Answer Ask();
  // Closes the open question; Ask then returns kWithdrawn.
  void Withdraw();

 private:
  QMessageBox box_;
  bool withdrawn_ = false;
};

}  // namespace kestrix::shell
