#include "shell/main_window.hpp"

#include <QCloseEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <iterator>

#include "packing/string_helpers.hpp"
#include "shell/local_text.hpp"
#include "shell/message_boxes.hpp"
#include "shell/pack_runner.hpp"
#include "shell/path_field.hpp"
#include "shell/progress_bar.hpp"
#include "shell/screen_centre.hpp"
#include "shell/speed_button.hpp"
#include "shell/window_font.hpp"

namespace kestrix::shell {

namespace {

constexpr int kClientWidth = 639;
constexpr int kClientHeight = 466;
constexpr const char* kSection = "main";
constexpr const char* kFolderKey = "lastpath";
constexpr const char* kFileKey = "lastfile";

QLabel* MakeLabel(const char* text, QWidget* parent, QRect geometry, int pixel_size,
                  Qt::Alignment alignment = Qt::AlignLeft) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  if (pixel_size != 0) label->setFont(WindowFont(pixel_size));
  // Without Tahoma the fallback font is made small enough for the text.
  const QFont fitting = FittingFont(label->font(), label->text(), geometry.width());
  if (fitting != label->font()) label->setFont(fitting);
  label->setAlignment(alignment | Qt::AlignTop);
  label->setGeometry(geometry);
  return label;
}

// A panel along the top edge, spanning the window's width: no bevel, no
// border.
QWidget* MakePanel(QWidget* parent, int top, int height) {
  auto* panel = new QWidget(parent);
  panel->setGeometry(0, top, kClientWidth, height);
  return panel;
}

}  // namespace

TForm1::TForm1(std::string program_folder, std::vector<std::string> arguments, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      program_folder_(std::move(program_folder)),
      arguments_(std::move(arguments)),
      runner_(new PackRunner(this)) {
  BuildControls();
  BindRunChannels();
  FormCreate();
}

TForm1::~TForm1() {
  // A run still in progress is stopped and waited for while every control
  // still exists.
  delete runner_;
}

void TForm1::BuildControls() {
  setWindowTitle(QStringLiteral("Kestrix 0.4 - kvq"));
  setFixedSize(kClientWidth, kClientHeight);
  setFont(WindowFont(12));

  Panel1 = MakePanel(this, 0, 41);
  // The label is as wide as its text is on Windows; here the text is a
  // little narrower, and is centred in it, as it is centred in the window.
  Label4 = MakeLabel(
      "Generate a single compressed and protected AGK media file from your existing media folder", Panel1,
      {68, 16, 502, 14}, 0, Qt::AlignHCenter);

  Panel2 = MakePanel(this, 41, 88);
  Label1 = MakeLabel("Select Media Root Folder", Panel2, {20, 20, 174, 19}, 16);
  SourceFolder = new PathField(PathField::Kind::kFolder, Panel2);
  SourceFolder->setGeometry(202, 20, 360, 21);
  SourceFolder->SetDialogText(QStringLiteral("Select the root media folder for your application..."));
  Label2 = MakeLabel("Select Output File", Panel2, {70, 59, 124, 19}, 16);
  OutputFile = new PathField(PathField::Kind::kFile, Panel2);
  OutputFile->setGeometry(202, 59, 360, 21);
  OutputFile->SetFileDialog(QStringLiteral("Browse"), QStringLiteral("Wad Files (*.wad)"), QStringLiteral("wad"));

  Panel4 = MakePanel(this, 129, 112);
  RxSpeedButton1 = new SpeedButton(QStringLiteral("PACK!"), Panel4);
  RxSpeedButton1->setGeometry(279, 7, 81, 49);
  pg1 = new ProgressBar(Panel4);
  pg1->setGeometry(135, 71, 369, 25);

  Label3 = MakeLabel("Info", this, {24, 264, 22, 14}, 0);
  InfoMEM = new QPlainTextEdit(this);
  InfoMEM->setGeometry(23, 280, 593, 177);
  InfoMEM->setFrameStyle(QFrame::Box | QFrame::Plain);
  InfoMEM->setLineWidth(1);
  InfoMEM->setReadOnly(true);
  InfoMEM->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  InfoMEM->setUndoRedoEnabled(false);
  InfoMEM->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  InfoMEM->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  InfoMEM->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  InfoMEM->setTabChangesFocus(true);
  InfoMEM->setFocusPolicy(Qt::StrongFocus);
  InfoMEM->setAcceptDrops(false);
  setAcceptDrops(true);

  Timer1 = new QTimer(this);
  Timer1->setInterval(1000);
  Timer1->setSingleShot(true);
  // A coarse timer may fire up to 5 % early; the run starts a full second
  // after the window shows.
  Timer1->setTimerType(Qt::PreciseTimer);

  // Only the log and the two fields take the focus, in this order.
  setTabOrder(InfoMEM, SourceFolder);
  setTabOrder(SourceFolder, OutputFile);
  setTabOrder(OutputFile, InfoMEM);

  connect(SourceFolder, &PathField::Changed, this, &TForm1::SourceFolderChange);
  connect(OutputFile, &PathField::Changed, this, &TForm1::OutputFileChange);
  connect(RxSpeedButton1, &SpeedButton::clicked, this, &TForm1::RxSpeedButton1Click);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
}

void TForm1::BindRunChannels() {
  connect(runner_, &PackRunner::LogAppended, this, &TForm1::AppendLog);
  connect(runner_, &PackRunner::LogCleared, InfoMEM, &QPlainTextEdit::clear);
  connect(runner_, &PackRunner::ProgressMinimumSet, pg1, &ProgressBar::SetMinimum);
  connect(runner_, &PackRunner::ProgressMaximumSet, pg1, &ProgressBar::SetMaximum);
  connect(runner_, &PackRunner::ProgressPositionSet, pg1, &ProgressBar::SetPosition);
  connect(runner_, &PackRunner::ProgressStepped, pg1, &ProgressBar::Step);
  connect(runner_, &PackRunner::StartControlSet, RxSpeedButton1, &QWidget::setEnabled);
  connect(runner_, &PackRunner::ArchiveMessage, this,
          [this](ArchiveBoxKind kind, const QString& text) { ShowArchiveBox(this, kind, text); });
  connect(runner_, &PackRunner::Finished, this, &TForm1::RunFinished);
}

template <typename Handler>
void TForm1::Guarded(Handler handler) {
  try {
    handler();
  } catch (const std::exception& failure) {
    ShowErrorBox(this, FromBytes(failure.what()));
  } catch (...) {
    ShowErrorBox(this, QStringLiteral("Unknown error"));
  }
}

void TForm1::FormCreate() {
  // The flat look: the controls draw plain one-pixel borders; the window
  // takes the button-face colour.
  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);
  setAutoFillBackground(true);
  InfoMEM->setFocus();
}

