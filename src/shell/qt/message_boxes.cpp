// SPDX-License-Identifier: MIT
// The window's message boxes in Qt: modal, captioned with the application's title and wide
// enough to show it whole; the boxes that end a run centred on the screen's work area.
#include "shell/qt/message_boxes.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>

#include "shell/qt/screen_centre.hpp"

namespace kestrix::shell {

QString ApplicationTitle(const QString& program_path) {
  return QString::fromStdString(ApplicationTitle(program_path.toStdString()));
}

QString ApplicationTitle() { return ApplicationTitle(QCoreApplication::applicationFilePath()); }

QString WithFullStop(const QString& text) { return QString::fromStdString(WithFullStop(text.toStdString())); }

namespace {

// A box whose frame is centred on the screen's work area once it has its
// final size, rather than where Qt puts a box without a parent.
class ScreenCentredBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    CentreOnWorkArea(*this);
  }
};

// Room in a caption bar beside its title: the window manager's icon and
// close button (and, on some desktops, buttons a box does not use) with
// their margins.
constexpr int kCaptionRoom = 120;

// A box is at least as wide as its caption needs, so that the title shows
// whole, as the system's own message boxes do: "Success!" alone would make
// a box so narrow that a window manager cuts "Kestrix" to "K...". The
// caption's font is the window manager's; a bold form of the box's font
// stands for it. QMessageBox sizes itself from its layout, so the width
// goes in as a spacer along the layout's last row.
void KeepTitleWhole(QMessageBox& box) {
  QFont caption = box.font();
  caption.setBold(true);
  const int width = QFontMetrics(caption).horizontalAdvance(box.windowTitle()) + kCaptionRoom;
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (grid == nullptr) return;
  grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                grid->columnCount());
}

void Prepare(QMessageBox& box, const QString& ok_text) {
  QPushButton* ok = box.addButton(ok_text, QMessageBox::AcceptRole);
  box.setDefaultButton(ok);
  box.setEscapeButton(ok);
  KeepTitleWhole(box);
}

void Show(QWidget* parent, QMessageBox::Icon icon, const QString& text, const QString& ok_text) {
  QMessageBox box(icon, ApplicationTitle(), text, QMessageBox::NoButton, parent);
  Prepare(box, ok_text);
  box.exec();
}

void ShowOnScreenCentre(QMessageBox::Icon icon, const QString& text) {
  ScreenCentredBox box(icon, ApplicationTitle(), text, QMessageBox::NoButton, nullptr);
  Prepare(box, QStringLiteral("OK"));
  box.exec();
}

}  // namespace

void ShowErrorBox(QWidget* parent, const QString& text) {
  Show(parent, QMessageBox::Critical, WithFullStop(text), QStringLiteral("OK"));
}

void ShowSuccessBox() { ShowOnScreenCentre(QMessageBox::NoIcon, QStringLiteral("Success!")); }

void ShowLoggedErrorsBox(int error_lines) {
  ShowOnScreenCentre(QMessageBox::Warning, QString::fromStdString(LoggedErrorsText(error_lines)));
}

void ShowArchiveBox(QWidget* parent, ArchiveBoxKind kind, const QString& text) {
  QApplication::beep();
  const auto icon = kind == ArchiveBoxKind::kError ? QMessageBox::Critical : QMessageBox::Information;
  Show(parent, icon, text, QStringLiteral("&OK"));
}

StopRunQuestion::StopRunQuestion(QWidget* parent)
    : box_(QMessageBox::Question, ApplicationTitle(),
           QString::fromUtf8(kStopQuestionText),
           QMessageBox::Yes | QMessageBox::No, parent) {
  box_.setDefaultButton(QMessageBox::No);
  KeepTitleWhole(box_);
}

StopRunQuestion::Answer StopRunQuestion::Ask() {
  const int answer = box_.exec();
  if (withdrawn_) return Answer::kWithdrawn;
  return answer == QMessageBox::Yes ? Answer::kStop : Answer::kGoOn;
}

void StopRunQuestion::Withdraw() {
  withdrawn_ = true;
  box_.done(QMessageBox::No);
}

}  // namespace kestrix::shell
