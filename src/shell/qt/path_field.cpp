// SPDX-License-Identifier: MIT
// The path field in Qt: a read-only text box with its browse button, Qt's own folder and
// file dialogs, and the border that shows the focus.
#include "shell/qt/path_field.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>

#include "shell/qt/speed_button.hpp"

namespace kestrix::shell {

QPixmap OpenFolderPicture() {
  // 16 x 16, drawn pixel-exact: the back of the folder with its tab, and the
  // front flap tilted open towards the viewer.
  QPixmap picture(16, 16);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing, false);
  const QColor outline(0x40, 0x30, 0x00);
  const QColor back(0xC8, 0x9B, 0x2C);
  const QColor front(0xFF, 0xD8, 0x5A);
  const QColor shine(0xFF, 0xF2, 0xB8);

  painter.setPen(outline);
  painter.setBrush(back);
  painter.drawPolygon(QPolygon({QPoint(0, 3), QPoint(1, 2), QPoint(5, 2), QPoint(6, 3), QPoint(12, 3),
                                QPoint(12, 13), QPoint(0, 13)}));
  painter.setBrush(front);
  painter.drawPolygon(QPolygon({QPoint(3, 7), QPoint(15, 7), QPoint(12, 13), QPoint(0, 13)}));
  painter.setPen(shine);
  painter.drawLine(4, 8, 13, 8);
  return picture;
}

PathField::PathField(Kind kind, QWidget* parent)
    : QFrame(parent), kind_(kind), editor_(new QLineEdit(this)), button_(new SpeedButton(QString(), this)) {
  // The flat look: a plain one-pixel border around a white box.
  setFrameStyle(QFrame::Box | QFrame::Plain);
  setLineWidth(1);
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);

  editor_->setFrame(false);
  editor_->setReadOnly(true);
  // Drops go to the window, which takes folders and ".wad" files; text is
  // never dropped into the field.
  editor_->setAcceptDrops(false);
  editor_->installEventFilter(this);
  setFocusProxy(editor_);
  setFocusPolicy(Qt::StrongFocus);

  button_->SetPicture(OpenFolderPicture());
  connect(button_, &SpeedButton::clicked, this, &PathField::Browse);
}

void PathField::SetFileDialog(const QString& title, const QString& filter, const QString& default_suffix) {
  dialog_title_ = title;
  filter_ = filter;
  default_suffix_ = default_suffix;
}

void PathField::SetText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  editor_->setText(text);
  // Like any single-line box, the field shows the start of a long path.
  editor_->setCursorPosition(0);
  emit Changed();
}

void PathField::Browse() {
  if (kind_ == Kind::kFolder) {
    BrowseFolder();
  } else {
    BrowseFile();
  }
}

namespace {

bool IsFolder(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

// The dialogs are Qt's own, the same on every desktop, so that the open-file
// dialog accepts a name that does not exist yet without asking anything.
void PrepareDialog(QFileDialog& dialog) {
  dialog.setOption(QFileDialog::DontUseNativeDialog);
}

}  // namespace

void PathField::BrowseFolder() {
  QString start = text_;
  if (start.isEmpty()) start = initial_dir_.isEmpty() ? QStringLiteral("/") : initial_dir_;
  if (!IsFolder(start)) start = QStringLiteral("/");

  QFileDialog dialog(window(), dialog_text_, start);
  PrepareDialog(dialog);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  const bool accepted = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
  editor_->setFocus();
  if (accepted) Choose(dialog.selectedFiles().constFirst());
}

void PathField::BrowseFile() {
  if (!text_.isEmpty() && IsFolder(QFileInfo(text_).absolutePath())) {
    initial_dir_ = QFileInfo(text_).absolutePath();
  }
  QFileDialog dialog(window(), dialog_title_);
  PrepareDialog(dialog);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(filter_);
  dialog.setDefaultSuffix(default_suffix_);
  if (IsFolder(initial_dir_)) {
    dialog.setDirectory(initial_dir_);
  } else if (IsFolder(QFileInfo(initial_dir_).absolutePath())) {
    // Started from the command line the place is a file name.
    dialog.setDirectory(QFileInfo(initial_dir_).absolutePath());
  }
  if (!text_.isEmpty()) dialog.selectFile(text_);
  const bool accepted = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
  editor_->setFocus();
  if (accepted) Choose(dialog.selectedFiles().constFirst());
}

void PathField::Choose(const QString& path) {
  if (kind_ == Kind::kFolder) {
    // No trailing delimiter, except at the root, which keeps it.
    const QString chosen = QDir::cleanPath(path);
    SetText(chosen);
    if (IsFolder(chosen)) initial_dir_ = chosen;
  } else {
    SetText(path);
    initial_dir_ = QFileInfo(path).absolutePath();
  }
}

bool PathField::ShowsFocus() const { return editor_->hasFocus(); }

void PathField::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  if (!ShowsFocus()) return;
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::Active, QPalette::Highlight));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

bool PathField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
  if (watched == editor_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Down && (key->modifiers() & ~Qt::KeypadModifier) == Qt::AltModifier) {
      Browse();
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

void PathField::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  const QRect inside = contentsRect();
  const int button_left = inside.right() + 1 - kBrowseButtonWidth;
  button_->setGeometry(button_left, inside.top(), kBrowseButtonWidth, inside.height());
  editor_->setGeometry(inside.left(), inside.top(), button_left - inside.left(), inside.height());
}

}  // namespace kestrix::shell