void TForm1::showEvent(QShowEvent* event) {
  if (!shown_) {
    shown_ = true;
    CentreOnWorkArea(*this);
    FormShow();
  }
  QWidget::showEvent(event);
}

void TForm1::FormShow() {
  Guarded([this] {
    auto_mode_ = 0;
    app_dir_ = program_folder_;
    // Beside the program, or, for an installed copy, in the user's folders.
    places_ = PlacesOf(app_dir_);
    user_folders_ = std::make_unique<UserFolders>(places_);
    settings_file_ = std::make_unique<kestrix::SettingsFile>(places_.settings_file);
    // The compression module is loaded from places_.module_folder (the run's
    // dll_directory): app_dir_ for a copy beside its program.
    ApplyCommandLine();
    if (auto_mode_ == 0) {
      RestoreChoice(*SourceFolder, kFolderKey);
      RestoreChoice(*OutputFile, kFileKey);
    }
    doRunButtonState();
    lists_ = std::make_unique<RunState>();
    if (auto_mode_ == 1) Timer1->start();
  });
}

void TForm1::ApplyCommandLine() {
  std::vector<std::string> paths;
  // An empty argument does not count as an argument.
  std::copy_if(arguments_.begin(), arguments_.end(), std::back_inserter(paths),
               [](const std::string& argument) { return !argument.empty(); });
  if (paths.size() != 2) return;
  SourceFolder->SetText(FromBytes(paths[0]));
  SourceFolder->SetInitialDir(FromBytes(paths[0]));
  OutputFile->SetText(FromBytes(paths[1]));
  OutputFile->SetInitialDir(FromBytes(paths[1]));
  auto_mode_ = 1;
}

void TForm1::RestoreChoice(PathField& field, const char* key) {
  const std::string value = settings_file_->ReadString(kSection, key, "");
  if (value.empty()) return;
  field.SetText(FromBytes(value));
  field.SetInitialDir(FromBytes(value));
}

void TForm1::SourceFolderChange() {
  Guarded([this] {
    StoreChoice(*SourceFolder, kFolderKey);
    doRunButtonState();
  });
}

void TForm1::OutputFileChange() {
  Guarded([this] {
    StoreChoice(*OutputFile, kFileKey);
    doRunButtonState();
  });
}

// A blank text is not stored; any other is stored exactly as it stands.
void TForm1::StoreChoice(const PathField& field, const char* key) {
  const std::string text = ToBytes(field.text());
  if (Trim(text).empty() || settings_file_ == nullptr) return;
  settings_file_->WriteString(kSection, key, text);
}

void TForm1::doRunButtonState() {
  if (Trim(ToBytes(OutputFile->text())).empty()) {
    RxSpeedButton1->setEnabled(false);
    return;
  }
  // One run at a time: whatever the fields do, "PACK!" stays disabled while
  // a run is in progress.
  RxSpeedButton1->setEnabled(!Trim(ToBytes(SourceFolder->text())).empty() && !RunInProgress());
}

void TForm1::RxSpeedButton1Click() {
  Guarded([this] { StartRun(RunOrigin::kButton); });
}

