// SPDX-License-Identifier: MIT
// Whole pack runs in the real window: from "PACK!", from the start-up timer,
// runs that fail, runs that pass files over, a run whose compression module
// is missing, a close request in the middle of a run, and the progress bar's
// steps.

#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <iostream>

#include "platform/settings_file.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/path_field.hpp"
#include "shell/qt/progress_bar.hpp"
#include "shell/qt/speed_button.hpp"
#include "window_support.hpp"

namespace kestrix::testing {
namespace {

using shell::TForm1;

const QString kModuleMissing = "Failed to load stravo.dll";

class WindowRunTest : public ::testing::Test {
 protected:
  QString Path(const std::string& relative) const { return QString::fromStdString(place / relative); }
  std::string media_root() const { return place / "media"; }
  std::string output() const { return place / "out.wad"; }

  TempFolder place;
  std::vector<MediaFile> media = MakeMedia(place / "media");
  ModalHand hand;
};

// The lines of a complete run, the two time stamps aside: the same for a
// re-pack onto an earlier container.
void ExpectCompleteRunLog(const std::vector<std::string>& log, const std::string& root, size_t items) {
  std::vector<std::string> middle = {"Scanning folder -> " + root + "/",
                                     "Scanned " + std::to_string(items) + " items.",
                                     "Processing Media....", "Stage completed!", "Preparing WAD...",
                                     "Creating Manifest..", "Stage completed!", "Building WAD..",
                                     "Stage completed!"};
  ASSERT_EQ(log.size(), middle.size() + 2) << ::testing::PrintToString(log);
  EXPECT_TRUE(log.front().starts_with("Started: ")) << log.front();
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end() - 1), middle);
  EXPECT_TRUE(log.back().starts_with("Finished: ")) << log.back();
}

TEST_F(WindowRunTest, PackRunsFromTheButtonAndEndsWithSuccess) {
  const ProgramFolderFixture program;
  TForm1 form(program.app_dir(), {});
  ShowWindow(form);
  form.SourceFolder->SetText(QString::fromStdString(media_root()));
  form.OutputFile->SetText(QString::fromStdString(output()));
  ASSERT_TRUE(form.RxSpeedButton1->isEnabled());

  // Two runs in a row: the second starts from a cleared log and empty lists,
  // and takes every package from the first one's container.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::vector<std::string> log_at_success;
    bool enabled_at_success = false;
    hand.OnBox([&](const SeenBox&) {
      log_at_success = LogLines(form);
      enabled_at_success = form.RxSpeedButton1->isEnabled();
    });
    Click(form.RxSpeedButton1);
    EXPECT_TRUE(form.RunInProgress());
    EXPECT_FALSE(form.RxSpeedButton1->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return !form.RunInProgress() && hand.boxes().size() == static_cast<size_t>(run); }));

    const SeenBox& box = hand.boxes().back();
    EXPECT_EQ(box.text, "Success!");
    EXPECT_EQ(box.title, Title());
    EXPECT_EQ(box.icon, QMessageBox::NoIcon);
    EXPECT_EQ(box.buttons, QStringList("OK"));
    ExpectCompleteRunLog(log_at_success, media_root(), media.size());
    EXPECT_TRUE(enabled_at_success) << "the run enables PACK! before it says Success!";
    EXPECT_EQ(form.pg1->Maximum(), static_cast<int>(media.size()));
    EXPECT_EQ(form.pg1->Position(), static_cast<int>(media.size()));
    ExpectContainerHolds(output(), media_root(), media);
    EXPECT_FALSE(Exists(program / "_kestrix")) << "the work folder is removed";
    ASSERT_NE(form.Lists(), nullptr);
    EXPECT_EQ(form.Lists()->ScanList.size(), media.size());
  }
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.ExitStatus(), 0);
}

