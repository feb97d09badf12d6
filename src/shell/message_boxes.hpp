#pragma once

// The window's message boxes: the standard error box, "Success!", the archive
// component's boxes and the question asked when the window is closed during a
// run. All are modal QMessageBoxes captioned with the application's title;
// each returns once the user has closed it.

#include <QString>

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

// "Success!": no icon, one OK button, centred on the screen.
void ShowSuccessBox();

enum class ArchiveBoxKind { kError, kNotice };

// A message of the archive component: error or information icon with its
// beep, one "&OK" button.
void ShowArchiveBox(QWidget* parent, ArchiveBoxKind kind, const QString& text);

// Asked when the window is closed during a run; true when the user wants the
// run stopped and the window closed.
bool AskStopRun(QWidget* parent);

}  // namespace kestrix::shell
