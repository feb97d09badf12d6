/*
 * Builds the application's modal boxes. The error, success and archive boxes share one helper,
 * Show, and differ in the parent, icon and button text they hand it. The stop question uses
 * QMessageBox::question instead, as it needs two answers.
 */
#include "shell/message_boxes.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

namespace kestrix::shell {

QString ApplicationTitle(const QString& program_path) {
  QString name = QFileInfo(program_path).fileName();
  // The first dot counts, not the last: "KX.tar.bin" gives "Kx", and a name that begins with a dot
  // gives an empty title.
  const qsizetype dot = name.indexOf(u'.');
  if (dot >= 0) name.truncate(dot);
  if (name.isEmpty()) return name;
  return name.left(1) + name.mid(1).toLower();
}

QString ApplicationTitle() { return ApplicationTitle(QCoreApplication::applicationFilePath()); }

QString WithFullStop(const QString& text) {
  // Character codes decide: "e" (101) and "?" (63) get a full stop, "." (46), "!" (33) and ")"
  // (41) do not.
  if (!text.isEmpty() && text.back().unicode() > u'.') return text + u'.';
  return text;
}

namespace {

void Show(QWidget* parent, QMessageBox::Icon icon, const QString& text, const QString& ok_text) {
  QMessageBox box(icon, ApplicationTitle(), text, QMessageBox::NoButton, parent);
  QPushButton* ok = box.addButton(ok_text, QMessageBox::AcceptRole);
  box.setDefaultButton(ok);
  // Escape and the box's close button count as a press of this one button.
  box.setEscapeButton(ok);
  box.exec();
}

}  // namespace

void ShowErrorBox(QWidget* parent, const QString& text) {
  Show(parent, QMessageBox::Critical, WithFullStop(text), QStringLiteral("OK"));
}

void ShowSuccessBox() {
  // Without a parent the box is centred on the screen, not on the window.
  Show(nullptr, QMessageBox::NoIcon, QStringLiteral("Success!"), QStringLiteral("OK"));
}

void ShowArchiveBox(QWidget* parent, ArchiveBoxKind kind, const QString& text) {
  QApplication::beep();
  const auto icon = kind == ArchiveBoxKind::kError ? QMessageBox::Critical : QMessageBox::Information;
  Show(parent, icon, text, QStringLiteral("&OK"));
}

bool AskStopRun(QWidget* parent) {
  const auto answer = QMessageBox::question(
      parent, ApplicationTitle(),
      QStringLiteral("A pack run is in progress. Stop it and close the window?\n\n"
                     "The run stops after the package it is working on; an existing "
                     "output file is left as it was."),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  // Only an explicit Yes stops the run; No is the default button.
  return answer == QMessageBox::Yes;
}

}  // namespace kestrix::shell
