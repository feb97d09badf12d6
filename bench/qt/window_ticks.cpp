// SPDX-License-Identifier: MIT
// make bench: the window's event loop while the window packs. Packs MEDIA
// into OUTPUT in the real window, in command-line mode (the run starts from
// the start-up timer and the window closes at its end), while a 10 ms timer
// ticks on the GUI thread. Prints as JSON the longest gap between two ticks
// during the run, the number of ticks, the run's seconds and the seconds
// from the run's start to the progress bar's first step.
//
// usage: window_tick_gap MEDIA OUTPUT   (QT_QPA_PLATFORM=offscreen needs no display)

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/program_folder.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/progress_bar.hpp"
#include "shell/qt/window_font.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_tick_gap MEDIA OUTPUT\n");
    return 2;
  }
  const std::vector<std::string> arguments = {argv[1], argv[2]};
  int application_argc = 1;
  QApplication application(application_argc, argv);
  QApplication::setStyle(QStringLiteral("Fusion"));
  kestrix::shell::RegisterWindowFont();

  // A program folder of its own: the settings file and the work folder are
  // the measurement's; the compression module is the one built beside us.
  QTemporaryDir program_folder;
  const std::string app_dir = program_folder.path().toStdString() + "/";
  const std::string module = kestrix::ProgramFolder() + "stravo.dll";
  if (!program_folder.isValid() || symlink(module.c_str(), (app_dir + "stravo.dll").c_str()) != 0) {
    std::fprintf(stderr, "window_tick_gap: cannot prepare a program folder with %s\n", module.c_str());
    return 1;
  }
  kestrix::shell::TForm1 form(app_dir, arguments);

  QElapsedTimer clock;
  clock.start();
  qint64 run_start = -1, run_end = -1, first_step = -1, last_tick = -1, longest_gap = 0;
  int ticks = 0;
  bool box_seen = false;
  QTimer tick;
  tick.setInterval(10);
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (form.RunInProgress()) {
      if (run_start < 0) run_start = now;
      if (last_tick >= 0) longest_gap = std::max(longest_gap, now - last_tick);
      last_tick = now;
      ++ticks;
    } else if (run_start >= 0 && run_end < 0) {
      run_end = now;
    }
    // A failed run would wait for the user at its error box.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      box_seen = true;
      box->reject();
    }
  });
  QObject::connect(form.pg1, &QProgressBar::valueChanged, [&](int value) {
    if (value > 0 && first_step < 0 && run_start >= 0) first_step = clock.nsecsElapsed();
  });
  tick.start();
  form.show();
  QApplication::exec();
  if (run_end < 0) run_end = clock.nsecsElapsed();

  const auto ms = [](qint64 nanoseconds) { return nanoseconds / 1e6; };
  std::printf(
      "{\"longest_gap_ms\": %.1f, \"ticks\": %d, \"run_s\": %.2f, \"first_step_s\": %.2f, "
      "\"exit_status\": %d, \"box_seen\": %s}\n",
      ms(longest_gap), ticks, ms(run_end - run_start) / 1000, first_step < 0 ? -1.0 : ms(first_step - run_start) / 1000,
      form.ExitStatus(), box_seen ? "true" : "false");
  return 0;
}
