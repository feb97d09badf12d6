// SPDX-License-Identifier: MIT
// The main window as Qt draws it: its controls at their places, its drops and close request,
// and each of FormView's calls carried out on them.
#include "shell/qt/main_window.hpp"

#include <QCloseEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTimer>
#include <QUrl>
#include <cstdio>

#include "shell/qt/local_text.hpp"
#include "shell/qt/message_boxes.hpp"
#include "shell/qt/path_field.hpp"
#include "shell/qt/progress_bar.hpp"
#include "shell/qt/screen_centre.hpp"
#include "shell/qt/speed_button.hpp"
#include "shell/qt/window_font.hpp"

namespace kestrix::shell {

namespace {

constexpr int kClientWidth = 639;
constexpr int kClientHeight = 466;

QLabel* MakeLabel(const char* text, QWidget* parent, QRect geometry, int pixel_size,
                  Qt::Alignment alignment = Qt::AlignLeft) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  if (pixel_size != 0) label->setFont(WindowFont(pixel_size));
  // Without Tahoma the fallback font is made small enough for the text.
  const QFont fitting = FittingFont(label->font(), label->text(), geometry.width());
  // Set only when it differs, so that a label whose text already fits goes on inheriting the
  // window's font.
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
      behaviour_(std::make_unique<FormBehaviour>(static_cast<FormView&>(*this), std::move(program_folder), std::move(arguments))) {
  // FormBehaviour was given this window before a control existed, so its constructor must not call
  // back into the view. FormCreate follows BuildControls because it gives the log the focus.
  BuildControls();
  FormCreate();
}

TForm1::~TForm1() {
  // A run still in progress is stopped and waited for while every control
  // still exists.
  behaviour_.reset();
}

void TForm1::BuildControls() {
  setWindowTitle(QStringLiteral("Kestrix 0.4 - kvq"));
  setFixedSize(kClientWidth, kClientHeight);
  // Set before the labels are made: one with pixel size 0 inherits this font, and MakeLabel
  // measures it against the label's width at once.
  setFont(WindowFont(12));

  // The panels stack without gaps, each top being the sum of the heights above it: 41, then 41 +
  // 88 = 129, and the last ends at 129 + 112 = 241. Controls in a panel are placed from its
  // corner, while Label3 and InfoMEM are placed from the window's.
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
  // Must come after setReadOnly, which resets the interaction flags and would take keyboard
  // selection away again.
  InfoMEM->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  InfoMEM->setUndoRedoEnabled(false);
  InfoMEM->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  InfoMEM->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  InfoMEM->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  InfoMEM->setTabChangesFocus(true);
  InfoMEM->setFocusPolicy(Qt::StrongFocus);
  // With drops refused here, something dragged over the log is offered to the window, whose own
  // handlers choose the field.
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

  // Connected last, so nothing done to the controls during set-up can reach a handler.
  connect(SourceFolder, &PathField::Changed, this, &TForm1::SourceFolderChange);
  connect(OutputFile, &PathField::Changed, this, &TForm1::OutputFileChange);
  connect(RxSpeedButton1, &SpeedButton::clicked, this, &TForm1::RxSpeedButton1Click);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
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
  // Show events come again whenever the window is shown anew; only the first centres it and runs
  // FormShow. The flag is set before the call, so a show event that arrives while FormShow is
  // still running does not start it twice.
  if (!shown_) {
    shown_ = true;
    CentreOnWorkArea(*this);
    FormShow();
  }
  QWidget::showEvent(event);
}

// These handlers only forward. The decisions are made in FormBehaviour, which acts on the controls
// through the view methods further down.
void TForm1::FormShow() { behaviour_->FormShow(); }
void TForm1::Timer1Timer() { behaviour_->Timer1Timer(); }
void TForm1::RxSpeedButton1Click() { behaviour_->RxSpeedButton1Click(); }
void TForm1::SourceFolderChange() { behaviour_->SourceFolderChange(); }
void TForm1::OutputFileChange() { behaviour_->OutputFileChange(); }
void TForm1::doRunButtonState() { behaviour_->doRunButtonState(); }

void TForm1::AppendLog(const QString& line) {
  InfoMEM->appendPlainText(line);
  // appendPlainText follows the text only if the view was already at the bottom. Moving the cursor
  // brings the new line into view even after the user has scrolled up, and drops any selection
  // made in the log.
  InfoMEM->moveCursor(QTextCursor::End);
  InfoMEM->ensureCursorVisible();
}

void TForm1::closeEvent(QCloseEvent* event) {
  // CloseWindow arrives here too, through close(), so the behaviour is asked whether the window is
  // closed by the user or by the program.
  if (behaviour_->CloseRequested()) {
    event->accept();
  } else {
    event->ignore();
  }
}

TForm1::Drop TForm1::DropFor(const QMimeData* dragged) const {
  // Two files at once, or dragged text without a URL, give an empty Drop, whose null field tells
  // the callers to refuse.
  if (dragged == nullptr || !dragged->hasUrls() || dragged->urls().size() != 1) return {};
  const QUrl& url = dragged->urls().constFirst();
  if (!url.isLocalFile()) return {};
  const QString path = url.toLocalFile();
  const QFileInfo file(path);
  // The folder test comes first, so a folder named "x.wad" goes to the media folder field.
  // Anything else is judged by its name alone: "out.WAD" goes to the output file field, "out.zip"
  // to none.
  if (file.isDir()) return {SourceFolder, path};
  if (file.fileName().endsWith(QStringLiteral(".wad"), Qt::CaseInsensitive)) return {OutputFile, path};
  return {};
}

// An enter event is also a move event, so one test serves both. It has to be accepted here, or Qt
// sends the window no further events of that drag.
void TForm1::dragEnterEvent(QDragEnterEvent* event) { dragMoveEvent(event); }

void TForm1::dragMoveEvent(QDragMoveEvent* event) {
  if (DropFor(event->mimeData()).field != nullptr) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void TForm1::dropEvent(QDropEvent* event) {
  // Worked out again from the drop's own data; nothing is remembered from the moves before it.
  const Drop drop = DropFor(event->mimeData());
  if (drop.field == nullptr) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  // The field's change handler runs inside, as after its dialog.
  drop.field->Choose(drop.path);
}

PathField* TForm1::FieldOf(Field field) const {
  // Whatever is not kSourceFolder means the output file, so a value added to Field would land
  // there unless it gets a case of its own.
  return field == Field::kSourceFolder ? SourceFolder : OutputFile;
}

// The view's methods take and give texts as local 8-bit bytes; the conversion to and from QString
// is done at this border, so FormBehaviour needs no Qt strings.
std::string TForm1::FieldText(Field field) const { return ToBytes(FieldOf(field)->text()); }

// The field reports a real change through its Changed signal, inside.
void TForm1::SetFieldText(Field field, const std::string& text) { FieldOf(field)->SetText(FromBytes(text)); }

void TForm1::SetFieldInitialDir(Field field, const std::string& folder) {
  FieldOf(field)->SetInitialDir(FromBytes(folder));
}

void TForm1::SetPackEnabled(bool enabled) { RxSpeedButton1->setEnabled(enabled); }
void TForm1::AppendLog(const std::string& line) { AppendLog(FromBytes(line)); }
void TForm1::ClearLog() { InfoMEM->clear(); }
void TForm1::SetProgressMinimum(int minimum) { pg1->SetMinimum(minimum); }
void TForm1::SetProgressMaximum(int maximum) { pg1->SetMaximum(maximum); }
void TForm1::SetProgressPosition(int position) { pg1->SetPosition(position); }
void TForm1::StepProgress() { pg1->Step(); }
// Starting a timer that is already running begins its full second anew.
void TForm1::StartTimer1() { Timer1->start(); }
void TForm1::StopTimer1() { Timer1->stop(); }

// The shell:: prefix is needed in these methods: inside the class the bare name finds the member,
// which hides the free function.
void TForm1::ShowErrorBox(const std::string& text) { shell::ShowErrorBox(this, FromBytes(text)); }
void TForm1::ShowSuccessBox() { shell::ShowSuccessBox(); }
void TForm1::ShowLoggedErrorsBox(int error_lines) { shell::ShowLoggedErrorsBox(error_lines); }

void TForm1::WriteToStderr(const std::string& text) {
  // Written byte for byte: no line end is added, and a percent sign in the text has no special
  // meaning.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void TForm1::ShowArchiveBox(MessageKind kind, const std::string& text) {
  shell::ShowArchiveBox(this, kind == MessageKind::kError ? ArchiveBoxKind::kError : ArchiveBoxKind::kNotice,
                        FromBytes(text));
}

StopAnswer TForm1::AskWhetherToStop() {
  StopRunQuestion question(this);
  // The question lives in this call's frame. The pointer lets WithdrawStopQuestion reach it while
  // Ask waits, and is cleared as soon as Ask returns, before the question is destroyed.
  stop_question_ = &question;
  const StopRunQuestion::Answer answer = question.Ask();
  stop_question_ = nullptr;
  switch (answer) {
    case StopRunQuestion::Answer::kStop:
      return StopAnswer::kStop;
    case StopRunQuestion::Answer::kGoOn:
      return StopAnswer::kGoOn;
    case StopRunQuestion::Answer::kWithdrawn:
      break;
  }
  // Reached by a withdrawn question, which is neither a yes nor a no and is reported as such.
  return StopAnswer::kWithdrawn;
}

void TForm1::WithdrawStopQuestion() {
  // Does nothing when no question is open, so callers need not check first.
  if (stop_question_ != nullptr) stop_question_->Withdraw();
}

void TForm1::CloseWindow() { close(); }

void TForm1::PostToGuiThread(std::function<void()> call) {
  // Queued even if the caller is on the GUI thread already: the call runs from the event loop,
  // after the current handler has returned. Calls still waiting when the window is destroyed are
  // dropped with it.
  QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

}  // namespace kestrix::shell
