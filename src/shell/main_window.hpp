#pragma once

// The main window: the media folder field, the output file field, "PACK!",
// the progress bar and the log. It fills the fields at its first show from
// the command line or the settings file, stores each choice in the settings
// file the moment it is made, and runs the pack run on a worker thread
// (PackRunner), binding the run's channels to its controls.
//
// Started with exactly two non-empty arguments (media folder, output file) it
// is in command-line mode: it packs by itself one second after it shows and
// closes after a successful run.
//
// A run whose log holds "** Error: " lines has passed something over: it ends
// with a warning box in place of "Success!", and in command-line mode the
// program's exit status is 3.
//
// A folder dropped on the window goes to the media folder field, a file whose
// name ends in ".wad" (in any case) to the output file field, each as if
// chosen in the field's dialog; anything else dropped is refused.
//
// Every event handler catches at its entry and shows what it caught in the
// standard error box. GUI thread only.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packing/run_state.hpp"
#include "platform/program_places.hpp"
#include "platform/settings_file.hpp"

class QLabel;
class QMimeData;
class QPlainTextEdit;
class QTimer;

namespace kestrix::shell {

class PackRunner;
class PathField;
class ProgressBar;
class SpeedButton;
class StopRunQuestion;

class TForm1 : public QWidget {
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
  int ExitStatus() const;

  // True while a pack run is in progress.
  bool RunInProgress() const;

  // The start-up state (see FormShow).
  const std::string& AppDir() const { return app_dir_; }
  // Where the module, the settings file and the work folder are.
  const ProgramPlaces& Places() const { return places_; }
  // The work folder of the next run; empty before the first show.
  std::string WorkFolder() const { return user_folders_ ? user_folders_->work_folder() : ""; }
  int AutoMode() const { return auto_mode_; }
  // The settings file and the run's three lists: from the first show until
  // the window closes.
  kestrix::SettingsFile* SettingsFile() const { return settings_file_.get(); }
  const RunState* Lists() const { return lists_.get(); }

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
  enum class RunOrigin { kButton, kTimer };
  // A dropped path and the field it is for: exactly one local folder (the
  // media folder field) or file named "*.wad" in any case (the output file
  // field). Anything else gives no field.
  struct Drop {
    PathField* field = nullptr;
    QString path;
  };
  struct RunEnd {
    bool succeeded = false;
    int error_lines = 0;
    QString failure_text;
  };

  void BuildControls();
  void BindRunChannels();
  void ApplyCommandLine();
  void RestoreChoice(PathField& field, const char* key);
  void StoreChoice(const PathField& field, const char* key);
  void StartRun(RunOrigin origin);
  void RunFinished(bool succeeded, int error_lines, const QString& failure_text);
  void EndRun(const RunEnd& end);
  Drop DropFor(const QMimeData* dragged) const;
  void AskWhetherToStop();
  void FormClose();

  // Runs `handler`, showing any error it raises in the standard error box.
  template <typename Handler>
  void Guarded(Handler handler);

  std::string program_folder_;
  std::vector<std::string> arguments_;
  std::string app_dir_;
  ProgramPlaces places_;
  std::unique_ptr<UserFolders> user_folders_;
  int auto_mode_ = 0;
  std::unique_ptr<kestrix::SettingsFile> settings_file_;
  std::unique_ptr<RunState> lists_;
  PackRunner* runner_;
  bool shown_ = false;
  RunOrigin run_origin_ = RunOrigin::kButton;
  bool timer_run_waiting_ = false;
  bool close_after_run_ = false;
  bool unattended_run_succeeded_ = false;
  int unattended_error_lines_ = 0;
  // While the close question is open: the question, and the end of a run
  // that came meanwhile, held until the question is gone.
  StopRunQuestion* stop_question_ = nullptr;
  std::optional<RunEnd> held_end_;
};

}  // namespace kestrix::shell