// Names with a comma cannot be stored in the manifest: each such file is
// passed over with an error line, and the run goes on.
TEST_F(WindowRunTest, RunThatPassesFilesOverEndsWithAWarningNotWithSuccess) {
  WriteFile(media_root() + "/sprites/hero, old.png", "old hero");
  WriteFile(media_root() + "/sounds/a,b.wav", "ab");
  const ProgramFolderFixture program;
  TForm1 form(program.app_dir(), {});
  ShowWindow(form);
  form.SourceFolder->SetText(QString::fromStdString(media_root()));
  form.OutputFile->SetText(QString::fromStdString(output()));
  Click(form.RxSpeedButton1);
  ASSERT_TRUE(WaitFor([&] { return !form.RunInProgress() && !hand.boxes().empty(); }));
  QTest::qWait(50);

  ASSERT_EQ(hand.boxes().size(), 1u) << "the warning in place of Success!, not beside it";
  const SeenBox& box = hand.boxes().front();
  EXPECT_EQ(box.text, "Finished with 2 errors; see the log.");
  EXPECT_EQ(box.title, Title());
  EXPECT_EQ(box.icon, QMessageBox::Warning);
  EXPECT_EQ(box.buttons, QStringList("OK"));
  const std::vector<std::string> log = LogLines(form);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& line) { return line.starts_with("** Error: "); }),
            2);
  EXPECT_TRUE(log.back().starts_with("Finished: "));
  EXPECT_TRUE(form.RxSpeedButton1->isEnabled());
  ExpectContainerHolds(output(), media_root(), media);
  form.close();
  EXPECT_EQ(form.ExitStatus(), 0);
}

TEST_F(WindowRunTest, CommandLineRunThatPassesFilesOverClosesWithExitStatus3) {
  WriteFile(media_root() + "/sounds/a,b.wav", "ab");
  const ProgramFolderFixture program;
  TForm1 form(program.app_dir(), {media_root(), output()});
  ShowWindow(form);
  ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); }));
  EXPECT_TRUE(hand.boxes().empty()) << "no box in command-line mode";
  EXPECT_EQ(form.ExitStatus(), 3);
  ExpectContainerHolds(output(), media_root(), media);
}

TEST_F(WindowRunTest, CommandLineRunPacksAfterTheTimerAndClosesWithoutAWord) {
  const ProgramFolderFixture program;
  WriteFile(program.settings_path(), "[main]\nlastpath=/elsewhere\nlastfile=/elsewhere.wad\n");
  TForm1 form(program.app_dir(), {media_root(), output()});
  QElapsedTimer clock;
  clock.start();
  ShowWindow(form);
  EXPECT_FALSE(form.RunInProgress()) << "the run waits for the timer";
  ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); }));
  EXPECT_GE(clock.elapsed(), 1000);
  EXPECT_TRUE(hand.boxes().empty()) << "no Success! in command-line mode";
  EXPECT_EQ(form.ExitStatus(), 0);
  ExpectContainerHolds(output(), media_root(), media);
  const SettingsFile settings(program.settings_path());
  EXPECT_EQ(settings.ReadString("main", "lastpath", ""), media_root());
  EXPECT_EQ(settings.ReadString("main", "lastfile", ""), output());
}

TEST_F(WindowRunTest, UnwritableSettingsInCommandLineModeGoToStderrOnceAndTheRunPacks) {
  const ProgramFolderFixture program;
  // A folder in the settings file's place: no system lets a file replace it.
  WriteFile(program / "kestrix.ini/keep", "");
  ::testing::internal::CaptureStderr();
  TForm1 form(program.app_dir(), {media_root(), output()});
  ShowWindow(form);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(hand.boxes().empty()) << "an unattended start waits for no click";
  const std::string refused = "kestrix: Unable to write to " + program.settings_path() + ": ";
  EXPECT_TRUE(said.starts_with(refused) && said.size() > refused.size() + 1) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "once for both fields: " << said;
  EXPECT_EQ(form.SourceFolder->text(), QString::fromStdString(media_root()));
  EXPECT_EQ(form.OutputFile->text(), QString::fromStdString(output()));
  EXPECT_EQ(form.AutoMode(), 1);

  ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); }));
  EXPECT_TRUE(hand.boxes().empty());
  EXPECT_EQ(form.ExitStatus(), 0);
  ExpectContainerHolds(output(), media_root(), media);
}