void TForm1::Timer1Timer() {
  Guarded([this] {
    Timer1->stop();
    // A run started from "PACK!" before the tick goes first; the unattended
    // run follows it.
    if (RunInProgress()) {
      timer_run_waiting_ = true;
      return;
    }
    StartRun(RunOrigin::kTimer);
  });
}

bool TForm1::RunInProgress() const { return runner_->Running(); }

void TForm1::StartRun(RunOrigin origin) {
  if (RunInProgress() || lists_ == nullptr) return;
  run_origin_ = origin;
  RxSpeedButton1->setEnabled(false);
  PackRunSettings settings;
  settings.source_folder = ToBytes(SourceFolder->text());
  settings.output_file = ToBytes(OutputFile->text());
  settings.dll_directory = places_.module_folder;
  settings.work_folder = user_folders_->work_folder();
  settings.worker_priority = ThreadPriority::kBelowNormal;
  runner_->Start(std::move(settings), *lists_);
}

void TForm1::RunFinished(bool succeeded, int error_lines, const QString& failure_text) {
  const RunEnd end{succeeded, error_lines, failure_text};
  // The run has ended while the close question is open: the question no
  // longer holds. It is withdrawn, and the end is shown once it has gone.
  if (stop_question_ != nullptr) {
    held_end_ = end;
    stop_question_->Withdraw();
    return;
  }
  EndRun(end);
}

void TForm1::EndRun(const RunEnd& end) {
  Guarded([&] {
    const bool unattended = run_origin_ == RunOrigin::kTimer;
    if (unattended && end.succeeded) {
      unattended_run_succeeded_ = true;
      unattended_error_lines_ = end.error_lines;
    }
    if (close_after_run_) {
      close();
      return;
    }
    if (!end.succeeded) {
      ShowErrorBox(this, end.failure_text);
    } else if (auto_mode_ == 0) {
      // A run that passed files over is not a success.
      if (end.error_lines > 0) {
        ShowLoggedErrorsBox(end.error_lines);
      } else {
        ShowSuccessBox();
      }
    }
    if (unattended && end.succeeded) {
      close();
      return;
    }
    if (timer_run_waiting_) {
      timer_run_waiting_ = false;
      StartRun(RunOrigin::kTimer);
    }
  });
}

void TForm1::AppendLog(const QString& line) {
  InfoMEM->appendPlainText(line);
  InfoMEM->moveCursor(QTextCursor::End);
  InfoMEM->ensureCursorVisible();
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (!RunInProgress() && stop_question_ == nullptr) {
    FormClose();
    event->accept();
    return;
  }
  // The run holds the lists and the settings file until it has ended: it is
  // stopped at its next package boundary, and the window closes then.
  event->ignore();
  if (close_after_run_ || stop_question_ != nullptr) return;
  Guarded([this] { AskWhetherToStop(); });
}

void TForm1::AskWhetherToStop() {
  StopRunQuestion question(this);
  stop_question_ = &question;
  const StopRunQuestion::Answer answer = question.Ask();
  stop_question_ = nullptr;
  if (held_end_) {
    // The run ended while the question was open. Had the user already
    // answered "stop", the window closes as asked; otherwise the end is shown
    // as usual. Either happens after this close request has been turned down.
    if (answer == StopRunQuestion::Answer::kStop) close_after_run_ = true;
    QTimer::singleShot(0, this, [this, end = *held_end_] { EndRun(end); });
    held_end_.reset();
    return;
  }
  if (answer != StopRunQuestion::Answer::kStop) return;
  close_after_run_ = true;
  runner_->RequestStop();
}

TForm1::Drop TForm1::DropFor(const QMimeData* dragged) const {
  if (dragged == nullptr || !dragged->hasUrls() || dragged->urls().size() != 1) return {};
  const QUrl& url = dragged->urls().constFirst();
  if (!url.isLocalFile()) return {};
  const QString path = url.toLocalFile();
  const QFileInfo file(path);
  if (file.isDir()) return {SourceFolder, path};
  if (file.fileName().endsWith(QStringLiteral(".wad"), Qt::CaseInsensitive)) return {OutputFile, path};
  return {};
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) { dragMoveEvent(event); }

void TForm1::dragMoveEvent(QDragMoveEvent* event) {
  if (DropFor(event->mimeData()).field != nullptr) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void TForm1::dropEvent(QDropEvent* event) {
  const Drop drop = DropFor(event->mimeData());
  if (drop.field == nullptr) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  // The field's change handler runs inside, as after its dialog.
  drop.field->Choose(drop.path);
}

void TForm1::FormClose() {
  Timer1->stop();
  settings_file_.reset();
  lists_.reset();
  user_folders_.reset();
}

int TForm1::ExitStatus() const {
  if (auto_mode_ == 0) return 0;
  if (!unattended_run_succeeded_) return 1;
  return unattended_error_lines_ > 0 ? 3 : 0;
}

}  // namespace kestrix::shell
