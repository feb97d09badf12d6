// SPDX-License-Identifier: MIT
#pragma once

// The main window's behaviour, without any toolkit: the start-up sequence and
// command-line mode, the settings writes, the enabling rule of "PACK!", the
// two change handlers, the run frame with its channels, the close rule and
// the box that ends a run. A view (the Qt window, the Win32 window) draws
// the controls and tells the behaviour what the user did; the behaviour
// tells the view what to show through FormView.
//
// Every handler catches at its entry and shows what it caught in the
// standard error box. GUI thread only, except where a contract says so.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_component.hpp"
#include "packing/run_state.hpp"
#include "platform/program_places.hpp"
#include "platform/settings_file.hpp"
#include "shell/form/form_run.hpp"
#include "shell/form/form_texts.hpp"

namespace kestrix::shell {

enum class Field { kSourceFolder, kOutputFile };

enum class StopAnswer { kStop, kGoOn, kWithdrawn };

// What the behaviour asks of a view. Texts are UTF-8 bytes, as the core
// takes them. Called on the GUI thread, except PostToGuiThread.
class FormView {
 public:
  virtual ~FormView() = default;

  // The path fields. SetFieldText: when `text` differs from the field's
  // text, the field takes it and then, before returning, reports the change
  // to FormBehaviour::FieldChanged; the same text does nothing.
  virtual std::string FieldText(Field field) const = 0;
  virtual void SetFieldText(Field field, const std::string& text) = 0;
  virtual void SetFieldInitialDir(Field field, const std::string& folder) = 0;

  virtual void SetPackEnabled(bool enabled) = 0;

  // The log and the progress bar, as the run's channels drive them.
  virtual void AppendLog(const std::string& line) = 0;
  virtual void ClearLog() = 0;
  virtual void SetProgressMinimum(int minimum) = 0;
  virtual void SetProgressMaximum(int maximum) = 0;
  virtual void SetProgressPosition(int position) = 0;
  virtual void StepProgress() = 0;

  // Timer1: one tick a second after StartTimer1, reported to
  // FormBehaviour::Timer1Timer.
  virtual void StartTimer1() = 0;
  virtual void StopTimer1() = 0;

  // Modal boxes; each returns once the user has closed it.
  // The standard error box: error icon, one OK button; `text` has its full
  // stop already.
  virtual void ShowErrorBox(const std::string& text) = 0;
  // "Success!": no icon, one OK button, centred on the screen.
  virtual void ShowSuccessBox() = 0;
  // The warning that ends a run whose log holds `error_lines` error lines
  // (at least one): warning icon, LoggedErrorsText, one OK button.
  virtual void ShowLoggedErrorsBox(int error_lines) = 0;
  // What an unattended run has to say without a box: `text` (UTF-8, with its
  // line break) written to the program's standard error, where there is one.
  virtual void WriteToStderr(const std::string& text) = 0;
  // A message of the archive component.
  virtual void ShowArchiveBox(MessageKind kind, const std::string& text) = 0;
  // The question asked when the window is closed during a run (StopQuestionText);
  // WithdrawStopQuestion closes it while it is open, and it then answers
  // kWithdrawn.
  virtual StopAnswer AskWhetherToStop() = 0;
  virtual void WithdrawStopQuestion() = 0;

  // Asks the window to close as the user's close box does: the view then
  // asks FormBehaviour::CloseRequested.
  virtual void CloseWindow() = 0;

  // Runs `call` on the GUI thread soon, after what is already waiting there.
  // Any thread. Calls that come after the view is gone are dropped.
  virtual void PostToGuiThread(std::function<void()> call) = 0;
};

class FormBehaviour {
 public:
  // `program_folder`: the program's folder with its trailing delimiter.
  // `arguments`: the command-line arguments after the program name.
  FormBehaviour(FormView& view, std::string program_folder, std::vector<std::string> arguments);
  // A run still in progress is stopped and waited for, saying nothing more.
  ~FormBehaviour();
  FormBehaviour(const FormBehaviour&) = delete;
  FormBehaviour& operator=(const FormBehaviour&) = delete;

  // The handlers, under the system's names.
  void FormShow();  // the start-up sequence, at the window's first show
  void Timer1Timer();
  void RxSpeedButton1Click();
  void SourceFolderChange();
  void OutputFileChange();
  void doRunButtonState();
  // A field's text has changed (from the view's SetFieldText, a dialog or a
  // drop): its change handler.
  void FieldChanged(Field field);
  // The user or the program asks the window to close. True when it may
  // close now (FormClose has then run); false during a run, after asking
  // whether to stop it.
  bool CloseRequested();

  // The program's exit status once the window has closed, in command-line
  // mode: 1 unless the unattended run succeeded, 3 when its log holds error
  // lines, else 0. Always 0 in interactive mode.
  int ExitStatus() const;

  bool RunInProgress() const { return runner_.Running(); }
  const std::string& AppDir() const { return app_dir_; }
  const ProgramPlaces& Places() const { return places_; }
  std::string WorkFolder() const { return user_folders_ ? user_folders_->work_folder() : ""; }
  int AutoMode() const { return auto_mode_; }
  kestrix::SettingsFile* SettingsFile() const { return settings_file_.get(); }
  const RunState* Lists() const { return lists_.get(); }

 private:
  enum class RunOrigin { kButton, kTimer };

  template <typename Handler>
  void Guarded(Handler handler);
  void ApplyCommandLine();
  static std::string CommandLinePath(const std::string& argument);
  void RestoreChoice(Field field, const char* key);
  bool StoreChoice(Field field, const char* key);
  void ReportRefusedWrite(const std::string& text);
  void StartRun(RunOrigin origin);
  void RunFinished(const RunEnd& end);
  void EndRun(const RunEnd& end);
  void AskWhetherToStop();
  void FormClose();

  FormView& view_;
  std::string program_folder_;
  std::vector<std::string> arguments_;
  std::string app_dir_;
  ProgramPlaces places_;
  std::unique_ptr<UserFolders> user_folders_;
  int auto_mode_ = 0;
  bool refused_write_reported_ = false;
  std::unique_ptr<kestrix::SettingsFile> settings_file_;
  std::unique_ptr<RunState> lists_;
  RunOrigin run_origin_ = RunOrigin::kButton;
  bool timer_run_waiting_ = false;
  bool close_after_run_ = false;
  bool unattended_run_succeeded_ = false;
  int unattended_error_lines_ = 0;
  // While the close question is open, and the end of a run that came
  // meanwhile, held until the question is gone.
  bool stop_question_open_ = false;
  std::optional<RunEnd> held_end_;
  // Last: destroyed first, so a run still going ends while the rest lives.
  FormRun runner_;
};

}  // namespace kestrix::shell