TEST_F(WindowRunTest, RunIntoAMissingOutputFolderShowsTheErrorBoxAndKeepsPackDisabled) {
  const std::string missing_output = place / "no such folder/out.wad";
  for (const bool command_line : {false, true}) {
    SCOPED_TRACE(command_line ? "command line" : "interactive");
    const ProgramFolderFixture program;
    const size_t boxes_before = hand.boxes().size();
    std::vector<std::string> arguments;
    if (command_line) arguments = {media_root(), missing_output};
    TForm1 form(program.app_dir(), arguments);
    ShowWindow(form);
    if (!command_line) {
      form.SourceFolder->SetText(QString::fromStdString(media_root()));
      form.OutputFile->SetText(QString::fromStdString(missing_output));
      Click(form.RxSpeedButton1);
    }
    ASSERT_TRUE(WaitFor([&] { return hand.boxes().size() > boxes_before && !form.RunInProgress(); }));
    QTest::qWait(50);
    ASSERT_EQ(hand.boxes().size(), boxes_before + 1) << "no Success! after a failure";
    const SeenBox& box = hand.boxes().back();
    EXPECT_EQ(box.title, Title());
    EXPECT_EQ(box.text, QString::fromStdString("Cannot create file " + missing_output + "."));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, QStringList("OK"));

    // The window stays open with "PACK!" disabled until a field changes.
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.RxSpeedButton1->isEnabled());
    EXPECT_FALSE(Exists(missing_output));
    const std::vector<std::string> log = LogLines(form);
    ASSERT_FALSE(log.empty());
    EXPECT_FALSE(log.back().starts_with("Finished: "));
    form.OutputFile->SetText(QString::fromStdString(output()));
    EXPECT_TRUE(form.RxSpeedButton1->isEnabled());

    form.close();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.ExitStatus(), command_line ? 1 : 0);
  }
}

// A media folder that does not exist fails the run with the error box; the
// previous output stays as it was.
TEST_F(WindowRunTest, AMissingMediaFolderShowsTheErrorBoxAndKeepsThePreviousOutput) {
  const std::string missing_media = place / "no such media";
  WriteFile(output(), "previous container");
  const ProgramFolderFixture program;
  const size_t boxes_before = hand.boxes().size();
  TForm1 form(program.app_dir(), {missing_media, output()});
  ShowWindow(form);
  ASSERT_TRUE(WaitFor([&] { return hand.boxes().size() > boxes_before && !form.RunInProgress(); }));
  EXPECT_EQ(hand.boxes().back().text, QString::fromStdString("The media folder " + missing_media + " does not exist."));
  EXPECT_EQ(hand.boxes().back().icon, QMessageBox::Critical);
  EXPECT_EQ(ReadFile(output()), "previous container");
  form.close();
  EXPECT_EQ(form.ExitStatus(), 1);
}

TEST_F(WindowRunTest, MissingModuleShowsOneBoxPerPackageWhileTheRunWaitsThenFails) {
  const ProgramFolderFixture program(Module::kMissing);
  TForm1 form(program.app_dir(), {});
  ShowWindow(form);
  form.SourceFolder->SetText(QString::fromStdString(media_root()));
  form.OutputFile->SetText(QString::fromStdString(output()));

  // While the first box holds the run, nothing starts a second one.
  hand.OnBox([&](const SeenBox& box) {
    if (box.text != kModuleMissing || hand.Count(kModuleMissing) != 1) return;
    EXPECT_TRUE(form.RunInProgress());
    form.OutputFile->SetText(Path("other.wad"));
    form.SourceFolder->SetText(Path("other"));
    EXPECT_FALSE(form.RxSpeedButton1->isEnabled());
    form.RxSpeedButton1Click();
  });
  Click(form.RxSpeedButton1);
  ASSERT_TRUE(WaitFor([&] { return !form.RunInProgress(); }));
  QTest::qWait(50);

  ASSERT_EQ(hand.boxes().size(), media.size() + 1);
  for (size_t i = 0; i < media.size(); ++i) {
    const SeenBox& box = hand.boxes()[i];
    EXPECT_EQ(box.text, kModuleMissing);
    EXPECT_EQ(box.title, Title());
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, QStringList("&OK"));
  }
  const SeenBox& failure = hand.boxes().back();
  // The package file in the run's own folder inside the work folder.
  const QString prefix = QString::fromStdString("Cannot open file " + program.app_dir() + "_kestrix/kestrix-");
  EXPECT_TRUE(failure.text.startsWith(prefix) && failure.text.endsWith("/_kestrix/package.0."))
      << failure.text.toStdString();
  EXPECT_EQ(failure.icon, QMessageBox::Critical);
  EXPECT_FALSE(form.RxSpeedButton1->isEnabled());
  EXPECT_FALSE(Exists(output()));
}

