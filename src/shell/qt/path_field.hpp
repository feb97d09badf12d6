// SPDX-License-Identifier: MIT
#pragma once

// A path field: a single-line text box that the user cannot type into, with a
// browse button inside the right end of its flat one-pixel border. The button,
// or Alt+Down while the field has the focus, opens the field's dialog: a
// folder dialog for a folder field, an open-file dialog for a file field.
//
// The text changes only through the dialog (or Choose, which does what an
// accepted dialog does: a folder or file dropped on the window) and through
// SetText. Changed() is emitted, after the new text is in place, exactly when
// the text really changes; setting the text the field already holds emits
// nothing.
//
// The user cannot type into the field, so it shows no caret; while it has the
// keyboard focus its border is drawn in the highlight colour instead.

#include <QFrame>
#include <QString>

class QLineEdit;

namespace kestrix::shell {

class SpeedButton;

// The width of the browse button inside the border.
inline constexpr int kBrowseButtonWidth = 21;

class PathField : public QFrame {
  Q_OBJECT

 public:
  enum class Kind { kFolder, kFile };

  PathField(Kind kind, QWidget* parent = nullptr);

  const QString& text() const { return text_; }
  void SetText(const QString& text);

  // The folder the dialog starts in (see Browse).
  const QString& InitialDir() const { return initial_dir_; }
  void SetInitialDir(const QString& folder) { initial_dir_ = folder; }

  // The folder dialog's prompt (folder fields).
  void SetDialogText(const QString& prompt) { dialog_text_ = prompt; }
  // The file dialog's title, name filter ("Wad Files (*.wad)") and the
  // extension given to a name typed without one ("wad") (file fields).
  void SetFileDialog(const QString& title, const QString& filter, const QString& default_suffix);

  // Shows the field's modal dialog; when the user accepts, the field takes the
  // chosen path (which emits Changed() when it differs). The field has the
  // focus once the dialog is closed.
  void Browse();

  // Takes `path` as an accepted dialog gives it: a folder loses its trailing
  // delimiter except at the root and becomes InitialDir when it exists; a
  // file's folder becomes InitialDir.
  void Choose(const QString& path);

  // True while the field shows that it has the keyboard focus.
  bool ShowsFocus() const;

  QLineEdit* editor() const { return editor_; }
  SpeedButton* button() const { return button_; }

 signals:
  void Changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void BrowseFolder();
  void BrowseFile();

  Kind kind_;
  QString text_;
  QString initial_dir_;
  QString dialog_text_;
  QString dialog_title_;
  QString filter_;
  QString default_suffix_;
  QLineEdit* editor_;
  SpeedButton* button_;
};

// The small open-folder picture of the browse button.
QPixmap OpenFolderPicture();

}  // namespace kestrix::shell
