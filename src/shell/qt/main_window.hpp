// SPDX-License-Identifier: MIT
#pragma once

// The main window as Qt draws it: the media folder field, the output file
// field, "PACK!", the progress bar and the log. What it does (start-up,
// command-line mode, the settings writes, the enabling rule, the run, the
// close rule, the end box) is FormBehaviour's; the window is its view.
//
// A folder dropped on the window goes to the media folder field, a file whose
// name ends in ".wad" (in any case) to the output file field, each as if
// chosen in the field's dialog; anything else dropped is refused.
//
// GUI thread only.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/form/form_behaviour.hpp"

class QLabel;
class QMimeData;
class QPlainTextEdit;
class QTimer;

namespace kestrix::shell {

class PathField;
class ProgressBar;
class SpeedButton;
class StopRunQuestion;

class TForm1 : public QWidget, private FormView {
  Q_OBJECT

 public:
  // `program_folder`: the program's folder, with a trailing "/"; the
  // settings file, the compression module and the work folder belong to it,
  // or, for an installed copy, to the places PlacesOf gives. `arguments`: the
  // command-line arguments after the program name.
  TForm1(std::string program_folder, std::vector<std::string> arguments, QWidget* parent = nullptr);
  ~TForm1() override;

  // The program's exit status once the window has closed, in command-line
  // mode: 1 unless the unattended run succeeded, 3 when its log holds error
  // lines, else 0. Always 0 in interactive mode.
  int ExitStatus() const { return behaviour_->ExitStatus(); }

  // True while a pack run is in progress.
  bool RunInProgress() const { return behaviour_->RunInProgress(); }

  // The start-up state (see FormBehaviour::FormShow).
  const std::string& AppDir() const { return behaviour_->AppDir(); }
  // Where the module, the settings file and the work folder are.
  const ProgramPlaces& Places() const { return behaviour_->Places(); }
  // The window's work folder, in which each run makes a private folder of
  // its own; empty before the first show.
  std::string WorkFolder() const { return behaviour_->WorkFolder(); }
  int AutoMode() const { return behaviour_->AutoMode(); }
  // The settings file and the run's three lists: from the first show until
  // the window closes.
  kestrix::SettingsFile* SettingsFile() const { return behaviour_->SettingsFile(); }
  const RunState* Lists() const { return behaviour_->Lists(); }

  // The controls, under their designer names.
  QWidget* Panel1;
  QLabel* Label4;
  QWidget* Panel2;
  QLabel* Label1;
  PathField* SourceFolder;
  QLabel* Label2;
  PathField* OutputFile;
  QWidget* Panel4;
  SpeedButton* RxSpeedButton1;
  ProgressBar* pg1;
  QLabel* Label3;
  QPlainTextEdit* InfoMEM;
  QTimer* Timer1;

  // The handlers.
  void FormCreate();
  void FormShow();
  void Timer1Timer();
  void RxSpeedButton1Click();
  void SourceFolderChange();
  void OutputFileChange();
  void doRunButtonState();

  // The log channel: appends one line and scrolls it into view.
  void AppendLog(const QString& line);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // A dropped path and the field it is for: exactly one local folder (the
  // media folder field) or file named "*.wad" in any case (the output file
  // field). Anything else gives no field.
  struct Drop {
    PathField* field = nullptr;
    QString path;
  };

  void BuildControls();
  Drop DropFor(const QMimeData* dragged) const;
  PathField* FieldOf(Field field) const;

  // FormView.
  std::string FieldText(Field field) const override;
  void SetFieldText(Field field, const std::string& text) override;
  void SetFieldInitialDir(Field field, const std::string& folder) override;
  void SetPackEnabled(bool enabled) override;
  void AppendLog(const std::string& line) override;
  void ClearLog() override;
  void SetProgressMinimum(int minimum) override;
  void SetProgressMaximum(int maximum) override;
  void SetProgressPosition(int position) override;
  void StepProgress() override;
  void StartTimer1() override;
  void StopTimer1() override;
  void ShowErrorBox(const std::string& text) override;
  void ShowSuccessBox() override;
  void ShowLoggedErrorsBox(int error_lines) override;
  void WriteToStderr(const std::string& text) override;
  void ShowArchiveBox(MessageKind kind, const std::string& text) override;
  StopAnswer AskWhetherToStop() override;
  void WithdrawStopQuestion() override;
  void CloseWindow() override;
  void PostToGuiThread(std::function<void()> call) override;

  std::unique_ptr<FormBehaviour> behaviour_;
  bool shown_ = false;
  // While the close question is open.
  StopRunQuestion* stop_question_ = nullptr;
};

}  // namespace kestrix::shell