TEST_F(WindowRunTest, CloseDuringARunAsksWhetherToStopIt) {
  for (const auto answer : {QMessageBox::Yes, QMessageBox::No}) {
    SCOPED_TRACE(answer == QMessageBox::Yes ? "stop" : "go on");
    // Without the module each package holds the run at a box, where the
    // close request comes in.
    const ProgramFolderFixture program(Module::kMissing);
    WriteFile(output(), "previous container");
    hand.Forget();
    hand.AnswerQuestions(answer);
    TForm1 form(program.app_dir(), {});
    ShowWindow(form);
    form.SourceFolder->SetText(QString::fromStdString(media_root()));
    form.OutputFile->SetText(QString::fromStdString(output()));
    hand.OnBox([&](const SeenBox& box) {
      if (box.text == kModuleMissing && hand.Count(kModuleMissing) == 1) {
        QTimer::singleShot(0, &form, &QWidget::close);
      }
    });
    Click(form.RxSpeedButton1);
    ASSERT_TRUE(WaitFor([&] { return !form.RunInProgress(); }));
    QTest::qWait(50);

    const std::vector<SeenBox>& boxes = hand.boxes();
    ASSERT_GE(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, kModuleMissing);
    EXPECT_EQ(boxes[1].title, Title());
    EXPECT_EQ(boxes[1].icon, QMessageBox::Question);
    EXPECT_TRUE(boxes[1].text.startsWith("A pack run is in progress. Stop it and close the window?"));
    if (answer == QMessageBox::Yes) {
      // Stopped after the package at hand, closed, and not a word more.
      EXPECT_EQ(boxes.size(), 2u);
      EXPECT_FALSE(form.isVisible());
    } else {
      // The run goes on to its end (here: its failure) and the window stays.
      EXPECT_EQ(hand.Count(kModuleMissing), static_cast<int>(media.size()));
      EXPECT_TRUE(boxes.back().text.startsWith("Cannot open file "));
      EXPECT_TRUE(form.isVisible());
      form.close();
    }
    EXPECT_EQ(ReadFile(output()), "previous container");
    EXPECT_EQ(form.ExitStatus(), 0);
  }
}

// Every message box that shows, in order, however briefly (the hand may not
// see a box that is withdrawn at once).
class ShownBoxes : public QObject {
 public:
  ShownBoxes() { QApplication::instance()->installEventFilter(this); }
  const std::vector<QMessageBox::Icon>& icons() const { return icons_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto* box = qobject_cast<QMessageBox*>(watched);
    if (box != nullptr && event->type() == QEvent::Show) icons_.push_back(box->icon());
    return false;
  }

 private:
  std::vector<QMessageBox::Icon> icons_;
};

// The run ends while the close question is open: the question is withdrawn
// and the run's end is shown after it, never on top of it.
TEST_F(WindowRunTest, RunEndingWhileTheCloseQuestionIsOpenWithdrawsTheQuestion) {
  hand.AnswerQuestions(QMessageBox::NoButton);
  int questions_open_at_the_end_box = -1;
  hand.OnBox([&](const SeenBox& box) {
    if (box.icon != QMessageBox::Question) questions_open_at_the_end_box = VisibleBoxes(QMessageBox::Question);
  });
  const ShownBoxes shown;
  const ProgramFolderFixture program;
  TForm1 form(program.app_dir(), {});
  ShowWindow(form);
  form.SourceFolder->SetText(QString::fromStdString(media_root()));
  form.OutputFile->SetText(QString::fromStdString(output()));
  Click(form.RxSpeedButton1);
  ASSERT_TRUE(form.RunInProgress());
  // The question holds this call until it is gone; the run ends meanwhile.
  form.close();
  ASSERT_TRUE(WaitFor([&] { return !form.RunInProgress() && hand.Count("Success!") == 1; }));
  QTest::qWait(50);

  EXPECT_EQ(shown.icons(), std::vector<QMessageBox::Icon>({QMessageBox::Question, QMessageBox::NoIcon}));
  EXPECT_EQ(questions_open_at_the_end_box, 0);
  EXPECT_EQ(VisibleBoxes(QMessageBox::Question), 0);
  EXPECT_TRUE(form.isVisible()) << "the user sees how the run ended";
  ExpectContainerHolds(output(), media_root(), media);
  // Closing now asks nothing.
  form.close();
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(shown.icons().size(), 2u);
}

TEST_F(WindowRunTest, UnattendedRunEndingWhileTheCloseQuestionIsOpenClosesTheWindow) {
  hand.AnswerQuestions(QMessageBox::NoButton);
  const ShownBoxes shown;
  const ProgramFolderFixture program;
  TForm1 form(program.app_dir(), {media_root(), output()});
  // Right after the timer has started the run, the user closes the window.
  QObject::connect(form.Timer1, &QTimer::timeout, &form, [&] {
    EXPECT_TRUE(form.RunInProgress());
    form.close();
  });
  ShowWindow(form);
  ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); }));
  EXPECT_EQ(shown.icons(), std::vector<QMessageBox::Icon>({QMessageBox::Question}));
  EXPECT_EQ(VisibleBoxes(QMessageBox::Question), 0);
  EXPECT_EQ(form.ExitStatus(), 0);
  ExpectContainerHolds(output(), media_root(), media);
}

TEST_F(WindowRunTest, TimerTickDuringAButtonRunWaitsForThatRunToEnd) {
  const ProgramFolderFixture program(Module::kMissing);
  TForm1 form(program.app_dir(), {media_root(), output()});
  // The first box holds the run started from "PACK!" past the timer's tick.
  hand.OnBox([&](const SeenBox&) {
    if (hand.boxes().size() == 1) QTest::qWait(1500);
  });
  ShowWindow(form);
  Click(form.RxSpeedButton1);
  ASSERT_TRUE(form.RunInProgress());
  const size_t expected = 2 * (media.size() + 1);
  ASSERT_TRUE(WaitFor([&] { return hand.boxes().size() >= expected && !form.RunInProgress(); }));
  QTest::qWait(50);

  // Two whole runs one after the other, each with its boxes and its failure.
  ASSERT_EQ(hand.boxes().size(), expected);
  for (size_t run = 0; run < 2; ++run) {
    for (size_t i = 0; i < media.size(); ++i) EXPECT_EQ(hand.boxes()[run * (media.size() + 1) + i].text, kModuleMissing);
    EXPECT_TRUE(hand.boxes()[run * (media.size() + 1) + media.size()].text.startsWith("Cannot open file "));
  }
  EXPECT_FALSE(form.Timer1->isActive());
  EXPECT_TRUE(form.isVisible()) << "a failed unattended run leaves the window open";
  form.close();
  EXPECT_EQ(form.ExitStatus(), 1);
}

// The bar steps once per package as the packages are done, not in batches:
// 70 files of 6 MB take seconds to pack, and the bar's first step comes when
// the first packages are done, not when dozens are.
TEST_F(WindowRunTest, ProgressBarStepsAsEachPackageIsDone) {
  constexpr int kFiles = 70;
  constexpr size_t kFileSize = 6 << 20;
  const std::string root = place / "big";
  std::string bytes(kFileSize, '\0');
  for (int file = 0; file < kFiles; ++file) {
    // Noise, different in each file: quick to deflate.
    uint32_t state = 2463534242u + static_cast<uint32_t>(file);
    for (size_t i = 0; i < kFileSize; ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      bytes[i] = static_cast<char>(state >> 24);
    }
    WriteFile(root + "/file" + std::to_string(file) + ".png", bytes);
  }
  const ProgramFolderFixture program;
  TForm1 form(program.app_dir(), {});
  ShowWindow(form);
  form.SourceFolder->SetText(QString::fromStdString(root));
  form.OutputFile->SetText(QString::fromStdString(output()));

  // At the bar's first step of the processing stage: how many packages are
  // done (a package file appears in the work folder once it is whole), and
  // how long after the run's start.
  // The run builds in a folder of its own inside the work folder.
  const auto packages_done = [&] {
    qsizetype count = 0;
    QDirIterator found(QString::fromStdString(program / "_kestrix"), {QStringLiteral("package.*")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (found.hasNext()) {
      found.next();
      ++count;
    }
    return count;
  };
  qsizetype done_at_first_step = -1;
  qint64 first_step_ms = -1;
  QElapsedTimer clock;
  QObject::connect(form.pg1, &QProgressBar::valueChanged, &form, [&](int value) {
    if (value < 1 || first_step_ms >= 0 || form.pg1->Maximum() != kFiles) return;
    first_step_ms = clock.elapsed();
    done_at_first_step = packages_done();
  });
  clock.start();
  Click(form.RxSpeedButton1);
  ASSERT_TRUE(WaitFor([&] { return !form.RunInProgress() && hand.Count("Success!") == 1; }, 240));
  const qint64 run_ms = clock.elapsed();

  ASSERT_GE(first_step_ms, 0) << "the bar never stepped";
  EXPECT_EQ(form.pg1->Position(), kFiles);
  // Each package's step comes once it and every package before it are done;
  // the workers (one per core) may be a few packages ahead.
  const qsizetype workers = std::max(1, QThread::idealThreadCount());
  EXPECT_LE(done_at_first_step, 2 * workers + 2) << "packages done at the bar's first step";
  RecordProperty("first_step_ms", static_cast<int>(first_step_ms));
  RecordProperty("run_ms", static_cast<int>(run_ms));
  std::cout << "first step after " << first_step_ms << " ms of a run of " << run_ms << " ms\n";
}

}  // namespace
}  // namespace kestrix::testing
